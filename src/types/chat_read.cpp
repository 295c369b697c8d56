// Reading a request body into the typed records in one pass.
//
// Boost.JSON's DOM would silently keep one of two duplicate keys and forgets
// where each value stood, so the records are filled straight from the SAX
// events of boost::json::basic_parser. The handler keeps a stack of open
// containers that knows which record and field each value belongs to; that
// stack gives duplicate detection, the field path of an error, and (through
// the parser's consumed count) the line and column where reading stopped.
// Values kept verbatim (unknown keys, tool parameters) are built with
// boost::json::value_stack, the same builder boost::json::parser uses.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

#include "types/chat.h"

namespace kestrune::types {
namespace {

namespace json = boost::json;

// Deep enough for any real JSON schema, shallow enough that hostile nesting is
// refused long before it costs anything.
constexpr std::size_t kMaxDepth = 128;

// What the next value must be.
enum class Want : std::uint8_t {
    String,
    F32,
    U32,
    Bool,
    Role,
    PartTag,
    Content,     // untagged: string or array of parts
    ToolChoice,  // untagged: string or object
    Raw,         // any JSON, kept verbatim
    Extra,       // any JSON, kept verbatim under an unknown key
    Ignore,      // any JSON, dropped
    // objects
    RequestObj,
    MessageObj,
    PartObj,
    ImageUrlObj,
    ToolObj,
    ToolFunctionObj,
    ToolCallObj,
    ToolCallFunctionObj,
    ToolChoiceFunctionObj,
    StreamOptionsObj,
    // arrays
    MessagesArr,
    PartsArr,
    ToolsArr,
    ToolCallsArr,
    StopArr,
};

// Open containers the handler tracks.
enum class Node : std::uint8_t {
    Request,
    Message,
    Part,
    ImageUrl,
    Tool,
    ToolFunction,
    ToolCall,
    ToolCallFunction,
    ToolChoiceObject,
    ToolChoiceFunction,
    StreamOptions,
    Messages,
    Parts,
    Tools,
    ToolCalls,
    Stop,
};

struct FieldSpec {
    std::string_view name;
    Want want;
    bool optional;
};

constexpr FieldSpec kRequestFields[] = {
    {"model", Want::String, false},          {"messages", Want::MessagesArr, false},
    {"temperature", Want::F32, true},         {"top_p", Want::F32, true},
    {"max_tokens", Want::U32, true},          {"stream", Want::Bool, true},
    {"stream_options", Want::StreamOptionsObj, true}, {"tools", Want::ToolsArr, true},
    {"tool_choice", Want::ToolChoice, true},  {"stop", Want::StopArr, true},
};
constexpr FieldSpec kMessageFields[] = {
    {"role", Want::Role, false},          {"content", Want::Content, false},
    {"name", Want::String, true},         {"tool_call_id", Want::String, true},
    {"tool_calls", Want::ToolCallsArr, true},
};
// Which of "text" and "image_url" is required depends on the tag; checked when
// the part closes.
constexpr FieldSpec kPartFields[] = {
    {"type", Want::PartTag, false},
    {"text", Want::String, true},
    {"image_url", Want::ImageUrlObj, true},
};
constexpr FieldSpec kImageUrlFields[] = {{"url", Want::String, false}, {"detail", Want::String, true}};
constexpr FieldSpec kToolFields[] = {{"type", Want::String, false}, {"function", Want::ToolFunctionObj, false}};
constexpr FieldSpec kToolFunctionFields[] = {
    {"name", Want::String, false}, {"description", Want::String, false}, {"parameters", Want::Raw, false}};
constexpr FieldSpec kToolCallFields[] = {
    {"id", Want::String, false}, {"type", Want::String, false}, {"function", Want::ToolCallFunctionObj, false}};
constexpr FieldSpec kToolCallFunctionFields[] = {{"name", Want::String, false}, {"arguments", Want::String, false}};
constexpr FieldSpec kToolChoiceObjectFields[] = {
    {"type", Want::String, false}, {"function", Want::ToolChoiceFunctionObj, false}};
constexpr FieldSpec kToolChoiceFunctionFields[] = {{"name", Want::String, false}};
constexpr FieldSpec kStreamOptionsFields[] = {{"include_usage", Want::Bool, false}};

struct FieldTable {
    const FieldSpec* begin;
    std::size_t size;
    const FieldSpec& operator[](std::size_t i) const { return begin[i]; }
};

template <std::size_t N>
constexpr FieldTable table(const FieldSpec (&specs)[N]) {
    return {specs, N};
}

FieldTable fields_of(Node node) {
    switch (node) {
        case Node::Request:
            return table(kRequestFields);
        case Node::Message:
            return table(kMessageFields);
        case Node::Part:
            return table(kPartFields);
        case Node::ImageUrl:
            return table(kImageUrlFields);
        case Node::Tool:
            return table(kToolFields);
        case Node::ToolFunction:
            return table(kToolFunctionFields);
        case Node::ToolCall:
            return table(kToolCallFields);
        case Node::ToolCallFunction:
            return table(kToolCallFunctionFields);
        case Node::ToolChoiceObject:
            return table(kToolChoiceObjectFields);
        case Node::ToolChoiceFunction:
            return table(kToolChoiceFunctionFields);
        case Node::StreamOptions:
            return table(kStreamOptionsFields);
        default:
            return {nullptr, 0};
    }
}

bool is_array(Node node) { return node >= Node::Messages; }

Want element_want(Node node) {
    switch (node) {
        case Node::Messages:
            return Want::MessageObj;
        case Node::Parts:
            return Want::PartObj;
        case Node::Tools:
            return Want::ToolObj;
        case Node::ToolCalls:
            return Want::ToolCallObj;
        default:
            return Want::String;  // Stop
    }
}

std::string_view expected_text(Want want) {
    switch (want) {
        case Want::String:
        case Want::PartTag:
            return "a string";
        case Want::F32:
            return "f32";
        case Want::U32:
            return "u32";
        case Want::Bool:
            return "a boolean";
        case Want::Role:
            return "enum MessageRole";
        case Want::RequestObj:
            return "struct ChatCompletionRequest";
        case Want::MessageObj:
            return "struct ChatMessage";
        case Want::PartObj:
            return "internally tagged enum ContentPart";
        case Want::ImageUrlObj:
            return "struct ImageUrl";
        case Want::ToolObj:
            return "struct Tool";
        case Want::ToolFunctionObj:
            return "struct ToolFunction";
        case Want::ToolCallObj:
            return "struct ToolCall";
        case Want::ToolCallFunctionObj:
            return "struct ToolCallFunction";
        case Want::ToolChoiceFunctionObj:
            return "struct ToolChoiceFunction";
        case Want::StreamOptionsObj:
            return "struct StreamOptions";
        default:
            return "a sequence";
    }
}

constexpr std::string_view kRoleVariants = "`system`, `user`, `assistant`, `tool`";

std::optional<MessageRole> parse_role(std::string_view s) {
    if (s == "system") {
        return MessageRole::System;
    }
    if (s == "user") {
        return MessageRole::User;
    }
    if (s == "assistant") {
        return MessageRole::Assistant;
    }
    if (s == "tool") {
        return MessageRole::Tool;
    }
    return std::nullopt;
}

// A string as the refusal texts quote it: in double quotes, with quotes,
// backslashes and control characters escaped.
std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    static constexpr char kHex[] = "0123456789abcdef";
                    out += "\\u{";
                    if (c >= 0x10) {
                        out += kHex[c >> 4];
                    }
                    out += kHex[c & 0xf];
                    out += '}';
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

// A double in plain decimal notation, always with a decimal point ("1000.0").
std::string plain_decimal(double d) {
    char buf[400];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    std::string out(buf, ec == std::errc() ? end : buf);
    if (out.find('.') == std::string::npos) {
        out += ".0";
    }
    return out;
}

// A double read from the document, narrowed to a float the way IEEE
// conversion rounds, without the undefined behaviour of casting a double
// outside the float range.
float to_float(double d) {
    constexpr double kMax = std::numeric_limits<float>::max();
    // Halfway between the largest float and the next power of two: from here
    // on, round-to-nearest-even gives infinity.
    constexpr double kOverflow = 0x1.ffffffp+127;
    double magnitude = std::fabs(d);
    if (magnitude <= kMax) {
        return static_cast<float>(d);
    }
    float limit = magnitude < kOverflow ? std::numeric_limits<float>::max() : std::numeric_limits<float>::infinity();
    return d < 0 ? -limit : limit;
}

// A number as the parser reported it.
struct Number {
    enum class Kind { Int, Uint, Double } kind;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double d = 0;

