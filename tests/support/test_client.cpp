/*
 * Blocking clients for tests. http_call drives one libcurl easy transfer per call: a Transfer
 * holding pointers to the caller's options and the result is handed to both callbacks, which fill
 * in headers and body as curl delivers them. Status, version and error text are read after
 * curl_easy_perform returns. RawConnection speaks plain TCP to loopback, and its reads are bounded
 * by poll timeouts. raw_exchange chains connect, send and read into one step.
 */
#include "test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>

namespace kestrune::test {

namespace {

// curl_global_init must run before any easy handle exists; call_once keeps concurrent first calls
// from running it twice.
void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Points to objects on http_call's stack, so it is valid only while curl_easy_perform runs.
struct Transfer {
    const CallOptions* options = nullptr;
    HttpResult* result = nullptr;
};

// ASCII only; bytes outside A-Z are left unchanged. This lets stored names match the lower-case
// names callers pass to header lookups.
std::string lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = char(c - 'A' + 'a');
        }
    }
    return out;
}

// curl delivers each header line with its CRLF, hence the trailing CR and LF. Example:
// "Content-Type:  a/b\r\n" yields the name "content-type" and the value "a/b".
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                             text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

// Called once per head line, including the status line and the blank line that ends the head.
// Lines without a colon, such as that blank line, are skipped. Returning anything other than size
// * count would abort the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // A new head (after an interim 100 Continue, say) replaces the last.
        transfer->result->headers.clear();
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        transfer->result->headers.push_back(
            {lower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
    }
    return size * count;
}

// The piece is appended before on_chunk runs, so an aborted transfer still keeps the piece that
// triggered the abort. Returning 0 makes curl stop with CURLE_WRITE_ERROR.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    std::string_view piece(data, size * count);
    transfer->result->body.append(piece);
    if (transfer->options->on_chunk && !transfer->options->on_chunk(piece)) {
        return 0;
    }
    return piece.size();
}

}  // namespace

std::optional<std::string> HttpResult::header(std::string_view lower_name) const {
    if (auto value = http::find_header(headers, lower_name)) {
        return std::string(*value);
    }
    return std::nullopt;
}

// Exact comparison, so `lower_name` must already be lower-case. Values come back in arrival order,
// with an empty vector when the name is absent.
std::vector<std::string> HttpResult::header_values(std::string_view lower_name) const {
    std::vector<std::string> values;
    for (const auto& h : headers) {
        if (h.name == lower_name) {
            values.push_back(h.value);
        }
    }
    return values;
}

HttpResult http_call(const CallOptions& options) {
    init_curl_once();
    HttpResult result;
    Transfer transfer{&options, &result};
    // The unique_ptrs free the handle and the header list on every return path.
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> list(nullptr, &curl_slist_free_all);
    // Must outlive curl_easy_perform, because curl writes its failure text here.
    char error[CURL_ERROR_SIZE] = {};

    CURL* h = easy.get();
    curl_easy_setopt(h, CURLOPT_URL, options.url.c_str());
    // Stops curl from using signals for its timeouts, which is required when calls run on several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROXY, "");  // never through a proxy from the environment
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION,
                     options.http2 ? CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE : CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);

    // HEAD uses NOBODY so curl does not wait for a body. A plain GET keeps curl's default. Any
    // other method, or a GET with a body, has its verb set explicitly.
    if (options.method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (options.method != "GET" || options.body) {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, options.method.c_str());
    }
    // POSTFIELDS does not copy the data, so the body must stay alive in `options` for the whole
    // call. Giving the size explicitly lets the body contain zero bytes.
    if (options.body) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(options.body->size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, options.body->data());
    }
    // A bare "name:" line tells curl to drop its own header of that name, which is how an empty
    // value takes effect.
    for (const auto& header : options.headers) {
        std::string line = header.name + ":";
        if (!header.value.empty()) {
            line += " " + header.value;
        }
        // curl_slist_append takes the old head and returns the new one, which reset takes
        // ownership of again.
        list.reset(curl_slist_append(list.release(), line.c_str()));
    }
    if (list) {
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
    }

    result.code = curl_easy_perform(h);
    if (result.code != CURLE_OK) {
        // Prefers curl's detailed buffer text and falls back to the generic text for the code.
        result.error = error[0] != '\0' ? error : curl_easy_strerror(result.code);
    }
    // Read even after a failure; the status stays 0 when no response arrived.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &result.status);
    curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &result.http_version);
    return result;
}

// On a socket or connect failure, fd_ stays -1: connected() reports false, send returns false and
// reads report closed_by_peer with nothing received.
RawConnection::RawConnection(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) {
        return;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

RawConnection::~RawConnection() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool RawConnection::send(std::string_view bytes) {
    std::size_t sent = 0;
    while (fd_ >= 0 && sent < bytes.size()) {
        // The loop resends whatever a partial send left over. MSG_NOSIGNAL turns a write to a
        // closed peer into an error return instead of a SIGPIPE that would end the test process.
        ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return fd_ >= 0;
}

RawResult RawConnection::read_until_close(std::chrono::milliseconds quiet) { return read_until({}, quiet); }

// Each poll waits up to `quiet`, so `quiet` limits a silence, not the total time. The needle is
// searched in everything received so far, so it is found even when split across reads. An empty
// needle reads until close or silence. recv returning 0 (orderly close) and returning an error
// (reset) both set closed_by_peer.
RawResult RawConnection::read_until(std::string_view needle, std::chrono::milliseconds quiet) {
    RawResult result;
    if (fd_ < 0) {
        result.closed_by_peer = true;
        return result;
    }
    char buffer[16384];
    for (;;) {
        pollfd p{fd_, POLLIN, 0};
        // A timeout or a poll error ends the read and leaves the connection open.
        if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) {
            break;
        }
        ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) {
            result.closed_by_peer = true;
            break;
        }
        result.received.append(buffer, static_cast<std::size_t>(n));
        if (!needle.empty() && result.received.find(needle) != std::string::npos) {
            break;
        }
    }
    return result;
}

// The result of send is ignored; a failed connect simply yields closed_by_peer with nothing
// received.
RawResult raw_exchange(std::uint16_t port, std::string_view bytes, std::chrono::milliseconds quiet) {
    RawConnection connection(port);
    connection.send(bytes);
    return connection.read_until_close(quiet);
}

}  // namespace kestrune::test
