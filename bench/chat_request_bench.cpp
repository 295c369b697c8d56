// Reading and writing a chat completion request, against the JSON library's
// own parse + serialize of the same bytes, on a ~100 KB request shaped like
// those of coding tools: a long system prompt, twenty tool definitions with
// JSON-schema parameters, and a conversation full of tool calls and results.
//
// Run: chat_request_bench --benchmark_min_time=2
// The figure that matters is the ratio of ReadWrite to LibraryParseSerialize.

#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <cstdint>
#include <string>

#include "intent/fast_classifier.h"
#include "types/chat.h"

namespace {

namespace json = boost::json;

// Deterministic filler: words, code lines with quotes, backslashes and tabs,
// some non-ASCII, as real prompts and file contents have.
class Text {
public:
    // Appends one word and one separator per loop until the string holds at least `bytes` bytes,
    // so the result can run past the target by one word plus separator; words(120) may return, for
    // example, 124 bytes. Each word costs two draws, one for the word and one for the separator,
    // so every call shifts all text generated after it.
    std::string words(std::size_t bytes) {
        // Some words are non-ASCII so that writers and readers of the request must carry multibyte
        // characters.
        static const char* const kWords[] = {"the",    "function", "returns", "a",       "value",   "when",
                                             "config", "file",     "is",      "loaded",  "request", "handler",
                                             "must",   "never",    "block",   "caller",  "über",    "naïve",
                                             "token",  "budget",   "stream",  "context", "model",   "router"};
        std::string out;
        while (out.size() < bytes) {
            out += kWords[next() % std::size(kWords)];
            // About one word in thirteen ends a sentence with a full stop and newline, which puts
            // raw newlines into the content for JSON to escape.
            out += (next() % 13 == 0) ? ".\n" : " ";
        }
        return out;
    }

    // Whole lines are appended until the target is reached, so the result ends on a line boundary
    // and may overshoot by up to one line. The lines hold quotes, backslashes and tabs that must
    // be escaped in JSON.
    std::string code(std::size_t bytes) {
        static const char* const kLines[] = {
            "fn main() {\n",
            "    let path = \"src/config/default.yaml\";\n",
            "\tif (x < 0) { return Err(\"negative: {}\".into()); }\n",
            "    println!(\"{:?}\\n\", value);\n",
            "    // TODO: handle the \"empty\" case\n",
            "    let re = Regex::new(r\"^\\d+\\.\\d+$\").unwrap();\n",
            "}\n",
            "<div class=\"panel\">Größe: 10 €</div>\n",
        };
        std::string out;
        while (out.size() < bytes) {
            out += kLines[next() % std::size(kLines)];
        }
        return out;
    }

private:
    // A linear congruential step whose unsigned 32-bit arithmetic wraps modulo 2^32. The shift
    // drops the low eight bits, which in such a generator repeat with short periods.
    std::uint32_t next() {
        state_ = state_ * 1664525u + 1013904223u;
        return state_ >> 8;
    }
    // A fixed seed, with a new Text in make_request, gives the same body bytes on every run.
    std::uint32_t state_ = 12345;
};

// `i % 4` picks one of four schema shapes: string, integer with bounds, array of enum strings, or
// nested object. For example, i = 6 gives the array shape.
json::object schema_property(Text& text, int i) {
    json::object p;
    switch (i % 4) {
        case 0:
            p["type"] = "string";
            p["description"] = text.words(120);
            break;
        case 1:
            p["type"] = "integer";
            p["minimum"] = 0;
            p["maximum"] = 600000;
            p["description"] = text.words(60);
            break;
        case 2:
            p["type"] = "array";
            p["items"] = json::object{{"type", "string"}, {"enum", json::array{"read", "write", "exec"}}};
            break;
        default:
            p["type"] = "object";
            // The nested defaults add a boolean and a floating-point number, so the body carries
            // all JSON scalar kinds.
            p["properties"] = json::object{{"recursive", json::object{{"type", "boolean"}, {"default", false}}},
                                           {"depth", json::object{{"type", "number"}, {"default", 2.5}}}};
            break;
    }
    return p;
}

// Builds 58 messages: one system prompt, fourteen turns of four messages each, and a closing user
// message. Then it adds twenty tools. Reordering the `text` calls changes every later string.
std::string make_request() {
    Text text;
    json::object request;
    request["model"] = "claude-sonnet-4";
    json::array messages;
    messages.push_back(json::object{{"role", "system"}, {"content", text.words(16000)}});
    for (int turn = 0; turn < 14; ++turn) {
        messages.push_back(json::object{{"role", "user"}, {"content", text.words(300)}});
        // The same id ties the assistant's tool call to the tool result that follows; turn 3 gives
        // "toolu_1003".
        std::string call_id = "toolu_" + std::to_string(1000 + turn);
        json::object args{{"path", "src/module_" + std::to_string(turn) + ".rs"}, {"limit", 400}};
        json::object call{{"id", call_id},
                          {"type", "function"},
                          {"function", json::object{{"name", "read_file"}, {"arguments", json::serialize(args)}}}};
        messages.push_back(json::object{{"role", "assistant"}, {"content", ""}, {"tool_calls", json::array{call}}});
        messages.push_back(json::object{
            {"role", "tool"}, {"tool_call_id", call_id}, {"content", text.code(3000)}});
        // Here content is an array of typed parts, not a plain string, so both content forms
        // appear in the body.
        messages.push_back(json::object{
            {"role", "assistant"},
            {"content", json::array{json::object{{"type", "text"}, {"text", text.words(400)}}}}});
    }
    messages.push_back(json::object{{"role", "user"}, {"content", "Now refactor the handler and run the tests."}});
    request["messages"] = std::move(messages);
    request["temperature"] = 0.2;
    request["max_tokens"] = 8192;
    request["stream"] = true;
    request["stream_options"] = json::object{{"include_usage", true}};
    json::array tools;
    for (int t = 0; t < 20; ++t) {
        json::object properties;
        for (int p = 0; p < 5; ++p) {
            // Passing `t + p` gives each tool five consecutive shapes; tool 2 gets array, object,
            // string, integer, array.
            properties["param_" + std::to_string(p)] = schema_property(text, t + p);
        }
        json::object parameters{{"type", "object"},
                                {"properties", std::move(properties)},
                                {"required", json::array{"param_0", "param_1"}},
                                {"additionalProperties", false},
                                {"$schema", "http://json-schema.org/draft-07/schema#"}};
        tools.push_back(json::object{
            {"type", "function"},
            {"function", json::object{{"name", "tool_" + std::to_string(t)},
                                      {"description", text.words(500)},
                                      {"parameters", std::move(parameters)}}}});
    }
    request["tools"] = std::move(tools);
    request["tool_choice"] = "auto";
    request["metadata"] = json::object{{"user_id", "user_4f1c"}, {"session", "b7e2"}};
    request["parallel_tool_calls"] = true;
    return json::serialize(request);
}

// The function-local static builds the body on the first call, and every benchmark reuses those
// same bytes.
const std::string& body() {
    static const std::string kBody = make_request();
    return kBody;
}

// The baseline: a generic parse into a value tree, then serialization of that tree back to text.
void BM_LibraryParseSerialize(benchmark::State& state) {
    for (auto _ : state) {
        json::value v = json::parse(body());
        std::string out = json::serialize(v);
        // Keeps the compiler from discarding the output string as unused.
        benchmark::DoNotOptimize(out.data());
    }
    // Every benchmark reports the input body size per iteration, so the byte rates of all of them
    // compare directly.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body().size()));
    state.counters["body_bytes"] = static_cast<double>(body().size());
}

// The typed path: the body is read into a chat request and written back out. `read_chat_request`
// returns something that is dereferenced to reach the request.
void BM_ReadWrite(benchmark::State& state) {
    for (auto _ : state) {
        auto request = kestrune::types::read_chat_request(body());
        std::string out = kestrune::types::write_chat_request(*request);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body().size()));
}

