// Faults of peers and clients: each is answered as it should be, the service
// goes on serving, no transfer or buffer is left behind, and the statistics
// count exactly what happened. Also many mixed requests at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <latch>
#include <map>
#include <mutex>
#include <thread>

#include "chat_fixture.h"

namespace kestrune::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Polls `done` every 10 ms, at most `limit`.
template <class Predicate>
bool eventually(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    // done is checked before the deadline, so a predicate that is already true returns at once
    // without sleeping. False comes only after a check made past the deadline has also failed.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::string events_with_usage(const std::string& text, std::uint64_t prompt, std::uint64_t completion) {
    // Three events: one content delta carrying text, a usage event with empty choices, then the
    // [DONE] marker. For example, events_with_usage("after", 2, 3) must be counted as 2 prompt
    // tokens and 3 completion tokens.
    return "data: {\"choices\":[{\"delta\":{\"content\":\"" + text + "\"}}]}\n\n" +
           "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":" + std::to_string(prompt) +
           ",\"completion_tokens\":" + std::to_string(completion) + "}}\n\ndata: [DONE]\n\n";
}

class Faults : public ChatFixture {
  protected:
    // fault_config routes only this model to the refused_ port, so every request for it fails to
    // connect.
    static constexpr const char* kDownModel = "down-model";

    // Every outgoing call may take at most a second, so stalls end quickly.
    config::Config fault_config() {
        config::Config config = base_config();
        config.server.upstream_timeout_secs = 1;
        // Only kDownModel is sent to the refused port; gpt-x keeps whatever route base_config
        // gives it.
        config.upstreams = {{"down", refused_.url() + "/v1", std::nullopt, std::nullopt, {kDownModel}}};
        return config;
    }

    http::ClientStats client_stats() const { return server_->client_stats(); }

    // No outgoing transfer is left and no body byte is held.
    void expect_nothing_left() {
        // A transfer may finish slightly after the client has its answer, so the active count is
        // polled, while the buffered byte count is read once afterwards.
        EXPECT_TRUE(eventually([&] { return client_stats().active_transfers == 0; }))
            << client_stats().active_transfers << " transfers still active";
        EXPECT_EQ(client_stats().buffered_body_bytes, 0u);
    }

    // The remote peer answers by the tag a request's message carries, the same
    // way every time: a request the client library retries meets the same fault.
    void script_remote_by_tag() {
        // The handler runs on the fake peer's threads, so the map is read under scripts_mutex_. A
        // tag matches when it appears in the body as a quoted string, the first match in key order
        // wins, and a body with no known tag gets a 404.
        remote_.set_handler([this](const RecordedRequest& request) {
            std::lock_guard lock(scripts_mutex_);
            for (const auto& [tag, answer] : scripts_) {
                if (request.body.find("\"" + tag + "\"") != std::string::npos) {
                    return answer;
                }
            }
            return Scripted::text(404, "no script");
        });
    }
    void script(const std::string& tag, Scripted answer) {
        std::lock_guard lock(scripts_mutex_);
        // A second script for the same tag replaces the first.
        scripts_[tag] = std::move(answer);
    }

    // A normal whole request after a fault: answered and counted.
    void expect_still_serving(stats::Stats& expected, std::uint64_t& processed) {
        // The ok request gets the 1 and 1 usage answer each test scripts, and expected gains
        // exactly what one successful remote call records: a gpt-x request with 1 and 1 tokens and
        // an empty rate-limit entry. processed goes up with it, so the caller's comparison covers
        // both requests.
        auto ok = post(chat_body("gpt-x", "ok"));
        EXPECT_EQ(ok.status, 200) << ok.body;
        EXPECT_EQ(ok.body, usage_json(1, 1));
        expected.record_remote("gpt-x", std::nullopt, 1, 1);
        expected.record_rate_limits("gpt-x", {});
        ++processed;
    }

    // fault_config points the down upstream at this port, which refuses every connection.
    RefusedPort refused_;
    std::mutex scripts_mutex_;
    // Maps a tag to its scripted answer. It is shared between the test thread that writes it and
    // the peer handler that reads it.
    std::map<std::string, Scripted> scripts_;
};

