/*
 * Connects the proxy to a local model service's native API. ollama_base_url derives the service
 * root from the configuration, and check_auth gates callers against the configured key profiles.
 * forward_to_ollama relays one call and returns the service's status and body. Each of the three
 * handlers below runs check_auth first and only then forwards a fixed method and path; only show
 * passes the client's body on.
 */
#include "server/local_service.h"

#include "logging/log.h"
#include "routing/auth.h"
#include "server/endpoints.h"

namespace kestrune::server {
namespace {

// Suffixes come off before slashes, so "h:1/v1/v1" becomes "h:1", but "h:1/v1/" only loses its
// slash and stays "h:1/v1".
std::string strip_suffixes(std::string text, std::string_view suffix) {
    while (text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0) {
        text.erase(text.size() - suffix.size());
    }
    while (!text.empty() && text.back() == '/') {
        text.pop_back();
    }
    return text;
}

}  // namespace

std::string ollama_base_url(const config::Config& config) {
    // The first upstream named "local" wins over llm.endpoint, and any later ones are ignored.
    for (const auto& upstream : config.upstreams) {
        if (upstream.name == "local") {
            return strip_suffixes(upstream.url, "/v1");
        }
    }
    return strip_suffixes(config.llm.endpoint, "/v1/chat/completions");
}

boost::system::result<void, error::Error> check_auth(const http::Headers& headers, const config::Config& config) {
    // With no profiles configured, every request is admitted whatever its headers.
    if (config.api_key_profiles.empty()) {
        return {};
    }
    // The token is cut from the Authorization value, and decide_auth matches it against the
    // profiles.
    auto token = routing::client_token(routing::authorization_value(headers));
    auto decision = routing::decide_auth(config.api_key_profiles, token);
    if (decision.admitted()) {
        return {};
    }
    // Only a fingerprint of the key is logged, next to the refusal reason and the profile count.
    logging::logger(logging::kServerTarget)
        .warn("Auth rejected (check_auth): key={} reason={} configured_profiles={}", routing::key_fingerprint(token),
              routing::refusal_reason(*decision.refusal), config.api_key_profiles.size());
    return error::Error::unauthorized("Invalid or missing API key");
}

boost::asio::awaitable<HandlerResult> forward_to_ollama(StatePtr state, std::string method, std::string path,
                                                        std::optional<std::string> body) {
    http::ClientRequest request;
    request.method = std::move(method);
    // The path is appended to a base with no trailing slash, so callers pass it with a leading
    // "/".
    request.url = ollama_base_url(state->config) + path;
    request.body = std::move(body);
    auto response = co_await state->client->send(std::move(request));
    // A send failure and a body-read failure both become upstream errors. A non-2xx status from
    // the service is relayed as it is, not turned into an error.
    if (!response) {
        co_return error::Error::upstream("Ollama passthrough failed: " + response.error().display());
    }
    auto bytes = co_await response->read_all();
    if (!bytes) {
        co_return error::Error::upstream("Failed to read Ollama response: " + bytes.error().display());
    }
    co_return json_response(response->status, std::move(*bytes));
}

boost::asio::awaitable<HandlerResult> ollama_ps_handler(StatePtr state, http::Request request) {
    if (auto auth = check_auth(request.headers, state->config); !auth) {
        co_return auth.error();
    }
    co_return co_await forward_to_ollama(state, "GET", "/api/ps", std::nullopt);
}

boost::asio::awaitable<HandlerResult> ollama_tags_handler(StatePtr state, http::Request request) {
    if (auto auth = check_auth(request.headers, state->config); !auth) {
        co_return auth.error();
    }
    co_return co_await forward_to_ollama(state, "GET", "/api/tags", std::nullopt);
}

boost::asio::awaitable<HandlerResult> ollama_show_handler(StatePtr state, http::Request request) {
    if (auto auth = check_auth(request.headers, state->config); !auth) {
        co_return auth.error();
    }
    co_return co_await forward_to_ollama(state, "POST", "/api/show", std::move(request.body));
}

}  // namespace kestrune::server
