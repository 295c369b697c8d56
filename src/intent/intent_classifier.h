#pragma once

#include <memory>

#include "config/config.h"

namespace kestrune::llm {
class LlmClient;
}

namespace kestrune::intent {

// The model-backed classifier object: it holds the local model client and the
// routing section, and is built with the service. Requests are classified by
// FastClassifier; this object exists so that its construction faults surface at
// startup like the rest of the pipeline's.
struct IntentClassifier {
    std::shared_ptr<const llm::LlmClient> llm_client;
    config::RoutingConfig routing;
};

}  // namespace kestrune::intent
