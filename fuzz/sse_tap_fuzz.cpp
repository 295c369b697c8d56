// The usage tap's line scanner, checked against a plain model of the event
// line rules: for any stream cut into any chunks, the tokens it counts are
// exactly those of the complete `data:` lines that carry a usable usage
// object, its held tail never passes the line limit, and a chunk boundary
// never changes what is counted.
//
// Input: chunks separated by the byte 0xFF. A chunk that begins with 0xFE and
// a count byte N is the rest of the chunk repeated until it is N % 96 KiB long, so
// that short inputs can reach the tail limit.
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "server/sse_tap.h"
#include "stats/stats.h"

namespace {

constexpr std::size_t kTailLimit = 65536;

std::vector<std::string> split_chunks(std::string_view input) {
    std::vector<std::string> chunks;
    while (true) {
        const auto end = input.find('\xff');
        std::string_view piece = input.substr(0, end);
        if (piece.size() >= 2 && piece.front() == '\xfe') {
            // Up to 95 KiB: past the tail limit, not far past it.
            const std::size_t target = (static_cast<unsigned char>(piece[1]) % 96) * std::size_t{1024};
            const std::string_view unit = piece.substr(2);
            std::string expanded;
            while (!unit.empty() && expanded.size() < target) {
                expanded.append(unit.substr(0, target - expanded.size()));
            }
            chunks.push_back(std::move(expanded));
        } else {
            chunks.emplace_back(piece);
        }
        if (end == std::string_view::npos) {
            return chunks;
        }
        input.remove_prefix(end + 1);
    }
}

std::optional<std::uint64_t> count_of(const boost::json::object& usage, std::string_view key) {
    const auto* value = usage.if_contains(key);
    if (value == nullptr) {
        return std::nullopt;
    }
    if (value->is_uint64()) {
        return value->get_uint64();
    }
    if (value->is_int64() && value->get_int64() >= 0) {
        return static_cast<std::uint64_t>(value->get_int64());
    }
    return std::nullopt;
}

struct Expected {
    std::uint64_t input = 0;
    std::uint64_t output = 0;
};

// The line rules, written as plainly as they read.
class Model {
  public:
    void feed(std::string_view chunk) {
        buffer_.append(chunk);
        std::size_t start = 0;
        std::size_t newline;
        while ((newline = buffer_.find('\n', start)) != std::string::npos) {
            std::string_view line = std::string_view(buffer_).substr(start, newline - start);
            if (!line.empty() && line.back() == '\r') {
                line.remove_suffix(1);
            }
            take(line);
            start = newline + 1;
        }
        buffer_.erase(0, start);
        if (buffer_.size() > kTailLimit) {
            buffer_.clear();
        }
    }
    const Expected& expected() const { return expected_; }
    std::size_t held() const { return buffer_.size(); }

  private:
    void take(std::string_view line) {
        if (line.size() < 5 || line.substr(0, 5) != "data:") {
            return;
        }
        std::string_view payload = line.substr(5);
        if (!payload.empty() && payload.front() == ' ') {
            payload.remove_prefix(1);
        }
        if (payload == "[DONE]") {
            return;
        }
        boost::json::parse_options options;
        options.max_depth = 128;  // the service's own nesting bound
        boost::system::error_code ec;
        const auto document = boost::json::parse(payload, ec, {}, options);
        if (ec || !document.is_object()) {
            return;
        }
        const auto* usage = document.get_object().if_contains("usage");
        if (usage == nullptr || !usage->is_object()) {
            return;
        }
        const auto prompt = count_of(usage->get_object(), "prompt_tokens");
        const auto completion = count_of(usage->get_object(), "completion_tokens");
        if (!prompt || !completion || (*prompt == 0 && *completion == 0)) {
            return;
        }
        expected_.input += *prompt;
        expected_.output += *completion;
    }

    std::string buffer_;
    Expected expected_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using kestrune::server::SseTapStream;
    const auto chunks = split_chunks(std::string_view(reinterpret_cast<const char*>(data), size));
    const bool local = size > 0 && (data[0] & 1) != 0;

    auto stats = std::make_shared<kestrune::stats::SharedStats>();
    SseTapStream tap(nullptr, stats, "m", local, std::string("p"));
    // The same bytes in one piece: the chunking must not matter unless a tail
    // was dropped, which only the chunked feed can do differently.
    auto whole_stats = std::make_shared<kestrune::stats::SharedStats>();
    SseTapStream whole_tap(nullptr, whole_stats, "m", local, std::string("p"));
    Model model;
    std::string all;
    bool dropped = false;
    for (const auto& chunk : chunks) {
        tap.scan(chunk);
        model.feed(chunk);
        all += chunk;
        FUZZ_CHECK(tap.buffered() <= kTailLimit, "the held tail stays within its limit");
        FUZZ_CHECK(tap.buffered() == model.held(), "the held tail is what the rules keep");
        dropped = dropped || (model.held() == 0 && !chunk.empty() && chunk.back() != '\n');
    }
    whole_tap.scan(all);

    const auto& s = stats->stats;
    const auto& e = model.expected();
    const std::uint64_t input = local ? s.llm_stream_input_tokens : s.remote_stream_input_tokens;
    const std::uint64_t output = local ? s.llm_stream_output_tokens : s.remote_stream_output_tokens;
    FUZZ_CHECK(input == e.input, "input tokens are those of the usable usage lines");
    FUZZ_CHECK(output == e.output, "output tokens are those of the usable usage lines");
    FUZZ_CHECK((local ? s.remote_stream_input_tokens : s.llm_stream_input_tokens) == 0,
               "the other side is untouched");
    FUZZ_CHECK(s.stream_mid_errors == 0 && s.remote_stream_requests == 0 && s.llm_stream_requests == 0,
               "scanning counts no request and no break");
    if (e.input != 0 || e.output != 0) {
        FUZZ_CHECK(s.models.at("m").input_tokens == e.input && s.profiles.at("p").output_tokens == e.output,
                   "the model and the profile get the same tokens");
    }
    if (!dropped) {
        FUZZ_CHECK(whole_stats->stats == s, "chunk boundaries do not change the counts");
    }
    return 0;
}
