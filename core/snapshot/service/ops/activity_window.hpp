// The activity window of a borrowed scope: which turns it covers, and their projection
// as turn records with everything the window reads and holds charged and admitted first.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/status/error.hpp"
#include "core/status/limits.hpp"
#include "core/status/liveness.hpp"
#include "core/snapshot/budget/call_context.hpp"
#include "core/codec/record.hpp"
#include "core/snapshot/budget/request_kinds.hpp"
#include "core/snapshot/records/records.hpp"
#include "core/snapshot/service/owner/state.hpp"
#include "core/toolcall/registry.hpp"
#include "core/value/value.hpp"

namespace rz::core::snapshot_service {

// One of a scope's anchors: the session and the event it names, each when it is a string
// (anything else matches no session and no event).
struct ActivityAnchor : codec::TreeRecord<status::Error> {
    std::optional<std::string_view> session_id;
    std::optional<std::string_view> event_uuid;
};
inline constexpr auto kActivityAnchor = codec::record<ActivityAnchor>(
    "EventRef", snapshot_budget::kRequestFamily,
    codec::field("session_id", &ActivityAnchor::session_id, snapshot_budget::request_text_if_string),
    codec::field("event_uuid", &ActivityAnchor::event_uuid, snapshot_budget::request_text_if_string));

// The turns [first, end) the window covers. The classifier text must match the pinned
// classifier, members in any order ("classifier differs from pinned generation"). With no
// anchors it is every turn; otherwise from `lookback` turns before the first anchor's turn
// to `lookahead` turns after the last one, within the snapshot. Every anchor names this
// snapshot's session ("activity anchor session mismatch") and an event of it ("activity
// anchor not found").
status::Result<std::pair<std::uint64_t, std::uint64_t>> activity_window_turns(
    const Snapshot& snapshot, const value::Value* pinned_classifier, std::string_view classifier_json,
    std::optional<std::string_view> anchors_json, std::uint64_t lookback, std::uint64_t lookahead);

// What the window read and produced; the caller charges it whatever the outcome.
struct ActivityWindowUse {
    std::uint64_t read_bytes = 0;
    std::uint64_t events = 0;
    std::uint64_t items = 0;
    std::uint64_t output_bytes = 0;
};

// The window's turns [start, end) as turn records, under `limits` (what is left of the
// scope's). First everything it will read and hold is charged and admitted from the owner
// as projection output (`reservation` keeps it until the caller is done), then the turns
// are written as records and read back. Runs without any lock.
status::Result<std::vector<snapshot_records::TurnRecord>> project_activity_window(
    SnapshotOwner& owner, const snapshot_budget::CallContext& context, const status::CancellationToken& cancellation,
    const toolcall::ToolRegistryHandle& tool_registry, const Snapshot& snapshot, const status::Limits& limits,
    std::uint64_t start, std::uint64_t end, ActivityWindowUse& use, std::optional<AdmittedBytes>& reservation);

}  // namespace rz::core::snapshot_service
