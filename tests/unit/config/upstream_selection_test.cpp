/*
 * Tests how Config picks an upstream for a model and an optional API token. A token that matches a
 * profile limits the choice to that profile's chain of upstream names. Without a matching profile,
 * the upstream whose model list contains the model wins. Otherwise the server's upstream_url is
 * used, with no key and no agent. find_profile is also checked: the first profile holding a token
 * wins, and tokens must match whole.
 */
#include <gtest/gtest.h>

#include "config/config.h"

namespace kestrune::config {
namespace {

Config two_upstreams_and_profiles() {
    Config config;
    config.server.upstream_url = "https://default/v1";
    // Each entry's url, optional key and optional agent come back as the three fields of
    // UpstreamSelection, as the expectations below show; the last field is the model list that the
    // model road searches.
    config.upstreams = {
        {"a", "https://a/v1", "key-a", "agent-a", {"ma"}},
        {"b", "https://b/v1", std::nullopt, "agent-b", {"mb"}},
        {"c", "https://c/v1", "key-c", std::nullopt, {"mc"}},
        {"local", "http://127.0.0.1:11434/v1", std::nullopt, std::nullopt, {"ml"}},
    };
    // "twin" reuses token "tok-ab" so the first-match rule of find_profile can be seen, and
    // "ghost" chains to an upstream name that no entry has.
    config.api_key_profiles = {
        {"ab", "tok-ab", {"a", "b"}, false},
        {"empty", "tok-empty", {}, false},
        {"ghost", "tok-ghost", {"nope"}, false},
        {"twin", "tok-ab", {"c"}, true},
    };
    return config;
}

struct SelectionCase {
    const char* model;
    std::optional<std::string> token;
    UpstreamSelection expected;
};

TEST(ResolveUpstream, ProfileRoadThenModelRoad) {
    const Config config = two_upstreams_and_profiles();
    const UpstreamSelection a{"https://a/v1", "key-a", "agent-a"};
    const UpstreamSelection b{"https://b/v1", std::nullopt, "agent-b"};
    const UpstreamSelection c{"https://c/v1", "key-c", std::nullopt};
    const UpstreamSelection fallback{"https://default/v1", std::nullopt, std::nullopt};
    // Worked case: model "mc" with "tok-ab" resolves to chain [a, b], and neither lists "mc". So
    // a, the first candidate, is returned rather than c, which does list it. A profile with an
    // empty chain falls back to the default even though c lists "mc".
    const SelectionCase cases[] = {
        {"mb", std::nullopt, b},                                  // model road: second entry
        {"unknown", std::nullopt, fallback},                      // listed nowhere
        {"mb", std::string("no-such-token"), b},                  // unknown token behaves as none
        {"mb", std::string("tok-ab"), b},                         // chain [a, b], b lists the model
        {"mc", std::string("tok-ab"), a},                         // listed outside the chain: first candidate
        {"mc", std::string("tok-empty"), fallback},               // empty chain: default, model map unused
        {"mc", std::string("tok-ghost"), fallback},               // chain names nothing that exists
        {"ml", std::nullopt, {"http://127.0.0.1:11434/v1", std::nullopt, std::nullopt}},
    };
    for (const auto& c : cases) {
        // The model name is streamed into the failure message so a failing row can be identified.
        EXPECT_EQ(config.resolve_upstream(c.model, c.token), c.expected) << c.model;
    }
}

TEST(ResolveUpstream, FirstProfileWithTheKeyDecides) {
    const Config config = two_upstreams_and_profiles();
    // "tok-ab" belongs to both "ab" and "twin"; "ab" comes first in the list and is returned.
    const ApiKeyProfile* profile = config.find_profile(std::string("tok-ab"));
    ASSERT_NE(profile, nullptr);
    EXPECT_EQ(profile->name, "ab");
    EXPECT_EQ(config.find_profile(std::nullopt), nullptr);
    // "tok-a" is a prefix of "tok-ab" and still finds nothing.
    EXPECT_EQ(config.find_profile(std::string("tok-a")), nullptr);  // whole-token comparison
}

}  // namespace
}  // namespace kestrune::config
