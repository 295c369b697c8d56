// HTTP/1.1 connections, served with Beast: keep-alive, a new parser per
// message, error codes instead of exceptions.

#include <sys/socket.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/buffers_cat.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <variant>
#include <vector>

#include "http/transport.h"
#include "logging/log.h"

namespace kestrune::http::detail {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

constexpr auto kTuple = net::as_tuple(net::use_awaitable);
// After a refusal we read and drop what the client still sends for a while
// before closing, so that its pending bytes do not turn our answer into a reset
// it never gets to read.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 4 * 1024 * 1024;
// Room for reading a request body: a few reads for a large body, without
// holding much per connection while it is read.
constexpr std::size_t kBodyReadSize = 64 * 1024;

enum class BodyOutcome { Complete, TooLarge, Malformed, Closed };
enum class PumpOutcome { Finished, SourceFailed, WriteFailed };

template <class Body>
void fill_head(bhttp::response<Body>& out, const Response& response, unsigned version, bool keep_alive) {
    out.version(version);
    out.result(response.status);
    out.reason(reason_phrase(response.status).value_or("Unknown"));
    for (const auto& header : response.headers) {
        if (forwardable_header(header)) {
            out.insert(header.name, header.value);
        }
    }
    out.keep_alive(keep_alive);
}

// The head of an answer with a body, byte for byte what fill_head() and
// content_length() (or chunked(true) when `content_length` is empty) make Beast
// write, built in one string: Beast's field container and serializer cost more
// per answer than the rest of the transport's work on it.
std::string head_bytes(const Response& response, unsigned version, bool keep_alive,
                       std::optional<std::size_t> content_length) {
    std::string head;
    head.reserve(512);
    head += "HTTP/";
    head += static_cast<char>('0' + version / 10 % 10);
    head += '.';
    head += static_cast<char>('0' + version % 10);
    head += ' ';
    head += std::to_string(response.status);
    head += ' ';
    head += reason_phrase(response.status).value_or("Unknown");
    head += "\r\n";
    for (const auto& header : response.headers) {
        if (forwardable_header(header)) {
            head += header.name;
            head += ": ";
            head += header.value;
            head += "\r\n";
        }
    }
    if (version >= 11 && !keep_alive) {
        head += "Connection: close\r\n";
    } else if (version < 11 && keep_alive) {
        head += "Connection: keep-alive\r\n";
    }
    if (content_length) {
        head += "Content-Length: ";
        head += std::to_string(*content_length);
        head += "\r\n\r\n";
    } else {
        head += "Transfer-Encoding: chunked\r\n\r\n";
    }
    return head;
}

bool is_parse_error(const beast::error_code& ec) {
    return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category();
}

// Collects the request head in arrival order (Beast's own field container
// groups repeated names together) and hands body bytes to a sink that either
// keeps them, within the router's limit, or drops them.
class RequestParser : public bhttp::basic_parser<true> {
public:
    RequestParser() {
        header_limit(static_cast<std::uint32_t>(kHeaderLimit));
        // The whole-body limit applies per route and is enforced below; the
        // parser must not apply its own default.
        body_limit(boost::none);
    }

    Request request;
    unsigned version = 11;
    // Where body bytes go; null drops them.
    std::string* sink = nullptr;

private:
    void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target, int version_number,
                         beast::error_code&) override {
        request.method = std::string(method);
        split_target(target, request);
        version = static_cast<unsigned>(version_number);
    }
    void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
    void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value, beast::error_code&) override {
        request.headers.push_back({to_lower(name), std::string(value)});
    }
    void on_header_impl(beast::error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
    std::size_t on_body_impl(beast::string_view body, beast::error_code& ec) override {
        take(body, ec);
        return body.size();
    }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code& ec) override {
        take(body, ec);
        return body.size();
    }
    void on_finish_impl(beast::error_code&) override {}

    void take(beast::string_view body, beast::error_code& ec) {
        if (sink == nullptr) {
            return;
        }
        if (sink->size() + body.size() > Router::kBodyLimit) {
            ec = bhttp::error::body_limit;
            return;
        }
        sink->append(body.data(), body.size());
    }
};

