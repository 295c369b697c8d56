/*
 * Tests the request authorisation helpers in the order a request meets them. The first
 * authorization value is read only if all its bytes are header text, a Bearer token is cut from it
 * by an exact prefix, and decide_auth matches that token against the configured key profiles.
 * key_fingerprint shortens a token for display, bypass_requested reads the bypass header, and
 * remote_authorization picks the header sent upstream. The tables pin exact spellings, so any
 * loosening or tightening of a rule fails a row.
 */
#include "routing/auth.h"

#include <gtest/gtest.h>

namespace kestrune::routing {
namespace {

using std::nullopt;
using std::optional;
using std::string;

// Sets only name and key; every other profile field keeps its default.
config::ApiKeyProfile profile(string name, string key) {
    config::ApiKeyProfile p;
    p.name = std::move(name);
    p.key = std::move(key);
    return p;
}

TEST(HeaderText, AcceptsVisibleAsciiAndTabOnly) {
    // Empty text counts as header text, and space, tab and the visible range from ! to ~ are
    // accepted. DEL, other control bytes, CR, LF, NUL and non-ASCII bytes are refused.
    EXPECT_TRUE(is_header_text(""));
    EXPECT_TRUE(is_header_text(" !~\tBearer x"));
    for (const string& bad : {string("a\x7F"), string("a\x1F"), string("caf\xC3\xA9"), string("a\nb"),
                              string("a\rb"), string(1, '\0')}) {
        EXPECT_FALSE(is_header_text(bad)) << testing::PrintToString(bad);
    }
}

// One row per header list, giving the expected authorization_value and the client_token computed
// from that value.
struct TokenCase {
    http::Headers headers;
    optional<string> value;  // authorization_value
    optional<string> token;  // client_token of that value
};

TEST(ClientToken, ReadsAnExactBearerPrefixFromTheFirstAuthorizationValue) {
    // Only "Bearer " and "bearer ", each with exactly one space, start a token, and the token is
    // everything after that space. A tab in place of the space, all capitals or a leading space
    // does not match.
    const TokenCase cases[] = {
        {{}, nullopt, nullopt},
        {{{"authorization", "Bearer sk-123"}}, "Bearer sk-123", "sk-123"},
        {{{"authorization", "bearer sk-123"}}, "bearer sk-123", "sk-123"},
        // Kept whole, not trimmed; the token may be empty.
        {{{"authorization", "Bearer sk-123 "}}, "Bearer sk-123 ", "sk-123 "},
        {{{"authorization", "Bearer  sk-123"}}, "Bearer  sk-123", " sk-123"},
        {{{"authorization", "Bearer "}}, "Bearer ", ""},
        {{{"authorization", "Bearer\tsk"}}, "Bearer\tsk", nullopt},
        // Other spellings and schemes: a value, but no token.
        {{{"authorization", "BEARER sk-123"}}, "BEARER sk-123", nullopt},
        {{{"authorization", "Bearer"}}, "Bearer", nullopt},
        {{{"authorization", " Bearer sk"}}, " Bearer sk", nullopt},
        {{{"authorization", "Basic dXNlcjpwYXNz"}}, "Basic dXNlcjpwYXNz", nullopt},
        {{{"authorization", ""}}, "", nullopt},
        // A byte outside header text makes the header count as absent.
        {{{"authorization", "Bearer caf\xC3\xA9"}}, nullopt, nullopt},
        {{{"authorization", "Bearer sk\x7F"}}, nullopt, nullopt},
        // The first value decides.
        {{{"x-other", "1"}, {"authorization", "Bearer one"}, {"authorization", "Bearer two"}},
         "Bearer one",
         "one"},
    };
    for (const auto& c : cases) {
        const auto value = authorization_value(c.headers);
        // The failure message prints the last header value, which is the one under test in the
        // single-header rows.
        EXPECT_EQ(value, c.value) << testing::PrintToString(c.headers.empty() ? "" : c.headers.back().value);
        EXPECT_EQ(client_token(value), c.token) << testing::PrintToString(value);
    }
}

TEST(DecideAuth, FollowsTheDecisionTable) {
    // "twin" repeats the key of "second" and "open" has an empty key, so one list covers duplicate
    // keys and the empty-token case.
    const std::vector<config::ApiKeyProfile> profiles = {profile("first", "k-1"), profile("second", "k-2"),
                                                         profile("twin", "k-2"), profile("open", "")};
    struct Case {
        std::vector<config::ApiKeyProfile> profiles;
        optional<string> token;
        optional<AuthRefusal> refusal;
        string profile_name;  // empty: no profile expected
    };
    // With no profiles configured, every request is admitted with no profile, even without a
    // token. Once profiles exist, a missing token is MissingOrMalformedBearer. A token that
    // differs byte for byte from every key is KeyNotInProfiles, whether by trailing space, a
    // cut-off prefix or different case.
    const Case cases[] = {
        {{}, nullopt, nullopt, ""},
        {{}, "anything", nullopt, ""},
        {profiles, nullopt, AuthRefusal::MissingOrMalformedBearer, ""},
        {profiles, "k-1", nullopt, "first"},
        // Equal keys: the first profile in order is the match.
        {profiles, "k-2", nullopt, "second"},
        {profiles, "k-3", AuthRefusal::KeyNotInProfiles, ""},
        {profiles, "k-1 ", AuthRefusal::KeyNotInProfiles, ""},
        {profiles, "k-", AuthRefusal::KeyNotInProfiles, ""},
        {profiles, "K-1", AuthRefusal::KeyNotInProfiles, ""},
        // An empty token matches only an empty key.
        {profiles, "", nullopt, "open"},
        {{profile("only", "k-1")}, "", AuthRefusal::KeyNotInProfiles, ""},
    };
    for (const auto& c : cases) {
        const auto decision = decide_auth(c.profiles, c.token);
        const auto label =
            testing::PrintToString(c.token) + " with " + std::to_string(c.profiles.size()) + " profiles";
        EXPECT_EQ(decision.refusal, c.refusal) << label;
        // admitted() must agree with an empty refusal, so the two views of one decision cannot
        // disagree.
        EXPECT_EQ(decision.admitted(), !c.refusal.has_value()) << label;
        if (c.profile_name.empty()) {
            EXPECT_EQ(decision.profile, nullptr) << label;
        } else {
            ASSERT_NE(decision.profile, nullptr) << label;
            EXPECT_EQ(decision.profile->name, c.profile_name) << label;
            // It points into the caller's list, not at a copy.
            EXPECT_TRUE(decision.profile >= c.profiles.data() &&
                        decision.profile < c.profiles.data() + c.profiles.size());
        }
    }
}

TEST(DecideAuth, RefusalsFromHeadersCarryTheirReasons) {
    const std::vector<config::ApiKeyProfile> profiles = {profile("team", "secret-key")};
    struct Case {
        string authorization;
        optional<AuthRefusal> refusal;
    };
    // These rows run the whole chain from header to decision. Capital BEARER, a missing space or
    // non-header-text bytes reach decide_auth as no token and give MissingOrMalformedBearer. A
    // double space yields the well-formed token " secret-key", which then fails as
    // KeyNotInProfiles.
    const Case cases[] = {
        {"Bearer secret-key", nullopt},
        {"bearer secret-key", nullopt},
        {"BEARER secret-key", AuthRefusal::MissingOrMalformedBearer},
        {"Bearer  secret-key", AuthRefusal::KeyNotInProfiles},
        {"Bearer", AuthRefusal::MissingOrMalformedBearer},
        {"Bearer secret-k\xC3\xA9y", AuthRefusal::MissingOrMalformedBearer},
    };
    for (const auto& c : cases) {
        const auto token = client_token(authorization_value({{"authorization", c.authorization}}));
        EXPECT_EQ(decide_auth(profiles, token).refusal, c.refusal) << c.authorization;
    }
    // Each refusal maps to a fixed reason string, and the second spells the config key with an
    // underscore.
    EXPECT_EQ(refusal_reason(AuthRefusal::MissingOrMalformedBearer), "missing-or-malformed-bearer");
    EXPECT_EQ(refusal_reason(AuthRefusal::KeyNotInProfiles), "key-not-in-api_key_profiles");
}

TEST(KeyFingerprint, ShowsAtMostEightCharacters) {
    // A token of eight or more characters shows its first eight followed by a suffix marker, as
    // "sk-abcdefghi" shows "sk-abcde". Shorter tokens, the empty one included, show only a fixed
    // short marker, so none of their characters appear. A missing token shows a fixed placeholder.
    const std::pair<optional<string>, string> cases[] = {
        {nullopt, "<missing-or-malformed>"},  {"sk-abcdefghi", "sk-abcde\xE2\x80\xA6"},
        {"12345678", "12345678\xE2\x80\xA6"}, {"1234567", "\xE2\x80\xA6(short)"},
        {"sk-ab", "\xE2\x80\xA6(short)"},     {"", "\xE2\x80\xA6(short)"},
    };
    for (const auto& [token, expected] : cases) {
        EXPECT_EQ(key_fingerprint(token), expected) << testing::PrintToString(token);
    }
}

TEST(Bypass, OnlyTrueInAnyCaseCounts) {
    // Only a value equal to true, ignoring case, asks for bypass; surrounding spaces, other truthy
    // words, non-ASCII bytes or a misspelled header name do not. With two bypass headers, a
    // leading false is not overridden by a later true.
    const std::pair<http::Headers, bool> cases[] = {
        {{}, false},
        {{{"x-kestrune-bypass", "true"}}, true},
        {{{"x-kestrune-bypass", "TRUE"}}, true},
        {{{"x-kestrune-bypass", "True"}}, true},
        {{{"x-kestrune-bypass", "tRuE"}}, true},
        {{{"x-kestrune-bypass", "true "}}, false},
        {{{"x-kestrune-bypass", " true"}}, false},
        {{{"x-kestrune-bypass", "1"}}, false},
        {{{"x-kestrune-bypass", "yes"}}, false},
        {{{"x-kestrune-bypass", "truee"}}, false},
        {{{"x-kestrune-bypass", ""}}, false},
        {{{"x-kestrune-bypass", "tru\xC3\xA9"}}, false},
        {{{"x-kestrune-bypas", "true"}}, false},
        {{{"x-kestrune-bypass", "false"}, {"x-kestrune-bypass", "true"}}, false},
    };
    for (const auto& [headers, expected] : cases) {
        EXPECT_EQ(bypass_requested(headers), expected)
            << (headers.empty() ? string("(none)") : headers.front().name + ": " + headers.front().value);
    }
}

TEST(RemoteAuthorization, UpstreamKeyBeatsClientValueBeatsNone) {
    config::UpstreamSelection keyed;
    keyed.url = "https://a";
    keyed.api_key = "sk-up";
    // empty_key copies keyed and differs only in its empty key, while open never sets api_key.
    config::UpstreamSelection empty_key = keyed;
    empty_key.api_key = "";
    config::UpstreamSelection open;
    open.url = "https://b";

    struct Case {
        const config::UpstreamSelection* selection;
        optional<string> client_value;
        RemoteAuth expected;
    };
    // A configured upstream key, even an empty one, wins and yields "Bearer " plus the key, with
    // source upstream-config. Without one, the client's value is passed on verbatim, even when
    // empty or not Bearer. Only when both are absent is there no header, and the source is then
    // none.
    const Case cases[] = {
        {&keyed, "Bearer client", {"Bearer sk-up", "upstream-config"}},
        {&keyed, nullopt, {"Bearer sk-up", "upstream-config"}},
        {&empty_key, "Bearer client", {"Bearer ", "upstream-config"}},
        {&open, "Basic dXNlcjpwYXNz", {"Basic dXNlcjpwYXNz", "client-passthrough"}},
        {&open, "", {"", "client-passthrough"}},
        {&open, nullopt, {nullopt, "none"}},
    };
    for (const auto& c : cases) {
        const auto actual = remote_authorization(*c.selection, c.client_value);
        EXPECT_EQ(actual.authorization, c.expected.authorization) << testing::PrintToString(c.client_value);
        EXPECT_EQ(actual.source, c.expected.source) << testing::PrintToString(c.client_value);
    }
}

}  // namespace
}  // namespace kestrune::routing
