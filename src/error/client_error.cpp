/*
 * Renders ClientError as text for logs and users. debug() builds a single line with the kind,
 * message, causes and an optional detail, and passes every string through append_quoted.
 * error_chain() joins the display text and the causes with arrows and leaves them unescaped.
 */
#include "error/client_error.h"

#include <string_view>

namespace kestrune::error {

namespace {

const char* name_of(ClientError::Kind kind) {
    switch (kind) {
        case ClientError::Kind::Connect:
            return "Connect";
        case ClientError::Kind::ConnectTimeout:
            return "ConnectTimeout";
        case ClientError::Kind::Timeout:
            return "Timeout";
        case ClientError::Kind::Body:
            return "Body";
        case ClientError::Kind::Decode:
            return "Decode";
        case ClientError::Kind::Request:
            return "Request";
        case ClientError::Kind::Other:
            return "Other";
    }
    // Reached only when kind holds a value outside the enumerators, so the function never runs off
    // its end.
    return "Other";
}

// Debug output lands on one log line, so control characters are escaped too.
void append_quoted(std::string& out, std::string_view text) {
    constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7f) {
            out += "\\u{";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xf];
            out += '}';
        } else {
            out += c;
        }
    }
    out += '"';
}

}  // namespace

std::string ClientError::debug() const {
    std::string out = "ClientError { kind: ";
    out += name_of(kind_);
    out += ", message: ";
    append_quoted(out, text_);
    out += ", causes: [";
    // The causes keep their stored order, outermost first, and are separated by ", " with no
    // trailing separator.
    for (std::size_t i = 0; i < causes_.size(); ++i) {
        if (i > 0) {
            out += ", ";
        }
        append_quoted(out, causes_[i]);
    }
    out += ']';
    // The detail field is left out entirely when it is empty, so a default-built error prints no
    // detail.
    if (!debug_detail_.empty()) {
        out += ", detail: ";
        append_quoted(out, debug_detail_);
    }
    out += " }";
    return out;
}

std::string error_chain(const ClientError& err) {
    std::string out = err.display();
    for (const auto& cause : err.causes()) {
        out += " \u2192 ";
        out += cause;
    }
    return out;
}

}  // namespace kestrune::error
