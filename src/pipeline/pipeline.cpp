/*
 * Assembles a Pipeline from the configuration, building the LLM client first and returning its
 * error if that fails.
 */
#include "pipeline/pipeline.h"

#include "llm/llm_client.h"

namespace kestrune::pipeline {

boost::system::result<Pipeline, error::Error> Pipeline::create(boost::asio::any_io_executor executor,
                                                               config::Config config) {
    auto llm_client = llm::LlmClient::create(std::move(executor), config.llm);
    if (!llm_client) {
        return llm_client.error();
    }
    // config is copied, not moved, into the first field because the later initialisers still read
    // its members.
    Pipeline pipeline{
        .config = config,
        .intent_classifier = {std::make_shared<const llm::LlmClient>(std::move(*llm_client)), config.routing},
        .image_pipeline = config.image_pipeline,
        .tool_execution = config.tool_execution,
        .text_compression = config.text_compression,
    };
    return pipeline;
}

}  // namespace kestrune::pipeline
