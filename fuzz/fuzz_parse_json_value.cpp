// Fuzz target: any bytes as a transcript line, then every helper that walks the value.
// Nothing may crash, leak or hang, and a collapse must leave no repeated key behind.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/canonical_json/canonical_json.hpp"
#include "core/value/helpers.hpp"
#include "core/value/value.hpp"

using namespace rz::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view line(reinterpret_cast<const char*>(data), size);
    for (bool keep : {false, true}) {
        value::ParseOptions options;
        options.keep_number_text = keep;
        auto any = value::parse_json_text(line, options);
        if (!any) continue;
        value::Value copy = *any;
        if (!(copy == *any)) __builtin_trap();
        std::string text;
        value::append_compact_json(*any, text);
        // Read back as it was read: a kept lexeme beyond the double range reads only so.
        if (!value::parse_json_text(text, options)) __builtin_trap();
        (void)value::json_text_bound(*any);
        (void)value::duplicate_scan_scratch_bytes(*any);
        (void)value::collapse_scratch_bytes(*any);
        (void)value::json_truth_value(*any);
    }
    auto v = value::parse_json_value(line);
    if (!v) return 0;
    if (!v->is_object()) __builtin_trap();
    value::RawValueTally tally;
    value::Value kept = value::read_value_field(tally, *v);
    if (value::has_duplicate_keys(kept)) __builtin_trap();
    for (const auto& [rebuilt, bytes] : tally.rebuilt) {
        std::string text;
        value::append_compact_json(rebuilt, text, true);
        if (text.size() != bytes) __builtin_trap();
    }
    for (const value::Member& m : v->members()) {
        (void)value::required_str_member(*v, m.key());
        (void)value::member_string_list(*v, m.key());
        (void)value::optional_i64_member(*v, m.key());
    }
    std::string canonical;
    (void)canonical_json::write_canonical_json(*v, canonical);
    return 0;
}
