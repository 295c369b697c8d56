/*
 * Exercises the curl-backed HttpClient against a scripted local FakePeer, on an io_context served
 * by two threads. Requests go through send() in coroutines started with co_spawn and use_future.
 * Responses give a status, lower-cased headers and a body that is pulled chunk by chunk or read
 * whole. The tests cover the exact request sent, connection reuse, header order, interim heads,
 * streaming pace, connect/TLS/timeout errors, where broken answers fail, stopping on drop,
 * backpressure and concurrent use. The fixture's destructor also checks that the client leaves no
 * pending work in the event loop.
 */
#include "http/client.h"

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "support/fake_peer.h"

namespace kestrune::http {
namespace {

namespace asio = boost::asio;
using error::ClientError;
using test::Chunk;
using test::Ending;
using test::FakePeer;
using test::Scripted;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Upper bound on waiting for any coroutine, so a hung client fails the test instead of blocking it
// forever.
constexpr auto kCoroutineLimit = std::chrono::seconds(30);

// The value, or a test failure naming the error.
template <class T>
T value_of(boost::system::result<T, ClientError> result) {
    if (!result) {
        // Throwing turns a failed result into a test failure whose text carries the full error
        // chain.
        throw std::runtime_error("unexpected failure: " + error::error_chain(result.error()));
    }
    return std::move(*result);
}

ClientRequest request_to(std::string url, std::string method = "GET", std::optional<std::string> body = {},
                         Headers headers = {}) {
    ClientRequest request;
    request.method = std::move(method);
    request.url = std::move(url);
    // An empty optional body sends no body; the GET case below expects the peer to record "".
    request.body = std::move(body);
    request.headers = std::move(headers);
    return request;
}

// Sends and reads the body whole; the status, or 0 and the error chain.
asio::awaitable<std::pair<unsigned, std::string>> fetch(std::shared_ptr<HttpClient> client, ClientRequest request) {
    auto response = co_await client->send(std::move(request));
    // Status 0 marks a failed send, and the error chain takes the body's place in the pair.
    if (!response) {
        co_return std::pair<unsigned, std::string>{0, error::error_chain(response.error())};
    }
    auto body = co_await response->read_all();
    co_return std::pair<unsigned, std::string>{response->status,
                                               body ? *body : "body error: " + body.error().display()};
}

class ClientTest : public ::testing::Test {
protected:
    // The work guard keeps io_.run() from returning while idle, so both threads stay alive between
    // tests. client_ is built with default options.
    ClientTest() : work_(asio::make_work_guard(io_)) {
        for (int i = 0; i < 2; ++i) {
            threads_.emplace_back([this] { io_.run(); });
        }
        client_ = make_client({});
    }