// Heads, bodies and connections that go wrong at each point.
Scripted close_before_head() {
    return {.ending = Ending::CloseBeforeHead};
}
Scripted malformed_head() {
    // The status code has the letter O in place of each zero, so the head cannot be parsed even
    // though the rest of the response is well formed.
    return {.raw = std::string("HTTP/1.1 2OO OK\r\nContent-Length: 2\r\n\r\n{}")};
}
Scripted stall_before_head() {
    return {.ending = Ending::StallBeforeHead};
}

struct WholeFault {
    const char* tag;
    const char* model;
    std::optional<Scripted> answer;  // nullopt: the model's upstream refuses connections
    // The start of the error message the client must see; the rest depends on the transport error.
    std::string message_prefix;
};

TEST_F(Faults, WholeAnswerFaultsAreUpstreamErrorsAndCountNothingButTheRequest) {
    start(fault_config());
    script_remote_by_tag();
    script("ok", Scripted::json(200, usage_json(1, 1)));
    // This usage JSON is never delivered whole, because the mid-body cases cut it off or stall it,
    // so none of its 9 and 9 tokens may be counted.
    const std::string half_body = usage_json(9, 9);
    const WholeFault cases[] = {
        {"refused", kDownModel, std::nullopt, "Upstream error: Failed to call upstream: "},
        {"reset-before-head", "gpt-x", close_before_head(), "Upstream error: Failed to call upstream: "},
        {"malformed-head", "gpt-x", malformed_head(), "Upstream error: Failed to call upstream: "},
        {"reset-mid-body", "gpt-x", Scripted{.body = half_body, .ending = Ending::CloseMidBody},
         "Upstream error: Failed to read upstream response: "},
        {"stall-before-head", "gpt-x", stall_before_head(), "Upstream error: Failed to call upstream: "},
        {"stall-mid-body", "gpt-x", Scripted{.body = half_body, .ending = Ending::StallMidBody},
         "Upstream error: Failed to read upstream response: "},
    };
    stats::Stats expected;
    std::uint64_t processed = 0;
    // A good request follows every fault case, so the statistics and requests_processed are
    // compared after each one. A failed request counts as processed but adds nothing to expected.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag);
        if (c.answer) {
            script(c.tag, *c.answer);
        }
        auto r = post(chat_body(c.model, c.tag));
        // The failed request is counted as processed before its answer is checked, because the
        // service counts it too.
        ++processed;
        EXPECT_EQ(r.status, 502);
        EXPECT_THAT(r.body, HasSubstr(R"({"error":{"code":"UPSTREAM_ERROR","message":")" + c.message_prefix));
        expect_nothing_left();
        expect_still_serving(expected, processed);
        EXPECT_EQ(stats(), expected);
        EXPECT_EQ(server_->state().requests_processed->read(), processed);
    }
    // Both stalls ended at the whole-request limit; only a failed call is logged.
    int timeouts = 0;
    for (const auto& line : logs_.messages(logging::Level::Error)) {
        // Only error lines with exactly this pair of flags count, and the test expects one of
        // them.
        timeouts += line.find("connect=false timeout=true") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(timeouts, 1) << "the head stall is logged as a time-out; a body stall is not logged";
}

struct StreamFault {
    const char* tag;
    const char* model;
    std::optional<Scripted> answer;  // nullopt: the model's upstream refuses connections
    long status;                     // what the client sees
    // For a 200 case that is not broken, the whole body must equal this; for the other cases only
    // the start of the body is checked.
    std::string body_prefix;
    bool broken;             // the client sees a cut-off answer
    std::uint64_t usage_in;  // usage the tap reads before the fault
    // Completion tokens that go with usage_in. Both are zero when no stream usage should be
    // recorded.
    std::uint64_t usage_out;
};

TEST_F(Faults, StreamedAnswerFaultsEndTheStreamAndCountWhatArrived) {
    start(fault_config());
    script_remote_by_tag();
    script("ok", Scripted::json(200, usage_json(1, 1)));
    // A complete usage event of 4 and 2 tokens. The mid-body cases deliver it before their fault,
    // so those tokens are counted.
    const std::string first =
        "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":4,\"completion_tokens\":2}}\n\n";
    // One event line of 1 MiB, usage and all: it passes to the client whole but
    // is too long to be read for usage; the event after it is read again.
    std::string huge = "data: {\"usage\":{\"prompt_tokens\":1000,\"completion_tokens\":1000},\"pad\":\"";
    // 1 << 20 is 1048576 padding bytes, far above the 128 KiB peak-buffer bound checked below.
    huge.append(std::size_t{1} << 20, 'x');
    huge += "\"}\n\n";
    // Its 2 and 3 tokens plus the first event's 4 and 2 give the 6 and 5 expected for the
    // huge-line case. The huge line's own 1000 and 1000 are never read.
    const std::string after_huge = events_with_usage("after", 2, 3);
    // This is the body start for failures that happen before any response head, which leave the
    // client with a 502.
    const std::string call_failed =
        R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: Failed to call upstream: )";
    // Faults before the head give 502, and nothing is recorded but the stream request. Faults
    // after the head give the client a 200 with a cut-off body. reset-after-head closes before its
    // chunk is sent, so the body is empty and no usage is counted. The mid-body cases deliver
    // first, then a partial event, so only first's 4 and 2 are counted.
    const StreamFault cases[] = {
        {"refused", kDownModel, std::nullopt, 502, call_failed, false, 0, 0},
        {"reset-before-head", "gpt-x", close_before_head(), 502, call_failed, false, 0, 0},
        {"malformed-head", "gpt-x", malformed_head(), 502, call_failed, false, 0, 0},
        {"stall-before-head", "gpt-x", stall_before_head(), 502, call_failed, false, 0, 0},
        {"reset-after-head", "gpt-x", Scripted{.chunks = {{first}}, .ending = Ending::CloseAfterHead}, 200,
         "", true, 0, 0},
        {"reset-mid-body", "gpt-x",
         Scripted{.chunks = {{first}, {"data: {\"usage\":"}}, .ending = Ending::CloseMidBody}, 200, first,
         true, 4, 2},
        {"stall-mid-body", "gpt-x",
         Scripted{.chunks = {{first}, {"data: {\"usage\":"}}, .ending = Ending::StallMidBody}, 200, first,
         true, 4, 2},
        {"one-mebibyte-line", "gpt-x", Scripted{.chunks = {{first}, {huge}, {after_huge}}}, 200,
         first + huge + after_huge, false, 6, 5},
    };
    stats::Stats expected;
    std::uint64_t processed = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag);
        if (c.answer) {
            script(c.tag, *c.answer);
        }
        // The third argument asks for a streamed answer.
        auto r = post(chat_body(c.model, c.tag, true));
        ++processed;
        EXPECT_EQ(r.status, c.status);
        EXPECT_THAT(r.body, StartsWith(c.body_prefix));
        if (c.status == 200) {
            EXPECT_EQ(r.header("content-type"), "text/event-stream");
            // Once the 200 head has been sent, a cut-off stream can only show as a curl transfer
            // error, not as a status code.
            EXPECT_EQ(r.code != CURLE_OK, c.broken) << r.error;
            if (!c.broken) {
                EXPECT_EQ(r.body, c.body_prefix) << "every byte, in order";
            }
        }
        // Every case records a stream request for its model, even the refused one. Rate limits are
        // recorded only when an upstream head arrived, which is the 200 cases.
        expected.record_stream(c.model, std::nullopt);
        if (c.status == 200) {
            expected.record_rate_limits(c.model, {});
        }
        if (c.usage_in != 0) {
            // Only usage read before the fault is counted; the trailing partial usage piece adds
            // nothing.
            expected.record_stream_usage(c.model, std::nullopt, false, c.usage_in, c.usage_out);
        }
        if (c.broken) {
            // Each break after the head adds one mid-stream error. The matching error log lines
            // are counted after the loop.
            expected.record_stream_mid_error();
        }
        expect_nothing_left();
        // A relay holds a few chunks, whatever the length of a line.
        EXPECT_LE(client_stats().peak_buffered_body_bytes, 128u * 1024);
        expect_still_serving(expected, processed);
        EXPECT_EQ(stats(), expected);
        EXPECT_EQ(server_->state().requests_processed->read(), processed);
    }
    std::size_t breaks = 0;
    for (const auto& line : logs_.messages(logging::Level::Error)) {
        // The three expected breaks are reset-after-head, reset-mid-body and stall-mid-body. Head
        // faults and the huge line do not count as breaks.
        breaks += line.starts_with("Stream mid-response disconnect (model=gpt-x ") ? 1 : 0;
    }
    EXPECT_EQ(breaks, 3u);
}

