#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/system/result.hpp>
#include <memory>

#include "config/config.h"
#include "error/error.h"
#include "http/client.h"

namespace kestrune::llm {

// The local model client object: a copy of the `llm` section and an HTTP client
// of its own with the local time limit. It is built at startup so that a client
// that cannot be built stops the service there; no request goes through it.
class LlmClient {
public:
    static boost::system::result<LlmClient, error::Error> create(boost::asio::any_io_executor executor,
                                                                 config::LlmConfig config);

    const config::LlmConfig& config() const { return config_; }

private:
    LlmClient(config::LlmConfig config, std::shared_ptr<http::HttpClient> client)
        : config_(std::move(config)), client_(std::move(client)) {}
    config::LlmConfig config_;
    std::shared_ptr<http::HttpClient> client_;
};

}  // namespace kestrune::llm
