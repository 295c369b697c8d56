/*
 * Turns an Intent into the name that routing lists in the configuration use, spelled exactly as
 * its enumerator.
 */
#include "types/intent.h"

namespace kestrune::types {

std::string_view intent_name(Intent intent) {
    switch (intent) {
        case Intent::SHELL:
            return "SHELL";
        case Intent::SIMPLE_CODE:
            return "SIMPLE_CODE";
        case Intent::DEBUG:
            return "DEBUG";
        case Intent::ARCHITECTURE:
            return "ARCHITECTURE";
        case Intent::EXPLORATION:
            return "EXPLORATION";
        case Intent::REVIEW:
            return "REVIEW";
        case Intent::META:
            return "META";
        case Intent::VISION:
            return "VISION";
        case Intent::UNKNOWN:
            return "UNKNOWN";
    }
    // Reached only by a value outside the enumerators, since every case returns; such a value is
    // named like UNKNOWN.
    return "UNKNOWN";
}

}  // namespace kestrune::types