TEST_F(Faults, DepartingClientStopsTheUpstreamTransferAndCountsNoBreak) {
    start();  // no short time limit: only the departure can end the transfer
    // Runs once per protocol. Logs are cleared each round, so only that round's lines are
    // inspected, while the statistics add up across both rounds.
    for (bool http2 : {false, true}) {
        SCOPED_TRACE(http2 ? "HTTP/2" : "HTTP/1.1");
        logs_.clear();
        // This records the remote's closed-connection count before the round, so the wait below
        // can look for exactly one more close.
        const std::size_t closed_before = remote_.connections_closed();
        // A usage event, then a paced stream far longer than the test.
        std::vector<Chunk> paced = {{"data: {\"usage\":{\"prompt_tokens\":7,\"completion_tokens\":1}}\n\n"}};
        // 200 events paced 20 ms apart take about four seconds, much longer than the client stays.
        for (int i = 0; i < 200; ++i) {
            paced.push_back(
                {"data: {\"n\":" + std::to_string(i) + "}\n\n", false, std::chrono::milliseconds(20)});
        }
        remote_.enqueue({.status = 200, .chunks = paced});
        // Returning false from the callback once the piece holding n 3 arrives ends the client's
        // transfer partway through the stream.
        auto r = post(chat_body("gpt-x", "hello", true), {}, http2, [](std::string_view piece) {
            return piece.find("\"n\":3}") == std::string_view::npos;
        });
        EXPECT_NE(r.code, CURLE_OK);
        EXPECT_TRUE(remote_.wait_for_closed_connections(closed_before + 1))
            << "the upstream transfer was not stopped";
        expect_nothing_left();
        // The tap went with the client: no break, no completion line.
        for (const auto& line : logs_.messages(logging::Level::Error)) {
            EXPECT_THAT(line, ::testing::Not(StartsWith("Stream mid-response disconnect")));
        }
        for (const auto& line : logs_.messages(logging::Level::Info)) {
            EXPECT_THAT(line, ::testing::Not(StartsWith("Stream complete")));
        }
    }
    // Each round delivered the 7-token usage event before the client left, giving 2 stream
    // requests and 14 input tokens. A departure is not a break, so there are no mid-stream errors.
    auto s = stats();
    EXPECT_EQ(s.remote_stream_requests, 2u);
    EXPECT_EQ(s.remote_stream_input_tokens, 14u);
    EXPECT_EQ(s.stream_mid_errors, 0u);

    // A full stream after both departures shows that streaming still works.
    remote_.enqueue({.status = 200, .chunks = {{events_with_usage("again", 1, 1)}}});
    auto again = post(chat_body("gpt-x", "hello", true));
    EXPECT_EQ(again.code, CURLE_OK);
    EXPECT_EQ(again.body, events_with_usage("again", 1, 1));
}

