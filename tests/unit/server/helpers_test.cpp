/*
 * Table tests for small server helpers: parsing a listen address, deriving the local Ollama base
 * URL from config, reducing a URL to a host for probing, lossy UTF-8 repair, and copying
 * rate-limit headers from an upstream response. Each row expects an exact output string.
 */
#include <gtest/gtest.h>

#include "server/chat_call.h"
#include "server/local_service.h"
#include "server/probe.h"
#include "server/server.h"

namespace kestrune::server {
namespace {

TEST(BindAddress, NumericAddressesOnly) {
    struct Case {
        const char* text;
        const char* shown;  // nullptr: refused
    };
    // Only numeric host:port is accepted, with IPv6 in brackets, and port 0 is allowed. A host
    // name, a missing, non-digit or out-of-range port, an unbracketed IPv6 address or a missing
    // colon after the bracket all fail with the same fixed error.
    const Case cases[] = {
        {"127.0.0.1:8080", "127.0.0.1:8080"}, {"0.0.0.0:8080", "0.0.0.0:8080"}, {"[::1]:8080", "[::1]:8080"},
        {"127.0.0.1:0", "127.0.0.1:0"},       {"localhost:8080", nullptr},      {"127.0.0.1", nullptr},
        {"127.0.0.1:65536", nullptr},         {"::1:8080", nullptr},            {"[::1]8080", nullptr},
        {"127.0.0.1:80a", nullptr},           {"", nullptr},
    };
    for (const auto& c : cases) {
        auto parsed = parse_bind_address(c.text);
        if (c.shown == nullptr) {
            ASSERT_FALSE(parsed) << c.text;
            EXPECT_EQ(parsed.error(), "invalid socket address syntax");
        } else {
            ASSERT_TRUE(parsed) << c.text;
            EXPECT_EQ(format_address(*parsed), c.shown);
        }
    }
}

TEST(OllamaBaseUrl, LocalEntryFirstThenEndpoint) {
    struct Case {
        std::vector<config::UpstreamConfig> upstreams;
        std::string endpoint;
        std::string base;
    };
    const Case cases[] = {
        {{}, "http://localhost:8081/v1/chat/completions", "http://localhost:8081"},
        {{}, "http://h/v1/chat/completions/v1/chat/completions", "http://h"},
        {{}, "http://h/custom//", "http://h/custom"},
        {{{"local", "http://l:11434/v1", {}, {}, {}}}, "http://ignored", "http://l:11434"},
        {{{"local", "http://l/v1/v1", {}, {}, {}}}, "x", "http://l"},
        {{{"local", "http://l/v1/", {}, {}, {}}}, "x", "http://l/v1"},
        {{{"Local", "http://l/v1", {}, {}, {}}}, "http://e/v1/chat/completions", "http://e"},
    };
    for (const auto& c : cases) {
        config::Config config;
        config.upstreams = c.upstreams;
        config.llm.endpoint = c.endpoint;
        EXPECT_EQ(ollama_base_url(config), c.base) << c.endpoint;
    }
}

TEST(ProbeHost, StripsSchemesAndPath) {
    // Every leading scheme is removed, even a repeated one. The port stays, and text with no
    // scheme or path comes back unchanged.
    EXPECT_EQ(probe_host("https://api.example.com/v1"), "api.example.com");
    EXPECT_EQ(probe_host("https://https://h/v1"), "h");
    EXPECT_EQ(probe_host("http://h:8443/v1"), "h:8443");
    EXPECT_EQ(probe_host("h"), "h");
}

TEST(Utf8Lossy, ReplacesInvalidSequences) {
    // Each invalid sequence becomes the same three-byte replacement sequence. An overlong two-byte
    // form yields one replacement per byte, while a truncated sequence or a surrogate yields just
    // one.
    EXPECT_EQ(utf8_lossy("plain é"), "plain é");
    EXPECT_EQ(utf8_lossy("a\xff" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(utf8_lossy("\xC3"), "\xEF\xBF\xBD");            // cut short at the end
    EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD");    // a surrogate
    EXPECT_EQ(utf8_lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(RateLimitHeaders, PrefixesAndPlainValuesOnly) {
    http::Headers out;
    // Only names starting with x-ratelimit- or x-request-limit- are copied, even the bare prefix,
    // in input order with duplicates kept. A value with non-header-text bytes is dropped, while a
    // tab is allowed.
    append_rate_limit_headers(out, {{"x-ratelimit-limit", "10"},
                                    {"x-ratelimit-", "bare"},
                                    {"x-request-limit-tokens", "5\t6"},
                                    {"x-ratelimit-limit", "11"},
                                    {"x-ratelimit-bad", "caf\xc3\xa9"},
                                    {"content-type", "application/json"},
                                    {"x-requestlimit", "no"}});
    EXPECT_EQ(out, (http::Headers{{"x-ratelimit-limit", "10"},
                                  {"x-ratelimit-", "bare"},
                                  {"x-request-limit-tokens", "5\t6"},
                                  {"x-ratelimit-limit", "11"}}));
}

}  // namespace
}  // namespace kestrune::server
