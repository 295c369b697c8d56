// The keyword search makes one pass over the text with keywords indexed by
// their first two bytes; these cases aim at where such a pass can go wrong:
// the edges of the text, keywords that share their first bytes, near misses
// that restart a match, and a winning group found late in a long text.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "intent/fast_classifier.h"

namespace kestrune::intent {
namespace {

using types::Intent;

struct ScanCase {
    std::string name;
    std::string text;
    Intent intent;
};

types::IntentClassification classify(const std::string& text) {
    types::ChatMessage message;
    message.role = types::MessageRole::User;
    message.content = text;
    return FastClassifier::classify_fast({message});
}

std::string filler(std::size_t bytes) {
    const std::string words = "lorem ipsum dolor sit amet ";
    std::string out;
    while (out.size() < bytes) {
        out += words;
    }
    out.resize(bytes);
    return out;
}

class KeywordScan : public testing::TestWithParam<ScanCase> {};

TEST_P(KeywordScan, FindsTheFirstGroupWithAHit) {
    const ScanCase& c = GetParam();
    EXPECT_EQ(types::intent_name(classify(c.text).intent), types::intent_name(c.intent));
}

INSTANTIATE_TEST_SUITE_P(
    Texts, KeywordScan,
    testing::Values(
        ScanCase{"keyword_is_whole_text", "bug", Intent::DEBUG},
        ScanCase{"keyword_at_start", "debugging now", Intent::DEBUG},
        ScanCase{"keyword_in_last_bytes", "a cat and a bug", Intent::DEBUG},
        ScanCase{"keyword_cut_at_end", "a cat and a bu", Intent::UNKNOWN},
        ScanCase{"one_byte_text", "b", Intent::UNKNOWN},
        // "how many", "how do i " and "how does" share their first bytes but
        // belong to three groups.
        ScanCase{"shared_prefix_shell", "how many lines", Intent::SHELL},
        ScanCase{"shared_prefix_simple_code", "how do i sort", Intent::SIMPLE_CODE},
        ScanCase{"shared_prefix_exploration", "how does it go", Intent::EXPLORATION},
        ScanCase{"near_miss_then_hit", "lis list the items", Intent::SHELL},
        ScanCase{"overlapping_keywords", "grepgrep x", Intent::SHELL},
        // A later group's keyword earlier in the text loses to an earlier
        // group's keyword further on.
        // Letters are folded as the text is read: in the word compare of the
        // first eight bytes and byte by byte beyond them.
        ScanCase{"mixed_case_keyword", "xxLiSt ThE files", Intent::SHELL},
        ScanCase{"upper_case_keyword_longer_than_a_word", "Please RESTRUCTURE it", Intent::ARCHITECTURE},
        ScanCase{"non_ascii_text_with_keyword", "Caf\xc3\xa9: PLEASE EXPLAIN", Intent::EXPLORATION},
        ScanCase{"earlier_group_wins_from_behind", "an exception, then who are you", Intent::META},
        ScanCase{"first_group_found_late", filler(300 * 1024) + "build it", Intent::SHELL},
        ScanCase{"later_group_found_late", filler(300 * 1024) + "explain", Intent::EXPLORATION},
        ScanCase{"no_keyword_in_long_text", filler(300 * 1024), Intent::UNKNOWN}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kestrune::intent
