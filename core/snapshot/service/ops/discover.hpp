// The operation "discover": transcript sources under a list of roots, found by an
// iterative walk in bounded pages, with checkpoints that make a later discovery report
// only what changed. A discovery that does not finish in one call is parked under its
// token and continued by "resume".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/record.hpp"
#include "core/status/liveness.hpp"
#include "core/snapshot/budget/call_context.hpp"
#include "core/snapshot/budget/counters.hpp"
#include "core/snapshot/budget/limits.hpp"
#include "core/snapshot/service/owner/discover_tables.hpp"
#include "core/snapshot/service/owner/operation_result.hpp"
#include "core/snapshot/budget/request_head.hpp"
#include "core/snapshot/service/owner/state.hpp"
#include "core/snapshot/budget/request_kinds.hpp"
#include "core/value/value.hpp"

namespace rz::core::snapshot_service {

// "discover": the request itself (a parked discovery keeps it, and is charged for it), the
// roots to walk, the checkpoint to compare against and how links and aliases are treated.
// The record borrows the request's tree, which must outlive it.
struct DiscoverMembers : codec::TreeRecord<status::Error> {
    const value::Value* document = nullptr;
    snapshot_budget::Limits limits;
    std::string_view operation;
    // "missing roots" when absent or not an array.
    const value::Value* roots = nullptr;
    // The `checkpoint` token when it is a string.
    std::optional<std::string_view> checkpoint;
    // Directory links are followed unless `follow_directory_symlinks` is false.
    bool follow_links = true;
    // Aliases are preserved only when `preserve_aliases` is true.
    bool preserve_aliases = false;
};
inline constexpr auto kDiscoverRequest = codec::record<DiscoverMembers>(
    "Discover", snapshot_budget::kRequestFamily,
    codec::field("", &DiscoverMembers::document, snapshot_budget::request_document),
    codec::field("limits", &DiscoverMembers::limits, snapshot_budget::request_limits),
    codec::field("operation", &DiscoverMembers::operation, snapshot_budget::request_text),
    codec::field("roots", &DiscoverMembers::roots, snapshot_budget::request_present_array(snapshot_budget::missing_as("missing roots"))),
    codec::field("checkpoint", &DiscoverMembers::checkpoint, snapshot_budget::request_text_if_string),
    // Members only the program's own callers send (the scan's discovery).
    codec::field("follow_directory_symlinks", &DiscoverMembers::follow_links, snapshot_budget::request_is_not(false)),
    codec::field("preserve_aliases", &DiscoverMembers::preserve_aliases, snapshot_budget::request_is(true)));
using DiscoverRequest = codec::FromTree<kDiscoverRequest>;

// `Discovered`: a page of entries, and the checkpoint token of a finished walk.
struct DiscoveredData {
    codec::Fixed kind;
    std::vector<DiscoveryEntryRecord> entries;
    std::optional<std::string> checkpoint;
};
inline constexpr auto kDiscoveredData = codec::record<DiscoveredData>(
    "Discovered", snapshot_records::kReplyFamily,
    codec::field("kind", &DiscoveredData::kind, codec::fixed("discovered")),
    codec::field("entries", &DiscoveredData::entries, codec::list(codec::nested(kDiscoveryEntryRecord))),
    codec::field("checkpoint", &DiscoveredData::checkpoint, codec::optional(codec::text)));
value::Value encode_reply(DiscoveredData data);

inline constexpr std::uint64_t kDiscoveryPageEntries = 40;

// Reasons of the outcomes that stop short.
inline constexpr std::string_view kDiscoveryPageIncomplete = "discovery page incomplete";
inline constexpr std::string_view kCumulativeDiscoveryBudget = "cumulative discovery budget exhausted";
inline constexpr std::string_view kSourceDiscoveryBudget = "source discovery budget exhausted";
inline constexpr std::string_view kDiscoveryOutputBudget = "discovery output budget exhausted";

// The discover branch, after the limits were read and the request found live: checks the
// roots and the checkpoint, builds the discovery and runs its first page step.
OperationOutcome start_discovery(SnapshotOwner& owner, const DiscoverRequest& request, const snapshot_budget::CallContext& context,
                                 const snapshot_budget::Limits& limits, const status::CancellationToken& cancel,
                                 snapshot_budget::OwnerCounters& usage);

// One page step over a discovery the caller owns; consumes it (parked again under the
// same token, turned into a checkpoint, or dropped).
OperationOutcome discover_sources(SnapshotOwner& owner, std::string token, DiscoveryState state,
                                  AdmittedBytes& reservation, const status::CancellationToken& cancel,
                                  snapshot_budget::OwnerCounters& usage);

// For "resume": whether a parked discovery under the token was made under another
// `registry_generation` or `admission` (a missing text differs). None when none is parked.
std::optional<bool> discovery_binding_differs(SnapshotState& state, std::string_view token,
                                              std::string_view registry_generation, std::string_view admission);

// For "resume": continues the discovery parked under the token; none when no discovery is
// parked there. Another claimant gets "cursor claimant differs" (stale_cursor) and the
// discovery stays where it is.
std::optional<OperationOutcome> resume_discovery(SnapshotOwner& owner, std::string_view token,
                                                 const snapshot_budget::CallContext& context,
                                                 const status::CancellationToken& cancel,
                                                 snapshot_budget::OwnerCounters& usage);

// The entry's file name has the extension "jsonl" exactly (a last '.' that is not its
// first byte, followed by those five bytes).
bool has_discovery_extension(std::string_view path);

// The entries of `previous` that `current` does not hold, copied as "removed" entries
// appended to `removed`; count_live_items says how many there will be.
void collect_removed_entries(std::vector<DiscoveryEntryRecord>& removed, const PathEntryTable& previous,
                             const PathEntryTable& current);
std::uint64_t count_live_items(const PathEntryTable& previous, const PathEntryTable& current);

// The handler the dispatcher runs for this file's operation.
OperationOutcome run_discover(SnapshotOwner& owner, const DiscoverRequest& request, const snapshot_budget::CallContext& context,
                              const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage);

}  // namespace rz::core::snapshot_service
