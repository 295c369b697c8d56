// Reads the YAML document into Config. yaml-cpp keeps duplicate keys and does
// not apply `<<` merge keys, so this reader detects the first and resolves the
// second itself. Faults are thrown as ReadFailure inside this file only and
// become a ConfigError at parse()'s edge.
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fmt/format.h>
#include <limits>
#include <regex>

#include "config/config.h"

namespace kestrune::config {
namespace {

// This type is thrown only within this file and caught in Config::parse. It does not derive from
// std::exception, so only that catch sees it.
struct ReadFailure {
    std::string message;
};

// YAML marks count from zero and are shown counting from one. A node without a mark adds no
// position to the message.
std::string position(const YAML::Node& node) {
    const YAML::Mark mark = node.Mark();
    if (mark.is_null()) {
        return {};
    }
    return fmt::format(" at line {} column {}", mark.line + 1, mark.column + 1);
}

[[noreturn]] void fail(const std::string& path, const std::string& message, const YAML::Node& at) {
    std::string text = path.empty() ? message : path + ": " + message;
    throw ReadFailure{text + position(at)};
}

// yaml-cpp gives unquoted scalars the non-specific tag "?". A quoted 'null', 'true' or '12' is
// therefore not plain and is read as a string.
bool is_plain(const YAML::Node& node) { return node.Tag() == "?"; }

// A missing value, ~, the three spellings of null, and an empty plain scalar all count as null. A
// quoted "" is an empty string, not null.
bool is_null_scalar(const YAML::Node& node) {
    if (node.IsNull()) {
        return true;
    }
    if (!node.IsScalar() || !is_plain(node)) {
        return false;
    }
    const std::string& s = node.Scalar();
    return s == "~" || s == "null" || s == "Null" || s == "NULL" || s.empty();
}

// How a node shows in "invalid type" messages.
std::string unexpected(const YAML::Node& node) {
    // Null is checked first, so an empty plain scalar is called a unit value rather than a string.
    if (is_null_scalar(node)) {
        return "unit value";
    }
    if (node.IsSequence()) {
        return "sequence";
    }
    if (node.IsMap()) {
        return "map";
    }
    const std::string& s = node.Scalar();
    if (is_plain(node)) {
        if (s == "true" || s == "false" || s == "True" || s == "False" || s == "TRUE" || s == "FALSE") {
            return fmt::format("boolean `{}`", s);
        }
        // The patterns are compiled once per process. For example, "+12" shows as an integer,
        // "1.5e3" and ".5" as floating point, and "0x10" falls through to a quoted string.
        static const std::regex int_re("[-+]?[0-9]+");
        static const std::regex float_re("[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?");
        if (std::regex_match(s, int_re)) {
            return fmt::format("integer `{}`", s);
        }
        if (std::regex_match(s, float_re)) {
            return fmt::format("floating point `{}`", s);
        }
    }
    return "string " + quote_debug(s);
}

[[noreturn]] void invalid_type(const std::string& path, const YAML::Node& node, const char* expected) {
    fail(path, fmt::format("invalid type: {}, expected {}", unexpected(node), expected), node);
}

// Any non-null scalar is taken as text, so a plain 8080 or true reads as "8080" or "true". A null,
// a sequence or a map fails with "expected a string".
std::string read_string(const std::string& path, const YAML::Node& node) {
    if (!node.IsScalar() || is_null_scalar(node)) {
        invalid_type(path, node, "a string");
    }
    return node.Scalar();
}

// Only these six plain spellings are accepted. "yes", "on" or a quoted "true" fails as an invalid
// type.
bool read_bool(const std::string& path, const YAML::Node& node) {
    if (node.IsScalar() && is_plain(node)) {
        const std::string& s = node.Scalar();
        if (s == "true" || s == "True" || s == "TRUE") {
            return true;
        }
        if (s == "false" || s == "False" || s == "FALSE") {
            return false;
        }
    }
    invalid_type(path, node, "a boolean");
}

// The sign is stripped first, then a 0x or 0o prefix, and the remaining digits must all be
// consumed. For example, "0x1F" gives 31, "-0" gives 0, "-5" and "256" (for u8) are invalid
// values, and "1_000", "+" or "0x" alone are invalid types.
template <typename T>
T read_unsigned(const std::string& path, const YAML::Node& node, const char* type_name) {
    if (!node.IsScalar() || !is_plain(node)) {
        invalid_type(path, node, type_name);
    }
    std::string s = node.Scalar();
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.erase(0, 1);
    }
    int base = 10;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o')) {
        base = s[1] == 'x' ? 16 : 8;
        s.erase(0, 2);
    }
    unsigned long long value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, base);
    // On overflow from_chars still consumes every digit, so an over-long number passes this check
    // and is caught as out of range below.
    if (s.empty() || end != s.data() + s.size()) {
        invalid_type(path, node, type_name);
    }
    // The sign is judged before the range, so "-99999999999999999999" is refused as negative.
    if (negative && value != 0) {
        fail(path, fmt::format("invalid value: integer `{}`, expected {}", node.Scalar(), type_name), node);
    }
    if (ec == std::errc::result_out_of_range || value > std::numeric_limits<T>::max()) {
        fail(path, fmt::format("invalid value: integer `{}`, expected {}", node.Scalar(), type_name), node);
    }
    return static_cast<T>(value);
}

