// Cleartext HTTP/2 connections (prior knowledge) on nghttp2: bytes read from the
// socket are fed to nghttp2_session_mem_recv, and whatever nghttp2 has to say is
// taken from nghttp2_session_mem_send by one writer coroutine. Everything of one
// connection runs on its strand, so nghttp2 is never entered concurrently.

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <cstring>
#include <exception>
#include <unordered_map>
#include <vector>

#include "http/transport.h"
#include "logging/log.h"

namespace kestrune::http::detail {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// Awaiting with this token gives back the error code as part of a tuple instead of throwing, so
// every socket failure is handled as a value.
constexpr auto kTuple = net::as_tuple(net::use_awaitable);
// Size of the one buffer that run() reuses for every async_read_some on the socket.
constexpr std::size_t kReadSize = 16 * 1024;
// Frames are gathered up to this size before a write: nghttp2 hands them out one
// at a time, often only a few bytes long.
constexpr std::size_t kWriteBatch = 64 * 1024;
// Sent in the server's first SETTINGS frame from run(), which caps how many streams the client may
// have open at once.
constexpr std::uint32_t kMaxConcurrentStreams = 100;

// Completion handler for the spawned coroutines: a null exception_ptr means the coroutine ended
// normally, and anything thrown is logged instead of escaping.
void log_exception(std::exception_ptr failure) {
    if (!failure) {
        return;
    }
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        logging::logger(logging::kServerTarget).error("HTTP/2 task failed: {}", e.what());
    } catch (...) {
        logging::logger(logging::kServerTarget).error("HTTP/2 task failed");
    }
}

