/*
 * Implements the outgoing HTTP client on curl's multi interface, driven by an Asio strand. send()
 * validates the request, creates a Transfer with its body stream, and suspends until the response
 * head arrives. The Transfer is started on the multi's strand, where curl's header and write
 * callbacks parse the head and buffer body bytes. The consumer pulls buffered chunks through the
 * stream, meeting the strand under the Transfer's mutex. curl is paused when the buffer reaches
 * its limit and resumed after the next pull. Destroying the stream abandons the transfer and
 * removes it from curl.
 */
#include "http/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/async_result.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>

#include "http/curl_multi.h"

namespace kestrune::http {

namespace {

namespace asio = boost::asio;
using error::ClientError;
using detail::CurlMulti;

// A suspended consumer, resumed once on its own executor. Holding it keeps that
// executor's work count up so its event loop does not run dry meanwhile.
template <class Value>
class Resumer {
public:
    // An empty Resumer means nobody is waiting; the shared code tests it to choose between
    // resuming a consumer and storing the result.
    Resumer() = default;
    template <class Handler>
    explicit Resumer(Handler handler) : impl_(std::make_unique<Impl<Handler>>(std::move(handler))) {}

    explicit operator bool() const { return impl_ != nullptr; }

    // Moves the impl out before calling it, so the Resumer is empty afterwards. It must be
    // non-empty when called, and each waiter is resumed at most once.
    void resume(Value value) {
        auto impl = std::move(impl_);
        impl->resume(std::move(value));
    }

private:
    struct Base {
        virtual ~Base() = default;
        virtual void resume(Value value) = 0;
    };

    template <class Handler>
    struct Impl final : Base {
        // The work guard is taken from the handler's associated executor, so that event loop keeps
        // running for as long as the consumer stays suspended.
        explicit Impl(Handler h) : handler(std::move(h)), work(asio::make_work_guard(handler)) {}
        void resume(Value value) override {
            auto executor = work.get_executor();
            // Deferred, not posted: the resumption is a continuation of the
            // curl step running now, so this thread runs it next instead of
            // waking another thread for it (a futex and an epoll interrupt per
            // hand-over otherwise).
            asio::defer(executor, [h = std::move(handler), v = std::move(value)]() mutable { std::move(h)(std::move(v)); });
            // The guard is released only after defer has queued the handler, and the queued
            // handler itself keeps the executor busy until it runs.
            work.reset();
        }
        Handler handler;
        asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
    };

    std::unique_ptr<Base> impl_;
};

// Status and headers of the final response head; status stays 0 when no status line could be
// parsed.
struct Head {
    unsigned status = 0;
    Headers headers;
};
using HeadResult = boost::system::result<Head, ClientError>;

// Shared by every Transfer of one client. buffered is the sum of body bytes currently held in all
// their buffers; peak is the largest single Transfer buffer seen so far.
struct BodyCounters {
    std::atomic<std::size_t> buffered{0};
    std::atomic<std::size_t> peak{0};

