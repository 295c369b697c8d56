/*
 * Tests truncate_for_local, which trims a chat history to fit a local model's token budget, along
 * with the helpers around it. Each message has an exact byte size, so the kept set can be worked
 * out by hand. The cases show a budget of two bytes per token and 200 bytes added to each
 * non-system message. System messages are always kept and placed first, and a newest-first walk
 * stops at the first message that does not fit. local_token_budget takes three quarters of a
 * context size, is_known_local_model searches upstreams named exactly local, and
 * modified_model_name must return names unchanged.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "routing/context_budget.h"

namespace kestrune::routing {
namespace {

using types::ChatMessage;
using types::MessageContent;
using types::MessageRole;

// Sets only role and content on an otherwise default message.
ChatMessage msg(MessageRole role, MessageContent content) {
    ChatMessage m;
    m.role = role;
    m.content = std::move(content);
    return m;
}

// Messages are told apart by the text before the first '.'; the dots pad it to
// an exact byte count.
std::string padded(const std::string& tag, std::size_t size) {
    // Text never gets shorter than the tag, so a size below the tag's length, including the
    // default 0, leaves just the tag. It then has no '.', and the test reads the whole tag back.
    std::string text = tag;
    text.resize(std::max(size, tag.size()), '.');
    return text;
}

ChatMessage sized(MessageRole role, const std::string& tag, std::size_t size) {
    return msg(role, padded(tag, size));
}

ChatMessage system(const std::string& tag, std::size_t size = 0) { return sized(MessageRole::System, tag, size); }
ChatMessage user(const std::string& tag, std::size_t size = 0) { return sized(MessageRole::User, tag, size); }
ChatMessage assistant(const std::string& tag, std::size_t size = 0) {
    return sized(MessageRole::Assistant, tag, size);
}
ChatMessage tool(const std::string& tag, std::size_t size = 0) { return sized(MessageRole::Tool, tag, size); }
ChatMessage user_parts(MessageContent::Parts parts) { return msg(MessageRole::User, std::move(parts)); }

struct Case {
    std::string name;
    std::vector<ChatMessage> messages;
    std::uint64_t token_budget;
    std::vector<std::string> kept;  // texts of the result, in order (prefix up to the padding)
    // Prints only the case name, so gtest failure output stays short instead of dumping whole
    // message lists.
    friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

class TruncateForLocal : public testing::TestWithParam<Case> {};

TEST_P(TruncateForLocal, KeepsSystemMessagesAndTheNewestThatFit) {
    const Case& c = GetParam();
    // Copied before the call, to check afterwards that the input was not changed.
    const std::vector<ChatMessage> before = c.messages;
    const std::vector<ChatMessage> result = truncate_for_local(c.messages, c.token_budget);
    std::vector<std::string> texts;
    for (const ChatMessage& m : result) {
        std::string text = m.content.text_content();
        // An image-only message has empty text, so its tag reads back as the empty string, as the
        // images case expects.
        texts.push_back(text.substr(0, text.find('.')));
    }
    EXPECT_EQ(texts, c.kept);
    EXPECT_EQ(c.messages, before);  // the input is left untouched
    // Kept messages are whole copies, roles and all.
    for (const ChatMessage& m : result) {
        EXPECT_NE(std::find(c.messages.begin(), c.messages.end(), m), c.messages.end());
    }
}

// Worked cases at 1000 bytes: in walk_stops_at_first_misfit, u2 weighs 300 and big 5200, so the
// walk stops even though u1 at 202 would fit. In no_user_kept, a (201) fits and u (5200) stops the
// walk, and with no user left only s remains. In images_weigh_overhead_only, the image message
// weighs 200 and u weighs 800, exactly 1000. In kept_part_starts_with_user, everything fits, but
// a0 and t0 are dropped so the kept part begins at u1.
INSTANTIATE_TEST_SUITE_P(
    Budgets, TruncateForLocal,
    testing::Values(
        Case{"empty", {}, 6144, {}},
        Case{"system_only_whatever_size", {system("s1", 50000), system("s2")}, 10, {"s1", "s2"}},
        Case{"systems_first_in_order",
             {user("u1"), system("s1"), assistant("a1"), system("s2"), user("u2")},
             6144,
             {"s1", "s2", "u1", "a1", "u2"}},
        // 6144 tokens = 12288 bytes; 6000 + 200 twice is 12400.
        Case{"budget_from_default_context", {user("u1", 6000), user("u2", 6000)}, 6144, {"u2"}},
        // 2*100 - 300 would go below zero: nothing but the system messages fits.
        Case{"system_larger_than_budget", {system("s", 300), user("u")}, 100, {"s"}},
        Case{"nothing_fits_without_system", {user("u", 1)}, 100, {}},
        // Byte budget 1000: u2 weighs 300+200 and u1 300+200, exactly 1000.
        Case{"equality_still_fits", {user("u1", 300), user("u2", 300)}, 500, {"u1", "u2"}},
        Case{"one_byte_over", {user("u1", 301), user("u2", 300)}, 500, {"u2"}},
        // System text counts against the budget: 1000 - 100 leaves room for one.
        Case{"system_text_reduces_budget", {system("s", 100), user("u1", 300), user("u2", 300)}, 500, {"s", "u2"}},
        // The walk stops at the first message that does not fit, even though
        // an older, smaller one would.
        Case{"walk_stops_at_first_misfit",
             {user("u1"), assistant("big", 5000), user("u2", 100)},
             500,
             {"u2"}},
        Case{"kept_part_starts_with_user",
             {assistant("a0"), tool("t0"), user("u1"), assistant("a1")},
             6144,
             {"u1", "a1"}},
        Case{"no_user_kept", {system("s"), user("u", 5000), assistant("a")}, 500, {"s"}},
        Case{"images_weigh_overhead_only",
             {user_parts(MessageContent::Parts{types::ImageUrlPart{{"data:image/png;base64,AAAA", std::nullopt}}}),
              user("u", 600)},
             500,
             {"", "u"}},
        // Parts count as their joined text: 400 + 1 + 399 bytes, plus 200.
        Case{"parts_weigh_joined_text",
             {user_parts(MessageContent::Parts{types::TextPart{padded("p", 400)}, types::TextPart{padded("q", 399)}})},
             500,
             {"p"}},
        Case{"parts_one_byte_over",
             {user_parts(MessageContent::Parts{types::TextPart{padded("p", 400)}, types::TextPart{padded("q", 400)}})},
             500,
             {}}),
    [](const auto& info) { return info.param.name; });

// The expected values are floor(3x/4) with no overflow: 7 gives 5, 3 gives 2, and 4q+3 gives 3q+2,
// which is why the maximum value is its quarter times three plus 2. A plain x*3/4 would overflow
// there.
TEST(LocalTokenBudget, ThreeQuartersRoundedDown) {
    EXPECT_EQ(local_token_budget(8192), 6144u);
    EXPECT_EQ(local_token_budget(0), 0u);
    EXPECT_EQ(local_token_budget(1), 0u);
    EXPECT_EQ(local_token_budget(3), 2u);
    EXPECT_EQ(local_token_budget(7), 5u);
    EXPECT_EQ(local_token_budget(UINT64_MAX), UINT64_MAX / 4 * 3 + 2);
}

config::UpstreamConfig upstream(std::string name, std::vector<std::string> models) {
    config::UpstreamConfig u;
    u.name = std::move(name);
    u.models = std::move(models);
    return u;
}

TEST(IsKnownLocalModel, OnlyEntriesNamedLocalCount) {
    struct KnownCase {
        std::vector<config::UpstreamConfig> upstreams;
        std::string model;
        bool known;
    };
    // Matching is exact and case-sensitive for both the upstream name and the model, and an empty
    // model matches an empty listed model.
    const KnownCase cases[] = {
        {{}, "qwen", false},
        {{upstream("local", {"qwen", "llama3"})}, "llama3", true},
        {{upstream("local", {"qwen"})}, "Qwen", false},
        {{upstream("Local", {"qwen"})}, "qwen", false},
        {{upstream("remote", {"qwen"})}, "qwen", false},
        // Every entry named "local" is examined, not only the first.
        {{upstream("local", {"a"}), upstream("openai", {"b"}), upstream("local", {"b"})}, "b", true},
        {{upstream("local", {""})}, "", true},
    };
    for (const KnownCase& c : cases) {
        config::Config config;
        config.upstreams = c.upstreams;
        EXPECT_EQ(is_known_local_model(c.model, config), c.known) << c.model;
    }
}

TEST(ModifiedModelName, ReturnsTheNameUnchanged) {
    // The inputs include empty text and non-ASCII bytes, and each must come back byte for byte.
    for (std::string_view name : {"", "gpt-4o", "qwen2.5-coder:7b", "Mod\xc3\xa8le \xf0\x9f\x98\x80"}) {
        EXPECT_EQ(modified_model_name(name), name);
    }
}

}  // namespace
}  // namespace kestrune::routing
