// Writing a request as compact JSON, straight into one reserved string.
//
// This runs for every forwarded request, bodies of 100 KB and more included,
// so the output size is estimated first and every piece is appended in place;
// verbatim values are written by the same code instead of going through a
// separate serializer and a temporary string.

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "types/chat.h"

namespace kestrune::types {
namespace {

namespace json = boost::json;

// What a byte needs when it appears inside a JSON string: 0 copy as is, 1 a
// short escape or \u00XX, 2 the start of a multi-byte UTF-8 sequence to check.
constexpr std::array<std::uint8_t, 256> kByteClass = [] {
    std::array<std::uint8_t, 256> table{};
    for (int c = 0; c < 0x20; ++c) {
        table[c] = 1;
    }
    table['"'] = 1;
    table['\\'] = 1;
    for (int c = 0x80; c < 0x100; ++c) {
        table[c] = 2;
    }
    return table;
}();

constexpr std::string_view kRequestKeys[] = {"model", "messages",    "temperature", "top_p", "max_tokens",
                                             "stream", "stream_options", "tools",     "tool_choice", "stop"};
constexpr std::string_view kMessageKeys[] = {"role", "content", "name", "tool_call_id", "tool_calls"};

std::string_view view(json::string_view s) { return {s.data(), s.size()}; }

template <std::size_t N>
bool is_one_of(std::string_view key, const std::string_view (&keys)[N]) {
    for (std::string_view known : keys) {
        if (key == known) {
            return true;
        }
    }
    return false;
}

// Length of the well-formed UTF-8 sequence starting at s[i], or 0.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    auto cont = [&](std::size_t k) { return k < s.size() && (at(k) & 0xC0) == 0x80; };
    unsigned char lead = at(i);
    if (lead >= 0xC2 && lead <= 0xDF) {
        return cont(i + 1) ? 2 : 0;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        // A three-byte sequence needs s[i+1] and s[i+2], so any i + 2 at or past the end leaves no
        // room and the sequence is rejected.
        if (i + 2 >= s.size() || !cont(i + 1) || !cont(i + 2)) {
            return 0;
        }
        unsigned char second = at(i + 1);
        // E0 80 80 fails the first test because its second byte is below 0xA0. ED A0 80 fails the
        // second because its second byte is above 0x9F.
        if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F)) {
            return 0;  // overlong, or a UTF-16 surrogate
        }
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (i + 3 >= s.size() || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) {
            return 0;
        }
        unsigned char second = at(i + 1);
        // F0 80 80 80 is rejected as overlong. F4 90 80 80 is rejected because it would decode
        // past the last Unicode code point.
        if ((lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second > 0x8F)) {
            return 0;  // overlong, or beyond U+10FFFF
        }
        return 4;
    }
    return 0;
}

// Appends to a string owned by the caller, which must outlive the Writer. Every method writes at
// the end of out_, so the order of calls is the order of the JSON text.
class Writer {
public:
    explicit Writer(std::string& out) : out_(out) {}

    // Copies the text verbatim without quoting or escaping. Callers pass only fixed syntax such as
    // braces, commas and quoted keys.
    void raw(std::string_view s) { out_.append(s); }

    // A quoted JSON string. Texts read from a client are valid UTF-8; a text
    // built elsewhere might not be, and its stray bytes become U+FFFD so that
    // the output stays valid JSON.
    void string(std::string_view s) {
        out_ += '"';
        // run marks where the pending verbatim bytes begin. Safe bytes and whole valid UTF-8
        // sequences are skipped over, then copied in one append when an escape is needed or the
        // text ends.
        std::size_t run = 0;
        std::size_t i = 0;
        while (i < s.size()) {
            std::uint8_t cls = kByteClass[static_cast<unsigned char>(s[i])];
            if (cls == 0) {
                ++i;
                continue;
            }
            if (cls == 2) {
                std::size_t len = utf8_sequence_length(s, i);
                if (len != 0) {
                    i += len;
                    continue;
                }
            }
            // Reached for a quote, a backslash, a control byte, or a high byte that does not start
            // a valid sequence. For a"b, the a is flushed, \" is written, run moves past the
            // quote, and the b goes out with the final append.
            out_.append(s.data() + run, i - run);
            escape(static_cast<unsigned char>(s[i]));
            ++i;
            run = i;
        }
        out_.append(s.data() + run, s.size() - run);
        out_ += '"';
    }

