// Classifier keys, the work a reservation has left, its reply objects, and the pending-load
// table's entry, lookup and removal.
#include "core/snapshot/service/owner/load_records.hpp"

#include <utility>
#include <vector>

#include "core/snapshot/budget/measures.hpp"
#include "core/snapshot/service/owner/handles.hpp"
#include "core/snapshot/service/owner/operation_result.hpp"
#include "core/status/liveness.hpp"
#include "core/snapshot/budget/call_context.hpp"
#include "core/snapshot/budget/counters.hpp"
#include "core/snapshot/budget/request_head.hpp"
#include "core/snapshot/service/owner/state.hpp"
#include "core/snapshot/records/reply_data.hpp"
#include "core/support/accounting.hpp"
#include "core/support/assert.hpp"

namespace rz::core::snapshot_service {

// Turns a reservation's bookkeeping into its reply and manages the pending loads and warmed
// sources. For a reply, the work used is subtracted from the limits, the remainder joins the ids
// and times in a record, and write_reservation wraps that record with the reservation id and a
// reason. Pending loads are keyed by source, so a search by load id first scans for the key and
// then goes through the table with it. Functions given a SnapshotState take no lock of their own
// and rely on the caller's hold.
std::string classifier_key(std::string_view id, std::string_view version) {
    std::vector<value::Value> pair;
    pair.reserve(2);
    pair.push_back(value::Value::string(id));
    pair.push_back(value::Value::string(version));
    std::string out;
    // JSON quoting keeps the two parts apart: id ab with version c gives ["ab","c"], while a with
    // bc gives ["a","bc"], so different pairs cannot share a key.
    value::append_compact_json(value::Value::array(std::move(pair)), out);
    return out;
}

status::Result<std::string> classifier_key_of(const value::Value& classifier) {
    const ClassifierIdentity named(classifier);
    // The id is checked before the version, so a classifier lacking both is reported for its id.
    const std::string_view id = RZ_TRY(named.checked(&ClassifierMembers::id));
    return classifier_key(id, RZ_TRY(named.checked(&ClassifierMembers::version)));
}

snapshot_budget::Limits remaining_work(const snapshot_budget::Limits& limits, const PreparationUse& used) {
    // Starting from a copy keeps every limit that is not reduced below.
    snapshot_budget::Limits out = limits;
    // Use may exceed the limit, and the subtraction then stops at zero: 100 allowed with 130 used
    // leaves 0 instead of wrapping to a huge allowance.
    out.max_read_bytes = support::saturating_sub(limits.max_read_bytes, used.read_bytes);
    out.max_source_read_bytes = support::saturating_sub(limits.max_source_read_bytes, used.source_read_bytes);
    out.max_events = support::saturating_sub(limits.max_events, used.events);
    return out;
}

snapshot_budget::Limits remaining_work(const ReservationEntry& entry) {
    // The braces fill PreparationUse by position, so the order must follow its fields.
    return remaining_work(entry.limits, {entry.used_read_bytes, entry.used_source_read_bytes, entry.used_events});
}

ReservationRecord reservation_record(std::string_view owner_epoch, std::string_view reservation_id,
                                     std::string_view load_id, const ReservationTimes& times,
                                     const snapshot_budget::Limits& remaining) {
    // The ids are copied into owned strings, so the record outlives the views it was built from.
    return ReservationRecord{std::string(owner_epoch), std::string(reservation_id), std::string(load_id),
                             times.created_unix_ms, times.expires_unix_ms, times.absolute_deadline_unix_ms, remaining};
}

ReservationRecord reservation_record(std::string_view owner_epoch, std::string_view reservation_id,
                                     std::string_view load_id, const ReservationEntry& entry) {
    const ReservationTimes times{entry.created_unix_ms, entry.expires_unix_ms, entry.absolute_deadline_unix_ms};
    return reservation_record(owner_epoch, reservation_id, load_id, times, remaining_work(entry));
}

LoadingData loading_data(std::string_view owner_epoch, std::string_view reservation_id, std::string_view load_id,
                         const ReservationEntry& entry) {
    return LoadingData{{}, reservation_record(owner_epoch, reservation_id, load_id, entry)};
}

value::Value encode_reply(LoadingData data) { return codec::record_value(kLoadingData, std::move(data)); }

OperationResult write_reservation(const SnapshotOwner& owner, std::string_view reservation_id,
                                  const ReservationEntry& entry, std::string_view reason) {
    // A reservation without a load is answered with an empty load id. Both branches are views, so
    // no temporary string is made, and the view stays good while the entry holds its load.
    const std::string_view load_id = entry.load ? std::string_view(entry.load->load_id) : std::string_view{};
    return OperationResult{loading_data(owner.owner_epoch, reservation_id, load_id, entry),
                           std::string(reservation_id), std::string(reason)};
}

std::uint64_t load_slot_bytes(const SourceLoad& load) { return ledger::pending_load_charge(load); }

std::shared_ptr<SourceLoad> enter_pending_load(SnapshotState& state, const ledger::SourceKey& key,
                                               std::shared_ptr<SourceLoad> load) {
    // The first load entered for a source wins. A later caller gets the held one back and its own
    // is not entered, so callers must go on with the returned pointer.
    if (std::shared_ptr<SourceLoad>* held = state.sources.pending_loads.find(key)) return *held;
    ledger::insert_pending_load(state.sources, key, load);
    return load;
}

namespace {

std::optional<ledger::SourceKey> pending_load_key(const SnapshotState& state, std::string_view load_id) {
    std::optional<ledger::SourceKey> found;
    // Every entry is visited, as the walk is not cut short; null loads are skipped and the first
    // match is kept. The key is returned as a copy, so it does not depend on the table afterwards.
    state.sources.pending_loads.for_each([&](const ledger::SourceKey& key, const std::shared_ptr<SourceLoad>& load) {
        if (!found && load && load->load_id == load_id) found = key;
    });
    return found;
}

}  // namespace

const SourceLoad* find_pending_load(const SnapshotState& state, std::string_view load_id) {
    const std::optional<ledger::SourceKey> key = pending_load_key(state, load_id);
    // The key was just found in this same state, so the lookup is dereferenced unchecked. The
    // table keeps ownership, and the pointer must not be used once the entry may have been
    // removed.
    return key ? state.sources.pending_loads.find(*key)->get() : nullptr;
}

std::shared_ptr<SourceLoad> take_pending_load(SnapshotState& state, std::string_view load_id) {
    const std::optional<ledger::SourceKey> key = pending_load_key(state, load_id);
    if (!key) return nullptr;
    // Ownership passes to the caller, and the entry leaves the table through the ledger. The
    // result is dereferenced unchecked because nothing changes the table after the key is found.
    return std::move(*ledger::take_pending_load(state.sources, *key));
}

const snapshot_prepared::SourceIdentity* ReservationEntry::loading_identity() const {
    // Borrowed from the load, so it is valid only while the load is kept alive; null means the
    // reservation has no load.
    return load ? &load->identity : nullptr;
}

void release_lapsed_warmed_sources(SnapshotState& state, std::uint64_t now) {
    // Lapsed keys are gathered first, because removing entries during the walk would change the
    // table under it.
    std::vector<ledger::SourceKey> lapsed;
    state.sources.warmed.keys().for_each([&](const ledger::SourceKey& key, const auto& warmed) {
        // A source is lapsed from the very millisecond of its expiry: at now 5000, one expiring at
        // 5000 goes and one at 5001 stays.
        if (warmed.value->expires_unix_ms.load() <= now) lapsed.push_back(key);
    });
    for (const ledger::SourceKey& key : lapsed) ledger::take_warmed_source(state.sources, key);
}

}  // namespace rz::core::snapshot_service
