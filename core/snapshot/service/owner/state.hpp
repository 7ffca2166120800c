// The snapshot owner and everything it keeps: the state behind the "snapshot state" lock
// (the retained ledger with the leased snapshot generations of snapshot.hpp, the lease,
// reservation, exposure and registry tables, the lifetime counters and the byte totals) and
// the owner itself with its settings (settings.hpp), identity and key.
//
// Every member of `SnapshotState` is read and changed only under its lock; the owner's
// settings, epoch and key never change after construction.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/status/liveness.hpp"
#include "core/snapshot/activity/activity.hpp"
#include "core/snapshot/ledger/leases.hpp"
#include "core/snapshot/ledger/ledger.hpp"
#include "core/snapshot/ledger/lock.hpp"
#include "core/snapshot/ledger/maintenance.hpp"
#include "core/snapshot/ledger/sources.hpp"
#include "core/snapshot/ledger/table.hpp"
#include "core/snapshot/budget/counters.hpp"
#include "core/snapshot/budget/guards.hpp"
#include "core/snapshot/budget/limits.hpp"
#include "core/snapshot/prepared/disk_cache.hpp"
#include "core/snapshot/prepared/records.hpp"
#include "core/snapshot/records/owned.hpp"
#include "core/snapshot/records/payload.hpp"
#include "core/snapshot/service/owner/owner_handle.hpp"
#include "core/snapshot/service/owner/prepared_records.hpp"
#include "core/snapshot/service/owner/registries.hpp"
#include "core/snapshot/service/owner/service_tables.hpp"
#include "core/snapshot/service/owner/settings.hpp"
#include "core/snapshot/service/owner/snapshot.hpp"
#include "core/toolcall/registry.hpp"
#include "core/value/size_estimate.hpp"
#include "core/value/value.hpp"

namespace rz::core::snapshot_service {

// ---- Leases and reservations ----

// One entry of the lease table, keyed by its lease id.
struct Lease {
    std::string claimant;
    std::string registry_generation;
    SnapshotHandle snapshot;
    toolcall::ToolRegistryHandle registry;
    value::Value classifier;
    std::uint64_t expires_unix_ms = 0;
    std::uint64_t deadline_unix_ms = 0;  // the renewal limit: expiry never passes it
    std::uint64_t accounted_bytes = 0;
    std::uint64_t fixed_bytes = 0;
    bool exposed = false;

    std::array<std::string_view, 3> owned_texts() const { return {claimant, registry_generation, {}}; }
    const value::Value& value() const { return classifier; }
};
using LeaseTable = ledger::LeaseTable<Lease>;

struct SourceLoad;
struct ClassificationProgress;

// Fixed part of a reservation's charge beyond its JSON values and texts. Accounting unit,
// not sizeof.
inline constexpr std::uint64_t kReservationPledgeBase = 176;

// One pending acquire: a caller's claim on a shared load, with what the caller's request
// allowed and what the preparation has used of it so far.
struct ReservationEntry {
    std::string claimant;
    std::shared_ptr<SourceLoad> load;
    value::Value classifier;
    value::Value context;
    snapshot_budget::Limits limits;  // its deadline is the request's deadline
    // Both deadlines are due at or before now; an entry made without them never is.
    std::uint64_t created_unix_ms = 0;
    std::uint64_t expires_unix_ms = status::kNoDeadline;
    std::uint64_t absolute_deadline_unix_ms = status::kNoDeadline;
    std::uint64_t used_read_bytes = 0;
    std::uint64_t used_source_read_bytes = 0;
    std::uint64_t used_events = 0;
    std::shared_ptr<ClassificationProgress> classification;
    bool has_tail = false;
    bool running = false;

    // The source its load reads: a load a live reservation names is kept until its own
    // deadline (owner.cpp).
    const snapshot_prepared::SourceIdentity* loading_identity() const;