    ~ClientTest() override {
        // The client goes first and the guard second, so afterwards only work left by the client
        // can keep the loop running.
        client_.reset();
        work_.reset();
        // Once the client and every response are gone, the client must leave no
        // wait or timer behind: the event loop runs dry on its own.
        for (int i = 0; i < 500 && !io_.stopped(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(io_.stopped()) << "the client left work pending in the event loop";
        // Stopped in any case so the threads can be joined even when the expectation failed.
        io_.stop();
        for (auto& thread : threads_) {
            thread.join();
        }
    }

    std::shared_ptr<HttpClient> make_client(ClientOptions options) {
        auto client = make_http_client(io_.get_executor(), std::move(options));
        if (!client) {
            // make_http_client reports failure through its result; this turns it into an exception
            // for the test.
            throw std::runtime_error(client.error().display());
        }
        return *client;
    }

    template <class T>
    T run(asio::awaitable<T> task) {
        // The coroutine runs on the pool threads while the test thread blocks on the future.
        // future.get() rethrows anything the coroutine threw.
        auto future = asio::co_spawn(io_, std::move(task), asio::use_future);
        if (future.wait_for(kCoroutineLimit) != std::future_status::ready) {
            throw std::runtime_error("the client did not complete");
        }
        return future.get();
    }

    UpstreamResponse send_ok(ClientRequest request, const std::shared_ptr<HttpClient>& client = nullptr) {
        // A null client argument means the fixture's default client_.
        auto response = run((client ? client : client_)->send(std::move(request)));
        if (!response) {
            throw std::runtime_error("unexpected failure: " + error::error_chain(response.error()));
        }
        return std::move(*response);
    }

    ClientError send_error(ClientRequest request, const std::shared_ptr<HttpClient>& client = nullptr) {
        auto response = run((client ? client : client_)->send(std::move(request)));
        if (response) {
            // The inverse of send_ok: a success here is the failure.
            throw std::runtime_error("unexpected success with status " + std::to_string(response->status));
        }
        return response.error();
    }

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
    std::shared_ptr<HttpClient> client_;
};

TEST_F(ClientTest, SendsTheRequestAsGivenAndReadsTheWholeBody) {
    FakePeer peer;
    // The peer answers queued scripts in order, one per incoming request.
    peer.enqueue(Scripted::json(200, R"({"id":"one"})"));
    peer.enqueue(Scripted::text(201, "second"));
    peer.enqueue(Scripted::text(404, ""));

    // Header names are sent in mixed case. The lookups below use lower-case names and still find
    // them, for example "authorization" finds "Bearer k".
    auto first = send_ok(request_to(peer.url() + "/v1/chat/completions?x=1", "POST", R"({"model":"m"})",
                                    {{"Authorization", "Bearer k"}, {"content-type", "application/json"}}));
    EXPECT_EQ(first.status, 200u);
    EXPECT_EQ(find_header(first.headers, "content-type"), "application/json");
    EXPECT_EQ(value_of(run(first.read_all())), R"({"id":"one"})");

    // The body is built with an explicit length of 7 so its leading NUL is kept; this checks that
    // binary bodies are not cut short.
    auto second = send_ok(request_to(peer.url() + "/raw", "POST", std::string("\0binary", 7)));
    EXPECT_EQ(second.status, 201u);
    EXPECT_EQ(value_of(run(second.read_all())), "second");

    auto third = send_ok(request_to(peer.url() + "/api/tags"));
    EXPECT_EQ(third.status, 404u);
    EXPECT_EQ(value_of(run(third.read_all())), "");

    const auto seen = peer.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/v1/chat/completions?x=1");
    EXPECT_EQ(seen[0].body, R"({"model":"m"})");
    EXPECT_EQ(find_header(seen[0].headers, "authorization"), "Bearer k");
    EXPECT_EQ(find_header(seen[0].headers, "content-type"), "application/json");
    // Nothing the caller did not ask for: no form content type, no
    // 100-continue handshake, no user agent of the client's own.
    EXPECT_EQ(seen[1].body, std::string("\0binary", 7));
    EXPECT_EQ(find_header(seen[1].headers, "content-type"), std::nullopt);
    for (const auto& request : seen) {
        EXPECT_EQ(find_header(request.headers, "expect"), std::nullopt);
        EXPECT_EQ(find_header(request.headers, "user-agent"), std::nullopt);
    }
    EXPECT_EQ(seen[2].method, "GET");
    // A request without a body reaches the peer with an empty body.
    EXPECT_EQ(seen[2].body, "");
    // The pool keeps the connection for the next request.
    EXPECT_EQ(seen[1].connection, seen[0].connection);
    EXPECT_EQ(seen[2].connection, seen[0].connection);
    // Each body was read to its end, so no transfer remains counted.
    EXPECT_EQ(client_->stats().active_transfers, 0u);
}

TEST_F(ClientTest, DefaultUserAgentOnlyWhenTheCallerSendsNone) {
    struct Case {
        std::string default_agent;
        Headers headers;
        std::optional<std::string> expected;
    };
    // An empty default agent means no User-Agent is sent. A caller's header wins over the default
    // even though its name is spelled "User-Agent".
    const std::vector<Case> cases = {
        {"", {}, std::nullopt},
        {"kestrune/0.1.0", {}, "kestrune/0.1.0"},
        {"kestrune/0.1.0", {{"User-Agent", "tool/2"}}, "tool/2"},
    };
    for (const auto& c : cases) {
        // A fresh peer and client per case, so requests() holds exactly the one request of that
        // case.
        FakePeer peer;
        peer.enqueue(Scripted::text(200, "ok"));
        ClientOptions options;
        options.default_user_agent = c.default_agent;
        auto client = make_client(options);
        auto response = send_ok(request_to(peer.url() + "/", "GET", {}, c.headers), client);
        ASSERT_TRUE(run(response.read_all()));
        ASSERT_EQ(peer.requests().size(), 1u);
        EXPECT_EQ(find_header(peer.requests()[0].headers, "user-agent"), c.expected) << c.default_agent;
    }
}

TEST_F(ClientTest, KeepsEveryHeaderValueInArrivalOrder) {
    FakePeer peer;
    Scripted answer = Scripted::text(200, "x");
    // Duplicate names and their order are kept. The response lists names in lower case, followed
    // by the content-length the peer adds itself.
    answer.headers = {{"X-Multi", "a"}, {"X-RateLimit-Remaining", "5"}, {"X-Multi", "b"}, {"Set-Cookie", "c=1"}};
    peer.enqueue(answer);

    auto response = send_ok(request_to(peer.url() + "/"));

    EXPECT_THAT(response.headers, ElementsAre(Header{"x-multi", "a"}, Header{"x-ratelimit-remaining", "5"},
                                              Header{"x-multi", "b"}, Header{"set-cookie", "c=1"},
                                              Header{"content-length", "1"}));
}

TEST_F(ClientTest, SkipsInterimHeads) {
    FakePeer peer;
    Scripted answer;
    // Raw bytes bypass the peer's own framing. The 100 Continue head and its x-interim header must
    // be discarded, leaving only the 202 head.
    answer.raw =
        "HTTP/1.1 100 Continue\r\nx-interim: yes\r\n\r\n"
        "HTTP/1.1 202 Accepted\r\nx-final: yes\r\ncontent-length: 4\r\n\r\ndone";
    peer.enqueue(answer);

    auto response = send_ok(request_to(peer.url() + "/"));

    EXPECT_EQ(response.status, 202u);
    EXPECT_THAT(response.headers, ElementsAre(Header{"x-final", "yes"}, Header{"content-length", "4"}));
    EXPECT_EQ(value_of(run(response.read_all())), "done");
}

TEST_F(ClientTest, StreamedBodyArrivesChunkByChunk) {
    FakePeer peer;
    Scripted answer;
    answer.headers = {{"content-type", "text/event-stream"}};
    // The chunks flagged true are sent only after peer.release(). So each next() below proves that
    // the client hands a chunk over without waiting for more data.
    answer.chunks = {Chunk{"data: 1\n\n"}, Chunk{"data: 2\n\n", true}, Chunk{"data: [DONE]\n\n", true}};
    peer.enqueue(answer);

    auto response = send_ok(request_to(peer.url() + "/v1/chat/completions", "POST", "{}"));

    // Each chunk is in the consumer's hands before the peer may send the next.
    EXPECT_EQ(value_of(run(response.body->next())), "data: 1\n\n");
    peer.release();
    EXPECT_EQ(value_of(run(response.body->next())), "data: 2\n\n");
    peer.release();
    EXPECT_EQ(value_of(run(response.body->next())), "data: [DONE]\n\n");
    // An empty optional marks the clean end of the body.
    EXPECT_EQ(value_of(run(response.body->next())), std::nullopt);
}

TEST_F(ClientTest, RefusedConnectionIsAConnectErrorWithItsCauses) {
    // RefusedPort provides a URL where nothing accepts connections.
    test::RefusedPort refused;
    const auto url = refused.url() + "/v1/chat/completions";

    const auto error = send_error(request_to(url, "POST", "{}"));

    EXPECT_TRUE(error.is_connect());
    EXPECT_FALSE(error.is_timeout());
    // display() holds only the outermost message; the curl causes appear only in the chain.
    EXPECT_EQ(error.display(), "error sending request for url (" + url + ")");
    const auto chain = error::error_chain(error);
    EXPECT_THAT(chain, StartsWith("error sending request for url (" + url + ") \u2192 Couldn't connect to server"));
    EXPECT_THAT(chain, HasSubstr("127.0.0.1 port " + std::to_string(refused.port())));
    EXPECT_THAT(chain, HasSubstr("Connection refused"));
    // debug() includes the name of the curl result code.
    EXPECT_THAT(error.debug(), HasSubstr("CURLE_COULDNT_CONNECT"));
}

TEST_F(ClientTest, SelfSignedCertificateIsRefused) {
    // The TLS peer presents a self-signed certificate. Verification fails while connecting, so the
    // error counts as connect and the peer records no request.
    FakePeer peer(FakePeer::Options{.tls = true});

    const auto error = send_error(request_to(peer.url() + "/v1/models"));

    EXPECT_TRUE(error.is_connect());
    EXPECT_THAT(error::error_chain(error), HasSubstr("certificate"));
    EXPECT_TRUE(peer.requests().empty());
}

TEST_F(ClientTest, WholeRequestTimeoutCoversHeadAndBody) {
    ClientOptions options;
    // The 1000 ms limit applies to the whole exchange, including waiting for the head and reading
    // the body.
    options.timeout = std::chrono::milliseconds(1000);
    auto client = make_client(options);
    FakePeer peer;
    Scripted before_head;
    before_head.ending = Ending::StallBeforeHead;
    Scripted mid_body = Scripted::text(200, "0123456789");
    mid_body.ending = Ending::StallMidBody;
    peer.enqueue(before_head);
    peer.enqueue(mid_body);

    // The first script never sends a head, so send() itself times out. Unlike ConnectTimeout, this
    // is a timeout without the connect flag.
    const auto head_error = send_error(request_to(peer.url() + "/slow"), client);
    EXPECT_TRUE(head_error.is_timeout());
    EXPECT_FALSE(head_error.is_connect());
    EXPECT_THAT(error::error_chain(head_error), HasSubstr("Timeout was reached"));

    auto response = send_ok(request_to(peer.url() + "/slow"), client);
    // The second script stalls after 5 of its 10 body bytes. The timeout therefore surfaces from
    // next() as a body-read error after "01234" has arrived.
    EXPECT_EQ(value_of(run(response.body->next())), "01234");
    const auto body_error = run(response.body->next());
    ASSERT_TRUE(body_error.has_error());
    EXPECT_TRUE(body_error.error().is_timeout());
    EXPECT_THAT(body_error.error().display(), StartsWith("error reading response body from url ("));
}

TEST_F(ClientTest, BrokenAnswersFailAtTheRightPoint) {
    struct Case {
        const char* name;
        Scripted answer;
        bool head_arrives;
        ClientError::Kind kind;
        std::string body_before_error;
    };
    auto ending = [](Scripted s, Ending e) {
        s.ending = e;
        return s;
    };
    auto raw = [](std::string bytes) {
        Scripted s;
        s.raw = std::move(bytes);
        return s;
    };
    Scripted chunked_cut;
    chunked_cut.chunks = {Chunk{"part"}};
    chunked_cut.ending = Ending::CloseMidBody;
    // Failures before the head make send() fail with Kind::Request and at least one cause.
    // Failures after the head let send() succeed; the body then yields what did arrive and ends in
    // a Kind::Body error. For example, CloseMidBody on "abcdefgh" delivers "abcd" first.
    const std::vector<Case> cases = {
        {"closed before head", ending(Scripted::text(200, "x"), Ending::CloseBeforeHead), false,
         ClientError::Kind::Request, ""},
        {"malformed head", raw("this is not http\r\n\r\n"), false, ClientError::Kind::Request, ""},
        {"closed after head", ending(Scripted::text(200, "whole"), Ending::CloseAfterHead), true,
         ClientError::Kind::Body, ""},
        {"closed mid body", ending(Scripted::text(200, "abcdefgh"), Ending::CloseMidBody), true,
         ClientError::Kind::Body, "abcd"},
        {"closed mid chunked body", chunked_cut, true, ClientError::Kind::Body, "part"},
        {"malformed chunk", raw("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n4\r\ngood\r\nzz\r\n"), true,
         ClientError::Kind::Body, "good"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakePeer peer;
        peer.enqueue(c.answer);
        auto response = run(client_->send(request_to(peer.url() + "/x")));
        if (!c.head_arrives) {
            ASSERT_TRUE(response.has_error());
            EXPECT_EQ(response.error().kind(), c.kind);
            EXPECT_EQ(response.error().causes().size() >= 1, true);
            continue;
        }
        ASSERT_TRUE(response.has_value());
        std::string received;
        std::optional<ClientError> failure;
        // At most 100 pulls, so a body that never reports its end cannot loop forever.
        for (int i = 0; i < 100 && !failure; ++i) {
            auto item = run(response->body->next());
            if (item.has_error()) {
                failure = item.error();
            } else if (!*item) {
                break;
            } else {
                received += **item;
            }
        }
        EXPECT_EQ(received, c.body_before_error);
        // A truncated body has to end in an error, never in the clean end marker.
        ASSERT_TRUE(failure.has_value()) << "a cut-off body must not end cleanly";
        EXPECT_EQ(failure->kind(), c.kind);
        EXPECT_TRUE(failure->is_body());
    }
}

TEST_F(ClientTest, DroppingTheResponseStopsTheTransfer) {
    FakePeer peer;
    Scripted answer;
    answer.chunks = {Chunk{"first"}};
    answer.ending = Ending::StallMidBody;
    peer.enqueue(answer);

    {
        auto response = send_ok(request_to(peer.url() + "/stream"));
        EXPECT_EQ(value_of(run(response.body->next())), "first");
        // While the stalled response is alive, its transfer is still counted.
        EXPECT_EQ(client_->stats().active_transfers, 1u);
    }

    EXPECT_TRUE(peer.wait_for_closed_connections(1)) << "the client kept the connection";
    EXPECT_EQ(client_->stats().active_transfers, 0u);
}

TEST_F(ClientTest, SlowConsumerHoldsBackAFastPeer) {
    // A 64 KiB limit against a 32 MiB body, far more than socket buffers hold, so a client that
    // honours the limit leaves the peer blocked.
    constexpr std::size_t kLimit = 64 * 1024;
    constexpr std::size_t kTotal = 32 * 1024 * 1024;
    ClientOptions options;
    options.body_buffer_limit = kLimit;
    auto client = make_client(options);
    FakePeer peer;
    std::string body(kTotal, '\0');
    // A repeating alphabet pattern, so any lost or reordered byte fails the final comparison.
    for (std::size_t i = 0; i < body.size(); ++i) {
        body[i] = static_cast<char>('a' + i % 26);
    }
    peer.enqueue(Scripted::text(200, body));

    auto response = send_ok(request_to(peer.url() + "/big"), client);
    // Nothing is pulled: the peer must end up blocked on a full connection.
    const auto sent_while_idle = peer.wait_until_body_bytes_settle(std::chrono::milliseconds(300));

    EXPECT_LT(sent_while_idle, kTotal);
    // The buffer may exceed the limit by at most one CURL_MAX_WRITE_SIZE, the largest piece curl
    // hands to a write callback at once.
    EXPECT_LE(client->stats().buffered_body_bytes, kLimit + CURL_MAX_WRITE_SIZE);
    auto all = run(response.read_all());
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), kTotal);
    EXPECT_TRUE(*all == body);
    EXPECT_LE(client->stats().peak_buffered_body_bytes, kLimit + CURL_MAX_WRITE_SIZE);
    // Once everything has been read, nothing stays buffered.
    EXPECT_EQ(client->stats().buffered_body_bytes, 0u);
}

TEST_F(ClientTest, ConcurrentRequestsFromTwoThreads) {
    constexpr int kPerThread = 25;
    FakePeer peer;
    // The handler echoes each body, so each reply can be matched to the index of its request.
    peer.set_handler([](const test::RecordedRequest& request) { return Scripted::text(200, "reply:" + request.body); });

    std::vector<std::future<std::pair<unsigned, std::string>>> results(2 * kPerThread);
    std::vector<std::thread> senders;
    for (int t = 0; t < 2; ++t) {
        senders.emplace_back([&, t] {
            for (int i = t * kPerThread; i < (t + 1) * kPerThread; ++i) {
                auto request = request_to(peer.url() + "/echo", "POST", "request-" + std::to_string(i));
                // Each coroutine gets its own strand. The two sender threads write only their own
                // disjoint ranges of results, 0–24 and 25–49.
                results[i] = asio::co_spawn(asio::make_strand(io_), fetch(client_, std::move(request)), asio::use_future);
            }
        });
    }
    for (auto& sender : senders) {
        sender.join();
    }

    for (std::size_t i = 0; i < results.size(); ++i) {
        ASSERT_EQ(results[i].wait_for(kCoroutineLimit), std::future_status::ready);
        const auto [status, body] = results[i].get();
        EXPECT_EQ(status, 200u) << body;
        EXPECT_EQ(body, "reply:request-" + std::to_string(i));
    }
    // The peer saw exactly one request per coroutine, 50 in all.
    EXPECT_EQ(peer.requests().size(), results.size());
    EXPECT_EQ(client_->stats().active_transfers, 0u);
}

}  // namespace
}  // namespace kestrune::http