// YAML's .nan and .inf spellings give NaN and infinities. Anything else must be a plain decimal,
// so hex floats and "1,5" are refused. strtof then rounds, and a value beyond float's range, such
// as 1e50, becomes infinity.
float read_float(const std::string& path, const YAML::Node& node) {
    if (!node.IsScalar() || !is_plain(node)) {
        invalid_type(path, node, "f32");
    }
    const std::string& s = node.Scalar();
    if (s == ".nan" || s == ".NaN" || s == ".NAN") {
        return std::numeric_limits<float>::quiet_NaN();
    }
    if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "+.Inf" || s == "+.INF") {
        return std::numeric_limits<float>::infinity();
    }
    if (s == "-.inf" || s == "-.Inf" || s == "-.INF") {
        return -std::numeric_limits<float>::infinity();
    }
    static const std::regex number_re("[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?");
    if (!std::regex_match(s, number_re)) {
        invalid_type(path, node, "f32");
    }
    return std::strtof(s.c_str(), nullptr);
}

// Each element is read with its own path, such as "routing.local_only_intents[2]", so a bad item
// is named precisely.
std::vector<std::string> read_strings(const std::string& path, const YAML::Node& node) {
    if (!node.IsSequence()) {
        invalid_type(path, node, "a sequence");
    }
    std::vector<std::string> out;
    out.reserve(node.size());
    for (std::size_t i = 0; i < node.size(); ++i) {
        out.push_back(read_string(fmt::format("{}[{}]", path, i), node[i]));
    }
    return out;
}

// Gives the known keys of one mapping: each at most once, required ones present.
class MapReader {
public:
    // A null node is allowed and behaves as an empty mapping, so a section written with no body
    // keeps its defaults. Anything else that is not a mapping fails, naming the expected struct.
    MapReader(std::string path, const YAML::Node& node, const char* what) : path_(std::move(path)), node_(node) {
        if (!node.IsMap() && !is_null_scalar(node)) {
            invalid_type(path_, node, what);
        }
    }

    // The value of a known key, if the mapping has it.
    std::optional<YAML::Node> get(const char* key) const {
        // Every pair is scanned even after a match, so a repeated key fails as a duplicate. Keys
        // that are not scalars, and unknown keys, are passed over without error.
        std::optional<YAML::Node> found;
        if (!node_.IsMap()) {
            return found;
        }
        for (const auto& pair : node_) {
            if (pair.first.IsScalar() && pair.first.Scalar() == key) {
                if (found) {
                    fail(path_, fmt::format("duplicate field `{}`", key), pair.first);
                }
                found = pair.second;
            }
        }
        return found;
    }

    // On a null mapping every required key is missing, so "upstreams: [~]" fails with
    // "upstreams[0]: missing field `name`".
    YAML::Node require(const char* key) const {
        auto value = get(key);
        if (!value) {
            fail(path_, fmt::format("missing field `{}`", key), node_);
        }
        return *value;
    }

    // The path grows as the reader descends, for example "server.bind" or "upstreams[0].url"; at
    // the root the key stands alone.
    std::string child(const char* key) const { return path_.empty() ? key : path_ + "." + key; }

