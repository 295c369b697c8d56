/*
 * Sends a chat request to the local model service and turns the reply into a LocalAnswer. Send and
 * read failures become upstream errors. When the caller allows fallback, a 400 whose body names a
 * context overflow comes back as an overflow marker that carries the body. Any other reply is
 * returned with its own status, after its usage is recorded in the shared statistics under their
 * lock.
 */
#include <mutex>

#include "error/client_error.h"
#include "logging/log.h"
#include "routing/context_budget.h"
#include "server/chat_call.h"
#include "server/roads.h"
#include "stats/usage.h"

namespace kestrune::server {

boost::asio::awaitable<boost::system::result<LocalAnswer, error::Error>> local_llm_passthrough(
    StatePtr state, types::ChatCompletionRequest request, std::optional<std::string> profile_name,
    bool overflow_falls_back) {
    auto& log = logging::logger(logging::kServerTarget);
    const std::string model = routing::modified_model_name(request.model);
    const auto start = std::chrono::steady_clock::now();
    auto response = co_await state->client->send(local_chat_call(state->config, request));
    if (!response) {
        const auto& err = response.error();
        log.error("Local LLM failed (model={} elapsed={:.1f}s connect={} timeout={}): {}", model,
                  elapsed_secs(start), err.is_connect(), err.is_timeout(), error::error_chain(err));
        co_return error::Error::upstream("Failed to call local LLM: " + err.display());
    }
    auto body = co_await response->read_all();
    if (!body) {
        co_return error::Error::upstream("Failed to read local LLM response: " + body.error().display());
    }
    // Without overflow_falls_back, an overflow 400 goes back to the client like any other reply.
    // The check is a plain substring search for "exceed" or "context".
    if (overflow_falls_back && response->status == 400 && names_context_overflow(*body)) {
        // Not an answer for the client: the caller sends the conversation elsewhere.
        LocalAnswer overflow;
        overflow.context_overflow = true;
        overflow.overflow_body = std::move(*body);
        co_return overflow;
    }
    // Usage is read and recorded for every status that reaches this point, not only for successful
    // ones.
    const stats::Usage usage = stats::read_usage(*body);
    {
        std::unique_lock lock(state->stats->mutex);
        state->stats->stats.record_llm(model, profile_name, usage.prompt_tokens, usage.completion_tokens);
    }
    log.info("Local LLM complete (model={} elapsed={:.1f}s)", model, elapsed_secs(start));
    LocalAnswer answer;
    answer.response = json_response(response->status, std::move(*body));
    co_return answer;
}

}  // namespace kestrune::server
