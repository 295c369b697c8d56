#pragma once

#include "server/handler.h"

namespace kestrune::server {

// Each endpoint takes the shared state and the request, and answers with a
// response or with the error the HTTP layer turns into one.
boost::asio::awaitable<HandlerResult> health_handler(StatePtr state, http::Request request);
boost::asio::awaitable<HandlerResult> stats_handler(StatePtr state, http::Request request);
boost::asio::awaitable<HandlerResult> models_handler(StatePtr state, http::Request request);
boost::asio::awaitable<HandlerResult> ollama_ps_handler(StatePtr state, http::Request request);
boost::asio::awaitable<HandlerResult> ollama_tags_handler(StatePtr state, http::Request request);
boost::asio::awaitable<HandlerResult> ollama_show_handler(StatePtr state, http::Request request);
boost::asio::awaitable<HandlerResult> chat_completions_handler(StatePtr state, http::Request request);

}  // namespace kestrune::server