    void text(const char* key, std::string& out) const {
        if (auto v = get(key)) {
            out = read_string(child(key), *v);
        }
    }
    // An explicit null clears any default, while an absent key leaves the field as it was.
    void optional_text(const char* key, std::optional<std::string>& out) const {
        if (auto v = get(key)) {
            if (is_null_scalar(*v)) {
                out.reset();
            } else {
                out = read_string(child(key), *v);
            }
        }
    }
    void flag(const char* key, bool& out) const {
        if (auto v = get(key)) {
            out = read_bool(child(key), *v);
        }
    }
    void u64(const char* key, std::uint64_t& out) const {
        if (auto v = get(key)) {
            out = read_unsigned<std::uint64_t>(child(key), *v, "u64");
        }
    }
    void u32(const char* key, std::uint32_t& out) const {
        if (auto v = get(key)) {
            out = read_unsigned<std::uint32_t>(child(key), *v, "u32");
        }
    }
    void u8(const char* key, std::uint8_t& out) const {
        if (auto v = get(key)) {
            out = read_unsigned<std::uint8_t>(child(key), *v, "u8");
        }
    }
    void f32(const char* key, float& out) const {
        if (auto v = get(key)) {
            out = read_float(child(key), *v);
        }
    }
    void texts(const char* key, std::vector<std::string>& out) const {
        if (auto v = get(key)) {
            out = read_strings(child(key), *v);
        }
    }

private:
    std::string path_;
    YAML::Node node_;
};

// Every section reader starts from its struct's defaults and overwrites only the keys that are
// present. Unknown keys are ignored.
ServerConfig read_server(const MapReader& m) {
    ServerConfig c;
    m.text("bind", c.bind);
    m.text("upstream_url", c.upstream_url);
    m.u64("upstream_timeout_secs", c.upstream_timeout_secs);
    m.flag("sanitize_tools", c.sanitize_tools);
    return c;
}

LlmConfig read_llm(const MapReader& m) {
    LlmConfig c;
    m.text("endpoint", c.endpoint);
    m.text("model", c.model);
    m.u64("max_context", c.max_context);
    m.f32("temperature", c.temperature);
    m.f32("top_p", c.top_p);
    m.u32("top_k", c.top_k);
    m.f32("repeat_penalty", c.repeat_penalty);
    m.u64("timeout_secs", c.timeout_secs);
    return c;
}

RoutingConfig read_routing(const MapReader& m) {
    RoutingConfig c;
    m.texts("local_only_intents", c.local_only_intents);
    m.texts("remote_only_intents", c.remote_only_intents);
    m.texts("fast_local_intents", c.fast_local_intents);
    m.f32("confidence_threshold", c.confidence_threshold);
    m.flag("uncertain_fallback_to_remote", c.uncertain_fallback_to_remote);
    return c;
}

TextCompressionConfig read_text_compression(const MapReader& m) {
    TextCompressionConfig c;
    m.u64("max_files_in_listing", c.max_files_in_listing);
    m.u64("max_lines_per_file", c.max_lines_per_file);
    m.u64("max_diff_hunks", c.max_diff_hunks);
    m.flag("include_file_sizes", c.include_file_sizes);
    m.flag("include_timestamps", c.include_timestamps);
    return c;
}

ImagePipelineConfig read_image_pipeline(const MapReader& m) {
    ImagePipelineConfig c;
    m.flag("enabled", c.enabled);
    m.u32("max_dimension", c.max_dimension);
    m.u8("jpeg_quality", c.jpeg_quality);
    m.flag("strip_metadata", c.strip_metadata);
    m.text("ocr_engine", c.ocr_engine);
    m.f32("ocr_fallback_threshold", c.ocr_fallback_threshold);
    m.u32("vision_caption_max_tokens", c.vision_caption_max_tokens);
    m.flag("drop_decorative", c.drop_decorative);
    m.texts("allowed_extensions", c.allowed_extensions);
    m.texts("ignored_directories", c.ignored_directories);
    return c;
}

ToolExecutionConfig read_tool_execution(const MapReader& m) {
    ToolExecutionConfig c;
    // A present section that leaves the list out asks for no confirmations.
    c.require_confirmation_for.clear();
    m.flag("enabled", c.enabled);
    m.texts("allowed_commands", c.allowed_commands);
    m.u64("command_timeout_sec", c.command_timeout_sec);
    m.u64("max_output_bytes", c.max_output_bytes);
    m.texts("require_confirmation_for", c.require_confirmation_for);
    return c;
}

CacheConfig read_cache(const MapReader& m) {
    CacheConfig c;
    m.flag("enabled", c.enabled);
    m.u64("ttl_minutes", c.ttl_minutes);
    m.f32("similarity_threshold", c.similarity_threshold);
    m.flag("image_hash_cache", c.image_hash_cache);
    m.text("cache_dir", c.cache_dir);
    return c;
}