TEST_F(Faults, SlowReaderHoldsBackTheUpstreamWithBoundedMemory) {
    start();
    // 64 MiB of events: more than every socket buffer on the way can hold.
    const std::string event =
        "data: {\"choices\":[{\"delta\":{\"content\":\"" + std::string(1000, 'a') + "\"}}]}\n\n";
    std::string piece;
    // Packs as many whole events as fit into 64 KiB into one piece, so a piece boundary always
    // falls between events.
    while (piece.size() + event.size() <= 64 * 1024) {
        piece += event;
    }
    constexpr std::size_t kPieces = 1024;
    const std::string last =
        "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":11,\"completion_tokens\":22}}\n\n";
    // 1024 pieces of just under 64 KiB each, about 64 MiB in all, plus the final usage event.
    const std::size_t total = kPieces * piece.size() + last.size();
    for (bool http2 : {false, true}) {
        SCOPED_TRACE(http2 ? "HTTP/2" : "HTTP/1.1");
        std::vector<Chunk> chunks(kPieces, Chunk{piece});
        chunks.push_back({last});
        const std::size_t sent_before = remote_.body_bytes_sent();
        remote_.enqueue({.status = 200, .chunks = std::move(chunks)});
        std::size_t received = 0;
        std::size_t sent_while_blocked = 0;
        bool blocked = false;
        bool intact = true;
        auto r = post(chat_body("gpt-x", "hello", true), {}, http2, [&](std::string_view part) {
            // Only the first call blocks. It holds the client until the peer's sent count stops
            // growing for 500 ms, with a 20 s ceiling, so whatever the peer wrote by then is all
            // the buffers on the way could take.
            if (!blocked) {
                // The client stops reading until the peer can write no more.
                blocked = true;
                remote_.wait_until_body_bytes_settle(std::chrono::milliseconds(500),
                                                     std::chrono::seconds(20));
                // These are the bytes the peer managed to write while the client read nothing.
                // Staying under half the total shows the stall reached the peer.
                sent_while_blocked = remote_.body_bytes_sent() - sent_before;
            }
            // Every byte arrives, in order: compare with the script as it goes.
            while (!part.empty() && intact) {
                const std::size_t piece_bytes = kPieces * piece.size();
                // received is mapped into the repeating piece by modulo until every piece has
                // passed, then into last. For example, received = piece.size() + 5 compares
                // against piece from offset 5. min keeps substr in range if more bytes arrive than
                // the script holds.
                const std::string_view expected =
                    received < piece_bytes
                        ? std::string_view(piece).substr(received % piece.size())
                        : std::string_view(last).substr(std::min(last.size(), received - piece_bytes));
                const std::size_t n = std::min(part.size(), expected.size());
                // n is zero only when bytes arrive past the end of last. That marks the stream as
                // not intact and ends the loop.
                intact = n > 0 && part.substr(0, n) == expected.substr(0, n);
                received += n;
                part.remove_prefix(n);
            }
            return true;
        });
        EXPECT_EQ(r.code, CURLE_OK) << r.error;
        EXPECT_EQ(received, total);
        EXPECT_TRUE(intact);
        EXPECT_LT(sent_while_blocked, total / 2) << "the upstream was not held back";
        EXPECT_LE(client_stats().peak_buffered_body_bytes, 128u * 1024);
        expect_nothing_left();
    }
    auto s = stats();
    // Each round reads 11 and 22 from the final event, so two rounds give 22 input and 44 output
    // tokens.
    EXPECT_EQ(s.remote_stream_input_tokens, 22u);
    EXPECT_EQ(s.remote_stream_output_tokens, 44u);
}

