// Process startup: command line, configuration, logging, then the service.
#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "config/config.h"
#include "logging/log.h"
#include "server/memory_release.h"
#include "server/server.h"

namespace {

namespace asio = boost::asio;
using kestrune::config::Config;
using kestrune::config::ConfigError;

constexpr const char* kDescription =
    "Local LLM preprocessor - guards the boundary between workspace and remote inference APIs";

int fail(const std::string& debug_form) {
    std::cerr << "Error: " << debug_form << std::endl;
    return 1;
}

// Builds and runs the service on one event loop per core, each run by a
// thread of its own; returns only with the error that ended it.
kestrune::error::Error serve(Config config) {
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    // One thread per loop: told so, a loop never wakes another thread for its
    // work.
    std::vector<std::unique_ptr<asio::io_context>> loops;
    std::vector<asio::any_io_executor> executors;
    for (unsigned i = 0; i < threads; ++i) {
        loops.push_back(std::make_unique<asio::io_context>(1));
        executors.push_back(loops.back()->get_executor());
    }
    std::optional<kestrune::error::Error> failure;

    auto server = kestrune::server::Server::create(executors, std::move(config));
    if (!server) {
        return server.error();
    }
    // The other loops would otherwise return at once: they have no work until
    // the server, started on the first loop, opens their accept loops.
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
    for (auto& loop : loops) {
        keep_running.push_back(asio::make_work_guard(*loop));
    }
    asio::co_spawn(*loops.front(), server->run(), [&](std::exception_ptr thrown, kestrune::error::Error err) {
        if (thrown) {
            failure = kestrune::error::Error(kestrune::error::IoError{
                std::make_error_code(std::errc::io_error), "Server error: unexpected failure"});
        } else {
            failure = std::move(err);
        }
        for (auto& loop : loops) {
            loop->stop();
        }
    });
    asio::co_spawn(*loops.front(), kestrune::server::release_freed_memory(), asio::detached);
    std::vector<std::thread> workers;
    for (unsigned i = 1; i < threads; ++i) {
        workers.emplace_back([&loop = *loops[i]] { loop.run(); });
    }
    loops.front()->run();
    for (auto& worker : workers) {
        worker.join();
    }
    return std::move(*failure);
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app(kDescription, "kestrune");
    std::string config_path = "kestrune.yaml";
    std::optional<std::string> log_level;
    app.add_option("-c,--config", config_path, "Configuration file path")->option_text("CONFIG");
    app.add_option("-l,--log-level", log_level, "Log level (trace, debug, info, warn, error)")
        ->option_text("LOG_LEVEL");
    app.set_version_flag("-V,--version", "kestrune 0.1.0");
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& done) {
        return app.exit(done);
    } catch (const CLI::ParseError& usage) {
        app.exit(usage);
        return 2;
    }

    auto loaded = Config::load(config_path);
    if (auto* err = std::get_if<ConfigError>(&loaded)) {
        return fail(err->debug());
    }
    Config config = std::move(std::get<Config>(loaded));

    const std::string filter_text = log_level.value_or(config.logging.level);
    auto filter = kestrune::logging::Filter::parse(filter_text);
    if (!filter) {
        filter = kestrune::logging::Filter::parse("info");
    }
    kestrune::logging::init(*filter, config.logging.file);
    auto& log = kestrune::logging::logger(kestrune::logging::kMainTarget);
    log.info("Starting KESTRUNE v0.1.0");
    log.info("Configuration loaded from: {}", kestrune::config::quote_debug(config_path));

    kestrune::error::Error err = serve(std::move(config));
    kestrune::logging::flush();
    return fail(err.debug());
}
