#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::http {

// One header line; names are lower case, values as received. Kept free of any
// I/O header so that pure modules can read header lists too.
struct Header {
    std::string name;
    std::string value;
    bool operator==(const Header&) const = default;
};
using Headers = std::vector<Header>;

// First value of a header (name given in lower case), if present.
inline std::optional<std::string_view> find_header(const Headers& headers, std::string_view lower_name) {
    for (const auto& h : headers) {
        if (h.name == lower_name) {
            return std::string_view(h.value);
        }
    }
    return std::nullopt;
}

}  // namespace kestrune::http