// Under steady load the pool must not shed idle connections whenever fewer
// requests happen to be in flight: each connection it closes waits a minute in
// TIME_WAIT, and enough of them use up the local ports. Clients that each keep
// one request going need no more upstream connections than there are clients,
// in each event loop's pool (each loop may at worst serve every client once).
TEST_F(Faults, SteadyLoadReusesUpstreamConnections) {
    start();
    // 16 clients each send 25 requests one after another, with odd-numbered clients using HTTP/2.
    constexpr std::size_t kClients = 16;
    constexpr std::size_t kEach = 25;
    remote_.set_handler([](const RecordedRequest&) { return Scripted::json(200, usage_json(1, 1)); });
    std::vector<std::size_t> answered(kClients, 0);
    std::vector<std::thread> clients;
    for (std::size_t c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            for (std::size_t i = 0; i < kEach; ++i) {
                auto r = post(chat_body("gpt-x", "hello"), {}, c % 2 == 1);
                // Each thread writes only its own slot of answered, so no lock is needed.
                answered[c] += r.status == 200 && r.body == usage_json(1, 1) ? 1 : 0;
            }
        });
    }
    for (auto& client : clients) {
        client.join();
    }
    for (std::size_t c = 0; c < kClients; ++c) {
        EXPECT_EQ(answered[c], kEach) << "client " << c;
    }
    EXPECT_EQ(stats().remote_requests, kClients * kEach);
    constexpr std::size_t kLoops = 2;  // the test server's default
    // With 2 loops the bound is 32 connections for 400 requests. Opening a fresh connection for
    // every request would accept up to 400.
    EXPECT_LE(remote_.connections_accepted(), kClients * kLoops) << "idle upstream connections were closed under load";
    expect_nothing_left();
}

// Builds the nine-byte HTTP/2 frame header: a 24-bit big-endian length, the type, the flags, then
// a 31-bit stream identifier whose reserved top bit the 0x7f mask clears. The payload is appended
// by the caller.
std::string h2_frame(std::uint32_t length, std::uint8_t type, std::uint8_t flags, std::uint32_t stream) {
    std::string f;
    f += static_cast<char>((length >> 16) & 0xff);
    f += static_cast<char>((length >> 8) & 0xff);
    f += static_cast<char>(length & 0xff);
    f += static_cast<char>(type);
    f += static_cast<char>(flags);
    f += static_cast<char>((stream >> 24) & 0x7f);
    f += static_cast<char>((stream >> 16) & 0xff);
    f += static_cast<char>((stream >> 8) & 0xff);
    f += static_cast<char>(stream & 0xff);
    return f;
}

