// The standing bytes, expiry, claimant lookup and release of the discovery tables.
#include "core/snapshot/service/owner/discover_tables.hpp"

#include <optional>
#include <string>
#include <vector>

#include "core/support/accounting.hpp"
#include "core/support/assert.hpp"
#include "core/support/json_writer.hpp"
#include "core/value/size_estimate.hpp"

namespace rz::core::snapshot_service {

using support::saturating_add;

// Prices and maintains what discoveries keep between requests. A walk asks identity_growth_bytes
// for the cost of one more identity before add_identity inserts it, since the insert changes the
// numbers the price is worked out from. The DiscoveryTables methods treat the cursor and
// checkpoint tables as one store keyed by token, for totals, expiry, claimant and release. An
// entry has two separate sizes: the estimate it is charged and the JSON length a page spends.
std::uint64_t identity_growth_bytes(const IdentitySet& set) {
    return support::table_growth_bytes(set.growth_left(), set.size());
}

// The prediction is read before the insert. An identity already in the set trips the assertion, so
// callers must check for it first.
void add_identity(IdentitySet& set, const FileIdentity& id) {
    const std::uint64_t predicted = support::predicted_capacity_after(set.growth_left(), set.size());
    const std::optional<bool> present = set.insert(id, true);
    RZ_ASSERT(!present && set.tier() == predicted, "retained table landed off its predicted tier");
}

std::uint64_t DiscoveryTables::standing_bytes() const {
    std::uint64_t bytes = saturating_add(cursors.slot_charge(), cursors.total());
    bytes = saturating_add(bytes, checkpoints.slot_charge());
    return saturating_add(bytes, checkpoints.total());
}

void DiscoveryTables::expire(std::uint64_t now) {
    // Due tokens are copied out first and taken afterwards, so neither table changes while it is
    // being iterated.
    std::vector<std::string> due;
    cursors.for_each([&](const std::string& token, const DiscoveryState& state) {
        // Both bounds are inclusive: a discovery expiring at 1000 is dropped when now is 1000,
        // even if its deadline is later.
        if (state.expires_unix_ms <= now || state.limits.deadline_unix_ms <= now) due.push_back(token);
    });
    for (const std::string& token : due) cursors.take(token);
    due.clear();
    checkpoints.for_each([&](const std::string& token, const DiscoveryCheckpoint& checkpoint) {
        if (checkpoint.expires_unix_ms <= now) due.push_back(token);
    });
    for (const std::string& token : due) checkpoints.take(token);
}

// Cursors are searched before checkpoints. The pointer leads into the table's entry, so use it
// before that entry is removed.
const std::string* DiscoveryTables::claimant_of(std::string_view token) const {
    if (const DiscoveryState* state = cursors.find(token)) return &state->claimant;
    if (const DiscoveryCheckpoint* checkpoint = checkpoints.find(token)) return &checkpoint->claimant;
    return nullptr;
}

bool DiscoveryTables::release(std::string_view token) {
    bool released = cursors.take(token).has_value();
    // Unlike ||, this form runs the second take even when the first one found an entry.
    released |= checkpoints.take(token).has_value();
    return released;
}

value::Value encode_discovery_entry(const DiscoveryEntryRecord& entry) {
    return codec::record_value(kDiscoveryEntryRecord, entry);
}

std::uint64_t discovery_entry_bytes(const DiscoveryEntryRecord& entry) {
    return value::estimate_value_bytes(encode_discovery_entry(entry));
}

// Runs the real record writer into a counter instead of a buffer, so the length follows the
// codec's fields; raw_path is not one of them and adds nothing.
std::uint64_t discovery_entry_length(const DiscoveryEntryRecord& entry) {
    support::CappedCounter<support::OutputLimit::none> counter;
    support::LimitedJsonWriter writer(counter, support::kU64Max);
    (void)codec::write_record(writer, kDiscoveryEntryRecord, entry);
    return counter.count;
}

}  // namespace rz::core::snapshot_service
