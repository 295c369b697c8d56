/*
 * Tests LineQueue, a bounded queue that refuses lines once it is full or closed and counts each
 * refusal as dropped, and DailyFileWriter, which appends each line to a file named after its base
 * name and the UTC date of the line's own timestamp. TempDir gives each test an empty directory
 * and removes it afterwards, and files() reads every file back so results can be compared whole.
 * The writer tests read the files only after flush or after the writer has been destroyed at the
 * end of a block.
 */
#include "logging/file_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

namespace kestrune::logging {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Builds a UTC time point from a date and a time of day; for example 2026-03-01 plus
// 23:59:59.999999 is the last microsecond before the roll to 2026-03-02.
system_clock::time_point at(year_month_day date, nanoseconds time_of_day) {
    return system_clock::time_point(sys_days(date).time_since_epoch() +
                                    duration_cast<system_clock::duration>(time_of_day));
}

class TempDir {
  public:
    TempDir() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The suite name, test name and process id keep parallel runs and separate tests out of
        // each other's directories.
        path_ =
            std::filesystem::temp_directory_path() / (std::string("kestrune-") + info->test_suite_name() +
                                                      "-" + info->name() + "-" + std::to_string(::getpid()));
        // Clears whatever an earlier run that stopped before its destructor left at this path.
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    const std::filesystem::path& path() const { return path_; }

    // File name -> content of every file in the directory.
    std::map<std::string, std::string> files() const {
        std::map<std::string, std::string> out;
        for (const auto& entry : std::filesystem::directory_iterator(path_)) {
            // Read in binary mode so the bytes are compared exactly, line feeds included.
            std::ifstream in(entry.path(), std::ios::binary);
            std::stringstream content;
            content << in.rdbuf();
            out[entry.path().filename().string()] = content.str();
        }
        return out;
    }

  private:
    std::filesystem::path path_;
};

TEST(LineQueue, DropsNewLinesWhenFullAndKeepsOrder) {
    // Capacity 3: pushes of line0 to line2 are taken, line3 and line4 are refused, so dropped() is
    // 2.
    LineQueue queue(3);
    std::vector<bool> accepted;
    for (int i = 0; i < 5; ++i) {
        accepted.push_back(queue.try_push({system_clock::time_point{}, "line" + std::to_string(i)}));
    }
    EXPECT_EQ(accepted, (std::vector<bool>{true, true, true, false, false}));
    EXPECT_EQ(queue.dropped(), 2u);

    // Reused across both pop_all calls; the second call leaves one element, so pop_all replaces
    // its contents rather than appending.
    std::deque<QueuedLine> batch;
    ASSERT_TRUE(queue.pop_all(batch));
    ASSERT_EQ(batch.size(), 3u);
    EXPECT_EQ(batch[0].text, "line0");
    EXPECT_EQ(batch[2].text, "line2");

    // Room again once the consumer took the backlog.
    EXPECT_TRUE(queue.try_push({system_clock::time_point{}, "line5"}));
    queue.close();
    // A push after close is refused and counted, which takes dropped() from 2 to 3, yet the line
    // queued before close is still handed out; pop_all returns false only once the queue is both
    // closed and empty.
    EXPECT_FALSE(queue.try_push({system_clock::time_point{}, "late"}));
    ASSERT_TRUE(queue.pop_all(batch));
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_EQ(batch[0].text, "line5");
    EXPECT_FALSE(queue.pop_all(batch));
    EXPECT_EQ(queue.dropped(), 3u);
}

TEST(DailyFileWriter, RollsAtUtcMidnightByEachLinesTime) {
    TempDir dir;
    {
        DailyFileWriter writer("proxy.log", dir.path());
        EXPECT_TRUE(writer.write(at(2026y / 3 / 1, 23h + 59min + 59s + 999999us), "a\n"));
        EXPECT_TRUE(writer.write(at(2026y / 3 / 2, 0s), "b\n"));
        // A line stamped before midnight but queued after the roll goes back to
        // its own day's file.
        EXPECT_TRUE(writer.write(at(2026y / 3 / 1, 23h + 59min + 59s + 999999us), "c\n"));
        EXPECT_TRUE(writer.write(at(2026y / 3 / 2, 1s), "d\n"));
    }
    const std::map<std::string, std::string> expected = {
        {"proxy.log.2026-03-01", "a\nc\n"},
        {"proxy.log.2026-03-02", "b\nd\n"},
    };
    EXPECT_EQ(dir.files(), expected);
}

TEST(DailyFileWriter, AppendsToAnExistingFileOfTheDay) {
    TempDir dir;
    // The writer must open the day's file for appending, so this earlier content stays ahead of
    // the new line.
    std::ofstream(dir.path() / "x.2026-03-01") << "earlier\n";
    {
        DailyFileWriter writer("x", dir.path());
        writer.write(at(2026y / 3 / 1, 8h), "later\n");
        writer.flush();
        EXPECT_EQ(dir.files().at("x.2026-03-01"), "earlier\nlater\n");
    }
}

TEST(DailyFileWriter, KeepsEveryLineWholeUnderConcurrentWriters) {
    TempDir dir;
    constexpr int kThreads = 4;
    // 4 threads of 2000 lines each make 8000 lines that the writer must accept without dropping
    // any.
    constexpr int kLines = 2000;
    {
        DailyFileWriter writer("p", dir.path());
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&writer, t] {
                for (int i = 0; i < kLines; ++i) {
                    writer.write(at(2026y / 3 / 1, 12h), "thread " + std::to_string(t) + " line " +
                                                             std::to_string(i) + " " + std::string(40, 'x') +
                                                             "\n");
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        writer.flush();
        EXPECT_EQ(writer.dropped(), 0u);

        std::istringstream content(dir.files().at("p.2026-03-01"));
        std::map<int, int> next_per_thread;
        std::string line;
        int count = 0;
        while (std::getline(content, line)) {
            int t = -1;
            int i = -1;
            // 64 bytes with %63s leaves room for the terminating null; a torn or merged line fails
            // the three-field count or the 40-x tail.
            char tail[64] = {};
            ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d %63s", &t, &i, tail), 3) << line;
            ASSERT_EQ(std::string(tail), std::string(40, 'x')) << line;
            // Lines of one thread keep the order in which it wrote them.
            EXPECT_EQ(next_per_thread[t]++, i);
            ++count;
        }
        EXPECT_EQ(count, kThreads * kLines);
    }
}

TEST(DailyFileWriter, ReportsAFileThatCannotBeOpenedAndGoesOn) {
    TempDir dir;
    // The base name points into a subdirectory that does not exist, so the day's file cannot be
    // opened; write still returns true, and the failure shows up only as a message on stderr that
    // names the file.
    DailyFileWriter writer("missing-dir/log", dir.path());
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(writer.write(at(2026y / 3 / 1, 8h), "lost\n"));
    writer.flush();
    const auto err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("missing-dir/log.2026-03-01"), std::string::npos) << err;
    EXPECT_TRUE(dir.files().empty());
}

}  // namespace
}  // namespace kestrune::logging
