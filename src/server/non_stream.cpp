/*
 * Serves chat completions that are answered whole rather than streamed.
 * non_stream_chat_completions first tries fast routing to the local model with the messages that
 * fit its budget. Failing that, it honours a request that names the local model, and otherwise
 * calls the remote upstream through remote_whole_answer. A local answer that reports a context
 * overflow is retried remotely with the full original request. Statistics are shared with other
 * requests and updated only under their mutex.
 */
#include <mutex>

#include "error/client_error.h"
#include "logging/log.h"
#include "routing/auth.h"
#include "routing/context_budget.h"
#include "server/chat_call.h"
#include "server/roads.h"
#include "stats/usage.h"

namespace kestrune::server {
namespace {

// The remote step: the upstream passthrough, counted as a normal remote
// answer, timed, logged and marked with the upstream's request id. As the
// fallback of a local context overflow it also says how the fallback went.
boost::asio::awaitable<HandlerResult> remote_whole_answer(StatePtr state, const types::ChatCompletionRequest& request,
                                                          const ClientIdentity& client, bool overflow_fallback) {
    auto& log = logging::logger(logging::kServerTarget);
    // Upstream choice and statistics use the modified model name, not request.model as sent.
    const std::string model = routing::modified_model_name(request.model);
    const auto token = routing::client_token(client.authorization);
    // The upstream is picked from the model and the client's token together. The profile only
    // names the statistics row, and a token that matches no profile records none.
    const config::UpstreamSelection selection = state->config.resolve_upstream(model, token);
    const config::ApiKeyProfile* profile = state->config.find_profile(token);
    const std::optional<std::string> profile_name =
        profile ? std::optional<std::string>(profile->name) : std::nullopt;

    // The size estimate and the start time feed only the log lines.
    const std::uint64_t estimate = body_size_estimate(request);
    const auto start = std::chrono::steady_clock::now();
    RemoteChatCall call = remote_chat_call(selection, client.authorization, request);
    if (overflow_fallback) {
        log.error("Fallback request: url={} model={} auth_source={}", call.request.url, model, call.auth_source);
    }
    auto response = co_await state->client->send(std::move(call.request));
    // The connect-failure log says whether it was a connection or a timeout error. The message
    // prefix tells the client whether this was a fallback.
    if (!response) {
        const auto& err = response.error();
        log.error("Non-stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} connect={} timeout={}): {}",
                  model, elapsed_secs(start), estimate, err.is_connect(), err.is_timeout(), error::error_chain(err));
        co_return error::Error::upstream(
            (overflow_fallback ? "Fallback to remote failed: " : "Failed to call upstream: ") + err.display());
    }
    auto body = co_await response->read_all();
    if (!body) {
        co_return error::Error::upstream("Failed to read upstream response: " + body.error().display());
    }
    // Usage is read and recorded for any status, so error answers are counted too.
    const stats::Usage usage = stats::read_usage(*body);
    {
        std::unique_lock lock(state->stats->mutex);
        state->stats->stats.record_remote(model, profile_name, usage.prompt_tokens, usage.completion_tokens);
    }
    log.info("Non-stream complete (model={} elapsed={:.1f}s status={})", model, elapsed_secs(start),
             response->status_text());
    if (overflow_fallback) {
        if (response->status >= 200 && response->status <= 299) {
            log.error("Fallback to remote succeeded: status={}", response->status_text());
        } else {
            log.error("Fallback to remote failed: status={} body={}", response->status_text(), utf8_lossy(*body));
        }
    }

    // The upstream's status and body are relayed as JSON, with its rate-limit headers and, when
    // present, its request id under an x-kestrune name.
    http::Response answer = json_response(response->status, std::move(*body));
    append_rate_limit_headers(answer.headers, response->headers);
    if (auto request_id = http::find_header(response->headers, "x-request-id")) {
        answer.headers.push_back({"x-kestrune-request-id", std::string(*request_id)});
    }
    {
        // Rate limits are recorded under a second, separate lock, after the answer is built.
        std::unique_lock lock(state->stats->mutex);
        state->stats->stats.record_rate_limits(model, response->headers);
    }
    co_return answer;
}

}  // namespace

boost::asio::awaitable<HandlerResult> non_stream_chat_completions(StatePtr state, types::ChatCompletionRequest request,
                                                                  ClientIdentity client) {
    auto& log = logging::logger(logging::kServerTarget);
    const config::Config& config = state->config;

    // No plan means fast routing does not apply. A plan that kept no messages means nothing fits
    // locally, and control falls through to the checks below instead of calling the local model.
    if (auto plan = plan_fast_route(config, request, client.skip_classification); plan && plan->kept.empty()) {
        log.info("Fast routing (non-stream): intent={} conf={:.2f} — all {} messages exceed local budget, falling back",
                 plan->intent, plan->confidence, request.messages.size());
    } else if (plan) {
        log.info("Fast routing (non-stream): intent={} conf={:.2f} model={} → local LLM, messages {}/{}", plan->intent,
                 plan->confidence, config.llm.model, plan->kept.size(), request.messages.size());
        // The local call gets a copy with only the kept messages and the local model name, so
        // request stays whole for a remote fallback.
        types::ChatCompletionRequest local = request;
        local.messages = std::move(plan->kept);
        local.model = config.llm.model;
        // A client that named the local model itself gets its refusal; any
        // other client asked for a remote model and gets that instead.
        const bool overflow_falls_back = request.model != config.llm.model;
        auto answer = co_await local_llm_passthrough(state, std::move(local), client.profile_name, overflow_falls_back);
        // There are three outcomes: a response to relay, an overflow with no response, which is
        // retried remotely with the full request, or an error, which is logged and falls through.
        if (answer && answer->response) {
            co_return std::move(*answer->response);
        }
        if (answer) {
            log.error("Local LLM 400 (model={}): {}", request.model, utf8_lossy(answer->overflow_body));
            log.error("Context overflow — falling back to remote for model={}", request.model);
            co_return co_await remote_whole_answer(state, request, client, true);
        }
        log.warn("Fast routing (non-stream): local LLM unavailable ({}), falling back to remote",
                 answer.error().display());
    }

    // Reached when fast routing gave no answer. A request naming the local model is sent to it
    // with fallback off, so a successful result carries a response.
    if (request.model == config.llm.model) {
        auto answer = co_await local_llm_passthrough(state, std::move(request), client.profile_name, false);
        if (!answer) {
            co_return answer.error();
        }
        co_return std::move(*answer->response);
    }
    // Every other request goes to the remote upstream as a normal, non-fallback call.
    co_return co_await remote_whole_answer(state, request, client, false);
}

}  // namespace kestrune::server
