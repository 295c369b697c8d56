// The configuration reader turns any text into a configuration or a
// ConfigError: no exception escapes, and whatever it accepts can be validated
// and routed with.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "config/config.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using kestrune::config::Config;
    using kestrune::config::ConfigError;
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto parsed = Config::parse(text);
    if (const auto* error = std::get_if<ConfigError>(&parsed)) {
        FUZZ_CHECK(!error->display().empty(), "a refusal names its fault");
        return 0;
    }
    const Config& config = std::get<Config>(parsed);
    (void)config.validate();
    for (const auto& profile : config.api_key_profiles) {
        const auto* found = config.find_profile(profile.key);
        FUZZ_CHECK(found != nullptr && found->key == profile.key,
                   "a profile's own key finds a profile with that key");
        (void)config.resolve_upstream("any-model", profile.key);
    }
    for (const auto& upstream : config.upstreams) {
        for (const auto& model : upstream.models) {
            (void)config.resolve_upstream(model, std::nullopt);
        }
    }
    (void)config.resolve_upstream("", std::nullopt);
    return 0;
}
