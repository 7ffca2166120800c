// The ledger items and accounted bytes of prepared graphs, query cursors and the prepared
// tables' standing total.
#include "core/snapshot/service/owner/prepared_records.hpp"

#include "core/support/assert.hpp"
#include "core/value/size_estimate.hpp"

namespace rz::core::snapshot_service {

namespace {

// Works for any record with a path member: slice members, directories, sources and direct-path
// records. The sum saturates, so callers get the maximum rather than a wrapped total.
template <class T>
std::uint64_t paths_bytes(const std::vector<T>& items) {
    std::uint64_t n = 0;
    for (const T& item : items) n = support::saturating_add(n, support::text_bytes(item.path));
    return n;
}

}  // namespace

// The item's id comes from the slice's address, so graphs that share one slice report the same id.
// A null slice is never dereferenced and gives an item of length 0 with no path text.
ledger::LedgerItem member_slice_item(const MemberSlice& members) {
    const std::uint64_t length = members ? members->size() : 0;
    return ledger::shared_slice_item(ledger::payload_id(members.get()), ledger::kSourceSliceElementBytes, length,
                                     members ? paths_bytes(*members) : 0);
}

ledger::LedgerItem directory_slice_item(const DirectorySlice& directories) {
    const std::uint64_t length = directories ? directories->size() : 0;
    return ledger::shared_slice_item(ledger::payload_id(directories.get()), ledger::kEdgeSliceElementBytes, length,
                                     directories ? paths_bytes(*directories) : 0);
}

// Names the payloads the graph refers to, which accounted_bytes leaves out. Both slices are always
// listed, even when null, and the root's facts only when set. Each selector adds an entry, so
// facts held under two selectors appear twice.
ledger::PreparedGraphItems PreparedGraph::ledger_parts() const {
    ledger::PreparedGraphItems parts;
    parts.inline_items = {member_slice_item(members), directory_slice_item(directories)};
    if (root_facts) parts.own = snapshot_prepared::facts_ledger_item(root_facts);
    selectors.for_each([&](const std::string&, const SharedFacts& facts) {
        parts.shared_entries.push_back(snapshot_prepared::facts_ledger_item(facts));
    });
    return parts;
}

// Shared by finished_graph_charge and PreparedGraph::accounted_bytes, so both measure the same
// records at the same size.
std::uint64_t direct_path_records_bytes(const std::vector<DirectPathRecord>& records) {
    return support::saturating_add(support::saturating_mul(kDirectPathRecordBytes, records.size()),
                                   paths_bytes(records));
}

std::uint64_t PreparedGraph::accounted_bytes() const {
    support::ByteEstimate e;
    e.add(kPreparedGraphFixedBytes);
    e.add(support::text_bytes(claimant)).add(support::text_bytes(registry_generation));
    e.add(support::text_bytes(admission)).add(support::text_bytes(revision));
    e.add(value::estimate_value_bytes(authority)).add(value::estimate_value_bytes(root_handle));
    e.add(value::estimate_value_bytes(classifier));
    e.add_product(ledger::kSourceSliceElementBytes, sources.size()).add(paths_bytes(sources));
    if (direct_paths) e.add(direct_path_records_bytes(*direct_paths));
    e.add(selectors.slot_charge());
    // Only the key text is counted; the facts behind each selector are reported by ledger_parts as
    // shared entries.
    selectors.for_each([&](const std::string& key, const SharedFacts&) { e.add(support::text_bytes(key)); });
    // Overflow is a broken invariant here, unlike in the charges and the cursor measure, which
    // answer kU64Max.
    RZ_ASSERT(e.fits, "a prepared graph's size fits 64 bits");
    return e.bytes;
}

std::uint64_t PreparedQueryCursorBytes::operator()(const PreparedQueryCursor& c) const {
    support::ByteEstimate e;
    e.add(support::text_bytes(c.claimant)).add(support::text_bytes(c.graph_id));
    // observer_bytes is a figure the cursor carries, taken as it stands and not recomputed here.
    e.add(value::estimate_value_bytes(c.query)).add(c.observer_bytes);
    // Each queued text costs a 24-byte slot besides its own bytes, so three of them add 72 before
    // their text.
    e.add_product(24, c.queued.size());
    for (const std::string& text : c.queued) e.add(support::text_bytes(text));
    if (c.pending) e.add(support::text_bytes(c.pending->path)).add(support::text_bytes(c.pending->reservation_id));
    return e.fits ? e.bytes : support::kU64Max;
}

// Each of the five tables gives its slot charge and its total. owner_gauges adds the result to the
// standing footprint, so a table left out of this list would be missing from the retained gauges.
std::uint64_t prepared_standing_bytes(const PreparedTablesView& tables) {
    const std::uint64_t parts[] = {
        tables.graphs.slot_charge(),      tables.graphs.total(),      tables.builds.slot_charge(),
        tables.builds.total(),            tables.queries.slot_charge(), tables.queries.total(),
        tables.memberships.slot_charge(), tables.memberships.total(), tables.facts.table.slot_charge(),
        tables.facts.table.total(),
    };
    std::uint64_t n = 0;
    for (std::uint64_t part : parts) n = support::saturating_add(n, part);
    return n;
}

}  // namespace rz::core::snapshot_service
