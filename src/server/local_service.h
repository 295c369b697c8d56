#pragma once

#include <string>

#include "config/config.h"
#include "http/headers.h"
#include "server/handler.h"

namespace kestrune::server {

// Base URL of the local service's native API: the url of the first upstream
// named "local" without its trailing "/v1"s, else `llm.endpoint` without its
// trailing "/v1/chat/completions"s; then without trailing "/".
std::string ollama_base_url(const config::Config& config);

// Refuses a request whose bearer token matches no key profile (when profiles
// are configured), logging why.
boost::system::result<void, error::Error> check_auth(const http::Headers& headers, const config::Config& config);

// Relays one native call to the local service: its status, its body as JSON.
boost::asio::awaitable<HandlerResult> forward_to_ollama(StatePtr state, std::string method, std::string path,
                                                        std::optional<std::string> body);

}  // namespace kestrune::server