    void note_peak(std::size_t held) {
        auto seen = peak.load(std::memory_order_relaxed);
        // On failure compare_exchange_weak reloads seen, so the loop ends as soon as peak is at
        // least held, whichever thread raised it.
        while (held > seen && !peak.compare_exchange_weak(seen, held, std::memory_order_relaxed)) {
        }
    }
};

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    // Trailing CR and LF are stripped as well, because curl passes header lines together with
    // their line ending.
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

// Accepts only letters, digits and the listed specials; an empty method or header name fails.
bool is_token(std::string_view text) {
    constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
    return !text.empty() && std::all_of(text.begin(), text.end(), [&](unsigned char c) {
        return std::isalnum(c) != 0 || kSpecials.find(static_cast<char>(c)) != std::string_view::npos;
    });
}

// Rejects CR, LF and NUL, which would split or cut short the header line curl sends.
bool is_field_value(std::string_view text) {
    return std::none_of(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

const char* curl_code_name(CURLcode code) {
    switch (code) {
#define KESTRUNE_CURL_CODE(name) \
    case name:                   \
        return #name;
        KESTRUNE_CURL_CODE(CURLE_OK)
        KESTRUNE_CURL_CODE(CURLE_UNSUPPORTED_PROTOCOL)
        KESTRUNE_CURL_CODE(CURLE_FAILED_INIT)
        KESTRUNE_CURL_CODE(CURLE_URL_MALFORMAT)
        KESTRUNE_CURL_CODE(CURLE_COULDNT_RESOLVE_PROXY)
        KESTRUNE_CURL_CODE(CURLE_COULDNT_RESOLVE_HOST)
        KESTRUNE_CURL_CODE(CURLE_COULDNT_CONNECT)
        KESTRUNE_CURL_CODE(CURLE_WEIRD_SERVER_REPLY)
        KESTRUNE_CURL_CODE(CURLE_HTTP2)
        KESTRUNE_CURL_CODE(CURLE_PARTIAL_FILE)
        KESTRUNE_CURL_CODE(CURLE_WRITE_ERROR)
        KESTRUNE_CURL_CODE(CURLE_READ_ERROR)
        KESTRUNE_CURL_CODE(CURLE_OUT_OF_MEMORY)
        KESTRUNE_CURL_CODE(CURLE_OPERATION_TIMEDOUT)
        KESTRUNE_CURL_CODE(CURLE_RANGE_ERROR)
        KESTRUNE_CURL_CODE(CURLE_SSL_CONNECT_ERROR)
        KESTRUNE_CURL_CODE(CURLE_ABORTED_BY_CALLBACK)
        KESTRUNE_CURL_CODE(CURLE_BAD_FUNCTION_ARGUMENT)
        KESTRUNE_CURL_CODE(CURLE_INTERFACE_FAILED)
        KESTRUNE_CURL_CODE(CURLE_TOO_MANY_REDIRECTS)
        KESTRUNE_CURL_CODE(CURLE_GOT_NOTHING)
        KESTRUNE_CURL_CODE(CURLE_SSL_ENGINE_NOTFOUND)
        KESTRUNE_CURL_CODE(CURLE_SSL_ENGINE_SETFAILED)
        KESTRUNE_CURL_CODE(CURLE_SEND_ERROR)
        KESTRUNE_CURL_CODE(CURLE_RECV_ERROR)
        KESTRUNE_CURL_CODE(CURLE_SSL_CERTPROBLEM)
        KESTRUNE_CURL_CODE(CURLE_SSL_CIPHER)
        KESTRUNE_CURL_CODE(CURLE_PEER_FAILED_VERIFICATION)
        KESTRUNE_CURL_CODE(CURLE_BAD_CONTENT_ENCODING)
        KESTRUNE_CURL_CODE(CURLE_SEND_FAIL_REWIND)
        KESTRUNE_CURL_CODE(CURLE_SSL_ENGINE_INITFAILED)
        KESTRUNE_CURL_CODE(CURLE_SSL_CACERT_BADFILE)
        KESTRUNE_CURL_CODE(CURLE_SSL_SHUTDOWN_FAILED)
        KESTRUNE_CURL_CODE(CURLE_AGAIN)
        KESTRUNE_CURL_CODE(CURLE_SSL_CRL_BADFILE)
        KESTRUNE_CURL_CODE(CURLE_SSL_ISSUER_ERROR)
        KESTRUNE_CURL_CODE(CURLE_CHUNK_FAILED)
        KESTRUNE_CURL_CODE(CURLE_SSL_PINNEDPUBKEYNOTMATCH)
        KESTRUNE_CURL_CODE(CURLE_SSL_INVALIDCERTSTATUS)
        KESTRUNE_CURL_CODE(CURLE_HTTP2_STREAM)
        KESTRUNE_CURL_CODE(CURLE_RECURSIVE_API_CALL)
        KESTRUNE_CURL_CODE(CURLE_PROXY)
        KESTRUNE_CURL_CODE(CURLE_SSL_CLIENTCERT)
        KESTRUNE_CURL_CODE(CURLE_UNRECOVERABLE_POLL)
#undef KESTRUNE_CURL_CODE
        default:
            // Codes not listed above print this placeholder in the debug detail.
            return "CURLE_?";
    }
}

// Failures that happen before a connection is usable: name resolution, TCP connect, proxy, and TLS
// setup or certificate problems. make_error maps them to Kind::Connect, but only when no head has
// arrived yet.
bool is_connect_failure(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_CLIENTCERT:
        case CURLE_PROXY:
            return true;
        default:
            return false;
    }
}

// Turns curl's outcome into the client's error value. `head_received` tells a
// failure of the request from one while reading the body.
ClientError make_error(CURL* easy, CURLcode code, std::string_view error_buffer, bool head_received,
                       const std::string& url) {
    ClientError::Kind kind = ClientError::Kind::Request;
    if (code == CURLE_OPERATION_TIMEDOUT) {
        // Zero pre-transfer time: the connection (TCP and TLS) was never ready.
        curl_off_t pretransfer = 0;
        curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
        // For example, a timeout while the TLS handshake is still running leaves pretransfer at 0
        // and gives ConnectTimeout. A timeout after the head, or after the connection was ready,
        // gives Timeout.
        kind = (!head_received && pretransfer == 0) ? ClientError::Kind::ConnectTimeout : ClientError::Kind::Timeout;
    } else if (code == CURLE_BAD_CONTENT_ENCODING) {
        kind = ClientError::Kind::Decode;
    } else if (head_received) {
        kind = ClientError::Kind::Body;
    } else if (is_connect_failure(code)) {
        kind = ClientError::Kind::Connect;
    }

    std::string text;
    if (kind == ClientError::Kind::Decode) {
        text = "error decoding response body from url (" + url + ")";
    } else if (head_received) {
        text = "error reading response body from url (" + url + ")";
    } else {
        text = "error sending request for url (" + url + ")";
    }

    // The causes are curl's generic text for the code, then the specific error buffer if it says
    // something different, then the OS error text unless the buffer already contains it.
    std::vector<std::string> causes;
    causes.emplace_back(curl_easy_strerror(code));
    error_buffer = trim(error_buffer);
    if (!error_buffer.empty() && error_buffer != causes.front()) {
        causes.emplace_back(error_buffer);
    }
    long os_errno = 0;
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
    if (os_errno != 0) {
        auto os_text = std::generic_category().message(static_cast<int>(os_errno));
        if (error_buffer.find(os_text) == std::string_view::npos) {
            causes.push_back(std::move(os_text));
        }
    }

    // The detail reads "curl code <number> <name>; url <url>", with "; os errno <n>" appended when
    // curl recorded an OS error.
    std::string detail = "curl code " + std::to_string(static_cast<int>(code)) + " " + curl_code_name(code) +
                         "; url " + url;
    if (os_errno != 0) {
        detail += "; os errno " + std::to_string(os_errno);
    }
    return ClientError(kind, std::move(text), std::move(causes), std::move(detail));
}

// One request in flight. curl's callbacks and the `strand only` members run on
// the multi's strand; the consumer (send() and the body stream) may be on any
// thread and meets the strand side under mutex_.
class Transfer final : public detail::CurlTransfer {
public:
    Transfer(ClientRequest request, std::shared_ptr<const ClientOptions> options,
             std::shared_ptr<BodyCounters> counters)
        : request_(std::move(request)), options_(std::move(options)), counters_(std::move(counters)) {}

    // Takes any bytes still buffered out of the shared count, so abandoned or unread transfers do
    // not leave buffered inflated.
    ~Transfer() override {
        if (header_list_ != nullptr) {
            curl_slist_free_all(header_list_);
        }
        counters_->buffered.fetch_sub(buffer_.size(), std::memory_order_relaxed);
    }

    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    // --- strand only ---

    // The handle while the transfer is inside curl, else null.
    CURL* easy() const { return easy_; }
    bool abandoned() const { return abandoned_; }
    // The consumer is gone: returns the handle to take out of curl, if any.
    CURL* abandon() {
        // Once abandoned, start() never hands the transfer to curl. The returned handle is
        // non-null only while the transfer is inside curl.
        abandoned_ = true;
        return std::exchange(easy_, nullptr);
    }

    // Sets every option for this request. An error leaves the handle reusable.
    std::optional<ClientError> configure(CURL* easy) {
        // rc keeps the first failure; every later set becomes a no-op, so the reported error is
        // the first one that occurred.
        CURLcode rc = CURLE_OK;
        auto set = [&](CURLoption option, auto value) {
            if (rc == CURLE_OK) {
                rc = curl_easy_setopt(easy, option, value);
            }
        };
        set(CURLOPT_URL, request_.url.c_str());
        set(CURLOPT_PROTOCOLS_STR, "http,https");
        set(CURLOPT_NOSIGNAL, 1L);
        set(CURLOPT_PRIVATE, static_cast<void*>(this));
        set(CURLOPT_ERRORBUFFER, error_buffer_.data());
        set(CURLOPT_HEADERFUNCTION, &Transfer::header_callback);
        set(CURLOPT_HEADERDATA, static_cast<void*>(this));
        set(CURLOPT_WRITEFUNCTION, &Transfer::write_callback);
        set(CURLOPT_WRITEDATA, static_cast<void*>(this));
        set(CURLOPT_TIMEOUT_MS, static_cast<long>(options_->timeout.count()));
        set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_->connect_timeout.count()));
        set(CURLOPT_MAXAGE_CONN, static_cast<long>(options_->idle_timeout.count()));
        set(CURLOPT_TCP_KEEPALIVE, 1L);
        set(CURLOPT_TCP_KEEPIDLE, static_cast<long>(options_->keepalive.count()));
        set(CURLOPT_TCP_KEEPINTVL, static_cast<long>(options_->keepalive.count()));
        set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
        // A proxy's CONNECT answer is not the response.
        set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

        // With a body, curl sends it with its exact size, and a method other than POST overrides
        // the verb. A POST without a body sends an explicit zero-length body.
        const std::string& method = request_.method;
        if (request_.body) {
            set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.body->size()));
            set(CURLOPT_POSTFIELDS, request_.body->data());
            if (method != "POST") {
                set(CURLOPT_CUSTOMREQUEST, method.c_str());
            }
        } else if (method == "GET") {
            set(CURLOPT_HTTPGET, 1L);
        } else if (method == "HEAD") {
            set(CURLOPT_NOBODY, 1L);
        } else if (method == "POST") {
            set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
            set(CURLOPT_POSTFIELDS, "");
        } else {
            set(CURLOPT_CUSTOMREQUEST, method.c_str());
        }