    // The reservation table's measure: the claimant's bytes and the two JSON documents.
    std::uint64_t buffer_bytes() const { return claimant.size(); }
    const value::Value* first_document() const { return &classifier; }
    const value::Value* second_document() const { return &context; }
};

// What the table pledges on top of its measure: the entry's own record.
inline std::uint64_t reservation_pledge_bytes() { return kReservationPledgeBase; }

// Pending acquires, keyed by their reservation ids.
using ReservationTable = ledger::ReservationTable<ReservationEntry>;

// ---- Classification records ----

// A finished classification of a snapshot's leading chunks, kept under its lineage (the
// source window, the classifier and the registry generation) so that a later generation
// that still begins with the very same chunks continues from it instead of from event 0.
// It names its chunks weakly: a chunk's allocation outlives it for as long as the record
// does, so an id is never that of a newer chunk, yet the record keeps no rows alive.
struct ClassificationRecord {
    std::vector<std::uint64_t> chunk_ids;
    std::vector<std::weak_ptr<const ChunkRows>> chunks;
    std::uint64_t events = 0;  // the events of the covered chunks
    snapshot_activity::SnapshotActivity tables;
    mutable std::atomic<std::uint64_t> last_used_unix_ms{0};

    std::span<const std::uint64_t> ids() const { return chunk_ids; }
    std::uint64_t count() const { return events; }
    std::uint64_t last_use_unix_ms() const { return last_used_unix_ms.load(); }
    // Held by an entry set: its own item (64 + 8 a chunk id), then its tables' items with
    // their value charged as held.
    snapshot_activity::EntrySetParts entry_set() const {
        snapshot_activity::EntrySetParts set;
        set.record = snapshot_activity::ClassificationRecordParts{ledger::payload_id(this), chunk_ids.size(), &tables};
        return set;
    }
    std::vector<ledger::LedgerItem> ledger_items() const { return snapshot_activity::entry_set_ledger_items(entry_set()); }
};
using ClassificationRecords = ledger::ClassificationRecords<ClassificationRecord>;

// Installed tool registries by generation (InstalledToolRegistry, registries.hpp).
using RegistryTable = ledger::RegistryTable<InstalledToolRegistry>;

// ---- Projection cursors ----

// A window operation's page that can go on: who may continue it, the request as it was
// received, its limits after the page was charged and where the next page starts.
struct ProjectionCursor {
    std::string claimant;
    std::string registry_generation;
    std::string admission;
    value::Value request;
    snapshot_budget::Limits limits;
    std::uint64_t position = 0;
    std::uint64_t expires_unix_ms = 0;
};

// Its three texts and the estimate of the stored request. Accounting units.
inline std::uint64_t projection_cursor_bytes(const ProjectionCursor& cursor) {
    std::uint64_t bytes = value::estimate_value_bytes(cursor.request);
    for (const std::string* text : {&cursor.claimant, &cursor.registry_generation, &cursor.admission})
        bytes = support::saturating_add(bytes, text->size());
    return bytes;
}

struct ProjectionCursorMeasure {
    std::uint64_t operator()(const ProjectionCursor& cursor) const { return projection_cursor_bytes(cursor); }
};
// One slot of the projection-cursor table. Accounting unit, not sizeof.
inline constexpr std::uint64_t kProjectionCursorTableSlotBytes = 216;
// The token's bytes are part of each entry's pledge, not charged as its key.
using ProjectionCursorTable =
    ledger::LedgeredTable<std::string, ProjectionCursor, ProjectionCursorMeasure, ledger::NoKeyCharge>;
// ---- Continuations of the sub-agent graph and of resolve ----

struct GraphCursorState;  // graph_records.hpp
struct ResolutionJob;     // resolve.hpp

// A stored continuation: its work, the claimant it belongs to, its two deadlines and the
// bytes its work was measured at when it was stored (the entry's value charge).
template <class Work>
struct StoredContinuation {
    std::shared_ptr<Work> work;
    std::string claimant;
    std::uint64_t expires_unix_ms = 0;
    std::uint64_t deadline_unix_ms = 0;
    std::uint64_t accounted_bytes = 0;
};
struct StoredContinuationMeasure {
    template <class Work>
    std::uint64_t operator()(const StoredContinuation<Work>& entry) const {
        return entry.accounted_bytes;
    }
};
using GraphCursor = StoredContinuation<GraphCursorState>;
using ResolutionCursor = StoredContinuation<ResolutionJob>;
// One slot of the graph-cursor table and of the resolution-cursor table. Accounting units,
// not sizeof.
inline constexpr std::uint64_t kGraphCursorTableSlotBytes = 496;
inline constexpr std::uint64_t kResolutionCursorTableSlotBytes = 312;
using GraphCursorTable = ledger::LedgeredTable<std::string, GraphCursor, StoredContinuationMeasure>;
using ResolutionCursorTable = ledger::LedgeredTable<std::string, ResolutionCursor, StoredContinuationMeasure>;

// ---- Classifier cursors ----

struct LabelRun;  // label_runs.hpp

// A label run between two pages: used once, by the next submission of its labels.
struct ClassifierCursorEntry {
    std::shared_ptr<LabelRun> run;
    value::Value handle;
    std::string admission;
    value::Value lease;  // {"lease_id": the run's lease}, what a released lease is matched by
    std::uint64_t expires_unix_ms = 0;
    std::uint64_t bytes = 0;
    std::vector<ledger::LedgerItem> items;  // its source's activity entry, retained while stored

