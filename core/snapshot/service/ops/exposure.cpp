// Filing what a reply hands out under a key digested from the reply with the owner's
// secret, and finding it again when the reply is given back.
#include "core/snapshot/service/ops/exposure.hpp"

#include <utility>

#include "core/snapshot/ledger/leases.hpp"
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

constexpr std::string_view kSidechainRecordSchema = "tc-transcript.sidechain/1";
constexpr std::string_view kOwnedProjectionPrefix = "domain-projection:";
constexpr std::string_view kClassifierPrefix = "classifier:";
constexpr std::string_view kLabelsPrefix = "labels:";

// A member of an object; a value that is not an object has none.
const value::Value* member(const value::Value* v, std::string_view name) {
    if (v == nullptr || !v->is_object()) return nullptr;
    return v->find(name);
}

std::optional<std::string_view> text_member(const value::Value* v, std::string_view name) {
    const value::Value* m = member(v, name);
    if (m == nullptr || !m->is_string()) return std::nullopt;
    return m->as_string();
}

// The data a reply hands out: its `data` member when it has one (a failure's null data
// holds nothing), else the reply itself.
const value::Value* reply_data(const value::Value& reply) {
    if (const value::Value* data = member(&reply, "data")) return data;
    return &reply;
}

std::optional<std::string_view> description_handle_text(const value::Value* v, std::string_view name) {
    return text_member(member(member(v, "description"), "handle"), name);
}

void push_lease_id(const value::Value* v, std::vector<std::string>& out) {
    if (const value::Value* description = member(v, "description")) collect_handle_lease_id(out, *description);
}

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

std::optional<std::string_view> reply_cursor(const value::Value& reply) {
    if (std::optional<std::string_view> top = text_member(&reply, "cursor")) return top;
    return text_member(member(&reply, "data"), "cursor");
}

status::Result<std::vector<std::string>> read_reply_data(const value::Value& reply) {
    const value::Value* data = reply_data(reply);
    std::vector<std::string> ids;
    const std::optional<std::string_view> kind = text_member(data, "kind");
    if (!kind) {
        if (member(data, "description")) push_lease_id(data, ids);
        return ids;
    }
    if (*kind == "acquired") {
        push_lease_id(data, ids);
    } else if (*kind == "resolved") {
        const value::Value* sessions = member(data, "sessions");
        if (sessions && sessions->is_array())
            for (const value::Value& row : sessions->as_array()) push_lease_id(&row, ids);
    } else if (*kind == "records" && text_member(data, "record_schema") == kSidechainRecordSchema) {
        const value::Value* records = member(data, "records_json");
        if (records && records->is_array()) {
            for (const value::Value& element : records->as_array()) {
                if (!element.is_string()) return snapshot_budget::invalid_sidechain_record_error();
                auto parsed = value::parse_json_text_or_reason(element.as_string());
                if (!parsed) return snapshot_budget::string_error_value(std::move(parsed).error());
                push_lease_id(&parsed.value(), ids);
            }
        }
    }
    return ids;
}

status::Result<std::string> reply_exposure_key(OwnerKeyBytes owner_key, const value::Value& reply,
                                                              const snapshot_budget::CallContext& context,
                                                              std::span<const std::string> lease_ids) {
    const std::string_view cursor = reply_cursor(reply).value_or(std::string_view{});
    const bool owned = cursor.starts_with(kOwnedProjectionPrefix) || cursor.starts_with(kClassifierPrefix);
    const std::optional<std::string_view> snapshot_id = description_handle_text(reply_data(reply), "snapshot_id");
    const bool labels = snapshot_id && snapshot_id->starts_with(kLabelsPrefix);
    const std::string_view claimant = RZ_TRY(context.claimant());
    std::string_view id;
    std::string_view status;
    if (!owned && !labels) {
        id = text_member(&reply, "id").value_or(std::string_view{});
        status = text_member(&reply, "status").value_or(std::string_view{});
    }
    support::Sha256 h;
    h.update(std::string_view(reinterpret_cast<const char*>(owner_key.data()), owner_key.size()));
    for (std::string_view part : {claimant, id, status, cursor}) hash_length_prefixed(h, part);
    if (!owned)
        for (const std::string& lease_id : lease_ids) hash_length_prefixed(h, lease_id);
    return h.finish_hex();
}

status::Result<std::string> reply_exposure_key(const SnapshotOwner& owner, const value::Value& reply,
                                                              const snapshot_budget::CallContext& context,
                                                              std::span<const std::string> lease_ids) {
    return reply_exposure_key(owner.key_material(), reply, context, lease_ids);
}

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
    std::uint64_t n = support::saturating_add(charge->key_bytes, charge->value_bytes);
    n = support::saturating_add(n, charge->pledged_bytes);
    return support::saturating_add(n, ledger::kDeadlineIndexEntryBytes);
}

}  // namespace

