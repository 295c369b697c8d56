// Streamed chat completions: byte-exact relay with each event passed on at
// once, usage counting, fallbacks, broken upstreams and departing clients.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "chat_fixture.h"

namespace kestrune::test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class ChatStream : public ChatFixture {};

// Wraps the pieces as scripted chunks, each flagged to wait for remote_.release() except the
// first.
std::vector<Chunk> gated(const std::vector<std::string>& pieces) {
    std::vector<Chunk> chunks;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        chunks.push_back({pieces[i], i > 0});  // the first goes at once, every later one waits
    }
    return chunks;
}

std::string joined(const std::vector<std::string>& pieces) {
    std::string all;
    for (const auto& p : pieces) {
        all += p;
    }
    return all;
}

// The second piece mixes a comment line with CRLF framing, and the third and fourth split one
// usage event across chunks. The counts 12 and 3 can therefore only be read once both halves have
// passed, and every byte must still reach the client exactly as sent.
const std::vector<std::string> kEvents = {
    "data: {\"choices\":[{\"delta\":{\"content\":\"he\"}}]}\n\n",
    ": keep-alive\r\n\r\ndata: {\"choices\":[{\"delta\":{\"content\":\"llo\"}}]}\r\n\r\n",
    "data:{\"choices\":[],\"usage\":{\"prompt_tokens\":12,",
    "\"completion_tokens\":3}}\n\ndata: [DONE]\n\n",
};

TEST_F(ChatStream, EachEventReachesTheClientBeforeTheNextIsSent) {
    // Each protocol round restarts the server, so its counters start from zero.
    for (bool http2 : {false, true}) {
        SCOPED_TRACE(http2 ? "HTTP/2" : "HTTP/1.1");
        server_.reset();
        start();
        // The client must receive content-type and the rate-limit header from this response, and
        // must not receive x-other.
        remote_.enqueue({.status = 200,
                         .headers = {{"content-type", "text/event-stream"}, {"x-ratelimit-remaining-tokens", "500"},
                                     {"x-other", "no"}},
                         .chunks = gated(kEvents)});
        std::string received;
        std::size_t pieces = 0;
        // The peer holds every later chunk until the client has the bytes so
        // far: the stream can only finish if nothing is held back.
        auto r = post(chat_body("gpt-x", "hello", true), {}, http2, [&](std::string_view piece) {
            received.append(piece);
            ++pieces;
            // One permit per event received, for the event after it.
            std::size_t expected = 0;
            // expected runs over the cumulative sizes of the first three pieces. When the received
            // total equals one of them, the next piece is released: after the first piece's bytes
            // arrive, the second is let go. The last piece needs no release after it.
            for (std::size_t i = 0; i + 1 < kEvents.size(); ++i) {
                expected += kEvents[i].size();
                if (received.size() == expected) {
                    remote_.release();
                }
            }
            // Returning true keeps the transfer running; returning false aborts it, as the
            // departing-client test does.
            return true;
        });
        EXPECT_EQ(r.code, CURLE_OK) << r.error;
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, joined(kEvents));
        // Each held event must arrive before the next one is sent, so there is at least one
        // callback per event, and curl may split an event further.
        EXPECT_GE(pieces, kEvents.size());
        EXPECT_EQ(r.header("content-type"), "text/event-stream");
        // The service adds these two headers itself; the peer sent neither.
        EXPECT_EQ(r.header("cache-control"), "no-cache");
        EXPECT_EQ(r.header("x-accel-buffering"), "no");
        EXPECT_EQ(r.header("x-ratelimit-remaining-tokens"), "500");
        EXPECT_FALSE(r.header("x-other").has_value());

        auto sent = sent_json(remote_.requests().back());
        // The service asks the upstream for usage even though the client did not, which is where
        // the 12 and 3 below come from.
        EXPECT_EQ(sent.at("stream_options").at("include_usage"), true);
        auto s = stats();
        EXPECT_EQ(s.remote_stream_requests, 1u);
        EXPECT_EQ(s.remote_stream_input_tokens, 12u);
        EXPECT_EQ(s.remote_stream_output_tokens, 3u);
        // Rate-limit headers are stored per model under the header's name.
        EXPECT_EQ(s.models.at("gpt-x").rate_limits.at("x-ratelimit-remaining-tokens"), "500");
        // The completion line is written when the tap reaches the end.
        EXPECT_THAT(logs_.messages(logging::Level::Info),
                    Contains(::testing::MatchesRegex(R"(Stream complete \(model=gpt-x elapsed=[0-9.]+s bytes=)" +
                                                     std::to_string(joined(kEvents).size()) + R"(\))")));
        // Empties the capture so the next round's checks see only that round's lines.
        logs_.clear();
    }
}

