// Credentials never reach a log line, the statistics or a client: requests go
// through every road with an upstream API key and client keys in play, and
// everything the service said is searched for them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chat_fixture.h"

namespace kestrune::test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

// Random-looking, so that no run of 9 characters of one occurs by chance in
// anything else the service writes. A log line may show a refused client
// token's first 8 characters (its fingerprint), never more.
constexpr const char* kUpstreamKey = "Uq7Zx3Lm9Rt2Wv5Ny8Kp4Hd6";
constexpr const char* kOtherUpstreamKey = "Ge5Jb8Qs1Fc7Yt3Mw9Xa2Vn4";
constexpr const char* kClientKey = "Cb4Ts8Pk2Ld6Rf9Zq3Hw7Mj5";
constexpr const char* kWrongToken = "Wx9Kd3Fp7Gs2Nb6Qv8Lt4Rc1";
constexpr std::size_t kShown = 8;

// The first run of more than kShown characters of `secret` found in `text`.
std::optional<std::string> leaked_part(std::string_view text, std::string_view secret) {
    for (std::size_t i = 0; i + kShown < secret.size(); ++i) {
        const auto window = secret.substr(i, kShown + 1);
        if (text.find(window) != std::string_view::npos) {
            return std::string(window);
        }
    }
    return std::nullopt;
}

class Secrets : public ChatFixture {
  protected:
    // Everything the service said: log lines of every level, and every answer.
    void expect_no_secret_in(const std::string& what, std::string_view text) {
        for (const char* secret : {kUpstreamKey, kOtherUpstreamKey, kClientKey, kWrongToken}) {
            auto part = leaked_part(text, secret);
            EXPECT_FALSE(part.has_value())
                << what << " shows \"" << part.value_or("") << "\" of a secret: " << text;
        }
    }

    HttpResult call(const std::string& body, http::Headers headers = {}, bool http2 = false) {
        auto r = post(body, std::move(headers), http2);
        answers_.push_back(r);
        return r;
    }

    std::vector<HttpResult> answers_;
};

