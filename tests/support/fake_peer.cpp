/*
 * Provides scripted HTTP/1.1 peers for tests. Each FakePeer listens on a loopback ephemeral port,
 * optionally over TLS with a freshly made self-signed certificate, and serves connections on its
 * own io_context and thread. Each parsed request is recorded and answered by the installed handler
 * if there is one, else by the next queued Scripted answer, else by a 404. Responses are written
 * by hand, so a script can close or stall at chosen points, delay or gate chunks, and have its
 * body bytes counted. Test-thread calls and the peer's coroutines share requests and counters
 * under one mutex, with a condition variable behind the wait methods. RefusedPort holds a bound
 * socket that never listens.
 */
#include "support/fake_peer.h"

#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kestrune::test {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;

// Each awaited operation returns its error code in a tuple instead of throwing, so every failure
// is handled by an ordinary branch.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Plain bodies go out in 64 KiB slices, so body_bytes grows while a large body is still being
// written.
constexpr std::size_t kWriteSlice = 64 * 1024;

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Only the header's name is lowercased here, so lower_name must already be lowercase.
bool has_header(const http::Headers& headers, std::string_view lower_name) {
    return std::any_of(headers.begin(), headers.end(), [&](const http::Header& h) { return lower(h.name) == lower_name; });
}

// A code with no standard reason phrase gets "Unknown", so any status can be scripted.
std::string standard_reason(unsigned status) {
    auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
    return reason.empty() ? std::string("Unknown") : std::string(reason);
}

// A self-signed certificate for 127.0.0.1 (the name matches, so the only fault
// a verifying client can find is the missing trust).
void use_self_signed_certificate(asio::ssl::context& context) {
    // The certificate is valid from an hour before now until a day after, so small clock
    // differences do not reject it.
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    if (key == nullptr || cert == nullptr) {
        throw std::runtime_error("cannot create a test certificate");
    }
    // The value 2 selects X.509 v3, the version that carries extensions such as the subject
    // alternative name.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    // Issuer equals subject, which makes the certificate self-signed.
    X509_set_issuer_name(cert, name);
    // The IP subject alternative name is what a verifying client matches against 127.0.0.1.
    if (X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, "IP:127.0.0.1")) {
        X509_add_ext(cert, san, -1);
        X509_EXTENSION_free(san);
    }
    // Signs the certificate and installs it with its key. The context takes its own references, so
    // the local ones are freed on both the success and the failure path.
    const bool ok = X509_sign(cert, key, EVP_sha256()) > 0 && SSL_CTX_use_certificate(context.native_handle(), cert) == 1 &&
                    SSL_CTX_use_PrivateKey(context.native_handle(), key) == 1;
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!ok) {
        throw std::runtime_error("cannot install the test certificate");
    }
}

}  // namespace

Scripted Scripted::json(unsigned status, std::string body) {
    Scripted s;
    s.status = status;
    s.headers = {{"content-type", "application/json"}};
    s.body = std::move(body);
    return s;
}

Scripted Scripted::text(unsigned status, std::string body) {
    Scripted s;
    s.status = status;
    s.headers = {{"content-type", "text/plain"}};
    s.body = std::move(body);
    return s;
}

// Holds everything shared between the test thread and the peer's thread. It sits behind a
// unique_ptr, so the raw pointer captured by the thread and by posted work stays valid while the
// object lives.
struct FakePeer::State {
    // Declared first: destroyed last, after everything that uses it.
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::optional<asio::ssl::context> tls;
    // One message per released gated chunk.
    asio::experimental::channel<void(error_code)> gate{io, 1 << 16};
    std::uint16_t port = 0;
    std::thread thread;

    // Guards queue, handler, requests and the three counters; update notifies changed after each
    // change so that waiters re-check.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::deque<Scripted> queue;
    std::function<Scripted(const RecordedRequest&)> handler;
    std::vector<RecordedRequest> requests;
    std::size_t accepted = 0;
    std::size_t closed = 0;
    std::size_t body_bytes = 0;