LoggingConfig read_logging(const MapReader& m) {
    LoggingConfig c;
    m.text("level", c.level);
    m.text("format", c.format);
    m.optional_text("file", c.file);
    m.flag("include_request_id", c.include_request_id);
    return c;
}

// name and url must be present; api_key and user_agent may be absent or null.
UpstreamConfig read_upstream(const MapReader& m) {
    UpstreamConfig c;
    c.name = read_string(m.child("name"), m.require("name"));
    c.url = read_string(m.child("url"), m.require("url"));
    m.optional_text("api_key", c.api_key);
    m.optional_text("user_agent", c.user_agent);
    m.texts("models", c.models);
    return c;
}

// chain is required and must be a sequence of strings; skip_intent_classification keeps its
// default when absent.
ApiKeyProfile read_profile(const MapReader& m) {
    ApiKeyProfile c;
    c.name = read_string(m.child("name"), m.require("name"));
    c.key = read_string(m.child("key"), m.require("key"));
    c.chain = read_strings(m.child("chain"), m.require("chain"));
    m.flag("skip_intent_classification", c.skip_intent_classification);
    return c;
}

// Each entry must be a mapping or null, and an entry's errors carry its index, for example
// "api_key_profiles[1].key".
template <typename T, typename ReadEntry>
std::vector<T> read_list(const std::string& path, const YAML::Node& node, const char* what, ReadEntry read_entry) {
    if (!node.IsSequence()) {
        invalid_type(path, node, "a sequence");
    }
    std::vector<T> out;
    for (std::size_t i = 0; i < node.size(); ++i) {
        std::string entry_path = fmt::format("{}[{}]", path, i);
        out.push_back(read_entry(MapReader(entry_path, node[i], what)));
    }
    return out;
}

// A key that is present replaces the whole section with what is read from it. So "tool_execution:"
// with no body yields defaults except an empty require_confirmation_for, because
// read_tool_execution clears that list first.
template <typename T, typename ReadSection>
void section(const MapReader& root, const char* key, const char* what, T& out, ReadSection read_section) {
    if (auto v = root.get(key)) {
        out = read_section(MapReader(key, *v, what));
    }
}

// An empty document or a plain null yields the all-default Config. A root that is a sequence or
// scalar fails as an invalid type for struct Config.
Config read_config(const YAML::Node& doc) {
    Config config;
    if (is_null_scalar(doc)) {
        return config;
    }
    MapReader root("", doc, "struct Config");
    section(root, "server", "struct ServerConfig", config.server, read_server);
    section(root, "llm", "struct LlmConfig", config.llm, read_llm);
    section(root, "routing", "struct RoutingConfig", config.routing, read_routing);
    section(root, "text_compression", "struct TextCompressionConfig", config.text_compression,
            read_text_compression);
    section(root, "image_pipeline", "struct ImagePipelineConfig", config.image_pipeline, read_image_pipeline);
    section(root, "tool_execution", "struct ToolExecutionConfig", config.tool_execution, read_tool_execution);
    section(root, "cache", "struct CacheConfig", config.cache, read_cache);
    section(root, "logging", "struct LoggingConfig", config.logging, read_logging);
    if (auto v = root.get("upstreams")) {
        config.upstreams = read_list<UpstreamConfig>("upstreams", *v, "struct UpstreamConfig", read_upstream);
    }
    if (auto v = root.get("api_key_profiles")) {
        config.api_key_profiles =
            read_list<ApiKeyProfile>("api_key_profiles", *v, "struct ApiKeyProfile", read_profile);
    }
    return config;
}

// Aliases make the document a graph that may be cyclic or exponentially larger
// as a tree than as text; the walks below see it as a tree, so they give up
// after this many nodes instead of running without end.
constexpr std::size_t kMaxExpandedNodes = 100000;

// One budget is shared by both walks in parse, so the nodes visited by the search and the rewrite
// together stay within kMaxExpandedNodes.
class WalkBudget {
public:
    void spend(const YAML::Node& at) {
        if (left_ == 0) {
            fail("", "document too large once its aliases are expanded (more than " +
                         std::to_string(kMaxExpandedNodes) + " nodes)",
                 at);
        }
        --left_;
    }

private:
    std::size_t left_ = kMaxExpandedNodes;
};

