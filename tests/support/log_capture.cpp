/*
 * Keeps every logged line in a mutex-guarded vector, from the observer registration in the
 * constructor until the detach in the destructor. Every reader takes the same lock and returns a
 * copy, so tests may read while other threads are still logging.
 */
#include "support/log_capture.h"

#include <algorithm>

namespace kestrune::test {

LogCapture::LogCapture() {
    logging::attach_observer(*this);
}

LogCapture::~LogCapture() {
    logging::detach_observer(*this);
}

std::vector<LogLine> LogCapture::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::vector<std::string> LogCapture::messages(logging::Level level) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& line : lines_) {
        if (line.level == level) {
            out.push_back(line.message);
        }
    }
    return out;
}

// All three fields must match exactly; the result is 0 when no line matches.
std::size_t LogCapture::count(std::string_view target, logging::Level level, std::string_view message) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const LogLine& line) {
        return line.target == target && line.level == level && line.message == message;
    }));
}

void LogCapture::clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
}

// Copies target and message into owned strings, so stored lines never depend on the caller's
// buffers after the call returns.
void LogCapture::on_line(std::string_view target, logging::Level level, std::string_view message) {
    std::lock_guard lock(mutex_);
    lines_.push_back({std::string(target), level, std::string(message)});
}

}  // namespace kestrune::test
