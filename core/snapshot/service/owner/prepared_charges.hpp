// What the prepared-graph service charges for what it keeps: the bytes each step of a graph
// build, a finished or registered graph, a prepared query's state and a stored graph are
// measured at, and the bridge that lets a retention pay first from the request's held
// admission. Every constant here is an accounting unit, not sizeof: it is charged exactly,
// whatever the implementation's own records take.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/snapshot/ledger/retention.hpp"
#include "core/snapshot/budget/call_context.hpp"
#include "core/snapshot/service/owner/prepared_records.hpp"
#include "core/snapshot/service/owner/state.hpp"
#include "core/value/value.hpp"

namespace rz::core::snapshot_service {

// Fixed part of a new build's state (its records besides the charged texts and values).
inline constexpr std::uint64_t kBuildStateBytes = 544;
// One slot of a build's work list.
inline constexpr std::uint64_t kWorkItemBytes = 56;
// One direct path's slot besides its text, and one kept listing name's slot.
inline constexpr std::uint64_t kPathEntryBytes = 24;
// A registered graph's fixed part: the graph's own and its root's source slot.
inline constexpr std::uint64_t kRegisteredGraphBytes = kPreparedGraphFixedBytes + ledger::kSourceSliceElementBytes;
// Fixed part of a prepared query's state.
inline constexpr std::uint64_t kQueryStateBytes = 352;
// One slot of a query's queue of records (or of its pending observers).
inline constexpr std::uint64_t kQueuedRecordBytes = 24;

// A build's first step: the direct paths (their bytes and a slot each), a work-list slot
// for each and for the root, the table of a set sized for them, and the root's path.
std::uint64_t direct_paths_charge(std::span<const std::string> paths, std::string_view root_path);
// A new build's state: the root's path, the claimant, the context, the request, the view's
// handle and classifier, and the fixed part.
std::uint64_t build_state_charge(std::string_view root_path, std::string_view claimant,
                                 const snapshot_budget::CallContext& context,
                                 const value::Value& request, const value::Value& handle,
                                 const value::Value& classifier);
// A listing name kept as a candidate: its bytes and the kept list's growth from `slots`
// to `slots_after` slots of 24 bytes.
std::uint64_t kept_name_charge(std::string_view name, std::uint64_t slots, std::uint64_t slots_after);
// The kept candidates of a finished listing pushed onto the work list: a slot each plus
// the byte length of each path's stem, 6 less for a stem beginning with "agent-", and 0
// for a stem that is not UTF-8.
std::uint64_t listing_candidates_charge(std::span<const std::string> paths);
// A candidate taken as a source (or only passed over when inactive): the growth of the
// seen set, its sidechain directory's work-list slot and, when taken, its slot and path in
// the sources and in the members.
std::uint64_t candidate_charge(std::uint64_t seen_growth_bytes, std::string_view resolved_path, bool taken);
// A build's finished graph: the context's texts and authority, the two shared slices'
// fixed parts, the direct-path records, the graph id and the graph's fixed part.
std::uint64_t finished_graph_charge(std::string_view registry_generation, std::string_view admission,
                                    const value::Value& authority, std::uint64_t members, std::uint64_t directories,
                                    const std::vector<DirectPathRecord>& direct_paths, std::string_view graph_id);
// A registered graph: its sources' slots and paths (the root's slot is in the fixed
// part), a new member slice when one is made, the context's texts and authority, the
// view's handle and classifier, the graph id and the fixed part.
std::uint64_t registered_graph_charge(std::string_view root_path, std::span<const PreparedMember> selected,
                                      bool new_slice, std::string_view claimant, std::string_view registry_generation,
                                      std::string_view admission, const value::Value& authority,
                                      const value::Value& handle, const value::Value& classifier,
                                      std::string_view graph_id);
// A prepared query's state before its first page.
std::uint64_t query_state_charge(const value::Value& query, std::string_view graph_id, std::string_view claimant);

// Pays a retention from the request's admission: `retain` gets the held admission (none
// when `admitted` is null), and what it took out moves from the admission into the table
// it filled. Under the caller's hold of the state lock.
template <class Retain>
auto retain_from_admission(AdmittedBytes* admitted, SnapshotState& state, Retain&& retain) {
    std::uint64_t remaining = admitted ? admitted->bytes() : 0;
    std::uint64_t staging = remaining;
    auto result = retain(admitted ? ledger::HeldAdmission{&remaining, &staging} : ledger::HeldAdmission{});
    if (admitted) admitted->hand_over(state, admitted->bytes() - remaining);
    return result;
}

}  // namespace rz::core::snapshot_service