class Http1Session {
public:
    Http1Session(tcp::socket socket, std::string initial, std::shared_ptr<const Router> router)
        : stream_(std::move(socket)), router_(std::move(router)) {
        auto bytes = buffer_.prepare(initial.size());
        net::buffer_copy(bytes, net::buffer(initial));
        buffer_.commit(initial.size());
    }

    net::awaitable<void> run() {
        while (co_await serve_one()) {
        }
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.close();
    }

private:
    // Serves one request; true when the connection stays open for the next.
    net::awaitable<bool> serve_one() {
        RequestParser parser;
        auto [ec, n] = co_await bhttp::async_read_header(stream_, buffer_, parser, kTuple);
        if (ec) {
            if (ec == bhttp::error::header_limit) {
                co_await refuse(431, 11);
            } else if (is_parse_error(ec) && ec != bhttp::error::end_of_stream &&
                       ec != bhttp::error::partial_message) {
                co_await refuse(400, 11);
            }
            co_return false;
        }

        Request& request = parser.request;
        const unsigned version = parser.version;
        const bool keep_alive = parser.keep_alive();
        const bool head = request.method == "HEAD";
        if (router_->reads_body(request)) {
            parser.sink = &request.body;
            // One allocation for a declared length: growing by doubling would
            // copy a large body several times and leave it in a block twice
            // its size.
            if (parser.content_length() && *parser.content_length() <= Router::kBodyLimit) {
                request.body.reserve(static_cast<std::size_t>(*parser.content_length()));
            }
        }

        BodyOutcome outcome = BodyOutcome::Complete;
        if (parser.sink != nullptr && parser.content_length() && *parser.content_length() > Router::kBodyLimit) {
            outcome = BodyOutcome::TooLarge;
        } else {
            auto expect = find_header(request.headers, "expect");
            if (!parser.is_done() && version >= 11 && expect && beast::iequals(*expect, "100-continue")) {
                static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                auto [wec, wn] = co_await net::async_write(stream_, net::buffer(kContinue), kTuple);
                if (wec) {
                    co_return false;
                }
            }
            outcome = co_await read_body(parser);
        }
        switch (outcome) {
            case BodyOutcome::Complete:
                break;
            case BodyOutcome::TooLarge:
                co_await write_whole(router_->too_large(request), head, version, false);
                co_await linger();
                co_return false;
            case BodyOutcome::Malformed:
                co_await refuse(400, version);
                co_return false;
            case BodyOutcome::Closed:
                co_return false;
        }

        Response response = co_await route_safely(*router_, std::move(request));
        if (response.stream && !status_without_body(response.status)) {
            co_return co_await write_streamed(std::move(response), head, version, keep_alive);
        }
        response.stream.reset();
        co_return co_await write_whole(std::move(response), head, version, keep_alive);
    }

    net::awaitable<BodyOutcome> read_body(RequestParser& parser) {
        if (parser.is_done()) {
            co_return BodyOutcome::Complete;
        }
        // Beast reads no more than the buffer's free room at a time, and the
        // parser empties the buffer after each read: left at the few kilobytes
        // a request head needs, a large body would take one read (and one trip
        // through the event loop) per few kilobytes. The room is given back
        // once the body is in, so an idle keep-alive connection stays small.
        const bool widen = !parser.content_length() || *parser.content_length() > buffer_.capacity();
        if (widen) {
            buffer_.reserve(kBodyReadSize);
        }
        auto [ec, n] = co_await bhttp::async_read(stream_, buffer_, parser, kTuple);
        if (widen) {
            buffer_.shrink_to_fit();
        }
        if (!ec) {
            co_return BodyOutcome::Complete;
        }
        if (ec == bhttp::error::body_limit) {
            co_return BodyOutcome::TooLarge;
        }
        bool malformed =
            is_parse_error(ec) && ec != bhttp::error::partial_message && ec != bhttp::error::end_of_stream;
        co_return malformed ? BodyOutcome::Malformed : BodyOutcome::Closed;
    }

