// Reading the client's credentials and bypass switch from any header list:
// what is read agrees with the header rules, and a log fingerprint never shows
// more of a token than its first 8 characters.
//
// Input: header lines separated by '\n', each split at its first ':' into a
// name and a value (no trimming: the value may hold any byte).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "routing/auth.h"

namespace {

using kestrune::http::Header;
using kestrune::http::Headers;

Headers split_headers(std::string_view input) {
    Headers headers;
    while (!input.empty()) {
        const auto end = input.find('\n');
        const std::string_view line = input.substr(0, end);
        const auto colon = line.find(':');
        if (colon != std::string_view::npos) {
            headers.push_back(
                Header{std::string(line.substr(0, colon)), std::string(line.substr(colon + 1))});
        }
        // When no newline is left, the last line has just been handled. Without this break, end +
        // 1 would wrap npos to 0 and the loop would never end.
        if (end == std::string_view::npos) {
            break;
        }
        input.remove_prefix(end + 1);
    }
    return headers;
}

// True when every byte is a tab or printable ASCII (0x20 to 0x7E), so an empty value counts as
// visible. Bytes 0x7F and 0x80 or above fail, as do CR and other control bytes.
bool visible(std::string_view value) {
    for (const char c : value) {
        // The cast makes bytes of 0x80 and above compare as large values rather than as negative
        // chars.
        const auto byte = static_cast<unsigned char>(c);
        if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) {
            return false;
        }
    }
    return true;
}

// The name must match exactly and case-sensitively, and only the first header with that name
// counts. For "authorization:\x01\nauthorization:ok" the result is "\x01", and the later value is
// never looked at.
std::optional<std::string> first_value(const Headers& headers, std::string_view name) {
    for (const auto& header : headers) {
        if (header.name == name) {
            return header.value;
        }
    }
    return std::nullopt;
}

// Only A to Z are changed, so "TRUE" becomes "true" while bytes outside ASCII are kept as they
// are.
std::string ascii_lower(std::string text) {
    for (auto& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace routing = kestrune::routing;
    const Headers headers = split_headers(std::string_view(reinterpret_cast<const char*>(data), size));

    const auto raw = first_value(headers, "authorization");
    const auto authorization = routing::authorization_value(headers);
    // An authorization value must exist exactly when the first header is visible text. An
    // unprintable first value leaves it absent even if a later duplicate would pass.
    FUZZ_CHECK(authorization.has_value() == (raw && visible(*raw)),
               "usable iff the first value is header text");
    FUZZ_CHECK(!authorization || *authorization == *raw, "the value is kept whole");

    const auto token = routing::client_token(authorization);
    // Both accepted prefixes are 7 bytes long, which is why substr(7) is the rest. "BEARER x",
    // "Bearer\tx" and "Bearer" with no space give no token. "Bearer " alone gives an empty token.
    const bool bearer =
        authorization && (authorization->starts_with("Bearer ") || authorization->starts_with("bearer "));
    FUZZ_CHECK(token.has_value() == bearer, "a token exactly when the exact bearer prefix is there");
    FUZZ_CHECK(!token || *token == authorization->substr(7), "the token is the untrimmed rest");

    // For a token of 8 or more bytes the fingerprint is its first 8 bytes and an ellipsis:
    // "abcdefghij" gives "abcdefgh…". A token such as "abc" gives "…(short)".
    const std::string fingerprint = routing::key_fingerprint(token);
    if (!token) {
        FUZZ_CHECK(fingerprint == "<missing-or-malformed>", fingerprint.c_str());
    } else if (token->size() < 8) {
        FUZZ_CHECK(fingerprint == "\u2026(short)", fingerprint.c_str());
    } else {
        FUZZ_CHECK(fingerprint == token->substr(0, 8) + "\u2026", fingerprint.c_str());
    }

    const auto bypass = first_value(headers, "x-kestrune-bypass");
    // The value is not trimmed, so " true" or "true " does not ask for bypass, while "TrUe" does.
    const bool expected_bypass = bypass && visible(*bypass) && ascii_lower(*bypass) == "true";
    FUZZ_CHECK(routing::bypass_requested(headers) == expected_bypass, bypass ? bypass->c_str() : "(absent)");

    // Profiles whose keys the input may or may not hit; a match is exact.
    std::vector<kestrune::config::ApiKeyProfile> profiles = {
        {"a", "secret-key-a", {}, false}, {"empty", "", {}, true}, {"b", "secret-key-a ", {}, false}};
    // The profile keys are chosen to be near misses: an empty key that an empty token ("Bearer ")
    // can equal, and "secret-key-a " with a trailing space that differs from "secret-key-a".
    const auto decision = routing::decide_auth(profiles, token);
    if (!token) {
        FUZZ_CHECK(decision.refusal == routing::AuthRefusal::MissingOrMalformedBearer, "no token, no entry");
    } else if (decision.admitted()) {
        FUZZ_CHECK(decision.profile != nullptr && decision.profile->key == *token,
                   "admitted by an equal key");
    } else {
        FUZZ_CHECK(decision.refusal == routing::AuthRefusal::KeyNotInProfiles, "a token that matches no key");
        for (const auto& profile : profiles) {
            FUZZ_CHECK(profile.key != *token, "refused although a key is equal");
        }
    }

    // This upstream has neither of its optional fields set, so the check below sees what is
    // forwarded when the service holds no key of its own.
    const kestrune::config::UpstreamSelection keyless{"http://127.0.0.1:1/v1", std::nullopt, std::nullopt};
    const auto passed_on = routing::remote_authorization(keyless, authorization);
    FUZZ_CHECK(passed_on.authorization == authorization,
               "without a key of its own the client's value goes on");
    FUZZ_CHECK(!passed_on.authorization || visible(*passed_on.authorization), "only header text is sent on");
    return 0;
}