        // These flags record, case-insensitively, which headers the caller set, so curl's defaults
        // are suppressed or supplied only where the caller left them out.
        bool has_user_agent = false;
        bool has_content_type = false;
        bool has_expect = false;
        for (const auto& header : request_.headers) {
            const auto name = lower(header.name);
            has_user_agent = has_user_agent || name == "user-agent";
            has_content_type = has_content_type || name == "content-type";
            has_expect = has_expect || name == "expect";
            // "name:" would tell curl to drop the header; "name;" sends it empty.
            append_header(header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
        }
        // curl's own additions that the caller did not ask for: a form content
        // type on bodies and a 100-continue handshake on large ones.
        if ((request_.body || method == "POST") && !has_content_type) {
            append_header("Content-Type:");
        }
        if (!has_expect) {
            append_header("Expect:");
        }
        set(CURLOPT_HTTPHEADER, header_list_);
        // The default agent applies only when the caller sent no User-Agent and the configured
        // default is non-empty.
        if (!has_user_agent && !options_->default_user_agent.empty()) {
            set(CURLOPT_USERAGENT, options_->default_user_agent.c_str());
        }

        // A null list means every append failed, and this is reported as out of memory. A single
        // failed append only drops that one line.
        if (rc != CURLE_OK || header_list_ == nullptr) {
            return make_error(easy, rc == CURLE_OK ? CURLE_OUT_OF_MEMORY : rc, {}, false, request_.url);
        }
        // easy_ is set only on success, so a failed configure leaves the transfer outside curl and
        // start() cleans up the handle.
        easy_ = easy;
        return std::nullopt;
    }

