/*
 * Serves the chat completions endpoint. The handler checks the content type, parses the body,
 * authenticates the client against the key profiles and counts the request. It then hands the
 * request to the streaming, bypass or non-streaming road. upstream_passthrough is the bypass road:
 * it resolves an upstream from the model and token and forwards the request unchanged. It records
 * usage and rate limits in the shared statistics under their lock, then returns the upstream
 * status and body with its rate-limit headers.
 */
#include <mutex>

#include "logging/log.h"
#include "routing/auth.h"
#include "server/chat_call.h"
#include "server/endpoints.h"
#include "server/roads.h"
#include "stats/usage.h"

namespace kestrune::server {
namespace {

// application/json, or application/<anything>+json, parameters allowed.
bool is_json_content_type(const http::Headers& headers) {
    auto value = http::find_header(headers, "content-type");
    if (!value) {
        return false;
    }
    // Parameters after ';' are dropped and only trailing blanks are removed, so a value with
    // leading spaces fails the match.
    std::string essence(value->substr(0, value->find(';')));
    while (!essence.empty() && (essence.back() == ' ' || essence.back() == '\t')) {
        essence.pop_back();
    }
    for (auto& c : essence) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    if (essence == "application/json") {
        return true;
    }
    const std::string_view type = "application/";
    const std::string_view suffix = "+json";
    // The length test needs a non-empty subtype before "+json": "application/+json" is refused and
    // "application/ld+json" is accepted.
    return essence.size() > type.size() + suffix.size() && essence.starts_with(type) && essence.ends_with(suffix);
}

}  // namespace

boost::asio::awaitable<HandlerResult> chat_completions_handler(StatePtr state, http::Request request) {
    if (!is_json_content_type(request.headers)) {
        // The content type is checked before the body is parsed, so a request with the wrong type
        // gets 415 whatever its body holds.
        co_return text_response(415, "Expected request with `Content-Type: application/json`");
    }
    auto chat = types::read_chat_request(request.body);
    if (!chat) {
        co_return text_response(types::read_error_status(chat.error()), types::read_error_body(chat.error()));
    }

    auto& log = logging::logger(logging::kServerTarget);
    const config::Config& config = state->config;
    ClientIdentity client;
    client.authorization = routing::authorization_value(request.headers);
    const auto token = routing::client_token(client.authorization);
    // Without configured profiles, authentication is skipped and no profile is attached to the
    // client.
    if (!config.api_key_profiles.empty()) {
        auto decision = routing::decide_auth(config.api_key_profiles, token);
        if (!decision.admitted()) {
            log.warn("Auth rejected (chat_completions): key={} reason={} configured_profiles={} requested_model={}",
                     routing::key_fingerprint(token), routing::refusal_reason(*decision.refusal),
                     config.api_key_profiles.size(), chat->model);
            co_return error::Error::unauthorized("Invalid or missing API key");
        }
        // decision.profile is non-null here, because profiles exist and the token matched one of
        // them.
        client.profile_name = decision.profile->name;
        client.skip_classification = decision.profile->skip_intent_classification;
    }

    // The counter grows only after authentication, so refused and malformed requests are not
    // counted.
    state->requests_processed->increment();
    const bool bypass = routing::bypass_requested(request.headers);
    const bool stream = chat->stream.value_or(false);
    log.info("Chat completion request: model={}, messages={}, stream={}, bypass={}", chat->model,
             chat->messages.size(), stream, bypass);

    // Streaming is tested first, so the bypass flag is not used on this path for streaming
    // requests.
    if (stream) {
        co_return co_await stream_chat_completions(state, std::move(*chat), std::move(client));
    }
    if (bypass) {
        co_return co_await upstream_passthrough(state, std::move(*chat), std::move(client));
    }
    co_return co_await non_stream_chat_completions(state, std::move(*chat), std::move(client));
}

boost::asio::awaitable<HandlerResult> upstream_passthrough(StatePtr state, types::ChatCompletionRequest request,
                                                           ClientIdentity client) {
    const std::string model = request.model;
    const auto token = routing::client_token(client.authorization);
    const config::UpstreamSelection selection = state->config.resolve_upstream(model, token);
    // The profile is looked up again from the token, and only its name is used for the statistics.
    const config::ApiKeyProfile* profile = state->config.find_profile(token);
    const std::optional<std::string> profile_name =
        profile ? std::optional<std::string>(profile->name) : std::nullopt;

    RemoteChatCall call = remote_chat_call(selection, client.authorization, request);
    auto response = co_await state->client->send(std::move(call.request));
    if (!response) {
        co_return error::Error::upstream("Failed to call upstream: " + response.error().display());
    }
    auto body = co_await response->read_all();
    if (!body) {
        co_return error::Error::upstream("Failed to read upstream response: " + body.error().display());
    }
    const stats::Usage usage = stats::read_usage(*body);
    {
        std::unique_lock lock(state->stats->mutex);
        state->stats->stats.record_bypass(model, profile_name, usage.prompt_tokens, usage.completion_tokens);
        state->stats->stats.record_rate_limits(model, response->headers);
    }
    // The upstream status is kept, so an upstream error reaches the client with its own status and
    // body.
    http::Response answer = json_response(response->status, std::move(*body));
    append_rate_limit_headers(answer.headers, response->headers);
    co_return answer;
}

}  // namespace kestrune::server
