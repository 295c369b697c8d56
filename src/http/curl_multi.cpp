#include "http/curl_multi.h"

#include <array>
#include <boost/asio/error.hpp>
#include <boost/asio/defer.hpp>
#include <chrono>

namespace kestrune::http::detail {

namespace {

namespace asio = boost::asio;

constexpr std::size_t kIdleEasyHandles = 8;
// Idle connections the pool keeps, whatever the number of transfers running.
constexpr long kMaxIdleConnections = 256;

// Index 0 is the read direction, 1 the write direction.
constexpr std::array<int, 2> kCurlPollBit{CURL_POLL_IN, CURL_POLL_OUT};
constexpr std::array<int, 2> kCurlSelect{CURL_CSELECT_IN, CURL_CSELECT_OUT};
constexpr std::array<asio::posix::stream_descriptor::wait_type, 2> kWaitType{
    asio::posix::stream_descriptor::wait_read, asio::posix::stream_descriptor::wait_write};

}  // namespace

struct CurlMulti::Socket {
    Socket(const Strand& strand, curl_socket_t socket_fd) : fd(socket_fd), descriptor(strand) {}
    ~Socket() { release(); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // curl owns the file descriptor: stop watching it without closing it. Pending
    // waits complete with operation_aborted.
    void release() {
        if (descriptor.is_open()) {
            descriptor.release();
        }
    }

    curl_socket_t fd;
    asio::posix::stream_descriptor descriptor;
    int want = 0;
    std::array<bool, 2> waiting{false, false};
    bool gone = false;
};

std::shared_ptr<CurlMulti> CurlMulti::create(asio::any_io_executor executor) {
    std::shared_ptr<CurlMulti> multi(new CurlMulti(std::move(executor)));
    if (multi->multi_ == nullptr) {
        return nullptr;
    }
    return multi;
}

CurlMulti::CurlMulti(asio::any_io_executor executor)
    : strand_(asio::make_strand(std::move(executor))), timer_(strand_), multi_(curl_multi_init()) {
    if (multi_ != nullptr) {
        curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlMulti::socket_callback);
        curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlMulti::timer_callback);
        curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
        // By default curl sizes its connection cache at four per transfer in
        // progress, so whenever few transfers happen to be running it closes
        // idle connections that the next requests must open again; under
        // steady load that churn can leave enough sockets in TIME_WAIT to
        // exhaust the local ports.
        curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kMaxIdleConnections);
    }
}

CurlMulti::~CurlMulti() {
    // Callbacks that curl makes while it winds down must not schedule work.
    closing_ = true;
    cleanup();
}

CURL* CurlMulti::acquire_easy() {
    if (!idle_easy_.empty()) {
        CURL* easy = idle_easy_.back();
        idle_easy_.pop_back();
        return easy;
    }
    return curl_easy_init();
}

void CurlMulti::release_easy(CURL* easy) {
    if (closing_ || idle_easy_.size() >= kIdleEasyHandles) {
        curl_easy_cleanup(easy);
        return;
    }
    curl_easy_reset(easy);
    idle_easy_.push_back(easy);
}

bool CurlMulti::add(CURL* easy, std::shared_ptr<CurlTransfer> transfer) {
    if (closing_) {
        return false;
    }
    transfers_.emplace(easy, std::move(transfer));
    if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
        transfers_.erase(easy);
        return false;
    }
    active_count_.fetch_add(1, std::memory_order_relaxed);
    return true;
}

void CurlMulti::detach(CURL* easy) {
    transfers_.erase(easy);
    active_count_.fetch_sub(1, std::memory_order_relaxed);
    curl_multi_remove_handle(multi_, easy);
}

void CurlMulti::remove(CURL* easy) {
    if (closing_ || !transfers_.contains(easy)) {
        return;
    }
    // Keep the owner alive until curl has let go of the handle: removing an
    // unfinished transfer closes its connection and may still call back.
    auto owner = transfers_.at(easy);
    detach(easy);
    release_easy(easy);
}

void CurlMulti::cleanup() {
    for (auto& [easy, transfer] : transfers_) {
        curl_multi_remove_handle(multi_, easy);
        curl_easy_cleanup(easy);
    }
    transfers_.clear();
    active_count_.store(0, std::memory_order_relaxed);
    if (multi_ != nullptr) {
        // May still report sockets as removed; forget() handles that.
        curl_multi_cleanup(multi_);
        multi_ = nullptr;
    }
    for (CURL* easy : idle_easy_) {
        curl_easy_cleanup(easy);
    }
    idle_easy_.clear();
    for (auto& [fd, socket] : sockets_) {
        socket->gone = true;
        socket->release();
    }
    sockets_.clear();
    timer_.cancel();
}

