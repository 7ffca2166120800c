/*
 * Makes the text key that identifies a classifier and writes the reply data for a load still in
 * progress. The reply is built from the inside out: `write_loading_data` wraps the reservation
 * object, which in turn includes the work left according to `remaining_work`. The functions work
 * from their arguments alone and leave the reservation entry unchanged.
 */
#include "core/snapshot_service/load_records.hpp"

#include <utility>
#include <vector>

#include "core/support/accounting.hpp"

namespace rz::core::snapshot_service {

// The key is the pair as a compact JSON array, so id "a" and version "1" give ["a","1"]. Quoting
// and escaping keep the two apart whatever characters they contain, which plain joining would not.
// Registration and lookup must build keys the same way to find each other.
std::string classifier_key(std::string_view id, std::string_view version) {
    std::vector<value::Value> pair;
    pair.reserve(2);
    pair.push_back(value::Value::string(id));
    pair.push_back(value::Value::string(version));
    std::string out;
    value::append_compact_json(value::Value::array(std::move(pair)), out);
    return out;
}

// The id is read before the version, so when both are missing the error is about the id.
service_error::SnapshotResult<std::string> classifier_key_of(const value::Value& classifier) {
    const std::string_view id = RZ_TRY(owner::read_required_str(classifier, "id"));
    const std::string_view version = RZ_TRY(owner::read_required_str(classifier, "version"));
    return classifier_key(id, version);
}

// Only the read bytes, source read bytes and events shrink with use; the other limits are passed
// on as granted. The subtraction stops at zero: 100 events with 30 used leaves 70, and with 120
// used leaves 0 where a plain unsigned subtraction would wrap to a huge number.
owner::Limits remaining_work(const ReservationEntry& entry) {
    owner::Limits out = entry.limits;
    out.max_read_bytes = support::saturating_sub(entry.limits.max_read_bytes, entry.used_read_bytes);
    out.max_source_read_bytes = support::saturating_sub(entry.limits.max_source_read_bytes, entry.used_source_read_bytes);
    out.max_events = support::saturating_sub(entry.limits.max_events, entry.used_events);
    return out;
}

value::Value write_remaining_work(const owner::Limits& remaining) {
    // The reply reports just the limits listed here, so a limit added to `owner::Limits` stays out
    // of it until it gets a row.
    const std::pair<std::string_view, std::uint64_t> fields[] = {
        {"max_read_bytes", remaining.max_read_bytes},
        {"max_source_read_bytes", remaining.max_source_read_bytes},
        {"max_events", remaining.max_events},
        {"max_items", remaining.max_items},
        {"max_output_bytes", remaining.max_output_bytes},
        {"max_discovery_entries", remaining.max_discovery_entries},
        {"max_sources", remaining.max_sources},
    };
    std::vector<value::Member> members;
    members.reserve(std::size(fields));
    for (const auto& [name, n] : fields) members.emplace_back(name, value::Value::from_u64(n));
    return value::Value::object(std::move(members));
}

// The times are copied from the entry as they stand, while the remaining work is worked out on
// each call. A later reply for the same reservation can therefore show less work left.
value::Value write_reservation_object(std::string_view owner_epoch, std::string_view reservation_id,
                                      std::string_view load_id, const ReservationEntry& entry) {
    std::vector<value::Member> members;
    members.reserve(7);
    members.emplace_back("owner_epoch", value::Value::string(owner_epoch));
    members.emplace_back("reservation_id", value::Value::string(reservation_id));
    members.emplace_back("load_id", value::Value::string(load_id));
    members.emplace_back("created_unix_ms", value::Value::from_u64(entry.created_unix_ms));
    members.emplace_back("expires_unix_ms", value::Value::from_u64(entry.expires_unix_ms));
    members.emplace_back("absolute_deadline_unix_ms", value::Value::from_u64(entry.absolute_deadline_unix_ms));
    members.emplace_back("remaining_work", write_remaining_work(remaining_work(entry)));
    return value::Value::object(std::move(members));
}

// The `kind` member marks the reply as a load in progress, and the reservation beside it carries
// the ids and the work left.
value::Value write_loading_data(std::string_view owner_epoch, std::string_view reservation_id,
                                std::string_view load_id, const ReservationEntry& entry) {
    std::vector<value::Member> members;
    members.reserve(2);
    members.emplace_back("kind", value::Value::string("loading"));
    members.emplace_back("reservation", write_reservation_object(owner_epoch, reservation_id, load_id, entry));
    return value::Value::object(std::move(members));
}

}  // namespace rz::core::snapshot_service
