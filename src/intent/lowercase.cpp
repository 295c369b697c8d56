/*
 * Full Unicode lower-casing of UTF-8 text. to_lower walks the input, copying ASCII runs with A to
 * Z shifted and passing malformed bytes through. For each decoded code point it chooses the
 * context-dependent sigma rule, the one-to-many kLowerMulti table, or the kLowerRuns table through
 * lower_code. The sigma rule looks backward with decode_before and forward with decode, testing
 * the case-ignorable and cased range tables. The run and range tables must be sorted by first code
 * point for their binary searches.
 */
#include "intent/lowercase.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace kestrune::intent {
namespace {

// Code points from first to last, taking every stride-th one counted from first, are lowered by
// adding delta.
struct LowerRun {
    char32_t first;
    char32_t last;
    std::int32_t delta;
    std::uint8_t stride;
};

// A code point whose lower case is more than one code point, given as ready UTF-8 text.
struct LowerMulti {
    char32_t code;
    const char* utf8;
};

// Inclusive bounds; in_ranges needs the ranges sorted and non-overlapping.
struct CodeRange {
    char32_t first;
    char32_t last;
};

#include "intent/unicode_lower.inc"

constexpr char32_t kCapitalSigma = 0x03A3;
// Marks the start of the text, reached while stepping backward.
constexpr char32_t kNoCode = 0xFFFFFFFF;
// A byte outside any well-formed sequence: neither ignorable nor cased.
constexpr char32_t kStray = 0xFFFFFFFE;

// Finds the last run starting at or before c. With first 0x100, stride 2 and delta 1, c = 0x102
// gives 0x103, while 0x103 is off-stride and stays.
char32_t lower_code(char32_t c) {
    const LowerRun* end = std::end(kLowerRuns);
    const LowerRun* run = std::upper_bound(std::begin(kLowerRuns), end, c,
                                           [](char32_t value, const LowerRun& r) { return value < r.first; });
    if (run == std::begin(kLowerRuns)) {
        return c;
    }
    --run;
    if (c > run->last || (c - run->first) % run->stride != 0) {
        return c;
    }
    // Widened so a negative delta cannot wrap the unsigned value.
    return static_cast<char32_t>(static_cast<std::int64_t>(c) + run->delta);
}

template <std::size_t N>
bool in_ranges(const CodeRange (&ranges)[N], char32_t c) {
    const CodeRange* end = std::end(ranges);
    const CodeRange* range = std::upper_bound(std::begin(ranges), end, c,
                                              [](char32_t value, const CodeRange& r) { return value < r.first; });
    // True only when the last range starting at or before c also reaches c.
    return range != std::begin(ranges) && c <= std::prev(range)->last;
}

// Decodes the well-formed UTF-8 sequence at s[i]; returns its length, or 0
// when the bytes there are not one.
std::size_t decode(std::string_view s, std::size_t i, char32_t& out) {
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    auto cont = [&](std::size_t k) { return k < s.size() && (at(k) & 0xC0) == 0x80; };
    unsigned char lead = at(i);
    if (lead < 0x80) {
        out = lead;
        return 1;
    }
    // Leads 0xC0 and 0xC1 only form overlong encodings, so two-byte sequences start at 0xC2.
    if (lead >= 0xC2 && lead <= 0xDF && cont(i + 1)) {
        out = (char32_t(lead & 0x1F) << 6) | (at(i + 1) & 0x3F);
        return 2;
    }
    if (lead >= 0xE0 && lead <= 0xEF && cont(i + 1) && cont(i + 2)) {
        char32_t c = (char32_t(lead & 0x0F) << 12) | (char32_t(at(i + 1) & 0x3F) << 6) | (at(i + 2) & 0x3F);
        // Rejects overlong three-byte forms and UTF-16 surrogates.
        if (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF)) {
            return 0;
        }
        out = c;
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
        char32_t c = (char32_t(lead & 0x07) << 18) | (char32_t(at(i + 1) & 0x3F) << 12) |
                     (char32_t(at(i + 2) & 0x3F) << 6) | (at(i + 3) & 0x3F);
        // Rejects overlong forms and values past U+10FFFF, which an 0xF4 lead can still produce.
        if (c < 0x10000 || c > 0x10FFFF) {
            return 0;
        }
        out = c;
        return 4;
    }
    return 0;
}

