#include "intent/fast_classifier.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "intent/lowercase.h"

namespace kestrune::intent {
namespace {

using types::Intent;

struct KeywordGroup {
    Intent intent;
    float confidence;
    std::string_view reason;
    std::initializer_list<std::string_view> keywords;
};

// Testing order matters: the first group with a hit wins, so the broad shell
// words shadow everything after them ("test" inside "latest", "ls " inside
// "tools "), and "error in" is tried before the bare "error".
const KeywordGroup kGroups[] = {
    {Intent::SHELL,
     0.8f,
     "Matched shell-related keywords",
     {"list the", "show files", "ls ", "dir ", "find ", "grep ", "count files", "how many", "search for", "look for",
      "run ", "execute ", "build", "compile", "test"}},
    {Intent::META,
     0.9f,
     "Matched meta-question keywords",
     {"who are you", "what are you", "about you", "your name", "your capabilities", "limitations"}},
    {Intent::SIMPLE_CODE,
     0.7f,
     "Matched simple code keywords",
     {"fix ", "error in", "syntax", "regex", "how do i ", "what is the ", "what does", "help me ", "one-liner",
      "shorten", "simplify"}},
    {Intent::DEBUG,
     0.75f,
     "Matched debug/error keywords",
     {"error", "exception", "stack trace", "crash", "bug", "failed to", "not working", "why is it", "debug"}},
    {Intent::VISION,
     0.8f,
     "Matched vision-related keywords",
     {"screenshot", "image", "picture", "photo", "diagram", "look at this", "see attached", "see the"}},
    {Intent::REVIEW,
     0.7f,
     "Matched review/analysis keywords",
     {"review", "audit", "security", "performance", "analyze", "check ", "assess", "evaluate"}},
    {Intent::ARCHITECTURE,
     0.7f,
     "Matched architecture/design keywords",
     {"design", "refactor", "architecture", "improve", "restructure", "pattern", "new feature", "implement", "plan "}},
    {Intent::EXPLORATION,
     0.7f,
     "Matched exploration/understanding keywords",
     {"how does", "how does this work", "where is", "find where", "understand", "explain", "document",
      "show me the"}},
};

constexpr std::size_t kGroupCount = std::size(kGroups);

constexpr std::array<unsigned char, 256> kFold = [] {
    std::array<unsigned char, 256> table{};
    for (std::size_t c = 0; c < table.size(); ++c) {
        table[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    }
    return table;
}();

// ASCII upper case to lower case; every other byte as it is.
char fold(char c) { return static_cast<char>(kFold[static_cast<unsigned char>(c)]); }

// fold() on each of the eight bytes of a word at once.
std::uint64_t fold_word(std::uint64_t word) {
    constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    const std::uint64_t low = word & kLow7;
    // In bit 7 of each byte: at least 'A', above 'Z', and (in `word`) a byte
    // outside ASCII, which is never folded.
    const std::uint64_t at_least_a = low + 0x3F3F3F3F3F3F3F3FULL;
    const std::uint64_t above_z = low + 0x2525252525252525ULL;
    const std::uint64_t upper = at_least_a & ~above_z & ~word & kHigh;
    return word | (upper >> 2);
}

bool is_ascii(std::string_view text) {
    unsigned char seen = 0;
    for (char c : text) {
        seen = static_cast<unsigned char>(seen | static_cast<unsigned char>(c));
    }
    return seen < 0x80;
}

// Every keyword indexed by its first two bytes, so that one pass over the text
// finds the first group with a hit. Searching each keyword on its own costs a
// scan of the whole text per keyword, which for a message of a few hundred
// kilobytes would be the largest cost of a request. A candidate is tested on
// its third byte, then on its leading eight bytes with one masked word
// compare: a call to memcmp for every candidate would cost more than the scan.
// ASCII letters are folded to lower case as the text is read, so an ASCII text
// needs no lower-cased copy.
class KeywordIndex {
public:
    KeywordIndex() {
        for (std::size_t group = 0; group < kGroupCount; ++group) {
            for (std::string_view keyword : kGroups[group].keywords) {
                assert(keyword.size() >= 3);
                Entry entry{keyword, group, 0, 0};
                const std::size_t head = std::min<std::size_t>(keyword.size(), 8);
                const std::array<unsigned char, 8> ones{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
                std::memcpy(&entry.head, keyword.data(), head);
                std::memcpy(&entry.mask, ones.data(), head);
                entries_.push_back(entry);
            }
        }
        std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
            return key(a.keyword.data()) < key(b.keyword.data());
        });
        assert(entries_.size() <= 255);
        std::size_t e = 0;
        for (std::size_t k = 0; k < kKeys; ++k) {
            first_[k] = static_cast<std::uint8_t>(e);
            while (e < entries_.size() && key(entries_[e].keyword.data()) == k) {
                ++e;
            }
        }
        first_[kKeys] = static_cast<std::uint8_t>(e);
    }

    // The index of the first group (in testing order) one of whose keywords is
    // contained in `text` once its ASCII letters are lower-cased, or
    // kGroupCount when none is.
    std::size_t first_group(std::string_view text) const {
        const char* const data = text.data();
        const std::size_t size = text.size();
        std::size_t best = kGroupCount;
        for (std::size_t i = 0; i + 1 < size; ++i) {
            const std::size_t k = key(data + i);
            for (std::size_t e = first_[k]; e < first_[k + 1]; ++e) {
                const Entry& entry = entries_[e];
                if (entry.group < best && matches(entry, data + i, size - i)) {
                    best = entry.group;
                    if (best == 0) {
                        return best;
                    }
                }
            }
        }
        return best;
    }

private:
    struct Entry {
        std::string_view keyword;
        std::size_t group;
        std::uint64_t head;  // the first (up to) eight bytes, as loaded from memory
        std::uint64_t mask;  // ones over the bytes of `head` that belong to the keyword
    };

    static constexpr std::size_t kKeys = std::size_t{1} << 16;

    static std::size_t key(const char* at) {
        return (std::size_t{static_cast<unsigned char>(fold(at[0]))} << 8) | static_cast<unsigned char>(fold(at[1]));
    }

    // Whether the folded text at `at` (with `left` bytes to its end) begins
    // with the keyword, which is lower case already.
    static bool matches(const Entry& entry, const char* at, std::size_t left) {
        const std::string_view keyword = entry.keyword;
        // The first two bytes matched through the key; most candidates fail on
        // the third (every keyword has one), which is cheaper to test alone.
        if (keyword.size() > left || fold(at[2]) != keyword[2]) {
            return false;
        }
        std::size_t from = 0;
        if (left >= 8) {
            std::uint64_t word = 0;
            std::memcpy(&word, at, 8);
            if ((fold_word(word) & entry.mask) != entry.head) {
                return false;
            }
            from = std::min<std::size_t>(keyword.size(), 8);
        }
        for (std::size_t k = from; k < keyword.size(); ++k) {
            if (fold(at[k]) != keyword[k]) {
                return false;
            }
        }
        return true;
    }

    std::vector<Entry> entries_;
    // Entries whose key is k are entries_[first_[k]] up to entries_[first_[k + 1]].
    std::array<std::uint8_t, kKeys + 1> first_{};
};

types::IntentClassification unknown(std::string_view reason) {
    return {Intent::UNKNOWN, 0.3f, std::string(reason)};
}

}  // namespace

types::IntentClassification FastClassifier::classify_fast(const std::vector<types::ChatMessage>& messages) {
    auto last_user = std::find_if(messages.rbegin(), messages.rend(), [](const types::ChatMessage& m) {
        return m.role == types::MessageRole::User;
    });
    if (last_user == messages.rend()) {
        return unknown("No user message found");
    }
    const types::MessageContent& content = last_user->content;
    // Emptiness is judged on the shape: a list of parts that holds no text is
    // not empty and goes on to the keyword tests (and matches none).
    bool empty = content.is_text() ? content.text()->empty() : content.parts()->empty();
    if (empty) {
        return unknown("No user message found");
    }
    // Lower-casing the joined text equals joining the lower-cased parts: the
    // line feeds between parts are neither cased nor case-ignorable, so no
    // final-sigma decision looks across them.
    std::string joined;
    std::string_view text;
    if (const std::string* plain = content.text()) {
        text = *plain;
    } else {
        joined = content.text_content();
        text = joined;
    }
    // The scan folds ASCII letters itself; only other letters need the full
    // Unicode mapping first, which may turn them into ASCII ones (U+212A KELVIN
    // SIGN into "k").
    std::string lowered;
    if (!is_ascii(text)) {
        lowered = to_lower(text);
        text = lowered;
    }
    static const KeywordIndex index;
    const std::size_t group = index.first_group(text);
    if (group < kGroupCount) {
        return {kGroups[group].intent, kGroups[group].confidence, std::string(kGroups[group].reason)};
    }
    return unknown("No patterns matched, using default");
}

}  // namespace kestrune::intent
