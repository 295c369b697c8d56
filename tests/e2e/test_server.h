#pragma once

// Runs the real service in-process on 127.0.0.1 with an ephemeral port, on a
// runtime of its own, for end-to-end tests against scripted fake peers.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <future>
#include <thread>

#include "config/config.h"
#include "server/server.h"

namespace kestrune::test {

class TestServer {
public:
    explicit TestServer(config::Config config, unsigned threads = 2) {
        config.server.bind = "127.0.0.1:0";
        auto server = server::Server::create(runtime_.get_executor(), std::move(config));
        if (!server) {
            throw std::runtime_error("server could not be built: " + server.error().display());
        }
        state_ = server->state();
        std::promise<std::uint16_t> listening;
        auto bound = listening.get_future();
        boost::asio::co_spawn(
            runtime_,
            [server = std::move(*server), &listening]() mutable -> boost::asio::awaitable<void> {
                auto err = co_await server.run([&](std::uint16_t port) { listening.set_value(port); });
                ADD_FAILURE() << "server stopped: " << err.display();
            },
            [](std::exception_ptr) {});
        for (unsigned i = 0; i < threads; ++i) {
            workers_.emplace_back([this] { runtime_.run(); });
        }
        if (bound.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            throw std::runtime_error("server did not start listening");
        }
        port_ = bound.get();
    }

    ~TestServer() {
        runtime_.stop();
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
    // The live state: counters and statistics as the handlers see them.
    const server::AppState& state() const { return *state_; }

private:
    boost::asio::io_context runtime_;
    std::vector<std::thread> workers_;
    std::shared_ptr<server::AppState> state_;
    std::uint16_t port_ = 0;
};

}  // namespace kestrune::test
