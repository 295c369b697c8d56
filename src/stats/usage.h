#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrune::stats {

// Token counts of one answer, as its `usage` member reports them.
struct Usage {
    std::uint64_t prompt_tokens = 0;
    std::uint64_t completion_tokens = 0;
    bool operator==(const Usage&) const = default;
};

// The count a JSON value stands for when it is a number holding a non-negative
// integer of 64 bits; none for anything else, fractions-typed numbers such as
// 12.0 included.
std::optional<std::uint64_t> token_count(const boost::json::value& value);

// Usage of a whole answer body: each count is `usage.<name>` when that is a
// token count, else 0. A body that is not JSON, or has no usage, gives 0 and 0.
Usage read_usage(std::string_view body);

// Usage of one streamed event's payload (the text after "data:" and its one
// optional space): only when the payload is JSON, both counts are token counts
// and they are not both 0.
std::optional<Usage> read_stream_usage(std::string_view payload);

}  // namespace kestrune::stats
