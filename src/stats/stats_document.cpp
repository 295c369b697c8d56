/*
 * Builds the /stats JSON from the counter store and the configuration. Small helpers build the
 * per-model, per-profile, upstream, local-model and remote sections, the top-level object takes
 * them, and the whole is serialized once. Totals are derived here and not stored, so they wrap
 * modulo 2^64 like the counters they add. Every helper inserts its keys in ascending order by
 * hand, so the output keeps the order the header promises.
 */
#include "stats/stats_document.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

namespace kestrune::stats {

namespace {

// boost::json::object keeps insertion order, so every object below is filled
// in ascending key order by hand; the maps of the store are already sorted.

boost::json::object model_object(const ModelStats& model) {
    boost::json::object limits;
    // The map is already sorted, so copying it in iteration order keeps the header names
    // ascending.
    for (const auto& [name, value] : model.rate_limits) {
        limits.emplace(name, value);
    }
    boost::json::object out;
    out.emplace("input_tokens", model.input_tokens);
    out.emplace("output_tokens", model.output_tokens);
    out.emplace("rate_limits", std::move(limits));
    out.emplace("requests", model.requests);
    out.emplace("stream_requests", model.stream_requests);
    // For example, 120 input and 30 output tokens report a total of 150.
    out.emplace("total_tokens", model.input_tokens + model.output_tokens);
    return out;
}

boost::json::object profile_object(const ProfileStats& profile) {
    boost::json::object out;
    out.emplace("input_tokens", profile.input_tokens);
    out.emplace("output_tokens", profile.output_tokens);
    out.emplace("requests", profile.requests);
    out.emplace("stream_requests", profile.stream_requests);
    out.emplace("total_tokens", profile.input_tokens + profile.output_tokens);
    return out;
}

boost::json::object upstream_object(const config::UpstreamConfig& upstream) {
    // The model list keeps its configuration order; only object keys are sorted.
    boost::json::array models;
    for (const auto& model : upstream.models) {
        models.emplace_back(model);
    }
    boost::json::object out;
    // Whether a key is set, never the key itself.
    out.emplace("has_api_key", upstream.api_key.has_value());
    out.emplace("models", std::move(models));
    out.emplace("name", upstream.name);
    out.emplace("url", upstream.url);
    // user_agent is null when unset, so the key is always present.
    if (upstream.user_agent) {
        out.emplace("user_agent", *upstream.user_agent);
    } else {
        out.emplace("user_agent", nullptr);
    }
    return out;
}

boost::json::object llm_object(const Stats& s) {
    boost::json::object out;
    out.emplace("input_tokens", s.llm_input_tokens);
    out.emplace("output_tokens", s.llm_output_tokens);
    out.emplace("requests", s.llm_requests);
    out.emplace("stream_input_tokens", s.llm_stream_input_tokens);
    out.emplace("stream_output_tokens", s.llm_stream_output_tokens);
    out.emplace("stream_requests", s.llm_stream_requests);
    // Whole and streamed tokens are summed; for example 100 + 20 + 50 + 10 gives 180.
    out.emplace("total_tokens", s.llm_input_tokens + s.llm_output_tokens + s.llm_stream_input_tokens +
                                    s.llm_stream_output_tokens);
    return out;
}

boost::json::object remote_object(const Stats& s) {
    // The whole-answer totals already include bypass tokens, so these sums cover normal, bypass
    // and streamed remote answers.
    const std::uint64_t total_input = s.remote_input_tokens + s.remote_stream_input_tokens;
    const std::uint64_t total_output = s.remote_output_tokens + s.remote_stream_output_tokens;
    boost::json::object out;
    out.emplace("bypass_requests", s.bypass_requests);
    out.emplace("input_tokens", s.remote_input_tokens);
    out.emplace("output_tokens", s.remote_output_tokens);
    out.emplace("requests", s.remote_requests);
    out.emplace("stream_input_tokens", s.remote_stream_input_tokens);
    // It is placed in the remote section although it counts broken streams of both roads.
    out.emplace("stream_mid_errors", s.stream_mid_errors);
    out.emplace("stream_output_tokens", s.remote_stream_output_tokens);
    out.emplace("stream_requests", s.remote_stream_requests);
    out.emplace("total_input_tokens", total_input);
    out.emplace("total_output_tokens", total_output);
    out.emplace("total_tokens", total_input + total_output);
    return out;
}

}  // namespace

// requests_processed comes in as an argument because its counter is read under its own lock,
// outside the store's.
std::string stats_document(const Stats& stats, std::uint64_t requests_processed,
                           const config::Config& config) {
    boost::json::object per_model;
    for (const auto& [name, model] : stats.models) {
        per_model.emplace(name, model_object(model));
    }
    boost::json::object per_profile;
    for (const auto& [name, profile] : stats.profiles) {
        per_profile.emplace(name, profile_object(profile));
    }
    boost::json::array upstreams;
    for (const auto& upstream : config.upstreams) {
        upstreams.emplace_back(upstream_object(upstream));
    }
    boost::json::object local;
    // These two counters are reported but never incremented, so they show 0.
    local.emplace("input_tokens_estimated", stats.local_input_tokens_estimated);
    local.emplace("requests", stats.local_requests);

    // The keys are inserted in ascending byte order; "local" precedes "local_llm" and "upstream"
    // precedes "upstreams".
    boost::json::object document;
    document.emplace("image_pipeline_enabled", config.image_pipeline.enabled);
    document.emplace("llm", llm_object(stats));
    document.emplace("local", std::move(local));
    document.emplace("local_llm", config.llm.endpoint);
    document.emplace("per_model", std::move(per_model));
    document.emplace("per_profile", std::move(per_profile));
    document.emplace("remote", remote_object(stats));
    document.emplace("requests_processed", requests_processed);
    document.emplace("tool_execution_enabled", config.tool_execution.enabled);
    document.emplace("upstream", config.server.upstream_url);
    document.emplace("upstreams", std::move(upstreams));
    return boost::json::serialize(document);
}

}  // namespace kestrune::stats
