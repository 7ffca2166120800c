// The accounting-unit charges of graph builds, finished and registered graphs, query states
// and candidates.
#include "core/snapshot/service/owner/prepared_charges.hpp"

#include "core/snapshot/budget/measures.hpp"
#include "core/support/accounting.hpp"
#include "core/support/utf8.hpp"
#include "core/value/size_estimate.hpp"

namespace rz::core::snapshot_service {

namespace {

// A sum that outgrew 64 bits becomes kU64Max, so an overflow reads as the largest possible charge
// and not as a small wrapped number. Every charge below builds one estimate and returns it through
// here.
std::uint64_t bytes_of(const support::ByteEstimate& e) { return e.fits ? e.bytes : support::kU64Max; }

}  // namespace

std::uint64_t direct_paths_charge(std::span<const std::string> paths, std::string_view root_path) {
    support::ByteEstimate e;
    for (const std::string& path : paths) e.add(support::text_bytes(path)).add(kPathEntryBytes);
    // The second term is the root's own work-list slot. Two direct paths come to 2 × 24 + 3 × 56 =
    // 216 bytes, before the path texts, the root's text and the set's table.
    e.add_product(kWorkItemBytes, paths.size()).add(kWorkItemBytes);
    e.add(support::table_bytes_for(paths.size())).add(support::text_bytes(root_path));
    return bytes_of(e);
}

std::uint64_t build_state_charge(std::string_view root_path, std::string_view claimant,
                                 const snapshot_budget::CallContext& context,
                                 const value::Value& request, const value::Value& handle,
                                 const value::Value& classifier) {
    support::ByteEstimate e;
    e.add(support::text_bytes(root_path)).add(support::text_bytes(claimant));
    // The context is charged here as its whole document, while a finished graph charges only the
    // registry generation, the admission and the authority.
    e.add(value::estimate_value_bytes(context.document())).add(value::estimate_value_bytes(request));
    e.add(value::estimate_value_bytes(handle)).add(value::estimate_value_bytes(classifier));
    e.add(kBuildStateBytes);
    return bytes_of(e);
}

std::uint64_t kept_name_charge(std::string_view name, std::uint64_t slots, std::uint64_t slots_after) {
    support::ByteEstimate e;
    // The difference is unsigned, so slots_after must not be below slots or the count wraps to a
    // huge number. Growth from 4 to 8 slots adds 4 × 24 = 96 bytes; a name that fits the present
    // slots pays for its text alone.
    e.add(support::text_bytes(name)).add_product(slots_after - slots, kPathEntryBytes);
    return bytes_of(e);
}

std::uint64_t listing_candidates_charge(std::span<const std::string> paths) {
    support::ByteEstimate e;
    e.add_product(paths.size(), kWorkItemBytes).add(snapshot_budget::sum_session_id_bytes(paths));
    return bytes_of(e);
}

std::uint64_t candidate_charge(std::uint64_t seen_growth_bytes, std::string_view resolved_path, bool taken) {
    support::ByteEstimate e;
    e.add(seen_growth_bytes).add(kWorkItemBytes).add(support::text_bytes(resolved_path));
    // A taken candidate pays for its path three times: once above with the directory's work-list
    // slot, then once each in the sources and the members. One that is passed over pays only the
    // first. The inner sum saturates so that it cannot wrap before it is doubled.
    if (taken)
        e.add_product(2, support::saturating_add(ledger::kSourceSliceElementBytes, support::text_bytes(resolved_path)));
    return bytes_of(e);
}

std::uint64_t finished_graph_charge(std::string_view registry_generation, std::string_view admission,
                                    const value::Value& authority, std::uint64_t members, std::uint64_t directories,
                                    const std::vector<DirectPathRecord>& direct_paths, std::string_view graph_id) {
    support::ByteEstimate e;
    e.add(support::text_bytes(registry_generation)).add(support::text_bytes(admission));
    e.add(value::estimate_value_bytes(authority));
    // The last argument is the slice's path text, passed as 0 for both slices: the paths of taken
    // members were already charged by candidate_charge, and counting them here would charge them
    // again.
    e.add(ledger::shared_slice_bytes(ledger::kSourceSliceElementBytes, members, 0));
    e.add(ledger::shared_slice_bytes(ledger::kEdgeSliceElementBytes, directories, 0));
    e.add(direct_path_records_bytes(direct_paths));
    e.add(support::text_bytes(graph_id)).add(kPreparedGraphFixedBytes);
    return bytes_of(e);
}

std::uint64_t registered_graph_charge(std::string_view root_path, std::span<const PreparedMember> selected,
                                      bool new_slice, std::string_view claimant, std::string_view registry_generation,
                                      std::string_view admission, const value::Value& authority,
                                      const value::Value& handle, const value::Value& classifier,
                                      std::string_view graph_id) {
    // Summed apart because the same path text is charged once for the sources and again when a new
    // slice is made. If it overflows, bytes_of turns it into kU64Max, which pushes the outer sum
    // past 64 bits too.
    support::ByteEstimate paths;
    for (const PreparedMember& member : selected) paths.add(support::text_bytes(member.path));
    support::ByteEstimate e;
    // Only the root's path is added here, since kRegisteredGraphBytes already holds its source
    // slot; counting selected.size() + 1 slots would charge that slot twice.
    e.add_product(ledger::kSourceSliceElementBytes, selected.size()).add(support::text_bytes(root_path));
    e.add(bytes_of(paths));
    // Reusing an existing slice adds nothing. With 30 bytes of path text in all, a reused slice
    // leaves that text at 30 and a new one brings it to 60, plus the slice's own slots.
    if (new_slice)
        e.add(ledger::shared_slice_bytes(ledger::kSourceSliceElementBytes, selected.size(), 0)).add(bytes_of(paths));
    e.add(support::text_bytes(claimant)).add(support::text_bytes(registry_generation));
    e.add(support::text_bytes(admission)).add(value::estimate_value_bytes(authority));
    e.add(value::estimate_value_bytes(handle)).add(value::estimate_value_bytes(classifier));
    e.add(support::text_bytes(graph_id)).add(kRegisteredGraphBytes);
    return bytes_of(e);
}

std::uint64_t query_state_charge(const value::Value& query, std::string_view graph_id, std::string_view claimant) {
    support::ByteEstimate e;
    e.add(value::estimate_value_bytes(query)).add(support::text_bytes(graph_id));
    // Queued records are not part of this charge; PreparedQueryCursorBytes measures them from the
    // cursor that holds them.
    e.add(support::text_bytes(claimant)).add(kQueryStateBytes);
    return bytes_of(e);
}

}  // namespace rz::core::snapshot_service
