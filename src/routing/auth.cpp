/*
 * Reads client credentials from request headers and decides whether a request is admitted.
 * authorization_value keeps only header-text values, client_token takes the bearer token from that
 * value, and decide_auth matches the token against the configured key profiles. key_fingerprint
 * and refusal_reason shape what log lines show of a token and of a refusal. bypass_requested
 * decides whether local routing is skipped, and remote_authorization picks the authorization a
 * remote call carries. The functions keep no state; callers pass the authorization value from one
 * to the next.
 */
#include "routing/auth.h"

#include <algorithm>

namespace kestrune::routing {

namespace {

constexpr std::string_view kAuthorization = "authorization";
constexpr std::string_view kBypassHeader = "x-kestrune-bypass";
constexpr std::size_t kFingerprintChars = 8;

// Folds only ASCII A..Z, so UTF-8 bytes compare as they are. std::equal over both ranges returns
// false on a length mismatch, so "tru" never matches "true".
bool ascii_iequals(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        const auto lower = [](char c) {
            return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        };
        return lower(x) == lower(y);
    });
}

// Byte length of the first `count` UTF-8 characters (all of `text` when shorter).
std::size_t utf8_prefix_length(std::string_view text, std::size_t count) {
    std::size_t pos = 0;
    // Each pass steps over one lead byte, then over the continuation bytes (10xxxxxx) that follow
    // it. Example: "é12" (C3 A9 31 32) with count 2 gives pos 3: C3 is stepped over, A9 is skipped
    // as a continuation byte, then 31 is stepped over.
    for (std::size_t chars = 0; chars < count && pos < text.size(); ++chars) {
        ++pos;
        while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) {
            ++pos;
        }
    }
    return pos;
}

}  // namespace

bool is_header_text(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        // The comparison is on the unsigned byte, so bytes 0x80 and above fail the range test; DEL
        // and every control byte except tab fail as well.
        return byte == '\t' || (byte >= 0x20 && byte <= 0x7E);
    });
}

std::optional<std::string> authorization_value(const http::Headers& headers) {
    const auto value = http::find_header(headers, kAuthorization);
    if (!value || !is_header_text(*value)) {
        return std::nullopt;
    }
    return std::string(*value);
}

std::optional<std::string> client_token(const std::optional<std::string>& authorization_value) {
    if (!authorization_value) {
        return std::nullopt;
    }
    const std::string_view value = *authorization_value;
    // Only these two spellings are tried: "Bearer abc" gives "abc", "BEARER abc" gives none, and
    // "Bearer  abc" gives " abc".
    for (const std::string_view prefix : {std::string_view("Bearer "), std::string_view("bearer ")}) {
        if (value.starts_with(prefix)) {
            return std::string(value.substr(prefix.size()));
        }
    }
    return std::nullopt;
}

std::string_view refusal_reason(AuthRefusal refusal) {
    switch (refusal) {
        case AuthRefusal::MissingOrMalformedBearer:
            return "missing-or-malformed-bearer";
        case AuthRefusal::KeyNotInProfiles:
            // KeyNotInProfiles falls through to the return after the switch, which gives a string
            // for every enum value.
            break;
    }
    return "key-not-in-api_key_profiles";
}

AuthDecision decide_auth(const std::vector<config::ApiKeyProfile>& profiles,
                         const std::optional<std::string>& token) {
    // An empty profile list admits every request, even one without a token: the default
    // AuthDecision has neither a profile nor a refusal.
    if (profiles.empty()) {
        return {};
    }
    if (!token) {
        return {nullptr, AuthRefusal::MissingOrMalformedBearer};
    }
    // The scan runs in configuration order, so when several profiles share a key, the earliest is
    // the one reported.
    const auto match =
        std::find_if(profiles.begin(), profiles.end(),
                     [&](const config::ApiKeyProfile& profile) { return profile.key == *token; });
    if (match == profiles.end()) {
        return {nullptr, AuthRefusal::KeyNotInProfiles};
    }
    // The pointer is into the caller's vector and stays valid only while that vector is unchanged.
    return {&*match, std::nullopt};
}

std::string key_fingerprint(const std::optional<std::string>& token) {
    if (!token) {
        return "<missing-or-malformed>";
    }
    // Example: "abcdefghij" (10 bytes) shows as "abcdefgh…", and "abc" shows as "…(short)".
    if (token->size() < kFingerprintChars) {
        // Short keys are easy to guess from a few characters: show none.
        return "\u2026(short)";
    }
    // utf8_prefix_length puts the cut on a character boundary, so a multi-byte character is never
    // split.
    return token->substr(0, utf8_prefix_length(*token, kFingerprintChars)) + "\u2026";
}

bool bypass_requested(const http::Headers& headers) {
    const auto value = http::find_header(headers, kBypassHeader);
    // The header-text check runs first, so a value that holds a non-header byte never counts,
    // whatever its letters.
    return value && is_header_text(*value) && ascii_iequals(*value, "true");
}

RemoteAuth remote_authorization(const config::UpstreamSelection& selection,
                                const std::optional<std::string>& authorization_value) {
    // A configured upstream key wins, and the client's own header is then not forwarded.
    if (selection.api_key) {
        return {"Bearer " + *selection.api_key, "upstream-config"};
    }
    if (authorization_value && is_header_text(*authorization_value)) {
        return {*authorization_value, "client-passthrough"};
    }
    return {std::nullopt, "none"};
}

}  // namespace kestrune::routing
