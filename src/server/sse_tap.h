#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "http/message.h"
#include "stats/stats.h"

namespace kestrune::server {

// Relays a streamed answer chunk by chunk, unchanged and at once, while reading
// the usage out of its complete `data:` lines into the statistics. A break of
// the upstream mid-answer is logged, counted and handed on as an error, so the
// client sees the answer end broken rather than complete.
class SseTapStream : public http::BodyStream {
public:
    static constexpr std::size_t kMaxLineTail = 65536;

    SseTapStream(std::shared_ptr<http::BodyStream> inner, std::shared_ptr<stats::SharedStats> stats, std::string model,
                 bool local, std::optional<std::string> profile);

    boost::asio::awaitable<http::StreamItem> next() override;
    bool ready() const override { return inner_->ready(); }

    // Scans one chunk for complete lines (exposed for tests and fuzzing).
    void scan(std::string_view chunk);
    std::size_t buffered() const { return line_buffer_.size(); }

private:
    void take_line(std::string_view line);

    std::shared_ptr<http::BodyStream> inner_;
    std::shared_ptr<stats::SharedStats> stats_;
    std::string model_;
    bool local_;
    std::optional<std::string> profile_;
    std::chrono::steady_clock::time_point started_;
    std::uint64_t bytes_ = 0;
    std::string line_buffer_;
};

}  // namespace kestrune::server
