/*
 * Builds plain responses, each with a status, a single content-type header and a body, and
 * measures elapsed time for log lines.
 */
#include "server/handler.h"

namespace kestrune::server {
namespace {

http::Response with_body(unsigned status, std::string content_type, std::string body) {
    http::Response response;
    response.status = status;
    response.headers.push_back({"content-type", std::move(content_type)});
    response.body = std::move(body);
    return response;
}

}  // namespace

http::Response error_response(const error::Error& err) {
    error::HttpForm form = error::to_http(err);
    return with_body(form.status, std::move(form.content_type), std::move(form.body));
}

http::Response json_response(unsigned status, std::string body) {
    return with_body(status, "application/json", std::move(body));
}

http::Response text_response(unsigned status, std::string body) {
    return with_body(status, "text/plain; charset=utf-8", std::move(body));
}

float elapsed_secs(std::chrono::steady_clock::time_point start) {
    auto elapsed = std::chrono::steady_clock::now() - start;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    // Whole seconds and the nanosecond remainder are summed as doubles before the float
    // conversion. Example: 2.5 s gives 2 + 500000000 / 1e9 = 2.5.
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs);
    return static_cast<float>(static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9);
}

}  // namespace kestrune::server
