#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>
#include <shared_mutex>

#include "config/config.h"
#include "http/client.h"
#include "pipeline/pipeline.h"
#include "stats/stats.h"

namespace kestrune::server {

// Chat completion requests admitted so far, behind its own lock.
struct RequestCounter {
    mutable std::shared_mutex mutex;
    std::uint64_t value = 0;

    void increment() {
        std::unique_lock lock(mutex);
        ++value;
    }
    std::uint64_t read() const {
        std::shared_lock lock(mutex);
        return value;
    }
};

// The state every handler receives. The configuration and pipeline are
// read-only; the client, the counter and the statistics are shared by every
// copy of the state.
struct AppState {
    config::Config config;
    pipeline::Pipeline pipeline;
    std::shared_ptr<http::HttpClient> client;
    std::shared_ptr<RequestCounter> requests_processed;
    std::shared_ptr<stats::SharedStats> stats;
    // Where detached work (reachability probes) runs.
    boost::asio::any_io_executor executor;

    // A copy with a freshly built pipeline that shares client, counter and
    // statistics. Aborts the process with "Failed to clone pipeline" when the
    // pipeline cannot be rebuilt.
    AppState clone() const;
};

}  // namespace kestrune::server
