/*
 * Reads the token counts from the `usage` member of a JSON answer or stream event. Both readers
 * share read_counts and differ in how they treat missing counts: a whole body falls back to 0,
 * while a stream event needs both counts and at least one of them non-zero.
 */
#include "stats/usage.h"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace kestrune::stats {

namespace {

struct Counts {
    std::optional<std::uint64_t> prompt;
    std::optional<std::uint64_t> completion;
};

// Answers can be large and are parsed only to read two numbers: a monotonic
// arena makes the throw-away tree cheap to build and free.
Counts read_counts(std::string_view text) {
    boost::json::monotonic_resource arena;
    boost::json::parse_options options;
    // A document nested deeper than 128 levels fails to parse and yields no counts.
    options.max_depth = 128;
    boost::system::error_code ec;
    const auto document = boost::json::parse(text, ec, &arena, options);
    if (ec || !document.is_object()) {
        return {};
    }
    const auto* usage = document.get_object().if_contains("usage");
    if (usage == nullptr || !usage->is_object()) {
        return {};
    }
    Counts counts;
    if (const auto* prompt = usage->get_object().if_contains("prompt_tokens")) {
        counts.prompt = token_count(*prompt);
    }
    if (const auto* completion = usage->get_object().if_contains("completion_tokens")) {
        counts.completion = token_count(*completion);
    }
    return counts;
}

}  // namespace

std::optional<std::uint64_t> token_count(const boost::json::value& value) {
    if (value.is_uint64()) {
        return value.get_uint64();
    }
    // Negative integers give none, for example -1. Doubles match neither branch.
    if (value.is_int64() && value.get_int64() >= 0) {
        return static_cast<std::uint64_t>(value.get_int64());
    }
    return std::nullopt;
}

Usage read_usage(std::string_view body) {
    const auto counts = read_counts(body);
    return {counts.prompt.value_or(0), counts.completion.value_or(0)};
}

std::optional<Usage> read_stream_usage(std::string_view payload) {
    const auto counts = read_counts(payload);
    // For example, prompt 0 and completion 0 gives none, while prompt 12 and completion 0 gives a
    // usage.
    if (!counts.prompt || !counts.completion || (*counts.prompt == 0 && *counts.completion == 0)) {
        return std::nullopt;
    }
    return Usage{*counts.prompt, *counts.completion};
}

}  // namespace kestrune::stats
