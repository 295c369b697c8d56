/*
 * Starts the real server::Server in-process, with one single-threaded io_context per requested
 * thread, and keeps it serving until the object is destroyed. The constructor forces a loopback
 * bind on port 0 and builds the server over every loop's executor. It then spawns the run
 * coroutine on the first loop, starts one thread per loop, and blocks until the listening port is
 * reported or ten seconds pass. Tests then reach the server through url, read the AppState shared
 * by all loops, and sum the outgoing clients' counters across loops.
 */
#pragma once

// Runs the real service in-process on 127.0.0.1 with an ephemeral port, on
// event loops of its own (one thread each, as in the service), for end-to-end
// tests against scripted fake peers.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <future>
#include <memory>
#include <thread>

#include "config/config.h"
#include "server/server.h"

namespace kestrune::test {

class TestServer {
public:
    explicit TestServer(config::Config config, unsigned threads = 2) {
        // Port 0 lets the OS pick a free port, so tests can run in parallel without clashing; the
        // real port arrives through the listening callback.
        config.server.bind = "127.0.0.1:0";
        std::vector<boost::asio::any_io_executor> executors;
        // std::max turns a request for zero threads into one loop. Each io_context gets
        // concurrency hint 1, and a work guard keeps run() from returning while the loop is idle.
        for (unsigned i = 0; i < std::max(1u, threads); ++i) {
            loops_.push_back(std::make_unique<boost::asio::io_context>(1));
            executors.push_back(loops_.back()->get_executor());
            keep_running_.push_back(boost::asio::make_work_guard(*loops_.back()));
        }
        auto server = server::Server::create(executors, std::move(config));
        if (!server) {
            // A build error becomes an exception, which fails the test that constructs the server.
            throw std::runtime_error("server could not be built: " + server.error().display());
        }
        // Read before the server is moved into the coroutine, because the server is not reachable
        // from here afterwards.
        states_ = server->states();
        std::promise<std::uint16_t> listening;
        auto bound = listening.get_future();
        boost::asio::co_spawn(
            *loops_.front(),
            [server = std::move(*server), &listening]() mutable -> boost::asio::awaitable<void> {
                // The callback fires once the socket listens, fulfilling the promise the
                // constructor waits on.
                auto err = co_await server.run([&](std::uint16_t port) { listening.set_value(port); });
                // Reaching this line means run returned while the loop was still running, which is
                // recorded as a test failure.
                ADD_FAILURE() << "server stopped: " << err.display();
            },
            [](std::exception_ptr) {});
        for (auto& loop : loops_) {
            workers_.emplace_back([&loop = *loop] { loop.run(); });
        }
        // Waits only after the threads start, because the promise is set from the first loop's
        // thread.
        if (bound.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            throw std::runtime_error("server did not start listening");
        }
        port_ = bound.get();
    }

    // Stops every loop before joining, since the work guards would otherwise keep each run()
    // blocked.
    ~TestServer() {
        for (auto& loop : loops_) {
            loop->stop();
        }
        for (auto& worker : workers_) {
            worker.join();
        }
    }

    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url(std::string_view path = "") const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }
    // The live state: counters and statistics as the handlers see them (shared
    // by every loop).
    const server::AppState& state() const { return *states_.front(); }
    // The outgoing clients' counters, summed over the loops.
    http::ClientStats client_stats() const {
        // Active transfers and buffered bytes are summed over the loops. The peak is the largest
        // single loop's peak, not a sum, because the loops' peaks need not happen at the same
        // moment.
        http::ClientStats sum;
        for (const auto& state : states_) {
            const auto one = state->client->stats();
            sum.active_transfers += one.active_transfers;
            sum.buffered_body_bytes += one.buffered_body_bytes;
            sum.peak_buffered_body_bytes = std::max(sum.peak_buffered_body_bytes, one.peak_buffered_body_bytes);
        }
        return sum;
    }

private:
    std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> keep_running_;
    std::vector<std::thread> workers_;
    std::vector<std::shared_ptr<server::AppState>> states_;
    std::uint16_t port_ = 0;
};

}  // namespace kestrune::test
