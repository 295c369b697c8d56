#pragma once

// Pieces shared by the HTTP/1.1 and HTTP/2 sessions; internal to the transport.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "http/message.h"
#include "http/router.h"

namespace kestrune::http::detail {

// Largest request head accepted, in bytes (request line or pseudo-headers plus
// every header line). Bigger heads are refused before any handler runs.
inline constexpr std::size_t kHeaderLimit = 64 * 1024;

// Whether a handler's header may be sent as is. Framing and connection-level
// headers belong to the transport (a handler that relays a peer's head would
// otherwise send a stale content-length or transfer-encoding), and a value with
// a line break or NUL would let a peer's text inject header lines.
bool forwardable_header(const Header& header);

// ASCII lower case, for header names.
std::string to_lower(std::string_view text);

// Statuses that never carry a body (1xx, 204, 304).
bool status_without_body(unsigned status);

// Splits a request target into path and query; an absolute-form target
// ("http://host/p?q") is reduced to its path first.
void split_target(std::string_view target, Request& request);

// The router's answer, or 500 should routing itself throw (the router already
// turns a handler's exception into 500; this guards the rest).
boost::asio::awaitable<Response> route_safely(const Router& router, Request request);

// One HTTP/1.1 connection; `initial` holds bytes already read from the socket.
boost::asio::awaitable<void> serve_http1(boost::asio::ip::tcp::socket socket, std::string initial,
                                         std::shared_ptr<const Router> router);

// One cleartext HTTP/2 connection (prior knowledge); `initial` holds bytes already
// read from the socket, starting with the client preface.
boost::asio::awaitable<void> serve_http2(boost::asio::ip::tcp::socket socket, std::string initial,
                                         std::shared_ptr<const Router> router);

}  // namespace kestrune::http::detail