    void f32(float f) {
        if (!std::isfinite(f)) {
            // Only a number beyond the float range reads as an infinite float,
            // and 1e39 is one: the value reads back the same.
            out_ += std::isnan(f) ? "null" : (f < 0 ? "-1e39" : "1e39");
            return;
        }
        char buf[32];
        // With no format argument, to_chars produces the shortest text that reads back as the same
        // float.
        auto end = std::to_chars(buf, buf + sizeof buf, f).ptr;
        decimal(std::string_view(buf, static_cast<std::size_t>(end - buf)));
    }

    void u64(std::uint64_t u) {
        char buf[24];
        auto end = std::to_chars(buf, buf + sizeof buf, u).ptr;
        out_.append(buf, end);
    }

    void boolean(bool b) { out_ += b ? "true" : "false"; }

    // Writes a parsed JSON tree by recursion, keeping the order in which the object stores its
    // members. Integers go through to_chars. A 24-byte buffer holds the longest int64 or uint64,
    // which is 20 characters with the sign.
    void value(const json::value& v) {
        switch (v.kind()) {
            case json::kind::null:
                out_ += "null";
                return;
            case json::kind::bool_:
                boolean(v.get_bool());
                return;
            case json::kind::int64: {
                char buf[24];
                auto end = std::to_chars(buf, buf + sizeof buf, v.get_int64()).ptr;
                out_.append(buf, end);
                return;
            }
            case json::kind::uint64:
                u64(v.get_uint64());
                return;
            case json::kind::double_:
                f64(v.get_double());
                return;
            case json::kind::string:
                string(view(v.get_string()));
                return;
            case json::kind::array: {
                out_ += '[';
                bool first = true;
                for (const json::value& element : v.get_array()) {
                    if (!first) {
                        out_ += ',';
                    }
                    first = false;
                    value(element);
                }
                out_ += ']';
                return;
            }
            case json::kind::object: {
                out_ += '{';
                bool first = true;
                for (const json::key_value_pair& member : v.get_object()) {
                    if (!first) {
                        out_ += ',';
                    }
                    first = false;
                    string(view(member.key()));
                    out_ += ':';
                    value(member.value());
                }
                out_ += '}';
                return;
            }
        }
    }