    // The transfer could not be started.
    void fail(ClientError error) {
        // A failure before start is delivered as the head result, which ends send() with that
        // error.
        publish_head(std::move(error));
    }

    // Runs on the strand once curl is done with the handle. On success, a response whose head end
    // was never seen is completed here from curl's response code, before the end of the body is
    // published.
    void on_done(CURL* easy, CURLcode code) override {
        easy_ = nullptr;
        if (code == CURLE_OK) {
            if (!head_complete_) {
                long status = 0;
                curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
                status_ = static_cast<unsigned>(status);
                complete_head();
            }
            finish(std::nullopt);
            return;
        }
        auto error = make_error(easy, code, error_buffer_.data(), head_complete_, request_.url);
        // A failure before the head ends send() with that error and drops its stream, so no body
        // end is published.
        if (!head_complete_) {
            head_complete_ = true;
            publish_head(std::move(error));
            return;
        }
        finish(std::move(error));
    }

    // --- any thread ---

    void await_head(Resumer<HeadResult> waiter) {
        // Either hands over a head the strand has already published, or stores the waiter for
        // publish_head; the mutex ensures exactly one of these two paths delivers it.
        std::unique_lock lock(mutex_);
        if (head_) {
            auto head = std::move(*head_);
            head_.reset();
            lock.unlock();
            waiter.resume(std::move(head));
            return;
        }
        head_waiter_ = std::move(waiter);
    }

