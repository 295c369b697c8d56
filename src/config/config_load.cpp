/*
 * Finds, reads and checks the configuration. load tries the given path, then config/default.yaml,
 * then config.yaml in the user's config directory. load_from_file reads the bytes, refuses
 * anything that is not strict UTF-8, parses the text and validates the result. Every failure comes
 * back as a ConfigError inside the returned variant.
 */
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <set>
#include <sstream>

#include "config/config.h"

namespace kestrune::config {
namespace {

namespace fs = std::filesystem;

// The error_code overload makes a path that cannot be examined count as absent instead of
// throwing.
bool path_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

std::string os_error_text(const std::error_code& ec) {
    return fmt::format("{} (os error {})", ec.message(), ec.value());
}

// Validates UTF-8 strictly (no overlongs, no surrogates, nothing past U+10FFFF).
bool is_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        std::uint32_t cp = 0;
        // The lead byte fixes the sequence length. Overlong forms, surrogates and values past
        // U+10FFFF are refused after decoding. For example, C0 80 decodes to 0 with length 2
        // (overlong), ED A0 80 gives 0xD800 (a surrogate), and F4 90 80 80 gives 0x110000 (too
        // large).
        if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text is refused.
        if (i + len > s.size()) {
            return false;
        }
        for (std::size_t k = 1; k < len; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (cc & 0x3F);
        }
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += len;
    }
    return true;
}

std::variant<std::string, ConfigError> read_text(const fs::path& path) {
    std::error_code ec;
    // A directory is reported as is_a_directory before any attempt to open it as a stream.
    if (fs::is_directory(path, ec)) {
        auto dir = std::make_error_code(std::errc::is_a_directory);
        return ConfigError::file_read(dir, os_error_text(dir));
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // errno may still be 0 when the open failed; ENOENT is used in that case so the error
        // always carries a nonzero code.
        std::error_code open_error(errno ? errno : ENOENT, std::generic_category());
        return ConfigError::file_read(open_error, os_error_text(open_error));
    }
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) {
        std::error_code io(EIO, std::generic_category());
        return ConfigError::file_read(io, os_error_text(io));
    }
    std::string text = std::move(buffer).str();
    // Invalid UTF-8 is reported as a FileRead error with a fixed message, not as a parse error.
    if (!is_utf8(text)) {
        return ConfigError::file_read(std::make_error_code(std::errc::illegal_byte_sequence),
                                      "stream did not contain valid UTF-8");
    }
    return text;
}

// XDG_CONFIG_HOME counts only when it is an absolute path. If HOME is unset or empty, the passwd
// entry's home directory is used instead. With neither available there is no user directory, and
// load skips that step.
std::optional<fs::path> user_config_dir() {
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && fs::path(xdg).is_absolute()) {
        return fs::path(xdg) / "kestrune";
    }
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') {
        if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr && *pw->pw_dir) {
            home = pw->pw_dir;
        } else {
            return std::nullopt;
        }
    }
    return fs::path(home) / ".config" / "kestrune";
}

}  // namespace

std::variant<Config, ConfigError> Config::load(const std::string& path) {
    // path_exists is true for a directory too, so load_from_file then reports is_a_directory
    // rather than trying a fallback.
    if (path_exists(path)) {
        return load_from_file(path);
    }
    // The lines that announce a fall-back are written before logging exists and
    // are therefore never seen; they are left out rather than emitted into the void.
    const fs::path fallback = "config/default.yaml";
    if (path_exists(fallback)) {
        return load_from_file(fallback.string());
    }
    if (auto dir = user_config_dir()) {
        fs::path user_file = *dir / "config.yaml";
        if (path_exists(user_file)) {
            return load_from_file(user_file.string());
        }
    }
    // The message names only the path the caller gave, quoted and escaped, not the fallback
    // locations that were also tried.
    return ConfigError::not_found(
        fmt::format("Configuration file not found: {}. Create one from config/default.yaml", quote_debug(path)));
}

std::variant<Config, ConfigError> Config::load_from_file(const std::string& path) {
    auto text = read_text(path);
    if (auto* err = std::get_if<ConfigError>(&text)) {
        return std::move(*err);
    }
    auto parsed = parse(std::get<std::string>(text));
    if (auto* config = std::get_if<Config>(&parsed)) {
        // Validation runs only on a text that parsed, and a parse error is returned as it is. A
        // config that parses but fails validation is returned as that validation error.
        if (auto invalid = config->validate()) {
            return std::move(*invalid);
        }
    }
    return parsed;
}

// The checks run in a fixed order, and the first one that fails is the one reported. seen_models
// holds views into the upstreams' own strings, so a model listed twice is refused whether both
// entries are in one upstream or in two.
std::optional<ConfigError> Config::validate() const {
    if (server.bind.empty()) {
        return ConfigError::validation("server.bind must not be empty");
    }
    if (llm.endpoint.empty()) {
        return ConfigError::validation("llm.endpoint must not be empty");
    }
    // A NaN threshold is neither below 0 nor above 1, so it passes.
    if (routing.confidence_threshold < 0.0f || routing.confidence_threshold > 1.0f) {
        return ConfigError::validation("routing.confidence_threshold must be between 0.0 and 1.0");
    }
    if (image_pipeline.max_dimension == 0) {
        return ConfigError::validation("image_pipeline.max_dimension must be greater than 0");
    }
    if (image_pipeline.jpeg_quality < 1 || image_pipeline.jpeg_quality > 100) {
        return ConfigError::validation("image_pipeline.jpeg_quality must be between 1 and 100");
    }
    std::set<std::string_view> seen_models;
    for (const auto& upstream : upstreams) {
        if (upstream.url.empty()) {
            return ConfigError::validation(fmt::format("upstreams[{}] url must not be empty", upstream.name));
        }
        for (const auto& model : upstream.models) {
            if (!seen_models.insert(model).second) {
                return ConfigError::validation(
                    fmt::format("upstreams: model '{}' is mapped to multiple upstreams", model));
            }
        }
    }
    return std::nullopt;
}

}  // namespace kestrune::config
