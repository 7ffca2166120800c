// Predicate facts of a view that classifiers ask about: whether the session has user
// messages, whether they are all on a sidechain and whether one starts with a prefix;
// plus the small readers the prepared-query evaluator uses on stored facts.
#pragma once

#include "core/snapshot/projection/projection.hpp"
#include "core/snapshot/records/payload.hpp"

namespace rz::core::snapshot_projection {

// false for null, false, 0, 0.0, "", [] and {}; true for everything else.
bool value_is_truthy(const value::Value& v) noexcept;

struct FactsOutcome {
    Result<value::Value> facts;  // {has_users, all_users_sidechain, has_user_prefix}
    std::uint64_t bytes_read = 0;
    std::uint64_t events_read = 0;
};

// The first user text within the first `event_limit` events that starts, after leading
// white space (Python's str.isspace set), with `prefix`; the counters are reported on
// failure too.
FactsOutcome user_prefix_facts(std::span<const snapshot_activity::RowChunk> chunks,
                               const snapshot_activity::SnapshotActivity& activity, std::string_view prefix,
                               std::uint64_t event_limit, const snapshot_budget::Limits& limits,
                               const status::CancellationToken& token);

// Whether the text, after its leading white space, starts with the prefix (a prefix ending
// in white space needs a non-space character after it).
bool text_has_prefix(std::string_view text, std::string_view prefix);

// ---- Predicate inputs ----

// The tool uses of a selected turn's part, in call order.
std::vector<const snapshot_activity::ViewToolUse*> calls_of_turn(const SelectedTurn& s);

// {calls, commands, edited_files, skills} of the selection's calls that did not fail,
// split into "tc-transcript.predicate-inputs/1" record texts.
Result<std::vector<std::string>> window_predicate_inputs(const TurnSelection& selection);

struct InputsOutcome {
    Result<std::vector<std::string>> records;
    std::uint64_t bytes_read = 0;
    std::uint64_t events_read = 0;
};

// The predicate inputs of the window the selectors pick, the whole window charged first.
InputsOutcome view_predicate_inputs(std::span<const snapshot_activity::RowChunk> chunks,
                                    const snapshot_activity::SnapshotActivity& activity,
                                    const value::Value& selectors, const snapshot_budget::Limits& limits,
                                    const status::CancellationToken& token);

// Predicate inputs over 16 MiB of JSON are refused; override texts past 16 MiB in total
// leave the facts without their override events.
inline constexpr std::uint64_t kPreparedFactsBound = 16'777'216;

struct FactsResult {
    Result<snapshot_records::PreparedFacts> facts;
    std::uint64_t bytes_read = 0;
    std::uint64_t events_read = 0;
};

// The prepared facts of the window the selectors pick: the predicate inputs, whether a
// call failed, the text and tool names of every event, and the accounted size.
FactsResult collect_predicate_facts(std::span<const snapshot_activity::RowChunk> chunks,
                                    const snapshot_activity::SnapshotActivity& activity, const value::Value& selectors,
                                    const snapshot_budget::Limits& limits, const status::CancellationToken& token);

// The accounted bytes the prepared facts of the whole snapshot will take, predicted from
// its tool uses and event texts without building any fact (failed calls counted too).
std::uint64_t estimate_prepared_facts_bytes(std::span<const snapshot_activity::RowChunk> chunks,
                                            const snapshot_activity::SnapshotActivity& activity) noexcept;

}  // namespace rz::core::snapshot_projection