    struct Pulled {
        std::optional<StreamItem> item;
        bool resume_transfer = false;  // curl was paused and may go on now
    };

    // Whether pull() would return an item.
    bool ready() const {
        std::lock_guard lock(mutex_);
        // True whenever pull would deliver data, the stored error or the end-of-body marker.
        return !buffer_.empty() || error_ || finished_;
    }

    // The next body item if there is one; otherwise `waiter`, when given, is
    // kept and resumed when one comes.
    Pulled pull(Resumer<StreamItem>* waiter) {
        std::lock_guard lock(mutex_);
        Pulled pulled;
        // The whole buffer goes out as one chunk, so chunk sizes follow the consumer's pace rather
        // than curl's individual writes.
        if (!buffer_.empty()) {
            std::string chunk;
            chunk.swap(buffer_);
            counters_->buffered.fetch_sub(chunk.size(), std::memory_order_relaxed);
            // Emptying the buffer lets a paused transfer continue; the caller asks the strand to
            // resume curl after the lock is released.
            pulled.resume_transfer = std::exchange(paused_, false);
            pulled.item.emplace(std::optional<std::string>(std::move(chunk)));
        } else if (error_) {
            pulled.item.emplace(*error_);
        } else if (finished_) {
            // An empty optional marks the end of the body. error_ and finished_ are never cleared,
            // so every later pull returns the same final item.
            pulled.item.emplace(std::optional<std::string>());
        } else if (waiter != nullptr) {
            body_waiter_ = std::move(*waiter);
        }
        return pulled;
    }

private:
    // The whole line is always reported as consumed, so parsing never aborts the transfer.
    static std::size_t header_callback(char* data, std::size_t size, std::size_t count, void* self) {
        static_cast<Transfer*>(self)->on_header_line(std::string_view(data, size * count));
        return size * count;
    }

    static std::size_t write_callback(char* data, std::size_t size, std::size_t count, void* self) {
        return static_cast<Transfer*>(self)->on_body(data, size * count);
    }

    void append_header(const std::string& line) {
        // When an append fails, the previous list is kept and only that line is lost.
        if (auto* list = curl_slist_append(header_list_, line.c_str())) {
            header_list_ = list;
        }
    }