// A HEADERS frame (END_HEADERS, no END_STREAM) of a chat completion POST in
// HPACK: indexed :method POST, :scheme http, :path /, then literals.
std::string h2_chat_post(std::uint32_t stream) {
    const std::string path = "/v1/chat/completions";
    const std::string type = "application/json";
    std::string block = "\x83\x86";
    block += '\x04';
    block += static_cast<char>(path.size());
    block += path;
    block += "\x01\x01t";
    block += '\x0f';  // literal without indexing, name index 31 (content-type): 15 + 16
    block += '\x10';
    block += static_cast<char>(type.size());
    block += type;
    // The length field is computed from the finished block, so changing a literal keeps the frame
    // consistent.
    return h2_frame(static_cast<std::uint32_t>(block.size()), 0x1, 0x4, stream) + block;
}

// The fixed client connection preface that every HTTP/2 connection must open with.
const std::string kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

TEST_F(Faults, MalformedClientBytesCloseTheirConnectionAndCountNothing) {
    start();
    const std::string settings = h2_frame(0, 0x4, 0, 0);
    const std::string chat = chat_body("gpt-x", "hello");
    struct Case {
        const char* name;
        std::string bytes;
        const char* reply_prefix;  // nullptr: no HTTP/1.1 answer expected
    };
    // Each case sends bytes the server must refuse by closing that connection. The HTTP/1.1 cases
    // also expect a 400 reply first, while the TLS and HTTP/2 cases expect no HTTP/1.1 reply. The
    // oversized case sends a single 70000-byte DATA frame.
    const Case cases[] = {
        {"TLS hello on the cleartext port", std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03", 11),
         nullptr},
        {"bad chunk size",
         "POST /v1/chat/completions HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
         "Transfer-Encoding: chunked\r\n\r\nzz\r\n" +
             chat + "\r\n0\r\n\r\n",
         "HTTP/1.1 400"},
        {"two content lengths",
         "POST /v1/chat/completions HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
         "Content-Length: 3\r\nContent-Length: " +
             std::to_string(chat.size()) + "\r\n\r\n" + chat,
         "HTTP/1.1 400"},
        {"control byte in a header",
         "POST /v1/chat/completions HTTP/1.1\r\nHost: t\r\nX-A: a\x01z\r\n"
         "Content-Type: application/json\r\nContent-Length: " +
             std::to_string(chat.size()) + "\r\n\r\n" + chat,
         "HTTP/1.1 400"},
        {"http2 undecodable header block",
         kPreface + settings + h2_frame(4, 0x1, 0x5, 1) + std::string("\xff\xff\xff\xff", 4), nullptr},
        {"http2 oversized data frame",
         kPreface + settings + h2_chat_post(1) + h2_frame(70000, 0x0, 0x1, 1) + std::string(70000, '{'),
         nullptr},
        {"http2 frame on stream 0", kPreface + settings + h2_frame(5, 0x0, 0x1, 0) + "abcde", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // This connection is opened before the faulty one and must still get its health answer,
        // which shows that one client's fault closes only its own connection.
        test::RawConnection neighbour(server_->port());
        auto reply = raw_exchange(server_->port(), c.bytes);
        EXPECT_TRUE(reply.closed_by_peer);
        if (c.reply_prefix != nullptr) {
            EXPECT_THAT(reply.received, StartsWith(c.reply_prefix));
        }
        ASSERT_TRUE(neighbour.send("GET /health HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
        EXPECT_THAT(neighbour.read_until_close().received, HasSubstr("\"status\":\"healthy\""));
    }
    // A client that leaves halfway through its upload over HTTP/2.
    {
        // The socket closes when this scope ends, after a 10-byte DATA frame that does not end the
        // stream, so the upload is never completed.
        test::RawConnection leaving(server_->port());
        ASSERT_TRUE(leaving.send(kPreface + settings + h2_chat_post(1) + h2_frame(10, 0x0, 0x0, 1) +
                                 chat.substr(0, 10)));
    }
    // No fault reached a handler: nothing was processed, no statistics were recorded and no
    // request went to the remote.
    EXPECT_EQ(server_->state().requests_processed->read(), 0u);
    EXPECT_EQ(stats(), stats::Stats{});
    EXPECT_TRUE(remote_.requests().empty());
    // One good request per protocol then still gets through and is counted.
    for (bool http2 : {false, true}) {
        remote_.enqueue(Scripted::json(200, usage_json(2, 3)));
        auto ok = post(chat, {}, http2);
        EXPECT_EQ(ok.status, 200);
        EXPECT_EQ(ok.body, usage_json(2, 3));
    }
    EXPECT_EQ(server_->state().requests_processed->read(), 2u);
    EXPECT_EQ(stats().remote_requests, 2u);
}

// Each request's kind is its index modulo kKinds, which must equal the number of enumerators. With
// 200 requests, each kind gets exactly 40.
enum class Kind { RemoteWhole, RemoteStream, LocalWhole, LocalStream, Refused };
constexpr int kKinds = 5;

TEST_F(Faults, ManyMixedRequestsAtOnceAreEachAnsweredAndCounted) {
    config::Config config = base_config();
    // Every request must now carry a bearer key; the Refused kind sends one that matches no
    // profile.
    config.api_key_profiles = {{"team", "team-key-0123456789", {}, false}};
    start(config);
    // Each answer names the request it answers, so crossed answers show.
    auto answer_for = [](const RecordedRequest& request, std::uint64_t in, std::uint64_t out) {
        const auto json = boost::json::parse(request.body);
        const std::string id(json.at("messages").at(0).at("content").as_string());
        const auto* stream = json.as_object().if_contains("stream");
        if (stream != nullptr && stream->as_bool()) {
            return Scripted{.status = 200,
                            .headers = {{"content-type", "text/event-stream"}},
                            .chunks = {{events_with_usage(id, in * 2, out * 2)}}};
        }
        return Scripted::json(200, R"({"id":")" + id + R"(","usage":{"prompt_tokens":)" + std::to_string(in) +
                                       R"(,"completion_tokens":)" + std::to_string(out) + "}}");
    };
    // Remote whole answers carry 3 and 2 tokens and remote streams 6 and 4. Local whole answers
    // carry 2 and 1 and local streams 4 and 2.
    remote_.set_handler([&](const RecordedRequest& r) { return answer_for(r, 3, 2); });
    local_.set_handler([&](const RecordedRequest& r) { return answer_for(r, 2, 1); });

    constexpr int kRequests = 200;
    // Every thread waits on the latch until all 200 have reached it, so the requests go out
    // together.
    std::latch ready(kRequests);
    std::vector<HttpResult> results(kRequests);
    std::vector<std::thread> clients;
    for (int i = 0; i < kRequests; ++i) {
        clients.emplace_back([&, i] {
            const auto kind = static_cast<Kind>(i % kKinds);
            const bool stream = kind == Kind::RemoteStream || kind == Kind::LocalStream;
            const bool local = kind == Kind::LocalWhole || kind == Kind::LocalStream;
            const std::string token = kind == Kind::Refused ? "wrong-key-0123456789" : "team-key-0123456789";
            const std::string body =
                chat_body(local ? kLocalModel : "gpt-x", "request-" + std::to_string(i), stream);
            ready.arrive_and_wait();
            // Odd indices use HTTP/2. Because 5 is odd, each kind's indices alternate in parity,
            // so every kind is tested over both protocols.
            results[i] = http_call(
                {.method = "POST",
                 .url = server_->url("/v1/chat/completions"),
                 .headers = {{"content-type", "application/json"}, {"authorization", "Bearer " + token}},
                 .body = body,
                 .http2 = i % 2 == 1});
        });
    }
    for (auto& client : clients) {
        client.join();
    }

    for (int i = 0; i < kRequests; ++i) {
        SCOPED_TRACE("request " + std::to_string(i));
        const auto& r = results[i];
        const std::string id = "request-" + std::to_string(i);
        EXPECT_EQ(r.code, CURLE_OK) << r.error;
        switch (static_cast<Kind>(i % kKinds)) {
            case Kind::RemoteWhole:
                EXPECT_EQ(r.status, 200);
                EXPECT_EQ(r.body,
                          R"({"id":")" + id + R"(","usage":{"prompt_tokens":3,"completion_tokens":2}})");
                break;
            case Kind::LocalWhole:
                EXPECT_EQ(r.status, 200);
                EXPECT_EQ(r.body,
                          R"({"id":")" + id + R"(","usage":{"prompt_tokens":2,"completion_tokens":1}})");
                break;
            case Kind::RemoteStream:
                EXPECT_EQ(r.status, 200);
                EXPECT_EQ(r.body, events_with_usage(id, 6, 4));
                break;
            case Kind::LocalStream:
                EXPECT_EQ(r.status, 200);
                EXPECT_EQ(r.body, events_with_usage(id, 4, 2));
                break;
            case Kind::Refused:
                EXPECT_EQ(r.status, 401);
                EXPECT_EQ(
                    r.body,
                    R"({"error":{"code":"UNAUTHORIZED","message":"Unauthorized: Invalid or missing API key"}})");
                break;
        }
    }

    // Taps count when their stream ends, which the client may see first.
    constexpr std::uint64_t kEach = kRequests / kKinds;
    // Polls until the stream taps have added 6 × 40 remote and 4 × 40 local input tokens, before
    // the stats page is read.
    EXPECT_TRUE(eventually([&] {
        auto s = stats();
        return s.remote_stream_input_tokens == 6 * kEach && s.llm_stream_input_tokens == 4 * kEach;
    }));
    auto page = http_call({.url = server_->url("/stats")});
    ASSERT_EQ(page.status, 200);
    const auto doc = boost::json::parse(page.body);
    // Follows the keys down from the document root and reads the final value as an unsigned
    // number. boost::json's at throws if a key is absent.
    auto at = [&](std::initializer_list<const char*> path) {
        const boost::json::value* v = &doc;
        for (const char* key : path) {
            v = &v->at(key);
        }
        return v->to_number<std::uint64_t>();
    };
    // Refused requests are not processed, so 4 of the 5 kinds count: 160 of 200.
    EXPECT_EQ(at({"requests_processed"}), 4 * kEach);
    // remote requests counts only whole answers; streamed ones are counted under the stream
    // fields.
    EXPECT_EQ(at({"remote", "requests"}), kEach);
    EXPECT_EQ(at({"remote", "input_tokens"}), 3 * kEach);
    EXPECT_EQ(at({"remote", "output_tokens"}), 2 * kEach);
    EXPECT_EQ(at({"remote", "stream_requests"}), kEach);
    EXPECT_EQ(at({"remote", "stream_input_tokens"}), 6 * kEach);
    EXPECT_EQ(at({"remote", "stream_output_tokens"}), 4 * kEach);
    EXPECT_EQ(at({"remote", "stream_mid_errors"}), 0u);
    EXPECT_EQ(at({"remote", "bypass_requests"}), 0u);
    EXPECT_EQ(at({"llm", "requests"}), kEach);
    EXPECT_EQ(at({"llm", "input_tokens"}), 2 * kEach);
    EXPECT_EQ(at({"llm", "output_tokens"}), kEach);
    EXPECT_EQ(at({"llm", "stream_requests"}), kEach);
    EXPECT_EQ(at({"llm", "stream_input_tokens"}), 4 * kEach);
    EXPECT_EQ(at({"llm", "stream_output_tokens"}), 2 * kEach);
    // The team profile's 80 whole and 80 streamed requests are both shown here. Its input tokens
    // add all four kinds: (3 + 6 + 2 + 4) × 40 = 600.
    EXPECT_EQ(at({"per_profile", "team", "requests"}), 2 * kEach);
    EXPECT_EQ(at({"per_profile", "team", "stream_requests"}), 2 * kEach);
    EXPECT_EQ(at({"per_profile", "team", "input_tokens"}), (3 + 6 + 2 + 4) * kEach);
    EXPECT_EQ(at({"per_model", "gpt-x", "requests"}), kEach);
    EXPECT_EQ(at({"per_model", "gpt-x", "stream_requests"}), kEach);
    EXPECT_EQ(at({"per_model", kLocalModel, "requests"}), kEach);
    EXPECT_EQ(at({"per_model", kLocalModel, "stream_requests"}), kEach);
    // Each peer saw its 40 whole and 40 streamed requests, and no refused request reached either
    // one.
    EXPECT_EQ(remote_.requests().size(), 2 * kEach);
    EXPECT_EQ(local_.requests().size(), 2 * kEach);
    // Each refused request logs one warning: 40 in all.
    EXPECT_EQ(logs_.messages(logging::Level::Warn).size(), kEach) << "one refusal line each";
    expect_nothing_left();
}

}  // namespace
}  // namespace kestrune::test
