/*
 * Builds the client with its own HTTP client, whose timeout is timeout_secs seconds. A
 * construction failure is returned as a config validation error instead of a client.
 */
#include "llm/llm_client.h"

namespace kestrune::llm {

boost::system::result<LlmClient, error::Error> LlmClient::create(boost::asio::any_io_executor executor,
                                                                 config::LlmConfig config) {
    http::ClientOptions options;
    options.timeout = std::chrono::seconds(config.timeout_secs);
    auto client = http::make_http_client(std::move(executor), options);
    if (!client) {
        return error::Error(config::ConfigError::validation(client.error().display()));
    }
    return LlmClient(std::move(config), std::move(*client));
}

}  // namespace kestrune::llm