    net::awaitable<bool> write_whole(Response response, bool head, unsigned version, bool keep_alive) {
        beast::error_code ec;
        if (head || status_without_body(response.status)) {
            bhttp::response<bhttp::empty_body> out;
            fill_head(out, response, version, keep_alive);
            if (!status_without_body(response.status)) {
                out.content_length(response.body.size());
            }
            std::tie(ec, std::ignore) = co_await bhttp::async_write(stream_, out, kTuple);
        } else {
            const std::string head = head_bytes(response, version, keep_alive, response.body.size());
            const std::array<net::const_buffer, 2> buffers{net::buffer(head), net::buffer(response.body)};
            std::tie(ec, std::ignore) = co_await net::async_write(stream_, buffers, kTuple);
        }
        co_return !ec && keep_alive;
    }

    // The head as a GET would get it (chunked, no length), then for anything
    // but HEAD the chunks as the source yields them.
    net::awaitable<bool> write_streamed(Response response, bool head, unsigned version, bool keep_alive) {
        // An HTTP/1.0 client cannot take chunks: its answer ends when we close.
        const bool chunked = version >= 11;
        keep_alive = keep_alive && chunked;
        if (chunked && !head && response.stream->ready()) {
            // The first chunk is already here (a peer usually sends its head
            // and first event together): one write for both instead of two,
            // and the first event reaches the client a loop turn sooner.
            auto first = co_await write_head_with_first_item(response, version, keep_alive);
            if (first != PumpOutcome::Finished) {
                co_return false;
            }
        } else {
            bhttp::response<bhttp::empty_body> out;
            fill_head(out, response, version, keep_alive);
            if (chunked) {
                out.chunked(true);
            }
            bhttp::response_serializer<bhttp::empty_body> serializer(out);
            auto [ec, n] = co_await bhttp::async_write_header(stream_, serializer, kTuple);
            if (ec) {
                co_return false;
            }
            if (head) {
                co_return keep_alive;
            }
        }
        if (!response.stream) {
            co_return keep_alive;  // the source ended with its first item
        }

        using namespace net::experimental::awaitable_operators;
        auto result = co_await (pump(*response.stream, chunked) || client_gone());
        // Drop the source as soon as it is of no more use: for a relayed answer
        // this stops the transfer from the peer.
        response.stream.reset();
        if (result.index() == 1) {
            co_return false;
        }
        switch (std::get<0>(result)) {
            case PumpOutcome::Finished:
                co_return keep_alive;
            case PumpOutcome::SourceFailed:
                // Closing without the last chunk tells the client the answer is cut off.
                co_return false;
            case PumpOutcome::WriteFailed:
                co_return false;
        }
        co_return false;
    }

    // Writes the chunked head together with the source's first item, which is
    // already there: a chunk goes in the same write; the end adds the last
    // chunk and drops the source; a failure is logged and leaves the head
    // alone written. Finished means the pump may go on (unless the source was
    // dropped); anything else ends the connection.
    net::awaitable<PumpOutcome> write_head_with_first_item(Response& response, unsigned version, bool keep_alive) {
        const std::string head = head_bytes(response, version, keep_alive, std::nullopt);
        StreamItem item = co_await response.stream->next();
        beast::error_code ec;
        if (!item) {
            logging::logger(logging::kServerTarget).debug("Streamed body broke off: {}", item.error().display());
            std::tie(ec, std::ignore) = co_await net::async_write(stream_, net::buffer(head), kTuple);
            co_return PumpOutcome::SourceFailed;
        }
        if (!item->has_value()) {
            response.stream.reset();
            std::tie(ec, std::ignore) =
                co_await net::async_write(stream_, beast::buffers_cat(net::buffer(head), bhttp::make_chunk_last()), kTuple);
            co_return ec ? PumpOutcome::WriteFailed : PumpOutcome::Finished;
        }
        const std::string& chunk = **item;
        if (chunk.empty()) {
            std::tie(ec, std::ignore) = co_await net::async_write(stream_, net::buffer(head), kTuple);
        } else {
            std::tie(ec, std::ignore) = co_await net::async_write(
                stream_, beast::buffers_cat(net::buffer(head), bhttp::make_chunk(net::buffer(chunk))), kTuple);
        }
        co_return ec ? PumpOutcome::WriteFailed : PumpOutcome::Finished;
    }

