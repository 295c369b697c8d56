#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "http/headers.h"

namespace kestrune::routing {

// True when every byte is visible ASCII (0x20..0x7E) or a horizontal tab: the
// only header values the service reads or passes on.
bool is_header_text(std::string_view value);

// The client's `authorization` value, whole and whatever its scheme (also
// empty); none when the header is absent or holds a byte outside header text.
std::optional<std::string> authorization_value(const http::Headers& headers);

// The bearer token: the authorization value after an exact "Bearer " or
// "bearer " prefix (no other capitalisation, one space), untrimmed, possibly
// empty. None without a value or without that prefix.
std::optional<std::string> client_token(const std::optional<std::string>& authorization_value);

enum class AuthRefusal { MissingOrMalformedBearer, KeyNotInProfiles };

// "missing-or-malformed-bearer" or "key-not-in-api_key_profiles", for log lines only.
std::string_view refusal_reason(AuthRefusal refusal);

// Outcome of checking a client token against the key profiles.
struct AuthDecision {
    // The first profile whose key equals the token; null when admitted without
    // profiles configured, or when refused.
    const config::ApiKeyProfile* profile = nullptr;
    std::optional<AuthRefusal> refusal;
    bool admitted() const { return !refusal.has_value(); }
};

// No profiles: everyone is admitted. Otherwise the token must equal, byte for
// byte and whole, the key of a profile; the first such profile in order wins.
// The returned profile points into `profiles`.
AuthDecision decide_auth(const std::vector<config::ApiKeyProfile>& profiles,
                         const std::optional<std::string>& token);

// A token as log lines may show it: "<missing-or-malformed>" without one, its
// first 8 characters and "…" when it has 8 bytes or more, "…(short)" otherwise.
std::string key_fingerprint(const std::optional<std::string>& token);

// The client asked to skip local routing: "x-kestrune-bypass" is present and
// its value is exactly "true" in any ASCII letter case (so "1", "yes" and
// "true " do not count).
bool bypass_requested(const http::Headers& headers);

// The `authorization` header a remote call carries, and where it came from
// (for log lines): the selection's key as "Bearer KEY" ("upstream-config"),
// else the client's own authorization value unchanged ("client-passthrough"),
// else none ("none").
struct RemoteAuth {
    std::optional<std::string> authorization;
    std::string_view source;
    bool operator==(const RemoteAuth&) const = default;
};
RemoteAuth remote_authorization(const config::UpstreamSelection& selection,
                                const std::optional<std::string>& authorization_value);

}  // namespace kestrune::routing
