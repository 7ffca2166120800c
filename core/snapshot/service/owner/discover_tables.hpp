// What a discovery keeps between requests: a discovery in progress (its walk stack, the
// one open listing, the identities it met and the entries it accepted) parked under its
// token, and the checkpoints finished discoveries leave behind. Both tables are ledgered:
// each entry is charged its measured bytes, so the owner's accounted total covers them.
//
// Sizes here are accounting units, not sizeof: a charge is known before anything grows.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/codec/record.hpp"
#include "core/discovery/walk.hpp"
#include "core/snapshot/ledger/slots.hpp"
#include "core/snapshot/ledger/table.hpp"
#include "core/snapshot/budget/limits.hpp"
#include "core/snapshot/records/reply_data.hpp"
#include "core/support/accounting.hpp"
#include "core/value/value.hpp"

namespace rz::core::snapshot_service {

// Device (widened to 64 bits), inode and a third word that is always 0.
using FileIdentity = ledger::SourceKey;

inline FileIdentity file_identity_of(const struct stat& st) {
    // A device number narrower than 64 bits is widened with its sign.
    const auto device = static_cast<std::uint64_t>(static_cast<std::int64_t>(st.st_dev));
    return FileIdentity{device, static_cast<std::uint64_t>(st.st_ino), 0};
}

// Slot widths of the walk's own tables and lists.
inline constexpr std::uint64_t kFileIdentitySlotBytes = 24;    // three words
inline constexpr std::uint64_t kPathEntrySlotBytes = 48;       // a path text and an entry value
inline constexpr std::uint64_t kPendingPathSlotBytes = 24;     // one text
inline constexpr std::uint64_t kRemovedEntrySlotBytes = 16;    // one entry value
inline constexpr std::uint64_t kOpenListingSlotBytes = 40;     // a listing and its path
inline constexpr std::uint64_t kOpenListingBytes = 32'800;     // the system's listing with its read buffer
// The fixed working charge of a discovery or location walk: its state record and the
// buffer of the listing it may open. Charged when a walk starts and again when resumed.
inline constexpr std::uint64_t kWalkWorkingBytes = 33'280;

// Whether a discovered source is there, or gone since the checkpoint that held it.
enum class EntryState : std::uint8_t { present, removed };
struct EntryStateKind {
    using value_type = EntryState;
    static constexpr bool kOptional = false;
    static constexpr std::string_view word(EntryState state) {
        return state == EntryState::present ? "present" : "removed";
    }
    support::Status<> read(codec::PullReader& r, const codec::Family&, EntryState& out) const {
        const std::string_view s = RZ_TRY(r.read_string_value());
        if (s == "present") out = EntryState::present;
        else if (s == "removed") out = EntryState::removed;
        else return r.fault("expected `present` or `removed`");
        return support::Unit{};
    }
    template <support::JsonOutput W>
    support::WriteStatus write(W& w, EntryState state) const { return codec::write_str(w, word(state)); }
    value::Value to_value(EntryState state) const { return value::Value::string(word(state)); }
};

// `DiscoveryEntry`: a source under a discovered root, as its last discovery saw it.
struct DiscoveryEntryRecord {
    std::string path;
    std::string revision;
    EntryState state = EntryState::present;
    std::uint64_t size = 0;
    std::string mtime_ns;
    // The path's bytes as walked, on a page's entry whose path is not UTF-8 (`path` then
    // holds them replaced, a name that does not exist); empty otherwise. Not written to the
    // reply: a reader inside the program opens the source by it.
    std::string raw_path;
    bool operator==(const DiscoveryEntryRecord&) const = default;
};
inline constexpr auto kDiscoveryEntryRecord = codec::record<DiscoveryEntryRecord>(
    "DiscoveryEntry", snapshot_records::kReplyFamily,
    codec::field("path", &DiscoveryEntryRecord::path, codec::text),
    codec::field("revision", &DiscoveryEntryRecord::revision, codec::text),
    codec::field("state", &DiscoveryEntryRecord::state, EntryStateKind{}),
    codec::field("size", &DiscoveryEntryRecord::size, codec::u64),
    codec::field("mtime_ns", &DiscoveryEntryRecord::mtime_ns, codec::text));
// An entry's tree, as the accounting estimates it.
value::Value encode_discovery_entry(const DiscoveryEntryRecord& entry);
// What an entry is charged: the value estimate of its tree.
std::uint64_t discovery_entry_bytes(const DiscoveryEntryRecord& entry);
// The compact JSON length of an entry, as a page spends it.
std::uint64_t discovery_entry_length(const DiscoveryEntryRecord& entry);

// A DiscoveryEntry as the tables hold it: one record shared by a checkpoint and every later
// discovery that finds the source unchanged, with its charge (discovery_entry_bytes)
// worked out once, when it was built.
struct StoredEntry {
    std::shared_ptr<const DiscoveryEntryRecord> entry;
    std::uint64_t estimate = 0;
};

// Path text -> DiscoveryEntry object.
using PathEntryTable = ledger::TrackedTable<std::string, StoredEntry>;
// A finished discovery's table, never changed again: a checkpoint's, shared with every
// discovery that names it, which reads it in place of a copy.
using SharedPathEntries = std::shared_ptr<const PathEntryTable>;
using IdentitySet = ledger::TrackedTable<FileIdentity, bool>;

// The identity sets of a discovery or location walk belong to one request and its
// continuations and only grow, one identity at a time: they are sized as request-local
// tables, so the next identity costs `table_growth_bytes` and the set then holds
// `predicted_capacity_after` identities.
static_assert(kFileIdentitySlotBytes == support::kLedgerSlotBytes, "an identity slot is priced as a 24-byte slot");
std::uint64_t identity_growth_bytes(const IdentitySet& set);
// Adds an identity the set does not hold yet; a set that lands elsewhere than predicted is
// a broken invariant.
void add_identity(IdentitySet& set, const FileIdentity& id);

// The bytes a path-to-entry table is accounted: its slots by capacity, and per entry its
// path text and the estimate of its entry.
std::uint64_t checkpoint_table_bytes(const PathEntryTable& table);

struct OpenListing {
    std::string path;
    discovery::DirListing listing;
};

// One discovery in progress: owned by the request running a page step, or parked in the
// discovery-cursor table between requests, never both.
struct DiscoveryState {
    std::string claimant;
    std::vector<std::string> pending;   // a stack; the roots at its bottom
    std::vector<OpenListing> readers;   // at most one open listing
    std::vector<DiscoveryEntryRecord> removed;  // entries still to report as removed
    IdentitySet seen_files{kFileIdentitySlotBytes};
    IdentitySet visited_dirs{kFileIdentitySlotBytes};
    PathEntryTable current{kPathEntrySlotBytes};
    SharedPathEntries previous;  // the named checkpoint's table; none when no checkpoint was named
    value::Value request;
    value::Value context;
    snapshot_budget::Limits limits;  // its deadline is the first request's, the bound of every continuation
    std::uint64_t examined = 0;
    std::uint64_t sources = 0;
    std::uint64_t items = 0;
    std::uint64_t output_bytes = 0;
    std::uint64_t entry_bytes = 0;  // estimates of the values held in `current`
    std::uint64_t expires_unix_ms = 0;
    bool walking = true;

