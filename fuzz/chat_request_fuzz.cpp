// Any accepted request body, written again and read back, gives the same
// record, and writing is stable: a forwarded request carries exactly what the
// client sent for every key the service understands and keeps the rest.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "types/chat.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kestrune::types;
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    auto first = read_chat_request(body);
    if (!first) {
        const ReadError& error = first.error();
        FUZZ_CHECK(!error.message.empty(), "a refusal names its fault");
        const unsigned status = read_error_status(error);
        FUZZ_CHECK(status == 400 || status == 422, error.message.c_str());
        return 0;
    }
    const std::string written = write_chat_request(*first);
    auto second = read_chat_request(written);
    FUZZ_CHECK(second.has_value(), second ? "" : second.error().message.c_str());
    FUZZ_CHECK(*second == *first, written.c_str());
    FUZZ_CHECK(write_chat_request(*second) == written, written.c_str());
    return 0;
}
