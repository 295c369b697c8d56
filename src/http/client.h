#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "error/client_error.h"
#include "http/message.h"

namespace kestrune::http {

struct ClientOptions {
    // Whole request, from sending to the last body byte (a streamed body
    // included). Zero means no limit.
    std::chrono::milliseconds timeout{std::chrono::seconds(120)};
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
    std::chrono::seconds idle_timeout{30};  // pooled connections closed after this idle time
    std::chrono::seconds keepalive{15};     // TCP keep-alive idle time and probe interval
    // Sent as user-agent when the caller's request has none; empty sends none.
    std::string default_user_agent;
    // Body bytes held per response before the transfer is paused until the
    // consumer pulls; bounds memory whatever the peer's speed.
    std::size_t body_buffer_limit = 64 * 1024;
};

struct ClientRequest {
    std::string method = "GET";
    std::string url;
    // Sent as given; the client adds only host, accept, content-length and the
    // default user agent, if any.
    Headers headers;
    std::optional<std::string> body;
};

// A response whose head has arrived; the body is still to be pulled. Dropping it
// (or its body stream) before the end stops the transfer and closes its
// connection.
class UpstreamResponse {
public:
    unsigned status = 0;
    Headers headers;  // lower-case names, every value, arrival order
    std::shared_ptr<BodyStream> body;

    // "200 OK": status with its standard reason phrase.
    std::string status_text() const { return status_line(status); }
    // Reads the rest of the body whole.
    boost::asio::awaitable<boost::system::result<std::string, error::ClientError>> read_all();
};

// Counters of the client, for tests and diagnostics.
struct ClientStats {
    std::size_t active_transfers = 0;     // handed to the transfer engine and not yet finished
    std::size_t buffered_body_bytes = 0;  // body bytes received but not yet pulled, all responses
    std::size_t peak_buffered_body_bytes = 0;  // the most ever held by a single response
};

// The shared outgoing HTTP client: one connection pool for every handler,
// safe to use from any thread. TLS peers are verified (certificate and host).
// Results are resumed on the caller's executor. The operations are not
// cancellable; drop the response to abandon a transfer. Destroy the client
// while its executor still runs, so that unfinished transfers are wound down.
class HttpClient {
public:
    virtual ~HttpClient() = default;
    // Completes when the response head has arrived (interim 1xx heads are
    // skipped), or with the failure. Redirects are not followed.
    virtual boost::asio::awaitable<boost::system::result<UpstreamResponse, error::ClientError>> send(
        ClientRequest request) = 0;
    virtual ClientStats stats() const = 0;
};

// Fails only when the underlying transfer library cannot be initialised.
boost::system::result<std::shared_ptr<HttpClient>, error::ClientError> make_http_client(
    boost::asio::any_io_executor executor, ClientOptions options);

}  // namespace kestrune::http