int CurlMulti::socket_callback(CURL* /*easy*/, curl_socket_t fd, int what, void* userp, void* /*socketp*/) {
    auto* self = static_cast<CurlMulti*>(userp);
    if (what == CURL_POLL_REMOVE) {
        self->forget(fd);
        return 0;
    }
    if (self->closing_) {
        return 0;
    }
    self->watch(fd, what);
    return 0;
}

void CurlMulti::watch(curl_socket_t fd, int what) {
    auto& socket = sockets_[fd];
    if (!socket) {
        socket = std::make_shared<Socket>(strand_, fd);
        boost::system::error_code ec;
        socket->descriptor.assign(fd, ec);
        if (ec) {
            // Unwatchable: the transfer will run into its timeout rather than hang.
            sockets_.erase(fd);
            return;
        }
    }
    socket->want = what;
    arm(socket);
}

void CurlMulti::forget(curl_socket_t fd) {
    auto it = sockets_.find(fd);
    if (it == sockets_.end()) {
        return;
    }
    it->second->gone = true;
    it->second->release();
    sockets_.erase(it);
}

void CurlMulti::arm(const std::shared_ptr<Socket>& socket) {
    if (socket->gone || closing_) {
        return;
    }
    auto self = shared_from_this();
    for (int dir = 0; dir < 2; ++dir) {
        if ((socket->want & kCurlPollBit[dir]) == 0 || socket->waiting[dir]) {
            continue;
        }
        // The reactor watches sockets edge-triggered, while curl expects to
        // hear of readiness that is already there (bytes it left unread, a
        // socket writable all along). A wait needs no check of its own for
        // that: Asio starts each wait by re-registering the socket, and the
        // kernel then reports readiness present at that moment as a new event.
        socket->waiting[dir] = true;
        socket->descriptor.async_wait(kWaitType[dir], [self, socket, dir](boost::system::error_code ec) {
            socket->waiting[dir] = false;
            if (ec == asio::error::operation_aborted) {
                return;
            }
            self->on_ready(socket, dir);
        });
    }
}

void CurlMulti::on_ready(const std::shared_ptr<Socket>& socket, int direction) {
    if (socket->gone || closing_ || (socket->want & kCurlPollBit[direction]) == 0) {
        return;
    }
    int running = 0;
    curl_multi_socket_action(multi_, socket->fd, kCurlSelect[direction], &running);
    drain_messages();
    arm(socket);
}

int CurlMulti::timer_callback(CURLM* /*multi*/, long timeout_ms, void* userp) {
    auto* self = static_cast<CurlMulti*>(userp);
    const auto generation = ++self->timer_generation_;
    if (self->closing_ || timeout_ms < 0) {
        self->timer_.cancel();
        return 0;
    }
    auto keep = self->shared_from_this();
    if (timeout_ms == 0) {
        // Never act inside curl's own call: run the timeout as the next step.
        // The wait for an earlier deadline goes, or it would keep this object
        // alive until that deadline.
        self->timer_.cancel();
        asio::defer(self->strand_, [keep, generation] { keep->on_timer(generation); });
        return 0;
    }
    self->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    self->timer_.async_wait([keep, generation](boost::system::error_code ec) {
        if (!ec) {
            keep->on_timer(generation);
        }
    });
    return 0;
}

void CurlMulti::on_timer(unsigned long generation) {
    // A later timer request from curl replaces an earlier one.
    if (generation != timer_generation_ || closing_) {
        return;
    }
    int running = 0;
    curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
    drain_messages();
}

void CurlMulti::drain_messages() {
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
        if (message->msg != CURLMSG_DONE) {
            continue;
        }
        // The message dies with the removal below: copy what is needed first.
        CURL* easy = message->easy_handle;
        const CURLcode code = message->data.result;
        auto it = transfers_.find(easy);
        if (it == transfers_.end()) {
            curl_multi_remove_handle(multi_, easy);
            continue;
        }
        auto transfer = it->second;
        detach(easy);
        transfer->on_done(easy, code);
        release_easy(easy);
    }
}

}  // namespace kestrune::http::detail
