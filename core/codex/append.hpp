// Lowering the lines appended to a cached Codex rollout. When the kept lowering state
// allows it, only the new lines are parsed and lowered, continuing the state of the last
// lowering (line numbers, session, turn context, message texts); otherwise the whole kept
// prefix with the new bytes is relowered. Both are bounded by the request's event work
// before any lowering starts. The caller appends the events as its next chunk (or, after a
// relower, restarts its chunks and activity from them) and keeps the new prefix and state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/codex/rollout.hpp"
#include "core/model/entry.hpp"
#include "core/status/error.hpp"

namespace rz::core::codex {

// The raw prefix and lowering state are kept only for buffers of at most this many bytes.
inline constexpr std::uint64_t kKeptCodexPrefixBytes = 67'108'864;
inline constexpr std::uint64_t kTailFingerprintBytes = 64;

// What a later append continues from.
struct CodexLoweringState {
    std::optional<std::string> session_head_id;  // the id of the session's head line
    std::optional<std::string> model;            // of the latest turn-context line with one
    std::optional<std::string> cwd;              // in force after the lines lowered so far
    codex::MessageTexts response_texts;          // joined response-item message texts
    codex::MessageTexts event_texts;             // user-message / agent-message event texts
    std::uint64_t base_line = 0;                 // newline bytes lowered so far
    std::uint64_t item_count = 0;                // items lowered so far
    bool incremental = false;                    // the last lowered bytes ended with a newline
    bool last_line_mark = false;                 // the last complete line triggers the next turn
};

struct CodexAppendInput {
    std::shared_ptr<const std::string> raw_prefix;
    std::shared_ptr<const CodexLoweringState> state;
    bool prefix_reusable = false;  // the published source record's flag
    std::string_view pending;      // bytes read since the last lowering (the whole file without a prefix)
    std::uint64_t observed_length = 0;
    std::uint64_t max_entry_bytes = 0;
    std::uint64_t event_work_bound = 0;
};

struct CodexAppendCounters {
    std::uint64_t bytes_decoded = 0;
    std::uint64_t events_parsed = 0;
    std::uint64_t nonincremental_lowering_calls = 0;
    std::uint64_t nonincremental_lowering_source_bytes = 0;
};

struct CodexAppend {
    bool relowered = false;  // the events start the source again: chunks and activity restart
    std::vector<codex::RolloutItem> items;
    std::vector<model::TranscriptEvent> events;         // one per item
    std::vector<codex::EventLineValue> paired;          // indexes into `events`
    std::optional<std::string> session_id;               // of the first new event with an envelope
    std::shared_ptr<const std::string> raw_prefix;       // null above 64 MiB
    std::shared_ptr<const CodexLoweringState> state;     // null above 64 MiB
    std::uint64_t complete_length = 0;
    bool partial_line = false;
    std::string tail_fingerprint;
};

// Counters are added to as the work goes, also before a failing check.
status::Result<CodexAppend> lower_codex_append(const CodexAppendInput& input,
                                                              CodexAppendCounters& counters);

}  // namespace rz::core::codex
