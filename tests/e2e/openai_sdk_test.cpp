// The official OpenAI Node SDK against the proxy: whole answers, streams with
// usage, the model list and a refused request, as a coding tool would use them.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdio>
#include <filesystem>

#include "chat_fixture.h"

namespace kestrune::test {
namespace {

namespace fs = std::filesystem;

// Runs a shell command and returns all of its standard output, read in 4096-byte pieces until
// fread returns 0. If popen fails the result is empty. The exit status from pclose is dropped, so
// callers judge success only by the output or by a file on disk.
std::string run(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return output;
    }
    char buffer[4096];
    while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) {
        output.append(buffer, n);
    }
    pclose(pipe);
    return output;
}

// Installs the SDK into tests/sdk when it is not there yet.
bool sdk_ready(const fs::path& dir) {
    if (fs::exists(dir / "node_modules/openai/package.json")) {
        return true;
    }
    // The install's own output and exit status are thrown away; success is judged only by whether
    // the package manifest exists afterwards.
    run("cd '" + dir.string() + "' && npm install --no-audit --no-fund --loglevel=error >/dev/null 2>&1");
    return fs::exists(dir / "node_modules/openai/package.json");
}

// Inherits from ChatFixture the members used below: remote_, local_, server_, base_config, start
// and stats.
class OpenAiSdk : public ChatFixture {};

TEST_F(OpenAiSdk, WholeStreamModelsAndRefusal) {
    const fs::path dir = fs::path(KESTRUNE_SOURCE_DIR) / "tests/sdk";
    // Both checks stop the test early with a plain message, rather than failing later on a JSON
    // parse error.
    ASSERT_EQ(std::system("node --version >/dev/null 2>&1"), 0) << "Node.js is needed for this test";
    ASSERT_TRUE(sdk_ready(dir)) << "npm could not install the openai package";

    config::Config config = base_config();
    // Defines one upstream named "remote" that serves only gpt-x and points at the fake peer's /v1
    // base. Both std::nullopt fields are left unset.
    config.upstreams = {{"remote", remote_.url() + "/v1", std::nullopt, std::nullopt, {"gpt-x"}}};
    start(config);
    // The remote peer answers in queue order: this whole answer goes to the first request and the
    // event stream below to the second.
    remote_.enqueue(Scripted::json(
        200, R"({"id":"chatcmpl-1","object":"chat.completion","created":1,"model":"gpt-x","choices":[{"index":0,)"
             R"("message":{"role":"assistant","content":"Hello!"},"finish_reason":"stop"}],)"
             R"("usage":{"prompt_tokens":5,"completion_tokens":2,"total_tokens":7}})"));
    const std::string chunk_head = R"(data: {"id":"c2","object":"chat.completion.chunk","created":1,"model":"gpt-x",)";
    // Sends the stream as three chunks: two content deltas, the second one delayed 5 ms, then a
    // chunk with empty choices that carries usage and the [DONE] marker. The false marks that
    // chunk as not gated.
    remote_.enqueue({.status = 200,
                     .headers = {{"content-type", "text/event-stream"}},
                     .chunks = {{chunk_head + R"("choices":[{"index":0,"delta":{"content":"Hel"}}]})" + "\n\n"},
                                {chunk_head + R"("choices":[{"index":0,"delta":{"content":"lo"}}]})" + "\n\n",
                                 false, std::chrono::milliseconds(5)},
                                {chunk_head + R"("choices":[],"usage":{"prompt_tokens":6,"completion_tokens":2,)" +
                                     R"("total_tokens":8}})" + "\n\ndata: [DONE]\n\n"}}});
    // The local peer's model list, which must come back from /v1/models as "llama3:8b/ollama".
    local_.enqueue(Scripted::json(200, R"({"models":[{"name":"llama3:8b"}]})"));

    // client.mjs takes the proxy's /v1 base as its only argument and prints one JSON object.
    // Standard error is merged in, so any error text breaks the parse and is shown by the
    // assertion below.
    const std::string output = run("node '" + (dir / "client.mjs").string() + "' '" + server_->url("/v1") + "' 2>&1");
    boost::system::error_code ec;
    auto result = boost::json::parse(output, ec);
    ASSERT_FALSE(ec) << output;
    EXPECT_EQ(result.at("whole"), "Hello!");
    EXPECT_EQ(result.at("wholeUsage").at("total_tokens"), 7);
    EXPECT_EQ(result.at("streamed"), "Hello");
    EXPECT_EQ(result.at("streamUsage").at("completion_tokens"), 2);
    // Checks the exact list and order the script reports: kestrune's own local model, the
    // upstream's gpt-x, then the model the local peer listed.
    EXPECT_EQ(result.at("models"),
              boost::json::parse(R"(["local-model/kestrune-local","gpt-x/remote","llama3:8b/ollama"])"));
    EXPECT_EQ(result.at("refusal"), 422);

    // What the SDK sent reached the upstream intact, credentials included.
    auto requests = remote_.requests();
    // Exactly two requests reach the remote peer: the whole answer and the stream.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(http::find_header(requests[0].headers, "authorization"), "Bearer sk-sdk-test");
    EXPECT_EQ(sent_json(requests[0]).at("temperature"), 0.2);  // written as the shortest decimal
    auto s = stats();
    EXPECT_EQ(s.remote_requests, 1u);
    // Streamed input tokens come from the final usage chunk: 6, not the 5 of the whole answer.
    EXPECT_EQ(s.remote_stream_input_tokens, 6u);
}

}  // namespace
}  // namespace kestrune::test
