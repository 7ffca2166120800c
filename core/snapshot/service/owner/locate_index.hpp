// The located-entry index: (key, value) text pairs that locating found, remembered for ten
// lease lifetimes so that later calls find a value without walking the roots again. A key
// table with each key's one current deadline and a min-heap of (deadline, key copy) items
// that may be stale; bounded to kLocatedEntryLimit entries, earliest deadlines leaving first.
//
// Sizes are accounting units: every slot of the key table is 80 bytes, every heap item 32.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/record.hpp"
#include "core/discovery/walk.hpp"
#include "core/snapshot/ledger/charges.hpp"
#include "core/snapshot/ledger/expiry.hpp"
#include "core/snapshot/ledger/maintenance.hpp"
#include "core/snapshot/ledger/table.hpp"
#include "core/snapshot/budget/limits.hpp"
#include "core/snapshot/records/reply_data.hpp"
#include "core/snapshot/service/owner/discover_tables.hpp"
#include "core/value/value.hpp"

namespace rz::core::snapshot_service {

inline constexpr std::uint64_t kLocatedEntryLimit = 4'096;
inline constexpr std::uint64_t kLocatedPairByteLimit = 8'192;  // key and value together
inline constexpr std::uint64_t kLocatedLifetimeLeases = 10;

struct LocatedEntry {
    std::string value;
    std::uint64_t deadline_unix_ms = 0;
    std::uint64_t key_bytes = 0;
    std::uint64_t value_bytes = 0;
    std::uint64_t spare = 0;  // always 0 here
};

struct LocatedIndex {
    ledger::TrackedTable<std::string, LocatedEntry> keys{ledger::kLocationKeySlotBytes};
    ledger::TextExpiryHeap heap{ledger::kTextHeapItemBytes};
    std::uint64_t entry_bytes = 0;  // key bytes + value bytes + spare over the entries

    // What the index holds: the table's slots, the entries' texts and the heap.
    std::uint64_t accounted_bytes() const;
    // The value indexed under the key, when it has not expired.
    const LocatedEntry* find(std::string_view key) const { return keys.find(key); }

    // Drops the entry of the earliest heap item when that item is current; a stale item
    // is filed again under its entry's deadline, one without an entry is dropped.
    void pop_earliest();
    // The maintenance pass: every entry whose deadline is not after `now` leaves.
    void expire(std::uint64_t now_unix_ms);
    // Removes a key's entry, its bytes leaving the entry total.
    void take(std::string_view key);
};

// ---- Location jobs: one locate request between its pages ----

inline constexpr std::uint64_t kLocationJobRecordBytes = 464;
inline constexpr std::uint64_t kLocatedSetSlotBytes = 24;     // one text
inline constexpr std::uint64_t kRowQueueSlotBytes = 16;       // one row value
inline constexpr std::uint64_t kOpenDirectorySlotBytes = 48;  // a listing and its path
inline constexpr std::uint64_t kLocatedPairSlotBytes = 48;    // two texts

using TextSet = ledger::TrackedTable<std::string, bool>;

// `Location`: a requested session and, when found, its path and revision (else null).
struct LocationRecord {
    std::string session_id;
    std::string status;  // "ok", "missing" or "incomplete"
    std::optional<std::string> path;
    std::optional<std::string> revision;
};
inline constexpr auto kLocationRecord = codec::record<LocationRecord>(
    "Location", snapshot_records::kReplyFamily, codec::field("session_id", &LocationRecord::session_id, codec::text),
    codec::field("status", &LocationRecord::status, codec::text),
    codec::field("path", &LocationRecord::path, codec::optional(codec::text)),
    codec::field("revision", &LocationRecord::revision, codec::optional(codec::text)));
// A row's tree, as the page measures it and the accounting estimates it.
value::Value encode_location(const LocationRecord& row);

// `Located`: one row per session.
struct LocatedData {
    codec::Fixed kind;
    std::vector<LocationRecord> sessions;
};
inline constexpr auto kLocatedData = codec::record<LocatedData>(
    "Located", snapshot_records::kReplyFamily, codec::field("kind", &LocatedData::kind, codec::fixed("located")),
    codec::field("sessions", &LocatedData::sessions, codec::list(codec::nested(kLocationRecord))));
value::Value encode_reply(LocatedData data);

struct OpenDirectory {
    std::string path;
    discovery::DirListing listing;
};

struct LocationJob {
    std::string claimant;
    std::vector<std::string> requested;      // in request order
    std::vector<std::string> roots;          // as the request spells them
    std::vector<std::string> pending_roots;  // taken from the end
    std::vector<OpenDirectory> open;         // innermost on top
    std::deque<LocationRecord> rows;         // waiting for a page
    TextSet requested_set{kLocatedSetSlotBytes};
    TextSet located{kLocatedSetSlotBytes};
    IdentitySet visited{kFileIdentitySlotBytes};
    value::Value context;
    snapshot_budget::Limits limits;
    std::uint64_t examined = 0;
    std::uint64_t emitted = 0;
    std::uint64_t output_bytes = 0;
    std::uint64_t expires_unix_ms = 0;
    bool finished = false;
    bool truncated = false;

    // Bookkeeping of the accounting model.
    std::uint64_t requested_bytes = 0;
    std::uint64_t root_bytes = 0;
    std::uint64_t located_bytes = 0;
    std::uint64_t open_slots = 0;
    std::uint64_t row_slots = 0;
};

// The accounted size of a stored job (its slot in the cursor table aside).
std::uint64_t location_cursor_bytes(const LocationJob& job);

struct LocationCursorMeasure {
    std::uint64_t operator()(const LocationJob& job) const { return location_cursor_bytes(job); }
};
// One slot of the location-cursor table. Accounting unit, not sizeof.
inline constexpr std::uint64_t kLocationCursorTableSlotBytes = 464;
using LocationCursorTable = ledger::LedgeredTable<std::string, LocationJob, LocationCursorMeasure>;

// The index and the stored jobs, as the state holds them.
struct LocateTables {
    LocatedIndex index;
    LocationCursorTable cursors{kLocationCursorTableSlotBytes};

    std::uint64_t standing_bytes() const;
    void expire(std::uint64_t now_unix_ms);
    const std::string* claimant_of(std::string_view token) const;
    bool release(std::string_view token);
};

}  // namespace rz::core::snapshot_service
