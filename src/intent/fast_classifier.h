#pragma once

#include <vector>

#include "types/chat.h"
#include "types/intent.h"

namespace kestrune::intent {

// Guesses the intent of a request from keywords in its last user message,
// without calling a model. Stateless and cheap enough to run inline on every
// request.
class FastClassifier {
public:
    // Finds the last user message, lower-cases its content (full Unicode
    // mapping) and tests the keyword groups in their fixed order; the first
    // group with a keyword contained in the text decides. A list without user
    // messages, or a last user message with empty content (an empty text or an
    // empty part list), gives UNKNOWN with "No user message found".
    static types::IntentClassification classify_fast(const std::vector<types::ChatMessage>& messages);
};

}  // namespace kestrune::intent