    std::string unexpected() const {
        switch (kind) {
            case Kind::Int:
                return "integer `" + std::to_string(i) + "`";
            case Kind::Uint:
                return "integer `" + std::to_string(u) + "`";
            case Kind::Double:
                break;
        }
        return "floating point `" + plain_decimal(d) + "`";
    }
};

// How far past the parser's stop position an error lies: the parser stops in
// front of the token whose event failed, and a value error points past it.
enum Advance : std::size_t { kAtToken = 0, kPastCloser = 1, kPastNullOrTrue = 4, kPastFalse = 5 };

// Whether the failing event opens or closes a container; it matters when
// counting the containers still open inside a value that is being skipped.
enum class Event { Value, Opening, Closing };

struct Frame {
    Node node;
    void* target;
    std::uint32_t seen = 0;  // bit per known field already met
    int field = kNoField;    // field whose value is being read
    std::uint32_t count = 0; // elements begun, for arrays

    static constexpr int kNoField = -1;
    static constexpr int kExtraField = -2;
    static constexpr int kIgnoredField = -3;
};

// The content part being built; parts never nest.
struct PartBuilder {
    std::string tag;
    bool has_tag = false;
    std::string text;
    bool has_text = false;
    ImageUrl image_url;
    bool has_image_url = false;

