// The records an acquire leaves behind while its source is prepared: the reservation that
// stands for one caller's claim on a pending load, the classifier key both are filed
// under, and the reply objects through which a caller sees what remains to be done.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/owner/limits.hpp"
#include "core/service_error/error.hpp"
#include "core/snapshot_service/registries.hpp"
#include "core/value/value.hpp"

namespace rz::core::snapshot_service {

struct SourceLoad;
struct ClassificationProgress;


// The compact JSON text ["<id>","<version>"]: however a request spelled its classifier,
// one (id, version) pair has one key.
std::string classifier_key(std::string_view id, std::string_view version);
// The key of a `Classifier` object; "missing string id" / "missing string version".
service_error::SnapshotResult<std::string> classifier_key_of(const value::Value& classifier);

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
    owner::Limits limits;  // its deadline is the request's deadline
    std::uint64_t created_unix_ms = 0;
    std::uint64_t expires_unix_ms = 0;
    std::uint64_t absolute_deadline_unix_ms = 0;
    std::uint64_t used_read_bytes = 0;
    std::uint64_t used_source_read_bytes = 0;
    std::uint64_t used_events = 0;
    std::shared_ptr<ClassificationProgress> classification;
    bool has_tail = false;
    bool running = false;

    // The reservation table's measure: the claimant's bytes and the two JSON documents.
    std::uint64_t buffer_bytes() const { return claimant.size(); }
    const value::Value* first_document() const { return &classifier; }
    const value::Value* second_document() const { return &context; }
};

// What the table pledges on top of its measure: the entry's own record.
inline std::uint64_t reservation_pledge_bytes() { return kReservationPledgeBase; }

// The seven limits as they stand: the three the preparation consumes less what it used
// (never below 0), the other four unchanged.
owner::Limits remaining_work(const ReservationEntry& entry);
// {"max_read_bytes": n, ...} in limit order.
value::Value write_remaining_work(const owner::Limits& remaining);

// The `Reservation` object: owner_epoch, reservation_id, load_id, the three times and
// remaining_work.
value::Value write_reservation_object(std::string_view owner_epoch, std::string_view reservation_id,
                                      std::string_view load_id, const ReservationEntry& entry);

// {"kind": "loading", "reservation": ...}: the data of an acquire that is still loading.
value::Value write_loading_data(std::string_view owner_epoch, std::string_view reservation_id,
                                std::string_view load_id, const ReservationEntry& entry);

}  // namespace rz::core::snapshot_service
