/*
 * Dispatches each request by exact path to a registered handler and applies one fixed CORS policy
 * around the answer. route() answers CORS preflights itself before any path lookup. It then picks
 * 404 for an unknown path, 405 with an allow list for a refused method, or the handler's answer,
 * turning a handler exception into a logged 500. reads_body() applies the same preflight and
 * method tests, so a body is buffered only for a request that will reach a body-reading handler.
 * too_large() builds the 413 the transport sends instead of routing.
 */
#include "http/router.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

#include "logging/log.h"

namespace kestrune::http {

namespace {

constexpr std::string_view kAllowOrigin = "access-control-allow-origin";
constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";
constexpr std::string_view kTooLargeBody = "Failed to buffer the request body: length limit exceeded";

// A preflight needs both OPTIONS and an access-control-request-method header; a plain OPTIONS goes
// to its route like any other method.
bool is_preflight(const Request& request) {
    return request.method == "OPTIONS" && find_header(request.headers, "access-control-request-method").has_value();
}

bool contains(const std::vector<std::string>& methods, std::string_view method) {
    return std::find(methods.begin(), methods.end(), method) != methods.end();
}

// An empty list accepts every method, and HEAD rides on GET: with {"GET"}, "HEAD" gives true and
// "POST" false.
bool allows(const std::vector<std::string>& methods, std::string_view method) {
    if (methods.empty() || contains(methods, method)) {
        return true;
    }
    return method == "HEAD" && contains(methods, "GET");
}

// Joins with commas and adds HEAD right after GET unless HEAD is listed: {"GET","POST"} gives
// "GET,HEAD,POST", while {"GET","HEAD"} gives "GET,HEAD".
std::string allow_value(const std::vector<std::string>& methods) {
    std::string value;
    for (const auto& method : methods) {
        value += value.empty() ? "" : ",";
        value += method;
        if (method == "GET" && !contains(methods, "HEAD")) {
            value += ",HEAD";
        }
    }
    return value;
}

// Our origin policy wins over whatever a handler (or the peer it relays) put
// there; a handler's own Vary values are kept, as they still hold.
void add_cors(Headers& headers) {
    // Vary is appended next to any handler value, while a handler's allow-origin header under this
    // exact name is dropped before "*" is added.
    std::erase_if(headers, [](const Header& h) { return h.name == kAllowOrigin; });
    headers.push_back({std::string(kAllowOrigin), "*"});
    headers.push_back({"vary", std::string(kVary)});
}

// Every preflight gets the same answer, whatever its path or requested method: 200, no body, fixed
// CORS headers.
Response preflight() {
    Response response;
    response.status = 200;
    response.headers = {
        {std::string(kAllowOrigin), "*"},
        {"access-control-allow-methods", "GET,POST,OPTIONS"},
        {"access-control-allow-headers", "*"},
        {"vary", std::string(kVary)},
    };
    return response;
}

Response empty(unsigned status) {
    Response response;
    response.status = status;
    return response;
}

}  // namespace

void Router::add(std::string path, std::vector<std::string> methods, bool reads_body, Handler handler) {
    routes_.push_back(Route{std::move(path), std::move(methods), reads_body, std::move(handler)});
}

// Linear scan in insertion order, so the first route added for a path wins; the returned pointer
// points into routes_, which add() may reallocate.
const Router::Route* Router::find(std::string_view path) const {
    auto it = std::find_if(routes_.begin(), routes_.end(), [&](const Route& r) { return r.path == path; });
    return it == routes_.end() ? nullptr : &*it;
}

// Must agree with route(): preflights and refused methods never reach a handler, so their bodies
// are not buffered.
bool Router::reads_body(const Request& head) const {
    if (is_preflight(head)) {
        return false;
    }
    const Route* route = find(head.path);
    return route != nullptr && route->reads_body && allows(route->methods, head.method);
}

boost::asio::awaitable<Response> Router::route(Request request) const {
    if (is_preflight(request)) {
        co_return preflight();
    }
    const Route* route = find(request.path);
    Response response;
    if (route == nullptr) {
        response = empty(404);
    } else if (!allows(route->methods, request.method)) {
        response = empty(405);
        response.headers.push_back({"allow", allow_value(route->methods)});
    } else {
        // Copied for the log line: the handler consumes the request.
        std::string method = request.method;
        std::string path = request.path;
        // Any exception, standard or not, becomes failure text, so the handler's partial response
        // is replaced by an empty 500 below.
        std::optional<std::string> failure;
        try {
            response = co_await route->handler(std::move(request));
        } catch (const std::exception& e) {
            failure = e.what();
        } catch (...) {
            failure = "unknown exception";
        }
        if (failure) {
            logging::logger(logging::kServerTarget).error("Handler for {} {} failed: {}", method, path, *failure);
            response = empty(500);
        }
    }
    // Every routed answer, including 404, 405 and 500, gets the CORS headers; preflights returned
    // earlier carry their own.
    add_cors(response.headers);
    co_return response;
}

// The request is not consulted; the body is always the same plain-text message.
Response Router::too_large(const Request&) const {
    Response response;
    response.status = 413;
    response.headers.push_back({"content-type", "text/plain; charset=utf-8"});
    response.body = std::string(kTooLargeBody);
    add_cors(response.headers);
    return response;
}

}  // namespace kestrune::http
