#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/client_error.h"
#include "http/headers.h"

namespace kestrune::http {

// One item pulled from a streamed body: a chunk of bytes, or std::nullopt at the
// clean end; a ClientError means the source broke off.
using StreamItem = boost::system::result<std::optional<std::string>, error::ClientError>;

// An asynchronous pull source of body bytes. The consumer pulls the next chunk
// only after it has written the previous one, so a relay holds a few chunks at
// most. Dropping the stream abandons the source (an outgoing transfer is stopped).
class BodyStream {
public:
    virtual ~BodyStream() = default;
    virtual boost::asio::awaitable<StreamItem> next() = 0;
    // True when next() would complete at once: a chunk, the end or the failure
    // is already there. A writer may then send it together with what it is
    // about to write anyway. False when unknown.
    virtual bool ready() const { return false; }
};

// A request as the server hands it to the router.
struct Request {
    std::string method;  // upper case as sent ("GET", "POST", …)
    std::string path;    // path without the query
    std::string query;   // after '?', possibly empty
    Headers headers;
    std::string body;    // read whole, within the router's limit
};

// A response. When `stream` is set the body is streamed from it and `body` is
// ignored; a stream that ends in an error makes the transport abort the response
// (HTTP/1.1: close without the last chunk; HTTP/2: reset the stream), so a client
// never mistakes a cut-off answer for a complete one.
struct Response {
    unsigned status = 200;
    Headers headers;
    std::string body;
    std::shared_ptr<BodyStream> stream;

    static Response json(unsigned status, std::string body);
};

// The standard reason phrase of a registered status code ("Not Found" for 404),
// nullopt for a code without one.
std::optional<std::string_view> reason_phrase(unsigned status);

// "404 Not Found": the status code and its standard reason phrase; a code without
// one reads "599 <unknown status code>".
std::string status_line(unsigned status);

}  // namespace kestrune::http