    // Pulls one chunk, writes it, then pulls the next: a slow client slows the
    // pulls down instead of making us buffer. Never throws: the race with
    // client_gone() waits for one side to succeed, and a throwing pump would
    // leave it waiting for the client to close.
    net::awaitable<PumpOutcome> pump(BodyStream& source, bool chunked) {
        try {
            for (;;) {
                StreamItem item = co_await source.next();
                if (!item) {
                    logging::logger(logging::kServerTarget)
                        .debug("Streamed body broke off: {}", item.error().display());
                    co_return PumpOutcome::SourceFailed;
                }
                if (!item->has_value()) {
                    if (chunked) {
                        auto [ec, n] = co_await net::async_write(stream_, bhttp::make_chunk_last(), kTuple);
                        co_return ec ? PumpOutcome::WriteFailed : PumpOutcome::Finished;
                    }
                    co_return PumpOutcome::Finished;
                }
                const std::string& chunk = **item;
                if (chunk.empty()) {
                    continue;  // an empty chunk would read as the end
                }
                beast::error_code ec;
                if (chunked) {
                    std::tie(ec, std::ignore) =
                        co_await net::async_write(stream_, bhttp::make_chunk(net::buffer(chunk)), kTuple);
                } else {
                    std::tie(ec, std::ignore) = co_await net::async_write(stream_, net::buffer(chunk), kTuple);
                }
                if (ec) {
                    co_return PumpOutcome::WriteFailed;
                }
            }
        } catch (const std::exception& e) {
            logging::logger(logging::kServerTarget).debug("Streamed body broke off: {}", e.what());
        }
        co_return PumpOutcome::SourceFailed;
    }

    // Completes when the client closes or resets the connection while an answer
    // is streamed, so that the source is dropped without waiting for its next
    // chunk. Bytes of a pipelined request are left unread for the next parser.
    net::awaitable<void> client_gone() {
        auto& socket = stream_.socket();
        for (;;) {
            auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, kTuple);
            if (ec) {
                co_return;
            }
            // The reactor may report readiness that is already stale: the
            // bytes behind it were read with the request, and nothing is
            // there. Only an orderly close (a peek of 0 bytes) or a socket
            // error means the client left; no bytes yet means wait again.
            char byte = 0;
            const ssize_t peeked = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            if (peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                continue;
            }
            if (peeked <= 0) {
                co_return;
            }
            net::steady_timer forever(co_await net::this_coro::executor, net::steady_timer::time_point::max());
            co_await forever.async_wait(kTuple);
            co_return;
        }
    }

    net::awaitable<void> refuse(unsigned status, unsigned version) {
        Response response;
        response.status = status;
        co_await write_whole(std::move(response), false, version, false);
        co_await linger();
    }

    net::awaitable<void> linger() {
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        if (ec) {
            co_return;
        }
        stream_.expires_after(kLingerTime);
        std::vector<char> scratch(16 * 1024);
        std::size_t drained = 0;
        while (drained < kLingerBytes) {
            auto [rec, n] = co_await stream_.async_read_some(net::buffer(scratch), kTuple);
            if (rec) {
                break;
            }
            drained += n;
        }
        stream_.expires_never();
    }

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::shared_ptr<const Router> router_;
};

}  // namespace

net::awaitable<void> serve_http1(tcp::socket socket, std::string initial, std::shared_ptr<const Router> router) {
    Http1Session session(std::move(socket), std::move(initial), std::move(router));
    co_await session.run();
}

}  // namespace kestrune::http::detail
