#pragma once

#include <string>
#include <system_error>
#include <variant>

namespace kestrune::config {

// The error of finding, reading, parsing and validating the configuration.
class ConfigError {
public:
    enum class Variant { FileRead, Parse, NotFound, Validation };

    static ConfigError file_read(std::error_code cause, std::string path);
    static ConfigError parse(std::string reader_message);
    static ConfigError not_found(std::string text);
    static ConfigError validation(std::string text);

    Variant variant() const { return variant_; }
    // "Failed to read configuration file: …", "Invalid configuration: …", …
    std::string display() const;
    // The payload's own display text (the cause for FileRead and Parse).
    const std::string& payload() const { return payload_; }
    bool has_cause() const { return variant_ == Variant::FileRead || variant_ == Variant::Parse; }
    // Variant name with the payload in parentheses, texts quoted and escaped.
    std::string debug() const;
    const std::error_code& os_error() const { return os_error_; }

private:
    ConfigError(Variant v, std::string payload) : variant_(v), payload_(std::move(payload)) {}
    Variant variant_;
    std::string payload_;
    std::error_code os_error_;
};

// Quotes a text the way debug forms show it: in double quotes, with quotes,
// backslashes and control characters escaped.
std::string quote_debug(std::string_view text);

}  // namespace kestrune::config