    template <class Predicate>
    bool wait(std::chrono::milliseconds limit, Predicate predicate) const {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, predicate);
    }

    template <class Update>
    void update(Update change) {
        {
            std::lock_guard lock(mutex);
            change();
        }
        changed.notify_all();
    }

    // The lock is held only to copy the handler or pop a queued answer, so the handler runs
    // unlocked. A set handler overrides the queue entirely. The request is recorded after its
    // answer is chosen but before it is sent, so wait_for_requests can return while the answer is
    // still being written.
    Scripted answer_for(RecordedRequest request) {
        std::function<Scripted(const RecordedRequest&)> handle;
        std::optional<Scripted> queued;
        {
            std::lock_guard lock(mutex);
            handle = handler;
            if (!handle && !queue.empty()) {
                queued = std::move(queue.front());
                queue.pop_front();
            }
        }
        // With neither a handler nor a queued answer, the request gets a plain-text 404.
        Scripted answer = handle ? handle(request) : queued ? std::move(*queued) : Scripted::text(404, "no scripted response");
        update([&] { requests.push_back(std::move(request)); });
        return answer;
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            // Any accept error, such as the acceptor being closed, ends the loop.
            auto [ec, socket] = co_await acceptor.async_accept(kTuple);
            if (ec) {
                co_return;
            }
            std::size_t id = 0;
            // Connection ids start at 1 and equal the accepted count at that moment.
            update([&] { id = ++accepted; });
            // Each connection runs as its own detached coroutine on the same single-threaded
            // io_context.
            asio::co_spawn(io, serve(std::move(socket), id), asio::detached);
        }
    }

    asio::awaitable<void> serve(tcp::socket socket, std::size_t id) {
        if (tls) {
            asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
            // A failed TLS handshake skips the exchange, but the connection is still counted as
            // closed.
            auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
            if (!ec) {
                co_await exchange(stream, id);
            }
        } else {
            co_await exchange(socket, id);
        }
        // The stream is gone by now: closed without ceremony.
        update([&] { ++closed; });
    }

    template <class Stream>
    asio::awaitable<void> exchange(Stream& stream, std::size_t id) {
        beast::flat_buffer buffer;
        for (;;) {
            // Creates a fresh parser for each request, since a parser reads only one message. The
            // buffer lives across requests, so bytes already read for the next request are kept.
            bhttp::request_parser<bhttp::string_body> parser;
            parser.body_limit(64 * 1024 * 1024);
            auto [ec, read] = co_await bhttp::async_read(stream, buffer, parser, kTuple);
            if (ec) {
                co_return;
            }
            auto& message = parser.get();
            RecordedRequest request;
            request.method = std::string(message.method_string());
            request.target = std::string(message.target());
            for (const auto& field : message) {
                // Header names are stored lowercased, so tests can look them up whatever case the
                // client used.
                request.headers.push_back({lower(field.name_string()), std::string(field.value())});
            }
            request.body = std::move(message.body());
            request.connection = id;
            // Keeps the connection alive and reads further requests until respond returns false.
            if (!co_await respond(stream, buffer, answer_for(std::move(request)))) {
                co_return;
            }
        }
    }

    // Sends one answer; false when the connection is to be closed.
    template <class Stream>
    asio::awaitable<bool> respond(Stream& stream, beast::flat_buffer& buffer, Scripted answer) {
        // Raw bytes are written as they are and the connection is then closed, whether or not the
        // write succeeded.
        if (answer.raw) {
            co_await asio::async_write(stream, asio::buffer(*answer.raw), kTuple);
            co_return false;
        }
        if (answer.ending == Ending::CloseBeforeHead) {
            co_return false;
        }
        if (answer.ending == Ending::StallBeforeHead) {
            co_await wait_for_close(stream, buffer);
            co_return false;
        }
        // If any chunks are scripted, the answer is sent chunked and body is ignored.
        const bool chunked = !answer.chunks.empty();
        std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " " +
                           (answer.reason.empty() ? standard_reason(answer.status) : answer.reason) + "\r\n";
        for (const auto& header : answer.headers) {
            head += header.name + ": " + header.value + "\r\n";
        }
        // Framing headers are added only when the script did not set its own, so a script can send
        // wrong or conflicting framing on purpose.
        if (chunked && !has_header(answer.headers, "transfer-encoding")) {
            head += "transfer-encoding: chunked\r\n";
        } else if (!chunked && !has_header(answer.headers, "content-length") &&
                   !has_header(answer.headers, "transfer-encoding")) {
            head += "content-length: " + std::to_string(answer.body.size()) + "\r\n";
        }
        head += "\r\n";
        if (auto [ec, n] = co_await asio::async_write(stream, asio::buffer(head), kTuple); ec) {
            co_return false;
        }
        if (answer.ending == Ending::CloseAfterHead) {
            co_return false;
        }
        // CloseMidBody and StallMidBody both send only part of the body. A chunked answer sends
        // every chunk but leaves out the final zero chunk. A plain answer sends half its body, for
        // example 5 of 10 bytes.
        const bool cut = answer.ending == Ending::CloseMidBody || answer.ending == Ending::StallMidBody;
        if (chunked) {
            for (const auto& chunk : answer.chunks) {
                if (chunk.gated) {
                    // A gated chunk waits for one release() message before it is sent.
                    co_await gate.async_receive(kTuple);
                }
                if (chunk.delay.count() > 0) {
                    asio::steady_timer timer(io, chunk.delay);
                    co_await timer.async_wait(kTuple);
                }
                std::ostringstream size;
                size << std::hex << chunk.data.size() << "\r\n";
                // Only the chunk's payload size counts toward body_bytes; the size line and CRLFs
                // are left out.
                if (!co_await write_body(stream, size.str() + chunk.data + "\r\n", chunk.data.size())) {
                    co_return false;
                }
            }
            if (!cut) {
                if (auto [ec, n] = co_await asio::async_write(stream, asio::buffer("0\r\n\r\n", 5), kTuple); ec) {
                    co_return false;
                }
            }
        } else {
            const std::size_t size = cut ? answer.body.size() / 2 : answer.body.size();
            for (std::size_t offset = 0; offset < size; offset += kWriteSlice) {
                const auto piece = std::min(kWriteSlice, size - offset);
                if (!co_await write_body(stream, answer.body.substr(offset, piece), piece)) {
                    co_return false;
                }
            }
        }
        if (answer.ending == Ending::StallMidBody) {
            // After the partial body, the connection stays open until the client goes away.
            co_await wait_for_close(stream, buffer);
        }
        // The connection is kept for another request unless the body was cut or the script set
        // "connection: close".
        co_return !cut && !std::any_of(answer.headers.begin(), answer.headers.end(), [](const http::Header& h) {
            return lower(h.name) == "connection" && lower(h.value) == "close";
        });
    }

    template <class Stream>
    asio::awaitable<bool> write_body(Stream& stream, const std::string& bytes, std::size_t body_part) {
        auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes), kTuple);
        if (ec) {
            co_return false;
        }
        update([&] { body_bytes += body_part; });
        co_return true;
    }

    // A client that sent its request sends nothing more until it has the
    // answer, so a read here ends only when the client goes away.
    template <class Stream>
    asio::awaitable<void> wait_for_close(Stream& stream, beast::flat_buffer& buffer) {
        for (;;) {
            // Reads into the shared buffer until an error, such as the client closing, ends the
            // wait.
            auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), kTuple);
            if (ec) {
                co_return;
            }
            buffer.commit(n);
        }
    }
};

