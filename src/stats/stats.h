#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "http/headers.h"

namespace kestrune::stats {

// Counters of one model name. Totals since start; additions wrap modulo 2^64.
struct ModelStats {
    std::uint64_t requests = 0;         // whole answers: local, remote and bypass
    std::uint64_t stream_requests = 0;  // streamed requests: local and remote
    std::uint64_t input_tokens = 0;     // whole and streamed
    std::uint64_t output_tokens = 0;
    // Last value seen of each rate-limit header the remote upstream sent.
    std::map<std::string, std::string, std::less<>> rate_limits;
    bool operator==(const ModelStats&) const = default;
};

// Counters of one client key profile, by profile name.
struct ProfileStats {
    std::uint64_t requests = 0;
    std::uint64_t stream_requests = 0;
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    bool operator==(const ProfileStats&) const = default;
};

enum class RequestKind { Whole, Streamed };

// The in-memory record of what the service has routed. Every operation must be
// called with the owning lock held for writing (see SharedStats); none fails.
// Entries of `models` and `profiles` are created on first use and never
// removed. Model and profile names are used exactly as given (case-sensitive).
// `profile` is the name of the key profile that admitted the request, or none.
struct Stats {
    // Sorted maps, so that the stats document can walk them in key order.
    std::map<std::string, ModelStats, std::less<>> models;
    std::map<std::string, ProfileStats, std::less<>> profiles;
    // Kept and reported, but no road counts here: they stay 0.
    std::uint64_t local_requests = 0;
    std::uint64_t local_input_tokens_estimated = 0;
    std::uint64_t remote_requests = 0;
    std::uint64_t bypass_requests = 0;
    std::uint64_t remote_input_tokens = 0;  // whole remote answers, normal and bypass
    std::uint64_t remote_output_tokens = 0;
    std::uint64_t remote_stream_requests = 0;
    std::uint64_t remote_stream_input_tokens = 0;
    std::uint64_t remote_stream_output_tokens = 0;
    std::uint64_t stream_mid_errors = 0;  // broken streams of both roads
    std::uint64_t llm_requests = 0;
    std::uint64_t llm_input_tokens = 0;
    std::uint64_t llm_output_tokens = 0;
    std::uint64_t llm_stream_requests = 0;
    std::uint64_t llm_stream_input_tokens = 0;
    std::uint64_t llm_stream_output_tokens = 0;

    bool operator==(const Stats&) const = default;

    // A whole answer relayed from the remote upstream.
    void record_remote(std::string_view model, const std::optional<std::string>& profile, std::uint64_t input,
                       std::uint64_t output);
    // A whole remote answer the client asked for with the bypass header: counts
    // in `bypass_requests`, not `remote_requests`; tokens as record_remote.
    void record_bypass(std::string_view model, const std::optional<std::string>& profile, std::uint64_t input,
                       std::uint64_t output);
    // A whole answer from the local model service.
    void record_llm(std::string_view model, const std::optional<std::string>& profile, std::uint64_t input,
                    std::uint64_t output);
    // A streamed request sent to the remote upstream (its tokens come later).
    void record_stream(std::string_view model, const std::optional<std::string>& profile);
    // A streamed request sent to the local model service.
    void record_llm_stream(std::string_view model, const std::optional<std::string>& profile);
    void bump_profile(std::string_view profile, RequestKind kind, std::uint64_t input, std::uint64_t output);
    // Tokens read out of a streamed answer; counts no request.
    void record_stream_usage(std::string_view model, const std::optional<std::string>& profile, bool local,
                             std::uint64_t input, std::uint64_t output);
    void record_stream_mid_error();
    // Keeps, per model, the latest value of each header whose lower-cased name
    // begins with "x-ratelimit-" or "x-request-limit" and whose value is plain
    // text (tab or bytes 32..126); every value of a repeated header is taken in
    // order, so the last wins. Creates the model entry even when none qualifies.
    void record_rate_limits(std::string_view model, const http::Headers& headers);

  private:
    ModelStats& model_entry(std::string_view model);
    void count_whole(std::string_view model, const std::optional<std::string>& profile, std::uint64_t input,
                     std::uint64_t output);
};

// The store as the service shares it: writers take `mutex` exclusively around
// one short group of operations, never across a wait; readers take it shared.
struct SharedStats {
    mutable std::shared_mutex mutex;
    Stats stats;
};

}  // namespace kestrune::stats
