// Whole (non-streamed) chat completions: refusals, authentication, the remote
// road, the bypass, fast routing to the local model and its fallbacks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chat_fixture.h"

namespace kestrune::test {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

class ChatWhole : public ChatFixture {};

// One malformed request with the status expected for it and the start of the plain-text message.
struct RefusalCase {
    const char* content_type;  // nullptr: none
    std::string body;
    long status;
    std::string body_prefix;
};

// Every refusal must come back as plain text before the processed-request counter moves and before
// any upstream call.
TEST_F(ChatWhole, BodyRefusalsAreAnsweredBeforeCounting) {
    start();
    // In order: a missing and a wrong content type give 415, unparsable JSON gives 400, and a role
    // in the wrong case or a missing model field gives 422. The last case also shows that a
    // content type carrying a charset parameter is accepted.
    const RefusalCase cases[] = {
        {nullptr, chat_body("m", "hi"), 415, "Expected request with `Content-Type: application/json`"},
        {"text/plain", chat_body("m", "hi"), 415, "Expected request with `Content-Type: application/json`"},
        {"application/json", "{not json", 400, "Failed to parse the request body as JSON: "},
        {"application/json", R"({"model":"m","messages":[{"role":"User","content":"x"}]})", 422,
         "Failed to deserialize the JSON body into the target type: messages[0].role: unknown variant `User`"},
        {"application/json; charset=utf-8", R"({"messages":[]})", 422,
         "Failed to deserialize the JSON body into the target type: missing field `model`"},
    };
    for (const auto& c : cases) {
        http::Headers headers;
        if (c.content_type) {
            headers.push_back({"content-type", c.content_type});
        }
        auto r = http_call({.method = "POST", .url = server_->url("/v1/chat/completions"), .headers = headers,
                            .body = c.body});
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_THAT(r.body, StartsWith(c.body_prefix));
        EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    }
    // None of the five refusals counts as processed.
    EXPECT_EQ(server_->state().requests_processed->read(), 0u);
    EXPECT_TRUE(remote_.requests().empty());
}

TEST_F(ChatWhole, RemoteRoadRelaysAndCounts) {
    start();
    const std::string answer = usage_json(7, 3);
    // Mixed-case names check case-insensitive matching. The client must get the rate-limit header
    // in lower case, and must not get the one whose value has bytes outside ASCII, nor set-cookie,
    // nor the raw x-request-id.
    remote_.enqueue({.status = 200,
                     .headers = {{"Content-Type", "application/json; charset=utf-8"},
                                 {"x-request-id", "req-1"},
                                 {"X-RateLimit-Remaining-Requests", "99"},
                                 {"x-ratelimit-bad", "caf\xc3\xa9"},
                                 {"set-cookie", "no"}},
                     .body = answer});
    // seed and response_format are extra fields that must reach the upstream untouched.
    const std::string body = chat_body("gpt-x", "hello there", false, R"("seed":42,"response_format":{"type":"text"})");
    // The client's authorization must be forwarded; its cookie must not.
    auto r = post(body, {{"authorization", "Basic dXNlcg=="}, {"cookie", "secret"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, answer);
    // The upstream's charset parameter is dropped, so the client sees plain application/json.
    EXPECT_EQ(r.header("content-type"), "application/json");
    // The upstream's x-request-id comes back under the service's own header name.
    EXPECT_EQ(r.header("x-kestrune-request-id"), "req-1");
    EXPECT_EQ(r.header("x-ratelimit-remaining-requests"), "99");
    EXPECT_FALSE(r.header("x-ratelimit-bad").has_value());
    EXPECT_FALSE(r.header("set-cookie").has_value());
    EXPECT_FALSE(r.header("x-request-id").has_value());

    ASSERT_EQ(remote_.requests().size(), 1u);
    const auto sent = remote_.requests()[0];
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, "/v1/chat/completions");
    EXPECT_EQ(http::find_header(sent.headers, "authorization"), "Basic dXNlcg==");
    EXPECT_FALSE(http::find_header(sent.headers, "cookie").has_value());
    // Compared as parsed JSON, so key order and spacing may differ, but no field may be added,
    // dropped or changed.
    EXPECT_EQ(sent_json(sent), boost::json::parse(body));

    auto s = stats();
    EXPECT_EQ(s.remote_requests, 1u);
    EXPECT_EQ(s.remote_input_tokens, 7u);
    EXPECT_EQ(s.remote_output_tokens, 3u);
    EXPECT_EQ(s.models.at("gpt-x").rate_limits.at("x-ratelimit-remaining-requests"), "99");
    EXPECT_EQ(server_->state().requests_processed->read(), 1u);
    auto info = logs_.messages(logging::Level::Info);
    EXPECT_THAT(info, ::testing::Contains("Chat completion request: model=gpt-x, messages=1, stream=false, bypass=false"));
    // elapsed is logged with exactly one decimal.
    EXPECT_THAT(info, ::testing::Contains(MatchesRegex(R"(Non-stream complete \(model=gpt-x elapsed=[0-9]+\.[0-9]s status=200 OK\))")));
}

TEST_F(ChatWhole, UpstreamKeyReplacesClientCredentialsAndProfilesChoose) {
    FakePeer other;
    config::Config config = base_config();
    // An upstream entry listing gpt-o takes that model's requests. Per the checks below, its key
    // replaces the client's bearer and its user agent is sent.
    config.upstreams = {{"other", other.url() + "/v1", "upstream-key", "kestrune-test/1", {"gpt-o"}}};
    start(config);
    other.enqueue(Scripted::json(200, usage_json(1, 1)));
    auto r = post(chat_body("gpt-o", "hello"), {{"authorization", "Bearer client-key"}});
    EXPECT_EQ(r.status, 200);
    ASSERT_EQ(other.requests().size(), 1u);
    EXPECT_EQ(http::find_header(other.requests()[0].headers, "authorization"), "Bearer upstream-key");
    EXPECT_EQ(http::find_header(other.requests()[0].headers, "user-agent"), "kestrune-test/1");
    EXPECT_TRUE(remote_.requests().empty());
}

TEST_F(ChatWhole, BypassRelaysErrorStatusesAndCountsAsBypass) {
    start();
    remote_.enqueue({.status = 429,
                     .headers = {{"x-ratelimit-reset-requests", "1s"}, {"x-request-id", "r9"},
                                 {"content-type", "text/plain"}},
                     .body = "slow down"});
    // An upper-case TRUE still switches the bypass on. "list the files" would otherwise be
    // fast-routed, yet the local peer sees nothing.
    auto r = post(chat_body("gpt-x", "list the files"), {{"x-kestrune-bypass", "TRUE"}});
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.body, "slow down");
    // The upstream's text/plain is replaced by application/json.
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.header("x-ratelimit-reset-requests"), "1s");
    // On the bypass road the upstream's x-request-id is not passed on under any name.
    EXPECT_FALSE(r.header("x-kestrune-request-id").has_value());
    auto s = stats();
    EXPECT_EQ(s.bypass_requests, 1u);
    // Counted as a bypass, not as a remote request.
    EXPECT_EQ(s.remote_requests, 0u);
    EXPECT_EQ(s.models.at("gpt-x").rate_limits.at("x-ratelimit-reset-requests"), "1s");
    EXPECT_TRUE(local_.requests().empty());  // a bypass never reaches the local model
}

