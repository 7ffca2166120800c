// What the prepared-graph service keeps between requests: prepared graphs, parked graph
// builds, paged prepared queries and warm registered memberships, with the table types
// the owner's state holds them in. The records name the published root snapshot through
// a forward-declared type so that the state can include them.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/discovery/walk.hpp"
#include "core/snapshot/ledger/holdings.hpp"
#include "core/snapshot/ledger/sources.hpp"
#include "core/snapshot/ledger/ledger.hpp"
#include "core/snapshot/ledger/table.hpp"
#include "core/snapshot/budget/limits.hpp"
#include "core/snapshot/prepared/facts_cache.hpp"
#include "core/snapshot/prepared/graph_sources.hpp"
#include "core/snapshot/prepared/records.hpp"
#include "core/snapshot/records/payload.hpp"
#include "core/support/accounting.hpp"
#include "core/value/value.hpp"

namespace rz::core::snapshot_service {

class Snapshot;

using snapshot_prepared::SharedFacts;
using snapshot_prepared::SourceIdentity;

// One source of a graph or membership: its resolved path and identity.
using PreparedMember = snapshot_prepared::GraphSource;

// A sidechain directory the walk looked at: its identity, or none when it did not exist.
struct SidechainDirectory {
    std::string path;
    std::optional<SourceIdentity> identity;
    bool operator==(const SidechainDirectory&) const = default;
};

// A direct path of a graph as the request named it, with its file's identity when the
// graph was built (none when it did not exist). Kept for every direct path, also one passed
// over as inactive, which no member stands for: its file is checked on its own.
struct DirectPathRecord {
    std::string path;
    std::optional<SourceIdentity> identity;
    bool operator==(const DirectPathRecord&) const = default;
};

using MemberSlice = std::shared_ptr<const std::vector<PreparedMember>>;
using DirectorySlice = std::shared_ptr<const std::vector<SidechainDirectory>>;
using DirectPathSlice = std::shared_ptr<const std::vector<DirectPathRecord>>;

// One direct-path record as a graph and its build count it: a slot and the path's bytes.
// Accounting unit, not sizeof.
inline constexpr std::uint64_t kDirectPathRecordBytes = ledger::kSourceSliceElementBytes;
std::uint64_t direct_path_records_bytes(const std::vector<DirectPathRecord>& records);

// The ledger items of the two shared slices: 96 bytes a member, 112 a directory, plus the
// paths' own bytes.
ledger::LedgerItem member_slice_item(const MemberSlice& members);
ledger::LedgerItem directory_slice_item(const DirectorySlice& directories);

// Fixed part of a prepared graph's own bytes. Accounting unit, not sizeof.
inline constexpr std::uint64_t kPreparedGraphFixedBytes = 512;

// One slot of a prepared graph's cache of root selectors. Accounting unit, not sizeof.
inline constexpr std::uint64_t kRootSelectorCacheSlotBytes = 32;

// One prepared graph; shared behind its "prepared graph" lock.
struct PreparedGraph {
    value::Value root_handle;
    std::shared_ptr<const Snapshot> root;
    SharedFacts root_facts;
    value::Value classifier;
    std::string claimant;
    std::string registry_generation;
    std::string admission;
    value::Value authority;
    std::string revision;
    std::vector<PreparedMember> sources;  // the root first, then the members
    MemberSlice members;
    DirectorySlice directories;
    DirectPathSlice direct_paths;  // an ad hoc graph's; none for a registered one
    snapshot_budget::Limits limits;
    std::uint64_t expires_unix_ms = 0;
    ledger::TrackedTable<std::string, SharedFacts> selectors{kRootSelectorCacheSlotBytes};
    bool verified = false;

