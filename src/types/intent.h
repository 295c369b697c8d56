#pragma once

#include <string>
#include <string_view>

namespace kestrune::types {

// What kind of work a request asks for. The display names equal the
// enumerator names; routing lists in the configuration name intents by them.
enum class Intent { SHELL, SIMPLE_CODE, DEBUG, ARCHITECTURE, EXPLORATION, REVIEW, META, VISION, UNKNOWN };

// "SHELL", "SIMPLE_CODE", … "UNKNOWN".
std::string_view intent_name(Intent intent);

struct IntentClassification {
    Intent intent = Intent::UNKNOWN;
    // A single-precision value; routing compares it with a configured threshold.
    float confidence = 0.0f;
    std::string reason;
    bool operator==(const IntentClassification&) const = default;
};

}  // namespace kestrune::types