    // Bookkeeping of the accounting model: the charged slots of the three lists, the
    // texts they own, the path texts of `current`, what `previous` was admitted at, and
    // how many roots still sit at the bottom of `pending`.
    std::uint64_t pending_slots = 0;
    std::uint64_t pending_text_bytes = 0;
    std::uint64_t reader_slots = 0;
    std::uint64_t removed_slots = 0;
    std::uint64_t removed_bytes = 0;
    std::uint64_t current_path_bytes = 0;
    std::uint64_t previous_bytes = 0;
    std::uint64_t roots_pending = 0;
};

// The accounted size of a discovery (its slot in the cursor table aside).
std::uint64_t discovery_cursor_bytes(const DiscoveryState& state);

struct DiscoveryCheckpoint {
    std::string claimant;
    SharedPathEntries entries;
    std::uint64_t entries_bytes = 0;  // checkpoint_table_bytes of `entries`, which never change
    value::Value roots;               // the request's `roots` as sent; null when it had none
    std::uint64_t expires_unix_ms = 0;
};

// Token capacity + claimant + roots estimate + the entries table's accounted bytes.
std::uint64_t measure_discovery_checkpoint_bytes(std::uint64_t token_capacity, const DiscoveryCheckpoint& checkpoint);
// Token capacity + discovery_cursor_bytes.
std::uint64_t measure_discovery_page_bytes(std::uint64_t token_capacity, const DiscoveryState& state);

struct DiscoveryCursorMeasure {
    std::uint64_t operator()(const DiscoveryState& state) const { return discovery_cursor_bytes(state); }
};
struct DiscoveryCheckpointMeasure {
    std::uint64_t operator()(const DiscoveryCheckpoint& checkpoint) const {
        return measure_discovery_checkpoint_bytes(0, checkpoint);
    }
};

// One slot of the discovery-cursor table and of the checkpoint table. Accounting units,
// not sizeof.
inline constexpr std::uint64_t kDiscoveryCursorTableSlotBytes = 488;
inline constexpr std::uint64_t kDiscoveryCheckpointTableSlotBytes = 144;

using DiscoveryCursorTable = ledger::LedgeredTable<std::string, DiscoveryState, DiscoveryCursorMeasure>;
using DiscoveryCheckpointTable = ledger::LedgeredTable<std::string, DiscoveryCheckpoint, DiscoveryCheckpointMeasure>;

// The two tables as the state holds them.
struct DiscoveryTables {
    DiscoveryCursorTable cursors{kDiscoveryCursorTableSlotBytes};
    DiscoveryCheckpointTable checkpoints{kDiscoveryCheckpointTableSlotBytes};

    // What the gauges charge for both: slots and entry totals.
    std::uint64_t standing_bytes() const;
    // Drops parked discoveries whose expiry or first deadline has come, and expired
    // checkpoints.
    void expire(std::uint64_t now_unix_ms);
    // The claimant of whichever table holds the token.
    const std::string* claimant_of(std::string_view token) const;
    // Removes the token from both tables; whether either held it.
    bool release(std::string_view token);
};

}  // namespace rz::core::snapshot_service
