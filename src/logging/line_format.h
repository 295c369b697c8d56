#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "logging/filter.h"

namespace kestrune::logging {

// The fields of one written line, in the order they appear.
struct LineParts {
    std::chrono::system_clock::time_point time;
    Level level = Level::Info;
    // Shown on the console only; the file writer leaves it out.
    std::optional<std::size_t> thread_id;
    std::string_view target;
    std::string_view message;
};

// UTC, RFC 3339 with exactly six fraction digits: "2026-03-01T12:00:00.123456Z".
// Sub-microsecond parts are cut, never rounded up into the next second.
std::string format_timestamp(std::chrono::system_clock::time_point time);

// Appends one line, ending in '\n', to `out`:
//   "2026-03-01T12:00:00.123456Z  INFO ThreadId(42) kestrune::server: message"
// The level is right-aligned to five columns. With `colour` the time stamp,
// thread id and target are dimmed and the level carries its colour (ANSI SGR).
void format_line(std::string& out, const LineParts& parts, bool colour);

// The daily log file for lines written at `time`: "PREFIX.YYYY-MM-DD", UTC date.
std::string daily_file_name(std::string_view prefix, std::chrono::system_clock::time_point time);

// Colour escapes are written unless NO_COLOR is set to a non-empty value;
// `no_color` is that variable's value, nullptr when unset.
bool colour_wanted(const char* no_color);

}  // namespace kestrune::logging
