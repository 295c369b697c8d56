/*
 * Runs Router::route on a private io_context and checks the decisions it makes: the status, which
 * handler ran, the Allow list and the CORS headers. The table test drives sample_router. Its
 * handlers answer with a tag plus the request method, so a body such as "get:HEAD" shows both
 * which route matched and what method the handler saw. The other tests cover a preflight on any
 * path, a handler's own CORS headers, a throwing handler, the 413 answer, reads_body and
 * status_line. Every expectation on headers uses ElementsAre, so the order in which the router
 * appends its headers is checked too.
 */
#include "http/router.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <optional>
#include <stdexcept>

#include "support/log_capture.h"

namespace kestrune::http {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The two headers the router appends to every answer checked here, placed after any Allow or
// handler header.
const Header kOrigin{"access-control-allow-origin", "*"};
const Header kVary{"vary", "origin, access-control-request-method, access-control-request-headers"};

// Spawns route on a fresh io_context and runs it to completion on this thread. use_future carries
// the Response or any escaping exception to future.get(). The router must live until io.run()
// returns, which holds because the caller owns it.
Response run(const Router& router, Request request) {
    boost::asio::io_context io;
    auto future = boost::asio::co_spawn(io, router.route(std::move(request)), boost::asio::use_future);
    io.run();
    return future.get();
}

// tag is captured by value, so each handler keeps its own copy after answer returns; answer("get")
// called with HEAD yields "get:HEAD".
Handler answer(std::string tag) {
    return [tag](Request request) -> boost::asio::awaitable<Response> {
        Response response;
        response.body = tag + ":" + request.method;
        co_return response;
    };
}

// An empty method list accepts any method, as AnyRouteTakesDelete shows. The bool decides whether
// the route reads a request body: reads_body is true for /any and /post and false for /get.
Router sample_router() {
    Router router;
    router.add("/any", {}, true, answer("any"));
    router.add("/get", {"GET"}, false, answer("get"));
    router.add("/post", {"POST"}, true, answer("post"));
    router.add("/multi", {"GET", "POST"}, false, answer("multi"));
    return router;
}

Request request(std::string method, std::string path, Headers headers = {}) {
    Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.headers = std::move(headers);
    return r;
}

struct RouteCase {
    std::string name;
    std::string method;
    std::string path;
    // Without it an OPTIONS row is a plain request and goes to routing like any other method.
    bool preflight_header;  // carries access-control-request-method
    unsigned status;
    std::string body;                  // what the handler answered, empty when none ran
    std::optional<std::string> allow;  // expected Allow header
};

class RouteDecision : public ::testing::TestWithParam<RouteCase> {};

TEST_P(RouteDecision, AnswersWithStatusHandlerAndCorsHeaders) {
    const RouteCase& c = GetParam();
    Headers headers = {{"origin", "http://tool.local"}};
    if (c.preflight_header) {
        headers.push_back({"access-control-request-method", "POST"});
    }
    Router router = sample_router();
    Response response = run(router, request(c.method, c.path, headers));

    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    // No sample route streams, so every answer in the table, errors included, has a buffered body.
    EXPECT_EQ(response.stream, nullptr);
    // When present, Allow comes before the two CORS headers.
    if (c.allow) {
        EXPECT_THAT(response.headers, ElementsAre(Header{"allow", *c.allow}, kOrigin, kVary));
    } else {
        EXPECT_THAT(response.headers, ElementsAre(kOrigin, kVary));
    }
}

// Paths match exactly: a trailing slash or a change of case gives 404. Methods match
// case-sensitively, so "get" is a 405. A GET route also answers HEAD and lists it, so
// {"GET","POST"} gives Allow "GET,HEAD,POST" and {"POST"} gives just "POST".
INSTANTIATE_TEST_SUITE_P(
    Table, RouteDecision,
    ::testing::Values(
        RouteCase{"UnknownPath", "GET", "/nowhere", false, 404, "", std::nullopt},
        RouteCase{"TrailingSlashIsAnotherPath", "GET", "/get/", false, 404, "", std::nullopt},
        RouteCase{"PathCaseMatters", "GET", "/GET", false, 404, "", std::nullopt},
        RouteCase{"GetRoute", "GET", "/get", false, 200, "get:GET", std::nullopt},
        RouteCase{"GetRouteAnswersHead", "HEAD", "/get", false, 200, "get:HEAD", std::nullopt},
        RouteCase{"PostToGetRoute", "POST", "/get", false, 405, "", "GET,HEAD"},
        RouteCase{"LowerCaseMethodIsAnotherMethod", "get", "/get", false, 405, "", "GET,HEAD"},
        RouteCase{"GetToPostRoute", "GET", "/post", false, 405, "", "POST"},
        RouteCase{"HeadToPostRoute", "HEAD", "/post", false, 405, "", "POST"},
        RouteCase{"PostRoute", "POST", "/post", false, 200, "post:POST", std::nullopt},
        RouteCase{"DeleteToTwoMethodRoute", "DELETE", "/multi", false, 405, "", "GET,HEAD,POST"},
        RouteCase{"AnyRouteTakesDelete", "DELETE", "/any", false, 200, "any:DELETE", std::nullopt},
        RouteCase{"PlainOptionsReachesAnyRoute", "OPTIONS", "/any", false, 200, "any:OPTIONS", std::nullopt},
        RouteCase{"PlainOptionsToGetRoute", "OPTIONS", "/get", false, 405, "", "GET,HEAD"}),
    [](const auto& info) { return info.param.name; });

// With access-control-request-method present, OPTIONS is answered by the CORS policy even on
// /nowhere. The allowed methods are the fixed "GET,POST,OPTIONS" whatever the route takes, and the
// body is empty.
TEST(RouterPreflight, IsAnsweredByThePolicyOnAnyPathWithoutAHandler) {
    for (std::string path : {"/any", "/get", "/post", "/nowhere"}) {
        SCOPED_TRACE(path);
        Router router = sample_router();
        Response response = run(router, request("OPTIONS", path,
                                                {{"origin", "http://tool.local"},
                                                 {"access-control-request-method", "POST"},
                                                 {"access-control-request-headers", "authorization"}}));
        EXPECT_EQ(response.status, 200u);
        EXPECT_THAT(response.body, IsEmpty());
        EXPECT_THAT(response.headers,
                    ElementsAre(kOrigin, Header{"access-control-allow-methods", "GET,POST,OPTIONS"},
                                Header{"access-control-allow-headers", "*"}, kVary));
    }
}

// The handler's own allow-origin is removed and replaced by kOrigin at the end. Its vary header
// stays in place and the router's vary is added after it, so two vary headers go out.
TEST(RouterCors, OverridesAHandlersOriginAndKeepsItsVary) {
    Router router;
    router.add("/relay", {}, false, [](Request) -> boost::asio::awaitable<Response> {
        Response response = Response::json(200, "{}");
        response.headers.push_back({"access-control-allow-origin", "https://peer.example"});
        response.headers.push_back({"vary", "accept-encoding"});
        co_return response;
    });
    Response response = run(router, request("GET", "/relay"));
    EXPECT_THAT(response.headers, ElementsAre(Header{"content-type", "application/json"},
                                              Header{"vary", "accept-encoding"}, kOrigin, kVary));
}

// The 500 carries only the CORS headers. Exactly one Error line is logged: it names the method and
// path together with the exception text, under target "kestrune::server".
TEST(RouterFailure, AThrowingHandlerGives500WithCorsAndAnErrorLine) {
    test::LogCapture capture;
    Router router;
    router.add("/boom", {}, false, [](Request) -> boost::asio::awaitable<Response> {
        throw std::runtime_error("disk on fire");
        // The unreachable co_return makes the lambda a coroutine, so the throw happens inside the
        // awaited body instead of at the call.
        co_return Response{};
    });
    Response response = run(router, request("POST", "/boom"));
    EXPECT_EQ(response.status, 500u);
    EXPECT_THAT(response.headers, ElementsAre(kOrigin, kVary));
    auto errors = capture.messages(logging::Level::Error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(errors[0], ::testing::AllOf(::testing::HasSubstr("POST /boom"),
                                            ::testing::HasSubstr("disk on fire")));
    EXPECT_EQ(capture.lines().front().target, "kestrune::server");
}

TEST(RouterBodyLimit, TooLargeAnswerIsThePlainText413WithCors) {
    Router router = sample_router();
    // too_large is called directly with no coroutine, so this answer needs no io_context.
    Response response = router.too_large(request("POST", "/post"));
    EXPECT_EQ(response.status, 413u);
    EXPECT_EQ(response.body, "Failed to buffer the request body: length limit exceeded");
    EXPECT_THAT(response.headers,
                ElementsAre(Header{"content-type", "text/plain; charset=utf-8"}, kOrigin, kVary));
    // 2097152 is 2 × 1024 × 1024, a 2 MiB limit.
    EXPECT_EQ(Router::kBodyLimit, 2097152u);
}

// Only requests that would reach a handler whose route reads bodies return true. 405s, 404s and
// routes added with false return false, and so does a preflight, which no handler answers. A plain
// OPTIONS to /any reads its body like any other method.
TEST(RouterBodyLimit, OnlyRequestsThatReachABodyReadingHandlerReadTheBody) {
    struct Case {
        std::string method;
        std::string path;
        bool preflight;
        bool reads;
    };
    const Case cases[] = {
        {"POST", "/post", false, true},    {"POST", "/any", false, true},
        {"DELETE", "/any", false, true},   {"GET", "/post", false, false},  // 405: never reaches the handler
        {"POST", "/nowhere", false, false}, {"GET", "/get", false, false},  // route drops its body
        {"OPTIONS", "/any", true, false},  // preflight
        {"OPTIONS", "/any", false, true},
    };
    Router router = sample_router();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path + (c.preflight ? " preflight" : ""));
        Headers headers;
        if (c.preflight) {
            headers.push_back({"access-control-request-method", "POST"});
        }
        EXPECT_EQ(router.reads_body(request(c.method, c.path, headers)), c.reads);
    }
}

TEST(StatusLine, CodeAndStandardReasonPhrase) {
    const std::pair<unsigned, std::string> cases[] = {
        {200, "200 OK"},
        {404, "404 Not Found"},
        {405, "405 Method Not Allowed"},
        {413, "413 Payload Too Large"},
        {422, "422 Unprocessable Entity"},
        {429, "429 Too Many Requests"},
        {503, "503 Service Unavailable"},
        {599, "599 <unknown status code>"},
    };
    for (const auto& [status, line] : cases) {
        // Unlisted codes such as 599 keep their number and get "<unknown status code>" as the
        // reason.
        EXPECT_EQ(status_line(status), line);
    }
}

}  // namespace
}  // namespace kestrune::http
