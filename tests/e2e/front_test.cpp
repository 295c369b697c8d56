// The service front: routes, methods, limits, CORS, health, stats, the model
// list and the local-service passthrough, against scripted fake peers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "support/fake_peer.h"
#include "support/log_capture.h"
#include "support/test_client.h"
#include "test_server.h"

namespace kestrune::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Sends local chat traffic to the fake peer and the default remote to remote_url; every other
// setting keeps its default.
config::Config config_for(const FakePeer& local, const std::string& remote_url) {
    config::Config config;
    config.llm.endpoint = local.url() + "/v1/chat/completions";
    config.server.upstream_url = remote_url;
    return config;
}

HttpResult get(const TestServer& server, const std::string& path, bool http2 = false) {
    return http_call({.method = "GET", .url = server.url(path), .http2 = http2});
}

TEST(Front, HealthAnswersEveryMethodOverBothProtocols) {
    FakePeer local;
    // No request in this test goes to the remote address.
    TestServer server(config_for(local, "http://127.0.0.1:9/v1"));
    // Health must answer every method over both protocols, and each answer carries CORS headers.
    for (const char* method : {"GET", "POST", "DELETE", "PUT"}) {
        for (bool http2 : {false, true}) {
            auto r = http_call({.method = method, .url = server.url("/health"), .http2 = http2});
            EXPECT_EQ(r.status, 200) << method;
            EXPECT_EQ(r.body, R"({"service":"kestrune","status":"healthy","version":"0.1.0"})") << method;
            EXPECT_EQ(r.header("content-type"), "application/json");
            EXPECT_EQ(r.header("access-control-allow-origin"), "*");
            EXPECT_TRUE(r.header("vary").has_value());
            // http_version confirms the protocol that was actually negotiated, not just the one
            // requested.
            EXPECT_EQ(r.http_version, http2 ? CURL_HTTP_VERSION_2_0 : CURL_HTTP_VERSION_1_1);
        }
    }
}

TEST(Front, UnknownPathsWrongMethodsAndPreflight) {
    FakePeer local;
    TestServer server(config_for(local, "http://127.0.0.1:9/v1"));
    // An unknown path gets a 404 with an empty body.
    auto unknown = get(server, "/v1/unknown");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.body, "");

    // /ollama/ps is GET-only, and its 405 lists GET in Allow. /ollama/show refuses GET.
    auto post_ps = http_call({.method = "POST", .url = server.url("/ollama/ps"), .body = std::string("{}")});
    EXPECT_EQ(post_ps.status, 405);
    EXPECT_THAT(*post_ps.header("allow"), HasSubstr("GET"));
    EXPECT_EQ(get(server, "/ollama/show").status, 405);

    auto preflight = http_call({.method = "OPTIONS",
                                .url = server.url("/v1/chat/completions"),
                                .headers = {{"origin", "http://example.test"},
                                            {"access-control-request-method", "POST"}}});
    EXPECT_EQ(preflight.status, 200);
    EXPECT_EQ(preflight.body, "");
    EXPECT_EQ(preflight.header("access-control-allow-origin"), "*");
    EXPECT_EQ(preflight.header("access-control-allow-methods"), "GET,POST,OPTIONS");
    EXPECT_EQ(preflight.header("access-control-allow-headers"), "*");
    // The preflight is answered without counting a processed request.
    EXPECT_EQ(server.state().requests_processed->read(), 0u);

    auto head = http_call({.method = "HEAD", .url = server.url("/ollama/tags")});
    // HEAD on a GET route is not rejected as a wrong method.
    EXPECT_NE(head.status, 405);
}