FakePeer::FakePeer() : FakePeer(Options{}) {}

// TLS is set up before listening, so url() reports https from the start.
FakePeer::FakePeer(Options options) : state_(std::make_unique<State>()) {
    if (options.tls) {
        state_->tls.emplace(asio::ssl::context::tls_server);
        use_self_signed_certificate(*state_->tls);
    }
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    state_->acceptor.open(endpoint.protocol());
    state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    state_->acceptor.bind(endpoint);
    state_->acceptor.listen();
    state_->port = state_->acceptor.local_endpoint().port();
    // The accept loop is queued before the thread starts; io.run() on the new thread picks it up.
    asio::co_spawn(state_->io, state_->accept_loop(), asio::detached);
    state_->thread = std::thread([state = state_.get()] { state->io.run(); });
}

FakePeer::~FakePeer() {
    // Stops the loop mid-exchange if need be. Joining here, before state_ is destroyed, stops any
    // coroutine from touching freed state.
    state_->io.stop();
    state_->thread.join();
}

void FakePeer::enqueue(Scripted answer) {
    state_->update([&] { state_->queue.push_back(std::move(answer)); });
}

void FakePeer::set_handler(std::function<Scripted(const RecordedRequest&)> handler) {
    state_->update([&] { state_->handler = std::move(handler); });
}

void FakePeer::release(std::size_t count) {
    // The sends run on the peer's own thread, where the channel is used. Each try_send releases
    // one gated chunk.
    asio::post(state_->io, [state = state_.get(), count] {
        for (std::size_t i = 0; i < count; ++i) {
            state->gate.try_send(error_code{});
        }
    });
}

std::string FakePeer::url() const {
    return std::string(state_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(state_->port);
}

std::uint16_t FakePeer::port() const { return state_->port; }

std::vector<RecordedRequest> FakePeer::requests() const {
    std::lock_guard lock(state_->mutex);
    // Returns a copy taken under the lock, so the caller can read it while the peer keeps
    // recording.
    return state_->requests;
}

bool FakePeer::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
    return state_->wait(limit, [&] { return state_->requests.size() >= count; });
}

std::size_t FakePeer::connections_accepted() const {
    std::lock_guard lock(state_->mutex);
    return state_->accepted;
}

std::size_t FakePeer::connections_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
}

bool FakePeer::wait_for_closed_connections(std::size_t count, std::chrono::milliseconds limit) const {
    return state_->wait(limit, [&] { return state_->closed >= count; });
}

std::size_t FakePeer::body_bytes_sent() const {
    std::lock_guard lock(state_->mutex);
    return state_->body_bytes;
}

// Returns once body_bytes has stayed the same for a whole quiet period, or once limit has passed.
// Each change restarts the quiet window, so with quiet at 50 ms the total wait can exceed limit by
// up to one quiet period.
std::size_t FakePeer::wait_until_body_bytes_settle(std::chrono::milliseconds quiet,
                                                   std::chrono::milliseconds limit) const {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(state_->mutex);
    for (;;) {
        const auto seen = state_->body_bytes;
        const bool moved = state_->changed.wait_for(lock, quiet, [&] { return state_->body_bytes != seen; });
        if (!moved || std::chrono::steady_clock::now() >= give_up) {
            return state_->body_bytes;
        }
    }
}

// The socket is bound but never listens, so it keeps the port reserved and connections to it are
// refused.
RefusedPort::RefusedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof(address);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("cannot reserve a loopback port");
    }
    // getsockname reports the port the OS chose for port 0, in network byte order.
    port_ = ntohs(address.sin_port);
}

RefusedPort::~RefusedPort() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

std::string RefusedPort::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace kestrune::test
