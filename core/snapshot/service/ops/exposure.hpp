// Reply exposure and take-back: what a reply hands its claimant (its cursor, the leases
// its data names) is filed under a key digested from the reply itself, keyed with the
// owner's secret, and the bytes of those things move into that record; giving the reply
// back finds the same record and releases what it names.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/status/error.hpp"
#include "core/snapshot/budget/call_context.hpp"
#include "core/snapshot/records/handout.hpp"
#include "core/snapshot/service/owner/state.hpp"
#include "core/support/result.hpp"
#include "core/value/value.hpp"

namespace rz::core::snapshot_service {

// The owner's 32 bytes of key material, as the exposure key hashes them.
using OwnerKeyBytes = std::span<const std::uint8_t, 32>;

// What exposure reads of a reply: its `id` and `status` (empty unless texts), the cursor it
// hands out (its top-level `cursor` when a text, else its data's), the snapshot id of its
// data's description's handle, and the lease ids its data names, in reply order; or, for a
// sidechain records page whose element is not a string, "invalid sidechain record", and
// for one that is not JSON the reader's reason (both invalid_request) in their place.
struct ReplyFacts {
    std::string id;
    std::string status;
    std::optional<std::string> cursor;
    std::optional<std::string> description_snapshot_id;
    status::Result<std::vector<std::string>> lease_ids = std::vector<std::string>{};
};

// The facts of a reply handed back as its tree (a caller gives a whole reply back), read
// by the tables of a reply's parts; the data is the reply's `data` member when it has one
// (a failure's null data holds nothing), else the reply itself.
ReplyFacts read_reply_facts(const value::Value& reply);

// The facts of a reply the service is about to hand out, from its records: the request's
// id, the status, the operation's cursor and what its data's record hands out.
ReplyFacts served_reply_facts(const value::Value& id, std::string_view status, const std::optional<std::string>& cursor,
                              const snapshot_records::ReplyHandout& handout);

// read_reply_facts' cursor and lease ids of a reply tree.
std::optional<std::string> reply_cursor(const value::Value& reply);
status::Result<std::vector<std::string>> read_reply_data(const value::Value& reply);

// SHA-256 over the key, then the claimant, id, status and cursor each length-prefixed
// (8 bytes little-endian), then the lease ids the same way unless the cursor is an owned
// one; 64 lowercase hex digits. Owned-projection, classifier and label replies leave out
// their id and status, so every page of one of them shares one key.
status::Result<std::string> reply_exposure_key(OwnerKeyBytes owner_key, const ReplyFacts& reply,
                                               const snapshot_budget::CallContext& context,
                                               std::span<const std::string> lease_ids);
// The same over a reply tree.
status::Result<std::string> reply_exposure_key(OwnerKeyBytes owner_key, const value::Value& reply,
                                                              const snapshot_budget::CallContext& context,
                                                              std::span<const std::string> lease_ids);

// The key of a reply under this owner's key material.
status::Result<std::string> reply_exposure_key(const SnapshotOwner& owner, const value::Value& reply,
                                                              const snapshot_budget::CallContext& context,
                                                              std::span<const std::string> lease_ids);

// What an exposure record is charged beside its table slot: the record (80), its key's
// shared allocation, its texts and 24 per lease id slot, and its deadline index entry.
std::uint64_t exposure_record_bytes(std::string_view key, const ledger::ExposedLease& record);

// What a finished reply hands the context's claimant, read from the reply before the state
// is locked: its exposure key, the claimant, its cursor and the lease ids it names. Nothing
// for a reply that cannot be read or a context without claimant (such a reply hands
// nothing over).
struct ReplyExposure {
    std::string key;
    std::string claimant;
    std::optional<std::string> cursor;
    std::vector<std::string> lease_ids;
};
std::optional<ReplyExposure> read_reply_exposure(const SnapshotOwner& owner, const ReplyFacts& reply,
                                                 const snapshot_budget::CallContext& context);
// Within the caller's hold of the state lock, files it (as expose_reply_leases below). A
// refused admission comes back with the leases already taken; the caller then gives up the
// lock and settles the refusal with refuse_reply_exposure, which releases the cursor.
std::optional<status::Error> file_reply_exposure(SnapshotOwner& owner, SnapshotState& locked,
                                                 const snapshot_budget::CallContext& context, ReplyExposure exposure,
                                                 bool expose_leases);
status::Result<support::Unit> refuse_reply_exposure(SnapshotOwner& owner, const std::optional<std::string>& cursor,
                                                    const snapshot_budget::CallContext& context, status::Error refused);

// Files what the reply hands the context's claimant: its cursor, and unless
// `expose_leases` is false the claimant's leases it names that no reply exposed before.
// The fixed bytes of those leases and the accounted bytes of the cursor's entry move into
// the record; only what the record needs beyond them (and beyond a record it replaces) is
// admitted. A reply it cannot read, or a context without claimant, is exposed as nothing.
// When the admission fails the leases are taken and the cursor released before
// "accounted storage admission exhausted" (retained_limit) is returned.
status::Result<support::Unit> expose_reply_leases(SnapshotOwner& owner, const ReplyFacts& reply,
                                                  const snapshot_budget::CallContext& context, bool expose_leases);
// The same for a reply tree.
status::Result<support::Unit> expose_reply_leases(SnapshotOwner& owner, const value::Value& reply,
                                                                 const snapshot_budget::CallContext& context, bool expose_leases);

// Gives back a whole reply: finds its record under the context's claimant, releases its
// cursor and the claimant's leases it names. False when no record was filed under the key
// (another claimant's context finds none; a second discard finds none).
status::Result<bool> discard_snapshot_response(SnapshotOwner& owner, const value::Value& reply,
                                                              const snapshot_budget::CallContext& context);
// The same for a reply the service made, by its facts.
status::Result<bool> discard_reply(SnapshotOwner& owner, const ReplyFacts& reply,
                                   const snapshot_budget::CallContext& context);

}  // namespace rz::core::snapshot_service