TEST(Front, OversizedChatBodyIsRefusedBeforeTheHandler) {
    FakePeer local;
    FakePeer remote;
    TestServer server(config_for(local, remote.url() + "/v1"));
    std::string body = R"({"model":"m","messages":[],"pad":")";
    // 2097153 is one byte over 2 MiB (2097152). The padding is sized so that the closing quote and
    // brace land the body at exactly that length.
    body.append(2097153 - body.size() - 2, 'x');
    body += "\"}";
    ASSERT_EQ(body.size(), 2097153u);
    auto r = http_call({.method = "POST",
                        .url = server.url("/v1/chat/completions"),
                        .headers = {{"content-type", "application/json"}, {"expect", ""}},
                        .body = body});
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body, "Failed to buffer the request body: length limit exceeded");
    EXPECT_EQ(server.state().requests_processed->read(), 0u);
    EXPECT_TRUE(remote.requests().empty());
}

TEST(Front, StatsShowConfigurationAndEveryCounter) {
    FakePeer local;
    config::Config config = config_for(local, "https://remote.test/v1");
    // Upstream a has an empty key and b has none. The page below reports a as has_api_key true, so
    // an empty string still counts as set.
    config.upstreams = {{"a", "https://a.test/v1", "", std::nullopt, {"ma"}},
                        {"b", "https://b.test/v1", std::nullopt, "agent/1", {}}};
    config.image_pipeline.enabled = false;
    TestServer server(config);

    const std::string endpoint = local.url() + "/v1/chat/completions";
    auto fresh = get(server, "/stats");
    EXPECT_EQ(fresh.status, 200);
    EXPECT_EQ(fresh.header("content-type"), "application/json");
    // Keys appear in sorted order, and each upstream lists has_api_key rather than any key value.
    EXPECT_EQ(fresh.body,
              R"({"image_pipeline_enabled":false,"llm":{"input_tokens":0,"output_tokens":0,"requests":0,)"
              R"("stream_input_tokens":0,"stream_output_tokens":0,"stream_requests":0,"total_tokens":0},)"
              R"("local":{"input_tokens_estimated":0,"requests":0},"local_llm":")" +
                  endpoint +
                  R"(","per_model":{},"per_profile":{},"remote":{"bypass_requests":0,"input_tokens":0,)"
                  R"("output_tokens":0,"requests":0,"stream_input_tokens":0,"stream_mid_errors":0,)"
                  R"("stream_output_tokens":0,"stream_requests":0,"total_input_tokens":0,"total_output_tokens":0,)"
                  R"("total_tokens":0},"requests_processed":0,"tool_execution_enabled":true,)"
                  R"("upstream":"https://remote.test/v1","upstreams":[{"has_api_key":true,"models":["ma"],)"
                  R"("name":"a","url":"https://a.test/v1","user_agent":null},{"has_api_key":false,"models":[],)"
                  R"("name":"b","url":"https://b.test/v1","user_agent":"agent/1"}]})");

    {
        std::unique_lock lock(server.state().stats->mutex);
        auto& stats = server.state().stats->stats;
        // Stream usage of 10 and 5 for model m under profile p adds to the remote stream totals.
        // It also creates a per-model entry with a total of 15 even though that model has zero
        // requests.
        stats.record_stream_usage("m", std::string("p"), false, 10, 5);
        // Rate limits alone also create a per-model entry, with all counts at zero.
        stats.record_rate_limits("only-limits", {{"x-ratelimit-remaining", "9"}});
    }
    auto after = get(server, "/stats", true);
    EXPECT_THAT(after.body, HasSubstr(R"("per_model":{"m":{"input_tokens":10,"output_tokens":5,"rate_limits":{},)"
                                      R"("requests":0,"stream_requests":0,"total_tokens":15},"only-limits":)"
                                      R"({"input_tokens":0,"output_tokens":0,"rate_limits":{"x-ratelimit-remaining":"9"},)"
                                      R"("requests":0,"stream_requests":0,"total_tokens":0}})"));
    EXPECT_THAT(after.body, HasSubstr(R"("stream_input_tokens":10,"stream_mid_errors":0,"stream_output_tokens":5,)"
                                      R"("stream_requests":0,"total_input_tokens":10,"total_output_tokens":5,)"
                                      R"("total_tokens":15})"));
    // A POST to /stats returns the same page.
    EXPECT_EQ(http_call({.method = "POST", .url = server.url("/stats")}).body, after.body);
}

