/*
 * Reads out of a reply's JSON what it hands to the claimant and turns the reply into the key its
 * exposure is filed under. The small readers give null or none for a missing or wrongly typed
 * member, so they can be chained without checks between them. The ids from `read_reply_data` are
 * in the form `reply_exposure_key` takes, and the same inputs in the same order give the same key.
 * Nothing here changes any state.
 */
#include "core/snapshot_service/exposure.hpp"

#include <utility>

#include "core/owner/errors.hpp"
#include "core/owner/limits.hpp"
#include "core/support/hash.hpp"

namespace rz::core::snapshot_service {

namespace {

constexpr std::string_view kSidechainRecordSchema = "tc-transcript.sidechain/1";
// This prefix and `classifier:` are looked for in the reply's cursor, while `labels:` is looked
// for in the snapshot id.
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

// Each `member` call passes a null on, so a gap at any level ends as none.
std::optional<std::string_view> description_handle_text(const value::Value* v, std::string_view name) {
    return text_member(member(member(v, "description"), "handle"), name);
}

void push_lease_id(const value::Value* v, std::vector<std::string>& out) {
    if (std::optional<std::string_view> id = description_handle_text(v, "lease_id")) out.emplace_back(*id);
}

// The length in front keeps neighbouring fields apart: without it "ab", "c" and "a", "bc" would
// feed the hash the same bytes. The shifts write the low byte first on any machine, so 258 becomes
// 02 01 and six zero bytes.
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

// Which members are searched depends on the data's `kind`. A kind not handled below gives an empty
// list and no error.
service_error::SnapshotResult<std::vector<std::string>> read_reply_data(const value::Value& reply) {
    const value::Value* data = reply_data(reply);
    std::vector<std::string> ids;
    const std::optional<std::string_view> kind = text_member(data, "kind");
    // Data without a kind may still name one lease, through a description of its own.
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
            // Each element is a string that itself holds JSON, so it is parsed a second time. One
            // bad element fails the whole read and the ids found so far are dropped. The ids are
            // copied into strings because the parsed value lasts for a single pass of the loop.
            for (const value::Value& element : records->as_array()) {
                if (!element.is_string()) return owner::invalid_sidechain_record_error();
                auto parsed = value::parse_json_text_or_reason(element.as_string());
                if (!parsed) return owner::string_error_value(std::move(parsed).error());
                push_lease_id(&parsed.value(), ids);
            }
        }
    }
    return ids;
}

// Changing the order, the prefixes or the set of hashed fields changes the keys, and a reply would
// then no longer lead to a record filed under its earlier key.
service_error::SnapshotResult<std::string> reply_exposure_key(OwnerKeyBytes owner_key, const value::Value& reply,
                                                              const value::Value& context,
                                                              std::span<const std::string> lease_ids) {
    const std::string_view cursor = reply_cursor(reply).value_or(std::string_view{});
    const bool owned = cursor.starts_with(kOwnedProjectionPrefix) || cursor.starts_with(kClassifierPrefix);
    const std::optional<std::string_view> snapshot_id = description_handle_text(reply_data(reply), "snapshot_id");
    const bool labels = snapshot_id && snapshot_id->starts_with(kLabelsPrefix);
    const std::string_view claimant = RZ_TRY(owner::read_required_str(context, "claimant"));
    std::string_view id;
    std::string_view status;
    // For these replies `id` and `status` stay empty, yet they are still hashed as zero-length
    // fields, so each later field keeps its place.
    if (!owned && !labels) {
        id = text_member(&reply, "id").value_or(std::string_view{});
        status = text_member(&reply, "status").value_or(std::string_view{});
    }
    support::Sha256 h;
    // The owner key goes in without a length because its size is fixed at 32 bytes.
    h.update(std::string_view(reinterpret_cast<const char*>(owner_key.data()), owner_key.size()));
    for (std::string_view part : {claimant, id, status, cursor}) hash_length_prefixed(h, part);
    // Label replies still hash their lease ids; only an owned or classifier cursor leaves them
    // out. The order of the ids matters, so they must be passed as they were read.
    if (!owned)
        for (const std::string& lease_id : lease_ids) hash_length_prefixed(h, lease_id);
    return h.finish_hex();
}

}  // namespace rz::core::snapshot_service
