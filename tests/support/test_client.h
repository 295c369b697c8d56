#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/headers.h"

namespace kestrune::test {

// One request made by a test, with a blocking libcurl easy handle.
struct CallOptions {
    std::string method = "GET";  // "HEAD" asks for the head only
    std::string url;
    // Sent in order. An empty value removes a header curl would add on its own
    // (for example {"expect", ""} stops curl from waiting for 100 Continue).
    http::Headers headers{};
    std::optional<std::string> body{};
    bool http2 = false;  // HTTP/2 with prior knowledge over cleartext; else HTTP/1.1
    // Called on curl's thread with each piece of body as it arrives, before the
    // next is read: a test may block in it to hold the transfer back, or return
    // false to abort the transfer (the result then carries CURLE_WRITE_ERROR).
    std::function<bool(std::string_view)> on_chunk{};
    // Upper bound for the whole call, so a faulty server cannot hang a test.
    std::chrono::milliseconds timeout{std::chrono::seconds(30)};
};

struct HttpResult {
    long status = 0;
    http::Headers headers;  // of the final response; lower-case names, every value in order
    std::string body;
    // How the transfer ended: CURLE_OK for a complete answer; a cut-off answer
    // gives e.g. CURLE_PARTIAL_FILE (HTTP/1.1) or CURLE_HTTP2_STREAM (HTTP/2).
    CURLcode code = CURLE_OK;
    std::string error;  // curl's error text, empty on success
    long http_version = 0;  // CURL_HTTP_VERSION_1_1, CURL_HTTP_VERSION_2_0, ...

    std::optional<std::string> header(std::string_view lower_name) const;
    std::vector<std::string> header_values(std::string_view lower_name) const;
};

HttpResult http_call(const CallOptions& options);

// A plain TCP connection to 127.0.0.1:port, for bytes no HTTP client library
// would send.
struct RawResult {
    std::string received;
    bool closed_by_peer = false;  // the server closed (or reset) the connection
};

class RawConnection {
public:
    explicit RawConnection(std::uint16_t port);
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return fd_ >= 0; }
    // Sends all of `bytes`; false when the connection refused them.
    bool send(std::string_view bytes);
    // Reads until the server closes the connection or nothing arrives for
    // `quiet` (the connection then stays open).
    RawResult read_until_close(std::chrono::milliseconds quiet = std::chrono::milliseconds(2000));
    // Reads until what arrived contains `needle`, the server closes, or nothing
    // arrives for `quiet`.
    RawResult read_until(std::string_view needle, std::chrono::milliseconds quiet = std::chrono::milliseconds(2000));

private:
    int fd_ = -1;
};

// Connects, sends `bytes`, then reads as RawConnection::read_until_close does.
RawResult raw_exchange(std::uint16_t port, std::string_view bytes,
                       std::chrono::milliseconds quiet = std::chrono::milliseconds(2000));

}  // namespace kestrune::test