struct ModelsCase {
    const char* name;
    std::optional<Scripted> tags;  // nullopt: the local service is down
    const char* warn_prefix;       // nullptr: no warn line
    const char* extra_entries;     // what the local service adds
};

TEST(Front, ModelListMergesSourcesAndSurvivesLocalFailures) {
    // The local model comes first, then upstream a's models, then b's. Each id appears once, so
    // a's local-model is not listed a second time. From the installed list, only llama3 is added:
    // the empty name, the numeric name and the ids already listed are all dropped.
    const std::string configured =
        R"({"created":1700000000,"id":"local-model","object":"model","owned_by":"kestrune-local"},)"
        R"({"created":1700000000,"id":"ma","object":"model","owned_by":"a"},)"
        R"({"created":1700000000,"id":"shared","object":"model","owned_by":"a"})";
    const ModelsCase cases[] = {
        {"down", std::nullopt, "Ollama /api/tags unreachable: ", ""},
        {"500", Scripted::json(500, "{}"), "Ollama /api/tags returned status 500 Internal Server Error", ""},
        {"not json", Scripted::json(200, "not json"), "Failed to parse Ollama /api/tags response: ", ""},
        {"no models", Scripted::json(200, R"({"other":[]})"), nullptr, ""},
        {"installed",
         Scripted::json(200, R"({"models":[{"name":"shared"},{"name":""},{"name":7},{"name":"llama3"},)"
                             R"({"name":"local-model"},{"name":"b-model"}]})"),
         nullptr,
         R"(,{"created":1700000000,"id":"llama3","object":"model","owned_by":"ollama"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<FakePeer> local;
        std::optional<RefusedPort> refused;
        config::Config config;
        if (c.tags) {
            local.emplace();
            // Enqueued twice because each case fetches the model list twice, once per protocol.
            local->enqueue(*c.tags);
            local->enqueue(*c.tags);
            config.llm.endpoint = local->url() + "/v1/chat/completions";
        } else {
            refused.emplace();
            config.llm.endpoint = refused->url() + "/v1/chat/completions";
        }
        config.llm.model = "local-model";
        config.upstreams = {{"a", "https://a.test/v1", std::nullopt, std::nullopt, {"ma", "shared", "local-model"}},
                            {"b", "https://b.test/v1", std::nullopt, std::nullopt, {"shared-not", "b-model"}}};
        TestServer server(config);
        LogCapture logs;
        auto r = get(server, "/v1/models");
        EXPECT_EQ(r.status, 200);
        const std::string expected = R"({"data":[)" + configured +
                                     R"(,{"created":1700000000,"id":"shared-not","object":"model","owned_by":"b"},)"
                                     R"({"created":1700000000,"id":"b-model","object":"model","owned_by":"b"})" +
                                     c.extra_entries + R"(],"object":"list"})";
        EXPECT_EQ(r.body, expected);
        auto warns = logs.messages(logging::Level::Warn);
        if (c.warn_prefix == nullptr) {
            EXPECT_TRUE(warns.empty());
        } else {
            // Checked before the second fetch, so exactly one warning means the single failing
            // fetch so far logged once.
            ASSERT_EQ(warns.size(), 1u);
            EXPECT_THAT(warns[0], StartsWith(c.warn_prefix));
        }
        EXPECT_EQ(get(server, "/v1/models", true).body, expected);
        if (local) {
            // The local service is asked at /api/tags, not under the configured /v1 path.
            EXPECT_EQ(local->requests()[0].target, "/api/tags");
        }
    }
}

TEST(Front, LocalServicePassthroughRelaysStatusAndBody) {
    FakePeer local;
    config::Config config;
    // The only route to the fake peer is this upstream named local. Its /v1/v1 suffix does not
    // appear in the paths the peer records below.
    config.upstreams = {{"local", local.url() + "/v1/v1", std::nullopt, std::nullopt, {}}};
    TestServer server(config);

    local.enqueue(Scripted::text(404, "no such model"));
    auto show = http_call({.method = "POST",
                           .url = server.url("/ollama/show"),
                           .headers = {{"content-type", "text/plain"}, {"authorization", "Bearer x"}},
                           .body = std::string(R"({"name":"llama3"})")});
    // The local status and body are relayed unchanged, but the content type comes back as
    // application/json, not the text type the peer sent.
    EXPECT_EQ(show.status, 404);
    EXPECT_EQ(show.body, "no such model");
    EXPECT_EQ(show.header("content-type"), "application/json");

    local.enqueue(Scripted::json(200, R"({"models":[]})"));
    auto ps = get(server, "/ollama/ps");
    EXPECT_EQ(ps.status, 200);
    EXPECT_EQ(ps.body, R"({"models":[]})");

    local.enqueue(Scripted::json(200, R"({"models":["t"]})"));
    EXPECT_EQ(get(server, "/ollama/tags", true).body, R"({"models":["t"]})");

    auto seen = local.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/api/show");
    EXPECT_EQ(seen[0].body, R"({"name":"llama3"})");
    // The client's authorization header is not forwarded to the local service.
    EXPECT_FALSE(http::find_header(seen[0].headers, "authorization").has_value());
    EXPECT_EQ(seen[1].target, "/api/ps");
    EXPECT_EQ(seen[2].target, "/api/tags");
}

TEST(Front, PassthroughAuthenticationAndLocalFailure) {
    RefusedPort down;
    FakePeer local;
    config::Config config;
    config.llm.endpoint = local.url() + "/v1/chat/completions";
    config.api_key_profiles = {{"dev", "secret-token-1", {}, false}};
    TestServer server(config);
    LogCapture logs;

    // With a profile configured, passthrough routes need a key. A missing header and a wrong key
    // are both refused before the local service is called.
    auto refused = get(server, "/ollama/tags");
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.body,
              R"({"error":{"code":"UNAUTHORIZED","message":"Unauthorized: Invalid or missing API key"}})");
    auto wrong = http_call({.url = server.url("/ollama/ps"), .headers = {{"authorization", "Bearer wrong"}}});
    EXPECT_EQ(wrong.status, 401);
    EXPECT_TRUE(local.requests().empty());
    // Each refusal logs one warning with its reason and a masked key, shown as …(short) for a
    // short key.
    EXPECT_EQ(logs.messages(logging::Level::Warn),
              (std::vector<std::string>{
                  "Auth rejected (check_auth): key=<missing-or-malformed> reason=missing-or-malformed-bearer "
                  "configured_profiles=1",
                  "Auth rejected (check_auth): key=…(short) reason=key-not-in-api_key_profiles configured_profiles=1"}));

    local.enqueue(Scripted::json(200, "{}"));
    // The lowercase scheme bearer is accepted.
    auto admitted = http_call({.url = server.url("/ollama/ps"), .headers = {{"authorization", "bearer secret-token-1"}}});
    EXPECT_EQ(admitted.status, 200);

    // A second server, whose local endpoint refuses connections and which needs no key, turns the
    // passthrough failure into a 502 upstream error.
    config.llm.endpoint = down.url() + "/v1/chat/completions";
    config.api_key_profiles.clear();
    TestServer down_server(config);
    auto failed = get(down_server, "/ollama/ps");
    EXPECT_EQ(failed.status, 502);
    EXPECT_THAT(failed.body, HasSubstr(R"("message":"Upstream error: Ollama passthrough failed: )"));
}

}  // namespace
}  // namespace kestrune::test