void BM_LibraryParse(benchmark::State& state) {
    for (auto _ : state) {
        json::value v = json::parse(body());
        benchmark::DoNotOptimize(&v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body().size()));
}

void BM_Read(benchmark::State& state) {
    for (auto _ : state) {
        auto request = kestrune::types::read_chat_request(body());
        benchmark::DoNotOptimize(&request);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body().size()));
}

// The parse happens once, before the timed loop, so only serialization is measured.
void BM_LibrarySerialize(benchmark::State& state) {
    const json::value v = json::parse(body());
    for (auto _ : state) {
        std::string out = json::serialize(v);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body().size()));
}

// The request is read once, before the timed loop, so only writing is measured.
void BM_Write(benchmark::State& state) {
    const auto request = kestrune::types::read_chat_request(body());
    for (auto _ : state) {
        std::string out = kestrune::types::write_chat_request(*request);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body().size()));
}

// The request's own last user message matches early; the long message that
// matches nothing makes every one of the keyword tests scan all of it.
void BM_ClassifyFast(benchmark::State& state) {
    // Dereferenced into a local value so that one more message can be appended without touching
    // the shared body.
    auto request = *kestrune::types::read_chat_request(body());
    if (state.range(0) != 0) {
        kestrune::types::ChatMessage last;
        last.role = kestrune::types::MessageRole::User;
        // `range(0)` bytes of 'x', which match no keyword. With Arg(20000), every keyword test
        // walks 20000 bytes.
        last.content = std::string(static_cast<std::size_t>(state.range(0)), 'x');
        request.messages.push_back(std::move(last));
    }
    for (auto _ : state) {
        auto result = kestrune::intent::FastClassifier::classify_fast(request.messages);
        benchmark::DoNotOptimize(&result);
    }
}

BENCHMARK(BM_LibraryParseSerialize)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadWrite)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LibraryParse)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Read)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LibrarySerialize)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Write)->Unit(benchmark::kMicrosecond);
// Arg(0) times the request as read; Arg(20000) adds the long message that matches nothing.
BENCHMARK(BM_ClassifyFast)->Arg(0)->Arg(20000)->Unit(benchmark::kMicrosecond);

}  // namespace

// Provides main, which parses the --benchmark_* flags and runs every registered benchmark.
BENCHMARK_MAIN();