    void reset() {
        tag.clear();
        has_tag = false;
        text.clear();
        has_text = false;
        image_url = ImageUrl{};
        has_image_url = false;
    }
};

class RequestHandler {
public:
    static constexpr std::size_t max_object_size = json::object::max_size();
    static constexpr std::size_t max_array_size = json::array::max_size();
    static constexpr std::size_t max_key_size = json::string::max_size();
    static constexpr std::size_t max_string_size = json::string::max_size();

    RequestHandler() { frames_.reserve(16); }

    ChatCompletionRequest& request() { return request_; }
    bool failed() const { return failed_; }
    const std::string& error_text() const { return error_; }
    bool error_is_syntax() const { return error_syntax_; }
    std::size_t advance() const { return advance_; }

    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code&) { return true; }
    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }
    bool on_number_part(json::string_view part, json::error_code&) {
        number_text_.append(part.data(), part.size());
        return true;
    }

    bool on_object_begin(json::error_code& ec) {
        if (mode_ == Mode::Raw || mode_ == Mode::Skip) {
            ++nesting_;
            return true;
        }
        return begin_container(/*object=*/true, ec);
    }

    bool on_array_begin(json::error_code& ec) {
        if (mode_ == Mode::Raw || mode_ == Mode::Skip) {
            ++nesting_;
            return true;
        }
        return begin_container(/*object=*/false, ec);
    }

    bool on_object_end(std::size_t n, json::error_code& ec) {
        if (mode_ == Mode::Raw) {
            stack_.push_object(n);
            return --nesting_ == 0 ? finish_raw() : true;
        }
        if (mode_ == Mode::Skip) {
            return --nesting_ == 0 ? finish_skip(kPastCloser, ec) : true;
        }
        return end_object(ec);
    }

    bool on_array_end(std::size_t n, json::error_code& ec) {
        if (mode_ == Mode::Raw) {
            stack_.push_array(n);
            return --nesting_ == 0 ? finish_raw() : true;
        }
        if (mode_ == Mode::Skip) {
            return --nesting_ == 0 ? finish_skip(kPastCloser, ec) : true;
        }
        frames_.pop_back();
        leave_untagged_if_done();
        value_done();
        return true;
    }

    bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
        if (mode_ == Mode::Raw) {
            stack_.push_chars(s);
        } else if (mode_ == Mode::Normal) {
            key_.append(s.data(), s.size());
        }
        return true;
    }

    bool on_key(json::string_view s, std::size_t, json::error_code& ec) {
        if (mode_ == Mode::Raw) {
            stack_.push_key(s);
            return true;
        }
        if (mode_ == Mode::Skip) {
            return true;
        }
        std::string_view key(s.data(), s.size());
        if (!key_.empty()) {
            key_.append(s.data(), s.size());
            key = key_;
        }
        bool ok = begin_field(key, ec);
        key_.clear();
        return ok;
    }

    bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
        if (!in_string_) {
            in_string_ = true;
            begin_string();
        }
        append_string(s);
        return true;
    }

    bool on_string(json::string_view s, std::size_t, json::error_code& ec) {
        if (!in_string_) {
            begin_string();
        }
        in_string_ = false;
        if (string_sink_ == Sink::Raw) {
            string_sink_ = Sink::None;
            stack_.push_string(s);
            return nesting_ == 0 ? finish_raw() : true;
        }
        append_string(s);
        return end_string(ec);
    }

    bool on_int64(std::int64_t i, json::string_view, json::error_code& ec) {
        number_text_.clear();
        if (mode_ == Mode::Raw) {
            stack_.push_int64(i);
            return nesting_ == 0 ? finish_raw() : true;
        }
        return number({Number::Kind::Int, i, 0, 0}, ec);
    }

    bool on_uint64(std::uint64_t u, json::string_view, json::error_code& ec) {
        number_text_.clear();
        if (mode_ == Mode::Raw) {
            stack_.push_uint64(u);
            return nesting_ == 0 ? finish_raw() : true;
        }
        return number({Number::Kind::Uint, 0, u, 0}, ec);
    }

    bool on_double(double d, json::string_view last, json::error_code& ec) {
        d = nearest_double(d, last);
        // The parser turns a literal beyond the double range into infinity;
        // such a number cannot be forwarded faithfully, so it is refused as
        // malformed wherever it stands.
        if (!std::isfinite(d)) {
            return fail_syntax("number out of range", ec);
        }
        if (mode_ == Mode::Raw) {
            stack_.push_double(d);
            return nesting_ == 0 ? finish_raw() : true;
        }
        return number({Number::Kind::Double, 0, 0, d}, ec);
    }

    // Boost.JSON 1.81 may round a decimal literal to a neighbour of the nearest
    // double (2.4e38 reads as 2.3999999999999998e38), so a forwarded number
    // would change and would not read back as itself. The standard conversion
    // is exact; the parser's value stays when it cannot be used (out of range).
    double nearest_double(double parsed, json::string_view last) {
        number_text_.append(last.data(), last.size());
        double exact = parsed;
        const char* end = number_text_.data() + number_text_.size();
        const auto [ptr, error] = std::from_chars(number_text_.data(), end, exact);
        number_text_.clear();
        return error == std::errc{} && ptr == end ? exact : parsed;
    }

    bool on_bool(bool b, json::error_code& ec) {
        if (mode_ == Mode::Raw) {
            stack_.push_bool(b);
            return nesting_ == 0 ? finish_raw() : true;
        }
        if (mode_ == Mode::Skip) {
            return nesting_ == 0 ? finish_skip(b ? kPastNullOrTrue : kPastFalse, ec) : true;
        }
        Advance at = b ? kPastNullOrTrue : kPastFalse;
        Want want = begin_value();
        if (want == Want::Bool) {
            store_bool(b);
            value_done();
            return true;
        }
        if (accepts_anything(want)) {
            return scalar_raw_or_skip(want, [&] { stack_.push_bool(b); });
        }
        return fail_type(want, b ? "boolean `true`" : "boolean `false`", at, ec);
    }

    bool on_null(json::error_code& ec) {
        if (mode_ == Mode::Raw) {
            stack_.push_null();
            return nesting_ == 0 ? finish_raw() : true;
        }
        if (mode_ == Mode::Skip) {
            return nesting_ == 0 ? finish_skip(kPastNullOrTrue, ec) : true;
        }
        Want want = begin_value();
        if (accepts_anything(want)) {
            return scalar_raw_or_skip(want, [&] { stack_.push_null(); });
        }
        if (field_is_optional()) {
            clear_optional();
            value_done();
            return true;
        }
        return fail_type(want, "null", kPastNullOrTrue, ec);
    }

