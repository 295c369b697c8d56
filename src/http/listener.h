#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <vector>

#include "http/router.h"

namespace kestrune::http {

// An event loop that serves connections, with the routes bound to its state.
struct Worker {
    boost::asio::any_io_executor executor;
    std::shared_ptr<const Router> router;
};

// Accepts connections and serves each one, HTTP/2 with prior knowledge when its
// first 24 bytes are the HTTP/2 preface, HTTP/1.1 otherwise. Each worker
// accepts in its own loop (the first on `acceptor`, the others on copies of
// it) and keeps the connections it takes, unless it would get two ahead of
// another worker, which is then handed the new connection. A connection's
// session, handlers and outgoing transfers share one thread's loop, with no
// hand-over between threads on the way. Every connection runs on its own strand of its worker's executor; a
// faulty connection is closed without affecting others. Runs until the
// acceptor is closed or the coroutine's accept is cancelled (per-operation
// cancellation); the other workers' copies and the connections already
// accepted live on. Throws if the socket cannot be copied.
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
boost::asio::awaitable<void> serve(boost::asio::ip::tcp::acceptor acceptor, std::vector<Worker> workers);
// Serves every connection on the acceptor's own executor.
boost::asio::awaitable<void> serve(boost::asio::ip::tcp::acceptor acceptor, std::shared_ptr<const Router> router);

}  // namespace kestrune::http
