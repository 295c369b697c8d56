/*
 * Builds and runs the proxy server. Server::create turns the configuration into one AppState per
 * event loop, each with its own pipeline and HTTP client but sharing one request counter and one
 * statistics store. Server::run gives every loop a router bound to a clone of its state, opens the
 * listening socket and hands it, with the workers, to http::serve. The address helpers parse the
 * configured bind text and format endpoints for the logs.
 */
#include "server/server.h"

#include <boost/asio/ip/address.hpp>
#include <charconv>
#include <fmt/format.h>

#include "http/listener.h"
#include "logging/log.h"
#include "server/routes.h"

namespace kestrune::server {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Accepts only a whole decimal number up to 65535; e.g. "8080" passes, while "80x", "" and "70000"
// fail.
std::optional<unsigned short> parse_port(std::string_view text) {
    unsigned value = 0;
    auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || err != std::errc() || end != text.data() + text.size() || value > 65535) {
        return std::nullopt;
    }
    return static_cast<unsigned short>(value);
}

}  // namespace

boost::system::result<tcp::endpoint, std::string> parse_bind_address(std::string_view text) {
    const std::string invalid = "invalid socket address syntax";
    // "[v6]:port" or "v4:port"; the host is never looked up.
    const bool v6 = text.starts_with('[');
    // IPv6 needs "]:" right after the host, while IPv4 splits at the last colon.
    const auto close = v6 ? text.find("]:") : text.rfind(':');
    if (close == std::string_view::npos) {
        return invalid;
    }
    const std::string host(v6 ? text.substr(1, close - 1) : text.substr(0, close));
    const auto port = parse_port(text.substr(close + (v6 ? 2 : 1)));
    boost::system::error_code ec;
    const asio::ip::address address =
        v6 ? asio::ip::address(asio::ip::make_address_v6(host, ec)) : asio::ip::address(asio::ip::make_address_v4(host, ec));
    // Both the host and the port must parse, and either failure yields the same message.
    if (ec || !port) {
        return invalid;
    }
    return tcp::endpoint(address, *port);
}

std::string format_address(const tcp::endpoint& endpoint) {
    if (endpoint.address().is_v6()) {
        return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
    }
    return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

boost::system::result<Server, error::Error> Server::create(std::vector<asio::any_io_executor> loops,
                                                          config::Config config) {
    auto addr = parse_bind_address(config.server.bind);
    if (!addr) {
        return error::Error(config::ConfigError::validation("Invalid bind address: " + addr.error()));
    }
    http::ClientOptions options;
    // Only the overall timeout comes from the configuration; the connect, idle and keep-alive
    // times are fixed.
    options.timeout = std::chrono::seconds(config.server.upstream_timeout_secs);
    options.connect_timeout = std::chrono::seconds(10);
    options.idle_timeout = std::chrono::seconds(30);
    options.keepalive = std::chrono::seconds(15);
    // Created once and shared by every loop's state.
    auto requests_processed = std::make_shared<RequestCounter>();
    auto stats = std::make_shared<stats::SharedStats>();
    std::vector<std::shared_ptr<AppState>> states;
    // A pipeline or client that fails on any loop aborts creation with that error.
    for (const auto& executor : loops) {
        auto pipeline = pipeline::Pipeline::create(executor, config);
        if (!pipeline) {
            return pipeline.error();
        }
        auto client = http::make_http_client(executor, options);
        if (!client) {
            return error::Error(config::ConfigError::validation(client.error().display()));
        }
        states.push_back(std::make_shared<AppState>(AppState{
            config,
            std::move(*pipeline),
            std::move(*client),
            requests_processed,
            stats,
            executor,
        }));
    }
    return Server(std::move(states), *addr);
}

asio::awaitable<error::Error> Server::run(std::function<void(std::uint16_t)> on_listening) {
    std::vector<http::Worker> workers;
    for (const auto& state : states_) {
        // Each worker's router is bound to a clone of the loop's state rather than to the state
        // itself.
        workers.push_back({state->executor,
                           std::make_shared<const http::Router>(build_router(std::make_shared<AppState>(state->clone())))});
    }
    logging::logger(logging::kServerTarget).info("Starting KESTRUNE proxy server on {}", format_address(addr_));

    auto executor = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(executor);
    boost::system::error_code ec;
    // Each socket step runs only if the previous one succeeded, so ec holds the first failure.
    acceptor.open(addr_.protocol(), ec);
    if (!ec) {
        acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    }
    if (!ec) {
        acceptor.bind(addr_, ec);
    }
    if (!ec) {
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
        // The Boost error value is rewrapped in the generic category.
        co_return error::Error::io(std::error_code(ec.value(), std::generic_category()));
    }
    if (on_listening) {
        // The reported port is the one actually bound, which differs from the configured one when
        // that is 0.
        on_listening(acceptor.local_endpoint().port());
    }
    // An exception from serve and a normal return from it both become errors, so run never returns
    // success.
    try {
        co_await http::serve(std::move(acceptor), std::move(workers));
    } catch (const std::exception& e) {
        co_return error::Error(error::IoError{std::make_error_code(std::errc::io_error),
                                              std::string("Server error: ") + e.what()});
    }
    co_return error::Error(error::IoError{std::make_error_code(std::errc::io_error), "Server error: listener closed"});
}

}  // namespace kestrune::server
