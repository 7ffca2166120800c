// Fuzz target: any bytes as a Codex rollout, read, lowered, paired and summarised.
// Nothing may crash, leak or hang; lowering keeps one event per item, every lowered id is a
// 36-character text, and the driver's Codex branch gives the same rows.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/codex/rollout.hpp"
#include "core/codex/summary.hpp"
#include "core/parse/driver.hpp"

using namespace rz::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    codex::Rollout rollout = codex::parse_rollout(bytes);
    codex::LoweredRollout lowered = codex::lower_rollout(rollout);
    if (lowered.events.size() != rollout.items.size()) __builtin_trap();
    for (const auto& event : lowered.events) {
        if (const model::EntryMeta* meta = model::meta_of(event); meta && meta->uuid.size() != 36) __builtin_trap();
    }
    for (const auto& pair : codex::pair_lowered_events(rollout.items, lowered.events)) {
        if (pair.event_index >= lowered.events.size()) __builtin_trap();
    }
    (void)codex::summarize_codex_session(rollout);
    (void)codex::codex_summary_for_probe(rollout);
    if (parse::is_codex_rollout(bytes)) {
        auto parsed = parse::parse_transcript_bytes(bytes);
        if (!parsed.ok() || !(parsed->events == lowered.events)) __builtin_trap();
    }
    return 0;
}
