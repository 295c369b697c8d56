#pragma once

#include <spdlog/logger.h>

#include <optional>
#include <string>
#include <string_view>

#include "logging/filter.h"

namespace kestrune::logging {

// The targets of this service's own lines: the module path of the call site.
inline constexpr std::string_view kMainTarget = "kestrune";
inline constexpr std::string_view kConfigTarget = "kestrune::config";
inline constexpr std::string_view kServerTarget = "kestrune::server";

// The logger whose lines carry `target`. The reference stays valid for the
// life of the process and may be used from any thread:
//   logging::logger(logging::kServerTarget).info("Starting KESTRUNE proxy server on {}", addr);
// A line whose level the filter drops costs one atomic load; its arguments are
// not formatted. Before `init` every line is dropped (test observers aside).
spdlog::logger& logger(std::string_view target);

// Installs the process-wide writers: standard output, and with `file_prefix`
// also the daily file "PREFIX.YYYY-MM-DD" in the working directory, written by
// one background thread through a queue of 128000 lines that drops lines when
// full. Colour escapes unless NO_COLOR is set to a non-empty value. Called once,
// before any line that should be seen; a second call writes "failed to set
// global default subscriber" to standard error and aborts the process.
void init(const Filter& filter, const std::optional<std::string>& file_prefix);

// Waits until every line logged so far has reached the log file (nothing to
// wait for without one). For orderly hand-over points and tests.
void flush();

// Test hook: while attached, an observer sees every line of every target at
// every level, whether or not `init` ran and whatever the filter says. It is
// called on the logging thread and must be thread-safe; `detach_observer`
// returns only once no call to it is in progress.
class LineObserver {
  public:
    virtual ~LineObserver() = default;
    virtual void on_line(std::string_view target, Level level, std::string_view message) = 0;
};
void attach_observer(LineObserver& observer);
void detach_observer(LineObserver& observer);

}  // namespace kestrune::logging