// Any scalar key spelled <<, quoted or not, triggers the rewrite, but resolve_merges expands only
// plain ones. Past depth 64 the search stops and treats that branch as having no merge key.
bool has_merge_key(const YAML::Node& node, WalkBudget& budget, int depth = 0) {
    budget.spend(node);
    if (depth > 64) {
        return false;
    }
    if (node.IsMap()) {
        for (const auto& pair : node) {
            if (pair.first.IsScalar() && pair.first.Scalar() == "<<") {
                return true;
            }
            if (has_merge_key(pair.second, budget, depth + 1)) {
                return true;
            }
        }
    } else if (node.IsSequence()) {
        for (const auto& item : node) {
            if (has_merge_key(item, budget, depth + 1)) {
                return true;
            }
        }
    }
    return false;
}

// A deep copy of the tree with every `<<` replaced by the keys of the mapping(s)
// it names that the mapping does not set itself. Explicit keys come first and
// are kept as written, duplicates included, so the reader still sees them.
YAML::Node resolve_merges(const YAML::Node& node, WalkBudget& budget, int depth = 0) {
    budget.spend(node);
    // Unlike the search, the rewrite fails outright past depth 64 instead of giving up quietly.
    if (depth > 64) {
        throw ReadFailure{"merge keys nested too deeply"};
    }
    if (node.IsSequence()) {
        YAML::Node out(YAML::NodeType::Sequence);
        for (const auto& item : node) {
            out.push_back(resolve_merges(item, budget, depth + 1));
        }
        return out;
    }
    if (!node.IsMap()) {
        // Scalars are cloned, so the rewritten tree shares no nodes with the loaded one.
        return YAML::Clone(node);
    }
    YAML::Node out(YAML::NodeType::Map);
    std::vector<YAML::Node> sources;
    std::vector<std::string> explicit_keys;
    for (const auto& pair : node) {
        // Merge sources are only collected at this point; they are applied after every explicit
        // key, so explicit keys always take precedence.
        if (pair.first.IsScalar() && pair.first.Scalar() == "<<" && is_plain(pair.first)) {
            if (pair.second.IsMap()) {
                sources.push_back(pair.second);
            } else if (pair.second.IsSequence()) {
                for (const auto& item : pair.second) {
                    if (!item.IsMap()) {
                        fail("", "expected a mapping for merging", item);
                    }
                    sources.push_back(item);
                }
            } else {
                fail("", "expected a mapping or list of mappings for merging", pair.second);
            }
            continue;
        }
        if (pair.first.IsScalar()) {
            explicit_keys.push_back(pair.first.Scalar());
        }
        // force_insert keeps repeated explicit keys, so MapReader::get still reports them as
        // duplicates.
        out.force_insert(YAML::Clone(pair.first), resolve_merges(pair.second, budget, depth + 1));
    }
    for (const auto& source : sources) {
        // Each source is rewritten first, so merges nested inside an anchored mapping are applied
        // too. Sources are applied in the order listed: with "<<: [*a, *b]" and both setting x, x
        // comes from a.
        YAML::Node merged = resolve_merges(source, budget, depth + 1);
        for (const auto& pair : merged) {
            const std::string& key = pair.first.Scalar();
            if (std::find(explicit_keys.begin(), explicit_keys.end(), key) != explicit_keys.end()) {
                continue;
            }
            // The key is recorded so that a later source cannot add the same key a second time.
            explicit_keys.push_back(key);
            out.force_insert(pair.first, pair.second);
        }
    }
    return out;
}

}  // namespace

// Syntax errors from loading become Parse errors with a one-based line and column. Errors raised
// while reading the tree become Parse errors with the reader's own message.
std::variant<Config, ConfigError> Config::parse(const std::string& yaml_text) {
    YAML::Node doc;
    try {
        doc = YAML::Load(yaml_text);
    } catch (const YAML::Exception& e) {
        return ConfigError::parse(fmt::format("{} at line {} column {}", e.msg, e.mark.line + 1, e.mark.column + 1));
    }
    try {
        // A document with merge keys is read with them applied, so that the keys
        // an anchor brings in count like keys written in place.
        WalkBudget budget;
        // The rewrite runs only when a merge key was found, so documents without one are read
        // directly as loaded.
        return read_config(has_merge_key(doc, budget) ? resolve_merges(doc, budget) : doc);
    } catch (const ReadFailure& failure) {
        return ConfigError::parse(failure.message);
    } catch (const YAML::Exception& e) {
        // yaml-cpp exceptions raised while reading carry only their message here, with no position
        // added.
        return ConfigError::parse(e.msg);
    }
}

}  // namespace kestrune::config
