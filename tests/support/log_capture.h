#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logging/log.h"

namespace kestrune::test {

struct LogLine {
    std::string target;
    logging::Level level = logging::Level::Info;
    std::string message;
    bool operator==(const LogLine&) const = default;
};

// Records every line logged by any thread, at every level and for every
// target, from construction to destruction, whatever the installed filter.
// Several captures may be alive at once; each sees all lines.
class LogCapture final : public logging::LineObserver {
  public:
    LogCapture();
    ~LogCapture() override;
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogLine> lines() const;
    // Messages of the lines at `level` (any target), in the order logged.
    std::vector<std::string> messages(logging::Level level) const;
    // How many lines carry exactly this target, level and message.
    std::size_t count(std::string_view target, logging::Level level, std::string_view message) const;
    void clear();

    void on_line(std::string_view target, logging::Level level, std::string_view message) override;

  private:
    mutable std::mutex mutex_;
    std::vector<LogLine> lines_;
};

}  // namespace kestrune::test
