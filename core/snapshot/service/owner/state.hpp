// The snapshot owner and everything it keeps: the leased snapshot generations with their
// chunked event rows, the state behind the "snapshot state" lock (the retained ledger, the
// lease, reservation, exposure and registry tables, the lifetime counters and the byte
// totals) and the owner itself with its settings, identity and key.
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

#include "core/model/entry.hpp"
#include "core/status/liveness.hpp"
#include "core/snapshot/activity/activity.hpp"
#include "core/snapshot/ledger/generations.hpp"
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
#include "core/snapshot/service/owner/prepared_records.hpp"
#include "core/snapshot/service/owner/registries.hpp"
#include "core/snapshot/service/owner/service_tables.hpp"
#include "core/toolcall/registry.hpp"
#include "core/value/size_estimate.hpp"
#include "core/value/value.hpp"

namespace rz::core::codex {
struct CodexLoweringState;
}

namespace rz::core::snapshot_service {

// ---- Snapshots ----

// One event's recorded accounted size, the pair its chunk's charge (ledger::ChunkCharge)
// keeps for it. Its read cost is their saturating sum.
struct EventBytes {
    std::uint64_t own = 0;      // its texts and lists, and the indexed values kept beside it
    std::uint64_t indexed = 0;  // its JSON values
    bool operator==(const EventBytes&) const = default;
};

// The decoded rows of one chunk, shared by every generation that contains them; retained
// once in the ledger under its address, and reported dead to its owner when it ends.
class ChunkRows {
public:
    ChunkRows() = default;
    ChunkRows(std::vector<model::TranscriptEvent> rows, std::uint64_t accounted)
        : rows(std::move(rows)), accounted(accounted) {}
    ChunkRows(const ChunkRows&) = delete;
    ChunkRows& operator=(const ChunkRows&) = delete;

    std::vector<model::TranscriptEvent> rows;
    std::uint64_t accounted = 0;  // its chunk's charge (ledger::ChunkCharge)

    const ledger::DeathBinding& death_binding() const noexcept { return binding_; }
    std::uint64_t accounted_bytes() const noexcept { return accounted; }

private:
    ledger::DeathBinding binding_;
};

// A chunk of a snapshot's event list: the global index of its first event, its rows, the
// recorded sizes of its events, and its user events with, among them, the sidechain ones.
struct EventChunk {
    std::uint64_t first_index = 0;
    std::shared_ptr<const ChunkRows> rows;
    std::vector<EventBytes> event_bytes;
    std::uint64_t user_events = 0;
    std::uint64_t sidechain_user_events = 0;
};

// A snapshot's chunk list is charged this much a slot, and its raw Codex buffer this much
// beside its bytes: accounting units, not sizeof.
inline constexpr std::uint64_t kChunkListSlotBytes = 8;
inline constexpr std::uint64_t kRawCodexItemBytes = 40;
// The scratch one step of a graph walk is charged, a prepared build's or a sub-agent
// graph's: the directory listing buffer it may read into. Accounting unit, not sizeof.
inline constexpr std::uint64_t kWalkStepBytes = 4'144;

enum class SourceProvider : std::uint8_t { torvane_code, codex };

// A published, read-only snapshot generation of one source window.
class Snapshot {
public:
    Snapshot() = default;
    Snapshot(const Snapshot&) = delete;
    Snapshot& operator=(const Snapshot&) = delete;

    std::string snapshot_id;  // an owner token; also the handle's `generation`
    std::string canonical_path;
    snapshot_prepared::SourceIdentity identity;
    SourceProvider provider = SourceProvider::torvane_code;
    std::uint64_t source_bytes = 0;
    std::uint64_t window_start = 0;
    std::uint64_t committed_bytes = 0;
    std::uint64_t event_count = 0;
    std::optional<std::string> session_id;  // as the transcript records it
    bool provisional_tail = false;
    // The last (at most 64) bytes of its committed text, held inline: what a later load that
    // appends to this generation compares with the file before adopting its chunks.
    std::array<char, 64> tail_text{};
    std::uint8_t tail_length = 0;
    std::vector<EventChunk> chunks;  // ordered by first index
    snapshot_activity::SnapshotActivity activity;
    std::shared_ptr<const std::string> raw_codex;  // the rollout bytes of a Codex source
    // What lowering appended rollout lines continues from (none above the kept bound).
    std::shared_ptr<const codex::CodexLoweringState> codex_state;
    std::shared_ptr<const value::Value> records;

    const ledger::DeathBinding& death_binding() const noexcept { return binding_; }
    // The raw length of its raw Codex cache (0: none), for the source tables' count.
    std::uint64_t raw_codex_bytes() const noexcept { return raw_codex ? raw_codex->size() : 0; }
    std::string_view committed_tail() const noexcept { return {tail_text.data(), tail_length}; }

private:
    ledger::DeathBinding binding_;
};

using SnapshotHandle = std::shared_ptr<const Snapshot>;
using GenerationStore = ledger::GenerationStore<ChunkRows, Snapshot>;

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

// The twenty limits of the configuration, in their order.
struct OwnerSettings {
    std::uint64_t max_retained_bytes = 1'073'741'824;
    std::uint64_t max_prepared_fact_memory_bytes = 134'217'728;
    std::uint64_t max_source_bytes = 536'870'912;
    std::uint64_t max_entry_bytes = 67'108'864;
    std::uint64_t max_projection_bytes = 16'777'216;
    std::uint64_t max_leases = 256;
    std::uint64_t max_lease_ms = 30'000;
    std::uint64_t max_preparation_ms = 120'000;
    std::uint64_t max_pending_loads = 4;
    std::uint64_t max_read_bytes_per_step = 8'388'608;
    std::uint64_t max_events_per_step = 4'096;
    std::uint64_t max_items_per_page = 256;
    std::uint64_t max_scan_read_bytes = 1'099'511'627'776;
    std::uint64_t max_scan_events = 4'294'967'296;
    std::uint64_t max_scan_discovery_entries = 1'048'576;
    std::uint64_t max_scan_sources = 1'048'576;
    std::uint64_t max_scan_validate_bytes = 1'073'741'824;
    std::uint64_t reserved_hook_loads = 1;
    std::uint64_t reserved_hook_leases = 32;
    std::uint64_t reserved_hook_accounted_bytes = 536'870'912;
    bool operator==(const OwnerSettings&) const = default;
};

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

    // The key material, for the digests keyed with it (tokens, exposure keys) only.
    std::span<const std::uint8_t, 32> key_material() const noexcept { return key_.span(); }

private:
    friend std::string mint_owner_token(SnapshotOwner& owner, std::string_view label);
    OwnerKey key_;
    std::atomic<std::uint64_t> token_counter_{1};
};

using OwnerHandle = std::shared_ptr<SnapshotOwner>;

}  // namespace rz::core::snapshot_service
