/*
 * Answers every health check with a fixed 200 JSON body naming the service, status and version.
 */
#include "server/endpoints.h"

namespace kestrune::server {

boost::asio::awaitable<HandlerResult> health_handler(StatePtr, http::Request) {
    co_return json_response(200, R"({"service":"kestrune","status":"healthy","version":"0.1.0"})");
}

}  // namespace kestrune::server
