#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/result.hpp>
#include <functional>
#include <memory>
#include <vector>

#include "config/config.h"
#include "error/error.h"
#include "server/app_state.h"

namespace kestrune::server {

// Parses a numeric socket address: "IPv4:port" or "[IPv6]:port"; host names
// are refused. The error text is the parser's.
boost::system::result<boost::asio::ip::tcp::endpoint, std::string> parse_bind_address(std::string_view text);
// "127.0.0.1:8080", "[::1]:8080".
std::string format_address(const boost::asio::ip::tcp::endpoint& endpoint);

// The service: built once from the configuration, then run until the process
// ends. It serves on one or more event loops, typically one per core, each run
// by one thread. A loop has its own pipeline and outgoing client, so a request
// is read, routed, relayed and answered on the thread that accepted its
// connection; the request counter and the statistics are shared by all.
class Server {
public:
    // Parses the bind address, builds each loop's pipeline and client, the
    // counter and the statistics store. `loops` must not be empty.
    static boost::system::result<Server, error::Error> create(std::vector<boost::asio::any_io_executor> loops,
                                                              config::Config config);

    // Builds the routes, binds and serves; must run on the first loop, which
    // accepts the connections and deals them out to every loop. Returns only
    // with the error that stopped it. `on_listening` (for tests) gets the bound
    // port.
    boost::asio::awaitable<error::Error> run(std::function<void(std::uint16_t)> on_listening = {});

    // One state per loop, in the order of the loops.
    const std::vector<std::shared_ptr<AppState>>& states() const { return states_; }
    const std::shared_ptr<AppState>& state() const { return states_.front(); }

private:
    Server(std::vector<std::shared_ptr<AppState>> states, boost::asio::ip::tcp::endpoint addr)
        : states_(std::move(states)), addr_(addr) {}
    std::vector<std::shared_ptr<AppState>> states_;
    boost::asio::ip::tcp::endpoint addr_;
};

}  // namespace kestrune::server