    // `,"key":value` for every entry whose key the record does not own.
    template <std::size_t N>
    void extra(const json::object& entries, const std::string_view (&known)[N]) {
        for (const json::key_value_pair& member : entries) {
            if (is_one_of(view(member.key()), known)) {
                continue;
            }
            out_ += ',';
            string(view(member.key()));
            out_ += ':';
            value(member.value());
        }
    }

private:
    // Handles the bytes that kByteClass marks as non-copyable. Quote, backslash and the five named
    // control characters get their short escapes. Any byte at or above 0x80 reaching here is
    // invalid UTF-8 and becomes a single U+FFFD. Each such byte is replaced separately, so C0 AF
    // yields two of them.
    void escape(unsigned char c) {
        switch (c) {
            case '"':
                out_ += "\\\"";
                return;
            case '\\':
                out_ += "\\\\";
                return;
            case '\n':
                out_ += "\\n";
                return;
            case '\r':
                out_ += "\\r";
                return;
            case '\t':
                out_ += "\\t";
                return;
            case '\b':
                out_ += "\\b";
                return;
            case '\f':
                out_ += "\\f";
                return;
            default:
                break;
        }
        if (c >= 0x80) {
            out_ += "\\ufffd";
            return;
        }
        static constexpr char kHex[] = "0123456789abcdef";
        char buf[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out_.append(buf, sizeof buf);
    }

    void f64(double d) {
        if (!std::isfinite(d)) {
            // JSON has no infinity or NaN; such values never come from a
            // parsed body.
            out_ += "null";
            return;
        }
        char buf[32];
        auto end = std::to_chars(buf, buf + sizeof buf, d).ptr;
        decimal(std::string_view(buf, static_cast<std::size_t>(end - buf)));
    }

    // A shortest-form number, with ".0" added when it would otherwise read as
    // an integer.
    void decimal(std::string_view digits) {
        out_.append(digits);
        // The shortest form of 100.0 is "100", which becomes "100.0". Text such as "1e+20" or
        // "0.5" already reads as a non-integer and is left unchanged.
        if (digits.find_first_of(".e") == std::string_view::npos) {
            out_ += ".0";
        }
    }

    std::string& out_;
};

// Roughly the size of a value once written, to reserve the output once.
std::size_t estimate(const json::value& v) {
    switch (v.kind()) {
        case json::kind::string:
            // The 2 covers the two quotes. Each array element adds 1 for its comma.
            return v.get_string().size() + 2;
        case json::kind::array: {
            std::size_t size = 2;
            for (const json::value& element : v.get_array()) {
                size += estimate(element) + 1;
            }
            return size;
        }
        case json::kind::object: {
            std::size_t size = 2;
            for (const json::key_value_pair& member : v.get_object()) {
                // The 4 covers the key's two quotes, the colon and the comma.
                size += member.key().size() + 4 + estimate(member.value());
            }
            return size;
        }
        default:
            // Numbers, booleans and null are all counted as 24 bytes, enough for the longest
            // 64-bit integer.
            return 24;
    }
}

std::size_t estimate(const json::object& entries) {
    std::size_t size = 0;
    for (const json::key_value_pair& member : entries) {
        size += member.key().size() + 4 + estimate(member.value());
    }
    return size;
}

// Fixed allowances of 256, 64, 32 and 96 bytes stand in for the keys and punctuation of the
// request, each message, each content part and each tool call or tool. Variable texts are added at
// their raw length.
std::size_t estimate(const ChatCompletionRequest& request) {
    std::size_t size = 256 + request.model.size() + estimate(request.extra);
    for (const ChatMessage& message : request.messages) {
        size += 64 + estimate(message.extra);
        // A content is either plain text or a list of parts. Each part is either text or an image
        // URL, matching the two branches in write_content.
        if (const std::string* text = message.content.text()) {
            size += text->size();
        } else {
            for (const ContentPart& part : *message.content.parts()) {
                if (const TextPart* text = std::get_if<TextPart>(&part)) {
                    size += 32 + text->text.size();
                } else {
                    size += 64 + std::get<ImageUrlPart>(part).image_url.url.size();
                }
            }
        }
        if (message.tool_calls) {
            for (const ToolCall& call : *message.tool_calls) {
                size += 96 + call.id.size() + call.function.name.size() + call.function.arguments.size();
            }
        }
    }
    if (request.tools) {
        for (const Tool& tool : *request.tools) {
            size += 96 + tool.function.name.size() + tool.function.description.size() +
                    estimate(tool.function.parameters);
        }
    }
    // Escapes make the output a little longer than its texts.
    return size + size / 16;
}

// Plain text is written as one JSON string. Parts become an array of objects, each starting with
// its "type" key, followed by either "text" or an "image_url" object whose "detail" appears only
// when it is set.
void write_content(Writer& w, const MessageContent& content) {
    if (const std::string* text = content.text()) {
        w.string(*text);
        return;
    }
    w.raw("[");
    bool first = true;
    for (const ContentPart& part : *content.parts()) {
        w.raw(first ? "{\"type\":" : ",{\"type\":");
        first = false;
        if (const TextPart* text = std::get_if<TextPart>(&part)) {
            w.raw("\"text\",\"text\":");
            w.string(text->text);
        } else {
            const ImageUrl& image = std::get<ImageUrlPart>(part).image_url;
            w.raw("\"image_url\",\"image_url\":{\"url\":");
            w.string(image.url);
            if (image.detail) {
                w.raw(",\"detail\":");
                w.string(*image.detail);
            }
            w.raw("}");
        }
        w.raw("}");
    }
    w.raw("]");
}

// Members are written in a fixed order: role, content, then the optional name, tool_call_id and
// tool_calls, and finally the extra entries not listed in kMessageKeys.
void write_message(Writer& w, const ChatMessage& message) {
    w.raw("{\"role\":\"");
    // The role name goes in through raw, between quotes that are written literally, so it is not
    // escaped.
    w.raw(role_name(message.role));
    w.raw("\",\"content\":");
    write_content(w, message.content);
    if (message.name) {
        w.raw(",\"name\":");
        w.string(*message.name);
    }
    if (message.tool_call_id) {
        w.raw(",\"tool_call_id\":");
        w.string(*message.tool_call_id);
    }
    if (message.tool_calls) {
        w.raw(",\"tool_calls\":[");
        bool first = true;
        for (const ToolCall& call : *message.tool_calls) {
            w.raw(first ? "{\"id\":" : ",{\"id\":");
            first = false;
            w.string(call.id);
            w.raw(",\"type\":");
            w.string(call.type);
            w.raw(",\"function\":{\"name\":");
            w.string(call.function.name);
            w.raw(",\"arguments\":");
            w.string(call.function.arguments);
            // The first brace closes the function object and the second closes the tool call.
            w.raw("}}");
        }
        w.raw("]");
    }
    w.extra(message.extra, kMessageKeys);
    w.raw("}");
}

// A tool choice is either a bare string or an object naming one function. The object form is
// written with its type and function name.
void write_tool_choice(Writer& w, const ToolChoice& choice) {
    if (const std::string* text = std::get_if<std::string>(&choice.value)) {
        w.string(*text);
        return;
    }
    const ToolChoiceObject& object = std::get<ToolChoiceObject>(choice.value);
    w.raw("{\"type\":");
    w.string(object.type);
    w.raw(",\"function\":{\"name\":");
    w.string(object.function.name);
    w.raw("}}");
}

}  // namespace

