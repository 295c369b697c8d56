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
    enum class Kind { Connect, Timeout, Body, Decode, Request, Other };

    ClientError() = default;
    ClientError(Kind kind, std::string text, std::vector<std::string> causes = {},
                std::string debug_detail = {})
        : kind_(kind), text_(std::move(text)), causes_(std::move(causes)), debug_detail_(std::move(debug_detail)) {}

    const std::string& display() const { return text_; }
    // Display texts of the causes, outermost first.
    const std::vector<std::string>& causes() const { return causes_; }
    Kind kind() const { return kind_; }
    bool is_connect() const { return kind_ == Kind::Connect; }
    bool is_timeout() const { return kind_ == Kind::Timeout; }
    bool is_body() const { return kind_ == Kind::Body; }
    bool is_decode() const { return kind_ == Kind::Decode; }
    // A developer-facing rendering: kind, text, causes and any library detail.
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
