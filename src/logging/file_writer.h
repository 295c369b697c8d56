#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

namespace kestrune::logging {

// A formatted line waiting for the file writer, with the time that picks its file.
struct QueuedLine {
    std::chrono::system_clock::time_point time;
    std::string text;
};

// Bounded FIFO for many producers and one consumer. Producers never wait for
// room: a line that finds the queue full is dropped.
class LineQueue {
  public:
    explicit LineQueue(std::size_t capacity) : capacity_(capacity) {}

    // false when the queue is full or closed; the line is then dropped.
    bool try_push(QueuedLine line);
    // Waits for lines and moves every queued line into `out` (cleared first).
    // false once the queue is closed and nothing is left.
    bool pop_all(std::deque<QueuedLine>& out);
    // The consumer reports lines handed out by `pop_all` as done.
    void mark_done(std::size_t count);
    // Waits until every line accepted before the call is marked done.
    void wait_done();
    // Wakes the consumer; lines already queued are still handed out.
    void close();
    std::uint64_t dropped() const;

  private:
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable progress_;
    std::deque<QueuedLine> lines_;
    bool closed_ = false;
    std::uint64_t accepted_ = 0;
    std::uint64_t done_ = 0;
    std::uint64_t dropped_ = 0;
};

// Appends lines to daily files "PREFIX.YYYY-MM-DD" (UTC date of each line's
// time) in `directory`. One background thread owns the files; `write` only
// enqueues, so a caller never waits for the disk. A file that cannot be opened
// is reported once on standard error and its lines are lost.
class DailyFileWriter {
  public:
    static constexpr std::size_t kQueueCapacity = 128000;

    DailyFileWriter(std::string prefix, std::filesystem::path directory,
                    std::size_t capacity = kQueueCapacity);
    // Writes what is still queued, then stops the thread.
    ~DailyFileWriter();
    DailyFileWriter(const DailyFileWriter&) = delete;
    DailyFileWriter& operator=(const DailyFileWriter&) = delete;

    // false when the line was dropped because the queue is full.
    bool write(std::chrono::system_clock::time_point time, std::string text);
    // Waits until every line accepted before the call is in its file.
    void flush();
    std::uint64_t dropped() const;

  private:
    void run();

    const std::string prefix_;
    const std::filesystem::path directory_;
    LineQueue queue_;
    std::thread thread_;
};

}  // namespace kestrune::logging
