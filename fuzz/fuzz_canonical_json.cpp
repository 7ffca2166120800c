// Fuzz target: canonical JSON of any parsed text. A canonical text must parse again and
// canonicalise to itself, except that a double of 2^53 or more is written as integer
// digits, which read back as an integer too large to canonicalise.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/canonical_json/canonical_json.hpp"
#include "core/value/value.hpp"

using namespace rz::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    for (bool keep : {false, true}) {
        value::ParseOptions options;
        options.keep_number_text = keep;
        auto v = value::parse_json_text(text, options);
        if (!v) continue;
        std::string canonical;
        if (!canonical_json::write_canonical_json(*v, canonical).ok()) continue;
        auto again = value::parse_json_text(canonical);
        if (!again) __builtin_trap();
        std::string twice;
        auto status = canonical_json::write_canonical_json(*again, twice);
        if (status.ok() ? twice != canonical
                        : status.error().message.rfind("integer exceeds IEEE-754 double precision: ", 0) != 0) {
            __builtin_trap();
        }
        (void)canonical_json::tool_digest("Tool", *v);
    }
    return 0;
}
