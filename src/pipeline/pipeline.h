#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/system/result.hpp>

#include "config/config.h"
#include "error/error.h"
#include "intent/intent_classifier.h"

namespace kestrune::pipeline {

// Preprocessing objects built from the configuration. No handler calls into
// them; building them checks that their clients can be made.
struct Pipeline {
    config::Config config;
    intent::IntentClassifier intent_classifier;
    config::ImagePipelineConfig image_pipeline;
    config::ToolExecutionConfig tool_execution;
    config::TextCompressionConfig text_compression;

    static boost::system::result<Pipeline, error::Error> create(boost::asio::any_io_executor executor,
                                                                config::Config config);
};

}  // namespace kestrune::pipeline
