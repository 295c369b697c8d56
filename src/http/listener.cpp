#include "http/listener.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "http/transport.h"
#include "logging/log.h"

namespace kestrune::http {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

constexpr auto kTuple = net::as_tuple(net::use_awaitable);
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

enum class Protocol { Http1, Http2, None };

// Reads until the first bytes either are the HTTP/2 preface or cannot become it;
// whatever was read is handed on to the chosen session.
net::awaitable<Protocol> detect(tcp::socket& socket, std::string& initial) {
    std::array<char, 4096> buffer;
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(net::buffer(buffer), kTuple);
        if (ec) {
            co_return initial.empty() ? Protocol::None : Protocol::Http1;
        }
        initial.append(buffer.data(), n);
        auto common = std::min(initial.size(), kPreface.size());
        if (std::string_view(initial).substr(0, common) != kPreface.substr(0, common)) {
            co_return Protocol::Http1;
        }
        if (initial.size() >= kPreface.size()) {
            co_return Protocol::Http2;
        }
    }
}

net::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const Router> router) {
    std::string initial;
    switch (co_await detect(socket, initial)) {
        case Protocol::Http2:
            co_await detail::serve_http2(std::move(socket), std::move(initial), std::move(router));
            break;
        case Protocol::Http1:
            co_await detail::serve_http1(std::move(socket), std::move(initial), std::move(router));
            break;
        case Protocol::None:
            break;
    }
}

// Accept failures that come from running out of a resource: retrying at once
// would spin, so the loop pauses before the next accept.
bool resource_exhausted(const boost::system::error_code& ec) {
    int value = ec.value();
    return ec.category() == boost::system::system_category() &&
           (value == EMFILE || value == ENFILE || value == ENOBUFS || value == ENOMEM);
}

// The workers' loops and how many connections each serves, shared by their
// accept loops. Each worker's routes are owned by its own loop (its accept loop
// and its connections) and only looked at from here: a loop's objects must
// not outlive it, and the loops end in no fixed order.
struct Crew {
    explicit Crew(const std::vector<Worker>& all) : live(all.size()) {
        for (const auto& worker : all) {
            executors.push_back(worker.executor);
            routers.push_back(worker.router);
        }
    }

    // Where a connection that worker `self` accepted is served: by `self`
    // unless another worker serves at least two fewer connections. Counts it
    // there. The slack of one keeps a client that opens a new connection
    // just as its last one closes (which the loop may not have seen yet) from
    // paying for a hand-over, while no loop gets more than two connections
    // ahead of another.
    std::size_t place(std::size_t self) {
        std::size_t best = self;
        for (std::size_t i = 0; i < live.size(); ++i) {
            if (live[i].load(std::memory_order_relaxed) < live[best].load(std::memory_order_relaxed)) {
                best = i;
            }
        }
        if (live[best].load(std::memory_order_relaxed) + 1 >= live[self].load(std::memory_order_relaxed)) {
            best = self;
        }
        live[best].fetch_add(1, std::memory_order_relaxed);
        return best;
    }
    void done(std::size_t worker) { live[worker].fetch_sub(1, std::memory_order_relaxed); }

    std::vector<net::any_io_executor> executors;
    std::vector<std::weak_ptr<const Router>> routers;
    std::vector<std::atomic<std::size_t>> live;
};

// Serves an accepted connection on its socket's executor, counted for
// `worker` until it ends.
void start_connection(tcp::socket socket, std::shared_ptr<const Router> router, std::shared_ptr<Crew> crew,
                      std::size_t worker) {
    auto executor = socket.get_executor();
    net::co_spawn(executor, serve_connection(std::move(socket), std::move(router)),
                  [crew = std::move(crew), worker](std::exception_ptr failure) {
                      crew->done(worker);
                      if (!failure) {
                          return;
                      }
                      try {
                          std::rethrow_exception(failure);
                      } catch (const std::exception& e) {
                          logging::logger(logging::kServerTarget).error("Connection failed: {}", e.what());
                      } catch (...) {
                          logging::logger(logging::kServerTarget).error("Connection failed");
                      }
                  });
}

