/*
 * Tests the Stats recording operations, rate-limit header capture, and the two usage readers. Each
 * operation case applies some calls to a fresh Stats, builds the expected Stats by setting fields
 * directly, and compares whole stores. Any change to an unrelated counter therefore fails the
 * case. The rate-limit tests cover which headers are kept and how a later record merges into an
 * earlier one. The usage tests run the same JSON texts through read_usage and read_stream_usage
 * and compare the two rules' results.
 */
#include "stats/stats.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "stats/usage.h"

namespace kestrune::stats {
namespace {

// An empty optional: operations given it must leave profiles untouched.
const std::optional<std::string> kNoProfile;
const std::optional<std::string> kTeam = std::string("team");

// Sets the four counters of a model entry and leaves rate_limits empty, matching what the counting
// operations produce.
ModelStats model(std::uint64_t requests, std::uint64_t stream_requests, std::uint64_t input,
                 std::uint64_t output) {
    ModelStats m;
    m.requests = requests;
    m.stream_requests = stream_requests;
    m.input_tokens = input;
    m.output_tokens = output;
    return m;
}

// Aggregate order is requests, stream_requests, input_tokens, output_tokens.
ProfileStats profile(std::uint64_t requests, std::uint64_t stream_requests, std::uint64_t input,
                     std::uint64_t output) {
    return ProfileStats{requests, stream_requests, input, output};
}

// name becomes the test name, and apply and expect each receive a fresh store.
struct OperationCase {
    std::string_view name;
    std::function<void(Stats&)> apply;
    std::function<void(Stats&)> expect;  // the changes the operations make to a fresh store
};

// Without this, gtest would print the std::function members as raw bytes; the case name identifies
// a failure instead.
void PrintTo(const OperationCase& c, std::ostream* os) {
    *os << c.name;
}

class Operations : public ::testing::TestWithParam<OperationCase> {};

// Relies on Stats equality comparing every counter and both maps, so an extra map entry also
// fails.
TEST_P(Operations, ChangeExactlyTheirCounters) {
    Stats actual;
    GetParam().apply(actual);
    Stats expected;
    GetParam().expect(expected);
    EXPECT_EQ(actual, expected);
}

// The last lambda turns each case name into the test name. gtest needs those to be identifiers,
// which is why the names use underscores.
INSTANTIATE_TEST_SUITE_P(
    Stats, Operations,
    ::testing::Values(
        OperationCase{"remote_new_model_without_profile",
                      [](Stats& s) { s.record_remote("gpt-4o", kNoProfile, 10, 5); },
                      [](Stats& s) {
                          s.remote_requests = 1;
                          s.remote_input_tokens = 10;
                          s.remote_output_tokens = 5;
                          s.models["gpt-4o"] = model(1, 0, 10, 5);
                      }},
        OperationCase{"remote_with_profile_counts_a_whole_request",
                      [](Stats& s) {
                          // Two calls accumulate: 3+1 = 4 input tokens and 4+1 = 5 output tokens,
                          // and the model and the profile each count 2 requests.
                          s.record_remote("m", kTeam, 3, 4);
                          s.record_remote("m", kTeam, 1, 1);
                      },
                      [](Stats& s) {
                          s.remote_requests = 2;
                          s.remote_input_tokens = 4;
                          s.remote_output_tokens = 5;
                          s.models["m"] = model(2, 0, 4, 5);
                          s.profiles["team"] = profile(2, 0, 4, 5);
                      }},
        OperationCase{"bypass_is_not_a_remote_request_but_its_tokens_are_remote",
                      [](Stats& s) { s.record_bypass("m", kTeam, 7, 2); },
                      [](Stats& s) {
                          // Only bypass_requests counts the request; remote_requests stays 0. The
                          // tokens still go to the remote token counters, and the model and
                          // profile count one whole request.
                          s.bypass_requests = 1;
                          s.remote_input_tokens = 7;
                          s.remote_output_tokens = 2;
                          s.models["m"] = model(1, 0, 7, 2);
                          s.profiles["team"] = profile(1, 0, 7, 2);
                      }},
        OperationCase{"llm_whole_answer", [](Stats& s) { s.record_llm("qwen", kTeam, 100, 20); },
                      [](Stats& s) {
                          s.llm_requests = 1;
                          s.llm_input_tokens = 100;
                          s.llm_output_tokens = 20;
                          s.models["qwen"] = model(1, 0, 100, 20);
                          s.profiles["team"] = profile(1, 0, 100, 20);
                      }},
        OperationCase{"remote_stream_counts_a_streamed_request_and_no_tokens",
                      [](Stats& s) { s.record_stream("m", kTeam); },
                      [](Stats& s) {
                          // A streamed request counts in stream_requests on every level and adds
                          // no tokens; those arrive later through record_stream_usage.
                          s.remote_stream_requests = 1;
                          s.models["m"] = model(0, 1, 0, 0);
                          s.profiles["team"] = profile(0, 1, 0, 0);
                      }},
        OperationCase{"llm_stream_without_profile", [](Stats& s) { s.record_llm_stream("qwen", kNoProfile); },
                      [](Stats& s) {
                          s.llm_stream_requests = 1;
                          s.models["qwen"] = model(0, 1, 0, 0);
                      }},
        OperationCase{"remote_stream_usage_adds_tokens_only",
                      [](Stats& s) { s.record_stream_usage("m", kTeam, false, 10, 5); },
                      [](Stats& s) {
                          // Tokens only: no request counter moves at any level.
                          s.remote_stream_input_tokens = 10;
                          s.remote_stream_output_tokens = 5;
                          s.models["m"] = model(0, 0, 10, 5);
                          s.profiles["team"] = profile(0, 0, 10, 5);
                      }},
        OperationCase{"local_stream_usage_goes_to_llm_counters",
                      [](Stats& s) { s.record_stream_usage("qwen", kNoProfile, true, 8, 9); },
                      [](Stats& s) {
                          // The true flag routes the tokens to the llm stream counters instead of
                          // the remote ones.
                          s.llm_stream_input_tokens = 8;
                          s.llm_stream_output_tokens = 9;
                          s.models["qwen"] = model(0, 0, 8, 9);
                      }},
        OperationCase{"bump_profile_by_kind",
                      [](Stats& s) {
                          // Whole adds to requests and Streamed to stream_requests, while tokens
                          // from both sum: 1+3 = 4 input and 2+4 = 6 output.
                          s.bump_profile("p", RequestKind::Whole, 1, 2);
                          s.bump_profile("p", RequestKind::Streamed, 3, 4);
                      },
                      [](Stats& s) { s.profiles["p"] = profile(1, 1, 4, 6); }},
        OperationCase{"mid_stream_error", [](Stats& s) { s.record_stream_mid_error(); },
                      [](Stats& s) { s.stream_mid_errors = 1; }},
        OperationCase{"model_names_differing_in_case_are_separate",
                      [](Stats& s) {
                          // Model keys are compared exactly, so case differences make two entries.
                          s.record_remote("GPT-4o", kNoProfile, 1, 0);
                          s.record_remote("gpt-4o", kNoProfile, 0, 1);
                      },
                      [](Stats& s) {
                          s.remote_requests = 2;
                          s.remote_input_tokens = 1;
                          s.remote_output_tokens = 1;
                          s.models["GPT-4o"] = model(1, 0, 1, 0);
                          s.models["gpt-4o"] = model(1, 0, 0, 1);
                      }},
        OperationCase{"counters_wrap_instead_of_failing",
                      [](Stats& s) {
                          // Counters are unsigned, so max + 2 wraps to 1 (max + 1 is 0). The
                          // request count is unaffected and reaches 2.
                          s.record_llm("m", kNoProfile, std::numeric_limits<std::uint64_t>::max(), 0);
                          s.record_llm("m", kNoProfile, 2, 0);
                      },
                      [](Stats& s) {
                          s.llm_requests = 2;
                          s.llm_input_tokens = 1;
                          s.models["m"] = model(2, 0, 1, 0);
                      }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RateLimits, KeepsTheLatestPlainTextValueOfEachLimitHeader) {
    Stats stats;
    // Names are stored lowercased. Only names starting with x-ratelimit- or x-request-limit are
    // kept, and a repeat of a name keeps its last value. Values containing a tab are kept, but
    // values containing a newline, DEL or a byte above 0x7F are dropped. The last two names are
    // dropped because the prefix must start the name.
    stats.record_rate_limits("m", {{"X-RateLimit-Remaining-Requests", "99"},
                                   {"x-request-limit-tokens", "5000"},
                                   {"content-type", "application/json"},
                                   {"x-ratelimit-reset", "1s"},
                                   {"x-ratelimit-reset", "2s"},
                                   {"x-ratelimit-", "bare prefix"},
                                   {"x-request-limit", "exact name"},
                                   {"x-ratelimit-tab", "a\tb"},
                                   {"x-ratelimit-high", "caf\xC3\xA9"},
                                   {"x-ratelimit-del", "a\x7F"},
                                   {"x-ratelimit-nl", "a\nb"},
                                   {"x-rate-limit-other", "1"},
                                   {"ratelimit-x-ratelimit-", "1"}});
    // The comparator is part of the map type, so it must match the rate_limits member for == to
    // compile.
    const std::map<std::string, std::string, std::less<>> first = {
        {"x-ratelimit-remaining-requests", "99"},
        {"x-request-limit-tokens", "5000"},
        {"x-ratelimit-reset", "2s"},
        {"x-ratelimit-", "bare prefix"},
        {"x-request-limit", "exact name"},
        {"x-ratelimit-tab", "a\tb"},
    };
    EXPECT_EQ(stats.models["m"].rate_limits, first);

    // A later answer replaces what it sends again and leaves the rest.
    stats.record_rate_limits("m", {{"x-ratelimit-remaining-requests", "98"}});
    auto second = first;
    second["x-ratelimit-remaining-requests"] = "98";
    EXPECT_EQ(stats.models["m"].rate_limits, second);
    // Recording rate limits never counts a request.
    EXPECT_EQ(stats.models["m"].requests, 0u);
}

TEST(RateLimits, CreateTheModelEntryEvenWithoutLimitHeaders) {
    Stats stats;
    // The model entry appears even though no header was kept.
    stats.record_rate_limits("new-model", {{"content-type", "text/plain"}});
    Stats expected;
    expected.models["new-model"] = {};
    EXPECT_EQ(stats, expected);
}

// One input text and what each of the two readers must return for it.
struct UsageCase {
    std::string_view text;
    Usage whole;                    // read_usage
    std::optional<Usage> streamed;  // read_stream_usage
};

// read_usage reads each count on its own and uses 0 for a missing or invalid one.
// read_stream_usage yields a value only when both counts are valid and not both zero, as the 0/0
// and 0/4 rows show. Only integer literals in the uint64 range count: 12.0, 1e2, -1 and 2^64 are
// all treated as absent.
TEST(Usage, ReadsNonNegativeIntegerCountsOnly) {
    const UsageCase cases[] = {
        {R"({"usage":{"prompt_tokens":12,"completion_tokens":3}})", {12, 3}, Usage{12, 3}},
        {R"({"id":"x","usage":{"completion_tokens":3,"prompt_tokens":12,"total_tokens":15}})",
         {12, 3},
         Usage{12, 3}},
        {R"({"usage":{"prompt_tokens":18446744073709551615,"completion_tokens":1}})",
         {18446744073709551615u, 1},
         Usage{18446744073709551615u, 1}},
        // Only one count present: the whole-body rule reads 0 for the other,
        // the streamed rule counts nothing.
        {R"({"usage":{"prompt_tokens":12}})", {12, 0}, std::nullopt},
        {R"({"usage":{"prompt_tokens":0,"completion_tokens":0}})", {0, 0}, std::nullopt},
        {R"({"usage":{"prompt_tokens":0,"completion_tokens":4}})", {0, 4}, Usage{0, 4}},
        // Numbers that are not non-negative integers count as absent.
        {R"({"usage":{"prompt_tokens":12.0,"completion_tokens":3}})", {0, 3}, std::nullopt},
        {R"({"usage":{"prompt_tokens":3.5,"completion_tokens":3}})", {0, 3}, std::nullopt},
        {R"({"usage":{"prompt_tokens":1e2,"completion_tokens":3}})", {0, 3}, std::nullopt},
        {R"({"usage":{"prompt_tokens":-1,"completion_tokens":3}})", {0, 3}, std::nullopt},
        {R"({"usage":{"prompt_tokens":"12","completion_tokens":null}})", {0, 0}, std::nullopt},
        {R"({"usage":{"prompt_tokens":18446744073709551616,"completion_tokens":3}})", {0, 3}, std::nullopt},
        // A repeated key: the last one counts.
        {R"({"usage":{"prompt_tokens":1,"prompt_tokens":2,"completion_tokens":3}})", {2, 3}, Usage{2, 3}},
        // No usage object at all.
        {R"({"usage":null})", {0, 0}, std::nullopt},
        {R"({"usage":[12,3]})", {0, 0}, std::nullopt},
        {R"({"choices":[]})", {0, 0}, std::nullopt},
        {R"([{"usage":{"prompt_tokens":12,"completion_tokens":3}}])", {0, 0}, std::nullopt},
        {R"({"prompt_tokens":12,"completion_tokens":3})", {0, 0}, std::nullopt},
        // Not one JSON document.
        {"[DONE]", {0, 0}, std::nullopt},
        {"", {0, 0}, std::nullopt},
        {R"({"usage":{"prompt_tokens":12,"completion_tokens":3}} x)", {0, 0}, std::nullopt},
        {R"({"usage":{"prompt_tokens":12,"completion_tokens":3})", {0, 0}, std::nullopt},
        {"<html>502 Bad Gateway</html>", {0, 0}, std::nullopt},
    };
    // Streaming the text into each failure message identifies which row failed.
    for (const auto& c : cases) {
        EXPECT_EQ(read_usage(c.text), c.whole) << c.text;
        EXPECT_EQ(read_stream_usage(c.text), c.streamed) << c.text;
    }
}

TEST(Usage, SurvivesDeepNesting) {
    // 100000 nested arrays must be handled without crashing, and a top-level array holds no usage,
    // so the result is zeros.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_EQ(read_usage(deep), (Usage{0, 0}));
    // 60 levels of nesting in a sibling value must not stop the usage object beside it from being
    // read.
    const std::string nested_usage = R"({"a":)" + std::string(60, '[') + std::string(60, ']') +
                                     R"(,"usage":{"prompt_tokens":5,"completion_tokens":6}})";
    EXPECT_EQ(read_usage(nested_usage), (Usage{5, 6}));
}

}  // namespace
}  // namespace kestrune::stats
