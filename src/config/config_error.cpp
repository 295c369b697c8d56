/*
 * Builds and renders configuration errors: each factory tags a payload text with a variant,
 * display() puts a readable prefix before it, debug() shows the variant name with the payload
 * quoted, and quote_debug escapes text for those debug forms.
 */
#include "config/config_error.h"

#include <fmt/format.h>

namespace kestrune::config {

std::string quote_debug(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
    return out;
}

// Only this factory stores an OS error code; the others leave os_error_ default-constructed, which
// tests false in debug().
ConfigError ConfigError::file_read(std::error_code cause, std::string message) {
    ConfigError e(Variant::FileRead, std::move(message));
    e.os_error_ = cause;
    return e;
}
ConfigError ConfigError::parse(std::string reader_message) { return {Variant::Parse, std::move(reader_message)}; }
ConfigError ConfigError::not_found(std::string text) { return {Variant::NotFound, std::move(text)}; }
ConfigError ConfigError::validation(std::string text) { return {Variant::Validation, std::move(text)}; }

std::string ConfigError::display() const {
    switch (variant_) {
        case Variant::FileRead: return "Failed to read configuration file: " + payload_;
        case Variant::Parse: return "Failed to parse configuration: " + payload_;
        case Variant::NotFound: return "Configuration file not found: " + payload_;
        case Variant::Validation: return "Invalid configuration: " + payload_;
    }
    // This is reached only if variant_ holds a value outside the four enumerators.
    return payload_;
}

std::string ConfigError::debug() const {
    switch (variant_) {
        case Variant::FileRead:
            // When a code is set, the debug form shows that code and the system's message for it
            // instead of the stored payload.
            if (os_error_) {
                return fmt::format("FileRead(Os {{ code: {}, message: {} }})", os_error_.value(),
                                   quote_debug(os_error_.message()));
            }
            return "FileRead(" + quote_debug(payload_) + ")";
        case Variant::Parse: return "Parse(" + quote_debug(payload_) + ")";
        case Variant::NotFound: return "NotFound(" + quote_debug(payload_) + ")";
        case Variant::Validation: return "Validation(" + quote_debug(payload_) + ")";
    }
    return quote_debug(payload_);
}

}  // namespace kestrune::config
