/*
 * Checks whether an upstream host:port accepts TCP connections, without blocking the caller.
 * probe_upstream spawns probe detached, and probe races try_connect against a five-second timer,
 * then logs one verdict. probe_host turns a base URL into the host:port form that the probe
 * expects.
 */
#include "server/probe.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logging/log.h"

namespace kestrune::server {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// The display text of a failed attempt, or nothing when a connection was made.
asio::awaitable<std::optional<std::string>> try_connect(std::string target) {
    // Splits at the last colon so that a bracketed IPv6 host keeps its own colons; e.g.
    // "[::1]:8080" gives port "8080" and, once unbracketed, host "::1".
    const auto colon = target.rfind(':');
    if (colon == std::string::npos) {
        co_return std::string("invalid socket address");
    }
    std::string host = target.substr(0, colon);
    const std::string port = target.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    auto executor = co_await asio::this_coro::executor;
    tcp::resolver resolver(executor);
    boost::system::error_code ec;
    // Resolver errors land in ec instead of being thrown.
    auto results = co_await resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        co_return ec.message();
    }
    if (results.empty()) {
        co_return std::string("could not resolve to any address");
    }
    std::string last_error;
    // Each resolved address is tried in order. The first success closes its socket at once and
    // returns nothing; otherwise the last failure's message is returned.
    for (const auto& entry : results) {
        tcp::socket socket(executor);
        co_await socket.async_connect(entry.endpoint(), asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) {
            boost::system::error_code ignored;
            socket.close(ignored);
            co_return std::nullopt;
        }
        last_error = ec.message();
    }
    co_return last_error;
}

asio::awaitable<void> probe(std::string target) {
    auto& log = logging::logger(logging::kServerTarget);
    asio::steady_timer deadline(co_await asio::this_coro::executor, std::chrono::seconds(5));
    // The || operator finishes with whichever side completes first and cancels the other; index 1
    // means the timer won.
    auto outcome = co_await (try_connect(target) || deadline.async_wait(asio::use_awaitable));
    if (outcome.index() == 1) {
        log.error("TCP probe {} → timed out (5s)", target);
    } else if (const auto& failure = std::get<0>(outcome)) {
        log.error("TCP probe {} → unreachable: {}", target, *failure);
    } else {
        log.info("TCP probe {} → reachable", target);
    }
}

}  // namespace

void probe_upstream(asio::any_io_executor executor, std::string target) {
    // The completion handler discards any exception, so a failing probe never reaches the caller.
    asio::co_spawn(executor, probe(std::move(target)), [](std::exception_ptr) {});
}

std::string probe_host(std::string_view base_url) {
    while (base_url.starts_with("https://")) {
        base_url.remove_prefix(8);
    }
    while (base_url.starts_with("http://")) {
        base_url.remove_prefix(7);
    }
    return std::string(base_url.substr(0, base_url.find('/')));
}

}  // namespace kestrune::server