// The code point that ends just before s[end], or kNoCode; `start` receives
// where it begins.
char32_t decode_before(std::string_view s, std::size_t end, std::size_t& start) {
    if (end == 0) {
        return kNoCode;
    }
    std::size_t i = end - 1;
    // A sequence is at most four bytes: step back over continuation bytes.
    std::size_t limit = end >= 4 ? end - 4 : 0;
    while (i > limit && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) {
        --i;
    }
    char32_t c = 0;
    // Accepted only if the sequence found ends exactly at end; otherwise the single byte before
    // end is treated as stray.
    if (decode(s, i, c) == end - i) {
        start = i;
        return c;
    }
    start = end - 1;
    return kStray;
}

// Expects c no greater than 0x10FFFF; larger values are not handled.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool is_case_ignorable(char32_t c) { return in_ranges(kCaseIgnorable, c); }
bool is_cased(char32_t c) { return in_ranges(kCased, c); }

// Capital sigma at s[i] is final when a cased letter comes before it and none
// after it, skipping case-ignorable characters on both sides.
bool is_final_sigma(std::string_view s, std::size_t i) {
    std::size_t end = i;
    bool cased_before = false;
    for (;;) {
        std::size_t start = 0;
        char32_t c = decode_before(s, end, start);
        if (c == kNoCode) {
            break;
        }
        if (!is_case_ignorable(c)) {
            cased_before = is_cased(c);
            break;
        }
        end = start;
    }
    if (!cased_before) {
        return false;
    }
    // Forward scan, past ignorable characters, for a cased letter that would make this sigma
    // non-final.
    std::size_t k = i + 2;  // capital sigma is two bytes
    while (k < s.size()) {
        char32_t c = 0;
        std::size_t len = decode(s, k, c);
        if (len == 0) {
            return true;  // a stray byte is neither ignorable nor cased
        }
        if (!is_case_ignorable(c)) {
            return !is_cased(c);
        }
        k += len;
    }
    // Reaching the end of the text after the sigma counts as a word end.
    return true;
}

}  // namespace

std::string to_lower(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        auto byte = static_cast<unsigned char>(text[i]);
        // Any run of ASCII bytes needs no decoding.
        if (byte < 0x80) {
            // ASCII runs, most of any text, are copied whole and lowered in place:
            // appending byte by byte costs several times more.
            std::size_t end = i + 1;
            while (end < text.size() && static_cast<unsigned char>(text[end]) < 0x80) {
                ++end;
            }
            const std::size_t from = out.size();
            out.append(text.substr(i, end - i));
            for (std::size_t k = from; k < out.size(); ++k) {
                if (out[k] >= 'A' && out[k] <= 'Z') {
                    out[k] = static_cast<char>(out[k] + ('a' - 'A'));
                }
            }
            i = end;
            continue;
        }
        char32_t c = 0;
        std::size_t len = decode(text, i, c);
        // A malformed byte is copied through, and decoding resumes at the very next byte.
        if (len == 0) {
            out += static_cast<char>(byte);
            ++i;
            continue;
        }
        // Capital sigma is tested first because its lower case depends on context, not on a table.
        if (c == kCapitalSigma) {
            append_utf8(out, is_final_sigma(text, i) ? 0x03C2 : 0x03C3);
        } else if (const auto* multi = std::find_if(std::begin(kLowerMulti), std::end(kLowerMulti),
                                                    [c](const LowerMulti& m) { return m.code == c; });
                   multi != std::end(kLowerMulti)) {
            out += multi->utf8;
        } else {
            append_utf8(out, lower_code(c));
        }
        i += len;
    }
    return out;
}

}  // namespace kestrune::intent
