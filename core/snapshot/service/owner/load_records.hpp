// The records an acquire leaves behind while its source is prepared: the reservation that
// stands for one caller's claim on a pending load, the classifier key both are filed
// under, and the reply objects through which a caller sees what remains to be done.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/codec/record.hpp"
#include "core/status/error.hpp"
#include "core/snapshot/ledger/lock.hpp"
#include "core/snapshot/ledger/sources.hpp"
#include "core/snapshot/budget/call_context.hpp"
#include "core/snapshot/budget/limits.hpp"
#include "core/snapshot/prepared/records.hpp"
#include "core/snapshot/records/reply_data.hpp"
#include "core/snapshot/service/owner/build_size.hpp"
#include "core/snapshot/service/owner/operation_result.hpp"
#include "core/status/liveness.hpp"
#include "core/snapshot/budget/counters.hpp"
#include "core/snapshot/budget/request_head.hpp"
#include "core/snapshot/service/owner/owner_handle.hpp"
#include "core/support/platform.hpp"
#include "core/toolcall/registry.hpp"
#include "core/value/value.hpp"

namespace rz::core::snapshot_service {


// The compact JSON text ["<id>","<version>"]: however a request spelled its classifier,
// one (id, version) pair has one key.
std::string classifier_key(std::string_view id, std::string_view version);
// The key of a `Classifier` object; "missing string id" / "missing string version".
status::Result<std::string> classifier_key_of(const value::Value& classifier);

// What a preparation has consumed of its reservation's limits so far.
struct PreparationUse {
    std::uint64_t read_bytes = 0;
    std::uint64_t source_read_bytes = 0;
    std::uint64_t events = 0;
};

// The three times of a reservation (Unix ms).
struct ReservationTimes {
    std::uint64_t created_unix_ms = 0;
    std::uint64_t expires_unix_ms = 0;
    std::uint64_t absolute_deadline_unix_ms = 0;
};

// The seven limits as they stand: the three a preparation consumes less what it used
// (never below 0), the other four unchanged.
snapshot_budget::Limits remaining_work(const snapshot_budget::Limits& limits, const PreparationUse& used);

// A reservation's remaining work, written as the seven limits in their order.
struct RemainingWorkKind {
    using value_type = snapshot_budget::Limits;
    static constexpr bool kOptional = false;
    value::Value to_value(const snapshot_budget::Limits& limits) const { return snapshot_budget::write_scan_limits(limits); }
};

// `Reservation`: what a preparation continues under.
struct ReservationRecord {
    std::string owner_epoch;
    std::string reservation_id;
    std::string load_id;
    std::uint64_t created_unix_ms = 0;
    std::uint64_t expires_unix_ms = 0;
    std::uint64_t absolute_deadline_unix_ms = 0;
    snapshot_budget::Limits remaining_work;
};
inline constexpr auto kReservationRecord = codec::record<ReservationRecord>(
    "Reservation", snapshot_records::kReplyFamily,
    codec::field("owner_epoch", &ReservationRecord::owner_epoch, codec::text),
    codec::field("reservation_id", &ReservationRecord::reservation_id, codec::text),
    codec::field("load_id", &ReservationRecord::load_id, codec::text),
    codec::field("created_unix_ms", &ReservationRecord::created_unix_ms, codec::u64),
    codec::field("expires_unix_ms", &ReservationRecord::expires_unix_ms, codec::u64),
    codec::field("absolute_deadline_unix_ms", &ReservationRecord::absolute_deadline_unix_ms, codec::u64),
    codec::field("remaining_work", &ReservationRecord::remaining_work, RemainingWorkKind{}));

// `Loading`: the data of an acquire that is still loading.
struct LoadingData {
    codec::Fixed kind;
    ReservationRecord reservation;
};
inline constexpr auto kLoadingData = codec::record<LoadingData>(
    "Loading", snapshot_records::kReplyFamily, codec::field("kind", &LoadingData::kind, codec::fixed("loading")),
    codec::field("reservation", &LoadingData::reservation, codec::nested(kReservationRecord)));
value::Value encode_reply(LoadingData data);

// The `Reservation` record: owner_epoch, reservation_id, load_id, the three times and
// remaining_work.
ReservationRecord reservation_record(std::string_view owner_epoch, std::string_view reservation_id,
                                     std::string_view load_id, const ReservationTimes& times,
                                     const snapshot_budget::Limits& remaining);

// The same records read from a reservation entry (its load's id shown in the reply).
snapshot_budget::Limits remaining_work(const ReservationEntry& entry);
ReservationRecord reservation_record(std::string_view owner_epoch, std::string_view reservation_id,
                                     std::string_view load_id, const ReservationEntry& entry);
LoadingData loading_data(std::string_view owner_epoch, std::string_view reservation_id, std::string_view load_id,
                         const ReservationEntry& entry);
// The incomplete outcome of an acquire that is still loading: the reservation id as its
// cursor, its `Loading` record as its data, and the reason.
OperationResult write_reservation(const SnapshotOwner& owner, std::string_view reservation_id,
                                  const ReservationEntry& entry, std::string_view reason);

// ---- Pending loads ----

enum class LoadSourceKind : std::uint8_t { undecided, torvane_code, codex };

// What the loading steps read and advance, under the load's own mutex: the build.
using LoadParseState = SnapshotBuild;

struct LoadProgress {
    LoadParseState parse;
    std::optional<status::Error> failure;
    SnapshotHandle prior;     // the published snapshot this load extends, if any
    SnapshotHandle snapshot;  // the cached one on a hit, later the one built
    support::UniqueFd source;
    bool prior_live_same_generation = false;
    LoadSourceKind source_kind = LoadSourceKind::undecided;
};

// The shared record of one load of one source window: every reservation that joined it
// holds a reference, and the pending-load table one more.
struct SourceLoad {
    SourceLoad(snapshot_prepared::SourceIdentity identity, std::string load_id, std::string canonical_path,
               std::string registry_generation, std::string claimant, toolcall::ToolRegistryHandle registry,
               std::uint64_t initial_staged_bytes)
        : identity(identity),
          registry(std::move(registry)),
          load_id(std::move(load_id)),
          canonical_path(std::move(canonical_path)),
          registry_generation(std::move(registry_generation)),
          claimant(std::move(claimant)) {
        accounting.measured_bytes.store(initial_staged_bytes);
    }
    SourceLoad(const SourceLoad&) = delete;
    SourceLoad& operator=(const SourceLoad&) = delete;