    void on_header_line(std::string_view line) {
        if (head_complete_) {
            return;  // trailers of a chunked body
        }
        if (line.starts_with("HTTP/")) {
            // A new head begins: after an interim 1xx head, start over.
            status_ = 0;
            headers_.clear();
            const auto space = line.find(' ');
            if (space != std::string_view::npos) {
                unsigned status = 0;
                // Reads the three characters after the first space, and any non-digit resets the
                // value. For example, "HTTP/1.1 204 No Content" gives 204 and "HTTP/2 20x" gives
                // 0.
                for (char c : line.substr(space + 1, 3)) {
                    status = std::isdigit(static_cast<unsigned char>(c)) != 0 ? status * 10 + (c - '0') : 0;
                }
                status_ = status;
            }
            return;
        }
        if (trim(line).empty()) {
            // The blank line completes the head unless it closes an interim 1xx head. A status of
            // 0 from an unparsable status line also completes it.
            if (status_ >= 200 || status_ < 100) {
                complete_head();
            }
            return;
        }
        // A line that starts with whitespace continues the previous header's value and is joined
        // to it with a single space; with no previous header it is dropped.
        if (line.front() == ' ' || line.front() == '\t') {
            if (!headers_.empty()) {
                headers_.back().value += ' ';
                headers_.back().value += trim(line);
            }
            return;
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) {
            return;
        }
        // Names are lowercased and both parts trimmed; for example, "Content-Type:
        // text/plain\r\n" becomes content-type with the value text/plain.
        headers_.push_back(Header{lower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
    }

    std::size_t on_body(const char* data, std::size_t size) {
        // Body data means the head is over, so the head is published here if no blank line has
        // done so yet.
        if (!head_complete_) {
            complete_head();
        }
        if (size == 0) {
            return 0;
        }
        std::unique_lock lock(mutex_);
        // The check happens before appending, so a buffer can exceed the limit by up to one write.
        // For example, with a 64 KiB limit and 60 KiB buffered, a 16 KiB write is still taken,
        // giving 76 KiB, and the next write pauses.
        if (buffer_.size() >= options_->body_buffer_limit) {
            // curl keeps these bytes and hands them over again once resumed.
            paused_ = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        // A waiter is only stored while the buffer is empty, so the data goes straight to it and
        // is never counted as buffered.
        if (body_waiter_) {
            auto waiter = std::move(body_waiter_);
            lock.unlock();
            waiter.resume(std::optional<std::string>(std::string(data, size)));
            return size;
        }
        buffer_.append(data, size);
        counters_->buffered.fetch_add(size, std::memory_order_relaxed);
        counters_->note_peak(buffer_.size());
        return size;
    }

    // headers_ is moved out, and head_complete_ then stops later lines, such as trailers, from
    // refilling it.
    void complete_head() {
        head_complete_ = true;
        publish_head(Head{status_, std::move(headers_)});
    }

    // Resumes a waiting send() outside the lock, or stores the head for await_head to take.
    void publish_head(HeadResult head) {
        std::unique_lock lock(mutex_);
        if (head_waiter_) {
            auto waiter = std::move(head_waiter_);
            lock.unlock();
            waiter.resume(std::move(head));
            return;
        }
        head_ = std::move(head);
    }

    void finish(std::optional<ClientError> error) {
        std::unique_lock lock(mutex_);
        // error_ is set before the waiter is woken and stays set for every later pull.
        finished_ = true;
        error_ = std::move(error);
        if (!body_waiter_) {
            return;
        }
        // A waiting consumer has taken everything buffered.
        auto waiter = std::move(body_waiter_);
        lock.unlock();
        if (error_) {
            waiter.resume(*error_);
        } else {
            waiter.resume(std::optional<std::string>());
        }
    }

    const ClientRequest request_;
    const std::shared_ptr<const ClientOptions> options_;
    const std::shared_ptr<BodyCounters> counters_;

    // strand only
    CURL* easy_ = nullptr;
    bool abandoned_ = false;
    curl_slist* header_list_ = nullptr;
    // curl writes its specific failure text here, and on_done passes it to make_error.
    std::array<char, CURL_ERROR_SIZE> error_buffer_{};
    unsigned status_ = 0;
    Headers headers_;
    bool head_complete_ = false;

    // shared, under mutex_
    mutable std::mutex mutex_;
    // A published head that no send() has taken yet; await_head consumes it.
    std::optional<HeadResult> head_;
    Resumer<HeadResult> head_waiter_;
    std::string buffer_;
    // Set when on_body paused curl; the next pull that empties the buffer clears it and requests a
    // resume.
    bool paused_ = false;
    bool finished_ = false;
    std::optional<ClientError> error_;
    Resumer<StreamItem> body_waiter_;
};

class CurlBodyStream final : public BodyStream {
public:
    CurlBodyStream(std::shared_ptr<CurlMulti> multi, std::shared_ptr<Transfer> transfer)
        : multi_(std::move(multi)), transfer_(std::move(transfer)) {}

    ~CurlBodyStream() override {
        // Abandonment runs on the strand, which owns easy_. If the transfer has not started,
        // start() later sees the abandoned flag and skips it; if it has already ended, abandon
        // returns null and nothing is removed.
        asio::defer(multi_->strand(), [multi = multi_, transfer = transfer_] {
            if (CURL* easy = transfer->abandon()) {
                multi->remove(easy);
            }
        });
    }

    CurlBodyStream(const CurlBodyStream&) = delete;
    CurlBodyStream& operator=(const CurlBodyStream&) = delete;

    asio::awaitable<StreamItem> next() override {
        // Fast path: if an item is already available, it is returned without suspending.
        auto pulled = transfer_->pull(nullptr);
        if (pulled.item) {
            if (pulled.resume_transfer) {
                resume_transfer();
            }
            co_return std::move(*pulled.item);
        }
        co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(StreamItem)>(
            [this](auto handler) {
                Resumer<StreamItem> waiter(std::move(handler));
                // The second pull repeats the check under the lock with the waiter attached. This
                // closes the gap in which the strand could have buffered data or finished after
                // the first pull.
                auto retry = transfer_->pull(&waiter);
                if (retry.resume_transfer) {
                    resume_transfer();
                }
                if (retry.item) {
                    waiter.resume(std::move(*retry.item));
                }
            },
            asio::use_awaitable);
    }

    bool ready() const override { return transfer_->ready(); }

private:
    // The handle is rechecked on the strand, because the transfer may have finished or been
    // removed since it paused.
    void resume_transfer() {
        asio::defer(multi_->strand(), [multi = multi_, transfer = transfer_] {
            if (transfer->easy() != nullptr && multi->contains(transfer->easy())) {
                curl_easy_pause(transfer->easy(), CURLPAUSE_CONT);
            }
        });
    }

    std::shared_ptr<CurlMulti> multi_;
    std::shared_ptr<Transfer> transfer_;
};

// The method and header names must be HTTP tokens, and header values must be free of CR, LF and
// NUL; the URL is left to curl.
std::optional<ClientError> validate(const ClientRequest& request) {
    auto invalid = [&](std::string cause) {
        return ClientError(ClientError::Kind::Request, "error building request for url (" + request.url + ")",
                           {std::move(cause)});
    };
    if (!is_token(request.method)) {
        return invalid("invalid HTTP method");
    }
    for (const auto& header : request.headers) {
        if (!is_token(header.name) || !is_field_value(header.value)) {
            return invalid("invalid header \"" + header.name + "\"");
        }
    }
    return std::nullopt;
}

// Runs on the strand. Every failure path reports through fail(), which resumes the waiting send(),
// and any handle not accepted by curl is cleaned up here.
void start(const std::shared_ptr<CurlMulti>& multi, const std::shared_ptr<Transfer>& transfer) {
    if (transfer->abandoned()) {
        return;
    }
    CURL* easy = multi->acquire_easy();
    if (easy == nullptr) {
        transfer->fail(ClientError(ClientError::Kind::Other, "error sending request: cannot create a transfer"));
        return;
    }
    if (auto error = transfer->configure(easy)) {
        curl_easy_cleanup(easy);
        transfer->fail(std::move(*error));
        return;
    }
    if (!multi->add(easy, transfer)) {
        curl_easy_cleanup(easy);
        transfer->fail(ClientError(ClientError::Kind::Other, "error sending request: the transfer was refused"));
    }
}

class CurlHttpClient final : public HttpClient {
public:
    CurlHttpClient(std::shared_ptr<CurlMulti> multi, ClientOptions options)
        : multi_(std::move(multi)), options_(std::make_shared<const ClientOptions>(std::move(options))) {}

    asio::awaitable<boost::system::result<UpstreamResponse, ClientError>> send(ClientRequest request) override {
        if (auto error = validate(request)) {
            co_return *error;
        }
        // The frame keeps the client's machinery alive even if the client object
        // goes away meanwhile.
        auto multi = multi_;
        auto transfer = std::make_shared<Transfer>(std::move(request), options_, counters_);
        // Made first so that an abandoned send still takes the transfer out of curl.
        auto stream = std::make_shared<CurlBodyStream>(multi, transfer);
        // The head waiter is registered before the start is deferred to the strand. The strand's
        // result therefore finds either the waiter or the stored slot under the mutex.
        auto head = co_await asio::async_initiate<decltype(asio::use_awaitable), void(HeadResult)>(
            [&multi, &transfer](auto handler) {
                transfer->await_head(Resumer<HeadResult>(std::move(handler)));
                asio::defer(multi->strand(), [multi, transfer] { start(multi, transfer); });
            },
            asio::use_awaitable);
        // On an error, the stream goes out of scope here and its destructor schedules abandonment
        // on the strand.
        if (!head) {
            co_return head.error();
        }
        UpstreamResponse response;
        response.status = head->status;
        response.headers = std::move(head->headers);
        response.body = std::move(stream);
        co_return response;
    }

    ClientStats stats() const override {
        ClientStats stats;
        stats.active_transfers = multi_->active_transfers();
        // These counters are read with relaxed loads, so each figure is current on its own, but
        // the figures are not taken together at one instant.
        stats.buffered_body_bytes = counters_->buffered.load(std::memory_order_relaxed);
        stats.peak_buffered_body_bytes = counters_->peak.load(std::memory_order_relaxed);
        return stats;
    }

private:
    std::shared_ptr<CurlMulti> multi_;
    std::shared_ptr<const ClientOptions> options_;
    std::shared_ptr<BodyCounters> counters_ = std::make_shared<BodyCounters>();
};

}  // namespace

// Collects chunks until the end marker. The first error the stream returns ends the read and
// discards what was collected, and a response without a body yields an empty string.
asio::awaitable<boost::system::result<std::string, ClientError>> UpstreamResponse::read_all() {
    std::string all;
    if (!body) {
        co_return all;
    }
    for (;;) {
        auto item = co_await body->next();
        if (!item) {
            co_return item.error();
        }
        if (!*item) {
            co_return all;
        }
        all += **item;
    }
}

boost::system::result<std::shared_ptr<HttpClient>, ClientError> make_http_client(asio::any_io_executor executor,
                                                                                  ClientOptions options) {
    // curl's global init runs once per process through a function-local static, so a failure is
    // remembered and returned by every later call.
    static const CURLcode global_init = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (global_init != CURLE_OK) {
        return ClientError(ClientError::Kind::Other, "failed to initialise the HTTP client",
                           {curl_easy_strerror(global_init)});
    }
    // Each client gets its own multi handle bound to the given executor; its transfers and
    // callbacks run on that multi's strand.
    auto multi = CurlMulti::create(std::move(executor));
    if (!multi) {
        return ClientError(ClientError::Kind::Other, "failed to initialise the HTTP client",
                           {"curl could not create a multi handle"});
    }
    return std::shared_ptr<HttpClient>(std::make_shared<CurlHttpClient>(std::move(multi), std::move(options)));
}

}  // namespace kestrune::http
