/*
 * Picks the upstream that serves a request for a model. When the client token matches an API key
 * profile, only the upstreams named in that profile's chain are searched, in chain order. If none
 * of them lists the model, the first upstream in the chain is used. Without a matching profile,
 * every configured upstream is searched in order. If nothing applies, the server's upstream URL is
 * returned with no key and no user agent.
 */
#include <algorithm>

#include "config/config.h"

namespace kestrune::config {
namespace {

bool lists(const UpstreamConfig& upstream, std::string_view model) {
    return std::find(upstream.models.begin(), upstream.models.end(), model) != upstream.models.end();
}

UpstreamSelection select(const UpstreamConfig& upstream) {
    return UpstreamSelection{upstream.url, upstream.api_key, upstream.user_agent};
}

}  // namespace

const ApiKeyProfile* Config::find_profile(const std::optional<std::string>& client_token) const {
    if (!client_token) {
        return nullptr;
    }
    for (const auto& profile : api_key_profiles) {
        if (profile.key == *client_token) {
            return &profile;
        }
    }
    return nullptr;
}

UpstreamSelection Config::resolve_upstream(std::string_view model,
                                           const std::optional<std::string>& client_token) const {
    const UpstreamSelection fallback{server.upstream_url, std::nullopt, std::nullopt};
    if (const ApiKeyProfile* profile = find_profile(client_token)) {
        std::vector<const UpstreamConfig*> candidates;
        // Chain names with no configured upstream are skipped. A name that appears twice yields
        // two identical candidates, which changes nothing because the first match wins.
        for (const auto& name : profile->chain) {
            auto it = std::find_if(upstreams.begin(), upstreams.end(),
                                   [&](const UpstreamConfig& u) { return u.name == name; });
            if (it != upstreams.end()) {
                candidates.push_back(&*it);
            }
        }
        if (candidates.empty()) {
            return fallback;
        }
        for (const auto* candidate : candidates) {
            if (lists(*candidate, model)) {
                return select(*candidate);
            }
        }
        // The profile pins the request to its chain, so a model listed by none of the chain's
        // upstreams still goes to the first one rather than to another configured upstream.
        return select(*candidates.front());
    }
    for (const auto& upstream : upstreams) {
        if (lists(upstream, model)) {
            return select(upstream);
        }
    }
    return fallback;
}

}  // namespace kestrune::config
