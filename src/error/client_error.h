#pragma once

#include <memory>
#include <string>
#include <vector>

namespace kestrune::error {

// An error of the outgoing HTTP client, as a plain value: its display text, what
// kind of failure it was, and the chain of causes underneath it (outermost first).
// The HTTP layer builds these; everything else only reads them.
class ClientError {
public:
    // Connect: no connection could be made (refused, name not resolved, TLS
    // handshake or certificate rejected). ConnectTimeout: the whole-request or
    // connect deadline passed before the connection was up; it is both a
    // connection failure and a timeout. Timeout: the deadline passed later.
    // Body: the transfer broke off after the response head. Decode: the body
    // could not be decoded. Request: the request could not be sent or was refused
    // by the client itself (bad URL, protocol error before the head).
    enum class Kind { Connect, ConnectTimeout, Timeout, Body, Decode, Request, Other };

    ClientError() = default;
    ClientError(Kind kind, std::string text, std::vector<std::string> causes = {},
                std::string debug_detail = {})
        : kind_(kind), text_(std::move(text)), causes_(std::move(causes)), debug_detail_(std::move(debug_detail)) {}

    const std::string& display() const { return text_; }
    // Display texts of the causes, outermost first.
    const std::vector<std::string>& causes() const { return causes_; }
    Kind kind() const { return kind_; }
    bool is_connect() const { return kind_ == Kind::Connect || kind_ == Kind::ConnectTimeout; }
    bool is_timeout() const { return kind_ == Kind::Timeout || kind_ == Kind::ConnectTimeout; }
    bool is_body() const { return kind_ == Kind::Body; }
    bool is_decode() const { return kind_ == Kind::Decode; }
    // A developer-facing rendering on one line: kind, text, causes and the
    // library detail (curl code and name, URL), e.g.
    // ClientError { kind: Connect, message: "…", causes: ["…"], detail: "…" }.
    std::string debug() const;

private:
    Kind kind_ = Kind::Other;
    std::string text_;
    std::vector<std::string> causes_;
    std::string debug_detail_;
};

// The error's display text followed by " → " and each cause, outermost first.
std::string error_chain(const ClientError& err);

}  // namespace kestrune::error
