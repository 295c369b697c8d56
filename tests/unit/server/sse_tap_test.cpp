/*
 * Tests SseTapStream, which relays an upstream event-stream body unchanged while reading usage
 * token counts from its data lines into shared stats. ScriptedBody plays back fixed chunks and
 * then ends cleanly or fails. drain runs the tap on a private io_context until the end or a
 * failure, collecting every relayed byte. The cases cover lines split across chunks, CRLF endings,
 * malformed or unterminated lines, over-long lines, and the logging at a clean end or a mid-stream
 * break.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <deque>

#include "server/sse_tap.h"
#include "support/log_capture.h"

namespace kestrune::server {
namespace {

// A scripted upstream body: its chunks, then the end or an error.
class ScriptedBody : public http::BodyStream {
public:
    // The chunks are moved into a deque so that next can pop from the front.
    ScriptedBody(std::vector<std::string> chunks, bool fail) : chunks_(chunks.begin(), chunks.end()), fail_(fail) {}
    // Returns the chunks in order, then either a body-read error or an empty optional marking the
    // end. When fail_ is set, every later call returns the error again.
    boost::asio::awaitable<http::StreamItem> next() override {
        if (!chunks_.empty()) {
            std::string chunk = std::move(chunks_.front());
            chunks_.pop_front();
            co_return std::optional<std::string>(std::move(chunk));
        }
        if (fail_) {
            co_return error::ClientError(error::ClientError::Kind::Body, "error reading response body",
                                         {"connection reset"});
        }
        co_return std::optional<std::string>();
    }

private:
    std::deque<std::string> chunks_;
    bool fail_;
};

// broke is set when the stream ended with an error rather than the empty end item.
struct Relayed {
    std::string bytes;
    bool broke = false;
};

Relayed drain(SseTapStream& tap) {
    boost::asio::io_context io;
    auto future = boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<Relayed> {
            Relayed relayed;
            while (true) {
                // A false item is an error, and an empty optional inside a good item is the clean
                // end.
                auto item = co_await tap.next();
                if (!item) {
                    relayed.broke = true;
                    co_return relayed;
                }
                if (!*item) {
                    co_return relayed;
                }
                relayed.bytes += **item;
            }
        },
        boost::asio::use_future);
    // run returns once the coroutine has finished, so future.get does not block.
    io.run();
    return future.get();
}

struct TapCase {
    const char* name;
    std::vector<std::string> chunks;
    std::uint64_t input;
    std::uint64_t output;
};

TEST(SseTap, CountsUsageFromCompleteDataLinesOnly) {
    const std::string big(70000, 'x');
    // Usage is counted only from complete lines and summed across lines, so two usage lines give 2
    // and 2. Zero counts, a missing completion count or a fractional count add nothing. In the
    // last case the first line outgrows the buffered tail: its text is dropped, and the next full
    // line is still parsed.
    const TapCase cases[] = {
        {"split across chunks", {"data: {\"usage\":{\"prompt_", "tokens\":12,\"completion_tokens\":3}}\n\n"}, 12, 3},
        {"crlf and no space", {"data:{\"usage\":{\"prompt_tokens\":12,\"completion_tokens\":3}}\r\n"}, 12, 3},
        {"repeated usage counts twice",
         {"data: {\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":1}}\ndata: {\"usage\":{\"prompt_tokens\":1,"
          "\"completion_tokens\":1}}\n"},
         2, 2},
        {"done, not json, no usage", {"data: [DONE]\ndata: {oops\ndata: {\"choices\":[]}\nevent: usage\n"}, 0, 0},
        {"zeros, missing, fraction",
         {"data: {\"usage\":{\"prompt_tokens\":0,\"completion_tokens\":0}}\n"
          "data: {\"usage\":{\"prompt_tokens\":5}}\n"
          "data: {\"usage\":{\"prompt_tokens\":12.0,\"completion_tokens\":1}}\n"},
         0, 0},
        {"unterminated last line", {"data: {\"usage\":{\"prompt_tokens\":9,\"completion_tokens\":9}}"}, 0, 0},
        {"over-long tail dropped, next line read",
         {"data: {\"usage\":" + big, big + "}\n", "data: {\"usage\":{\"prompt_tokens\":4,\"completion_tokens\":2}}\n"},
         4, 2},
    };
    for (const auto& c : cases) {
        auto stats = std::make_shared<stats::SharedStats>();
        // "p" is the profile whose own input total is also checked when the case expects tokens.
        SseTapStream tap(std::make_shared<ScriptedBody>(c.chunks, false), stats, "m", false, std::string("p"));
        Relayed relayed = drain(tap);
        std::string sent;
        for (const auto& chunk : c.chunks) {
            sent += chunk;
        }
        EXPECT_EQ(relayed.bytes, sent) << c.name;
        EXPECT_FALSE(relayed.broke);
        EXPECT_EQ(stats->stats.remote_stream_input_tokens, c.input) << c.name;
        EXPECT_EQ(stats->stats.remote_stream_output_tokens, c.output) << c.name;
        // The held partial line must stay within kMaxLineTail, even after 70000-byte chunks.
        EXPECT_LE(tap.buffered(), SseTapStream::kMaxLineTail);
        if (c.input > 0) {
            EXPECT_EQ(stats->stats.profiles.at("p").input_tokens, c.input);
        }
    }
}

TEST(SseTap, UpstreamBreakIsLoggedCountedAndHandedOn) {
    test::LogCapture logs;
    auto stats = std::make_shared<stats::SharedStats>();
    // The body relays 24 bytes before failing: 10 in "data: {}" with its two newlines, plus 14 in
    // the cut-off usage line.
    SseTapStream tap(std::make_shared<ScriptedBody>(std::vector<std::string>{"data: {}\n\n", "data: {\"usage\""}, true),
                     stats, "local-model", true, std::nullopt);
    Relayed relayed = drain(tap);
    EXPECT_TRUE(relayed.broke);
    EXPECT_EQ(relayed.bytes, "data: {}\n\ndata: {\"usage\"");
    // A break counts one mid-stream error and logs one error line giving the model, elapsed
    // seconds, bytes relayed so far, and the error's message and detail.
    EXPECT_EQ(stats->stats.stream_mid_errors, 1u);
    auto errors = logs.messages(logging::Level::Error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("Stream mid-response disconnect (model=local-model elapsed="), std::string::npos);
    EXPECT_NE(errors[0].find("s bytes=24 connect=false timeout=false): error reading response body → connection reset"),
              std::string::npos)
        << errors[0];
}

TEST(SseTap, CleanEndLogsTheTotal) {
    test::LogCapture logs;
    auto stats = std::make_shared<stats::SharedStats>();
    SseTapStream tap(std::make_shared<ScriptedBody>(std::vector<std::string>{"abc", "de"}, false), stats, "m", true,
                     std::nullopt);
    drain(tap);
    auto info = logs.messages(logging::Level::Info);
    ASSERT_EQ(info.size(), 1u);
    // "abc" and "de" total 5 bytes, the figure the info line reports.
    EXPECT_NE(info[0].find("s bytes=5)"), std::string::npos);
    EXPECT_EQ(stats->stats.stream_mid_errors, 0u);
}

}  // namespace
}  // namespace kestrune::server
