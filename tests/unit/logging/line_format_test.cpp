/*
 * Checks the pure formatting helpers of the logging layer. It covers timestamps in UTC with
 * exactly six fractional digits, one log line built from time, level, optional thread id, target
 * and message, the per-day file name taken from a base name and a time, and the colour choice made
 * from the NO_COLOR value. Each test compares exact output strings, so any change to spacing,
 * padding or field order fails.
 */
#include "logging/line_format.h"

#include <gtest/gtest.h>

namespace kestrune::logging {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Builds a time point from a date plus a time of day. The duration_cast truncates to the system
// clock's tick, so on a clock coarser than nanoseconds the 789ns in the first timestamp case is
// lost here. The expected text is the same either way, because only microseconds are printed.
system_clock::time_point at(year_month_day date, nanoseconds time_of_day) {
    return system_clock::time_point(sys_days(date).time_since_epoch() +
                                    duration_cast<system_clock::duration>(time_of_day));
}

TEST(Timestamp, IsUtcRfc3339WithMicroseconds) {
    struct Case {
        system_clock::time_point time;
        std::string_view expected;
    };
    // The last case is one microsecond before the epoch, so a negative time must borrow into the
    // previous day and second and print 999999, not a negative fraction. 2024-02-29 checks a leap
    // day with the largest fraction, and 07:05:03 checks zero padding of every field.
    const Case cases[] = {
        {at(2026y / 3 / 1, 12h + 123456us + 789ns), "2026-03-01T12:00:00.123456Z"},
        {at(2024y / 2 / 29, 23h + 59min + 59s + 999999us), "2024-02-29T23:59:59.999999Z"},
        {at(2026y / 1 / 9, 7h + 5min + 3s), "2026-01-09T07:05:03.000000Z"},
        {system_clock::time_point(-1us), "1969-12-31T23:59:59.999999Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_timestamp(c.time), c.expected);
    }
}

TEST(Line, PlainLayoutCarriesFieldsInOrder) {
    const auto time = at(2026y / 3 / 1, 12h + 123456us);
    struct Case {
        Level level;
        std::optional<std::size_t> thread;
        std::string_view target;
        std::string_view expected;
    };
    // Levels are right-aligned to five characters, so INFO and WARN get a leading space while
    // TRACE, DEBUG and ERROR do not, and that padding is the second space after the timestamp.
    // ThreadId(n) appears only when a thread id is given; otherwise it is left out together with
    // its separating space.
    const Case cases[] = {
        {Level::Info, 42, "kestrune::server",
         "2026-03-01T12:00:00.123456Z  INFO ThreadId(42) kestrune::server: m\n"},
        {Level::Trace, 7, "kestrune", "2026-03-01T12:00:00.123456Z TRACE ThreadId(7) kestrune: m\n"},
        {Level::Debug, 7, "kestrune", "2026-03-01T12:00:00.123456Z DEBUG ThreadId(7) kestrune: m\n"},
        {Level::Warn, std::nullopt, "kestrune::config",
         "2026-03-01T12:00:00.123456Z  WARN kestrune::config: m\n"},
        {Level::Error, std::nullopt, "kestrune", "2026-03-01T12:00:00.123456Z ERROR kestrune: m\n"},
    };
    for (const auto& c : cases) {
        std::string out;
        // The braced record is time, level, thread, target, message in that order; false turns
        // colour off.
        format_line(out, {time, c.level, c.thread, c.target, "m"}, false);
        EXPECT_EQ(out, c.expected);
    }
}

TEST(Line, AppendsAndKeepsMessageBytes) {
    std::string out = "previous\n";
    // The message holds braces, quotes and multi-byte bytes, which must pass through verbatim with
    // no placeholder substitution or escaping. The new line is appended after the existing
    // contents rather than replacing them.
    format_line(out,
                {at(2026y / 3 / 1, 0s), Level::Info, std::nullopt, "kestrune", "a {} \"b\" \xE2\x80\xA6"},
                false);
    EXPECT_EQ(out, "previous\n2026-03-01T00:00:00.000000Z  INFO kestrune: a {} \"b\" \xE2\x80\xA6\n");
}

TEST(Line, ColourWrapsFieldsInEscapes) {
    std::string out;
    format_line(out, {at(2026y / 3 / 1, 12h), Level::Warn, 3, "kestrune", "hi"}, true);
    // With colour on, the timestamp, the thread id, the target and the colon after it each get
    // their own dim escape and reset. The padded level sits inside its level escape, so its
    // padding space is coloured too.
    EXPECT_EQ(out,
              "\x1b[2m2026-03-01T12:00:00.000000Z\x1b[0m \x1b[33m WARN\x1b[0m \x1b[2mThreadId(3)\x1b[0m "
              "\x1b[2mkestrune\x1b[0m\x1b[2m:\x1b[0m hi\n");

    // Each level has its own colour, so a mix-up between two shows.
    std::string error_line;
    format_line(error_line, {at(2026y / 3 / 1, 12h), Level::Error, std::nullopt, "kestrune", "x"}, true);
    EXPECT_NE(error_line.find("\x1b[31mERROR\x1b[0m"), std::string::npos) << error_line;
    std::string info_line;
    format_line(info_line, {at(2026y / 3 / 1, 12h), Level::Info, std::nullopt, "kestrune", "x"}, true);
    EXPECT_NE(info_line.find("\x1b[32m INFO\x1b[0m"), std::string::npos) << info_line;
}

TEST(DailyFile, NamedByUtcDateOfTheLine) {
    struct Case {
        system_clock::time_point time;
        std::string_view expected;
    };
    // The name uses the UTC date of the line's own time, so the last microsecond of a day still
    // belongs to that day and midnight starts the next. The year boundary and the 2028 leap day
    // check the calendar arithmetic; the result is the base name, a dot and YYYY-MM-DD.
    const Case cases[] = {
        {at(2026y / 3 / 1, 0s), "proxy.log.2026-03-01"},
        {at(2026y / 3 / 1, 23h + 59min + 59s + 999999us), "proxy.log.2026-03-01"},
        {at(2026y / 3 / 2, 0s), "proxy.log.2026-03-02"},
        {at(2025y / 12 / 31, 23h + 59min + 59s), "proxy.log.2025-12-31"},
        {at(2026y / 1 / 1, 1us), "proxy.log.2026-01-01"},
        {at(2028y / 2 / 29, 12h), "proxy.log.2028-02-29"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(daily_file_name("proxy.log", c.time), c.expected);
    }
}

// colour_wanted takes the raw NO_COLOR value. Unset (nullptr) or empty keeps colour on, while
// non-empty values, even "0", turn it off.
TEST(Colour, OnlyANonEmptyNoColorTurnsItOff) {
    EXPECT_TRUE(colour_wanted(nullptr));
    EXPECT_TRUE(colour_wanted(""));
    EXPECT_FALSE(colour_wanted("1"));
    EXPECT_FALSE(colour_wanted("0"));
}

}  // namespace
}  // namespace kestrune::logging
