/*
 * Routes every spdlog logger of the process through one sink into a shared Facility, which holds
 * the filter, the optional daily file writer and the test observers. A call on a logger is first
 * gated by that logger's own level. Then DispatchSink::log hands the message to dispatch, which
 * feeds observers, applies the filter, writes stdout and queues the file copy. install, attach and
 * detach change the shared state under an exclusive lock, then recompute every logger's level.
 * Loggers are created on first use and kept for the life of the process.
 */
#include "logging/log.h"

#include <spdlog/sinks/sink.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "logging/file_writer.h"
#include "logging/line_format.h"

namespace kestrune::logging {

namespace {

Level from_spdlog(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
            return Level::Trace;
        case spdlog::level::debug:
            return Level::Debug;
        case spdlog::level::info:
            return Level::Info;
        case spdlog::level::warn:
            return Level::Warn;
        // spdlog's critical, and any other remaining value, are shown as Error.
        default:
            return Level::Error;
    }
}

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
        case Level::Trace:
            return spdlog::level::trace;
        case Level::Debug:
            return spdlog::level::debug;
        case Level::Info:
            return spdlog::level::info;
        case Level::Warn:
            return spdlog::level::warn;
        case Level::Error:
            return spdlog::level::err;
        case Level::Off:
            break;
    }
    return spdlog::level::off;
}

// Process-wide state behind every logger. Never destroyed: worker threads may
// still log while static destructors run at exit.
class Facility {
  public:
    Facility();

    spdlog::logger& logger(std::string_view target);
    bool install(const Filter& filter, const std::optional<std::string>& file_prefix);
    void flush();
    void attach(LineObserver& observer);
    void detach(LineObserver& observer);
    void dispatch(const spdlog::details::log_msg& msg);

  private:
    std::shared_ptr<spdlog::logger> make_logger(std::string_view target);
    // Each logger's own level is the cheap first gate; it is kept equal to the
    // most verbose level that any writer or observer wants for its target.
    void refresh_levels();
    spdlog::level::level_enum wanted_level(std::string_view target) const;

    // Lock order: loggers_mutex_ before state_mutex_.
    mutable std::shared_mutex state_mutex_;
    bool installed_ = false;
    Filter filter_;
    bool colour_ = false;
    std::unique_ptr<DailyFileWriter> file_;
    std::vector<LineObserver*> observers_;

    std::mutex loggers_mutex_;
    std::shared_ptr<spdlog::sinks::sink> sink_;
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers_;
    // The service's own targets, found without taking a lock.
    std::array<spdlog::logger*, 3> known_{};
};

Facility& facility() {
    // A function-local static is initialised once, even when several threads make the first call
    // at the same time.
    static Facility* const instance = new Facility();
    return *instance;
}

class DispatchSink final : public spdlog::sinks::sink {
  public:
    // flush has nothing to do because dispatch flushes stdout after every line and the file writer
    // has its own flush.
    void log(const spdlog::details::log_msg& msg) override { facility().dispatch(msg); }
    void flush() override {}
    // Layout is ours (format_line), not a pattern's.
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}
};

// An empty filter lets nothing through; with installed_ still false, every logger starts at off
// until install.
Facility::Facility() : filter_(*Filter::parse("")), sink_(std::make_shared<DispatchSink>()) {
    const std::array<std::string_view, 3> names = {kMainTarget, kConfigTarget, kServerTarget};
    for (std::size_t i = 0; i < names.size(); ++i) {
        auto created = make_logger(names[i]);
        // known_ is filled only here, so logger can scan it without a lock.
        known_[i] = created.get();
        loggers_.emplace(std::string(names[i]), std::move(created));
    }
}

std::shared_ptr<spdlog::logger> Facility::make_logger(std::string_view target) {
    // Every logger shares the one DispatchSink. The level is read under the state lock, which
    // logger takes after loggers_mutex_, keeping the declared lock order.
    auto created = std::make_shared<spdlog::logger>(std::string(target), sink_);
    created->set_level(wanted_level(target));
    return created;
}

