/*
 * Tests for reading, validating and locating the configuration. parse_ok and parse_error wrap
 * Config::parse and turn the unexpected alternative into a gtest failure, so each test can inspect
 * values directly. The ConfigRead tests cover defaults for unknown or absent keys, value types,
 * merge keys, error text and the alias expansion budget. ConfigValidate checks that rules report
 * in a fixed order. The ConfigSearch fixture gives each case its own working directory and HOME,
 * so Config::load sees only the files the test writes.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "config/config.h"

namespace kestrune::config {
namespace {

namespace fs = std::filesystem;

// On an error this records a failure and returns a default Config, so the test continues instead
// of throwing from std::get.
Config parse_ok(const std::string& yaml) {
    auto result = Config::parse(yaml);
    if (auto* err = std::get_if<ConfigError>(&result)) {
        ADD_FAILURE() << "unexpected error: " << err->display();
        return {};
    }
    return std::get<Config>(result);
}

// Also requires the Parse variant. When the document parses, the failure is recorded and an empty
// string is returned.
std::string parse_error(const std::string& yaml) {
    auto result = Config::parse(yaml);
    if (auto* err = std::get_if<ConfigError>(&result)) {
        EXPECT_EQ(err->variant(), ConfigError::Variant::Parse);
        return err->payload();
    }
    ADD_FAILURE() << "document parsed but should not have: " << yaml;
    return {};
}

// Unknown keys are ignored at the top level, inside a section and inside list items, and an empty
// document equals the defaults.
TEST(ConfigRead, UnknownKeysEverywhereGiveDefaults) {
    Config config = parse_ok(
        "colour: blue\n"
        "server: {flavour: x}\n"
        "upstreams:\n  - {name: a, url: http://a, extra: 1}\n");
    Config expected;
    // Only name and url are given; the three later fields stay unset or empty.
    expected.upstreams.push_back({"a", "http://a", std::nullopt, std::nullopt, {}});
    EXPECT_EQ(config, expected);
    EXPECT_FALSE(config.validate().has_value());
    EXPECT_EQ(parse_ok("only_unknown: 1\n"), Config{});
    EXPECT_EQ(parse_ok(""), Config{});
}

// Setting one server key leaves the rest at their defaults, for example a timeout of 120 and
// sanitize_tools off.
TEST(ConfigRead, PartialSectionsKeepOtherDefaults) {
    Config config = parse_ok("server:\n  bind: 0.0.0.0:9000\n");
    EXPECT_EQ(config.server.bind, "0.0.0.0:9000");
    EXPECT_EQ(config.server.upstream_url, default_upstream_url());
    EXPECT_EQ(config.server.upstream_timeout_secs, 120u);
    EXPECT_FALSE(config.server.sanitize_tools);
}

// Without a tool_execution section the list defaults to {"rm"}; once the section is present, an
// absent list stays empty.
TEST(ConfigRead, RequireConfirmationDefaultDependsOnSectionPresence) {
    EXPECT_EQ(parse_ok("{}").tool_execution.require_confirmation_for, std::vector<std::string>{"rm"});
    Config with_section = parse_ok("tool_execution:\n  enabled: false\n");
    EXPECT_TRUE(with_section.tool_execution.require_confirmation_for.empty());
    EXPECT_FALSE(with_section.tool_execution.enabled);
    // Misspelt key (final s) is unknown and ignored.
    EXPECT_EQ(parse_ok("tool_execution:\n  command_timeout_secs: 5\n").tool_execution.command_timeout_sec, 30u);
}

// Profiles are read only from the top level, not from inside server.
TEST(ConfigRead, ProfilesInsideServerAreIgnored) {
    Config config = parse_ok("server:\n  api_key_profiles:\n    - {name: a, key: k, chain: []}\n");
    EXPECT_TRUE(config.api_key_profiles.empty());
}

// Shows that an integer is accepted for a float, that ".nan" reads as NaN and still passes
// validate, and that an explicit empty api_key is kept as "" rather than unset.
TEST(ConfigRead, ReadsEveryKindOfValue) {
    Config config = parse_ok(R"(
llm:
  max_context: 4096
  temperature: 1
  top_k: 7
routing:
  fast_local_intents: [shell]
  confidence_threshold: .nan
image_pipeline:
  jpeg_quality: 100
logging:
  file: proxy.log
upstreams:
  - name: a
    url: https://a/v1
    api_key: ""
    user_agent: agent/1
    models: [m1, m2]
api_key_profiles:
  - name: p
    key: secret
    chain: [a]
    skip_intent_classification: true
)");
    EXPECT_EQ(config.llm.max_context, 4096u);
    EXPECT_FLOAT_EQ(config.llm.temperature, 1.0f);
    EXPECT_EQ(config.llm.top_k, 7u);
    EXPECT_EQ(config.routing.fast_local_intents, std::vector<std::string>{"shell"});
    EXPECT_TRUE(std::isnan(config.routing.confidence_threshold));
    EXPECT_EQ(config.image_pipeline.jpeg_quality, 100);
    EXPECT_EQ(config.logging.file, "proxy.log");
    ASSERT_EQ(config.upstreams.size(), 1u);
    EXPECT_EQ(config.upstreams[0].api_key, "");
    EXPECT_EQ(config.upstreams[0].user_agent, "agent/1");
    EXPECT_EQ(config.upstreams[0].models, (std::vector<std::string>{"m1", "m2"}));
    ASSERT_EQ(config.api_key_profiles.size(), 1u);
    EXPECT_TRUE(config.api_key_profiles[0].skip_intent_classification);
    EXPECT_FALSE(config.validate().has_value());
}

// `<<` pulls in the keys of the anchored mapping. The anchor holder `base` is itself an unknown
// top-level key and is ignored.
TEST(ConfigRead, MergeKeysBringAnchoredValues) {
    Config config = parse_ok(R"(
base: &base
  model: merged-model
  max_context: 2048
llm:
  <<: *base
  max_context: 1024
)");
    EXPECT_EQ(config.llm.model, "merged-model");
    EXPECT_EQ(config.llm.max_context, 1024u);  // a key written in place wins over the merged one
}

struct ErrorCase {
    const char* yaml;
    const char* expected_prefix;
};

// Each message must start with its prefix and also contain a " at line " location. Paths read as
// section.field for scalar faults, section[index] for list items and the bare section for
// mapping-level faults. The last case, an unclosed flow sequence, has an empty prefix, so only the
// location is checked.
TEST(ConfigRead, FaultsAreParseErrorsNamingTheFault) {
    const ErrorCase cases[] = {
        {"server:\n  bind: a\n  bind: b\n", "server: duplicate field `bind`"},
        {"upstreams:\n  - {name: a}\n", "upstreams[0]: missing field `url`"},
        {"api_key_profiles:\n  - {name: a, key: k}\n", "api_key_profiles[0]: missing field `chain`"},
        {"image_pipeline:\n  jpeg_quality: 300\n", "image_pipeline.jpeg_quality: invalid value: integer `300`, expected u8"},
        {"server:\n  upstream_timeout_secs: -1\n", "server.upstream_timeout_secs: invalid value: integer `-1`, expected u64"},
        {"server:\n  upstream_timeout_secs: soon\n", "server.upstream_timeout_secs: invalid type: string \"soon\", expected u64"},
        {"server:\n  sanitize_tools: maybe\n", "server.sanitize_tools: invalid type: string \"maybe\", expected a boolean"},
        {"routing:\n  fast_local_intents: SHELL\n", "routing.fast_local_intents: invalid type: string \"SHELL\", expected a sequence"},
        {"server: [1, 2]\n", "server: invalid type: sequence, expected struct ServerConfig"},
        {"server: {bind: [oops\n", ""},
    };
    for (const auto& c : cases) {
        std::string message = parse_error(c.yaml);
        EXPECT_EQ(message.rfind(c.expected_prefix, 0), 0u) << c.yaml << " gave: " << message;
        EXPECT_NE(message.find(" at line "), std::string::npos) << message;
    }
}

// Aliases can make a short document cyclic or exponentially large as a tree:
// it is refused once the walk passes its node budget, instead of hanging.
TEST(ConfigRead, AliasesThatExpandWithoutBoundAreRefused) {
    // Each l_i holds ten aliases of l_{i-1}, so each level multiplies the expanded leaves by ten:
    // l0 has 10 and l8 has 10^9.
    std::string laughs = "l0: &l0 [a, a, a, a, a, a, a, a, a, a]\n";
    for (int i = 1; i <= 8; ++i) {
        const std::string prev = "*l" + std::to_string(i - 1);
        laughs += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [" + prev;
        for (int j = 1; j < 10; ++j) {
            laughs += ", " + prev;
        }
        laughs += "]\n";
    }
    // In the first case, b's anchor contains *b, which makes a cycle.
    const std::string cases[] = {
        "a: &a [1, 2]\nb: &b [*a, b, *b, *b]\nupstreams: []\n",  // an alias inside its own anchor
        laughs,                                                   // 10^9 nodes as a tree
        laughs + "base: &base {model: m}\nllm:\n  <<: *base\n",  // the same with a merge key to apply
    };
    // All three are refused with the same message, which names the 100000-node budget.
    for (const auto& yaml : cases) {
        const std::string message = parse_error(yaml);
        EXPECT_EQ(message.rfind("document too large once its aliases are expanded (more than 100000 nodes)", 0), 0u)
            << message;
    }
    // Aliases used within reason still read.
    EXPECT_EQ(parse_ok("m: &m [x, y]\nupstreams:\n  - {name: a, url: u, models: *m}\n  - {name: b, url: v, "
                       "models: *m}\n")
                  .upstreams[1]
                  .models,
              (std::vector<std::string>{"x", "y"}));
}

struct ValidationCase {
    const char* yaml;
    const char* message;  // nullptr: valid
};

// validate reports only the first broken rule, and several cases break two rules to pin the order.
// Case 1 has an empty bind and an empty endpoint and reports bind. In case 2 the bind ' ' passes,
// since only empty is refused, so the endpoint is reported. The threshold bounds 0.0 and 1.0 are
// inclusive. Upstreams are walked in order, checking each one's url and then its models against
// those already seen: in case 9, b's empty url comes before its repeated m, while in case 11 a's
// own [m, m] is caught first. Model names are case-sensitive, so m and M are distinct.
TEST(ConfigValidate, RulesInOrder) {
    const ValidationCase cases[] = {
        {"server: {bind: ''}\nllm: {endpoint: ''}\n", "server.bind must not be empty"},
        {"server: {bind: ' '}\nllm: {endpoint: ''}\n", "llm.endpoint must not be empty"},
        {"routing: {confidence_threshold: 1.0}\n", nullptr},
        {"routing: {confidence_threshold: 0.0}\n", nullptr},
        {"routing: {confidence_threshold: 1.01}\n", "routing.confidence_threshold must be between 0.0 and 1.0"},
        {"routing: {confidence_threshold: -0.1}\n", "routing.confidence_threshold must be between 0.0 and 1.0"},
        {"image_pipeline: {max_dimension: 0, jpeg_quality: 0}\n", "image_pipeline.max_dimension must be greater than 0"},
        {"image_pipeline: {jpeg_quality: 0}\n", "image_pipeline.jpeg_quality must be between 1 and 100"},
        {"upstreams:\n  - {name: a, url: x, models: [m]}\n  - {name: b, url: '', models: [m]}\n",
         "upstreams[b] url must not be empty"},
        {"upstreams:\n  - {name: a, url: x, models: [m]}\n  - {name: b, url: y, models: [m]}\n",
         "upstreams: model 'm' is mapped to multiple upstreams"},
        {"upstreams:\n  - {name: a, url: x, models: [m, m]}\n  - {name: b, url: ''}\n",
         "upstreams: model 'm' is mapped to multiple upstreams"},
        {"upstreams:\n  - {name: a, url: x, models: [m, M]}\n", nullptr},
    };
    for (const auto& c : cases) {
        Config config = parse_ok(c.yaml);
        auto err = config.validate();
        if (c.message == nullptr) {
            EXPECT_FALSE(err.has_value()) << c.yaml << " gave " << err->display();
        } else {
            ASSERT_TRUE(err.has_value()) << c.yaml;
            EXPECT_EQ(err->variant(), ConfigError::Variant::Validation);
            EXPECT_EQ(err->payload(), c.message) << c.yaml;
        }
    }
}

// Runs each case in a fresh working directory with a fresh home.
class ConfigSearch : public ::testing::Test {
protected:
    // The root path includes the process id and the test name so runs and cases never share a
    // directory, and remove_all clears leftovers from an earlier run. HOME is pointed at a fresh
    // directory and XDG_CONFIG_HOME is unset, so the user-directory lookup lands under root_.
    void SetUp() override {
        root_ = fs::temp_directory_path() /
                ("kestrune-config-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "work");
        fs::create_directories(root_ / "home");
        old_cwd_ = fs::current_path();
        fs::current_path(root_ / "work");
        save("HOME", old_home_);
        save("XDG_CONFIG_HOME", old_xdg_);
        setenv("HOME", (root_ / "home").c_str(), 1);
        unsetenv("XDG_CONFIG_HOME");
    }
    // The working directory is restored before root_ is removed, because the working directory
    // lies inside it. Each variable returns to its saved value, or is unset if it was absent.
    void TearDown() override {
        fs::current_path(old_cwd_);
        restore("HOME", old_home_);
        restore("XDG_CONFIG_HOME", old_xdg_);
        fs::remove_all(root_);
    }
    static void save(const char* name, std::optional<std::string>& slot) {
        if (const char* v = std::getenv(name)) {
            slot = v;
        }
    }
    static void restore(const char* name, const std::optional<std::string>& slot) {
        if (slot) {
            setenv(name, slot->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
    // The temporary ofstream flushes and closes at the end of the statement, so the file is
    // complete before load reads it.
    static void write(const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }

    fs::path root_;
    fs::path old_cwd_;
    std::optional<std::string> old_home_, old_xdg_;
};

// Each file written adds a candidate with higher priority than the ones before, and every load
// picks the newest winner: the user directory, then config/default.yaml under the working
// directory, then the given path.
TEST_F(ConfigSearch, OrderGivenThenDefaultThenUserDirectory) {
    write(root_ / "home/.config/kestrune/config.yaml", "llm: {model: from-user}\n");
    auto user = Config::load("kestrune.yaml");
    ASSERT_TRUE(std::holds_alternative<Config>(user));
    EXPECT_EQ(std::get<Config>(user).llm.model, "from-user");

    write(root_ / "work/config/default.yaml", "llm: {model: from-default}\n");
    EXPECT_EQ(std::get<Config>(Config::load("kestrune.yaml")).llm.model, "from-default");

    write(root_ / "work/kestrune.yaml", "llm: {model: given}\n");
    EXPECT_EQ(std::get<Config>(Config::load("kestrune.yaml")).llm.model, "given");
}

// Only the XDG directory holds a file and the given path is missing, so the value can come only
// from there.
TEST_F(ConfigSearch, XdgConfigHomeWinsWhenAbsolute) {
    write(root_ / "xdg/kestrune/config.yaml", "llm: {model: from-xdg}\n");
    setenv("XDG_CONFIG_HOME", (root_ / "xdg").c_str(), 1);
    EXPECT_EQ(std::get<Config>(Config::load("missing.yaml")).llm.model, "from-xdg");
}

// display prefixes the payload with the error's own text, which is why the words appear twice.
// debug shows the variant name followed by the quoted, escaped payload.
TEST_F(ConfigSearch, NothingFoundNamesTheGivenPath) {
    auto result = Config::load("kestrune.yaml");
    ASSERT_TRUE(std::holds_alternative<ConfigError>(result));
    const auto& err = std::get<ConfigError>(result);
    EXPECT_EQ(err.variant(), ConfigError::Variant::NotFound);
    EXPECT_EQ(err.display(),
              "Configuration file not found: Configuration file not found: \"kestrune.yaml\". Create one from "
              "config/default.yaml");
    EXPECT_EQ(err.debug(),
              "NotFound(\"Configuration file not found: \\\"kestrune.yaml\\\". Create one from "
              "config/default.yaml\")");
}

// An existing given path decides the outcome even when it fails, so the valid default.yaml is
// never used. A directory gives FileRead, a file that breaks a rule gives Validation (load also
// validates), and the latin1 file gives FileRead.
TEST_F(ConfigSearch, FirstExistingCandidateDecidesEvenWhenBroken) {
    write(root_ / "work/config/default.yaml", "llm: {model: fine}\n");
    fs::create_directories(root_ / "work/adir");
    auto dir = Config::load("adir");
    ASSERT_TRUE(std::holds_alternative<ConfigError>(dir));
    EXPECT_EQ(std::get<ConfigError>(dir).variant(), ConfigError::Variant::FileRead);

    write(root_ / "work/bad.yaml", "image_pipeline: {jpeg_quality: 0}\n");
    auto invalid = Config::load("bad.yaml");
    ASSERT_TRUE(std::holds_alternative<ConfigError>(invalid));
    EXPECT_EQ(std::get<ConfigError>(invalid).debug(),
              "Validation(\"image_pipeline.jpeg_quality must be between 1 and 100\")");

    write(root_ / "work/latin1.yaml", "llm: {model: caf\xe9}\n");
    auto bytes = Config::load("latin1.yaml");
    ASSERT_TRUE(std::holds_alternative<ConfigError>(bytes));
    EXPECT_EQ(std::get<ConfigError>(bytes).variant(), ConfigError::Variant::FileRead);
}

// The bundled file must parse to exactly Config{}, so changing either the file or the built-in
// defaults alone fails this test.
TEST(ConfigDefaultFile, BundledDefaultEqualsBuiltInDefaults) {
    auto result = Config::load_from_file(std::string(KESTRUNE_SOURCE_DIR) + "/config/default.yaml");
    ASSERT_TRUE(std::holds_alternative<Config>(result)) << std::get<ConfigError>(result).display();
    EXPECT_EQ(std::get<Config>(result), Config{});
}

}  // namespace
}  // namespace kestrune::config