TEST_F(ChatStream, ClientStreamOptionsAreKept) {
    start();
    remote_.enqueue({.status = 200, .chunks = {{"data: [DONE]\n\n"}}});
    // When the client sets stream_options itself, they reach the upstream unchanged and
    // include_usage stays false.
    auto r = post(chat_body("gpt-x", "hello", true, R"("stream_options":{"include_usage":false})"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(sent_json(remote_.requests()[0]).at("stream_options").at("include_usage"), false);
}

// The local endpoint refuses connections. "list the files" is fast-routed as SHELL, the local
// stream fails to connect, and the request is resent to the remote upstream under the client's
// model name.
TEST_F(ChatStream, FastRoutedStreamFallsBackWhenLocalIsDown) {
    RefusedPort down;
    config::Config config = base_config();
    config.llm.endpoint = down.url() + "/v1/chat/completions";
    start(config);
    // A 500 with a usage line shows that the fallback's status reaches the client unchanged and
    // that its usage is still counted.
    remote_.enqueue({.status = 500, .chunks = {{"data: {\"usage\":{\"prompt_tokens\":4,\"completion_tokens\":1}}\n"}}});
    auto r = post(chat_body("gpt-x", "list the files", true));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.header("content-type"), "text/event-stream");
    ASSERT_EQ(remote_.requests().size(), 1u);
    auto sent = sent_json(remote_.requests()[0]);
    EXPECT_EQ(sent.at("model"), "gpt-x");
    EXPECT_EQ(sent.at("stream_options").at("include_usage"), true);
    auto s = stats();
    EXPECT_EQ(s.llm_stream_requests, 1u);  // counted where it was first sent
    EXPECT_EQ(s.remote_stream_requests, 0u);
    // The fallback stream's tokens land in the remote stream counter, even though the request
    // itself is counted as local.
    EXPECT_EQ(s.remote_stream_input_tokens, 4u);
    auto errors = logs_.messages(logging::Level::Error);
    ASSERT_EQ(errors.size(), 1u);  // no non-2xx line for a fallback answer
    EXPECT_THAT(errors[0], StartsWith("Local LLM stream failed (model=gpt-x elapsed="));
    EXPECT_THAT(errors[0], HasSubstr("— falling back to remote"));
    EXPECT_THAT(logs_.messages(logging::Level::Info),
                Contains("Fast routing: intent=SHELL conf=0.80 model=local-model → local LLM, messages 1/1"));
}

// A request naming the local model gets a 502 when the local service is down, and the remote peer
// is never called.
TEST_F(ChatStream, ExplicitLocalStreamFailsWithoutFallback) {
    RefusedPort down;
    config::Config config = base_config();
    config.llm.endpoint = down.url() + "/v1/chat/completions";
    start(config);
    auto r = post(chat_body(kLocalModel, "hello", true));
    EXPECT_EQ(r.status, 502);
    EXPECT_THAT(r.body, HasSubstr("Upstream error: Local LLM unavailable: "));
    EXPECT_TRUE(remote_.requests().empty());
    EXPECT_THAT(logs_.messages(logging::Level::Error)[0], HasSubstr("— explicit local request, not falling back"));
}

TEST_F(ChatStream, LocalOverflowFallsBackOrIsRelayed) {
    start();
    // Fast-routed: the overflow sends the whole conversation to the remote upstream.
    local_.enqueue(Scripted::json(400, "prompt exceeds the context window"));
    remote_.enqueue({.status = 200, .chunks = {{"data: {\"x\":1}\n\n"}}});
    auto fallback = post(chat_body("gpt-x", "list the files", true), {{"authorization", "Bearer client"}});
    EXPECT_EQ(fallback.status, 200);
    EXPECT_EQ(fallback.body, "data: {\"x\":1}\n\n");
    auto errors = logs_.messages(logging::Level::Error);
    // Each fallback step is logged at error level. auth_source is client-passthrough because the
    // client sent its own bearer key.
    EXPECT_THAT(errors, Contains("Local LLM 400 (model=gpt-x): prompt exceeds the context window"));
    EXPECT_THAT(errors, Contains("Context overflow — falling back to remote for model=gpt-x"));
    EXPECT_THAT(errors, Contains("Fallback request: url=" + remote_.url() +
                                 "/v1/chat/completions model=gpt-x auth_source=client-passthrough"));
    EXPECT_THAT(errors, Contains("Fallback to remote succeeded: status=200 OK"));
    logs_.clear();

    // Explicit local: the client asked for this model; its refusal is the answer.
    local_.enqueue(Scripted::json(400, "context too long"));
    auto explicit_local = post(chat_body(kLocalModel, "hello", true));
    EXPECT_EQ(explicit_local.status, 400);
    EXPECT_EQ(explicit_local.body, "context too long");
    // The refusal keeps its JSON content type here, unlike remote error statuses on a stream,
    // which are relayed as text/event-stream.
    EXPECT_EQ(explicit_local.header("content-type"), "application/json");
    EXPECT_THAT(logs_.messages(logging::Level::Error),
                Contains("Context overflow on explicit local request (model=local-model) — not falling back"));

    // A capital C is no overflow: relayed.
    local_.enqueue(Scripted::json(400, "Context?"));
    auto plain = post(chat_body("gpt-x", "list the files", true));
    EXPECT_EQ(plain.status, 400);
    EXPECT_EQ(plain.body, "Context?");
    // This is still only the first fallback's request; the relayed 400 never reached the remote
    // peer.
    EXPECT_EQ(remote_.requests().size(), 1u);
}

// A non-2xx remote answer is passed on with its status and body under the event-stream content
// type, and its rate-limit headers are still recorded.
TEST_F(ChatStream, RemoteErrorStatusIsRelayedAsEventStream) {
    start();
    remote_.enqueue({.status = 429, .headers = {{"x-ratelimit-remaining-requests", "0"}}, .body = "limited"});
    auto r = post(chat_body("gpt-x", "hello", true));
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.body, "limited");
    EXPECT_EQ(r.header("content-type"), "text/event-stream");
    EXPECT_EQ(r.header("x-ratelimit-remaining-requests"), "0");
    EXPECT_THAT(logs_.messages(logging::Level::Error),
                Contains("Stream upstream returned non-2xx: 429 Too Many Requests (model=gpt-x local=false)"));
    EXPECT_EQ(stats().models.at("gpt-x").rate_limits.at("x-ratelimit-remaining-requests"), "0");
}

