/*
 * Helpers shared by the connection sessions: header filtering, target splitting and a guarded call
 * into the router. forwardable_header filters a handler's headers before they are written.
 * split_target fills a request's path and query from the raw target. route_safely wraps
 * Router::route, so a standard exception escaping it becomes a logged 500 rather than ending the
 * session's coroutine.
 */
#include "http/transport.h"

#include <algorithm>
#include <array>
#include <exception>
#include <utility>

#include "logging/log.h"

namespace kestrune::http::detail {

namespace net = boost::asio;

namespace {

// Compared against the lower-cased name, so every entry must be lower case.
constexpr std::array<std::string_view, 8> kTransportHeaders = {
    "content-length", "transfer-encoding", "connection", "keep-alive",
    "proxy-connection", "upgrade", "te", "trailer",
};

}  // namespace

// Only A to Z change; bytes at or above 0x80 pass through untouched.
std::string to_lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = char(c - 'A' + 'a');
        }
    }
    return out;
}

bool forwardable_header(const Header& header) {
    if (header.name.empty()) {
        return false;
    }
    const std::string name = to_lower(header.name);
    if (std::find(kTransportHeaders.begin(), kTransportHeaders.end(), name) != kTransportHeaders.end()) {
        return false;
    }
    auto unsafe = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };
    return std::none_of(header.value.begin(), header.value.end(), unsafe) &&
           std::none_of(header.name.begin(), header.name.end(), unsafe);
}

bool status_without_body(unsigned status) {
    return (status >= 100 && status < 200) || status == 204 || status == 304;
}

void split_target(std::string_view target, Request& request) {
    if (!target.starts_with('/')) {
        auto scheme = target.find("://");
        if (scheme != std::string_view::npos) {
            auto slash = target.find('/', scheme + 3);
            auto question = target.find('?', scheme + 3);
            auto start = std::min(slash, question);
            target = start == std::string_view::npos ? std::string_view("/") : target.substr(start);
        }
    }
    auto question = target.find('?');
    if (question == std::string_view::npos) {
        request.path = std::string(target);
        request.query.clear();
    } else {
        request.path = std::string(target.substr(0, question));
        request.query = std::string(target.substr(question + 1));
    }
    // An empty target, or one starting with '?', still gets path "/".
    if (request.path.empty()) {
        request.path = "/";
    }
}

net::awaitable<Response> route_safely(const Router& router, Request request) {
    // Copied before the request is moved into the router, for the log line.
    std::string method = request.method;
    std::string path = request.path;
    try {
        co_return co_await router.route(std::move(request));
    } catch (const std::exception& e) {
        logging::logger(logging::kServerTarget).error("Routing {} {} failed: {}", method, path, e.what());
    }
    // This fallback 500 has no body and no CORS headers.
    Response response;
    response.status = 500;
    co_return response;
}


}  // namespace kestrune::http::detail
