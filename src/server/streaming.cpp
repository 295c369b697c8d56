/*
 * Answers a streamed chat completion by choosing between the local model service and a remote
 * upstream, sending the first call, and falling back to the remote upstream when a local call
 * fails or overflows its context. The client can name the local model itself, and then the request
 * never falls back. Fast routing may switch the model to the local one and trim the messages. The
 * originals are set aside so that a fallback sends the whole conversation. The stream is counted
 * in the shared stats before sending, and any upstream answer not turned into an error reaches the
 * client through relay, whose tap adds the streamed tokens later.
 */
#include <mutex>
#include <utility>

#include "error/client_error.h"
#include "logging/log.h"
#include "routing/auth.h"
#include "routing/context_budget.h"
#include "server/chat_call.h"
#include "server/probe.h"
#include "server/roads.h"
#include "server/sse_tap.h"

namespace kestrune::server {
namespace {

// Only 2xx counts; for example 204 passes, while 199 and 300 do not.
bool is_success(unsigned status) { return status >= 200 && status <= 299; }

// The store is written, so the lock is taken exclusively and held only for this one call, never
// across an await of the caller.
void record_rate_limits(const AppState& state, const std::string& model, const http::Headers& headers) {
    std::unique_lock lock(state.stats->mutex);
    state.stats->stats.record_rate_limits(model, headers);
}

// The streamed answer: the upstream's status, the event-stream headers, its
// rate-limit headers, and its body through the usage tap.
http::Response relay(const AppState& state, http::UpstreamResponse response, std::string model, bool local,
                     std::optional<std::string> profile) {
    http::Response answer;
    answer.status = response.status;
    // The headers are built fresh rather than copied, so the only upstream headers that reach the
    // client are the rate-limit ones appended next.
    answer.headers = {{"content-type", "text/event-stream"}, {"cache-control", "no-cache"}, {"x-accel-buffering", "no"}};
    append_rate_limit_headers(answer.headers, response.headers);
    // The tap takes over the upstream body. The model and local flag decide which counters the
    // usage it reads is added to.
    answer.stream = std::make_shared<SseTapStream>(std::move(response.body), state.stats, std::move(model), local,
                                                   std::move(profile));
    return answer;
}

// A body read whole for an error path; a read failure counts as an empty body.
boost::asio::awaitable<std::string> read_or_empty(http::UpstreamResponse& response) {
    auto body = co_await response.read_all();
    co_return body ? std::move(*body) : std::string();
}

}  // namespace

boost::asio::awaitable<HandlerResult> stream_chat_completions(StatePtr state, types::ChatCompletionRequest request,
                                                              ClientIdentity client) {
    auto& log = logging::logger(logging::kServerTarget);
    const config::Config& config = state->config;

    // Fast routing overwrites request.model below, so the remote road, the fallback and the stats
    // all use this name.
    const std::string requested_model = routing::modified_model_name(request.model);
    // The conversation as received, kept aside only when fast routing cuts it:
    // copying it for every stream would cost a copy of the whole body.
    std::vector<types::ChatMessage> received_messages;
    const auto token = routing::client_token(client.authorization);
    // With no profile for the token, profile_name stays empty and every per-profile counter is
    // skipped for this request.
    const config::ApiKeyProfile* profile = config.find_profile(token);
    const std::optional<std::string> profile_name =
        profile ? std::optional<std::string>(profile->name) : std::nullopt;

    auto plan = plan_fast_route(config, request, client.skip_classification);
    const bool fast_routed = plan.has_value();
    // An empty kept list leaves the request untouched, so it goes remote. fast_routed is still
    // true, so this request is not treated as explicitly local.
    if (plan && plan->kept.empty()) {
        log.info("Fast routing: intent={} conf={:.2f} — all {} messages exceed local budget, falling back to remote",
                 plan->intent, plan->confidence, request.messages.size());
    } else if (plan) {
        log.info("Fast routing: intent={} conf={:.2f} model={} → local LLM, messages {}/{}", plan->intent,
                 plan->confidence, config.llm.model, plan->kept.size(), request.messages.size());
        // The trimmed messages go into the request and the originals move into received_messages,
        // which is where fallback_call restores them from.
        received_messages = std::exchange(request.messages, std::move(plan->kept));
        request.model = config.llm.model;
    }

    // Local is decided by comparing names, so a client asking for config.llm.model directly also
    // goes local. With fast_routed false, that client becomes explicit_local and never falls back.
    const bool local = request.model == config.llm.model;
    const bool explicit_local = local && !fast_routed;
    {
        // Counted once, before sending, so a stream whose connect fails is still counted. Local
        // streams are filed under config.llm.model and remote ones under requested_model.
        std::unique_lock lock(state->stats->mutex);
        if (local) {
            state->stats->stats.record_llm_stream(config.llm.model, profile_name);
        } else {
            state->stats->stats.record_stream(requested_model, profile_name);
        }
    }

    const auto start = std::chrono::steady_clock::now();
    // Filled in only when the client sent none; a client's own stream options pass unchanged.
    if (!request.stream_options) {
        request.stream_options = types::StreamOptions{true};
    }
    const std::uint64_t estimate = body_size_estimate(request);

    // selection is set only on the remote road; the connect-failure probe below reads it.
    std::optional<config::UpstreamSelection> selection;
    http::ClientRequest first_call;
    if (local) {
        first_call = local_chat_call(config, request);
    } else {
        selection = config.resolve_upstream(request.model, token);
        first_call = remote_chat_call(*selection, client.authorization, request).request;
    }

    // The remote answer when the local service cannot take the conversation.
    auto fallback_call = [&]() {
        types::ChatCompletionRequest fallback = request;
        fallback.model = requested_model;
        if (!received_messages.empty()) {
            fallback.messages = received_messages;
        }
        return remote_chat_call(config.resolve_upstream(requested_model, token), client.authorization, fallback);
    };

    auto response = co_await state->client->send(std::move(first_call));
    if (!response) {
        const auto& err = response.error();
        // The client chose the local model, so a failed connect ends here as an upstream error.
        if (explicit_local) {
            log.error("Local LLM stream failed (model={} elapsed={:.1f}s connect={} timeout={}): {} — explicit local "
                      "request, not falling back",
                      requested_model, elapsed_secs(start), err.is_connect(), err.is_timeout(),
                      error::error_chain(err));
            co_return error::Error::upstream("Local LLM unavailable: " + err.display());
        }
        // The local road was picked by fast routing, so the remote upstream is tried instead. Its
        // answer is relayed as remote whatever its status.
        if (local) {
            log.error("Local LLM stream failed (model={} elapsed={:.1f}s connect={} timeout={}): {} — falling back to "
                      "remote",
                      requested_model, elapsed_secs(start), err.is_connect(), err.is_timeout(),
                      error::error_chain(err));
            auto fallback = co_await state->client->send(fallback_call().request);
            if (!fallback) {
                co_return error::Error::upstream("Fallback to remote stream failed: " + fallback.error().display());
            }
            record_rate_limits(*state, requested_model, fallback->headers);
            co_return relay(*state, std::move(*fallback), requested_model, false, profile_name);
        }
        log.error("Stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} connect={} timeout={} body={} "
                  "decode={}): {} | debug: {}",
                  requested_model, elapsed_secs(start), estimate, err.is_connect(), err.is_timeout(), err.is_body(),
                  err.is_decode(), error::error_chain(err), err.debug());
        // local is false on this path, so selection was set above; the probe targets the
        // upstream's host on port 443.
        probe_upstream(state->executor, probe_host(selection->url) + ":443");
        co_return error::Error::upstream("Failed to call upstream: " + err.display());
    }

    // Rate-limit headers are kept only for remote answers, under the name the client asked for.
    if (!local) {
        record_rate_limits(*state, requested_model, response->headers);
    }
    // A local 400 has three outcomes: explicit local with a context overflow is passed through,
    // any other 400 is passed through, and an overflow reached by fast routing falls back to
    // remote.
    if (local && response->status == 400) {
        std::string body = co_await read_or_empty(*response);
        log.error("Local LLM 400 (model={}): {}", requested_model, utf8_lossy(body));
        if (names_context_overflow(body) && explicit_local) {
            log.error("Context overflow on explicit local request (model={}) — not falling back", requested_model);
            co_return json_response(400, std::move(body));
        }
        if (!names_context_overflow(body)) {
            co_return json_response(400, std::move(body));
        }
        log.error("Context overflow — falling back to remote for model={}", requested_model);
        RemoteChatCall call = fallback_call();
        log.error("Fallback request: url={} model={} auth_source={}", call.request.url, requested_model,
                  call.auth_source);
        auto fallback = co_await state->client->send(std::move(call.request));
        if (!fallback) {
            co_return error::Error::upstream("Fallback to remote failed: " + fallback.error().display());
        }
        // A non-2xx fallback is returned whole, as JSON with the fallback's own status, not as a
        // stream.
        if (!is_success(fallback->status)) {
            std::string error_body = co_await read_or_empty(*fallback);
            log.error("Fallback to remote failed: status={} body={}", fallback->status_text(), utf8_lossy(error_body));
            co_return json_response(fallback->status, std::move(error_body));
        }
        log.error("Fallback to remote succeeded: status={}", fallback->status_text());
        record_rate_limits(*state, requested_model, fallback->headers);
        co_return relay(*state, std::move(*fallback), requested_model, false, profile_name);
    }
    // It is only logged; the answer is still streamed with the upstream's status and its body
    // passed through the tap.
    if (!is_success(response->status)) {
        log.error("Stream upstream returned non-2xx: {} (model={} local={})", response->status_text(), requested_model,
                  local);
    }
    // The model name matches the one the request was counted under above, so the streamed tokens
    // land on the same model entry.
    co_return relay(*state, std::move(*response), local ? config.llm.model : requested_model, local, profile_name);
}

}  // namespace kestrune::server
