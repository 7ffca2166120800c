// Fuzz target: hostile documents against the validators. Bytes before a first NUL are a
// schema and the rest its instance (compiled with a small step budget); bytes without a
// NUL are an instance for every embedded snapshot validator, and also a pattern. Nothing
// may crash, overflow the stack or hang, and a verdict must not change when asked again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/jsonschema/validator.hpp"
#include "core/snapshot/protocol/snapshot_schemas.hpp"
#include "core/support/regex.hpp"
#include "core/value/value.hpp"

using namespace rz::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::size_t split = bytes.find('\0');
    if (split == std::string_view::npos) {
        if (auto translated = jsonschema::translate_ecma_pattern(bytes)) (void)support::Regex::compile(*translated);
        auto instance = value::parse_json_text(bytes);
        if (!instance) return 0;
        const snapshot_protocol::SnapshotValidators& set = snapshot_protocol::snapshot_validators();
        for (std::size_t i = 0; i < snapshot_protocol::kSnapshotSchemaCount; ++i) {
            const jsonschema::Validator& v = set[static_cast<snapshot_protocol::SnapshotSchema>(i)];
            if (v.accepts(*instance) != v.accepts(*instance)) __builtin_trap();
        }
        return 0;
    }
    auto document = value::parse_json_text(bytes.substr(0, split));
    auto instance = value::parse_json_text(bytes.substr(split + 1));
    if (!document || !instance) return 0;
    jsonschema::ValidateLimits limits{.max_depth = 256, .max_steps = 1 << 16};
    limits.pattern_limits = {.match_limit = 100'000, .depth_limit = 10'000, .heap_limit_kib = 4'096, .time_limit_ms = 20};
    auto validator = jsonschema::Validator::compile(*document, limits);
    if (!validator) return 0;
    if (validator->accepts(*instance) != validator->accepts(*instance)) __builtin_trap();
    return 0;
}