    // Its two slices inline, its root's facts as its own item, the selector cache's facts
    // as its shared entries.
    ledger::PreparedGraphItems ledger_parts() const;
    // Its own parts (the shared slices and facts are ledger items): the fixed part, the
    // context's texts, the revision, the three values, a 96-byte slot and the path of each
    // source and of each direct-path record, and the selector cache's slots and keys.
    std::uint64_t accounted_bytes() const;
    std::uint64_t deadline_unix_ms() const { return expires_unix_ms; }
    ledger::TrackedTable<std::string, SharedFacts>& root_selectors() { return selectors; }
};

// One unit of a build's work list.
struct BuildItem {
    bool sidechain_directory = false;  // else a candidate transcript
    std::string path;
    bool direct_path = false;  // a candidate the request named
};

// The state of one graph build between its steps.
struct PreparedBuild {
    std::string claimant;
    value::Value context;
    value::Value request;
    value::Value root_handle;
    value::Value classifier;
    std::shared_ptr<const Snapshot> root;
    std::string root_path;
    SharedFacts root_facts;
    snapshot_budget::Limits limits;
    std::vector<BuildItem> work;
    std::vector<PreparedMember> sources;
    std::vector<SidechainDirectory> directories;
    std::vector<DirectPathRecord> direct_paths;
    ledger::TrackedTable<ledger::SourceKey, bool> seen{ledger::kPendingLoadTableSlotBytes};
    // The open directory listing: its path, the stream its entries are read from one at a
    // time (a parked build keeps the stream, never the names still to read) and the
    // candidates kept.
    std::optional<std::string> open_directory;
    std::optional<discovery::DirListing> listing;
    std::vector<std::string> kept;
    // The kept list's slots by the list capacity rule (a new list for each listing).
    std::uint64_t kept_slots = 0;
    bool started = false;
    std::uint64_t expires_unix_ms = 0;
    // What the build's collections and records were charged so far (a step's scratch and
    // the finished graph are not the build's); its state is one ledger item of these bytes.
    std::uint64_t charged_bytes = 0;
};

// A parked build: the shared state is one Facts item of the ledger.
struct ParkedBuild {
    std::shared_ptr<PreparedBuild> state;
    std::uint64_t bytes = 0;
    std::uint64_t expires = 0;

    ledger::LedgerItem state_ledger_item() const {
        return {ledger::payload_id(state.get()), bytes, ledger::RetainClass::Facts};
    }
    std::uint64_t accounted_bytes() const { return 0; }
    std::uint64_t deadline_unix_ms() const { return expires; }
};
using PreparedBuildTable = ledger::PreparedBuildTable<ParkedBuild>;
using PreparedGraphTable = ledger::PreparedGraphTable<PreparedGraph>;
using SharedGraph = ledger::SharedPreparedGraph<PreparedGraph>;

// A member whose acquisition has not finished: its path, identity and reservation.
struct PendingMember {
    std::string path;
    SourceIdentity identity;
    std::string reservation_id;
};

// The state of one paged prepared query.
struct PreparedQueryCursor {
    snapshot_budget::Limits limits;
    std::string claimant;
    std::string graph_id;
    std::uint64_t next_index = 0;
    bool records_mode = false;
    value::Value query;  // query mode
    std::vector<std::string> queued;  // records mode, first to send first
    std::optional<PendingMember> pending;
    std::uint64_t reply_bound = 0;
    std::uint64_t graph_expires_unix_ms = 0;
    // Observers still to answer over the members, each with its index, and those answered
    // true on the root.
    std::vector<std::pair<std::uint64_t, value::Value>> observers;
    std::vector<std::uint64_t> observers_true;
    std::uint64_t observer_count = 0;
    std::uint64_t observer_bytes = 0;
    // The evaluation time the observers have left over all passes (steady-clock ns).
    std::uint64_t observer_budget_ns = 0;

    // The maintenance pass: released when the graph's expiry is due; a tombstone is left
    // when the query's deadline is due as well.
    std::uint64_t expires_unix_ms() const { return graph_expires_unix_ms; }
    std::uint64_t deadline_unix_ms() const { return limits.deadline_unix_ms; }
    std::optional<std::string> reservation_token() const {
        if (pending) return pending->reservation_id;
        return std::nullopt;
    }
    std::string_view tombstone_text() const { return claimant; }
};

// The cursor table's charge of an entry: its queued texts and values.
struct PreparedQueryCursorBytes {
    std::uint64_t operator()(const PreparedQueryCursor& c) const;
};
// One slot of the prepared-query cursor table. Accounting unit, not sizeof.
inline constexpr std::uint64_t kPreparedQueryCursorTableSlotBytes = 416;
using PreparedQueryCursorTable = ledger::LedgeredTable<std::string, PreparedQueryCursor, PreparedQueryCursorBytes>;

// A warm registered membership. `bytes` counts its own revision text; its members and
// directories are the two shared slices' ledger items.
struct WarmMembership {
    std::string revision;
    MemberSlice members;
    DirectorySlice directories;
    bool complete = false;
    std::uint64_t expires = 0;
    std::uint64_t bytes = 0;

    std::array<ledger::LedgerItem, 2> ledger_items() const {
        return {member_slice_item(members), directory_slice_item(directories)};
    }
    std::uint64_t accounted_bytes() const { return bytes; }
    std::uint64_t deadline_unix_ms() const { return expires; }
};
using WarmMembershipTable = ledger::WarmMembershipTable<WarmMembership>;

// The standing bytes of the prepared tables for the owner's gauges.
struct PreparedTablesView {
    const PreparedGraphTable& graphs;
    const PreparedBuildTable& builds;
    const PreparedQueryCursorTable& queries;
    const WarmMembershipTable& memberships;
    const snapshot_prepared::PreparedFactsCache& facts;
};
std::uint64_t prepared_standing_bytes(const PreparedTablesView& tables);

}  // namespace rz::core::snapshot_service
