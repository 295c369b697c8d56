/*
 * Shared harness for the end-to-end chat tests. A test builds a Config that points the service's
 * local model endpoint at one FakePeer and its remote upstream at another, then starts a
 * TestServer with it. It posts chat bodies and checks what the peers recorded, the captured log
 * lines and a copy of the service's statistics. start must run before post or stats, because both
 * dereference server_.
 */
#pragma once

// A service with a scripted local model service and a scripted remote upstream.

#include <boost/json.hpp>
#include <mutex>

#include "support/fake_peer.h"
#include "support/log_capture.h"
#include "support/test_client.h"
#include "test_server.h"

namespace kestrune::test {

// extra is raw JSON member text spliced in before the closing brace. For example, "seed":42 turns
// {...} into {...,"seed":42}, so extra must itself be well-formed members.
inline std::string chat_body(const std::string& model, const std::string& user_text, bool stream = false,
                             const std::string& extra = "") {
    boost::json::object body;
    body["model"] = model;
    body["messages"] = boost::json::array{boost::json::object{{"role", "user"}, {"content", user_text}}};
    if (stream) {
        body["stream"] = true;
    }
    std::string text = boost::json::serialize(body);
    if (!extra.empty()) {
        text.insert(text.size() - 1, "," + extra);
    }
    return text;
}

// A whole answer whose usage holds the given counts. usage_json(7, 3) reports 7 prompt and 3
// completion tokens, which the tests then expect in the token counters.
inline std::string usage_json(std::uint64_t prompt, std::uint64_t completion) {
    return R"({"id":"c1","choices":[{"message":{"role":"assistant","content":"ok"}}],"usage":{"prompt_tokens":)" +
           std::to_string(prompt) + R"(,"completion_tokens":)" + std::to_string(completion) + "}}";
}

class ChatFixture : public ::testing::Test {
protected:
    static constexpr const char* kLocalModel = "local-model";

    config::Config base_config() const {
        config::Config config;
        config.llm.endpoint = local_.url() + "/v1/chat/completions";
        config.llm.model = kLocalModel;
        config.server.upstream_url = remote_.url() + "/v1";
        // The tests' "list the files" requests are logged as SHELL at conf=0.80, which meets this
        // threshold and sends them to the local model.
        config.routing.fast_local_intents = {"shell"};
        config.routing.confidence_threshold = 0.8f;
        return config;
    }

    // emplace destroys any running server first, so calling start again replaces the server.
    void start(const config::Config& config) { server_.emplace(config); }
    void start() { start(base_config()); }

    HttpResult post(const std::string& body, http::Headers headers = {}, bool http2 = false,
                    std::function<bool(std::string_view)> on_chunk = {}) {
        // The JSON content type goes first, so callers can add credentials without repeating it.
        headers.insert(headers.begin(), {"content-type", "application/json"});
        return http_call({.method = "POST",
                          .url = server_->url("/v1/chat/completions"),
                          .headers = std::move(headers),
                          .body = body,
                          .http2 = http2,
                          .on_chunk = std::move(on_chunk)});
    }

    stats::Stats stats() const {
        // Copies the counters under a shared lock, so the test reads a consistent snapshot while
        // server threads may still update them.
        std::shared_lock lock(server_->state().stats->mutex);
        return server_->state().stats->stats;
    }

    static boost::json::value sent_json(const RecordedRequest& request) { return boost::json::parse(request.body); }

    FakePeer local_;
    FakePeer remote_;
    LogCapture logs_;
    // Declared last, so it is destroyed before the peers and the log capture.
    std::optional<TestServer> server_;
};

}  // namespace kestrune::test