std::optional<ReplyExposure> read_reply_exposure(const SnapshotOwner& owner, const value::Value& reply,
                                                 const snapshot_budget::CallContext& context) {
    auto ids = read_reply_data(reply);
    if (!ids) return std::nullopt;
    auto key = reply_exposure_key(owner, reply, context, *ids);
    if (!key) return std::nullopt;
    auto claimant = context.claimant();
    if (!claimant) return std::nullopt;
    const std::optional<std::string_view> cursor = reply_cursor(reply);
    return ReplyExposure{std::move(key).value(), std::string(*claimant),
                         cursor ? std::optional<std::string>(std::string(*cursor)) : std::nullopt,
                         std::move(ids).value()};
}

std::optional<status::Error> file_reply_exposure(SnapshotOwner& owner, SnapshotState& state,
                                                 const snapshot_budget::CallContext& context, ReplyExposure exposure,
                                                 bool expose_leases) {
    std::string key = std::move(exposure.key);
    const std::string_view claimant = exposure.claimant;
    const std::optional<std::string_view> cursor = exposure.cursor;
    std::vector<std::string> ids = std::move(exposure.lease_ids);
    std::vector<std::string> kept;
    if (expose_leases) {
        for (std::string& id : ids) {
            const Lease* lease = state.leases.find(id);
            if (lease == nullptr || lease->claimant != claimant || lease->exposed) continue;
            if (std::find(kept.begin(), kept.end(), id) != kept.end()) continue;
            kept.push_back(std::move(id));
        }
    }
    if (!cursor && kept.empty()) {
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
        for (const ContinuationDescriptor& kind : state.continuations.kinds)
            if (kind.take_pledge) moved = support::saturating_add(moved, kind.take_pledge(state, *cursor));
    }

    ledger::ExposedLease record{std::string(claimant), kept,
                                cursor ? std::optional<std::string>(std::string(*cursor)) : std::nullopt,
                                support::saturating_add(now_unix_ms(), owner.settings.max_lease_ms)};
    const std::uint64_t fresh = exposure_record_bytes(key, record);
    const std::uint64_t covered = support::saturating_add(moved, filed_record_bytes(state, key));
    if (fresh > covered) {
        auto admitted = admit_storage_bytes(owner, state, context, fresh - covered);
        if (!admitted) {
            // Nothing the reply named may outlive a reply that is not delivered.
            for (const std::string& id : kept) take_lease(state, id);
            return std::move(admitted).error();
        }
    }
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
    ledger::evict_for_exposure(state.exposed_leases, owner.settings.max_leases);
    ledger::expose_lease(state.exposed_leases, std::make_shared<const std::string>(std::move(key)), std::move(record));
    return std::nullopt;
}

status::Result<support::Unit> refuse_reply_exposure(SnapshotOwner& owner, const std::optional<std::string>& cursor,
                                                    const snapshot_budget::CallContext& context, status::Error refused) {
    if (cursor) RZ_TRY(release_cursor(owner, *cursor, context));
    return refused;
}

status::Result<support::Unit> expose_reply_leases(SnapshotOwner& owner, const value::Value& reply,
                                                                 const snapshot_budget::CallContext& context,
                                                                 bool expose_leases) {
    // A reply that cannot be read, or a context without claimant, hands nothing over.
    std::optional<ReplyExposure> exposure = read_reply_exposure(owner, reply, context);
    if (!exposure) return support::Unit{};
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
    RZ_TRY(read_authority(context));
    const std::vector<std::string> ids = RZ_TRY(read_reply_data(reply));
    const std::string key = RZ_TRY(reply_exposure_key(owner, reply, context, ids));
    std::optional<ledger::ExposedLease> record;
    {
        StateLock state = lock_snapshot_state(owner);
        record = ledger::take_exposed_lease_indexed(state->exposed_leases, key);
    }
    if (!record) return false;
    const std::string_view claimant = RZ_TRY(context.claimant());
    if (record->text != claimant)
        return status::Error{"response claimant differs",
                                            status::ErrorKind::permission_denied};
    if (record->optional_text) {
        auto released = release_cursor(owner, *record->optional_text, context);
        if (!released && released.error().kind != status::ErrorKind::stale_cursor)
            return std::move(released).error();
    }
    StateLock state = lock_snapshot_state(owner);
    for (const std::string& id : record->texts) {
        const Lease* lease = state->leases.find(id);
        if (lease != nullptr && lease->claimant == claimant) take_lease(*state, id);
    }
    sweep_ledger_now(*state);
    return true;
}

}  // namespace rz::core::snapshot_service
