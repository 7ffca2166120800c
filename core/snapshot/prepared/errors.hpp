// The fixed error values of the prepared-graph service, so that one condition reads the
// same wherever it is found, and the two small writers of the root-warming operation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/status/error.hpp"
#include "core/snapshot/prepared/records.hpp"
#include "core/value/value.hpp"

namespace rz::core::snapshot_prepared {

using status::SnapshotError;

// A graph source's status could not be read (the operating-system error is dropped).
SnapshotError prepared_graph_source_disappeared();
SnapshotError missing_prepared_graph_query();
SnapshotError missing_graph_selectors();
// A handle naming a vanished or expired graph.
SnapshotError prepared_graph_expired_handle();
// A cursor whose graph vanished.
SnapshotError prepared_graph_expired_cursor();
SnapshotError missing_root_handle();
SnapshotError missing_thread_ids();
SnapshotError missing_roots();
SnapshotError missing_direct_paths();
SnapshotError registered_membership_not_warmed();
SnapshotError missing_registered_thread_ids();
SnapshotError missing_registered_direct_paths();
SnapshotError missing_registered_roots();
SnapshotError source_has_no_parent();
SnapshotError source_has_no_stem();
SnapshotError registered_source_has_no_parent();
SnapshotError registered_source_has_no_stem();
SnapshotError missing_classifier();

// {"kind": "warmed_root", "owner_epoch", "source_revision" (the six-part facts key),
// "source_offset", "source_size", "complete", "facts_complete"}, in this order; both flags
// are the one completion flag.
value::Value write_warmed_root_reply(std::string_view owner_epoch, const snapshot_prepared::SourceIdentity& root,
                                     std::uint64_t reached_offset, bool complete);

// What a root load answered while it was still loading: the load's key bytes and its
// reply data.
struct LoadingResult {
    std::string key;
    value::Value data;
};
struct LoadingReservation {
    std::string key;
    std::optional<std::string> load_id;  // `reservation`.`load_id` when it is a string
    bool operator==(const LoadingReservation&) const = default;
};

std::optional<LoadingReservation> loading_reservation_id(const std::optional<LoadingResult>& loading);

}  // namespace rz::core::snapshot_prepared