// Held by shared_ptr: run(), the writer, handle() and pull() each keep a shared_from_this()
// reference, so nghttp2 and the socket stay alive until the last task ends.
class Http2Session : public std::enable_shared_from_this<Http2Session> {
public:
    Http2Session(tcp::socket socket, std::shared_ptr<const Router> router)
        : socket_(std::move(socket)),
          router_(std::move(router)),
          write_signal_(socket_.get_executor(), net::steady_timer::time_point::max()) {
        // The callbacks object is only needed to create the session, which keeps its own copy, so
        // it is deleted straight after.
        nghttp2_session_callbacks* callbacks = nullptr;
        nghttp2_session_callbacks_new(&callbacks);
        nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &on_begin_headers);
        nghttp2_session_callbacks_set_on_header_callback(callbacks, &on_header);
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &on_frame_recv);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &on_data_chunk_recv);
        nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &on_stream_close);
        // `this` becomes nghttp2's user_data, which every static callback below casts back to the
        // session.
        nghttp2_session_server_new(&session_, callbacks, this);
        nghttp2_session_callbacks_del(callbacks);
    }

    ~Http2Session() { nghttp2_session_del(session_); }

    Http2Session(const Http2Session&) = delete;
    Http2Session& operator=(const Http2Session&) = delete;

    // `initial` holds bytes already received before this call; they are fed before the first
    // socket read so that no input is lost.
    net::awaitable<void> run(std::string initial) {
        const nghttp2_settings_entry settings[] = {
            {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
        };
        // Submitted before the writer starts, so the server's SETTINGS go out in the writer's
        // first batch.
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
        net::co_spawn(socket_.get_executor(), write_loop(shared_from_this()), &log_exception);

        // A false return from feed() means nghttp2 rejected the input; reading stops and the
        // writer decides when to close.
        if (feed(reinterpret_cast<const std::uint8_t*>(initial.data()), initial.size())) {
            std::vector<std::uint8_t> buffer(kReadSize);
            // closed_ is set by close(), which either this loop or the writer may call.
            while (!closed_) {
                auto [ec, n] = co_await socket_.async_read_some(net::buffer(buffer), kTuple);
                if (ec) {
                    close();
                    break;
                }
                if (!feed(buffer.data(), n)) {
                    break;
                }
            }
        }
    }

private:
    // Per-stream state in streams_, keyed by stream id: created when a request's HEADERS begin and
    // erased when nghttp2 reports the stream closed.
    struct Stream {
        Request request;
        // Counts name plus value bytes of the head; for example, a header "host" with a 10-byte
        // value adds 14.
        std::size_t header_bytes = 0;
        bool head_done = false;
        bool head_request = false;
        bool reads_body = false;
        // The request went to the router, or was answered by the transport
        // itself; what more the client sends is dropped.
        bool answered = false;
        // Response body still to hand to nghttp2: `data` from `offset` on, then,
        // unless `eof`, whatever `source` yields next.
        std::string data;
        std::size_t offset = 0;
        bool eof = false;
        // The source broke off: once what came before is out, reset the stream.
        bool failed = false;
        std::shared_ptr<BodyStream> source;
        // True while a pull is queued or running, so that on_read_body never queues a second pull
        // for the same stream.
        bool pulling = false;
        std::shared_ptr<net::cancellation_signal> pull_cancel;
    };

    // --- nghttp2 callbacks: they only record; starting coroutines is left to
    // the code around mem_recv and mem_send, outside nghttp2's call stack.

    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
        auto* self = static_cast<Http2Session*>(user_data);
        // Only request heads get an entry; try_emplace leaves an existing entry untouched.
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
            self->streams_.try_emplace(frame->hd.stream_id);
        }
        return 0;
    }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                         std::size_t name_length, const std::uint8_t* value, std::size_t value_length,
                         std::uint8_t, void* user_data) {
        auto* self = static_cast<Http2Session*>(user_data);
        auto it = self->streams_.find(frame->hd.stream_id);
        if (it == self->streams_.end() || it->second.head_done) {
            return 0;  // trailers carry nothing we use
        }
        Stream& stream = it->second;
        stream.header_bytes += name_length + value_length;
        if (stream.header_bytes > kHeaderLimit) {
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets this stream only
        }
        std::string_view key(reinterpret_cast<const char*>(name), name_length);
        std::string_view text(reinterpret_cast<const char*>(value), value_length);
        // Only :method and :path are kept from the pseudo-headers; others such as :authority are
        // dropped. HTTP/2 requires lower-case names, which matches the Header convention.
        if (key == ":method") {
            stream.request.method = std::string(text);
        } else if (key == ":path") {
            split_target(text, stream.request);
        } else if (!key.starts_with(':')) {
            stream.request.headers.push_back({std::string(key), std::string(text)});
        }
        return 0;
    }

    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
        auto* self = static_cast<Http2Session*>(user_data);
        const std::int32_t id = frame->hd.stream_id;
        // head_complete runs before request_complete, so a HEADERS frame that also carries
        // END_STREAM (a GET without body) has reads_body decided before it is queued for routing.
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
            self->head_complete(id);
        }
        if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
            (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
            self->request_complete(id);
        }
        return 0;
    }

    static int on_data_chunk_recv(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                                  std::size_t length, void* user_data) {
        auto* self = static_cast<Http2Session*>(user_data);
        auto it = self->streams_.find(id);
        // Unwanted data is dropped but 0 is still returned, so nghttp2 treats the bytes as
        // consumed and keeps the connection going.
        if (it == self->streams_.end() || it->second.answered || !it->second.reads_body) {
            return 0;
        }
        Stream& stream = it->second;
        // Once the limit is crossed the stream is marked answered, so later DATA and the
        // END_STREAM are ignored and the request is never routed.
        if (stream.request.body.size() + length > Router::kBodyLimit) {
            self->answer_too_large(id, stream);
            return 0;
        }
        stream.request.body.append(reinterpret_cast<const char*>(data), length);
        return 0;
    }

    static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user_data) {
        auto* self = static_cast<Http2Session*>(user_data);
        auto it = self->streams_.find(id);
        if (it != self->streams_.end()) {
            // The client reset the stream or it ended: stop waiting for a
            // chunk nobody will read, and drop the source.
            if (it->second.pull_cancel) {
                // Terminal cancellation aborts a next() that pull() is waiting on; erasing the
                // entry then drops the stream's reference to the source.
                it->second.pull_cancel->emit(net::cancellation_type::terminal);
            }
            self->streams_.erase(it);
        }
        return 0;
    }

    // nghttp2 calls this when it may send DATA on the stream; it serves buffered bytes first, then
    // signals end, failure, or defers until the next chunk is pulled.
    static ssize_t on_read_body(nghttp2_session*, std::int32_t id, std::uint8_t* buffer, std::size_t length,
                                std::uint32_t* flags, nghttp2_data_source*, void* user_data) {
        auto* self = static_cast<Http2Session*>(user_data);
        auto it = self->streams_.find(id);
        if (it == self->streams_.end()) {
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        }
        Stream& stream = it->second;
        if (stream.offset < stream.data.size()) {
            // At most what nghttp2 offers: with 40000 bytes buffered and 16384 offered per call,
            // the calls return 16384, 16384 and 7232, and only the third can set EOF.
            std::size_t n = std::min(length, stream.data.size() - stream.offset);
            std::memcpy(buffer, stream.data.data() + stream.offset, n);
            stream.offset += n;
            if (stream.offset == stream.data.size()) {
                stream.data.clear();
                stream.offset = 0;
                if (stream.eof) {
                    *flags |= NGHTTP2_DATA_FLAG_EOF;
                }
            }
            return static_cast<ssize_t>(n);
        }
        // Covers a source that ended after its last chunk was fully handed over: EOF is sent with
        // an empty DATA frame.
        if (stream.eof) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
            return 0;
        }
        if (stream.failed) {
            // nghttp2 answers this with RST_STREAM (INTERNAL_ERROR): a reset,
            // not an end, so the client cannot take the cut-off answer for a
            // complete one.
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        }
        // The previous chunk is handed over; only now is the next one pulled.
        if (!stream.pulling) {
            stream.pulling = true;
            // Queued rather than started here; start_pulls() runs after mem_send returns, outside
            // this callback.
            self->pending_pulls_.push_back(id);
        }
        // The stream's DATA stays suspended until pulled() calls nghttp2_session_resume_data.
        return NGHTTP2_ERR_DEFERRED;
    }

    // --- request side

    void head_complete(std::int32_t id) {
        auto it = streams_.find(id);
        if (it == streams_.end()) {
            return;
        }
        Stream& stream = it->second;
        stream.head_done = true;
        stream.head_request = stream.request.method == "HEAD";
        // The router decides from the head alone whether the body is kept; otherwise
        // on_data_chunk_recv drops it.
        stream.reads_body = router_->reads_body(stream.request);
        if (stream.reads_body) {
            auto declared = find_header(stream.request.headers, "content-length");
            std::uint64_t length = 0;
            // A value that fails to parse leaves length at 0, so nothing is refused and the
            // reservation is empty; a value such as 5000000000 above the limit is answered at
            // once.
            if (declared && std::from_chars(declared->data(), declared->data() + declared->size(), length).ec ==
                                std::errc{} &&
                length > Router::kBodyLimit) {
                answer_too_large(id, stream);
            } else if (declared) {
                // One allocation for a declared length instead of growing by doubling.
                stream.request.body.reserve(static_cast<std::size_t>(length));
            }
        }
    }

    // Frees any body already collected; marking the stream answered keeps request_complete from
    // routing it as well.
    void answer_too_large(std::int32_t id, Stream& stream) {
        stream.answered = true;
        stream.request.body.clear();
        stream.request.body.shrink_to_fit();
        submit(id, stream, router_->too_large(stream.request));
    }

    // Only queued: feed() spawns the handler after mem_recv returns, since callbacks must not
    // start coroutines.
    void request_complete(std::int32_t id) {
        auto it = streams_.find(id);
        if (it == streams_.end() || it->second.answered) {
            return;
        }
        it->second.answered = true;
        pending_requests_.push_back(id);
    }

    // Feeds received bytes to nghttp2, then starts what its callbacks asked for.
    // False when the connection can take no more input.
    bool feed(const std::uint8_t* data, std::size_t size) {
        ssize_t consumed = nghttp2_session_mem_recv(session_, data, size);
        // Requests completed by this input are started even when mem_recv failed, as the check on
        // `consumed` comes after; std::exchange empties the queue before spawning.
        for (std::int32_t id : std::exchange(pending_requests_, {})) {
            auto it = streams_.find(id);
            if (it != streams_.end()) {
                // The request is moved out, but the stream entry remains to carry the response.
                net::co_spawn(socket_.get_executor(),
                              handle(shared_from_this(), id, std::move(it->second.request)), &log_exception);
            }
        }
        start_pulls();
        // Wakes the writer for whatever nghttp2 queued while reading, such as SETTINGS
        // acknowledgements, window updates or a too-large answer.
        request_write();
        if (consumed < 0) {
            logging::logger(logging::kServerTarget)
                .debug("HTTP/2 connection failed: {}", nghttp2_strerror(static_cast<int>(consumed)));
            // Let the writer send what nghttp2 still has (a GOAWAY), then close.
            reading_stopped_ = true;
            return false;
        }
        return true;
    }

    // Holds its own reference to the session because routing may outlast the connection.
    static net::awaitable<void> handle(std::shared_ptr<Http2Session> self, std::int32_t id, Request request) {
        Response response = co_await route_safely(*self->router_, std::move(request));
        if (self->closed_) {
            co_return;
        }
        auto it = self->streams_.find(id);
        if (it == self->streams_.end()) {
            co_return;  // the client reset the stream meanwhile
        }
        self->submit(id, it->second, std::move(response));
        self->request_write();
    }

    // --- response side

    void submit(std::int32_t id, Stream& stream, Response response) {
        // A HEAD answer still gets the content-length a GET would have, but no body; a status
        // without body gets neither.
        const bool bodiless = stream.head_request || status_without_body(response.status);
        Headers head;
        head.reserve(response.headers.size() + 2);
        // Pseudo-headers must precede regular ones in HTTP/2, so :status goes first.
        head.push_back({":status", std::to_string(response.status)});
        for (auto& header : response.headers) {
            if (forwardable_header(header)) {
                // Values are moved out of the response, which is not read again; names are
                // lower-cased because HTTP/2 forbids upper-case names.
                head.push_back({to_lower(header.name), std::move(header.value)});
            }
        }
        if (!response.stream && !status_without_body(response.status)) {
            head.push_back({"content-length", std::to_string(response.body.size())});
        }
        std::vector<nghttp2_nv> nva;
        nva.reserve(head.size());
        for (auto& header : head) {
            // The entries point into `head`, which lives until nghttp2_submit_response returns;
            // without no-copy flags nghttp2 copies names and values.
            nva.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(header.name.data()),
                                     reinterpret_cast<std::uint8_t*>(header.value.data()), header.name.size(),
                                     header.value.size(), NGHTTP2_NV_FLAG_NONE});
        }

        nghttp2_data_provider provider{};
        provider.read_callback = &on_read_body;
        const nghttp2_data_provider* body = nullptr;
        // A streamed body starts with eof false, so the first read callback defers and queues a
        // pull; a whole body is served from `data` with eof already set.
        if (!bodiless && response.stream) {
            stream.source = std::move(response.stream);
            stream.eof = false;
            body = &provider;
        } else if (!bodiless && !response.body.empty()) {
            stream.data = std::move(response.body);
            stream.offset = 0;
            stream.eof = true;
            body = &provider;
        }
        // With a null provider nghttp2 ends the stream with the HEADERS frame itself.
        int rv = nghttp2_submit_response(session_, id, nva.data(), nva.size(), body);
        if (rv != 0) {
            logging::logger(logging::kServerTarget).debug("HTTP/2 response not sent: {}", nghttp2_strerror(rv));
            stream.source.reset();
            stream.data.clear();
        }
    }

    // Called from feed() and after each mem_send batch, both outside nghttp2's callbacks.
    void start_pulls() {
        for (std::int32_t id : std::exchange(pending_pulls_, {})) {
            auto it = streams_.find(id);
            // Skips streams that closed or whose source was already dropped after the pull was
            // queued.
            if (it == streams_.end() || !it->second.source) {
                continue;
            }
            Stream& stream = it->second;
            // A fresh signal per pull; the completion handler keeps it alive for
            // as long as the slot bound to it may be used.
            auto cancel = std::make_shared<net::cancellation_signal>();
            stream.pull_cancel = cancel;
            // The coroutine gets its own reference to the source, so erasing the stream cannot
            // destroy it mid-call.
            net::co_spawn(socket_.get_executor(), pull(shared_from_this(), id, stream.source),
                          net::bind_cancellation_slot(cancel->slot(), [cancel](std::exception_ptr failure) {
                              log_exception(failure);
                          }));
        }
    }

    // An exception from next(), including one raised by cancellation, becomes a body error item,
    // so pulled() treats it as the source breaking off.
    static net::awaitable<void> pull(std::shared_ptr<Http2Session> self, std::int32_t id,
                                     std::shared_ptr<BodyStream> source) {
        StreamItem item;
        try {
            item = co_await source->next();
        } catch (const std::exception& e) {
            item = error::ClientError(error::ClientError::Kind::Body, e.what());
        }
        // This coroutine's reference is dropped before pulled(), which may release the stream's
        // own reference as well.
        source.reset();
        self->pulled(id, std::move(item));
    }

    void pulled(std::int32_t id, StreamItem item) {
        if (closed_) {
            return;
        }
        auto it = streams_.find(id);
        if (it == streams_.end()) {
            return;
        }
        Stream& stream = it->second;
        stream.pulling = false;
        stream.pull_cancel.reset();
        if (!item) {
            logging::logger(logging::kServerTarget).debug("Streamed body broke off: {}", item.error().display());
            stream.source.reset();
            // Submitting the reset here could overtake frames still queued in
            // nghttp2 (even the response head); the read callback resets the
            // stream in order instead.
            stream.failed = true;
        } else if (item->has_value()) {
            // `data` is empty here, because on_read_body defers only once the buffer is drained;
            // an empty chunk therefore leads to another deferral and another pull.
            stream.data = std::move(**item);
            stream.offset = 0;
        } else {
            stream.source.reset();
            stream.eof = true;
        }
        // Resuming lets nghttp2 call on_read_body again, which picks up the new data, the end or
        // the failure.
        nghttp2_session_resume_data(session_, id);
        request_write();
    }

    // --- connection

    void request_write() {
        // cancel() only wakes a writer that is already waiting; the flag makes a writer that is
        // busy writing skip its next wait.
        write_requested_ = true;
        write_signal_.cancel();
    }

    // Runs the writer with its own reference, so the session outlives run() while frames remain to
    // send.
    static net::awaitable<void> write_loop(std::shared_ptr<Http2Session> self) { co_await self->writes(); }

    net::awaitable<void> writes() {
        std::string out;
        while (!closed_) {
            out.clear();
            // Frames are gathered until at least kWriteBatch bytes or until nghttp2 has nothing
            // more; the last frame can take a batch past the limit.
            while (out.size() < kWriteBatch) {
                const std::uint8_t* data = nullptr;
                ssize_t n = nghttp2_session_mem_send(session_, &data);
                if (n < 0) {
                    logging::logger(logging::kServerTarget)
                        .debug("HTTP/2 connection failed: {}", nghttp2_strerror(static_cast<int>(n)));
                    close();
                    co_return;
                }
                if (n == 0) {
                    break;
                }
                out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
            }
            // on_read_body runs inside mem_send and may have queued pulls, so they are started
            // before the write.
            start_pulls();
            if (!out.empty()) {
                auto [ec, n] = co_await net::async_write(socket_, net::buffer(out), kTuple);
                if (ec) {
                    close();
                    co_return;
                }
                // A finished write may let nghttp2 produce more frames, so the loop polls again
                // without waiting.
                continue;
            }
            // Closes once everything is sent after input failed, or when nghttp2 wants neither to
            // read nor to write, for example after a GOAWAY exchange.
            if (reading_stopped_ ||
                (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0)) {
                close();
                co_return;
            }
            if (!write_requested_) {
                // The timer expires at time_point::max, so only cancel() ends this wait; its error
                // code is ignored.
                co_await write_signal_.async_wait(kTuple);
            }
            write_requested_ = false;
        }
    }

    // Runs at most once: the shutdown makes run()'s pending read fail, cancelling the timer wakes
    // the writer to see closed_, and clearing streams_ drops every body source.
    void close() {
        if (closed_) {
            return;
        }
        closed_ = true;
        boost::system::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
        write_signal_.cancel();
        for (auto& [id, stream] : streams_) {
            if (stream.pull_cancel) {
                stream.pull_cancel->emit(net::cancellation_type::terminal);
            }
        }
        streams_.clear();
    }

    tcp::socket socket_;
    std::shared_ptr<const Router> router_;
    nghttp2_session* session_ = nullptr;
    std::unordered_map<std::int32_t, Stream> streams_;
    // Both queues are filled inside nghttp2 callbacks and drained outside them by feed(),
    // start_pulls() and writes().
    std::vector<std::int32_t> pending_requests_;
    std::vector<std::int32_t> pending_pulls_;
    // Wakes the writer: cancelled whenever nghttp2 may have something to send.
    net::steady_timer write_signal_;
    bool write_requested_ = false;
    // Set when mem_recv fails; the writer then sends what nghttp2 still has and closes.
    bool reading_stopped_ = false;
    bool closed_ = false;
};

}  // namespace

// The session must be owned by a shared_ptr, because run() calls shared_from_this() to spawn the
// writer.
net::awaitable<void> serve_http2(tcp::socket socket, std::string initial, std::shared_ptr<const Router> router) {
    auto session = std::make_shared<Http2Session>(std::move(socket), std::move(router));
    co_await session->run(std::move(initial));
}

}  // namespace kestrune::http::detail
