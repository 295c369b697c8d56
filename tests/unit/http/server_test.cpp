/*
 * Starts the real listener on loopback and checks it end to end: through curl over HTTP/1.1 and
 * HTTP/2, and through raw byte connections. The tests cover routing answers on the wire, request
 * fidelity, the body limit, streamed bodies, backpressure, clients that leave, pipelining,
 * isolation of malformed input and hand-over between worker loops. Gate and GatedStream let a test
 * release stream items one at a time and see when the server drops the source. FirehoseStream
 * yields chunks without end and counts its pulls. The /stream and /firehose handlers read the
 * fixture's gate_ and firehose_ at request time, so script must replace gate_ before the request
 * is sent.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "http/listener.h"
#include "http/router.h"
#include "support/test_client.h"

namespace kestrune::http {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Polls `done` until it holds or `limit` passes; the bound keeps a broken
// server from hanging the test. Never used to assert on time.
template <class Predicate>
bool eventually(Predicate done, std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        // The deadline is checked only after a failed check, so a condition already true returns
        // true even with a zero limit.
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// A body source the test drives: item i is handed out only once the test has
// released i + 1 items; it records how far it was pulled and when it is dropped.
class Gate {
public:
    explicit Gate(std::vector<StreamItem> script) : script_(std::move(script)) {}

    // Called from the test thread while take runs on a server thread, hence the mutex.
    void release(std::size_t n = 1) {
        std::lock_guard lock(mutex_);
        released_ += n;
    }
    std::size_t pulled() const {
        std::lock_guard lock(mutex_);
        return pulled_;
    }
    // dropped_ is atomic and is set from a stream destructor on a server thread, so it is read
    // without the lock.
    bool dropped() const { return dropped_; }

    // Both bounds apply: with a script of 2 items and release(5), take yields items 0 and 1 and
    // then nullopt forever.
    std::optional<StreamItem> take() {
        std::lock_guard lock(mutex_);
        if (pulled_ < released_ && pulled_ < script_.size()) {
            return script_[pulled_++];
        }
        return std::nullopt;
    }
    void mark_dropped() { dropped_ = true; }
    // Same condition as take, so ready() reports true exactly when next() would return at once.
    bool available() const {
        std::lock_guard lock(mutex_);
        return pulled_ < released_ && pulled_ < script_.size();
    }

private:
    mutable std::mutex mutex_;
    std::vector<StreamItem> script_;
    std::size_t released_ = 0;
    std::size_t pulled_ = 0;
    std::atomic<bool> dropped_{false};
};

class GatedStream : public BodyStream {
public:
    explicit GatedStream(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
    // The server holds streams through shared_ptr, so this runs when it lets go of the source;
    // tests poll dropped() to see that.
    ~GatedStream() override { gate_->mark_dropped(); }
    bool ready() const override { return gate_->available(); }

    net::awaitable<StreamItem> next() override {
        // One timer per next() call, on the executor of the coroutine that awaits it.
        net::steady_timer timer(co_await net::this_coro::executor);
        for (;;) {
            if (auto item = gate_->take()) {
                co_return *item;
            }
            // Waiting on a timer keeps the wait cancellable, as a real source's is.
            timer.expires_after(1ms);
            co_await timer.async_wait(net::use_awaitable);
        }
    }

private:
    std::shared_ptr<Gate> gate_;
};

// As fast as it is pulled, without end.
struct FirehoseState {
    std::atomic<std::size_t> pulled{0};
    std::atomic<bool> dropped{false};
};

class FirehoseStream : public BodyStream {
public:
    // 64 KiB per pull; next never yields the end marker, so only the client stops the response.
    static constexpr std::size_t kChunk = 64 * 1024;
    explicit FirehoseStream(std::shared_ptr<FirehoseState> state) : state_(std::move(state)) {}
    ~FirehoseStream() override { state_->dropped = true; }

    net::awaitable<StreamItem> next() override {
        // Counts each call to next, so the test measures how far the server pulled ahead of the
        // client.
        state_->pulled++;
        co_return std::optional<std::string>(std::string(kChunk, 'x'));
    }

private:
    std::shared_ptr<FirehoseState> state_;
};

// starts_with is case-sensitive, so only lowercase names count. Headers sent as X-Tag first,
// X-Other o, x-tag second come back as "x-tag=first;x-other=o;x-tag=second;", which shows the
// server lowercases names and keeps order and duplicates.
std::string join_x_headers(const Headers& headers) {
    std::string joined;
    for (const auto& h : headers) {
        if (h.name.starts_with("x-")) {
            joined += h.name + "=" + h.value + ";";
        }
    }
    return joined;
}

// The real listener on 127.0.0.1, port 0, with its io_context run by two threads.
class TestServer {
public:
    explicit TestServer(std::shared_ptr<const Router> router) {
        // Port 0 lets the system choose a free port. It is read before the acceptor is moved into
        // serve and before any thread runs.
        net::ip::tcp::acceptor acceptor(io_, {net::ip::address_v4::loopback(), 0});
        port_ = acceptor.local_endpoint().port();
        net::co_spawn(io_, serve(std::move(acceptor), std::move(router)), net::detached);
        for (int i = 0; i < 2; ++i) {
            threads_.emplace_back([this] { io_.run(); });
        }
    }
    ~TestServer() {
        // stop makes both run() calls return even with work_ held and connections open; the
        // threads are then joined.
        io_.stop();
        for (auto& t : threads_) {
            t.join();
        }
    }
    std::uint16_t port() const { return port_; }
    std::string url(std::string_view target) const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(target);
    }

private:
    // Concurrency hint 2 matches the two threads that run it; io_ must be declared before work_,
    // which takes its executor.
    net::io_context io_{2};
    // Keeps run() from returning while no connection is active.
    net::executor_work_guard<net::io_context::executor_type> work_{io_.get_executor()};
    std::uint16_t port_ = 0;
    std::vector<std::thread> threads_;
};

class ServerTest : public ::testing::Test {
protected:
    ServerTest() {
        auto router = std::make_shared<Router>();
        // Only GET is listed, so HEAD also reaches this handler and POST gets 405.
        router->add("/get", {"GET"}, false, [](Request) -> net::awaitable<Response> {
            Response response;
            response.headers = {{"content-type", "text/plain"}};
            response.body = "hello";
            co_return response;
        });
        // Accepts any method and reads bodies. It reports what it saw through x-seen-* headers and
        // echoes the body, so both the body limit and request fidelity can be checked on the wire.
        router->add("/echo", {}, true, [](Request request) -> net::awaitable<Response> {
            Response response;
            response.headers = {{"x-seen-method", request.method},
                                {"x-seen-path", request.path},
                                {"x-seen-query", request.query},
                                {"x-seen-headers", join_x_headers(request.headers)}};
            response.body = std::move(request.body);
            co_return response;
        });
        // Registered with false, so the server does not read bodies for it. The handler then
        // reports 0 bytes even for a body over the limit, and with keep-alive the unread bytes
        // must still be skipped.
        router->add("/drop", {"POST"}, false, [](Request request) -> net::awaitable<Response> {
            Response response;
            response.body = "handler saw " + std::to_string(request.body.size()) + " bytes";
            co_return response;
        });
        router->add("/boom", {}, false, [](Request) -> net::awaitable<Response> {
            // The co_return makes the lambda a coroutine, so the throw comes from inside the
            // awaited body.
            throw std::runtime_error("handler fault");
            co_return Response{};
        });
        // Captures this and copies gate_ when a request arrives, so the stream uses whichever Gate
        // script last installed.
        router->add("/stream", {"GET"}, false, [this](Request) -> net::awaitable<Response> {
            Response response;
            response.headers = {{"content-type", "text/event-stream"}};
            response.stream = std::make_shared<GatedStream>(gate_);
            co_return response;
        });
        router->add("/firehose", {"GET"}, false, [this](Request) -> net::awaitable<Response> {
            Response response;
            response.stream = std::make_shared<FirehoseStream>(firehose_);
            co_return response;
        });
        server_ = std::make_unique<TestServer>(std::move(router));
    }

    // Streams already made keep the previous Gate alive through their own shared_ptr.
    void script(std::vector<StreamItem> items) { gate_ = std::make_shared<Gate>(std::move(items)); }

    // chunk yields a piece of body and end, an empty optional, marks a clean finish. broken yields
    // a ClientError in place of a value.
    static StreamItem chunk(std::string text) { return std::optional<std::string>(std::move(text)); }
    static StreamItem end() { return std::optional<std::string>(); }
    static StreamItem broken() { return error::ClientError(error::ClientError::Kind::Body, "peer went away"); }

    std::shared_ptr<Gate> gate_ = std::make_shared<Gate>(std::vector<StreamItem>{});
    std::shared_ptr<FirehoseState> firehose_ = std::make_shared<FirehoseState>();
    // Last, so it stops before the state its handlers use goes away.
    std::unique_ptr<TestServer> server_;
};

// Chunks as curl hands them to the test, for a test thread to wait on.
class Received {
public:
    // Runs on curl's thread while the test thread polls text(). Returning true tells the call to
    // keep reading.
    bool add(std::string_view piece) {
        std::lock_guard lock(mutex_);
        text_.append(piece);
        return true;
    }
    std::string text() const {
        std::lock_guard lock(mutex_);
        return text_;
    }

private:
    mutable std::mutex mutex_;
    std::string text_;
};

class OverBothProtocols : public ServerTest, public ::testing::WithParamInterface<bool> {
protected:
    bool http2() const { return GetParam(); }
    // On success it also checks the negotiated version, so every parameterised test proves which
    // protocol really carried it.
    test::HttpResult call(test::CallOptions options) {
        options.http2 = http2();
        auto result = test::http_call(options);
        if (result.code == CURLE_OK) {
            EXPECT_EQ(result.http_version, http2() ? CURL_HTTP_VERSION_2_0 : CURL_HTTP_VERSION_1_1);
        }
        return result;
    }
};

INSTANTIATE_TEST_SUITE_P(Protocols, OverBothProtocols, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Http2" : "Http1"; });

struct WireCase {
    std::string name;
    std::string method;
    std::string target;
    Headers headers;
    std::optional<std::string> body;
    unsigned status;
    std::string response_body;
    Headers expected_headers;  // each must be among the response headers
};

TEST_P(OverBothProtocols, RoutingDecisionsReachTheClient) {
    const Header origin{"access-control-allow-origin", "*"};
    const Header vary{"vary", "origin, access-control-request-method, access-control-request-headers"};
    // limit is exactly kBodyLimit bytes and is accepted; over is one byte more and must get 413,
    // both with a declared length and when sent chunked.
    const std::string limit(Router::kBodyLimit, 'a');
    const std::string over(Router::kBodyLimit + 1, 'a');
    const std::vector<WireCase> cases = {
        {"get", "GET", "/get", {}, std::nullopt, 200, "hello",
         {{"content-type", "text/plain"}, {"content-length", "5"}, origin, vary}},
        {"head has the get head without body", "HEAD", "/get", {}, std::nullopt, 200, "",
         {{"content-type", "text/plain"}, {"content-length", "5"}, origin}},
        {"unknown path", "GET", "/v1/unknown", {}, std::nullopt, 404, "", {origin, vary}},
        {"method not allowed", "POST", "/get", {}, std::string("x"), 405, "", {{"allow", "GET,HEAD"}, origin, vary}},
        {"preflight",
         "OPTIONS",
         "/echo",
         {{"origin", "http://tool.local"}, {"access-control-request-method", "POST"}},
         std::nullopt,
         200,
         "",
         {origin, {"access-control-allow-methods", "GET,POST,OPTIONS"}, {"access-control-allow-headers", "*"}, vary}},
        {"handler fault", "GET", "/boom", {}, std::nullopt, 500, "", {origin, vary}},
        {"body at the limit", "POST", "/echo", {{"content-type", "application/json"}}, limit, 200, limit, {origin}},
        {"body over the limit",
         "POST",
         "/echo",
         {{"content-type", "application/json"}},
         over,
         413,
         "Failed to buffer the request body: length limit exceeded",
         {{"content-type", "text/plain; charset=utf-8"}, origin, vary}},
        {"body over the limit without waiting for 100 Continue",
         "POST",
         "/echo",
         {{"content-type", "application/json"}, {"expect", ""}},
         over,
         413,
         "Failed to buffer the request body: length limit exceeded",
         {origin}},
        {"body over the limit without a declared length",
         "POST",
         "/echo",
         {{"transfer-encoding", "chunked"}},
         over,
         413,
         "Failed to buffer the request body: length limit exceeded",
         {origin}},
        {"route that drops its body has no limit", "POST", "/drop", {}, over, 200, "handler saw 0 bytes", {origin}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = call({.method = c.method, .url = server_->url(c.target), .headers = c.headers, .body = c.body});
        ASSERT_EQ(result.code, CURLE_OK) << result.error;
        EXPECT_EQ(result.status, long(c.status));
        // Sizes are compared first and equality is tested without printing, so a mismatch does not
        // dump 2 MiB strings into the log.
        EXPECT_EQ(result.body.size(), c.response_body.size());
        EXPECT_TRUE(result.body == c.response_body);
        for (const auto& expected : c.expected_headers) {
            // ElementsAre with a single value also checks that the header occurs exactly once.
            EXPECT_THAT(result.header_values(expected.name), ElementsAre(expected.value)) << expected.name;
        }
    }
}

TEST_P(OverBothProtocols, HandlerSeesTheRequestAsSent) {
    // The query is kept raw, so %20 is not decoded. The body contains a NUL byte and is 13 bytes
    // long, which shows that neither path cuts the body at a zero byte.
    auto result = call({.method = "PATCH",
                        .url = server_->url("/echo?model=a&x=%20y"),
                        .headers = {{"X-Tag", "first"}, {"X-Other", "o"}, {"x-tag", "second"}},
                        .body = std::string("payload\0bytes", 13)});
    ASSERT_EQ(result.code, CURLE_OK) << result.error;
    EXPECT_EQ(result.header("x-seen-method"), "PATCH");
    EXPECT_EQ(result.header("x-seen-path"), "/echo");
    EXPECT_EQ(result.header("x-seen-query"), "model=a&x=%20y");
    EXPECT_EQ(result.header("x-seen-headers"), "x-tag=first;x-other=o;x-tag=second;");
    EXPECT_EQ(result.body, std::string("payload\0bytes", 13));
}

TEST_P(OverBothProtocols, StreamedBodyArrivesChunkByChunk) {
    script({chunk("data: one\n\n"), chunk("data: two\n\n"), chunk("data: three\n\n"), end()});
    Received received;
    // The call runs on another thread so this one can release items and watch what has arrived in
    // between.
    auto call_done = std::async(std::launch::async, [&] {
        return call({.url = server_->url("/stream"), .on_chunk = [&](std::string_view p) { return received.add(p); }});
    });

    // Only item 0 is released. Seeing it before item 1 exists shows the server forwards each chunk
    // as it gets it instead of buffering the body.
    gate_->release();
    // The client has the first chunk while the second is still held back.
    ASSERT_TRUE(eventually([&] { return received.text() == "data: one\n\n"; }));

    gate_->release();
    ASSERT_TRUE(eventually([&] { return received.text() == "data: one\n\ndata: two\n\n"; }));
    // Releases the third chunk and the end marker together; the call then completes.
    gate_->release(2);
    auto result = call_done.get();

    ASSERT_EQ(result.code, CURLE_OK) << result.error;
    EXPECT_EQ(result.status, 200);
    EXPECT_EQ(result.body, "data: one\n\ndata: two\n\ndata: three\n\n");
    EXPECT_EQ(result.header("content-type"), "text/event-stream");
    // A streamed body has no known length. HTTP/1.1 sends it chunked, while HTTP/2 frames need no
    // transfer-encoding.
    EXPECT_EQ(result.header("content-length"), std::nullopt);
    if (!http2()) {
        EXPECT_EQ(result.header("transfer-encoding"), "chunked");
    }
    EXPECT_TRUE(eventually([&] { return gate_->dropped(); }));
}

TEST_P(OverBothProtocols, AStreamThatBreaksOffIsSeenAsCutOff) {
    struct Case {
        std::string name;
        std::vector<std::string> chunks;
        StreamItem last;
    };
    const std::vector<Case> cases = {
        {"clean end", {"first ", "second"}, end()},
        {"error after chunks", {"first ", "second"}, broken()},
        {"error before any chunk", {}, broken()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each string converts to a chunk item; the case's final item is appended after them.
        std::vector<StreamItem> items(c.chunks.begin(), c.chunks.end());
        items.push_back(c.last);
        script(items);
        Received received;
        auto call_done = std::async(std::launch::async, [&] {
            return call({.url = server_->url("/stream"), .on_chunk = [&](std::string_view p) { return received.add(p); }});
        });
        // One item at a time, each seen by the client before the next: the end
        // (or the break) must not overtake what came before it.
        std::string expected;
        for (const auto& text : c.chunks) {
            gate_->release();
            expected += text;
            ASSERT_TRUE(eventually([&] { return received.text() == expected; }));
        }
        gate_->release();
        auto result = call_done.get();
        EXPECT_EQ(result.body, expected);
        // The end marker converts to true and the error to false, so only a clean end expects
        // CURLE_OK. A break cuts the response short, and curl reports a stream error over HTTP/2
        // and a partial file over HTTP/1.1.
        if (c.last) {
            EXPECT_EQ(result.code, CURLE_OK) << result.error;
            EXPECT_EQ(result.status, 200);
        } else {
            EXPECT_EQ(result.code, http2() ? CURLE_HTTP2_STREAM : CURLE_PARTIAL_FILE) << result.error;
            // curl 7.88 forgets an HTTP/2 head that arrives together with the reset.
            if (!http2() || !c.chunks.empty()) {
                EXPECT_EQ(result.status, 200);
            }
        }
        EXPECT_TRUE(eventually([&] { return gate_->dropped(); }));
    }
    // The server is still fine after cut-off answers.
    EXPECT_EQ(call({.url = server_->url("/get")}).body, "hello");
}

TEST_P(OverBothProtocols, ASlowReaderHoldsBackThePulls) {
    std::promise<void> paused;
    std::promise<void> resume;
    auto resumed = resume.get_future().share();
    // first is touched only from curl's callback thread, so it needs no lock.
    bool first = true;
    auto call_done = std::async(std::launch::async, [&] {
        return call({.url = server_->url("/firehose"), .on_chunk = [&](std::string_view) {
                         if (first) {
                             first = false;
                             paused.set_value();
                             resumed.wait();  // the client reads nothing meanwhile
                             return false;     // then hangs up
                         }
                         return true;
                     }});
    });
    paused.get_future().wait();

    // Let the pulls run until socket buffers are full and they stop.
    std::size_t settled = firehose_->pulled;
    int calm_rounds = 0;
    for (int round = 0; round < 400 && calm_rounds < 20; ++round) {
        std::this_thread::sleep_for(25ms);
        std::size_t now = firehose_->pulled;
        calm_rounds = now == settled ? calm_rounds + 1 : 0;
        settled = now;
    }
    EXPECT_EQ(calm_rounds, 20) << "the server kept pulling from a stalled client";
    // Whatever the kernel buffers between us and the client (a few MiB on
    // loopback), never more: without backpressure this would run away.
    EXPECT_LT(settled * FirehoseStream::kChunk, 32u * 1024 * 1024) << settled << " chunks pulled";

    resume.set_value();
    auto result = call_done.get();
    // Returning false from on_chunk makes curl abort the transfer with CURLE_WRITE_ERROR.
    EXPECT_EQ(result.code, CURLE_WRITE_ERROR);
    EXPECT_TRUE(eventually([&] { return firehose_->dropped.load(); }));
}

TEST_P(OverBothProtocols, AClientThatGoesAwayDropsAWaitingStream) {
    script({chunk("first"), chunk("never sent"), end()});
    gate_->release();
    // The client hangs up on the first chunk while the server is waiting for item 1, which is
    // never released.
    auto result = call({.url = server_->url("/stream"), .on_chunk = [](std::string_view) { return false; }});
    EXPECT_EQ(result.code, CURLE_WRITE_ERROR);
    // The stream waits for a chunk that is never released: only the client's
    // departure can end it.
    EXPECT_TRUE(eventually([&] { return gate_->dropped(); }));
}

TEST_P(OverBothProtocols, HeadOnAStreamedRouteSendsTheHeadAndNeverPulls) {
    script({chunk("body"), end()});
    // Both items are available, yet pulled must stay 0: a HEAD answer sends only the head and
    // drops the source unread.
    gate_->release(2);
    auto result = call({.method = "HEAD", .url = server_->url("/stream")});
    ASSERT_EQ(result.code, CURLE_OK) << result.error;
    EXPECT_EQ(result.status, 200);
    EXPECT_EQ(result.header("content-type"), "text/event-stream");
    EXPECT_EQ(result.header("content-length"), std::nullopt);
    EXPECT_THAT(result.body, IsEmpty());
    EXPECT_TRUE(eventually([&] { return gate_->dropped(); }));
    EXPECT_EQ(gate_->pulled(), 0u);
}

// HTTP/2 frame header: length, type, flags, stream id.
std::string h2_frame(std::uint32_t length, std::uint8_t type, std::uint8_t flags, std::uint32_t stream) {
    // 24-bit big-endian length, then the type and flags bytes, then a 32-bit big-endian stream id:
    // nine bytes in all. A length of 4 becomes the bytes 00 00 04.
    std::string f;
    for (int shift : {16, 8, 0}) {
        f += char((length >> shift) & 0xff);
    }
    f += char(type);
    f += char(flags);
    for (int shift : {24, 16, 8, 0}) {
        f += char((stream >> shift) & 0xff);
    }
    return f;
}

// The client connection preface HTTP/2 requires before any frame.
const std::string kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// A GET request head in HPACK: indexed :method GET and :scheme http, then
// :path and :authority as literals with indexed names.
std::string h2_get(std::uint32_t stream, const std::string& path) {
    std::string block = "\x82\x86";
    block += '\x04';
    // The length goes into one byte, so this encoding suits only short paths like the ones used
    // here.
    block += char(path.size());
    block += path;
    block += "\x01\x01t";
    return h2_frame(static_cast<std::uint32_t>(block.size()), 0x1, 0x5, stream) + block;
}

TEST_F(ServerTest, Http2ResetOfOneStreamDropsItsSourceAndKeepsTheConnection) {
    script({chunk("first"), chunk("never sent"), end()});
    gate_->release();
    test::RawConnection connection(server_->port());
    // The preface, an empty frame and then the request on stream 1, in one write.
    ASSERT_TRUE(connection.send(kPreface + h2_frame(0, 0x4, 0, 0) + h2_get(1, "/stream")));
    ASSERT_THAT(connection.read_until("first").received, HasSubstr("first"));

    // RST_STREAM with CANCEL while the server waits for the next chunk.
    ASSERT_TRUE(connection.send(h2_frame(4, 0x3, 0, 1) + std::string("\0\0\0\x08", 4)));
    EXPECT_TRUE(eventually([&] { return gate_->dropped(); }));

    // Client-opened streams use odd, increasing ids, so the next request on this connection is
    // stream 3.
    ASSERT_TRUE(connection.send(h2_get(3, "/get")));
    // Waits 500 ms and expects the connection still open, with "hello" answered on it.
    auto reply = connection.read_until_close(500ms);
    EXPECT_FALSE(reply.closed_by_peer);
    EXPECT_THAT(reply.received, HasSubstr("hello"));
}

TEST_F(ServerTest, KeepAliveServesPipelinedRequestsInOrderAndDropsUnreadBodies) {
    // Three requests in one write. The two /drop bodies, one with a declared length and one
    // chunked, are never read by the handler. They must still be skipped to find where the next
    // request starts.
    const std::string requests =
        "POST /drop HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello"
        "POST /drop HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
        "GET /get HTTP/1.1\r\nHost: t\r\n\r\n";
    auto reply = test::raw_exchange(server_->port(), requests, 500ms);
    EXPECT_FALSE(reply.closed_by_peer);
    auto first = reply.received.find("handler saw 0 bytes");
    // Searching from first + 1 finds the second answer and not the first one again; the positions
    // must then rise in request order.
    auto second = reply.received.find("handler saw 0 bytes", first + 1);
    auto third = reply.received.find("hello");
    EXPECT_THAT(reply.received, StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_NE(first, std::string::npos);
    EXPECT_NE(second, std::string::npos);
    EXPECT_NE(third, std::string::npos);
    EXPECT_LT(first, second);
    EXPECT_LT(second, third);
}

// When the source's first item is already there the head goes out in the same
// write; the bytes must be exactly those of the head and item written apart.
TEST_F(ServerTest, AFirstItemAlreadyThereLeavesTheBytesUnchanged) {
    struct Case {
        std::string name;
        std::vector<StreamItem> items;
        std::string body;  // after the head
        bool closes;
    };
    const std::vector<Case> cases = {
        {"chunk then end", {chunk("data: one\n\n"), end()}, "b\r\ndata: one\n\n\r\n0\r\n\r\n", false},
        {"end at once", {end()}, "0\r\n\r\n", false},
        {"break at once", {broken()}, "", true},
        {"empty chunk first", {chunk(""), chunk("x"), end()}, "1\r\nx\r\n0\r\n\r\n", false},
    };
    for (const auto& c : cases) {
        // The head as written on its own, before the source has anything.
        std::string head;
        // false runs first and records head, which the true pass compares against; reversing this
        // order would leave head empty.
        for (const bool first_ready : {false, true}) {
            SCOPED_TRACE(c.name + (first_ready ? ", first item ready" : ", first item later"));
            script(c.items);
            test::RawConnection connection(server_->port());
            if (first_ready) {
                gate_->release(c.items.size());
            }
            ASSERT_TRUE(connection.send("GET /stream HTTP/1.1\r\nHost: t\r\n\r\n"));
            std::string received;
            if (!first_ready) {
                head = connection.read_until("\r\n\r\n").received;
                ASSERT_THAT(head, StartsWith("HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\n"));
                ASSERT_THAT(head, ::testing::EndsWith("\r\nTransfer-Encoding: chunked\r\n\r\n"));
                received = head;
                gate_->release(c.items.size());
            }
            // A clean end waits for the last chunk marker; a break must close the connection
            // instead.
            auto rest = c.closes ? connection.read_until_close() : connection.read_until("0\r\n\r\n");
            received += rest.received;
            EXPECT_EQ(received, head + c.body);
            EXPECT_EQ(rest.closed_by_peer, c.closes);
            EXPECT_TRUE(eventually([&] { return gate_->dropped(); }));
        }
    }
}

TEST_F(ServerTest, Http10ClientGetsAClosedConnectionAfterItsAnswer) {
    // An HTTP/1.0 request gets an HTTP/1.0 status line, and the server closes once the answer is
    // sent.
    auto reply = test::raw_exchange(server_->port(), "GET /get HTTP/1.0\r\n\r\n");
    EXPECT_THAT(reply.received, StartsWith("HTTP/1.0 200 OK\r\n"));
    EXPECT_THAT(reply.received, HasSubstr("\r\n\r\nhello"));
    EXPECT_TRUE(reply.closed_by_peer);
}

TEST_F(ServerTest, MalformedInputClosesOnlyItsOwnConnection) {
    const std::string settings = h2_frame(0, 0x4, 0, 0);
    struct Case {
        std::string name;
        std::string bytes;
        std::string reply_prefix;  // empty: no HTTP/1.1 answer expected
    };
    // HTTP/1.1 inputs get a 400, or a 431 for the 70000-byte header, before the close. The HTTP/2
    // cases are only expected to be closed.
    const std::vector<Case> cases = {
        {"bad request line", "BLAH\r\n\r\n", "HTTP/1.1 400"},
        {"bad chunk size",
         "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
         "HTTP/1.1 400"},
        {"bad content length", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: ten\r\n\r\n", "HTTP/1.1 400"},
        {"oversized head", "GET /get HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n",
         "HTTP/1.1 431"},
        {"http2 garbage frame", kPreface + settings + h2_frame(4, 0x8, 0, 0) + std::string(4, '\0') +
                                    std::string(64, '\xff'), ""},
        {"http2 data on an idle stream", kPreface + settings + h2_frame(3, 0x0, 0x1, 1) + "abc", ""},
        {"http2 bad preface tail", "PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A second connection, opened before and used after the bad one.
        test::RawConnection neighbour(server_->port());
        auto reply = test::raw_exchange(server_->port(), c.bytes);
        EXPECT_TRUE(reply.closed_by_peer);
        if (!c.reply_prefix.empty()) {
            EXPECT_THAT(reply.received, StartsWith(c.reply_prefix));
        }
        // The neighbour must still be served after the bad connection closed, and so must a fresh
        // HTTP/2 call.
        ASSERT_TRUE(neighbour.send("GET /get HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
        EXPECT_THAT(neighbour.read_until_close().received, HasSubstr("\r\n\r\nhello"));
        EXPECT_EQ(test::http_call({.url = server_->url("/get"), .http2 = true}).body, "hello");
    }
}

TEST_F(ServerTest, AHalfSentRequestDoesNotHoldUpOthers) {
    test::RawConnection slow(server_->port());
    // Declares 100 bytes but sends only 4, so the server waits on this connection's body.
    ASSERT_TRUE(slow.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\npart"));
    for (bool http2 : {false, true}) {
        auto result = test::http_call({.url = server_->url("/get"), .http2 = http2});
        EXPECT_EQ(result.body, "hello");
    }
    // 4 + 96 bytes completes the declared 100, and the echo must contain all of them in order.
    ASSERT_TRUE(slow.send(std::string(96, 'b')));
    auto reply = slow.read_until_close(500ms);
    EXPECT_THAT(reply.received, StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(reply.received, HasSubstr("part" + std::string(96, 'b')));
}


// Each worker loop accepts on its own copy of the listening socket, and the
// first to wake takes a connection; a loop that would get two connections
// ahead of another hands the connection over to it. Here the second loop is
// held busy while every connection arrives, so the first accepts them all and
// must pass half of them on. Every answer names the worker that served it.
TEST(Workers, ABusyLoopGetsItsShareOfConnectionsHandedOver) {
    constexpr std::size_t kWorkers = 2;
    constexpr std::size_t kConnections = 16;
    std::vector<std::unique_ptr<net::io_context>> loops;
    std::vector<Worker> workers;
    for (std::size_t i = 0; i < kWorkers; ++i) {
        loops.push_back(std::make_unique<net::io_context>(1));
        auto router = std::make_shared<Router>();
        router->add("/who", {"GET"}, false, [i](Request) -> net::awaitable<Response> {
            Response response;
            response.body = "worker " + std::to_string(i) + ";";
            co_return response;
        });
        // Each Worker pairs a loop's executor with its own router, so the reply body names the
        // loop that served the connection.
        workers.push_back({loops.back()->get_executor(), std::move(router)});
    }
    // The listening socket is created on the first loop, and serve is started there.
    net::ip::tcp::acceptor acceptor(*loops.front(), {net::ip::address_v4::loopback(), 0});
    const auto port = acceptor.local_endpoint().port();
    net::co_spawn(*loops.front(), serve(std::move(acceptor), std::move(workers)), net::detached);
    std::promise<void> release_second;
    // Occupies loop 1's only thread until release_second is set, so nothing handed to it can run
    // yet.
    net::post(*loops[1], [held = release_second.get_future().share()] { held.wait(); });
    std::vector<net::executor_work_guard<net::io_context::executor_type>> keep;
    std::vector<std::thread> threads;
    for (auto& loop : loops) {
        // Keeps each loop's run() from returning while it has no work.
        keep.push_back(net::make_work_guard(*loop));
        threads.emplace_back([&loop = *loop] { loop.run(); });
    }

    std::vector<std::unique_ptr<test::RawConnection>> open;
    for (std::size_t c = 0; c < kConnections; ++c) {
        open.push_back(std::make_unique<test::RawConnection>(port));
        EXPECT_TRUE(open.back()->send("GET /who HTTP/1.1\r\nHost: t\r\n\r\n"));
    }
    // While the second loop is held, only the connections the first kept are
    // answered; the rest wait for the loop they were handed to.
    std::map<std::string, std::size_t> served;
    std::vector<bool> answered(open.size(), false);
    for (std::size_t c = 0; c < open.size(); ++c) {
        // The 200 ms limit lets an unanswered read give up; those connections belong to the held
        // loop.
        const auto reply = open[c]->read_until(";", 200ms);
        answered[c] = reply.received.find("worker 0;") != std::string::npos;
        served["worker 0;"] += answered[c] ? 1 : 0;
    }
    // 16 connections over 2 workers: the first loop keeps at most 9, passing the rest on.
    EXPECT_LE(served["worker 0;"], kConnections / kWorkers + 1);
    release_second.set_value();
    for (std::size_t c = 0; c < open.size(); ++c) {
        if (answered[c]) {
            continue;
        }
        const auto reply = open[c]->read_until(";");
        const auto at = reply.received.find("worker ");
        EXPECT_NE(at, std::string::npos) << reply.received;
        if (at != std::string::npos) {
            served[reply.received.substr(at)]++;
        }
    }
    // Each worker serves at least 7 of the 16, and together they account for every connection.
    EXPECT_GE(served["worker 0;"], kConnections / kWorkers - 1);
    EXPECT_GE(served["worker 1;"], kConnections / kWorkers - 1);
    EXPECT_EQ(served["worker 0;"] + served["worker 1;"], kConnections);
    // A handed-over connection keeps working.
    for (auto& connection : open) {
        EXPECT_TRUE(connection->send("GET /who HTTP/1.1\r\nHost: t\r\n\r\n"));
        EXPECT_THAT(connection->read_until(";").received, HasSubstr("worker "));
    }

    // Connections are closed before the loops stop, and each thread is joined only after its loop
    // has been stopped.
    open.clear();
    for (auto& loop : loops) {
        loop->stop();
    }
    for (auto& thread : threads) {
        thread.join();
    }
}

}  // namespace
}  // namespace kestrune::http
