#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/result.hpp>
#include <functional>
#include <memory>

#include "config/config.h"
#include "error/error.h"
#include "server/app_state.h"

namespace kestrune::server {

// Parses a numeric socket address: "IPv4:port" or "[IPv6]:port"; host names
// are refused. The error text is the parser's.
boost::system::result<boost::asio::ip::tcp::endpoint, std::string> parse_bind_address(std::string_view text);
// "127.0.0.1:8080", "[::1]:8080".
std::string format_address(const boost::asio::ip::tcp::endpoint& endpoint);

// The service: built once from the configuration, then run until the process ends.
class Server {
public:
    // Parses the bind address, builds the pipeline, the shared client, the
    // counter and the statistics store.
    static boost::system::result<Server, error::Error> create(boost::asio::any_io_executor executor,
                                                              config::Config config);

    // Builds the routes, binds and serves. Returns only with the error that
    // stopped it. `on_listening` (for tests) gets the bound port.
    boost::asio::awaitable<error::Error> run(std::function<void(std::uint16_t)> on_listening = {});

    const std::shared_ptr<AppState>& state() const { return state_; }

private:
    Server(std::shared_ptr<AppState> state, boost::asio::ip::tcp::endpoint addr)
        : state_(std::move(state)), addr_(addr) {}
    std::shared_ptr<AppState> state_;
    boost::asio::ip::tcp::endpoint addr_;
};

}  // namespace kestrune::server
