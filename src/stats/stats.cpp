/*
 * Keeps the routing counters. Each record call adds one request to a counter for its road, to the
 * model's entry and, when a profile is named, to that profile, creating entries on first use.
 * Whole answers add their tokens together with the request through count_whole. Streams are
 * counted at start with no tokens, and record_stream_usage later adds their tokens without
 * counting a request. Rate-limit headers are filtered and stored per model.
 */
#include "stats/stats.h"

namespace kestrune::stats {

namespace {

// The lookup by string_view uses the transparent comparator, so a hit builds no std::string; only
// a miss copies the name and inserts a zeroed entry.
template <typename Map>
typename Map::mapped_type& entry(Map& map, std::string_view name) {
    if (const auto it = map.find(name); it != map.end()) {
        return it->second;
    }
    return map.emplace(std::string(name), typename Map::mapped_type{}).first->second;
}

// Accepts tab and bytes 32 to 126. An empty value passes; "10\r" fails on byte 13.
bool is_plain_text(std::string_view value) {
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte != '\t' && (byte < 32 || byte > 126)) {
            return false;
        }
    }
    return true;
}

// Only A to Z are changed; bytes of 128 and above pass untouched, whatever the locale.
std::string ascii_lower(std::string_view text) {
    std::string lower(text);
    for (auto& c : lower) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return lower;
}

}  // namespace

ModelStats& Stats::model_entry(std::string_view model) {
    return entry(models, model);
}

void Stats::count_whole(std::string_view model, const std::optional<std::string>& profile,
                        std::uint64_t input, std::uint64_t output) {
    auto& m = model_entry(model);
    m.requests += 1;
    m.input_tokens += input;
    m.output_tokens += output;
    if (profile) {
        bump_profile(*profile, RequestKind::Whole, input, output);
    }
}

void Stats::record_remote(std::string_view model, const std::optional<std::string>& profile,
                          std::uint64_t input, std::uint64_t output) {
    remote_requests += 1;
    remote_input_tokens += input;
    remote_output_tokens += output;
    count_whole(model, profile, input, output);
}

void Stats::record_bypass(std::string_view model, const std::optional<std::string>& profile,
                          std::uint64_t input, std::uint64_t output) {
    bypass_requests += 1;
    remote_input_tokens += input;
    remote_output_tokens += output;
    count_whole(model, profile, input, output);
}

void Stats::record_llm(std::string_view model, const std::optional<std::string>& profile, std::uint64_t input,
                       std::uint64_t output) {
    llm_requests += 1;
    llm_input_tokens += input;
    llm_output_tokens += output;
    count_whole(model, profile, input, output);
}

void Stats::record_stream(std::string_view model, const std::optional<std::string>& profile) {
    remote_stream_requests += 1;
    model_entry(model).stream_requests += 1;
    if (profile) {
        bump_profile(*profile, RequestKind::Streamed, 0, 0);
    }
}

void Stats::record_llm_stream(std::string_view model, const std::optional<std::string>& profile) {
    llm_stream_requests += 1;
    model_entry(model).stream_requests += 1;
    if (profile) {
        bump_profile(*profile, RequestKind::Streamed, 0, 0);
    }
}

// Only the kind decides which request counter moves. Tokens are added either way, and they are 0
// when a stream starts.
void Stats::bump_profile(std::string_view profile, RequestKind kind, std::uint64_t input,
                         std::uint64_t output) {
    auto& p = entry(profiles, profile);
    if (kind == RequestKind::Whole) {
        p.requests += 1;
    } else {
        p.stream_requests += 1;
    }
    p.input_tokens += input;
    p.output_tokens += output;
}

// The tokens go to the stream totals of the road given by local, and to the model and profile
// totals, but no request counter moves.
void Stats::record_stream_usage(std::string_view model, const std::optional<std::string>& profile, bool local,
                                std::uint64_t input, std::uint64_t output) {
    if (local) {
        llm_stream_input_tokens += input;
        llm_stream_output_tokens += output;
    } else {
        remote_stream_input_tokens += input;
        remote_stream_output_tokens += output;
    }
    auto& m = model_entry(model);
    m.input_tokens += input;
    m.output_tokens += output;
    if (profile) {
        // entry is used here, not bump_profile, because bump_profile would also count a request.
        auto& p = entry(profiles, *profile);
        p.input_tokens += input;
        p.output_tokens += output;
    }
}

void Stats::record_stream_mid_error() {
    stream_mid_errors += 1;
}

void Stats::record_rate_limits(std::string_view model, const http::Headers& headers) {
    auto& limits = model_entry(model).rate_limits;
    for (const auto& header : headers) {
        // Header lists hold lower-case names already; lowering again keeps the
        // stored names canonical should a caller hand over a raw list.
        auto name = ascii_lower(header.name);
        // For example, "X-RateLimit-Remaining" becomes "x-ratelimit-remaining" and is kept, while
        // "retry-after" is skipped.
        if (!name.starts_with("x-ratelimit-") && !name.starts_with("x-request-limit")) {
            continue;
        }
        if (!is_plain_text(header.value)) {
            continue;
        }
        // insert_or_assign replaces an earlier value stored under the same name, so the last value
        // of a repeated header wins.
        limits.insert_or_assign(std::move(name), header.value);
    }
}

}  // namespace kestrune::stats
