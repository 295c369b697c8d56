/*
 * Checks the top-level Error. to_http maps each kind to a status and a JSON body carrying an
 * upper-case code and a message with a readable prefix. debug() names nested variants and quotes
 * their payloads. cause() exists only for kinds that wrap another error, and display() adds a
 * prefix ahead of the wrapped text.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "error/error.h"

namespace kestrune::error {
namespace {

// One row per error kind: the error, the status it must map to and the exact JSON body expected.
struct FormCase {
    Error error;
    unsigned status;
    const char* body;
};

TEST(ErrorHttpForm, StatusCodeAndPrefixedMessage) {
    // Worked case: Error::upstream("Failed to call upstream: boom") gives 502 with code
    // UPSTREAM_ERROR and the prefix "Upstream error: ". A wrapped config error is prefixed twice:
    // "Configuration error: " and then the ConfigError's own "Invalid configuration: ".
    const FormCase cases[] = {
        {Error::unauthorized("Invalid or missing API key"), 401,
         R"({"error":{"code":"UNAUTHORIZED","message":"Unauthorized: Invalid or missing API key"}})"},
        {Error::upstream("Failed to call upstream: boom"), 502,
         R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: Failed to call upstream: boom"}})"},
        {Error::text(ErrorKind::Image, "x"), 422,
         R"({"error":{"code":"IMAGE_ERROR","message":"Image processing error: x"}})"},
        {Error::text(ErrorKind::Timeout, "x"), 504,
         R"({"error":{"code":"TIMEOUT_ERROR","message":"Timeout error: x"}})"},
        {Error::json("bad"), 400, R"({"error":{"code":"JSON_ERROR","message":"JSON error: bad"}})"},
        {Error::text(ErrorKind::InvalidRequest, "x"), 400,
         R"({"error":{"code":"INVALID_REQUEST","message":"Invalid request: x"}})"},
        {Error::text(ErrorKind::ToolExecution, "x"), 500,
         R"({"error":{"code":"TOOL_EXECUTION_ERROR","message":"Tool execution error: x"}})"},
        {Error(config::ConfigError::validation("server.bind must not be empty")), 500,
         R"({"error":{"code":"CONFIG_ERROR","message":"Configuration error: Invalid configuration: server.bind must not be empty"}})"},
    };
    for (const auto& c : cases) {
        HttpForm form = to_http(c.error);
        EXPECT_EQ(form.status, c.status);
        // The content type is the same JSON type for every kind.
        EXPECT_EQ(form.content_type, "application/json");
        EXPECT_EQ(form.body, c.body);
    }
}

TEST(ErrorHttpForm, HostileMessageStaysValidJson) {
    // The NUL is added through std::string(1, '\0') because a string literal would end at it.
    // Parsing the body back proves each byte was escaped and round-trips exactly.
    const std::string nasty = "quote \" backslash \\ newline \n nul " + std::string(1, '\0') + " bell \x07";
    HttpForm form = to_http(Error::upstream(nasty));
    auto parsed = boost::json::parse(form.body);
    EXPECT_EQ(parsed.at("error").at("message").as_string(), "Upstream error: " + nasty);
}

TEST(ErrorDebug, NamesVariantsAndQuotesPayloads) {
    EXPECT_EQ(Error(config::ConfigError::validation("Invalid bind address: invalid socket address syntax")).debug(),
              "Config(Validation(\"Invalid bind address: invalid socket address syntax\"))");
    EXPECT_EQ(Error::upstream("say \"hi\"").debug(), "Upstream(\"say \\\"hi\\\"\")");
    Error io = Error::io(std::make_error_code(std::errc::address_in_use));
    // Only the start is compared, via rfind at position 0, because the operating system's message
    // text after it varies.
    EXPECT_EQ(io.debug().rfind("Io(Os { code: 98, message: ", 0), 0u) << io.debug();
    // An I/O error maps to status 500.
    EXPECT_EQ(io.status(), 500u);
}

TEST(ErrorCause, OnlyWrappingKindsHaveOne) {
    // cause() is the wrapped error's own display text, without the outer "Configuration error: "
    // prefix.
    EXPECT_EQ(Error(config::ConfigError::validation("v")).cause(), "Invalid configuration: v");
    EXPECT_EQ(Error(ClientError(ClientError::Kind::Connect, "connect failed")).cause(), "connect failed");
    EXPECT_EQ(Error(ClientError(ClientError::Kind::Connect, "connect failed")).display(),
              "HTTP request error: connect failed");
    // Kinds built from a plain string wrap nothing, so they have no cause.
    EXPECT_FALSE(Error::upstream("x").cause().has_value());
    EXPECT_FALSE(Error::unauthorized("x").cause().has_value());
}

TEST(ErrorChain, JoinsCausesOutermostFirst) {
    ClientError err(ClientError::Kind::Connect, "error sending request",
                    {"Couldn't connect to server", "Connection refused"});
    // The chain holds the outer message followed by each cause in order.
    EXPECT_EQ(error_chain(err), "error sending request → Couldn't connect to server → Connection refused");
    EXPECT_EQ(error_chain(ClientError(ClientError::Kind::Other, "alone")), "alone");
}

}  // namespace
}  // namespace kestrune::error
