#pragma once

#include <optional>
#include <string>

#include "server/handler.h"
#include "types/chat.h"

namespace kestrune::server {

// The client's credentials as the roads need them: the raw authorization value
// (visible ASCII, any scheme) and the profile it matched.
struct ClientIdentity {
    std::optional<std::string> authorization;
    std::optional<std::string> profile_name;
    bool skip_classification = false;
};

// Whole answer straight from the remote upstream, counted as a bypass.
boost::asio::awaitable<HandlerResult> upstream_passthrough(StatePtr state, types::ChatCompletionRequest request,
                                                           ClientIdentity client);

// What a local whole-answer call produced: a response for the client, or, when
// the caller allowed it, the news that the conversation does not fit the local
// model (a 400 naming the context), for the caller to fall back on.
struct LocalAnswer {
    std::optional<http::Response> response;
    bool context_overflow = false;
    std::string overflow_body;
};

// Sends the request whole to the local model service and relays its answer.
boost::asio::awaitable<boost::system::result<LocalAnswer, error::Error>> local_llm_passthrough(
    StatePtr state, types::ChatCompletionRequest request, std::optional<std::string> profile_name,
    bool overflow_falls_back);

// The whole-answer road: fast routing, explicit local, or remote.
boost::asio::awaitable<HandlerResult> non_stream_chat_completions(StatePtr state, types::ChatCompletionRequest request,
                                                                  ClientIdentity client);

// The streamed road, relayed through the usage tap, with its two fallbacks.
boost::asio::awaitable<HandlerResult> stream_chat_completions(StatePtr state, types::ChatCompletionRequest request,
                                                              ClientIdentity client);

}  // namespace kestrune::server
