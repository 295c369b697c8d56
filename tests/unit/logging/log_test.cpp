/*
 * Exercises the process-wide logging facility end to end. Lines logged before init are dropped
 * without formatting; init installs a level filter and a daily file, and each kept line then
 * reaches stdout and the file in the same order. Counted has an fmt formatter that bumps an atomic
 * counter, so a zero count proves that arguments of early or filtered lines were never formatted.
 * LogCapture gathers lines in memory while it lives, and a second init must abort. Since init runs
 * once per process, every check that needs an uninitialised facility sits in one test.
 */
#include "logging/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "support/log_capture.h"

namespace kestrune::logging {
namespace {

// Counts how often it is formatted, to show that dropped lines cost no formatting.
struct Counted {
    // A pointer rather than a value, so every copy made while the argument is passed increments
    // the same counter owned by the test.
    std::atomic<int>* formats;
};

}  // namespace
}  // namespace kestrune::logging

template <>
struct fmt::formatter<kestrune::logging::Counted> : fmt::formatter<std::string_view> {
    // Bumps the counter and then renders the fixed text "counted" through the string_view
    // formatter, so the counter equals the number of times the logger rendered this argument.
    auto format(const kestrune::logging::Counted& counted, fmt::format_context& ctx) const {
        ++*counted.formats;
        return fmt::formatter<std::string_view>::format("counted", ctx);
    }
};

namespace kestrune::logging {
namespace {

using test::LogCapture;
using test::LogLine;

// Concatenates every file in dir whose name starts with prefix. Files are opened in binary so
// bytes are kept as written, and they are read in the unspecified order of directory iteration.
std::string read_log_files(const std::filesystem::path& dir, std::string_view prefix) {
    std::string all;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().filename().string().starts_with(prefix)) {
            std::ifstream in(entry.path(), std::ios::binary);
            std::stringstream content;
            content << in.rdbuf();
            all += content.str();
        }
    }
    return all;
}

// std::getline strips each newline and yields no empty last element for text ending in a newline,
// so the vector holds exactly one entry per logged line.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Everything that depends on `init` not having run yet lives in this one test,
// as the facility is installed once per process.
TEST(Logging, DropsBeforeInitThenWritesFilteredLinesToConsoleAndFile) {
    std::atomic<int> formats{0};

    ::testing::internal::CaptureStdout();
    // Nothing is installed yet, so this line must print nothing and must never format Counted.
    logger(kMainTarget).error("before init {}", Counted{&formats});
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(formats.load(), 0);

    // The directory is unique per process and is cleared first, so files left by an earlier run
    // with the same pid cannot add lines.
    const auto dir = std::filesystem::temp_directory_path() / ("kestrune-log-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const auto previous_dir = std::filesystem::current_path();
    // init gets a relative file name, so the working directory is switched to dir around the call
    // and restored right after; the test then reads the log files from dir.
    std::filesystem::current_path(dir);
    ::setenv("NO_COLOR", "1", 1);
    // NO_COLOR=1 is set before init so console lines carry no escapes. The filter passes warn and
    // above everywhere and lowers kestrune::server to debug.
    const auto filter = Filter::parse("warn,kestrune::server=debug");
    ASSERT_TRUE(filter.has_value());
    init(*filter, std::string("proxy.log"));
    std::filesystem::current_path(previous_dir);

    ::testing::internal::CaptureStdout();
    // Against that filter, the server debug line passes and the server trace line is dropped. Main
    // info and config info are dropped, while main warn and every error pass, including one from
    // an arbitrary library target and one from another thread.
    logger(kServerTarget).debug("server debug {}", 1);
    logger(kServerTarget).trace("server trace {}", Counted{&formats});
    logger(kMainTarget).info("main info {}", Counted{&formats});
    logger(kMainTarget).warn("main warn");
    logger("some::library").error("library error");
    logger(kConfigTarget).info("config info");
    std::thread([] { logger(kConfigTarget).error("from another thread"); }).join();
    // Flushed before stdout and the files are read, so buffered lines are written out.
    flush();
    const auto console = split_lines(::testing::internal::GetCapturedStdout());
    const auto file = split_lines(read_log_files(dir, "proxy.log."));
    std::filesystem::remove_all(dir);

    EXPECT_EQ(formats.load(), 0) << "dropped lines must not format their arguments";

    const std::vector<std::pair<std::string, std::string>> expected = {
        {"DEBUG", "kestrune::server: server debug 1"},
        {" WARN", "kestrune: main warn"},
        {"ERROR", "some::library: library error"},
        {"ERROR", "kestrune::config: from another thread"},
    };
    ASSERT_EQ(console.size(), expected.size());
    ASSERT_EQ(file.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& [level, rest] = expected[i];
        // "YYYY-MM-DDTHH:MM:SS.ffffffZ " is 28 bytes; NO_COLOR=1 leaves no escapes.
        ASSERT_GT(console[i].size(), 28u);
        // The timestamp fills bytes 0 to 26 and byte 27 is a space. Bytes 28 to 32 hold the
        // five-wide level, byte 33 is a space, and the thread field starts at byte 34.
        EXPECT_EQ(console[i][27], ' ');
        EXPECT_EQ(console[i].substr(28, 5), level);
        EXPECT_TRUE(console[i].substr(34).starts_with("ThreadId(")) << console[i];
        EXPECT_TRUE(console[i].ends_with(") " + rest)) << console[i];
        // The file line is the console line without its thread id.
        EXPECT_EQ(file[i], console[i].substr(0, 34) + rest);
        EXPECT_EQ(console[i].find('\x1b'), std::string::npos);
    }
    EXPECT_NE(console[0].substr(34), console[3].substr(34)) << "each thread shows its own id";
}

// The capture must receive every level for any target: here trace lines from four threads at once
// and a debug line from an arbitrary target.
TEST(Logging, CaptureSeesEveryLevelOfEveryTargetFromManyThreads) {
    LogCapture capture;
    constexpr int kThreads = 4;
    constexpr int kLines = 100;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < kLines; ++i) {
                logger(kServerTarget).trace("trace {}", i);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    logger("elsewhere").debug("x={}", 5);
    // 4 threads times 100 lines gives 400 trace messages, and since each thread logs "trace 99"
    // once, that text appears 4 times.
    EXPECT_EQ(capture.messages(Level::Trace).size(), static_cast<std::size_t>(kThreads * kLines));
    EXPECT_EQ(capture.count(kServerTarget, Level::Trace, "trace 99"), static_cast<std::size_t>(kThreads));
    // The debug line is logged after all joins, so it must be the last one captured.
    EXPECT_EQ(capture.lines().back(), (LogLine{"elsewhere", Level::Debug, "x=5"}));
}

TEST(Logging, CaptureStopsSeeingLinesOnceGone) {
    LogCapture outer;
    {
        LogCapture inner;
        logger(kMainTarget).info("both");
    }
    // After inner is destroyed, outer keeps receiving lines and holds both messages in order.
    logger(kMainTarget).info("outer only");
    EXPECT_EQ(outer.messages(Level::Info), (std::vector<std::string>{"both", "outer only"}));
}

TEST(LoggingDeathTest, SecondInitAborts) {
    // The threadsafe style re-executes the test binary for the death statement, so both init calls
    // run in a fresh process where no earlier test has installed anything. The second call must
    // abort with a message containing the quoted text.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            init(*Filter::parse("info"), std::nullopt);
            init(*Filter::parse("info"), std::nullopt);
        },
        "failed to set global default subscriber");
}

}  // namespace
}  // namespace kestrune::logging
