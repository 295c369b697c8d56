#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "http/router.h"

namespace kestrune::http {

// Accepts connections and serves each one, HTTP/2 with prior knowledge when its
// first 24 bytes are the HTTP/2 preface, HTTP/1.1 otherwise. Every connection
// runs on its own strand; a faulty connection is closed without affecting others.
boost::asio::awaitable<void> serve(boost::asio::ip::tcp::acceptor acceptor, std::shared_ptr<const Router> router);

}  // namespace kestrune::http