// Reserves the estimate once, then writes the members in a fixed order: model and messages always,
// then each optional field only when present, then the extra entries. The stream field and
// include_usage are written whenever the option is set, including when the value is false.
std::string write_chat_request(const ChatCompletionRequest& request) {
    std::string out;
    out.reserve(estimate(request));
    Writer w(out);
    w.raw("{\"model\":");
    w.string(request.model);
    w.raw(",\"messages\":[");
    bool first = true;
    for (const ChatMessage& message : request.messages) {
        if (!first) {
            w.raw(",");
        }
        first = false;
        write_message(w, message);
    }
    w.raw("]");
    if (request.temperature) {
        w.raw(",\"temperature\":");
        w.f32(*request.temperature);
    }
    if (request.top_p) {
        w.raw(",\"top_p\":");
        w.f32(*request.top_p);
    }
    if (request.max_tokens) {
        w.raw(",\"max_tokens\":");
        w.u64(*request.max_tokens);
    }
    if (request.stream) {
        w.raw(",\"stream\":");
        w.boolean(*request.stream);
    }
    if (request.stream_options) {
        w.raw(",\"stream_options\":{\"include_usage\":");
        w.boolean(request.stream_options->include_usage);
        w.raw("}");
    }
    if (request.tools) {
        w.raw(",\"tools\":[");
        bool first_tool = true;
        for (const Tool& tool : *request.tools) {
            w.raw(first_tool ? "{\"type\":" : ",{\"type\":");
            first_tool = false;
            w.string(tool.type);
            w.raw(",\"function\":{\"name\":");
            w.string(tool.function.name);
            w.raw(",\"description\":");
            w.string(tool.function.description);
            w.raw(",\"parameters\":");
            // Parameters are an arbitrary JSON value and are written as received, through the
            // recursive value writer.
            w.value(tool.function.parameters);
            w.raw("}}");
        }
        w.raw("]");
    }
    if (request.tool_choice) {
        w.raw(",\"tool_choice\":");
        write_tool_choice(w, *request.tool_choice);
    }
    if (request.stop) {
        w.raw(",\"stop\":[");
        bool first_stop = true;
        for (const std::string& stop : *request.stop) {
            if (!first_stop) {
                w.raw(",");
            }
            first_stop = false;
            w.string(stop);
        }
        w.raw("]");
    }
    // Extra request entries go last, and keys in kRequestKeys are skipped so none of them appear
    // twice in the output.
    w.extra(request.extra, kRequestKeys);
    w.raw("}");
    return out;
}

}  // namespace kestrune::types