private:
    enum class Mode : std::uint8_t {
        Normal,
        Raw,   // building a verbatim value on stack_
        Skip,  // dropping a value; nesting_ counts open containers
    };
    enum class Sink : std::uint8_t { None, Target, Scratch, Raw };

    // ---- where the next value goes

    Want current_want() const {
        if (frames_.empty()) {
            return Want::RequestObj;
        }
        const Frame& top = frames_.back();
        if (is_array(top.node)) {
            return element_want(top.node);
        }
        if (top.field == Frame::kExtraField) {
            return Want::Extra;
        }
        if (top.field == Frame::kIgnoredField) {
            return Want::Ignore;
        }
        return fields_of(top.node)[static_cast<std::size_t>(top.field)].want;
    }

    // What a value that is starting must be; an array element is counted here,
    // so that a failing element is named by its index.
    Want begin_value() {
        if (!frames_.empty() && is_array(frames_.back().node)) {
            ++frames_.back().count;
        }
        return current_want();
    }

    static bool accepts_anything(Want want) {
        return want == Want::Raw || want == Want::Extra || want == Want::Ignore;
    }

    bool field_is_optional() const {
        if (frames_.empty() || is_array(frames_.back().node) || frames_.back().field < 0) {
            return false;
        }
        const Frame& top = frames_.back();
        return fields_of(top.node)[static_cast<std::size_t>(top.field)].optional;
    }

    template <class T>
    T& target() const {
        return *static_cast<T*>(frames_.back().target);
    }

    // Called when the value of the current field or element is complete.
    void value_done() {
        if (frames_.empty()) {
            return;
        }
        Frame& top = frames_.back();
        if (!is_array(top.node)) {
            top.field = Frame::kNoField;
        }
    }

    // ---- keys

    bool begin_field(std::string_view key, json::error_code& ec) {
        Frame& top = frames_.back();
        FieldTable fields = fields_of(top.node);
        for (std::size_t i = 0; i < fields.size; ++i) {
            if (fields[i].name != key) {
                continue;
            }
            if (top.node == Node::Part && belongs_to_other_variant(i)) {
                top.field = Frame::kIgnoredField;
                return true;
            }
            if ((top.seen & (1u << i)) != 0) {
                return fail_data("duplicate field `" + std::string(key) + "`", kPastCloser, Event::Value, ec);
            }
            top.seen |= 1u << i;
            top.field = static_cast<int>(i);
            return true;
        }
        if (top.node == Node::Request || top.node == Node::Message) {
            top.field = Frame::kExtraField;
            extra_key_.assign(key);
        } else {
            top.field = Frame::kIgnoredField;
        }
        return true;
    }

    // Once a part's tag is known, the key of the other variant is an unknown
    // key of this one and is ignored like any other.
    bool belongs_to_other_variant(std::size_t field) const {
        if (!part_.has_tag) {
            return false;
        }
        return (field == 1 && part_.tag == "image_url") || (field == 2 && part_.tag == "text");
    }

    // ---- containers

    bool begin_container(bool object, json::error_code& ec) {
        Want want = begin_value();
        if (accepts_anything(want)) {
            if (want == Want::Ignore) {
                mode_ = Mode::Skip;
                nesting_ = 1;
                return true;
            }
            stack_.reset();
            mode_ = Mode::Raw;
            nesting_ = 1;
            return true;
        }
        if (want == Want::Content) {
            if (object) {
                return fail_untagged_opening("MessageContent");
            }
            enter_untagged("MessageContent");
            auto& content = target<ChatMessage>().content;
            content.value = MessageContent::Parts{};
            frames_.push_back({Node::Parts, &std::get<MessageContent::Parts>(content.value)});
            return true;
        }
        if (want == Want::ToolChoice) {
            if (!object) {
                return fail_untagged_opening("ToolChoice");
            }
            enter_untagged("ToolChoice");
            auto& choice = target<ChatCompletionRequest>().tool_choice.emplace();
            choice.value = ToolChoiceObject{};
            frames_.push_back({Node::ToolChoiceObject, &std::get<ToolChoiceObject>(choice.value)});
            return true;
        }
        bool wants_object = want >= Want::RequestObj && want <= Want::StreamOptionsObj;
        if (object != wants_object || !(want >= Want::RequestObj)) {
            return fail_type(want, object ? "map" : "sequence", kAtToken, ec, Event::Opening);
        }
        frames_.push_back(open(want));
        return true;
    }

    // The frame for a container of the wanted kind, its record created in place.
    Frame open(Want want) {
        switch (want) {
            case Want::RequestObj:
                return {Node::Request, &request_};
            case Want::MessagesArr:
                return {Node::Messages, &target<ChatCompletionRequest>().messages};
            case Want::MessageObj:
                return {Node::Message, &target<std::vector<ChatMessage>>().emplace_back()};
            case Want::PartObj:
                part_.reset();
                return {Node::Part, &part_};
            case Want::ImageUrlObj:
                return {Node::ImageUrl, &part_.image_url};
            case Want::ToolsArr:
                return {Node::Tools, &target<ChatCompletionRequest>().tools.emplace()};
            case Want::ToolObj:
                return {Node::Tool, &target<std::vector<Tool>>().emplace_back()};
            case Want::ToolFunctionObj:
                return {Node::ToolFunction, &target<Tool>().function};
            case Want::ToolCallsArr:
                return {Node::ToolCalls, &target<ChatMessage>().tool_calls.emplace()};
            case Want::ToolCallObj:
                return {Node::ToolCall, &target<std::vector<ToolCall>>().emplace_back()};
            case Want::ToolCallFunctionObj:
                return {Node::ToolCallFunction, &target<ToolCall>().function};
            case Want::ToolChoiceFunctionObj:
                return {Node::ToolChoiceFunction, &target<ToolChoiceObject>().function};
            case Want::StreamOptionsObj:
                return {Node::StreamOptions, &target<ChatCompletionRequest>().stream_options.emplace()};
            case Want::StopArr:
                return {Node::Stop, &target<ChatCompletionRequest>().stop.emplace()};
            default:
                break;
        }
        return {Node::Request, &request_};  // unreachable: callers pass container wants only
    }

    bool end_object(json::error_code& ec) {
        Frame& top = frames_.back();
        FieldTable fields = fields_of(top.node);
        if (top.node == Node::Part) {
            if (const char* missing = finish_part()) {
                return fail_data("missing field `" + std::string(missing) + "`", kPastCloser, Event::Closing, ec);
            }
        } else {
            for (std::size_t i = 0; i < fields.size; ++i) {
                if (!fields[i].optional && (top.seen & (1u << i)) == 0) {
                    return fail_data("missing field `" + std::string(fields[i].name) + "`", kPastCloser,
                                     Event::Closing, ec);
                }
            }
        }
        if (top.node == Node::ImageUrl) {
            part_.has_image_url = true;
        }
        frames_.pop_back();
        leave_untagged_if_done();
        value_done();
        return true;
    }

    // Adds the finished part to its list; returns the name of the field it
    // lacks instead when its variant cannot be built.
    const char* finish_part() {
        if (!part_.has_tag) {
            return "type";
        }
        auto& parts = *static_cast<MessageContent::Parts*>(frames_[frames_.size() - 2].target);
        if (part_.tag == "text") {
            if (!part_.has_text) {
                return "text";
            }
            parts.emplace_back(TextPart{std::move(part_.text)});
        } else {
            if (!part_.has_image_url) {
                return "image_url";
            }
            parts.emplace_back(ImageUrlPart{std::move(part_.image_url)});
        }
        return nullptr;
    }

    // ---- strings

    // Decides where the pieces of a string go, at its first piece.
    void begin_string() {
        scratch_.clear();
        string_target_ = nullptr;
        if (mode_ == Mode::Raw) {
            string_sink_ = Sink::Raw;
            return;
        }
        if (mode_ == Mode::Skip) {
            string_sink_ = Sink::None;
            return;
        }
        Want want = begin_value();
        if (want == Want::Ignore) {
            string_sink_ = Sink::None;
            return;
        }
        if (want == Want::Raw || want == Want::Extra) {
            // A verbatim value that is just this string: no container open.
            stack_.reset();
            mode_ = Mode::Raw;
            nesting_ = 0;
            string_sink_ = Sink::Raw;
            return;
        }
        string_target_ = string_target(want);
        string_sink_ = string_target_ != nullptr ? Sink::Target : Sink::Scratch;
    }

    // The string a wanted value is read into directly, or null when the text
    // must be looked at first (enum tags) or is the wrong type.
    std::string* string_target(Want want) {
        if (want == Want::Content) {
            auto& content = target<ChatMessage>().content;
            content.value = std::string();
            return &std::get<std::string>(content.value);
        }
        if (want == Want::ToolChoice) {
            auto& choice = target<ChatCompletionRequest>().tool_choice.emplace();
            choice.value = std::string();
            return &std::get<std::string>(choice.value);
        }
        if (want != Want::String) {
            return nullptr;
        }
        Frame& top = frames_.back();
        switch (top.node) {
            case Node::Stop:
                return &target<std::vector<std::string>>().emplace_back();
            case Node::Request:
                return &target<ChatCompletionRequest>().model;
            case Node::Message: {
                auto& message = target<ChatMessage>();
                return top.field == 2 ? &message.name.emplace() : &message.tool_call_id.emplace();
            }
            case Node::Part:
                return &part_.text;
            case Node::ImageUrl: {
                auto& image = target<ImageUrl>();
                return top.field == 0 ? &image.url : &image.detail.emplace();
            }
            case Node::Tool:
                return &target<Tool>().type;
            case Node::ToolFunction: {
                auto& function = target<ToolFunction>();
                return top.field == 0 ? &function.name : &function.description;
            }
            case Node::ToolCall: {
                auto& call = target<ToolCall>();
                return top.field == 0 ? &call.id : &call.type;
            }
            case Node::ToolCallFunction: {
                auto& function = target<ToolCallFunction>();
                return top.field == 0 ? &function.name : &function.arguments;
            }
            case Node::ToolChoiceObject:
                return &target<ToolChoiceObject>().type;
            case Node::ToolChoiceFunction:
                return &target<ToolChoiceFunction>().name;
            default:
                return nullptr;
        }
    }

    void append_string(json::string_view s) {
        switch (string_sink_) {
            case Sink::Target:
                string_target_->append(s.data(), s.size());
                break;
            case Sink::Scratch:
                scratch_.append(s.data(), s.size());
                break;
            case Sink::Raw:
                stack_.push_chars(s);
                break;
            case Sink::None:
                break;
        }
    }

    bool end_string(json::error_code& ec) {
        Sink sink = string_sink_;
        string_sink_ = Sink::None;
        if (sink == Sink::None) {
            // Inside a skipped container nothing happens; a string that is the
            // whole value of an ignored key completes that key.
            if (mode_ == Mode::Normal) {
                value_done();
            }
            return true;
        }
        if (sink == Sink::Target) {
            if (!frames_.empty() && frames_.back().node == Node::Part) {
                part_.has_text = true;
            }
            leave_untagged_if_done();
            value_done();
            return true;
        }
        Want want = current_want();
        if (want == Want::Role) {
            if (auto role = parse_role(scratch_)) {
                target<ChatMessage>().role = *role;
                value_done();
                return true;
            }
            return fail_data("unknown variant `" + scratch_ + "`, expected one of " + std::string(kRoleVariants),
                             kPastCloser, Event::Value, ec);
        }
        if (want == Want::PartTag) {
            if (scratch_ != "text" && scratch_ != "image_url") {
                return fail_data("unknown variant `" + scratch_ + "`, expected `text` or `image_url`", kPastCloser,
                                 Event::Value, ec);
            }
            part_.tag = scratch_;
            part_.has_tag = true;
            value_done();
            return true;
        }
        return fail_type(want, "string " + quoted(scratch_), kPastCloser, ec);
    }

    // ---- numbers and other scalars

    bool number(const Number& n, json::error_code& ec) {
        if (mode_ == Mode::Skip) {
            return nesting_ == 0 ? finish_skip(kAtToken, ec) : true;
        }
        Want want = begin_value();
        if (accepts_anything(want)) {
            return scalar_raw_or_skip(
                want,
                [&] {
                    switch (n.kind) {
                        case Number::Kind::Int:
                            stack_.push_int64(n.i);
                            break;
                        case Number::Kind::Uint:
                            stack_.push_uint64(n.u);
                            break;
                        case Number::Kind::Double:
                            stack_.push_double(n.d);
                            break;
                    }
                });
        }
        if (want == Want::F32) {
            float f = n.kind == Number::Kind::Int    ? static_cast<float>(n.i)
                      : n.kind == Number::Kind::Uint ? static_cast<float>(n.u)
                                                     : to_float(n.d);
            auto& request = target<ChatCompletionRequest>();
            (frames_.back().field == 2 ? request.temperature : request.top_p) = f;
            value_done();
            return true;
        }
        if (want == Want::U32) {
            constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
            bool fits = (n.kind == Number::Kind::Int && n.i >= 0 && static_cast<std::uint64_t>(n.i) <= kMax) ||
                        (n.kind == Number::Kind::Uint && n.u <= kMax);
            if (fits) {
                auto value = n.kind == Number::Kind::Int ? static_cast<std::uint64_t>(n.i) : n.u;
                target<ChatCompletionRequest>().max_tokens = static_cast<std::uint32_t>(value);
                value_done();
                return true;
            }
            if (n.kind != Number::Kind::Double) {
                return fail_data("invalid value: " + n.unexpected() + ", expected u32", kAtToken, Event::Value, ec);
            }
        }
        return fail_type(want, n.unexpected(), kAtToken, ec);
    }

    void store_bool(bool b) {
        Frame& top = frames_.back();
        if (top.node == Node::StreamOptions) {
            target<StreamOptions>().include_usage = b;
        } else {
            target<ChatCompletionRequest>().stream = b;
        }
    }

    void clear_optional() {
        Frame& top = frames_.back();
        switch (top.node) {
            case Node::Request: {
                auto& r = target<ChatCompletionRequest>();
                switch (top.field) {
                    case 2:
                        r.temperature.reset();
                        break;
                    case 3:
                        r.top_p.reset();
                        break;
                    case 4:
                        r.max_tokens.reset();
                        break;
                    case 5:
                        r.stream.reset();
                        break;
                    case 6:
                        r.stream_options.reset();
                        break;
                    case 7:
                        r.tools.reset();
                        break;
                    case 8:
                        r.tool_choice.reset();
                        break;
                    default:
                        r.stop.reset();
                        break;
                }
                break;
            }
            case Node::Message: {
                auto& m = target<ChatMessage>();
                switch (top.field) {
                    case 2:
                        m.name.reset();
                        break;
                    case 3:
                        m.tool_call_id.reset();
                        break;
                    default:
                        m.tool_calls.reset();
                        break;
                }
                break;
            }
            case Node::ImageUrl:
                target<ImageUrl>().detail.reset();
                break;
            default:
                // A null "text" or "image_url" in a part leaves it unset; the
                // part is then refused for lacking it.
                break;
        }
    }

    // A scalar where any value is accepted: kept verbatim or dropped.
    template <class Push>
    bool scalar_raw_or_skip(Want want, Push push) {
        if (want == Want::Ignore) {
            value_done();
            return true;
        }
        stack_.reset();
        push();
        nesting_ = 0;
        return finish_raw();
    }

    // ---- verbatim values and skipping

    bool finish_raw() {
        mode_ = Mode::Normal;
        Frame& top = frames_.back();
        if (top.field == Frame::kExtraField) {
            auto& extra = top.node == Node::Request ? target<ChatCompletionRequest>().extra
                                                    : target<ChatMessage>().extra;
            extra.insert_or_assign(extra_key_, stack_.release());
        } else {
            target<ToolFunction>().parameters = stack_.release();
        }
        value_done();
        return true;
    }

    bool finish_skip(Advance at, json::error_code& ec) {
        mode_ = Mode::Normal;
        if (pending_untagged_ != nullptr) {
            const char* name = pending_untagged_;
            pending_untagged_ = nullptr;
            return fail_data(std::string("data did not match any variant of untagged enum ") + name, at,
                             Event::Closing, ec);
        }
        value_done();
        return true;
    }

    // ---- untagged values: a string, or a container that must fit as a whole

    void enter_untagged(const char* name) {
        untagged_base_ = frames_.size();
        untagged_name_ = name;
    }

    void leave_untagged_if_done() {
        if (untagged_name_ != nullptr && frames_.size() <= untagged_base_) {
            untagged_name_ = nullptr;
        }
    }

    // A container of the wrong type where an untagged value stands: like the
    // other failures inside one, it is reported once the value has ended.
    bool fail_untagged_opening(const char* name) {
        pending_untagged_ = name;
        mode_ = Mode::Skip;
        nesting_ = 1;
        return true;
    }

    // ---- failures

    // A value of the wrong JSON type. Where an untagged value stands, no shape
    // fits and the untagged refusal is the answer.
    bool fail_type(Want want, const std::string& unexpected, Advance at, json::error_code& ec,
                   Event event = Event::Value) {
        if (want == Want::Content || want == Want::ToolChoice) {
            const char* name = want == Want::Content ? "MessageContent" : "ToolChoice";
            return fail_data(std::string("data did not match any variant of untagged enum ") + name, at, event, ec);
        }
        return fail_data("invalid type: " + unexpected + ", expected " + std::string(expected_text(want)), at,
                         event, ec);
    }

    // A value that does not fit. Inside an untagged value the failure is held
    // back: the rest of that value is skipped and the untagged refusal is
    // reported where it ends.
    bool fail_data(std::string what, Advance at, Event event, json::error_code& ec) {
        if (untagged_name_ != nullptr) {
            const char* name = untagged_name_;
            std::size_t open = frames_.size() - untagged_base_;
            if (event == Event::Opening) {
                ++open;
            } else if (event == Event::Closing) {
                --open;
            }
            frames_.resize(untagged_base_);
            untagged_name_ = nullptr;
            if (open > 0) {
                pending_untagged_ = name;
                mode_ = Mode::Skip;
                nesting_ = open;
                in_string_ = false;
                return true;
            }
            what = std::string("data did not match any variant of untagged enum ") + name;
        }
        std::string path = current_path();
        error_ = path.empty() ? std::move(what) : path + ": " + what;
        return stop(at, ec);
    }

    bool fail_syntax(std::string_view what, json::error_code& ec) {
        error_.assign(what);
        error_syntax_ = true;
        return stop(kAtToken, ec);
    }

    bool stop(Advance at, json::error_code& ec) {
        failed_ = true;
        advance_ = at;
        ec = json::error::exception;
        return false;
    }

    // "messages[0].role": the fields and indexes of the open containers.
    std::string current_path() const {
        std::string path;
        for (const Frame& frame : frames_) {
            if (is_array(frame.node)) {
                if (frame.count > 0) {
                    path += '[';
                    path += std::to_string(frame.count - 1);
                    path += ']';
                }
            } else if (frame.field >= 0) {
                if (!path.empty()) {
                    path += '.';
                }
                path += fields_of(frame.node)[static_cast<std::size_t>(frame.field)].name;
            }
        }
        return path;
    }

    ChatCompletionRequest request_;
    std::vector<Frame> frames_;
    PartBuilder part_;
    json::value_stack stack_;
    Mode mode_ = Mode::Normal;
    std::size_t nesting_ = 0;

    std::string key_;        // a key that arrived in pieces
    std::string extra_key_;  // the unknown key whose value is being kept
    bool in_string_ = false;
    Sink string_sink_ = Sink::None;
    std::string* string_target_ = nullptr;
    std::string scratch_;
    // The text of the number being read, when the parser hands it in pieces.
    std::string number_text_;

    std::size_t untagged_base_ = 0;
    const char* untagged_name_ = nullptr;
    const char* pending_untagged_ = nullptr;

    bool failed_ = false;
    bool error_syntax_ = false;
    std::string error_;
    std::size_t advance_ = 0;
};

