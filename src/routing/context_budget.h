#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "types/chat.h"

namespace kestrune::routing {

// Bytes of text counted per token when a token budget becomes a byte budget.
inline constexpr std::uint64_t kBytesPerToken = 2;
// Weight added to every non-system message kept, for its framing.
inline constexpr std::uint64_t kMessageOverheadBytes = 200;

// The share of the local model's context that a conversation sent to it may
// fill: three quarters of max_context, rounded down.
std::uint64_t local_token_budget(std::uint64_t max_context);

// Cuts a conversation to what the local model can hold. Every system message
// is kept, first and in request order. The other messages are weighed newest
// first (text bytes + 200 each) against 2 * token_budget minus the system
// text, and kept until the first one that no longer fits; the kept part is
// then trimmed to begin with a user message, or dropped whole when it holds
// none. An empty result means nothing fits. The input is not changed.
std::vector<types::ChatMessage> truncate_for_local(const std::vector<types::ChatMessage>& messages,
                                                   std::uint64_t token_budget);

// True when an upstream entry named exactly "local" lists this model (every
// such entry is examined; names and models compare byte for byte).
bool is_known_local_model(std::string_view model, const config::Config& config);

// The name under which a request is reported and re-sent: the model unchanged.
std::string modified_model_name(std::string_view model);

}  // namespace kestrune::routing
