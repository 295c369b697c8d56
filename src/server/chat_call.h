#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "config/config.h"
#include "http/client.h"
#include "types/chat.h"

namespace kestrune::server {

// A chat completion POST to a remote upstream with the authorization and
// user-agent its selection asks for, and where the authorization came from.
struct RemoteChatCall {
    http::ClientRequest request;
    std::string_view auth_source;
};
RemoteChatCall remote_chat_call(const config::UpstreamSelection& selection,
                                const std::optional<std::string>& authorization,
                                const types::ChatCompletionRequest& chat);

// A chat completion POST to the local model service: no credentials, no agent.
http::ClientRequest local_chat_call(const config::Config& config, const types::ChatCompletionRequest& chat);

// Appends the upstream's rate-limit headers (names beginning "x-ratelimit-" or
// "x-request-limit", plain-text values, every value in order) for the client.
void append_rate_limit_headers(http::Headers& out, const http::Headers& upstream);

// Bytes of text over all messages; only logged.
std::uint64_t body_size_estimate(const types::ChatCompletionRequest& chat);

// The fast-routing plan of a request, or nothing when fast routing does not
// apply (classification skipped, a model the "local" entry lists, an intent not
// listed or below the threshold). `kept` is the conversation cut to the local
// budget; empty when nothing fits.
struct FastRoutePlan {
    std::string_view intent;
    float confidence = 0.0f;
    std::vector<types::ChatMessage> kept;
};
std::optional<FastRoutePlan> plan_fast_route(const config::Config& config, const types::ChatCompletionRequest& chat,
                                             bool skip_classification);

}  // namespace kestrune::server

namespace kestrune::server {

// The text of a peer's body for a log line: UTF-8, invalid sequences replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Whether a local service's 400 body says the conversation does not fit.
inline bool names_context_overflow(std::string_view body) {
    return body.find("exceed") != std::string_view::npos || body.find("context") != std::string_view::npos;
}

}  // namespace kestrune::server
