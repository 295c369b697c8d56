#include "logging/filter.h"

#include <gtest/gtest.h>

namespace kestrune::logging {
namespace {

struct EnabledCase {
    std::string_view filter;
    std::string_view target;
    Level level;
    bool enabled;
};

void PrintTo(const EnabledCase& c, std::ostream* os) {
    *os << "'" << c.filter << "' " << c.target << " " << level_name(c.level);
}

class FilterEnabled : public ::testing::TestWithParam<EnabledCase> {};

TEST_P(FilterEnabled, DecidesByMostSpecificTarget) {
    const auto& c = GetParam();
    const auto filter = Filter::parse(c.filter);
    ASSERT_TRUE(filter.has_value()) << c.filter;
    EXPECT_EQ(filter->enabled(c.target, c.level), c.enabled)
        << "filter '" << c.filter << "' target '" << c.target << "' level " << level_name(c.level);
}

INSTANTIATE_TEST_SUITE_P(
    Directives, FilterEnabled,
    ::testing::Values(
        // A bare level applies to every target, the service's and any library's.
        EnabledCase{"info", "kestrune", Level::Info, true},
        EnabledCase{"info", "kestrune", Level::Debug, false},
        EnabledCase{"info", "kestrune::server", Level::Error, true},
        EnabledCase{"info", "hyper", Level::Info, true}, EnabledCase{"INFO", "kestrune", Level::Info, true},
        EnabledCase{"Debug", "kestrune", Level::Debug, true},
        EnabledCase{"debug", "kestrune", Level::Trace, false},
        EnabledCase{"trace", "kestrune", Level::Trace, true},
        EnabledCase{"warn", "kestrune", Level::Info, false},
        EnabledCase{"error", "kestrune", Level::Warn, false},
        EnabledCase{"off", "kestrune", Level::Error, false},
        // Digits count verbosity: 0 off ... 5 trace.
        EnabledCase{"4", "kestrune", Level::Debug, true}, EnabledCase{"4", "kestrune", Level::Trace, false},
        EnabledCase{"kestrune=1", "kestrune", Level::Warn, false},
        EnabledCase{"0", "kestrune", Level::Error, false},
        // Directives only: targets nobody named are off.
        EnabledCase{"kestrune::server=debug", "kestrune::server", Level::Debug, true},
        EnabledCase{"kestrune::server=debug", "kestrune::server", Level::Trace, false},
        EnabledCase{"kestrune::server=debug", "kestrune", Level::Error, false},
        EnabledCase{"kestrune::server=debug", "kestrune::config", Level::Error, false},
        // A target covers the targets below it, on "::" boundaries only.
        EnabledCase{"kestrune=warn", "kestrune::config", Level::Warn, true},
        EnabledCase{"kestrune=warn", "kestrune::config", Level::Info, false},
        EnabledCase{"kestrune=info", "kestrunex", Level::Error, false},
        EnabledCase{"kestrune::serv=trace", "kestrune::server", Level::Error, false},
        // The longest matching target wins, even when it is the stricter one.
        EnabledCase{"debug,kestrune::server=warn", "kestrune::server", Level::Info, false},
        EnabledCase{"debug,kestrune::server=warn", "kestrune", Level::Debug, true},
        EnabledCase{"kestrune=warn,kestrune::server=trace", "kestrune::server", Level::Trace, true},
        EnabledCase{"kestrune::server=trace,kestrune=warn", "kestrune::config", Level::Info, false},
        // A bare word that is no level names a target, enabled at every level.
        EnabledCase{"loud", "loud", Level::Trace, true},
        EnabledCase{"loud", "loud::inner", Level::Trace, true},
        EnabledCase{"loud", "kestrune", Level::Error, false},
        EnabledCase{"kestrune=", "kestrune", Level::Trace, true},
        // Later directives replace earlier ones for the same target.
        EnabledCase{"kestrune=debug,kestrune=error", "kestrune", Level::Warn, false},
        EnabledCase{"info,warn", "kestrune", Level::Info, false},
        // Empty pieces are skipped; an empty filter lets nothing through.
        EnabledCase{",,info,", "kestrune", Level::Info, true},
        EnabledCase{"", "kestrune", Level::Error, false},
        // Span directives are accepted but no line is inside a span.
        EnabledCase{"[request]=trace,info", "kestrune", Level::Debug, false},
        EnabledCase{"kestrune[request]=trace", "kestrune", Level::Error, false}));

TEST(FilterParse, RefusesWhatIsNoDirective) {
    for (const std::string_view text :
         {"kestrune=loud", "=debug", "kestrune = debug", " info", "info ", "kestrune=info=debug", "a b",
          "kestrune[request", "kestrune=6", "kestrune/x", "info,kestrune=verbose"}) {
        EXPECT_FALSE(Filter::parse(text).has_value()) << text;
    }
}

TEST(FilterThreshold, GivesTheLeastSevereLevelThatPasses) {
    const auto filter = Filter::parse("warn,kestrune::server=debug,kestrune::config=off");
    ASSERT_TRUE(filter.has_value());
    EXPECT_EQ(filter->threshold("kestrune::server"), Level::Debug);
    EXPECT_EQ(filter->threshold("kestrune::server::h2"), Level::Debug);
    EXPECT_EQ(filter->threshold("kestrune::config"), Level::Off);
    EXPECT_EQ(filter->threshold("kestrune"), Level::Warn);
}

}  // namespace
}  // namespace kestrune::logging
