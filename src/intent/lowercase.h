#pragma once

#include <string>
#include <string_view>

namespace kestrune::intent {

// The full Unicode lower-case mapping of a UTF-8 text: one-to-many mappings
// included (U+0130 becomes "i" and U+0307) and capital sigma written as final
// sigma at the end of a word. Bytes that are not well-formed UTF-8 are copied
// through unchanged.
std::string to_lower(std::string_view text);

}  // namespace kestrune::intent
