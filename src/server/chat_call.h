#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "config/config.h"
#include "http/client.h"
#include "intent/fast_classifier.h"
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

// The fast-routing verdict: the classification, and whether it sends the
// request to the local model (intent listed, confidence at the threshold).
struct FastRoute {
    types::IntentClassification classification;
    bool applies = false;
};
FastRoute classify_for_fast_routing(const config::RoutingConfig& routing, const types::ChatCompletionRequest& chat);

}  // namespace kestrune::server

namespace kestrune::server {

// The text of a peer's body for a log line: UTF-8, invalid sequences replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Whether a local service's 400 body says the conversation does not fit.
inline bool names_context_overflow(std::string_view body) {
    return body.find("exceed") != std::string_view::npos || body.find("context") != std::string_view::npos;
}

}  // namespace kestrune::server
