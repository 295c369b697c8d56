#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>
#include <chrono>
#include <memory>

#include "error/error.h"
#include "http/message.h"
#include "server/app_state.h"

namespace kestrune::server {

using HandlerResult = boost::system::result<http::Response, error::Error>;
using StatePtr = std::shared_ptr<const AppState>;

// The response of an error: its status, JSON body and content type; nothing else.
http::Response error_response(const error::Error& err);
// A response with content-type "application/json".
http::Response json_response(unsigned status, std::string body);
// A response with content-type "text/plain; charset=utf-8".
http::Response text_response(unsigned status, std::string body);

// Seconds since `start` on the monotonic clock, as log lines print them.
float elapsed_secs(std::chrono::steady_clock::time_point start);

}  // namespace kestrune::server
