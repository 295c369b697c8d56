#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "http/router.h"

namespace kestrune::http {

// Accepts connections and serves each one, HTTP/2 with prior knowledge when its
// first 24 bytes are the HTTP/2 preface, HTTP/1.1 otherwise. Every connection
// runs on its own strand; a faulty connection is closed without affecting others.
// Runs until the acceptor is closed or the coroutine's accept is cancelled
// (per-operation cancellation); connections already accepted live on.
//
// Transport rules, alike for both protocols: a request's body is read whole
// (up to Router::kBodyLimit, else Router::too_large is answered) only when
// Router::reads_body says so, and read and dropped otherwise. A streamed answer
// is written chunk by chunk as the source yields it, pulling the next chunk only
// once the last one is handed to the socket; a source that fails aborts the
// answer (HTTP/1.1: the connection closes without the last chunk; HTTP/2: the
// stream is reset with INTERNAL_ERROR). When the client goes away the source is
// dropped, and a pending next() is cancelled through Asio's per-operation
// cancellation, so a source should honour it. HEAD gets the head only.
boost::asio::awaitable<void> serve(boost::asio::ip::tcp::acceptor acceptor, std::shared_ptr<const Router> router);

}  // namespace kestrune::http