    std::uint64_t accounted_bytes() const { return bytes; }
    std::span<const ledger::LedgerItem> ledger_items() const { return items; }
    const value::Value& state() const { return lease; }
};
using ClassifierCursorTable = ledger::ClassifierCursorTable<ClassifierCursorEntry>;

// ---- The state ----

// One slot of the classifier-stage table. Accounting unit, not sizeof.
inline constexpr std::uint64_t kClassifierStageTableSlotBytes = 32;

// Work that other parts of the service keep in the state between requests.
struct ClassifierStage;

// The per-source tables: loads under way, warmed sources, the current snapshot of each
// source window and the recency of their raw Codex caches.
using SourceTables = ledger::SourceTables<SourceLoad, Snapshot>;

// The continuation kinds the state's tables hold (continuations.hpp).
struct ContinuationTable;

// Every table added here has its slots (and its total, when ledgered) counted by
// owner_gauges: what admission compares with the cap must see every byte the state keeps.
struct SnapshotState {
    explicit SnapshotState(const ContinuationTable& continuations) : continuations(continuations) {}

    // The kinds whose steps read and release the continuation tables below, as the owner
    // was built with them.
    const ContinuationTable& continuations;
    // Bytes admitted to requests in flight and held by their guards.
    std::uint64_t admitted_request_bytes = 0;
    // Input capacity held by pending loads.
    std::uint64_t pending_input_bytes = 0;
    // The disk cache's in-memory index.
    std::uint64_t disk_index_bytes = 0;

