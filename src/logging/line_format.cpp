/*
 * Builds the text of log lines and log file names from a time point, level, target and message.
 * split_utc is the one place the UTC date and time of day are derived, and the timestamp, the line
 * layout and the daily file name all use it, so a line and its file agree on the date.
 */
#include "logging/line_format.h"

#include <fmt/format.h>

namespace kestrune::logging {

namespace {

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

std::string_view level_colour(Level level) {
    switch (level) {
        case Level::Trace:
            return "\x1b[35m";
        case Level::Debug:
            return "\x1b[34m";
        case Level::Info:
            return "\x1b[32m";
        case Level::Warn:
            return "\x1b[33m";
        case Level::Error:
        // Off is listed so the switch covers every enum value; both it and Error fall through to
        // the red returned below.
        case Level::Off:
            break;
    }
    return "\x1b[31m";
}

struct UtcFields {
    std::chrono::year_month_day date;
    std::chrono::hh_mm_ss<std::chrono::microseconds> time_of_day;
};

UtcFields split_utc(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    // floor, not duration_cast: times before 1970 must still fall on the right day.
    const auto micros = floor<microseconds>(time);
    // Example: a time 2 µs before the epoch floors to the previous day, with a time of day of
    // 23:59:59.999998.
    const auto day = floor<days>(micros);
    return {year_month_day{day}, hh_mm_ss<microseconds>{micros - day}};
}

void append_dimmed(std::string& out, std::string_view text, bool colour) {
    if (colour) {
        out += kDim;
    }
    out += text;
    if (colour) {
        out += kReset;
    }
}

}  // namespace

std::string format_timestamp(std::chrono::system_clock::time_point time) {
    const auto [date, tod] = split_utc(time);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                       tod.hours().count(), tod.minutes().count(), tod.seconds().count(),
                       tod.subseconds().count());
}

void format_line(std::string& out, const LineParts& parts, bool colour) {
    append_dimmed(out, format_timestamp(parts.time), colour);
    out += ' ';
    if (colour) {
        out += level_colour(parts.level);
    }
    // Pads to five columns: "INFO" and "WARN" gain a leading space, so with the separator they sit
    // two spaces after the timestamp.
    fmt::format_to(std::back_inserter(out), "{:>5}", level_name(parts.level));
    if (colour) {
        out += kReset;
    }
    out += ' ';
    if (parts.thread_id) {
        append_dimmed(out, fmt::format("ThreadId({})", *parts.thread_id), colour);
        out += ' ';
    }
    append_dimmed(out, parts.target, colour);
    append_dimmed(out, ":", colour);
    out += ' ';
    out += parts.message;
    out += '\n';
}

std::string daily_file_name(std::string_view prefix, std::chrono::system_clock::time_point time) {
    const auto date = split_utc(time).date;
    return fmt::format("{}.{:04}-{:02}-{:02}", prefix, static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

bool colour_wanted(const char* no_color) {
    // An empty NO_COLOR value counts the same as unset.
    return no_color == nullptr || *no_color == '\0';
}

}  // namespace kestrune::logging