TEST_F(Secrets, NoCredentialLeavesTheServiceAtAnyLevel) {
    RefusedPort down;
    config::Config config = base_config();
    config.upstreams = {{"vault", remote_.url() + "/v1", kUpstreamKey, "agent/1", {"gpt-x"}},
                        {"broken", down.url() + "/v1", kOtherUpstreamKey, std::nullopt, {"gpt-broken"}}};
    config.api_key_profiles = {{"dev", kClientKey, {"vault", "broken"}, false}};
    start(config);
    // The local service answers by the case a request names in an extra key,
    // so that a retried request meets the same fault.
    local_.set_handler([](const RecordedRequest& request) {
        if (request.body.find(R"("case":"overflow")") != std::string::npos) {
            return Scripted::json(400, "the context was exceeded");
        }
        if (request.body.find(R"("case":"closed")") != std::string::npos) {
            return Scripted{.ending = Ending::CloseBeforeHead};
        }
        if (request.target == "/api/tags") {
            return Scripted::json(200, R"({"models":[]})");
        }
        return Scripted::json(200, usage_json(2, 2));
    });
    const http::Headers client = {{"authorization", std::string("Bearer ") + kClientKey}};
    const std::string events =
        "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":1}}\n\n";

    // Whole and streamed remote answers, over both protocols.
    for (bool http2 : {false, true}) {
        remote_.enqueue(Scripted::json(200, usage_json(3, 1)));
        EXPECT_EQ(call(chat_body("gpt-x", "hello"), client, http2).status, 200);
        remote_.enqueue({.status = 200, .chunks = {{events}}});
        EXPECT_EQ(call(chat_body("gpt-x", "hello", true), client, http2).status, 200);
    }
    // Bypass.
    remote_.enqueue(Scripted::json(200, usage_json(3, 1)));
    auto with_bypass = client;
    with_bypass.push_back({"x-kestrune-bypass", "true"});
    EXPECT_EQ(call(chat_body("gpt-x", "hello"), with_bypass).status, 200);
    // Fast routing to the local service, and both fallbacks, whole and streamed.
    EXPECT_EQ(call(chat_body("gpt-x", "list the files"), client).status, 200);
    for (bool stream : {false, true}) {
        for (const char* fault : {R"("case":"overflow")", R"("case":"closed")"}) {
            remote_.enqueue(stream ? Scripted{.status = 200, .chunks = {{events}}}
                                   : Scripted::json(200, usage_json(3, 1)));
            EXPECT_EQ(call(chat_body("gpt-x", "list the files", stream, fault), client).status, 200) << fault;
        }
    }
    // An explicit local request, and an upstream that refuses connections.
    EXPECT_EQ(call(chat_body(kLocalModel, "hello"), client).status, 200);
    for (bool stream : {false, true}) {
        EXPECT_EQ(call(chat_body("gpt-broken", "hello", stream), client).status, 502);
    }
    // Refused: a wrong token, and one without the bearer prefix.
    EXPECT_EQ(
        call(chat_body("gpt-x", "hello"), {{"authorization", std::string("Bearer ") + kWrongToken}}).status,
        401);
    EXPECT_EQ(
        call(chat_body("gpt-x", "hello"), {{"authorization", std::string("Token ") + kWrongToken}}).status,
        401);
    // The local-service passthrough, admitted and refused, and the model list.
    for (const auto& headers :
         {client, http::Headers{{"authorization", std::string("Bearer ") + kWrongToken}}}) {
        answers_.push_back(http_call({.url = server_->url("/ollama/tags"), .headers = headers}));
    }
    EXPECT_EQ(answers_.back().status, 401);
    answers_.push_back(http_call({.url = server_->url("/v1/models"), .headers = client}));
    auto stats_page = http_call({.url = server_->url("/stats")});
    ASSERT_EQ(stats_page.status, 200);

    // The probe of the refused upstream logs last; wait (bounded) for it.
    for (int i = 0; i < 300; ++i) {
        bool probed = false;
        for (const auto& line : logs_.messages(logging::Level::Error)) {
            probed = probed || line.starts_with("TCP probe ");
        }
        if (probed) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    // The secrets were in play: the upstream got its key, the refusals were
    // logged with the wrong token's fingerprint only.
    ASSERT_FALSE(remote_.requests().empty());
    for (const auto& request : remote_.requests()) {
        EXPECT_EQ(http::find_header(request.headers, "authorization"), std::string("Bearer ") + kUpstreamKey);
    }
    for (const auto& request : local_.requests()) {
        EXPECT_FALSE(http::find_header(request.headers, "authorization").has_value());
    }
    const auto warns = logs_.messages(logging::Level::Warn);
    EXPECT_THAT(warns, Contains(HasSubstr("key=" + std::string(kWrongToken).substr(0, kShown) + "\u2026 ")));
    EXPECT_THAT(warns, Contains(HasSubstr("key=<missing-or-malformed> ")));
    const auto errors = logs_.messages(logging::Level::Error);
    EXPECT_THAT(errors, Contains(HasSubstr("auth_source=upstream-config")));
    EXPECT_THAT(errors, Contains(HasSubstr("Stream connect failed (model=gpt-broken ")));
    EXPECT_GE(logs_.lines().size(), 20u);

    for (const auto& line : logs_.lines()) {
        expect_no_secret_in("log line [" + line.target + "]", line.message);
    }
    expect_no_secret_in("/stats", stats_page.body);
    EXPECT_THAT(stats_page.body, HasSubstr(R"("has_api_key":true)"));
    for (const auto& answer : answers_) {
        std::string all = answer.body;
        for (const auto& header : answer.headers) {
            all += "\n" + header.name + ": " + header.value;
        }
        expect_no_secret_in("an answer", all);
    }
}

}  // namespace
}  // namespace kestrune::test