    ledger::RetainedLedger ledger;
    GenerationStore generations;
    LeaseTable leases = ledger::make_lease_table<Lease>();
    ReservationTable reservations = ledger::make_reservation_table<ReservationEntry>();
    SourceTables sources;
    // What replies handed to their claimants (the delivery table).
    ledger::ExposedLeases exposed_leases;
    // Prepared queries that expired, kept so that a late resume gets a clear answer.
    ledger::HandleTombstones handle_tombstones = ledger::make_handle_tombstones();
    RegistryTable registries = ledger::make_registry_table<InstalledToolRegistry>();
    // Classifications in progress, by classified key.
    ledger::TrackedTable<std::string, std::shared_ptr<ClassifierStage>> classifier_stages{
        kClassifierStageTableSlotBytes};
    // Finished classifications by lineage, for generations that grow.
    ClassificationRecords classifications = ledger::make_classification_records<ClassificationRecord>();
    // Owned projections with pages still to give.
    snapshot_records::OwnedNodeList owned_nodes;
    // The continuation tables the service expires itself (service_tables.hpp).
#define RZ_SNAPSHOT_SERVICE_TABLE(member, Table, ...) Table member;
    RZ_SNAPSHOT_SERVICE_TABLES(RZ_SNAPSHOT_SERVICE_TABLE)
#undef RZ_SNAPSHOT_SERVICE_TABLE
    // Window operations with pages still to give.
    ProjectionCursorTable projection_cursors{kProjectionCursorTableSlotBytes};
    // The prepared-graph service's holdings and its in-memory prepared facts.
    PreparedGraphTable prepared_graphs = ledger::make_prepared_graph_table<PreparedGraph>();
    PreparedBuildTable prepared_builds = ledger::make_prepared_build_table<ParkedBuild>();
    PreparedQueryCursorTable prepared_query_cursors{kPreparedQueryCursorTableSlotBytes};
    WarmMembershipTable warm_memberships = ledger::make_warm_membership_table<WarmMembership>();
    snapshot_prepared::PreparedFactsCache prepared_facts;
    GraphCursorTable graph_cursors{kGraphCursorTableSlotBytes};
    ResolutionCursorTable resolution_cursors{kResolutionCursorTableSlotBytes};
    // Label runs waiting for the labels of their page.
    ClassifierCursorTable classifier_cursors = ledger::make_classifier_cursor_table<ClassifierCursorEntry>();
    snapshot_budget::OwnerCounters counters;
};

// The housekeeping pass's hook for the owned-node list: drops the nodes that expired or
// whose publication was cancelled.
inline void detach_expired_owned_nodes(SnapshotState& state, std::uint64_t now_unix_ms) {
    snapshot_records::detach_expired_owned_nodes(state.owned_nodes, now_unix_ms);
}

// The housekeeping pass's hook for the classified-snapshot table: takes out every stage
// whose deadline has passed or whose classification has finished, its bytes leaving the
// pending-input total (classifier_stages.cpp).
void take_due_classified_snapshots(SnapshotState& state, std::uint64_t now_unix_ms);

// Gives back what a graph cursor taken out of its table still holds: its pending load
// reservation and the leases of members whose records were never delivered (under the
// state lock; graph_records.cpp).
void release_graph_holdings(SnapshotState& state, GraphCursor cursor);

// The fixed size the gauges charge for the state record itself.
inline constexpr std::uint64_t kStateRecordBytes = 1024;

using AdmittedBytes = snapshot_budget::ProjectionReservation<SnapshotState>;
using RetainedFacts = snapshot_budget::RetainedFactsGuard<SnapshotState, snapshot_records::PreparedFacts>;

// ---- The owner ----

// The 32 bytes of key material tokens are minted from. Never written, shown or compared;
// wiped when the owner ends.
class OwnerKey {
public:
    explicit OwnerKey(const std::array<std::uint8_t, 32>& bytes) noexcept : bytes_(bytes) {}
    ~OwnerKey();
    OwnerKey(const OwnerKey&) = delete;
    OwnerKey& operator=(const OwnerKey&) = delete;
    std::string_view bytes() const noexcept {
        return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
    }
    std::span<const std::uint8_t, 32> span() const noexcept { return bytes_; }

private:
    std::array<std::uint8_t, 32> bytes_;
};

// Registered classifiers, mining policies and classified snapshots: filled and read by
// classification and registration.
struct RegisteredClassifier;
struct MiningPolicy;
struct ClassifiedSnapshot;
using ClassifierMap = std::unordered_map<std::string, std::shared_ptr<const RegisteredClassifier>>;
using PolicyMap = std::unordered_map<std::string, std::shared_ptr<const MiningPolicy>>;
using ClassifiedSnapshotMap = std::unordered_map<std::string, std::shared_ptr<const ClassifiedSnapshot>>;

class SnapshotOwner {
public:
    // The continuation table is the one the operations served by the owner leave their
    // continuations in; it outlives the owner.
    SnapshotOwner(OwnerSettings settings, const std::array<std::uint8_t, 32>& key, std::string owner_epoch,
                  std::string default_registry_generation, const ContinuationTable& continuations)
        : settings(settings),
          owner_epoch(std::move(owner_epoch)),
          default_registry_generation(std::move(default_registry_generation)),
          continuations(continuations),
          state{"snapshot state", continuations},
          key_(key) {}
    SnapshotOwner(const SnapshotOwner&) = delete;
    SnapshotOwner& operator=(const SnapshotOwner&) = delete;

    // Opened at construction; the owner's end shuts it down (after the state is gone).
    // Null when its directories were refused, and why they were.
    std::unique_ptr<snapshot_prepared::PreparedFactsDiskCache> disk_cache;
    std::optional<snapshot_prepared::DiskCacheRefusal> disk_cache_refusal;
    const OwnerSettings settings;
    const std::string owner_epoch;                  // 64 lowercase hexadecimal digits
    const std::string default_registry_generation;  // of the registry in force at construction
    const ContinuationTable& continuations;

    ledger::Guarded<SnapshotState> state;
    ledger::Guarded<ClassifierMap> classifiers{"classifiers"};
    ledger::Guarded<PolicyMap> policies{"policies"};
    ledger::Guarded<ClassifiedSnapshotMap> classified{"classified snapshots"};
    // One line tokeniser the loading steps hand on from step to step (see loading.cpp).
    ledger::Guarded<std::optional<value::LineTokeniserRoom>> line_tokeniser{"line tokeniser"};

    // The key material, for the digests keyed with it (tokens, exposure keys) only.
    std::span<const std::uint8_t, 32> key_material() const noexcept { return key_.span(); }

private:
    friend std::string mint_owner_token(SnapshotOwner& owner, std::string_view label);
    OwnerKey key_;
    std::atomic<std::uint64_t> token_counter_{1};
};

}  // namespace rz::core::snapshot_service