    ledger::Guarded<LoadProgress> progress{"source load"};
    const snapshot_prepared::SourceIdentity identity;
    const toolcall::ToolRegistryHandle registry;
    const std::string load_id;  // an owner token of the label "load"
    const std::string canonical_path;
    const std::string registry_generation;
    const std::string claimant;  // of the request that created it
    // The preparation's charge: its staged bytes (at creation the fixed charge of its empty
    // staging state, then whatever charge_scope_bytes admits for it) and whether the
    // pending-load table counts it. Changed under the state lock; read without it.
    mutable ledger::PendingLoadAccounting accounting;
    // Until when the load may prepare (Unix ms): creation + max_preparation_ms, moved on by
    // every warm that continues it. Read without the load's own lock, which is only ever
    // tried while the state is locked.
    std::atomic<std::uint64_t> expires_unix_ms{0};

    ledger::PendingLoadAccounting& pending_accounting() const noexcept { return accounting; }
    // Its texts, charged on top of the fixed record: the load id, the path, and the
    // registry generation with the claimant.
    std::array<std::uint64_t, 3> further_bytes() const noexcept {
        return {load_id.size(), canonical_path.size(), registry_generation.size() + claimant.size()};
    }
};

// A load slot's accounted size, as the pending-load bytes count it: its fixed record, its
// texts and its counted staged bytes.
std::uint64_t load_slot_bytes(const SourceLoad& load);

// Enters the load into the pending-load table under its window's key and counts it, with
// its staged bytes so far, in the pending-load bytes; a load already there under the key
// is returned (and the new one stays uncounted).
std::shared_ptr<SourceLoad> enter_pending_load(SnapshotState& state, const ledger::SourceKey& key,
                                               std::shared_ptr<SourceLoad> load);

// Takes the pending load with this load id out of its table; its whole charge, staged
// bytes included, leaves the pending-load bytes. None when no pending load has that id.
std::shared_ptr<SourceLoad> take_pending_load(SnapshotState& state, std::string_view load_id);

// The pending load with this load id, if any.
const SourceLoad* find_pending_load(const SnapshotState& state, std::string_view load_id);

// Part of the housekeeping pass, before the ledger's: a warmed source whose load may no
// longer prepare leaves the warmed table, so the pass lets the load go and the next
// acquire of the file starts afresh instead of joining a load it could not continue.
void release_lapsed_warmed_sources(SnapshotState& state, std::uint64_t now);

}  // namespace rz::core::snapshot_service
