/*
 * Moves formatted lines from logging threads to one file-writing thread. DailyFileWriter::write
 * only pushes into a bounded LineQueue. The thread started in the constructor loops on pop_all,
 * appends each batch to the file named by each line's UTC date, flushes it, then reports the batch
 * through mark_done. flush waits on the accepted and done counters, and the destructor closes the
 * queue so the thread drains what is left before join returns.
 */
#include "logging/file_writer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "logging/line_format.h"

namespace kestrune::logging {

bool LineQueue::try_push(QueuedLine line) {
    {
        std::lock_guard lock(mutex_);
        // A full or closed queue refuses the line; refused lines never count as accepted, so flush
        // never waits for them.
        if (closed_ || lines_.size() >= capacity_) {
            ++dropped_;
            return false;
        }
        lines_.push_back(std::move(line));
        ++accepted_;
    }
    ready_.notify_one();
    return true;
}

bool LineQueue::pop_all(std::deque<QueuedLine>& out) {
    out.clear();
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return closed_ || !lines_.empty(); });
    if (lines_.empty()) {
        return false;
    }
    // Swapping hands the whole backlog over at once, so producers are held up
    // for no longer than a pointer exchange.
    out.swap(lines_);
    return true;
}

void LineQueue::mark_done(std::size_t count) {
    {
        std::lock_guard lock(mutex_);
        done_ += count;
    }
    progress_.notify_all();
}

void LineQueue::wait_done() {
    std::unique_lock lock(mutex_);
    // The target is fixed on entry, so lines accepted during the wait do not extend it: with
    // accepted 10 and done 7, the call returns once three more are marked.
    const auto target = accepted_;
    progress_.wait(lock, [&] { return done_ >= target; });
}

void LineQueue::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    ready_.notify_all();
}

std::uint64_t LineQueue::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

DailyFileWriter::DailyFileWriter(std::string prefix, std::filesystem::path directory, std::size_t capacity)
    : prefix_(std::move(prefix)),
      directory_(std::move(directory)),
      queue_(capacity),
      thread_([this] { run(); }) {}

DailyFileWriter::~DailyFileWriter() {
    // Closing first lets pop_all return false once the backlog is empty, which ends run so join
    // can return.
    queue_.close();
    thread_.join();
}

bool DailyFileWriter::write(std::chrono::system_clock::time_point time, std::string text) {
    return queue_.try_push({time, std::move(text)});
}

void DailyFileWriter::flush() {
    queue_.wait_done();
}

std::uint64_t DailyFileWriter::dropped() const {
    return queue_.dropped();
}

void DailyFileWriter::run() {
    std::deque<QueuedLine> batch;
    std::string current_name;
    std::FILE* file = nullptr;
    while (queue_.pop_all(batch)) {
        for (const auto& line : batch) {
            // Each line's own time picks the file, so a line stamped before
            // midnight that reaches this thread after it still lands in the
            // old day's file.
            auto name = daily_file_name(prefix_, line.time);
            if (name != current_name) {
                if (file != nullptr) {
                    std::fclose(file);
                }
                current_name = std::move(name);
                const auto path = directory_ / current_name;
                // On failure current_name already holds the new name, so the rest of that day's
                // lines skip the open and are discarded until the date changes.
                file = std::fopen(path.c_str(), "a");
                if (file == nullptr) {
                    std::fprintf(stderr, "kestrune: cannot open log file %s: %s\n", path.c_str(),
                                 std::strerror(errno));
                }
            }
            if (file != nullptr) {
                std::fwrite(line.text.data(), 1, line.text.size(), file);
            }
        }
        if (file != nullptr) {
            std::fflush(file);
        }
        // Counts every line of the batch, written or not, so flush still returns when the file
        // could not be opened.
        queue_.mark_done(batch.size());
    }
    if (file != nullptr) {
        std::fclose(file);
    }
}

}  // namespace kestrune::logging