spdlog::logger& Facility::logger(std::string_view target) {
    for (auto* known : known_) {
        if (known->name() == target) {
            return *known;
        }
    }
    std::lock_guard lock(loggers_mutex_);
    auto it = loggers_.find(target);
    if (it == loggers_.end()) {
        it = loggers_.emplace(std::string(target), make_logger(target)).first;
    }
    return *it->second;
}

spdlog::level::level_enum Facility::wanted_level(std::string_view target) const {
    std::shared_lock lock(state_mutex_);
    if (!observers_.empty()) {
        // Any attached observer wants every line, so all loggers open to trace and the real filter
        // is applied later, in dispatch.
        return spdlog::level::trace;
    }
    return installed_ ? to_spdlog(filter_.threshold(target)) : spdlog::level::off;
}

void Facility::refresh_levels() {
    std::lock_guard lock(loggers_mutex_);
    for (auto& [name, each] : loggers_) {
        each->set_level(wanted_level(name));
    }
}

bool Facility::install(const Filter& filter, const std::optional<std::string>& file_prefix) {
    {
        std::unique_lock lock(state_mutex_);
        if (installed_) {
            return false;
        }
        installed_ = true;
        filter_ = filter;
        colour_ = colour_wanted(std::getenv("NO_COLOR"));
        if (file_prefix) {
            // Resolved now: the files belong to the directory the service was
            // started in, whatever happens to the working directory later.
            std::error_code ec;
            auto directory = std::filesystem::current_path(ec);
            file_ =
                std::make_unique<DailyFileWriter>(*file_prefix, ec ? std::filesystem::path(".") : directory);
        }
    }
    // Called after the exclusive lock is released. refresh_levels takes loggers_mutex_ and then
    // the state lock, so calling it under the state lock would break the lock order and deadlock
    // on the shared re-lock.
    refresh_levels();
    return true;
}

void Facility::flush() {
    // The writer is never replaced once installed, so it may be used after the
    // lock is released; waiting under the lock would stall every logging thread.
    DailyFileWriter* file = nullptr;
    {
        std::shared_lock lock(state_mutex_);
        file = file_.get();
    }
    if (file != nullptr) {
        file->flush();
    }
}

void Facility::attach(LineObserver& observer) {
    {
        std::unique_lock lock(state_mutex_);
        observers_.push_back(&observer);
    }
    refresh_levels();
}

void Facility::detach(LineObserver& observer) {
    {
        std::unique_lock lock(state_mutex_);
        // Taking the exclusive lock waits for any dispatch holding the shared lock, so no on_line
        // call is still running once this returns.
        std::erase(observers_, &observer);
    }
    refresh_levels();
}

void Facility::dispatch(const spdlog::details::log_msg& msg) {
    const auto level = from_spdlog(msg.level);
    const std::string_view target(msg.logger_name.data(), msg.logger_name.size());
    const std::string_view message(msg.payload.data(), msg.payload.size());

    std::shared_lock lock(state_mutex_);
    for (auto* observer : observers_) {
        observer->on_line(target, level, message);
    }
    // This check is still needed when loggers have their own levels: while observers are attached
    // every logger passes trace, so the filter for stdout and the file is applied here.
    if (!installed_ || !filter_.enabled(target, level)) {
        return;
    }
    std::string line;
    format_line(line, {msg.time, level, msg.thread_id, target, message}, colour_);
    // One fwrite per line: stdio locks the stream for the call, so lines of
    // different threads never interleave.
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    if (file_) {
        line.clear();
        // The file copy is formatted again without the thread id but with the same colour flag; if
        // the queue is full it is dropped, and only the writer's dropped count records that.
        format_line(line, {msg.time, level, std::nullopt, target, message}, colour_);
        file_->write(msg.time, std::move(line));
    }
}

}  // namespace

spdlog::logger& logger(std::string_view target) {
    return facility().logger(target);
}

void init(const Filter& filter, const std::optional<std::string>& file_prefix) {
    if (!facility().install(filter, file_prefix)) {
        std::fputs("failed to set global default subscriber\n", stderr);
        std::abort();
    }
}

void flush() {
    facility().flush();
}

void attach_observer(LineObserver& observer) {
    facility().attach(observer);
}

void detach_observer(LineObserver& observer) {
    facility().detach(observer);
}

}  // namespace kestrune::logging
