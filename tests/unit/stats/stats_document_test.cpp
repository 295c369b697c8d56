/*
 * Checks that stats_document turns a Stats snapshot, a processed-request count and a Config into
 * one compact JSON text, with every object's keys in ascending byte order. Two small helpers build
 * the config inputs. Each test then compares either the exact serialized text or values read back
 * through Boost.JSON. Sums such as total_tokens are not stored in Stats, so the expected texts
 * also check how the document derives them. The last test goes through SharedStats: it writes
 * under a unique lock and builds the document under a shared lock.
 */
#include "stats/stats_document.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

namespace kestrune::stats {
namespace {

// Builds one upstream entry field by field. The optionals are passed as given, so a test can tell
// an unset api_key or user_agent apart from a set one.
config::UpstreamConfig upstream(std::string name, std::string url, std::optional<std::string> api_key,
                                std::optional<std::string> user_agent, std::vector<std::string> models) {
    config::UpstreamConfig entry;
    entry.name = std::move(name);
    entry.url = std::move(url);
    entry.api_key = std::move(api_key);
    entry.user_agent = std::move(user_agent);
    entry.models = std::move(models);
    return entry;
}

// Fixed config values that every expected text repeats: the two URLs appear verbatim under
// "upstream" and "local_llm", and the two flags appear under their *_enabled keys.
config::Config base_config() {
    config::Config config;
    config.server.upstream_url = "https://up.example/v1";
    config.llm.endpoint = "http://127.0.0.1:11434/v1/chat/completions";
    config.image_pipeline.enabled = true;
    config.tool_execution.enabled = false;
    return config;
}

// Every object of the document, at every depth, lists its keys in ascending
// byte order.
void expect_sorted_keys(const boost::json::value& value, const std::string& path) {
    if (value.is_object()) {
        std::string previous;
        bool first = true;
        for (const auto& member : value.get_object()) {
            const std::string key(member.key());
            // The first key has nothing to compare with. Each later key must be strictly greater
            // than the one before, so two equal neighbouring keys would fail as well.
            EXPECT_TRUE(first || previous < key) << path << ": '" << previous << "' before '" << key << "'";
            previous = key;
            first = false;
            // The path grows by ".key" for members and by "[]" for array elements, so a failure
            // names the nested object, for example ".per_model.b-model.rate_limits".
            expect_sorted_keys(member.value(), path + "." + key);
        }
    } else if (value.is_array()) {
        for (const auto& element : value.get_array()) {
            expect_sorted_keys(element, path + "[]");
        }
    }
}

TEST(StatsDocument, FreshStoreShowsZerosAndEmptyMaps) {
    // An empty store still emits every section: counters as 0, per_model and per_profile as {},
    // upstreams as []. Derived sums such as total_tokens are 0 as well.
    EXPECT_EQ(stats_document(Stats{}, 0, base_config()),
              R"({"image_pipeline_enabled":true,)"
              R"("llm":{"input_tokens":0,"output_tokens":0,"requests":0,"stream_input_tokens":0,)"
              R"("stream_output_tokens":0,"stream_requests":0,"total_tokens":0},)"
              R"("local":{"input_tokens_estimated":0,"requests":0},)"
              R"("local_llm":"http://127.0.0.1:11434/v1/chat/completions",)"
              R"("per_model":{},"per_profile":{},)"
              R"("remote":{"bypass_requests":0,"input_tokens":0,"output_tokens":0,"requests":0,)"
              R"("stream_input_tokens":0,"stream_mid_errors":0,"stream_output_tokens":0,"stream_requests":0,)"
              R"("total_input_tokens":0,"total_output_tokens":0,"total_tokens":0},)"
              R"("requests_processed":0,"tool_execution_enabled":false,)"
              R"("upstream":"https://up.example/v1","upstreams":[]})");
}

TEST(StatsDocument, ShowsEveryCounterSumAndBreakdownInKeyOrder) {
    // Distinct values everywhere, so a counter shown under the wrong key shows.
    Stats s;
    s.llm_input_tokens = 1;
    s.llm_output_tokens = 2;
    s.llm_requests = 3;
    s.llm_stream_input_tokens = 4;
    s.llm_stream_output_tokens = 5;
    s.llm_stream_requests = 6;
    s.bypass_requests = 7;
    s.remote_input_tokens = 8;
    s.remote_output_tokens = 9;
    s.remote_requests = 10;
    s.remote_stream_input_tokens = 11;
    s.stream_mid_errors = 12;
    s.remote_stream_output_tokens = 13;
    s.remote_stream_requests = 14;
    s.local_input_tokens_estimated = 15;
    s.local_requests = 16;
    // operator[] creates the entry. The two rate-limit headers are inserted out of order, so the
    // document must sort them, giving x-a before x-ratelimit-remaining.
    auto& b_model = s.models["b-model"];
    b_model.requests = 1;
    b_model.stream_requests = 2;
    b_model.input_tokens = 3;
    b_model.output_tokens = 4;
    b_model.rate_limits = {{"x-ratelimit-remaining", "9"}, {"x-a", "1"}};
    // These keys test escaping and byte order together. "A-model" sorts before "b-model" because
    // uppercase bytes are lower, the quoted key needs an escape, and the key whose first byte is
    // above 0x7F sorts after all ASCII keys.
    s.models["\xC3\xA9"] = {};
    s.models["q\"uote"] = {};
    s.models["A-model"] = {};
    // ProfileStats field order, as the expected text shows: requests, stream_requests,
    // input_tokens, output_tokens. Alpha's single 1 therefore appears as stream_requests.
    s.profiles["team"] = ProfileStats{1, 2, 3, 4};
    s.profiles["Alpha"] = ProfileStats{0, 1, 0, 0};

    auto config = base_config();
    config.image_pipeline.enabled = false;
    config.tool_execution.enabled = true;
    // Three upstream shapes. Both entries with a set api_key report has_api_key true, and only the
    // nullopt one reports false. An unset user_agent is written as null, and models keep their
    // given order (qwen before llama) rather than being sorted.
    config.upstreams = {
        upstream("local", "http://localhost:8081/v1", "", std::nullopt, {"qwen", "llama"}),
        upstream("openai", "https://api.openai.com/v1", "sk-secret", "kestrune-test/1", {}),
        upstream("plain", "http://plain", std::nullopt, std::nullopt, {"m"}),
    };

    // The 17 is emitted unchanged as requests_processed.
    const auto document = stats_document(s, 17, config);
    constexpr std::string_view kZeroModel =
        R"({"input_tokens":0,"output_tokens":0,"rate_limits":{},"requests":0,"stream_requests":0,"total_tokens":0})";
    // Derived sums traced: llm total_tokens = 1+2+4+5 = 12. remote total_input_tokens = 8+11 = 19,
    // total_output_tokens = 9+13 = 22, total_tokens = 41. b-model total_tokens = 3+4 = 7.
    EXPECT_EQ(
        document,
        std::string(R"({"image_pipeline_enabled":false,)"
                    R"("llm":{"input_tokens":1,"output_tokens":2,"requests":3,"stream_input_tokens":4,)"
                    R"("stream_output_tokens":5,"stream_requests":6,"total_tokens":12},)"
                    R"("local":{"input_tokens_estimated":15,"requests":16},)"
                    R"("local_llm":"http://127.0.0.1:11434/v1/chat/completions",)"
                    R"("per_model":{"A-model":)") +
            std::string(kZeroModel) +
            R"(,"b-model":{"input_tokens":3,"output_tokens":4,)"
            R"("rate_limits":{"x-a":"1","x-ratelimit-remaining":"9"},)"
            R"("requests":1,"stream_requests":2,"total_tokens":7},"q\"uote":)" +
            std::string(kZeroModel) + ",\"\xC3\xA9\":" + std::string(kZeroModel) +
            R"(},"per_profile":{"Alpha":{"input_tokens":0,"output_tokens":0,"requests":0,)"
            R"("stream_requests":1,"total_tokens":0},)"
            R"("team":{"input_tokens":3,"output_tokens":4,"requests":1,"stream_requests":2,"total_tokens":7}},)"
            R"("remote":{"bypass_requests":7,"input_tokens":8,"output_tokens":9,"requests":10,)"
            R"("stream_input_tokens":11,"stream_mid_errors":12,"stream_output_tokens":13,)"
            R"("stream_requests":14,"total_input_tokens":19,"total_output_tokens":22,"total_tokens":41},)"
            R"("requests_processed":17,"tool_execution_enabled":true,"upstream":"https://up.example/v1",)"
            R"("upstreams":[)"
            R"({"has_api_key":true,"models":["qwen","llama"],"name":"local",)"
            R"("url":"http://localhost:8081/v1","user_agent":null},)"
            R"({"has_api_key":true,"models":[],"name":"openai","url":"https://api.openai.com/v1",)"
            R"("user_agent":"kestrune-test/1"},)"
            R"({"has_api_key":false,"models":["m"],"name":"plain","url":"http://plain","user_agent":null}]})");
    // The key text itself must not appear anywhere in the output; only has_api_key reflects it.
    EXPECT_EQ(document.find("sk-secret"), std::string::npos);
    // Parses the output and re-checks key order at every depth, independently of the literal
    // comparison above.
    expect_sorted_keys(boost::json::parse(document), "");
}

// Stream usage adds tokens to the stream counters and the derived totals but counts no request. A
// rate-limit record for an unseen model creates a zero entry for it.
TEST(StatsDocument, StreamUsageShowsInStreamAndTotalCountersOnly) {
    SharedStats shared;
    {
        // Writes go under the exclusive lock, as any writer of the shared store would take it.
        std::unique_lock lock(shared.mutex);
        // false routes the usage to the remote counters; no profile is recorded.
        shared.stats.record_stream_usage("m", std::nullopt, false, 10, 5);
        shared.stats.record_rate_limits("limited", {{"x-ratelimit-limit-requests", "100"}});
    }
    // The document is built while the shared lock is held, so it reads a consistent snapshot
    // alongside other readers.
    std::shared_lock lock(shared.mutex);
    const auto document = boost::json::parse(stats_document(shared.stats, 0, base_config()));
    const auto& remote = document.at("remote").as_object();
    EXPECT_EQ(remote.at("stream_input_tokens").to_number<std::uint64_t>(), 10u);
    EXPECT_EQ(remote.at("stream_output_tokens").to_number<std::uint64_t>(), 5u);
    EXPECT_EQ(remote.at("total_input_tokens").to_number<std::uint64_t>(), 10u);
    EXPECT_EQ(remote.at("total_output_tokens").to_number<std::uint64_t>(), 5u);
    EXPECT_EQ(remote.at("total_tokens").to_number<std::uint64_t>(), 15u);
    // Usage alone leaves both request counters at 0.
    EXPECT_EQ(remote.at("requests").to_number<std::uint64_t>(), 0u);
    EXPECT_EQ(remote.at("stream_requests").to_number<std::uint64_t>(), 0u);
    EXPECT_EQ(document.at("per_model").at("m").at("total_tokens").to_number<std::uint64_t>(), 15u);
    // A model created only by a rate-limit record serializes with zero counters and the same key
    // order as any other model.
    EXPECT_EQ(boost::json::serialize(document.at("per_model").at("limited")),
              R"({"input_tokens":0,"output_tokens":0,"rate_limits":{"x-ratelimit-limit-requests":"100"},)"
              R"("requests":0,"stream_requests":0,"total_tokens":0})");
}

}  // namespace
}  // namespace kestrune::stats
