/*
 * Parses comma-separated filter text into a global threshold plus per-target thresholds, and
 * answers whether a line of a given target and level passes. Filter::parse tries each piece first
 * as a bare level, then as a directive through parse_directive. threshold walks the target's "::"
 * ancestors from longest to shortest against the map, then falls back to the global level or Off.
 */
#include "logging/filter.h"

#include <array>
#include <cctype>

namespace kestrune::logging {

namespace {

// Indexed by the Level enum's value: level_name and the cast in parse_level both depend on this
// order matching the enum.
constexpr std::array<std::string_view, 6> kLevelNames = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "OFF"};

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

std::optional<Level> parse_level(std::string_view word) {
    // Example: "3" gives kByDigit[3], Info; "6" or "12" skip this branch, match no name and give
    // nullopt.
    if (word.size() == 1 && word[0] >= '0' && word[0] <= '5') {
        // The digits count verbosity: 0 is off, 1 error, ..., 5 trace.
        constexpr std::array<Level, 6> kByDigit = {Level::Off,  Level::Error, Level::Warn,
                                                   Level::Info, Level::Debug, Level::Trace};
        return kByDigit[static_cast<std::size_t>(word[0] - '0')];
    }
    for (std::size_t i = 0; i < kLevelNames.size(); ++i) {
        if (iequals(word, kLevelNames[i])) {
            return static_cast<Level>(i);
        }
    }
    return std::nullopt;
}

// Word characters of a target name; bytes of multi-byte UTF-8 sequences are
// let through so that non-ASCII letters count as word characters.
bool is_target_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) != 0 || c == '_' || c == ':' || c == '-' || u >= 0x80;
}

struct Directive {
    std::string target;
    bool has_span = false;
    Level level = Level::Trace;
};

std::optional<Directive> parse_directive(std::string_view text) {
    Directive directive;
    std::size_t pos = 0;
    // ':' is a target character, so "kestrune::server=debug" scans up to '=' and yields target
    // "kestrune::server"; in "a b" the scan stops at the space, which is not '=', so the directive
    // is rejected.
    while (pos < text.size() && is_target_char(text[pos])) {
        ++pos;
    }
    directive.target = std::string(text.substr(0, pos));
    if (pos < text.size() && text[pos] == '[') {
        const auto close = text.find(']', pos);
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        directive.has_span = true;
        pos = close + 1;
    }
    if (directive.target.empty() && !directive.has_span) {
        return std::nullopt;
    }
    // A bare target such as "kestrune" keeps the default Trace, so every level passes for it.
    if (pos == text.size()) {
        return directive;
    }
    if (text[pos] != '=') {
        return std::nullopt;
    }
    // Everything after '=' must be one whole level word; "kestrune=loud" fails parse_level and so
    // rejects the whole filter.
    const auto level_text = text.substr(pos + 1);
    if (level_text.empty()) {
        return directive;
    }
    const auto level = parse_level(level_text);
    if (!level) {
        return std::nullopt;
    }
    directive.level = *level;
    return directive;
}

}  // namespace

std::string_view level_name(Level level) {
    return kLevelNames[static_cast<std::size_t>(level)];
}

std::optional<Filter> Filter::parse(std::string_view text) {
    Filter filter;
    while (true) {
        const auto comma = text.find(',');
        const auto piece = text.substr(0, comma);
        if (!piece.empty()) {
            // A piece is read as a level before it is read as a directive, so a bare "warn" sets
            // the global threshold, and a later bare level replaces an earlier one.
            if (const auto level = parse_level(piece)) {
                filter.global_ = *level;
            } else {
                auto directive = parse_directive(piece);
                if (!directive) {
                    return std::nullopt;
                }
                if (!directive->has_span) {
                    // Span directives are checked for syntax but never stored, so they affect no
                    // target.
                    filter.targets_.insert_or_assign(std::move(directive->target), directive->level);
                }
            }
        }
        if (comma == std::string_view::npos) {
            break;
        }
        text.remove_prefix(comma + 1);
    }
    return filter;
}

Level Filter::threshold(std::string_view target) const {
    // Longest candidate first: the target itself, then each ancestor cut at a
    // "::" boundary.
    auto candidate = target;
    while (true) {
        // Example: for "kestrune::server::http" the lookups are that name, then
        // "kestrune::server", then "kestrune".
        if (const auto it = targets_.find(candidate); it != targets_.end()) {
            return it->second;
        }
        const auto sep = candidate.rfind("::");
        if (sep == std::string_view::npos) {
            break;
        }
        candidate = candidate.substr(0, sep);
    }
    return global_.value_or(Level::Off);
}

bool Filter::enabled(std::string_view target, Level level) const {
    // Relies on enum order with Trace lowest: under threshold Info, Warn passes and Debug fails.
    return level != Level::Off && level >= threshold(target);
}

}  // namespace kestrune::logging
