#pragma once

// The records of an OpenAI-compatible chat completion request, as the service
// reads it from clients and writes it again to the peers it forwards to.
//
// Fields the service reads itself are typed and checked strictly; every other
// key at the top level of the request or of a message is kept verbatim in
// `extra` and written back after the known keys. Optional fields that are
// absent are never written (no key, not a null).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <boost/system/result.hpp>

namespace kestrune::types {

// Declaration order is the order of the JSON names "system", "user",
// "assistant", "tool".
enum class MessageRole { System, User, Assistant, Tool };

// The JSON name of a role ("system" …).
std::string_view role_name(MessageRole role);

struct ImageUrl {
    std::string url;
    std::optional<std::string> detail;
    bool operator==(const ImageUrl&) const = default;
};

// A content part tagged "text".
struct TextPart {
    std::string text;
    bool operator==(const TextPart&) const = default;
};

// A content part tagged "image_url".
struct ImageUrlPart {
    ImageUrl image_url;
    bool operator==(const ImageUrlPart&) const = default;
};

// One element of a content array; the alternative is the "type" tag.
using ContentPart = std::variant<TextPart, ImageUrlPart>;

// The content of a message: a plain text or a list of parts. It keeps the
// shape it was read in and is written back in that shape.
struct MessageContent {
    using Parts = std::vector<ContentPart>;

    MessageContent() = default;
    MessageContent(std::string text) : value(std::move(text)) {}  // NOLINT(google-explicit-constructor)
    MessageContent(const char* text) : value(std::string(text)) {}  // NOLINT(google-explicit-constructor)
    MessageContent(Parts parts) : value(std::move(parts)) {}      // NOLINT(google-explicit-constructor)

    bool is_text() const { return std::holds_alternative<std::string>(value); }
    // The plain text, or null for the list shape.
    const std::string* text() const { return std::get_if<std::string>(&value); }
    // The parts, or null for the plain-text shape.
    const Parts* parts() const { return std::get_if<Parts>(&value); }

    // The plain text; for a list, the texts of its text parts joined by one
    // line feed (image parts contribute nothing, no line feed at either end).
    std::string text_content() const;
    // Plain, case-sensitive byte substring test against text_content(); the
    // empty needle is contained in every content.
    bool contains(std::string_view needle) const;

    bool operator==(const MessageContent&) const = default;

    std::variant<std::string, Parts> value;
};

struct ToolFunction {
    std::string name;
    std::string description;
    // Any JSON value, a JSON-schema object in practice; written back unchanged.
    boost::json::value parameters;
    bool operator==(const ToolFunction&) const = default;
};

struct Tool {
    std::string type;
    ToolFunction function;
    bool operator==(const Tool&) const = default;
};

struct ToolCallFunction {
    std::string name;
    // The arguments as the model wrote them; never parsed.
    std::string arguments;
    bool operator==(const ToolCallFunction&) const = default;
};

struct ToolCall {
    std::string id;
    std::string type;
    ToolCallFunction function;
    bool operator==(const ToolCall&) const = default;
};

struct ToolChoiceFunction {
    std::string name;
    bool operator==(const ToolChoiceFunction&) const = default;
};

struct ToolChoiceObject {
    std::string type;
    ToolChoiceFunction function;
    bool operator==(const ToolChoiceObject&) const = default;
};

// A string (any text, passed on unchecked) or an object naming one function.
struct ToolChoice {
    std::variant<std::string, ToolChoiceObject> value;
    bool operator==(const ToolChoice&) const = default;
};

struct StreamOptions {
    bool include_usage = false;
    bool operator==(const StreamOptions&) const = default;
};

struct ChatMessage {
    MessageRole role = MessageRole::User;
    MessageContent content;
    std::optional<std::string> name;
    std::optional<std::string> tool_call_id;
    std::optional<std::vector<ToolCall>> tool_calls;
    // Keys of the message that no field above names, with their values as
    // sent. The writer skips any entry whose key is one of the fields above.
    boost::json::object extra;
    bool operator==(const ChatMessage&) const = default;
};

struct ChatCompletionRequest {
    std::string model;
    std::vector<ChatMessage> messages;
    std::optional<float> temperature;
    std::optional<float> top_p;
    std::optional<std::uint32_t> max_tokens;
    // Absent and false both ask for a whole answer.
    std::optional<bool> stream;
    std::optional<StreamOptions> stream_options;
    std::optional<std::vector<Tool>> tools;
    std::optional<ToolChoice> tool_choice;
    std::optional<std::vector<std::string>> stop;
    // Top-level keys that no field above names, with their values as sent. The
    // writer skips any entry whose key is one of the fields above.
    boost::json::object extra;
    bool operator==(const ChatCompletionRequest&) const = default;
};

// Why a body could not be read.
//
// Syntax: the body is not JSON. `message` is the parser's text followed by
// " at line L column C" (1-based, C pointing at the offending byte).
// Data: valid JSON that does not fit the records. `message` is
// "<path>: <what> at line L column C", where <path> names the offending field
// (messages[0].role) and is left out with its ": " when the fault is the
// document itself; <what> is one of "missing field `model`",
// "duplicate field `role`", "unknown variant `x`, expected one of …",
// "data did not match any variant of untagged enum MessageContent" (or
// ToolChoice), "invalid type: …, expected …" or "invalid value: …, expected …";
// C points at the end of the offending value.
struct ReadError {
    enum class Kind { Syntax, Data };
    Kind kind = Kind::Syntax;
    std::string message;
    bool operator==(const ReadError&) const = default;
};

// The HTTP status that refuses a body with this error: 400 for Syntax, 422 for Data.
unsigned read_error_status(const ReadError& error);
// The plain-text body that refuses it: "Failed to parse the request body as
// JSON: …" or "Failed to deserialize the JSON body into the target type: …".
std::string read_error_body(const ReadError& error);

// Lets boost::system::result<T, ReadError>::value() report an error; it throws
// std::runtime_error carrying the message.
[[noreturn]] void throw_exception_from_error(const ReadError& error, const boost::source_location& loc);

// Reads a request body. Nesting deeper than 128 levels, numbers beyond the
// double range and malformed UTF-8 are refused as Syntax errors. Never throws.
boost::system::result<ChatCompletionRequest, ReadError> read_chat_request(std::string_view body);

// Writes a request as compact JSON: known keys in declaration order (optional
// ones only when present), then the `extra` entries. temperature and top_p are
// written as the shortest decimal that reads back as the same float.
std::string write_chat_request(const ChatCompletionRequest& request);

}  // namespace kestrune::types
