/*
 * Helpers for chat types. They name the message roles, flatten message content to text for reading
 * and searching, and turn a request-reading error into an HTTP status and body.
 */
#include "types/chat.h"

#include <stdexcept>

namespace kestrune::types {

std::string_view role_name(MessageRole role) {
    switch (role) {
        case MessageRole::System:
            return "system";
        case MessageRole::User:
            return "user";
        case MessageRole::Assistant:
            return "assistant";
        case MessageRole::Tool:
            return "tool";
    }
    // This is reached only for a value outside the four enumerators, which then reads as "user".
    return "user";
}

std::string MessageContent::text_content() const {
    if (const std::string* text = this->text()) {
        return *text;
    }
    // In the parts shape, text parts are joined with a newline and other parts are skipped; text
    // "a", an image and text "b" give "a\nb".
    std::string joined;
    bool first = true;
    for (const ContentPart& part : *parts()) {
        if (const TextPart* text = std::get_if<TextPart>(&part)) {
            if (!first) {
                joined += '\n';
            }
            joined += text->text;
            first = false;
        }
    }
    return joined;
}

bool MessageContent::contains(std::string_view needle) const {
    // The plain-text shape, by far the common one, is searched in place.
    if (const std::string* text = this->text()) {
        return std::string_view(*text).find(needle) != std::string_view::npos;
    }
    // The joined text is searched, so a needle can match across the newline placed between two
    // parts.
    return text_content().find(needle) != std::string::npos;
}

unsigned read_error_status(const ReadError& error) {
    // Syntax errors give 400 and every other kind gives 422.
    return error.kind == ReadError::Kind::Syntax ? 400 : 422;
}

std::string read_error_body(const ReadError& error) {
    std::string_view prefix = error.kind == ReadError::Kind::Syntax
                                  ? "Failed to parse the request body as JSON: "
                                  : "Failed to deserialize the JSON body into the target type: ";
    std::string body(prefix);
    body += error.message;
    return body;
}

// Only the message is kept in the thrown exception; the error's kind and the source location are
// dropped.
void throw_exception_from_error(const ReadError& error, const boost::source_location&) {
    throw std::runtime_error(error.message);
}

}  // namespace kestrune::types