TEST_F(ChatStream, UpstreamBreakReachesTheClientAsBroken) {
    for (bool http2 : {false, true}) {
        SCOPED_TRACE(http2 ? "HTTP/2" : "HTTP/1.1");
        server_.reset();
        start();
        remote_.enqueue({.status = 200,
                         .chunks = {{"data: {\"a\":1}\n\n"}, {"data: {\"usage\":{\"prompt_tokens\":1,"}},
                         .ending = Ending::CloseMidBody});
        auto r = post(chat_body("gpt-x", "hello", true), {}, http2);
        EXPECT_NE(r.code, CURLE_OK) << "a cut-off stream must not look complete";
        if (!http2) {
            // curl 7.88 drops what an HTTP/2 stream delivered when its reset
            // arrives in the same read, so only HTTP/1.1 shows the bytes.
            EXPECT_THAT(r.body, StartsWith("data: {\"a\":1}\n\n"));
        }
        auto s = stats();
        EXPECT_EQ(s.stream_mid_errors, 1u);
        // The half usage event adds nothing to the token counts.
        EXPECT_EQ(s.remote_stream_input_tokens, 0u);
        auto errors = logs_.messages(logging::Level::Error);
        // The break produces exactly one error line for the request.
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_THAT(errors[0], StartsWith("Stream mid-response disconnect (model=gpt-x elapsed="));
        logs_.clear();
    }
}

TEST_F(ChatStream, RemoteConnectFailureStartsAProbe) {
    RefusedPort down;
    config::Config config = base_config();
    config.server.upstream_url = down.url() + "/v1";
    start(config);
    auto r = post(chat_body("gpt-x", "hello", true));
    EXPECT_EQ(r.status, 502);
    EXPECT_THAT(r.body, HasSubstr("Upstream error: Failed to call upstream: "));
    // The stream request is counted even though the upstream was never reached.
    EXPECT_EQ(stats().remote_stream_requests, 1u);
    auto errors = logs_.messages(logging::Level::Error);
    ASSERT_GE(errors.size(), 1u);
    EXPECT_THAT(errors[0], StartsWith("Stream connect failed (model=gpt-x elapsed="));
    EXPECT_THAT(errors[0], HasSubstr("body_bytes=~5 connect=true timeout=false body=false decode=false): "));
    EXPECT_THAT(errors[0], HasSubstr(" | debug: "));
    // The probe runs on its own; its target keeps the port the URL already had.
    const std::string probe = "TCP probe 127.0.0.1:" + std::to_string(down.port()) + ":443 → unreachable: ";
    bool seen = false;
    // Polls up to 300 times, 20 ms apart (about six seconds), for a line that starts with the
    // probe text; rfind(probe, 0) == 0 is a prefix test.
    for (int i = 0; i < 300 && !seen; ++i) {
        for (const auto& line : logs_.messages(logging::Level::Error)) {
            seen = seen || line.rfind(probe, 0) == 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(seen);
}

TEST_F(ChatStream, DepartingClientStopsTheUpstreamTransfer) {
    start();
    // A paced stream of 100 events, 20 ms apart: far longer than the test.
    std::vector<Chunk> paced;
    for (int i = 0; i < 100; ++i) {
        // Each chunk follows the one before it after 20 ms and needs no release.
        paced.push_back({"data: {\"n\":" + std::to_string(i) + "}\n\n", false, std::chrono::milliseconds(20)});
    }
    remote_.enqueue({.status = 200, .chunks = paced});
    // The callback refuses the first bytes, so curl aborts with CURLE_WRITE_ERROR, just as if the
    // client had gone away.
    auto r = post(chat_body("gpt-x", "hello", true), {}, false, [&](std::string_view) { return false; });
    EXPECT_EQ(r.code, CURLE_WRITE_ERROR);
    // The next events find the client gone; the transfer is then dropped and
    // its connection closed long before the peer would have finished.
    EXPECT_TRUE(remote_.wait_for_closed_connections(1, std::chrono::seconds(1)));
}

}  // namespace
}  // namespace kestrune::test
