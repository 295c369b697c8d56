#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"

namespace kestrune::http {

using Handler = std::function<boost::asio::awaitable<Response>(Request)>;

// Exact-path routes with per-route methods, in front of which sit the CORS
// policy, 404/405 and the whole-body limit. Both transports hand every request
// to the same router. A router is filled once, then only read, from any thread.
class Router {
public:
    static constexpr std::size_t kBodyLimit = 2097152;

    // An empty method list means any method. GET routes answer HEAD too (the
    // handler sees "HEAD"; the transport sends the head of its answer only).
    // A route that reads its body whole is held to kBodyLimit; the body of any
    // other route is read and dropped by the transport, without a limit.
    void add(std::string path, std::vector<std::string> methods, bool reads_body, Handler handler);

    // Whether the transport must read this request's body whole (within
    // kBodyLimit) before routing it: only when the request will reach a handler
    // of a route that reads its body. `head` is the request without its body.
    bool reads_body(const Request& head) const;

    // Routes one request (body already read within kBodyLimit by the transport;
    // the transport answers 413 itself for a larger body via too_large()).
    // Never throws for a handler's fault: a handler that throws yields 500 and an
    // error log line.
    boost::asio::awaitable<Response> route(Request request) const;

    // The 413 answer for a body over kBodyLimit, with the CORS headers.
    Response too_large(const Request& request) const;

private:
    struct Route {
        std::string path;
        std::vector<std::string> methods;
        bool reads_body;
        Handler handler;
    };

    const Route* find(std::string_view path) const;

    std::vector<Route> routes_;
};

}  // namespace kestrune::http
