/*
 * Implements the service's error value. One table maps each ErrorKind to a debug name, a display
 * prefix, a machine code and an HTTP status, and display, debug, status and code all read from it.
 * The payload variant decides what follows the prefix: either the plain text or the display text
 * of a config, client or I/O error. to_http renders an error as a JSON body of the form
 * {"error":{"code":…,"message":…}} carrying the kind's status.
 */
#include "error/error.h"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

namespace kestrune::error {
namespace {

struct KindInfo {
    const char* name;
    const char* prefix;
    const char* code;
    unsigned status;
};

KindInfo info(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::Config: return {"Config", "Configuration error: ", "CONFIG_ERROR", 500};
        case ErrorKind::Http: return {"Http", "HTTP request error: ", "HTTP_ERROR", 502};
        case ErrorKind::Json: return {"Json", "JSON error: ", "JSON_ERROR", 400};
        case ErrorKind::Llm: return {"Llm", "LLM inference error: ", "LLM_ERROR", 502};
        case ErrorKind::Intent: return {"Intent", "Intent classification error: ", "INTENT_ERROR", 500};
        case ErrorKind::Image: return {"Image", "Image processing error: ", "IMAGE_ERROR", 422};
        case ErrorKind::Io: return {"Io", "IO error: ", "IO_ERROR", 500};
        case ErrorKind::Timeout: return {"Timeout", "Timeout error: ", "TIMEOUT_ERROR", 504};
        case ErrorKind::InvalidRequest: return {"InvalidRequest", "Invalid request: ", "INVALID_REQUEST", 400};
        case ErrorKind::Upstream: return {"Upstream", "Upstream error: ", "UPSTREAM_ERROR", 502};
        case ErrorKind::Unauthorized: return {"Unauthorized", "Unauthorized: ", "UNAUTHORIZED", 401};
        case ErrorKind::Routing: return {"Routing", "Routing error: ", "ROUTING_ERROR", 500};
        case ErrorKind::ToolExecution:
            return {"ToolExecution", "Tool execution error: ", "TOOL_EXECUTION_ERROR", 500};
    }
    // Reached only for a value outside the enumerators; such a value gets status 500, code UNKNOWN
    // and an empty prefix.
    return {"Unknown", "", "UNKNOWN", 500};
}

}  // namespace

std::string IoError::display() const {
    if (text) {
        return *text;
    }
    // Without its own text, an I/O error shows the system message for the code followed by its
    // number, as in "<message> (os error 2)" for code 2.
    return fmt::format("{} (os error {})", code.message(), code.value());
}

const char* kind_name(ErrorKind kind) { return info(kind).name; }

std::optional<std::string> Error::cause() const {
    if (const auto* c = std::get_if<config::ConfigError>(&payload_)) {
        return c->display();
    }
    if (const auto* c = std::get_if<ClientError>(&payload_)) {
        return c->display();
    }
    if (const auto* io = std::get_if<IoError>(&payload_)) {
        return io->display();
    }
    // A Json error is only ever built with a string payload, so std::get cannot throw here. The
    // other text-payload kinds fall through and report no cause.
    if (kind_ == ErrorKind::Json) {
        return std::get<std::string>(payload_);
    }
    return std::nullopt;
}

std::string Error::display() const {
    std::string payload;
    if (const auto* text = std::get_if<std::string>(&payload_)) {
        payload = *text;
    } else {
        // Any non-string payload is a config, client or I/O error, and cause() returns a value for
        // each of them, so dereferencing it is sound.
        payload = *cause();
    }
    return info(kind_).prefix + payload;
}

std::string Error::debug() const {
    std::string inner;
    if (const auto* text = std::get_if<std::string>(&payload_)) {
        inner = config::quote_debug(*text);
    } else if (const auto* c = std::get_if<config::ConfigError>(&payload_)) {
        inner = c->debug();
    } else if (const auto* c = std::get_if<ClientError>(&payload_)) {
        inner = c->debug();
    } else if (const auto* io = std::get_if<IoError>(&payload_)) {
        // An I/O error that carries its own text is shown as a custom error; otherwise it is shown
        // as its OS code and system message.
        inner = io->text ? fmt::format("Custom {{ kind: Other, error: {} }}", config::quote_debug(*io->text))
                         : fmt::format("Os {{ code: {}, message: {} }}", io->code.value(),
                                       config::quote_debug(io->code.message()));
    }
    // The kind's debug name wraps the inner rendering; for example, an Upstream error with text x
    // gives Upstream("x") as quoted by config::quote_debug.
    return fmt::format("{}({})", info(kind_).name, inner);
}

// Status and code come only from the kind, never from the payload, so every error of one kind maps
// to the same HTTP status.
unsigned Error::status() const { return info(kind_).status; }
const char* Error::code() const { return info(kind_).code; }

HttpForm to_http(const Error& err) {
    // Written by hand rather than through a JSON object so that the member order
    // is fixed ("code" before "message"); the message is escaped by the library.
    std::string body = R"({"error":{"code":")";
    body += err.code();
    body += R"(","message":)";
    // Serializing a JSON string value quotes and escapes the display text, so quotes or control
    // characters in a message cannot break the body.
    body += boost::json::serialize(boost::json::value(err.display()));
    body += "}}";
    return HttpForm{err.status(), "application/json", std::move(body)};
}

}  // namespace kestrune::error
