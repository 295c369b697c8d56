#pragma once

#include <curl/curl.h>

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <cstddef>
#include <memory>
#include <unordered_map>
#include <vector>

namespace kestrune::http::detail {

// The owner of one easy handle while it is inside a CurlMulti. Its callbacks run
// on the multi's strand.
class CurlTransfer {
public:
    virtual ~CurlTransfer() = default;
    // curl finished the transfer; the handle has already left the multi but may
    // still be queried with curl_easy_getinfo during this call.
    virtual void on_done(CURL* easy, CURLcode code) = 0;
};

// One curl multi handle driven by Asio. curl's multi handle is not thread-safe,
// so every curl call on it (and on the easy handles inside it) happens on
// strand(); the methods below must be called there, except active_transfers().
// Handlers of pending waits keep the object alive; it is destroyed, and curl
// released, once the last owner lets go.
//
// curl owns the sockets. Each socket it reports is watched through a
// stream_descriptor that is released (never closed) when curl says
// CURL_POLL_REMOVE, which curl does before it closes a socket. Asio's reactor is
// edge-triggered while curl expects level-triggered readiness; each wait is
// started afresh after every action, and starting one re-registers the socket,
// which makes the kernel report readiness that is already there.
class CurlMulti : public std::enable_shared_from_this<CurlMulti> {
public:
    using Strand = boost::asio::strand<boost::asio::any_io_executor>;

    // Null when curl cannot create a multi handle.
    static std::shared_ptr<CurlMulti> create(boost::asio::any_io_executor executor);
    ~CurlMulti();
    CurlMulti(const CurlMulti&) = delete;
    CurlMulti& operator=(const CurlMulti&) = delete;

    const Strand& strand() const { return strand_; }

    // A clean easy handle from the free list or a new one; null on failure.
    CURL* acquire_easy();
    // Hands a configured handle to curl; false if curl
    // refuses it (the handle then stays with the caller). The multi keeps the
    // owner alive until the transfer is done or removed.
    bool add(CURL* easy, std::shared_ptr<CurlTransfer> transfer);
    // Takes a running transfer out of curl without notifying its owner; its
    // connection is closed if the transfer was unfinished. No-op when unknown.
    void remove(CURL* easy);
    bool contains(CURL* easy) const { return transfers_.contains(easy); }

    std::size_t active_transfers() const { return active_count_.load(std::memory_order_relaxed); }

private:
    struct Socket;

    explicit CurlMulti(boost::asio::any_io_executor executor);

    static int socket_callback(CURL* easy, curl_socket_t fd, int what, void* userp, void* socketp);
    static int timer_callback(CURLM* multi, long timeout_ms, void* userp);

    void watch(curl_socket_t fd, int what);
    void forget(curl_socket_t fd);
    void arm(const std::shared_ptr<Socket>& socket);
    void on_ready(const std::shared_ptr<Socket>& socket, int direction);
    void on_timer(unsigned long generation);
    void drain_messages();
    void release_easy(CURL* easy);
    void detach(CURL* easy);
    void cleanup();

    Strand strand_;
    boost::asio::steady_timer timer_;
    unsigned long timer_generation_ = 0;
    CURLM* multi_ = nullptr;
    bool closing_ = false;
    std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets_;
    std::unordered_map<CURL*, std::shared_ptr<CurlTransfer>> transfers_;
    std::vector<CURL*> idle_easy_;
    std::atomic<std::size_t> active_count_{0};
};

}  // namespace kestrune::http::detail