// A socket between two loops: closed unless it is taken.
struct LooseSocket {
    explicit LooseSocket(int descriptor) : fd(descriptor) {}
    LooseSocket(LooseSocket&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    LooseSocket& operator=(LooseSocket&&) = delete;
    ~LooseSocket() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    int fd;
};

// Moves an accepted connection to worker `to`: the socket leaves this loop and
// is taken up, and served, on the other loop's own thread. Returns false (the
// connection closed) when the socket cannot be released.
bool hand_over(tcp::socket socket, std::shared_ptr<const Router> router, std::shared_ptr<Crew> crew, std::size_t to) {
    boost::system::error_code ec;
    const auto protocol = socket.local_endpoint(ec).protocol();
    const int fd = ec ? -1 : socket.release(ec);
    if (ec || fd < 0) {
        logging::logger(logging::kServerTarget).error("Failed to hand a connection over: {}", ec.message());
        return false;
    }
    const auto executor = crew->executors[to];
    net::post(executor, [loose = LooseSocket(fd), protocol, router = std::move(router), crew = std::move(crew),
                         to]() mutable {
        tcp::socket socket(net::any_io_executor(net::make_strand(crew->executors[to])));
        boost::system::error_code ec;
        socket.assign(protocol, loose.fd, ec);
        if (ec) {
            logging::logger(logging::kServerTarget).error("Failed to hand a connection over: {}", ec.message());
            crew->done(to);
            return;
        }
        loose.fd = -1;
        start_connection(std::move(socket), std::move(router), std::move(crew), to);
    });
    return true;
}

net::awaitable<void> accept_loop(tcp::acceptor acceptor, std::size_t self, std::shared_ptr<const Router> router,
                                 std::shared_ptr<Crew> crew) {
    for (;;) {
        // Its own strand keeps a connection's session, handlers and streams
        // from ever running concurrently, whatever number of threads runs the
        // loop.
        auto strand = net::any_io_executor(net::make_strand(acceptor.get_executor()));
        auto [ec, socket] = co_await acceptor.async_accept(strand, kTuple);
        if (ec) {
            if (ec == net::error::operation_aborted || !acceptor.is_open()) {
                co_return;
            }
            logging::logger(logging::kServerTarget).error("Failed to accept a connection: {}", ec.message());
            if (resource_exhausted(ec)) {
                net::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(100));
                co_await pause.async_wait(kTuple);
            }
            continue;
        }
        boost::system::error_code ignored;
        // Streamed answers are written chunk by chunk as they come; Nagle would
        // hold small chunks back.
        socket.set_option(tcp::no_delay(true), ignored);
        // Whichever loop wakes first takes a new connection, which can leave
        // one loop with most of a burst of connections while the other idles;
        // those go over to the loop that serves fewer.
        const std::size_t worker = crew->place(self);
        if (worker == self) {
            start_connection(std::move(socket), router, crew, worker);
            continue;
        }
        auto routes = crew->routers[worker].lock();
        if (!routes || !hand_over(std::move(socket), std::move(routes), crew, worker)) {
            crew->done(worker);
        }
    }
}

}  // namespace

net::awaitable<void> serve(tcp::acceptor acceptor, std::shared_ptr<const Router> router) {
    std::vector<Worker> workers(1);
    workers.front().executor = acceptor.get_executor();
    workers.front().router = std::move(router);
    co_await serve(std::move(acceptor), std::move(workers));
}

net::awaitable<void> serve(tcp::acceptor acceptor, std::vector<Worker> workers) {
    if (workers.empty()) {
        co_return;
    }
    auto crew = std::make_shared<Crew>(workers);
    // Every other worker accepts on a copy of the listening socket in its own
    // loop. The kernel wakes each worker that waits on it, and the first to
    // call accept takes the connection: no connection waits for a second
    // thread to be woken for it unless it is handed over.
    for (std::size_t i = 1; i < workers.size(); ++i) {
        const int copy = ::dup(acceptor.native_handle());
        if (copy < 0) {
            throw boost::system::system_error(errno, boost::system::system_category(), "dup");
        }
        tcp::acceptor own(workers[i].executor, acceptor.local_endpoint().protocol(), copy);
        net::co_spawn(workers[i].executor, accept_loop(std::move(own), i, std::move(workers[i].router), crew),
                      net::detached);
    }
    auto first = std::move(workers.front().router);
    workers.clear();
    co_await accept_loop(std::move(acceptor), 0, std::move(first), crew);
}

}  // namespace kestrune::http