TEST_F(ChatWhole, FastRoutingSendsCutConversationToLocalModel) {
    start();
    local_.enqueue(Scripted::json(200, usage_json(12, 4)));
    // Upper case and a trailing word still classify as SHELL; temperature is a plain integer in
    // the client body.
    auto r = post(chat_body("gpt-x", "LIST THE FILES please", false, R"("temperature":1)"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, usage_json(12, 4));
    ASSERT_EQ(local_.requests().size(), 1u);
    const auto sent = local_.requests()[0];
    EXPECT_EQ(sent.target, "/v1/chat/completions");
    // The client sent no authorization, and none is added for the local model.
    EXPECT_FALSE(http::find_header(sent.headers, "authorization").has_value());
    auto json = sent_json(sent);
    // The client's model name is replaced by the configured local model.
    EXPECT_EQ(json.at("model"), "local-model");
    // Boost.JSON parses a plain 1 as an integer, so a serialized 1E0 shows the service sent the
    // value on as a double.
    EXPECT_EQ(boost::json::serialize(json.at("temperature")), "1E0");
    EXPECT_TRUE(remote_.requests().empty());
    auto s = stats();
    EXPECT_EQ(s.llm_requests, 1u);
    EXPECT_EQ(s.llm_input_tokens, 12u);
    // Per-model counts go under local-model, not under the gpt-x the client asked for.
    EXPECT_EQ(s.models.at("local-model").requests, 1u);
    EXPECT_THAT(logs_.messages(logging::Level::Info),
                ::testing::Contains(
                    "Fast routing (non-stream): intent=SHELL conf=0.80 model=local-model → local LLM, messages 1/1"));
}

TEST_F(ChatWhole, FastRoutingFallsBackWhenLocalIsDown) {
    RefusedPort down;
    config::Config config = base_config();
    config.llm.endpoint = down.url() + "/v1/chat/completions";
    start(config);
    remote_.enqueue(Scripted::json(200, usage_json(2, 2)));
    auto r = post(chat_body("gpt-x", "list the files"));
    EXPECT_EQ(r.status, 200);
    ASSERT_EQ(remote_.requests().size(), 1u);
    EXPECT_EQ(sent_json(remote_.requests()[0]).at("model"), "gpt-x");
    auto errors = logs_.messages(logging::Level::Error);
    ASSERT_EQ(errors.size(), 1u);
    // The connect failure names local-model, whereas the overflow lines in the tests name the
    // client's model.
    EXPECT_THAT(errors[0], StartsWith("Local LLM failed (model=local-model elapsed="));
    EXPECT_THAT(errors[0], HasSubstr("connect=true timeout=false): "));
    auto warns = logs_.messages(logging::Level::Warn);
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_THAT(warns[0], StartsWith("Fast routing (non-stream): local LLM unavailable (Upstream error: Failed to "
                                     "call local LLM: "));
    // The failed local attempt adds nothing to llm_requests; only the remote answer is counted.
    EXPECT_EQ(stats().llm_requests, 0u);
    EXPECT_EQ(stats().remote_requests, 1u);
}

TEST_F(ChatWhole, ExplicitLocalRequestNeverFallsBack) {
    RefusedPort down;
    config::Config config = base_config();
    config.llm.endpoint = down.url() + "/v1/chat/completions";
    start(config);
    auto r = post(chat_body(kLocalModel, "hello"));
    EXPECT_EQ(r.status, 502);
    // The 502 body is JSON with code UPSTREAM_ERROR, unlike the plain-text refusals.
    EXPECT_THAT(r.body, HasSubstr(R"("code":"UPSTREAM_ERROR","message":"Upstream error: Failed to call local LLM: )"));
    EXPECT_TRUE(remote_.requests().empty());
    // Counted as processed, unlike the refusals, because it passed validation before the local
    // call failed.
    EXPECT_EQ(server_->state().requests_processed->read(), 1u);
}

TEST_F(ChatWhole, LocalContextOverflowOnFastRouteFallsBackToRemote) {
    start();
    // On a fast route, a 400 whose body mentions the context length is treated as overflow and
    // resent to the remote peer.
    local_.enqueue(Scripted::json(400, R"({"error":"the context length was exceeded"})"));
    remote_.enqueue(Scripted::json(200, usage_json(30, 1)));
    auto r = post(chat_body("gpt-x", "list the files"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, usage_json(30, 1));
    ASSERT_EQ(remote_.requests().size(), 1u);
    EXPECT_EQ(sent_json(remote_.requests()[0]).at("model"), "gpt-x");
    auto s = stats();
    EXPECT_EQ(s.llm_requests, 0u);  // the refused local attempt is not an answer
    EXPECT_EQ(s.remote_requests, 1u);
    auto errors = logs_.messages(logging::Level::Error);
    EXPECT_THAT(errors, ::testing::Contains("Local LLM 400 (model=gpt-x): {\"error\":\"the context length was exceeded\"}"));
    EXPECT_THAT(errors, ::testing::Contains("Context overflow — falling back to remote for model=gpt-x"));
    EXPECT_THAT(errors, ::testing::Contains("Fallback request: url=" + remote_.url() +
                                            "/v1/chat/completions model=gpt-x auth_source=none"));
    EXPECT_THAT(errors, ::testing::Contains("Fallback to remote succeeded: status=200 OK"));
}

TEST_F(ChatWhole, LocalErrorStatusesAreRelayedWhenNotAFastRouteOverflow) {
    start();
    // Explicit local: the overflow answer is the client's own choice.
    local_.enqueue(Scripted::json(400, R"({"error":"maximum context exceeded"})"));
    auto explicit_local = post(chat_body(kLocalModel, "list the files"));
    EXPECT_EQ(explicit_local.status, 400);
    EXPECT_EQ(explicit_local.body, R"({"error":"maximum context exceeded"})");
    // Fast-routed, but a 404 is an answer, counted with no tokens.
    local_.enqueue(Scripted::json(404, R"({"error":"model not found"})"));
    auto missing = post(chat_body("gpt-x", "list the files"));
    EXPECT_EQ(missing.status, 404);
    EXPECT_TRUE(remote_.requests().empty());
    // The explicit 400 and the fast-routed 404 are both counted, and neither carried usage.
    EXPECT_EQ(stats().llm_requests, 2u);
    EXPECT_EQ(stats().llm_input_tokens, 0u);
}

TEST_F(ChatWhole, RemoteFailureIsAnUpstreamError) {
    RefusedPort down;
    config::Config config = base_config();
    config.server.upstream_url = down.url() + "/v1";
    start(config);
    auto r = post(chat_body("gpt-x", "hello"));
    EXPECT_EQ(r.status, 502);
    EXPECT_THAT(r.body, HasSubstr("Upstream error: Failed to call upstream: "));
    auto errors = logs_.messages(logging::Level::Error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(errors[0], StartsWith("Non-stream connect failed (model=gpt-x elapsed="));
    EXPECT_THAT(errors[0], HasSubstr("body_bytes=~5 connect=true timeout=false): "));
    // Not counted as a remote request, unlike the streamed road, where the same connect failure
    // counts one remote stream request.
    EXPECT_EQ(stats().remote_requests, 0u);
}

TEST_F(ChatWhole, ProfilesAdmitByBearerKey) {
    config::Config config = base_config();
    config.api_key_profiles = {{"laptop", "key-1234567890", {}, true}};
    start(config);
    auto missing = post(chat_body("gpt-x", "hello"));
    // With a profile configured, a request without a bearer key is refused.
    EXPECT_EQ(missing.status, 401);
    // Two spaces after Bearer make the key " key-1234567890", which matches no profile. The
    // warning shows its first eight characters, " key-123", followed by an ellipsis.
    auto wrong = post(chat_body("gpt-x", "hello"), {{"authorization", "Bearer  key-1234567890"}});
    EXPECT_EQ(wrong.status, 401);
    EXPECT_EQ(logs_.messages(logging::Level::Warn),
              (std::vector<std::string>{
                  "Auth rejected (chat_completions): key=<missing-or-malformed> reason=missing-or-malformed-bearer "
                  "configured_profiles=1 requested_model=gpt-x",
                  "Auth rejected (chat_completions): key= key-123… reason=key-not-in-api_key_profiles "
                  "configured_profiles=1 requested_model=gpt-x"}));
    // Neither rejected request counts as processed.
    EXPECT_EQ(server_->state().requests_processed->read(), 0u);

    // Admitted; the profile skips classification, so "list the files" goes remote.
    remote_.enqueue(Scripted::json(200, usage_json(5, 6)));
    auto ok = post(chat_body("gpt-x", "list the files"), {{"authorization", "Bearer key-1234567890"}});
    EXPECT_EQ(ok.status, 200);
    EXPECT_TRUE(local_.requests().empty());
    auto s = stats();
    EXPECT_EQ(s.profiles.at("laptop").requests, 1u);
    // The profile's counters take the 6 completion tokens from usage_json(5, 6).
    EXPECT_EQ(s.profiles.at("laptop").output_tokens, 6u);
    // No upstream key is configured, so the client's bearer key is forwarded to the remote peer.
    EXPECT_EQ(http::find_header(remote_.requests()[0].headers, "authorization"), "Bearer key-1234567890");
}

}  // namespace
}  // namespace kestrune::test
