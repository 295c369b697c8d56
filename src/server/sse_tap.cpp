/*
 * Wraps a streamed response body and passes every item through unchanged while watching the
 * stream. Bytes are counted, server-sent event lines are reassembled across chunks, and any usage
 * found in a data line is recorded in the shared statistics. Errors from the inner stream are
 * logged and counted as mid-stream failures. An empty item marks the end.
 */
#include "server/sse_tap.h"

#include <mutex>

#include "logging/log.h"
#include "server/handler.h"
#include "stats/usage.h"

namespace kestrune::server {

// The start time is taken at construction, so elapsed times include the wait before the first
// chunk.
SseTapStream::SseTapStream(std::shared_ptr<http::BodyStream> inner, std::shared_ptr<stats::SharedStats> stats,
                           std::string model, bool local, std::optional<std::string> profile)
    : inner_(std::move(inner)),
      stats_(std::move(stats)),
      model_(std::move(model)),
      local_(local),
      profile_(std::move(profile)),
      started_(std::chrono::steady_clock::now()) {}

boost::asio::awaitable<http::StreamItem> SseTapStream::next() {
    http::StreamItem item = co_await inner_->next();
    auto& log = logging::logger(logging::kServerTarget);
    // An inner error is counted under the stats mutex and then returned to the reader as it is.
    if (!item) {
        const auto& err = item.error();
        log.error("Stream mid-response disconnect (model={} elapsed={:.1f}s bytes={} connect={} timeout={}): {}",
                  model_, elapsed_secs(started_), bytes_, err.is_connect(), err.is_timeout(),
                  error::error_chain(err));
        {
            std::unique_lock lock(stats_->mutex);
            stats_->stats.record_stream_mid_error();
        }
        co_return item;
    }
    // An empty value is the end of the stream and carries no bytes to scan.
    if (!item->has_value()) {
        log.info("Stream complete (model={} elapsed={:.1f}s bytes={})", model_, elapsed_secs(started_), bytes_);
        co_return item;
    }
    const std::string& chunk = **item;
    bytes_ += chunk.size();
    scan(chunk);
    co_return item;
}

void SseTapStream::scan(std::string_view chunk) {
    // Lines are cut out of the buffered tail plus the new chunk; only an
    // unterminated remainder is kept for the next chunk.
    std::size_t start = 0;
    // A pending partial line is completed first, with the chunk's text up to its first newline.
    if (!line_buffer_.empty()) {
        const auto newline = chunk.find('\n');
        if (newline == std::string_view::npos) {
            line_buffer_.append(chunk);
            // When the pending line outgrows kMaxLineTail, its buffered part is dropped, so any
            // usage in it is not read.
            if (line_buffer_.size() > kMaxLineTail) {
                line_buffer_.clear();
            }
            return;
        }
        line_buffer_.append(chunk.substr(0, newline));
        take_line(line_buffer_);
        line_buffer_.clear();
        start = newline + 1;
    }
    while (start < chunk.size()) {
        const auto newline = chunk.find('\n', start);
        if (newline == std::string_view::npos) {
            const std::string_view tail = chunk.substr(start);
            // A tail longer than kMaxLineTail is not kept at all.
            if (tail.size() <= kMaxLineTail) {
                line_buffer_.assign(tail);
            }
            return;
        }
        take_line(chunk.substr(start, newline - start));
        start = newline + 1;
    }
}

void SseTapStream::take_line(std::string_view line) {
    // Dropping a final "\r" lets both "\n" and "\r\n" line ends work.
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    // Only "data:" lines matter; e.g. "data: {...}" yields the JSON after the single optional
    // space.
    if (line.size() < 5 || !line.starts_with("data:")) {
        return;
    }
    std::string_view payload = line.substr(5);
    if (!payload.empty() && payload.front() == ' ') {
        payload.remove_prefix(1);
    }
    if (payload == "[DONE]") {
        return;
    }
    // Most events carry no usage; a payload that cannot name the member (not
    // even through an escape) is not worth parsing.
    if (payload.find("usage") == std::string_view::npos && payload.find("\\u") == std::string_view::npos) {
        return;
    }
    auto usage = stats::read_stream_usage(payload);
    if (!usage) {
        return;
    }
    // The record uses the model, profile and local flag fixed at construction.
    std::unique_lock lock(stats_->mutex);
    stats_->stats.record_stream_usage(model_, profile_, local_, usage->prompt_tokens, usage->completion_tokens);
}

}  // namespace kestrune::server
