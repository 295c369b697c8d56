/*
 * Tests how chat completion request bodies are read into typed records and written back. Accepted
 * bodies are compared field by field against hand-built records. Refused bodies must give the
 * exact error kind and message, ending with a line and column. The writing tests fix the key
 * order, the float and string formatting, and what survives a write and a second read. The corpus
 * round-trip and a byte-mutation test run the reader and writer against each other.
 * MessageContent's text helpers are checked last. read_ok is the shared accept path, and the
 * Refusals fixture serves both the data and the syntax refusal suites.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <charconv>
#include <string>
#include <vector>

#include "types/chat.h"

namespace kestrune::types {

// Failure output shows the records as the JSON they write to.
void PrintTo(const ChatCompletionRequest& request, std::ostream* os) { *os << write_chat_request(request); }

namespace {

namespace json = boost::json;

ChatMessage message(MessageRole role, MessageContent content) {
    ChatMessage m;
    m.role = role;
    m.content = std::move(content);
    return m;
}

// Every test body uses "model":"m", so requests built here only need their messages set.
ChatCompletionRequest request(std::vector<ChatMessage> messages) {
    ChatCompletionRequest r;
    r.model = "m";
    r.messages = std::move(messages);
    return r;
}

// A refused body is reported with its error text, and an empty request is returned so that the
// calling comparison also fails instead of crashing.
ChatCompletionRequest read_ok(std::string_view body) {
    auto result = read_chat_request(body);
    EXPECT_TRUE(result.has_value()) << body << "\n -> " << (result ? "" : result.error().message);
    return result ? *result : ChatCompletionRequest{};
}

struct ReadCase {
    std::string name;
    std::string body;
    ChatCompletionRequest expected;
    // Only the name is printed, keeping long bodies out of the parameter listing.
    friend void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }
};

class ReadFields : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadFields, BodyFillsTheRecords) { EXPECT_EQ(read_ok(GetParam().body), GetParam().expected); }

std::vector<ReadCase> read_cases() {
    std::vector<ReadCase> cases;
    cases.push_back({"minimal", R"({"model":"m","messages":[]})", request({})});
    // Explicit nulls for optional fields must read the same as leaving those keys out.
    cases.push_back({"null_optionals_read_as_absent",
                     R"({"model":"m","messages":[{"role":"user","content":"hi","name":null,"tool_call_id":null,)"
                     R"("tool_calls":null}],"temperature":null,"top_p":null,"max_tokens":null,"stream":null,)"
                     R"("stream_options":null,"tools":null,"tool_choice":null,"stop":null})",
                     request({message(MessageRole::User, "hi")})});
    {
        auto r = request({message(MessageRole::System, "s")});
        // The integer literal 1 is accepted for the float temperature. 4294967295 is the largest
        // u32, and key order in the body does not matter.
        r.temperature = 1.0f;
        r.top_p = 0.9f;
        r.max_tokens = 4294967295u;
        r.stream = false;
        // The unknown "x" in stream_options is dropped, because StreamOptions holds only
        // include_usage. The empty string in stop is kept.
        r.stream_options = StreamOptions{true};
        r.stop = std::vector<std::string>{"a", ""};
        cases.push_back({"scalars_and_limits",
                         R"({"top_p":0.9,"stream":false,"max_tokens":4294967295,"temperature":1,"model":"m",)"
                         R"("stream_options":{"include_usage":true,"x":1},"stop":["a",""],)"
                         R"("messages":[{"content":"s","role":"system"}]})",
                         r});
    }
    {
        // A part's unknown keys, and the key of the other variant once the tag
        // is known, are ignored; the tag may come after the other key.
        MessageContent::Parts parts{TextPart{"a"}, ImageUrlPart{{"http://i/x.png", "high"}},
                                    ImageUrlPart{{"data:image/png;base64,AA==", std::nullopt}}, TextPart{"b"}};
        // A null detail reads as nullopt, and cache_control, the stray "text" in an image part and
        // the stray "image_url" in a text part are all ignored.
        cases.push_back({"content_parts",
                         R"({"model":"m","messages":[{"role":"user","content":[)"
                         R"({"type":"text","text":"a","cache_control":{"type":"ephemeral"}},)"
                         R"({"type":"image_url","image_url":{"url":"http://i/x.png","detail":"high"},"text":7},)"
                         R"({"image_url":{"url":"data:image/png;base64,AA==","detail":null},"type":"image_url"},)"
                         R"({"text":"b","type":"text","image_url":false}]}]})",
                         request({message(MessageRole::User, parts)})});
    }
    // An empty array and an empty string read as the two different content shapes.
    cases.push_back({"empty_content_shapes",
                     R"({"model":"m","messages":[{"role":"user","content":[]},{"role":"assistant","content":""}]})",
                     request({message(MessageRole::User, MessageContent::Parts{}),
                              message(MessageRole::Assistant, "")})});
    {
        auto assistant = message(MessageRole::Assistant, "");
        // The tool call's "index" key and the tool function's "strict" key are dropped. A null
        // parameters value is kept as a JSON null.
        assistant.tool_calls = std::vector<ToolCall>{{"call_1", "function", {"read", R"({"path":"a.rs"})"}}};
        auto tool = message(MessageRole::Tool, "fn main() {}");
        tool.tool_call_id = "call_1";
        tool.name = "read";
        auto r = request({assistant, tool});
        r.tools = std::vector<Tool>{{"function", {"read", "Read a file", json::parse(R"({"type":"object"})")}},
                                    {"function", {"noop", "", nullptr}}};
        // The extra keys "x" and "y" in the tool_choice object are dropped.
        r.tool_choice = ToolChoice{ToolChoiceObject{"function", {"read"}}};
        cases.push_back(
            {"tools_and_calls",
             R"({"model":"m","messages":[{"role":"assistant","content":"","tool_calls":[{"id":"call_1",)"
             R"("type":"function","function":{"name":"read","arguments":"{\"path\":\"a.rs\"}"},"index":0}]},)"
             R"({"role":"tool","content":"fn main() {}","tool_call_id":"call_1","name":"read"}],)"
             R"("tools":[{"type":"function","function":{"name":"read","description":"Read a file",)"
             R"("parameters":{"type":"object"},"strict":true}},{"type":"function","function":{"name":"noop",)"
             R"("description":"","parameters":null}}],)"
             R"("tool_choice":{"type":"function","function":{"name":"read","x":1},"y":2}})",
             r});
    }
    {
        auto r = request({});
        // Any string is accepted as tool_choice; its value is not checked.
        r.tool_choice = ToolChoice{"any text at all"};
        cases.push_back({"tool_choice_string", R"({"model":"m","messages":[],"tool_choice":"any text at all"})", r});
    }
    {
        // Unknown keys keep their values, whatever they are; of two equal
        // unknown keys the later value wins.
        auto user = message(MessageRole::User, "q");
        user.extra["cache_control"] = json::parse(R"({"type":"ephemeral"})");
        // A null unknown value is stored as null, not dropped.
        user.extra["weight"] = nullptr;
        auto r = request({user});
        r.extra["n"] = 2;
        // The body gives seed twice, -1 and then 3; the stored value is 3.
        r.extra["seed"] = 3;
        r.extra["response_format"] = json::parse(R"({"type":"json_schema","schema":{"a":[1,2.5,"x",true]}})");
        r.extra["user"] = "u-1";
        cases.push_back({"unknown_keys_kept",
                         R"({"n":2,"seed":-1,"model":"m","response_format":{"type":"json_schema",)"
                         R"("schema":{"a":[1,2.5,"x",true]}},"messages":[{"role":"user","cache_control":)"
                         R"({"type":"ephemeral"},"content":"q","weight":null}],"user":"u-1","seed":3})",
                         r});
    }
    // Unicode escapes, including a surrogate pair, decode to their UTF-8 bytes, and "\/" reads as
    // "/".
    cases.push_back({"escapes_decode_to_utf8",
                     R"({"model":"m","messages":[{"role":"user","content":"\u00e9\ud83d\ude00 \"q\" \\ \n\/"}]})",
                     request({message(MessageRole::User, "\xc3\xa9\xf0\x9f\x98\x80 \"q\" \\ \n/")})});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Chat, ReadFields, testing::ValuesIn(read_cases()),
                         [](const auto& info) { return info.param.name; });

struct RefusalCase {
    std::string body;
    ReadError::Kind kind;
    std::string message;
    // Only the first 80 bytes are printed, since the nested bodies run to thousands of bytes.
    friend void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.body.substr(0, 80); }
};

class Refusals : public testing::TestWithParam<RefusalCase> {};

// Both the kind, which picks the HTTP status, and the whole message text must match.
TEST_P(Refusals, BodyIsRefusedWithExactText) {
    const RefusalCase& c = GetParam();
    auto result = read_chat_request(c.body);
    ASSERT_FALSE(result.has_value()) << c.body;
    EXPECT_EQ(result.error().kind, c.kind) << c.body;
    EXPECT_EQ(result.error().message, c.message) << c.body;
}

constexpr auto kData = ReadError::Kind::Data;
constexpr auto kSyntax = ReadError::Kind::Syntax;
const std::string kContentMismatch = "data did not match any variant of untagged enum MessageContent";
const std::string kToolChoiceMismatch = "data did not match any variant of untagged enum ToolChoice";

INSTANTIATE_TEST_SUITE_P(
    DataFaults, Refusals,
    testing::Values(
        RefusalCase{R"({"messages":[]})", kData, "missing field `model` at line 1 column 15"},
        RefusalCase{R"({"model":"m"})", kData, "missing field `messages` at line 1 column 13"},
        RefusalCase{R"({"model":"m","messages":[],"model":"x"})", kData,
                    "duplicate field `model` at line 1 column 34"},
        // Null still counts as given: a second key is a duplicate.
        RefusalCase{R"({"model":"m","messages":[],"stream":null,"stream":true})", kData,
                    "duplicate field `stream` at line 1 column 49"},
        RefusalCase{R"({"model":"m","messages":[{"role":"user","content":"x","role":"user"}]})", kData,
                    "messages[0]: duplicate field `role` at line 1 column 60"},
        RefusalCase{R"({"model":"m","messages":[{"role":"User","content":"hi"}]})", kData,
                    "messages[0].role: unknown variant `User`, expected one of `system`, `user`, `assistant`, "
                    "`tool` at line 1 column 39"},
        RefusalCase{"{\n  \"model\": \"m\",\n  \"messages\": [\n    {\"role\": \"bot\", \"content\": \"x\"}\n  ]\n}",
                    kData,
                    "messages[0].role: unknown variant `bot`, expected one of `system`, `user`, `assistant`, "
                    "`tool` at line 4 column 18"},
        RefusalCase{R"({"model":"m","messages":[{"role":"user"}]})", kData,
                    "messages[0]: missing field `content` at line 1 column 40"},
        RefusalCase{R"({"model":"m","messages":[{"role":"user","content":"a"},"x"]})", kData,
                    "messages[1]: invalid type: string \"x\", expected struct ChatMessage at line 1 column 58"},
        // Untagged content: refused as a whole, at the end of the content value.
        RefusalCase{R"({"model":"m","messages":[{"role":"assistant","content":null,"tool_calls":[]}]})", kData,
                    "messages[0].content: " + kContentMismatch + " at line 1 column 59"},
        RefusalCase{R"({"model":"m","messages":[{"role":"user","content":5}]})", kData,
                    "messages[0].content: " + kContentMismatch + " at line 1 column 51"},
        RefusalCase{R"({"model":"m","messages":[{"role":"user","content":{"text":"a"}}]})", kData,
                    "messages[0].content: " + kContentMismatch + " at line 1 column 62"},
        RefusalCase{R"({"model":"m","messages":[{"role":"user","content":[{"type":"video","x":1}]}]})", kData,
                    "messages[0].content: " + kContentMismatch + " at line 1 column 74"},
        RefusalCase{R"({"model":"m","messages":[{"role":"user","content":[{"type":"text"}]}]})", kData,
                    "messages[0].content: " + kContentMismatch + " at line 1 column 67"},
        RefusalCase{R"({"model":"m","messages":[{"role":"user","content":[{"type":"image_url",)"
                    R"("image_url":{"detail":"low"}}]}]})",
                    kData, "messages[0].content: " + kContentMismatch + " at line 1 column 101"},
        RefusalCase{R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"t","text":"u"}]}]})",
                    kData, "messages[0].content: " + kContentMismatch + " at line 1 column 89"},
        RefusalCase{R"({"model":"m","messages":[],"tool_choice":{"type":"function"}})", kData,
                    "tool_choice: " + kToolChoiceMismatch + " at line 1 column 60"},
        RefusalCase{R"({"model":"m","messages":[],"tool_choice":{"type":"function","function":{}}})", kData,
                    "tool_choice: " + kToolChoiceMismatch + " at line 1 column 74"},
        RefusalCase{R"({"model":"m","messages":[],"tool_choice":["auto"]})", kData,
                    "tool_choice: " + kToolChoiceMismatch + " at line 1 column 49"},
        RefusalCase{R"({"model":"m","messages":[],"tool_choice":5})", kData,
                    "tool_choice: " + kToolChoiceMismatch + " at line 1 column 42"},
        // Wrong JSON types and out-of-range values.
        RefusalCase{R"({"model":"m","messages":[],"stop":"x"})", kData,
                    "stop: invalid type: string \"x\", expected a sequence at line 1 column 37"},
        RefusalCase{R"({"model":"m","messages":[],"stop":["a",1]})", kData,
                    "stop[1]: invalid type: integer `1`, expected a string at line 1 column 40"},
        RefusalCase{R"({"model":"m","messages":[],"max_tokens":-1})", kData,
                    "max_tokens: invalid value: integer `-1`, expected u32 at line 1 column 42"},
        RefusalCase{R"({"model":"m","messages":[],"max_tokens":4294967296})", kData,
                    "max_tokens: invalid value: integer `4294967296`, expected u32 at line 1 column 50"},
        RefusalCase{R"({"model":"m","messages":[],"max_tokens":1.5})", kData,
                    "max_tokens: invalid type: floating point `1.5`, expected u32 at line 1 column 43"},
        RefusalCase{R"({"model":"m","messages":[],"max_tokens":100000000000000000000})", kData,
                    "max_tokens: invalid type: floating point `100000000000000000000.0`, expected u32 at line 1 "
                    "column 61"},
        RefusalCase{R"({"model":"m","messages":[],"max_tokens":true})", kData,
                    "max_tokens: invalid type: boolean `true`, expected u32 at line 1 column 44"},
        RefusalCase{R"({"model":null,"messages":[]})", kData,
                    "model: invalid type: null, expected a string at line 1 column 13"},
        RefusalCase{R"({"model":"m","messages":{}})", kData,
                    "messages: invalid type: map, expected a sequence at line 1 column 24"},
        RefusalCase{R"({"model":"m","messages":[],"stream":"true"})", kData,
                    "stream: invalid type: string \"true\", expected a boolean at line 1 column 42"},
        RefusalCase{R"({"model":"m","messages":[],"temperature":"0.5"})", kData,
                    "temperature: invalid type: string \"0.5\", expected f32 at line 1 column 46"},
        RefusalCase{R"({"model":"m\n","messages":[],"stop":["a\"b"],"stream":1})", kData,
                    "stream: invalid type: integer `1`, expected a boolean at line 1 column 55"},
        RefusalCase{R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f",)"
                    R"("parameters":{}}}]})",
                    kData, "tools[0].function: missing field `description` at line 1 column 94"},
        RefusalCase{R"({"model":"m","messages":[{"role":"assistant","content":"","tool_calls":[{"id":"c",)"
                    R"("type":"function","function":{"name":"f"}}]}]})",
                    kData, "messages[0].tool_calls[0].function: missing field `arguments` at line 1 column 123"},
        RefusalCase{R"({"model":"m","messages":[],"stream_options":{}})", kData,
                    "stream_options: missing field `include_usage` at line 1 column 46"},
        RefusalCase{R"([1])", kData, "invalid type: sequence, expected struct ChatCompletionRequest at line 1 column 0"},
        RefusalCase{R"("a\tb")", kData,
                    "invalid type: string \"a\\tb\", expected struct ChatCompletionRequest at line 1 column 6"}));

// depth opening brackets followed by as many closing ones, for example nested(2) = "[[]]".
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

INSTANTIATE_TEST_SUITE_P(
    SyntaxFaults, Refusals,
    testing::Values(RefusalCase{"", kSyntax, "incomplete JSON at line 1 column 0"},
                    RefusalCase{R"({"model":"m","messages":[],)", kSyntax, "incomplete JSON at line 1 column 27"},
                    RefusalCase{R"({"model":"m","messages":[]} x)", kSyntax, "extra data at line 1 column 29"},
                    RefusalCase{R"({"model":"m","messages":[{"role":"user","content":"\x"}]})", kSyntax,
                                "syntax error at line 1 column 53"},
                    RefusalCase{R"({"model":"m","messages":[{"role":"user","content":"\ud800"}]})", kSyntax,
                                "syntax error at line 1 column 58"},
                    RefusalCase{"{\"model\":\"m\",\"messages\":[{\"role\":\"user\",\"content\":\"\xff\"}]}",
                                kSyntax, "syntax error at line 1 column 52"},
                    RefusalCase{"{\"model\":\"m\",\"messages\":[{\"role\":\"user\",\"content\":\"a\x01\"}]}",
                                kSyntax, "syntax error at line 1 column 53"},
                    RefusalCase{R"({"model":"m","messages":[],"x":NaN})", kSyntax, "syntax error at line 1 column 32"},
                    // Beyond the double range: cannot be forwarded faithfully.
                    RefusalCase{R"({"model":"m","messages":[],"temperature":1e400})", kSyntax,
                                "number out of range at line 1 column 46"},
                    RefusalCase{R"({"model":"m","messages":[],"x":[-1e999]})", kSyntax,
                                "number out of range at line 1 column 38"},
                    // 128 levels are allowed, counting the request itself.
                    RefusalCase{R"({"model":"m","messages":[],"x":)" + nested(5000) + "}", kSyntax,
                                "too deep at line 1 column 159"},
                    RefusalCase{R"({"model":"m","messages":[{"role":"user","content":[)" + nested(300) + "]}]}",
                                kSyntax, "too deep at line 1 column 176"}));

// The request plus 127 levels is exactly 128 levels. It is accepted, and written back byte for
// byte.
TEST(ReadChatRequest, NestingUpToTheLimitIsKept) {
    std::string body = R"({"model":"m","messages":[],"x":)" + nested(127) + "}";
    ChatCompletionRequest r = read_ok(body);
    EXPECT_EQ(write_chat_request(r), body);
}

TEST(ReadError, ClientTextsAndStatuses) {
    ReadError syntax{ReadError::Kind::Syntax, "extra data at line 1 column 29"};
    ReadError data{ReadError::Kind::Data, "missing field `model` at line 1 column 15"};
    // Syntax errors map to 400 and data errors to 422, each message prefixed with a fixed
    // sentence.
    EXPECT_EQ(read_error_status(syntax), 400u);
    EXPECT_EQ(read_error_body(syntax), "Failed to parse the request body as JSON: extra data at line 1 column 29");
    EXPECT_EQ(read_error_status(data), 422u);
    EXPECT_EQ(read_error_body(data),
              "Failed to deserialize the JSON body into the target type: missing field `model` at line 1 column 15");
}

// ---- writing

TEST(WriteChatRequest, KnownKeysInTableOrderThenUnknownKeys) {
    // Every known key is given in reverse order. The writer emits model, messages, temperature,
    // top_p, max_tokens, stream, stream_options, tools, tool_choice and stop, then the unknown
    // keys. Message keys and part keys, with type first, get the same treatment. Tool parameters
    // keep their own order (b before a).
    const std::string body =
        R"({"zeta":[1,{"a":null}],"stop":["\n"],"tool_choice":"auto","tools":[{"function":{"parameters":{"b":)"
        R"(1.5,"a":-2},"description":"d","name":"f"},"type":"function"}],"stream_options":{"include_usage":)"
        R"(false},"stream":true,"max_tokens":7,"top_p":0.25,"temperature":0.5,"messages":[{"x":1,)"
        R"("tool_calls":[{"function":{"arguments":"{}","name":"f"},"type":"function","id":"c"}],)"
        R"("tool_call_id":"t","name":"n","content":[{"text":"a","type":"text"},{"image_url":{"detail":"low",)"
        R"("url":"u"},"type":"image_url"}],"role":"assistant"}],"model":"m"})";
    const std::string expected =
        R"({"model":"m","messages":[{"role":"assistant","content":[{"type":"text","text":"a"},{"type":)"
        R"("image_url","image_url":{"url":"u","detail":"low"}}],"name":"n","tool_call_id":"t","tool_calls":)"
        R"([{"id":"c","type":"function","function":{"name":"f","arguments":"{}"}}],"x":1}],"temperature":0.5,)"
        R"("top_p":0.25,"max_tokens":7,"stream":true,"stream_options":{"include_usage":false},"tools":[{"type":)"
        R"("function","function":{"name":"f","description":"d","parameters":{"b":1.5,"a":-2}}}],"tool_choice":)"
        R"("auto","stop":["\n"],"zeta":[1,{"a":null}]})";
    EXPECT_EQ(write_chat_request(read_ok(body)), expected);
}

TEST(WriteChatRequest, FloatsAreShortestAndReadBackAsTheSameFloat) {
    struct Case {
        std::string input;
        std::string written;
    };
    // Temperature is a float, so each input is written as the shortest text that reads back as the
    // same float. 0.30000001192092896 becomes 0.3, integral values gain .0, and finite exponents
    // are written with a sign and two digits.
    const Case cases[] = {
        {"1", "1.0"},         {"0.7", "0.7"},       {"0.1", "0.1"},
        {"100", "100.0"},     {"-0.0", "-0.0"},     {"0.30000001192092896", "0.3"},
        {"1e-7", "1e-07"},    {"3.4028235e38", "3.4028235e+38"},
        // Beyond the float range the value reads as infinity; 1e39 does too.
        {"1e39", "1e39"},     {"-5e300", "-1e39"},
    };
    for (const Case& c : cases) {
        const std::string body = R"({"model":"m","messages":[],"temperature":)" + c.input + "}";
        const ChatCompletionRequest first = read_ok(body);
        const std::string written = write_chat_request(first);
        EXPECT_EQ(written, R"({"model":"m","messages":[],"temperature":)" + c.written + "}") << c.input;
        // Reading the written text back must give the same record, not just similar text.
        EXPECT_EQ(read_ok(written), first) << c.input;
    }
}

TEST(WriteChatRequest, AnyTextBecomesValidJson) {
    struct Case {
        std::string text;
        std::string escaped;   // as written between the quotes
        std::string readback;  // what a JSON reader sees
    };
    const Case cases[] = {
        {"plain", "plain", "plain"},
        {"q\"b\\s/", R"(q\"b\\s/)", "q\"b\\s/"},
        {std::string("\x00\x01\x1f\b\f\n\r\t\x7f", 9), R"(\u0000\u0001\u001f\b\f\n\r\t)" "\x7f",
         std::string("\x00\x01\x1f\b\f\n\r\t\x7f", 9)},
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
         "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
        // Bytes that are not UTF-8: stray, truncated, overlong, surrogate.
        {"a\xff" "b\xc3", R"(a\ufffdb\ufffd)", "a\xef\xbf\xbd" "b\xef\xbf\xbd"},
        {"\xc0\xaf\xed\xa0\x80", R"(\ufffd\ufffd\ufffd\ufffd\ufffd)",
         "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
    };
    for (const Case& c : cases) {
        ChatCompletionRequest r = request({message(MessageRole::User, c.text)});
        // The model string is set to the same text, so a top-level field and a nested one both go
        // through the writer.
        r.model = c.text;
        const std::string written = write_chat_request(r);
        const std::string quoted = "\"" + c.escaped + "\"";
        EXPECT_EQ(written, "{\"model\":" + quoted + R"(,"messages":[{"role":"user","content":)" + quoted + "}]}");
        ChatCompletionRequest back = read_ok(written);
        EXPECT_EQ(back.model, c.readback);
    }
}

// An unknown-key map holding known names is ignored for those names. The record's own fields win,
// and only "n" is written as an extra.
TEST(WriteChatRequest, UnknownKeyMapNeverRepeatsAKnownKey) {
    ChatCompletionRequest r = request({message(MessageRole::User, "q")});
    r.extra["model"] = "other";
    r.extra["messages"] = json::array{};
    r.extra["n"] = 1;
    r.messages[0].extra["role"] = "system";
    r.messages[0].extra["content"] = nullptr;
    EXPECT_EQ(write_chat_request(r), R"({"model":"m","messages":[{"role":"user","content":"q"}],"n":1})");
}

// Realistic requests of coding tools; none uses a form that reading
// normalises, so what is written must mean exactly what was read.
const char* const kCorpus[] = {
    R"({"model":"gpt-4o","messages":[{"role":"user","content":"hello"}]})",
    R"({"model":"claude-sonnet","messages":[{"role":"system","content":"You are a coding agent.\nBe terse."},)"
    R"({"role":"user","content":[{"type":"text","text":"What is in this screenshot?"},{"type":"image_url",)"
    R"("image_url":{"url":"data:image/png;base64,iVBORw0KGgo=","detail":"auto"}}],"cache_control":)"
    R"({"type":"ephemeral"}},{"role":"assistant","content":"","tool_calls":[{"id":"toolu_01","type":)"
    R"("function","function":{"name":"bash","arguments":"{\"command\":\"ls -la\"}"}}]},{"role":"tool",)"
    R"("content":"total 8\ndrwxr-xr-x  2 u u 4096 .\n","tool_call_id":"toolu_01"}],"temperature":0.2,)"
    R"("top_p":0.95,"max_tokens":4096,"stream":true,"stream_options":{"include_usage":true},"tools":[{"type":)"
    R"("function","function":{"name":"bash","description":"Run a shell command","parameters":{"type":"object",)"
    R"("properties":{"command":{"type":"string","description":"The command"},"timeout":{"type":"integer",)"
    R"("minimum":1,"maximum":600000}},"required":["command"],"additionalProperties":false,)"
    R"("$schema":"http://json-schema.org/draft-07/schema#"}}}],"tool_choice":{"type":"function","function":)"
    R"({"name":"bash"}},"stop":["</done>","\n\nUser:"],"metadata":{"user_id":"abc"},"seed":1234567890123,)"
    R"("logit_bias":{"50256":-100},"frequency_penalty":0.5,"n":1,"parallel_tool_calls":false,)"
    R"("response_format":{"type":"json_object"},"reasoning_effort":"high","x-vendor":[null,true,1e300]})",
    R"({"model":"qwen2.5-coder:7b","messages":[{"role":"user","content":"\u00fcber \u4e2d\u6587 \ud83d\ude80",)"
    R"("name":"dev"},{"role":"assistant","content":[],"refusal":null}],"tool_choice":"none",)"
    R"("temperature":0.0,"max_tokens":0,"stream":false,"big":18446744073709551615,"neg":-9223372036854775808})",
};

// The written text must read back to an equal record and rewrite to identical text, so write
// followed by read is a fixed point. As a check independent of these records, Boost.JSON must also
// parse the written and the original text to equal values.
TEST(WriteChatRequest, RoundTripKeepsMeaningAndUnknownValues) {
    for (const char* body : kCorpus) {
        const ChatCompletionRequest first = read_ok(body);
        const std::string written = write_chat_request(first);
        const ChatCompletionRequest second = read_ok(written);
        EXPECT_EQ(second, first) << body;
        EXPECT_EQ(write_chat_request(second), written) << body;
        // Independent check with the library's own reader: same document.
        EXPECT_EQ(json::parse(written), json::parse(body)) << written;
    }
}

// A number the service does not read is forwarded as the client's number: it is
// read as the nearest double (not a neighbour of it), written in the shortest
// form of that double, and reads back as the same value.
TEST(WriteChatRequest, UnknownNumbersAreTheNearestDoubleAndSurviveTheRoundTrip) {
    const char* const literals[] = {
        "2.4e38",   "0.1", "1e-7", "5e-324", "1.7976931348623157e308", "2.2250738585072011e-308",
        "123456789012345678901234567890", "9007199254740993.0", "0.30000000000000004", "-8.98846567431158e307",
        "3.14159265358979323846264338327950288",
    };
    for (const char* literal : literals) {
        SCOPED_TRACE(literal);
        double nearest = 0;
        const std::string_view text(literal);
        // from_chars gives the correctly rounded nearest double. to_chars without a precision
        // gives the shortest text that reads back as that double.
        ASSERT_EQ(std::from_chars(text.data(), text.data() + text.size(), nearest).ec, std::errc{});
        char digits[32];
        std::string shortest(digits, std::to_chars(digits, digits + sizeof digits, nearest).ptr);
        // For example, 9007199254740993.0 rounds to 9007199254740992, and to_chars writes that
        // without a point, so ".0" is appended to keep it a double.
        if (shortest.find_first_of(".e") == std::string::npos) {
            shortest += ".0";  // still a double when read again
        }

        const ChatCompletionRequest first = read_ok(R"({"model":"m","messages":[],"x":)" + std::string(text) + "}");
        // An unknown number with a fraction or an exponent must stay a double rather than become
        // an integer.
        ASSERT_TRUE(first.extra.at("x").is_double());
        EXPECT_EQ(first.extra.at("x").as_double(), nearest);
        const std::string written = write_chat_request(first);
        EXPECT_EQ(written, R"({"model":"m","messages":[],"x":)" + shortest + "}");
        EXPECT_EQ(read_ok(written), first);
    }
}

// Byte-level mutations of the corpus (flips, cuts, splices, duplications):
// whatever is read must never crash, every refusal must carry a position, and
// whatever is accepted must survive a write and a second read unchanged.
TEST(ReadChatRequest, MutatedBodiesAreRefusedOrRoundTrip) {
    // A fixed seed makes every run apply the same mutations, so any failure can be reproduced.
    std::uint32_t state = 2024;
    // A linear congruential step; the low bits of such a generator repeat quickly, so they are
    // shifted away.
    auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    };
    // The terminating NUL is excluded by using sizeof - 1 below.
    const char kBytes[] = "{}[],:\"\\0123456789.eE-+ntfaluxX\x01\xc3\xa9\xff";
    std::size_t accepted = 0;
    for (int round = 0; round < 3000; ++round) {
        std::string body = kCorpus[next() % std::size(kCorpus)];
        for (int edits = 1 + static_cast<int>(next() % 3); edits > 0; --edits) {
            // body is never empty here, because an edit that empties it is replaced with "{"
            // below.
            std::size_t at = next() % body.size();
            switch (next() % 4) {
                case 0:
                    body[at] = kBytes[next() % (sizeof kBytes - 1)];
                    break;
                case 1:
                    body.erase(at, 1 + next() % 8);
                    break;
                case 2:
                    body.insert(at, 1, kBytes[next() % (sizeof kBytes - 1)]);
                    break;
                default:
                    // Copies up to 40 bytes from a random spot; substr shortens the copy at the
                    // end of body.
                    body.insert(at, body.substr(next() % body.size(), 1 + next() % 40));
                    break;
            }
            // Keeps the next % body.size() from dividing by zero.
            if (body.empty()) {
                body = "{";
            }
        }
        auto first = read_chat_request(body);
        if (!first) {
            // Every refusal, from any mutation, must end with a position.
            EXPECT_THAT(first.error().message, testing::ContainsRegex(" at line [0-9]+ column [0-9]+$")) << body;
            continue;
        }
        ++accepted;
        const std::string written = write_chat_request(*first);
        auto second = read_chat_request(written);
        // ASSERT stops the test here, because dereferencing a failed result would be invalid.
        ASSERT_TRUE(second.has_value()) << body << "\n" << written;
        EXPECT_EQ(*second, *first) << body;
    }
    // Mutations that keep the document valid must have happened, or the
    // round-trip half of the test proved nothing.
    EXPECT_GT(accepted, 100u);
}

// ---- content text

TEST(MessageContent, TextContentAndContains) {
    // text_content joins text parts with "\n", skips image parts, and returns a plain string as
    // is. contains is a case-sensitive substring test on that joined text, so "a\nb" is found but
    // "ab" is not, and two empty text parts join to "\n".
    struct Case {
        MessageContent content;
        std::string text;
        std::string present;
        std::string absent;
    };
    const std::vector<Case> cases = {
        {"Hello World", "Hello World", "World", "world"},
        {"", "", "", "a"},
        {MessageContent::Parts{}, "", "", " "},
        {MessageContent::Parts{TextPart{"a"}, ImageUrlPart{{"u", std::nullopt}}, TextPart{"b"}}, "a\nb", "a\nb",
         "ab"},
        {MessageContent::Parts{ImageUrlPart{{"u", "low"}}}, "", "", "u"},
        {MessageContent::Parts{TextPart{""}, TextPart{""}}, "\n", "\n", "\n\n"},
        {MessageContent::Parts{TextPart{"list the"}}, "list the", "list the", "List"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.content.text_content(), c.text);
        EXPECT_TRUE(c.content.contains(c.present)) << c.text;
        EXPECT_FALSE(c.content.contains(c.absent)) << c.text;
    }
}

}  // namespace
}  // namespace kestrune::types
