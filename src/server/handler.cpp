#include "server/handler.h"

namespace kestrune::server {

http::Response error_response(const error::Error& err) {
    error::HttpForm form = error::to_http(err);
    http::Response response;
    response.status = form.status;
    response.headers.push_back({"content-type", std::move(form.content_type)});
    response.body = std::move(form.body);
    return response;
}

http::Response json_response(unsigned status, std::string body) {
    http::Response response;
    response.status = status;
    response.headers.push_back({"content-type", "application/json"});
    response.body = std::move(body);
    return response;
}

http::Response text_response(unsigned status, std::string body) {
    http::Response response;
    response.status = status;
    response.headers.push_back({"content-type", "text/plain; charset=utf-8"});
    response.body = std::move(body);
    return response;
}

float elapsed_secs(std::chrono::steady_clock::time_point start) {
    auto elapsed = std::chrono::steady_clock::now() - start;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs);
    return static_cast<float>(static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9);
}

}  // namespace kestrune::server