// " at line L column C" for a byte offset: the line and the column of the last
// byte before the offset (column 0 right after a line feed).
std::string position_text(std::string_view body, std::size_t offset) {
    offset = std::min(offset, body.size());
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (body[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start);
}

}  // namespace

boost::system::result<ChatCompletionRequest, ReadError> read_chat_request(std::string_view body) {
    json::parse_options options;
    options.max_depth = kMaxDepth;
    try {
        json::basic_parser<RequestHandler> parser(options);
        json::error_code ec;
        std::size_t consumed = parser.write_some(false, body.data(), body.size(), ec);
        RequestHandler& handler = parser.handler();
        if (handler.failed()) {
            ReadError::Kind kind = handler.error_is_syntax() ? ReadError::Kind::Syntax : ReadError::Kind::Data;
            return ReadError{kind, handler.error_text() + position_text(body, consumed + handler.advance())};
        }
        if (ec) {
            // Point at the offending byte, 1-based, as the column counts bytes.
            return ReadError{ReadError::Kind::Syntax, ec.message() + position_text(body, consumed + 1)};
        }
        if (consumed < body.size()) {
            return ReadError{ReadError::Kind::Syntax, "extra data" + position_text(body, consumed + 1)};
        }
        return std::move(handler.request());
    } catch (const std::bad_alloc&) {
        return ReadError{ReadError::Kind::Syntax, "out of memory"};
    } catch (const std::length_error& e) {
        return ReadError{ReadError::Kind::Syntax, e.what()};
    }
}

}  // namespace kestrune::types
