// Filing what a reply hands out under a key digested from the reply with the owner's
// secret, and finding it again when the reply is given back.
#include "core/snapshot/service/ops/exposure.hpp"

#include <utility>

#include "core/codec/record.hpp"
#include "core/snapshot/ledger/leases.hpp"
#include "core/snapshot/budget/request_kinds.hpp"
#include "core/snapshot/records/records.hpp"
#include "core/snapshot/budget/errors.hpp"
#include "core/snapshot/budget/limits.hpp"
#include "core/snapshot/service/owner/admission.hpp"
#include "core/snapshot/service/owner/context.hpp"
#include "core/snapshot/service/owner/continuations.hpp"
#include "core/snapshot/service/ops/cursor_release.hpp"
#include "core/snapshot/service/owner/owner.hpp"
#include "core/snapshot/service/ops/envelope.hpp"
#include "core/support/accounting.hpp"
#include "core/support/assert.hpp"
#include "core/support/hash.hpp"

namespace rz::core::snapshot_service {

namespace {

using status::Error;
using value::Value;

// The first two prefixes are matched against a reply's cursor, while kLabelsPrefix is matched
// against the snapshot id in its description's handle. A match makes reply_exposure_key leave the
// reply's id and status out of the digest, so changing a prefix changes which replies share a key.
constexpr std::string_view kOwnedProjectionPrefix = "domain-projection:";
constexpr std::string_view kClassifierPrefix = "classifier:";
constexpr std::string_view kLabelsPrefix = "labels:";

namespace sb = snapshot_budget;

// ---- The parts of a reply handed back, as exposure reads them ----
// Nothing in a reply handed back is trusted: a part that is not what it should be names
// nothing, so every member is read as a text when it is one, and an object member that is
// absent or not an object has no members.

struct HandedHandle : codec::TreeRecord<Error> {
    // Both views borrow from the reply tree being read, so an id that must outlive that tree has
    // to be copied, as push_lease_id and owned() do.
    std::optional<std::string_view> lease_id;
    std::optional<std::string_view> snapshot_id;
};
constexpr auto kHandedHandle = codec::record<HandedHandle>(
    "Handle", sb::kRequestFamily, codec::field("lease_id", &HandedHandle::lease_id, sb::request_text_if_string),
    codec::field("snapshot_id", &HandedHandle::snapshot_id, sb::request_text_if_string));

struct HandedDescription : codec::TreeRecord<Error> {
    HandedHandle handle;
};
constexpr auto kHandedDescription = codec::record<HandedDescription>(
    "Description", sb::kRequestFamily,
    codec::field("handle", &HandedDescription::handle, sb::request_nested(kHandedHandle)));

// A part that describes a lease (a resolved row, a sidechain record).
struct HandedDescribed : codec::TreeRecord<Error> {
    HandedDescription description;
};
constexpr auto kHandedDescribed = codec::record<HandedDescribed>(
    "Described", sb::kRequestFamily,
    codec::field("description", &HandedDescribed::description, sb::request_nested(kHandedDescription)));

// Holds the members of every data shape at once; `kind` decides in handed_lease_ids which of them
// are looked at, so members belonging to another kind are ignored even when present.
struct HandedData : codec::TreeRecord<Error> {
    std::optional<std::string_view> kind;
    HandedDescription description;
    std::vector<HandedDescribed> sessions;
    std::optional<std::string_view> record_schema;
    // Null unless the member was given as an array, which is why handed_lease_ids checks it before
    // calling as_array.
    const Value* records_json = nullptr;
    std::optional<std::string_view> cursor;
};
constexpr auto kHandedData = codec::record<HandedData>(
    "Data", sb::kRequestFamily, codec::field("kind", &HandedData::kind, sb::request_text_if_string),
    codec::field("description", &HandedData::description, sb::request_nested(kHandedDescription)),
    codec::field("sessions", &HandedData::sessions, sb::request_each(kHandedDescribed)),
    codec::field("record_schema", &HandedData::record_schema, sb::request_text_if_string),
    codec::field("records_json", &HandedData::records_json, sb::request_array_if_given),
    codec::field("cursor", &HandedData::cursor, sb::request_text_if_string));

struct HandedReply : codec::TreeRecord<Error> {
    std::optional<std::string_view> id;
    std::optional<std::string_view> status;
    std::optional<std::string_view> cursor;
    // Null when the reply has no `data` member; read_reply_facts then reads the reply itself as
    // the data.
    const Value* data = nullptr;
};
constexpr auto kHandedReply = codec::record<HandedReply>(
    "Response", sb::kRequestFamily, codec::field("id", &HandedReply::id, sb::request_text_if_string),
    codec::field("status", &HandedReply::status, sb::request_text_if_string),
    codec::field("cursor", &HandedReply::cursor, sb::request_text_if_string),
    codec::field("data", &HandedReply::data, sb::request_member));

std::optional<std::string> owned(std::optional<std::string_view> text) {
    return text ? std::optional<std::string>(std::string(*text)) : std::nullopt;
}

void push_lease_id(const HandedDescription& description, std::vector<std::string>& out) {
    if (description.handle.lease_id) out.emplace_back(*description.handle.lease_id);
}

// The leases a sidechain page's record texts describe, in page order.
status::Result<support::Unit> push_sidechain_lease_ids(std::span<const Value* const> records,
                                                       std::vector<std::string>& out) {
    // Stops at the first bad element. Ids already appended stay in `out`, but both callers replace
    // the whole list with the error, so a partial list never reaches a key.
    for (const Value* element : records) {
        if (!element->is_string()) return sb::invalid_sidechain_record_error();
        auto parsed = value::parse_json_text_or_reason(element->as_string());
        if (!parsed) return sb::string_error_value(std::move(parsed).error());
        // The id is copied into `out` here, before `parsed` and whatever the views borrow from it
        // go away at the end of the iteration.
        push_lease_id(codec::read_tree(parsed.value(), kHandedDescribed).description, out);
    }
    return support::Unit{};
}

// The order of the ids matters because they are hashed in sequence: sessions and records keep
// their order in the reply, and duplicates stay in. A kind not handled here gives an empty list,
// not an error, and so does a records page of another schema.
status::Result<std::vector<std::string>> handed_lease_ids(const HandedData& data) {
    std::vector<std::string> ids;
    // Data without a textual kind is read like an acquired one, which also covers null data: its
    // description has no handle, so no id is added.
    if (!data.kind || *data.kind == "acquired") {
        push_lease_id(data.description, ids);
    } else if (*data.kind == "resolved") {
        for (const HandedDescribed& row : data.sessions) push_lease_id(row.description, ids);
    } else if (*data.kind == "records" && data.record_schema == snapshot_records::kSidechainSchema &&
               data.records_json != nullptr) {
        // The sidechain reader takes pointers so that it serves both this tree and the handout's
        // records; they point into the reply's array and are used only within this call.
        std::vector<const Value*> records;
        for (const Value& element : data.records_json->as_array()) records.push_back(&element);
        RZ_TRY(push_sidechain_lease_ids(records, ids));
    }
    return ids;
}

// The prefix keeps neighbouring parts apart: without it "ab" then "c" would feed the hash the same
// bytes as "a" then "bc". The length is written low byte first whatever the machine's byte order,
// so 300 (0x12c) becomes 2c 01 followed by six zero bytes.
void hash_length_prefixed(support::Sha256& h, std::string_view text) {
    std::uint64_t n = text.size();
    char bytes[8];
    for (char& b : bytes) {
        b = static_cast<char>(n & 0xff);
        n >>= 8;
    }
    h.update(std::string_view(bytes, sizeof bytes));
    h.update(text);
}

}  // namespace

ReplyFacts read_reply_facts(const value::Value& reply) {
    const HandedReply top = codec::read_tree(reply, kHandedReply);
    // A present but null `data` is still used as the data, so the fallback to the reply itself
    // happens only when the member is absent.
    const HandedData data = codec::read_tree(top.data != nullptr ? *top.data : reply, kHandedData);
    ReplyFacts facts;
    facts.id = std::string(top.id.value_or(std::string_view()));
    facts.status = std::string(top.status.value_or(std::string_view()));
    // The top-level cursor wins when it is a text; a null or non-text one falls through to the
    // data's cursor.
    facts.cursor = owned(top.cursor ? top.cursor : top.data != nullptr ? data.cursor : std::nullopt);
    facts.description_snapshot_id = owned(data.description.handle.snapshot_id);
    facts.lease_ids = handed_lease_ids(data);
    return facts;
}

// Must give the same facts as read_reply_facts does for the written reply. Exposure may file under
// one and discard look up by the other, and any difference in id, status, cursor or lease order
// would give another key and leave the record unfound.
ReplyFacts served_reply_facts(const value::Value& id, std::string_view status, const std::optional<std::string>& cursor,
                              const snapshot_records::ReplyHandout& handout) {
    ReplyFacts facts;
    // An id that is not a string, such as the number 7, leaves the text empty, matching what the
    // tree reader yields for it.
    if (id.is_string()) facts.id = std::string(id.as_string());
    facts.status = std::string(status);
    facts.cursor = cursor ? cursor : owned(handout.cursor);
    facts.description_snapshot_id = owned(handout.description_snapshot_id);
    std::vector<std::string> ids(handout.lease_ids.begin(), handout.lease_ids.end());
    // Sidechain ids go after those the handout already lists, and a bad record text replaces the
    // whole list with its error.
    if (auto pushed = push_sidechain_lease_ids(handout.sidechain_records, ids); !pushed) facts.lease_ids = std::move(pushed).error();
    else facts.lease_ids = std::move(ids);
    return facts;
}

std::optional<std::string> reply_cursor(const value::Value& reply) { return read_reply_facts(reply).cursor; }

status::Result<std::vector<std::string>> read_reply_data(const value::Value& reply) {
    return std::move(read_reply_facts(reply).lease_ids);
}

status::Result<std::string> reply_exposure_key(OwnerKeyBytes owner_key, const ReplyFacts& reply,
                                               const snapshot_budget::CallContext& context,
                                               std::span<const std::string> lease_ids) {
    // A reply without a cursor hashes an empty part, a length of zero, so the parts after it keep
    // their place.
    const std::string_view cursor = reply.cursor ? std::string_view(*reply.cursor) : std::string_view{};
    const bool owned = cursor.starts_with(kOwnedProjectionPrefix) || cursor.starts_with(kClassifierPrefix);
    const std::optional<std::string>& snapshot_id = reply.description_snapshot_id;
    const bool labels = snapshot_id && snapshot_id->starts_with(kLabelsPrefix);
    const std::string_view claimant = RZ_TRY(context.claimant());
    std::string_view id;
    std::string_view status;
    // A label reply drops its id and status like an owned one, but its lease ids are still hashed
    // below; only an owned cursor leaves those out as well.
    if (!owned && !labels) {
        id = reply.id;
        status = reply.status;
    }
    support::Sha256 h;
    // The key material goes in without a length because its size is fixed at 32 bytes by the span
    // type.
    h.update(std::string_view(reinterpret_cast<const char*>(owner_key.data()), owner_key.size()));
    for (std::string_view part : {claimant, id, status, cursor}) hash_length_prefixed(h, part);
    if (!owned)
        for (const std::string& lease_id : lease_ids) hash_length_prefixed(h, lease_id);
    return h.finish_hex();
}

status::Result<std::string> reply_exposure_key(OwnerKeyBytes owner_key, const value::Value& reply,
                                               const snapshot_budget::CallContext& context,
                                               std::span<const std::string> lease_ids) {
    return reply_exposure_key(owner_key, read_reply_facts(reply), context, lease_ids);
}

status::Result<std::string> reply_exposure_key(const SnapshotOwner& owner, const value::Value& reply,
                                                              const snapshot_budget::CallContext& context,
                                                              std::span<const std::string> lease_ids) {
    return reply_exposure_key(owner.key_material(), reply, context, lease_ids);
}

// Has to count the same parts as filed_record_bytes, since file_reply_exposure subtracts one from
// the other. The sums saturate so that an overflow cannot wrap round to a small charge.
std::uint64_t exposure_record_bytes(std::string_view key, const ledger::ExposedLease& record) {
    std::uint64_t n = ledger::SharedTextKeyCharge{}(key);
    n = support::saturating_add(n, ledger::exposed_lease_bytes(record));
    return support::saturating_add(n, ledger::kDeadlineIndexEntryBytes);
}

namespace {

// The bytes the record filed under the key is charged now, 0 when none is.
std::uint64_t filed_record_bytes(const SnapshotState& state, std::string_view key) {
    const std::optional<ledger::Charge> charge = state.exposed_leases.table().charge_of(key);
    if (!charge) return 0;
    // Pledged bytes are included, as everything held for the old record becomes available to the
    // one that replaces it.
    std::uint64_t n = support::saturating_add(charge->key_bytes, charge->value_bytes);
    n = support::saturating_add(n, charge->pledged_bytes);
    return support::saturating_add(n, ledger::kDeadlineIndexEntryBytes);
}

}  // namespace

std::optional<ReplyExposure> read_reply_exposure(const SnapshotOwner& owner, const ReplyFacts& reply,
                                                 const snapshot_budget::CallContext& context) {
    // The key needs the full id list, so an unreadable list means no key and nothing to file.
    // discard_reply differs here: it returns the same error to its caller.
    if (!reply.lease_ids) return std::nullopt;
    auto key = reply_exposure_key(owner.key_material(), reply, context, *reply.lease_ids);
    if (!key) return std::nullopt;
    auto claimant = context.claimant();
    if (!claimant) return std::nullopt;
    // The key was digested from all the ids the reply names, before any filtering by
    // file_reply_exposure. A later discard can therefore rebuild it from the reply alone, without
    // knowing which leases were kept.
    return ReplyExposure{std::move(key).value(), std::string(*claimant), reply.cursor, *reply.lease_ids};
}

std::optional<status::Error> file_reply_exposure(SnapshotOwner& owner, SnapshotState& state,
                                                 const snapshot_budget::CallContext& context, ReplyExposure exposure,
                                                 bool expose_leases) {
    std::string key = std::move(exposure.key);
    // The claimant and cursor views borrow from `exposure`, which lives until the function
    // returns; only the key and the ids are moved out of it.
    const std::string_view claimant = exposure.claimant;
    const std::optional<std::string_view> cursor = exposure.cursor;
    std::vector<std::string> ids = std::move(exposure.lease_ids);
    std::vector<std::string> kept;
    if (expose_leases) {
        for (std::string& id : ids) {
            const Lease* lease = state.leases.find(id);
            // Skips leases that are gone, belong to another claimant or were already handed out by
            // an earlier reply, so a lease's pledge is moved only once.
            if (lease == nullptr || lease->claimant != claimant || lease->exposed) continue;
            // A reply may name one lease twice. Its `exposed` flag is not set until the end, so
            // without this check its pledge would be counted twice in `moved`.
            if (std::find(kept.begin(), kept.end(), id) != kept.end()) continue;
            kept.push_back(std::move(id));
        }
    }
    if (!cursor && kept.empty()) {
        // With nothing to hand over, a record filed earlier under the same key is removed instead
        // of being left in place.
        ledger::take_exposed_lease_indexed(state.exposed_leases, key);
        return std::nullopt;
    }

    std::uint64_t moved = 0;
    for (const std::string& id : kept) {
        const std::optional<ledger::Charge> charge = state.leases.charge_of(id);
        RZ_ASSERT(charge.has_value(), "an exposed lease is in the lease table");
        moved = support::saturating_add(moved, charge->pledged_bytes);
    }
    // The cursor's entry hands its own record's bytes to the exposure record.
    if (cursor) {
        // Kinds without a take_pledge are skipped. The pledge leaves the cursor's entry before
        // admission is decided, so after a refusal the caller must release the cursor through
        // refuse_reply_exposure.
        for (const ContinuationDescriptor& kind : state.continuations.kinds)
            if (kind.take_pledge) moved = support::saturating_add(moved, kind.take_pledge(state, *cursor));
    }

    ledger::ExposedLease record{std::string(claimant), kept,
                                cursor ? std::optional<std::string>(std::string(*cursor)) : std::nullopt,
                                support::saturating_add(now_unix_ms(), owner.settings.max_lease_ms)};
    const std::uint64_t fresh = exposure_record_bytes(key, record);
    const std::uint64_t covered = support::saturating_add(moved, filed_record_bytes(state, key));
    // Only the shortfall is admitted. With a fresh record of 500 bytes, 300 moved from leases and
    // cursor and 120 held by the replaced record, 80 are asked for; if 420 or more were covered
    // beyond need, nothing would be.
    if (fresh > covered) {
        auto admitted = admit_storage_bytes(owner, state, context, fresh - covered);
        if (!admitted) {
            // Nothing the reply named may outlive a reply that is not delivered.
            for (const std::string& id : kept) take_lease(state, id);
            return std::move(admitted).error();
        }
    }
    // Leases are changed only once admission has succeeded. The update handle is ended before
    // clear_pledge touches the same table entry, and zeroing fixed_bytes goes with dropping the
    // pledge, as the exposure record now carries those bytes.
    for (const std::string& id : kept) {
        {
            auto lease = state.leases.find_for_update(id);
            RZ_ASSERT(static_cast<bool>(lease), "an exposed lease is in the lease table");
            lease->exposed = true;
            lease->fixed_bytes = 0;
            lease.end();
        }
        state.leases.clear_pledge(id);
    }
    // Runs before the new record is filed, so that record is not among those considered for
    // eviction.
    ledger::evict_for_exposure(state.exposed_leases, owner.settings.max_leases);
    ledger::expose_lease(state.exposed_leases, std::make_shared<const std::string>(std::move(key)), std::move(record));
    return std::nullopt;
}

status::Result<support::Unit> refuse_reply_exposure(SnapshotOwner& owner, const std::optional<std::string>& cursor,
                                                    const snapshot_budget::CallContext& context, status::Error refused) {
    // Call without holding the state lock. If releasing the cursor fails, that error is returned
    // in place of the refusal.
    if (cursor) RZ_TRY(release_cursor(owner, *cursor, context));
    return refused;
}

status::Result<support::Unit> expose_reply_leases(SnapshotOwner& owner, const value::Value& reply,
                                                  const snapshot_budget::CallContext& context, bool expose_leases) {
    return expose_reply_leases(owner, read_reply_facts(reply), context, expose_leases);
}

status::Result<support::Unit> expose_reply_leases(SnapshotOwner& owner, const ReplyFacts& reply,
                                                  const snapshot_budget::CallContext& context, bool expose_leases) {
    // A reply that cannot be read, or a context without claimant, hands nothing over.
    std::optional<ReplyExposure> exposure = read_reply_exposure(owner, reply, context);
    if (!exposure) return support::Unit{};
    // Copied because `exposure` is moved into file_reply_exposure, while a refusal still needs the
    // cursor afterwards.
    std::optional<std::string> cursor = exposure->cursor;
    std::optional<status::Error> refused;
    {
        StateLock state = lock_snapshot_state(owner);
        refused = file_reply_exposure(owner, *state, context, std::move(*exposure), expose_leases);
    }
    if (!refused) return support::Unit{};
    return refuse_reply_exposure(owner, cursor, context, std::move(*refused));
}

status::Result<bool> discard_snapshot_response(SnapshotOwner& owner, const value::Value& reply,
                                               const snapshot_budget::CallContext& context) {
    return discard_reply(owner, read_reply_facts(reply), context);
}

status::Result<bool> discard_reply(SnapshotOwner& owner, const ReplyFacts& reply,
                                   const snapshot_budget::CallContext& context) {
    RZ_TRY(read_authority(context));
    // These ids serve only to rebuild the key; the leases actually released are those listed in
    // the record.
    const std::vector<std::string> ids = RZ_TRY(reply.lease_ids);
    const std::string key = RZ_TRY(reply_exposure_key(owner.key_material(), reply, context, ids));
    std::optional<ledger::ExposedLease> record;
    {
        StateLock state = lock_snapshot_state(owner);
        // Taking the record out under the lock means that of two concurrent discards of one reply
        // only one gets it, and the other returns false.
        record = ledger::take_exposed_lease_indexed(state->exposed_leases, key);
    }
    if (!record) return false;
    const std::string_view claimant = RZ_TRY(context.claimant());
    if (record->text != claimant)
        return status::Error{"response claimant differs",
                                            status::ErrorKind::permission_denied};
    if (record->optional_text) {
        auto released = release_cursor(owner, *record->optional_text, context);
        // A stale cursor has nothing left to release, so the leases are still given back; other
        // errors end the discard here.
        if (!released && released.error().kind != status::ErrorKind::stale_cursor)
            return std::move(released).error();
    }
    StateLock state = lock_snapshot_state(owner);
    for (const std::string& id : record->texts) {
        // The lock was given up while the cursor was released, so each lease is looked up again
        // and its claimant checked before it is taken.
        const Lease* lease = state->leases.find(id);
        if (lease != nullptr && lease->claimant == claimant) take_lease(*state, id);
    }
    sweep_ledger_now(*state);
    return true;
}

}  // namespace rz::core::snapshot_service
