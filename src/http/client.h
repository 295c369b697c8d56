#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "error/client_error.h"
#include "http/message.h"

namespace kestrune::http {

struct ClientOptions {
    std::chrono::milliseconds timeout{std::chrono::seconds(120)};  // whole request
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
    std::chrono::seconds idle_timeout{30};  // pooled connections closed after this idle time
    std::chrono::seconds keepalive{15};     // TCP keep-alive
};

struct ClientRequest {
    std::string method = "GET";
    std::string url;
    Headers headers;  // sent as given; nothing of the caller's client is added
    std::optional<std::string> body;
};

// A response whose head has arrived; the body is still to be pulled.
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

// The shared outgoing HTTP client: one connection pool for every handler,
// safe to use from any thread. TLS peers are verified (certificate and host).
class HttpClient {
public:
    virtual ~HttpClient() = default;
    // Completes when the response head has arrived, or with the failure.
    virtual boost::asio::awaitable<boost::system::result<UpstreamResponse, error::ClientError>> send(
        ClientRequest request) = 0;
};

boost::system::result<std::shared_ptr<HttpClient>, error::ClientError> make_http_client(
    boost::asio::any_io_executor executor, ClientOptions options);

}  // namespace kestrune::http
