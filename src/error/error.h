#pragma once

#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "config/config_error.h"
#include "error/client_error.h"

namespace kestrune::error {

enum class ErrorKind {
    Config,
    Http,
    Json,
    Llm,
    Intent,
    Image,
    Io,
    Timeout,
    InvalidRequest,
    Upstream,
    Unauthorized,
    Routing,
    ToolExecution,
};

// An operating-system I/O error with an optional text of its own (the server
// loop's "Server error: …" carries one).
struct IoError {
    std::error_code code;
    std::optional<std::string> text;
    std::string display() const;
};

// The one error type of the service. It is a value: handlers return it and the
// HTTP layer turns it into the response built by to_http().
class Error {
public:
    // Value containers (boost::system::result) need a default; it is an
    // Upstream error with an empty text and is never returned by the service.
    Error() : kind_(ErrorKind::Upstream), payload_(std::string()) {}
    Error(config::ConfigError e) : kind_(ErrorKind::Config), payload_(std::move(e)) {}  // NOLINT
    Error(ClientError e) : kind_(ErrorKind::Http), payload_(std::move(e)) {}            // NOLINT
    Error(IoError e) : kind_(ErrorKind::Io), payload_(std::move(e)) {}                  // NOLINT
    static Error json(std::string text) { return Error(ErrorKind::Json, std::move(text)); }
    static Error io(std::error_code code) { return Error(IoError{code, std::nullopt}); }
    // One of the nine kinds whose payload is a text.
    static Error text(ErrorKind kind, std::string text) { return Error(kind, std::move(text)); }
    static Error upstream(std::string text) { return Error(ErrorKind::Upstream, std::move(text)); }
    static Error unauthorized(std::string text) { return Error(ErrorKind::Unauthorized, std::move(text)); }

    ErrorKind kind() const { return kind_; }
    // The full display text, prefix included ("Upstream error: …").
    std::string display() const;
    // "Config(Validation(\"…\"))" and the like.
    std::string debug() const;
    // Display text of the payload when it is a cause (Config, Http, Json, Io).
    std::optional<std::string> cause() const;
    unsigned status() const;
    const char* code() const;

    const config::ConfigError* config_error() const { return std::get_if<config::ConfigError>(&payload_); }
    const ClientError* client_error() const { return std::get_if<ClientError>(&payload_); }

private:
    Error(ErrorKind kind, std::string text) : kind_(kind), payload_(std::move(text)) {}
    ErrorKind kind_;
    std::variant<std::string, config::ConfigError, ClientError, IoError> payload_;
};

const char* kind_name(ErrorKind kind);

// The HTTP form of an error, built in this one place.
struct HttpForm {
    unsigned status;
    std::string content_type;
    std::string body;
};
HttpForm to_http(const Error& err);

}  // namespace kestrune::error
