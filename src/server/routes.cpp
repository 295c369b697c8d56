/*
 * Builds the route table. Each endpoint function is wrapped so that it receives the shared state
 * and its error results become error responses. Only the local-service routes name a method.
 */
#include "server/routes.h"

#include "server/endpoints.h"

namespace kestrune::server {
namespace {

using Endpoint = boost::asio::awaitable<HandlerResult> (*)(StatePtr, http::Request);

// Binds an endpoint to the state and turns its error into the error response.
http::Handler bind(std::shared_ptr<const AppState> state, Endpoint endpoint) {
    // The lambda holds its own copy of the shared pointer, so the state lives as long as the
    // router keeps the handler.
    return [state = std::move(state), endpoint](http::Request request) -> boost::asio::awaitable<http::Response> {
        HandlerResult result = co_await endpoint(state, std::move(request));
        if (!result) {
            co_return error_response(result.error());
        }
        co_return std::move(*result);
    };
}

}  // namespace

http::Router build_router(std::shared_ptr<const AppState> state) {
    http::Router router;
    router.add("/v1/chat/completions", {}, true, bind(state, chat_completions_handler));
    router.add("/v1/models", {}, false, bind(state, models_handler));
    router.add("/health", {}, false, bind(state, health_handler));
    router.add("/stats", {}, false, bind(state, stats_handler));
    router.add("/ollama/ps", {"GET"}, false, bind(state, ollama_ps_handler));
    router.add("/ollama/tags", {"GET"}, false, bind(state, ollama_tags_handler));
    router.add("/ollama/show", {"POST"}, true, bind(state, ollama_show_handler));
    return router;
}

}  // namespace kestrune::server
