#include "core/snapshot/prepared/errors.hpp"

#include <utility>
#include <vector>

#include "core/snapshot/prepared/key.hpp"
#include "core/snapshot/records/reply_data.hpp"

namespace rz::core::snapshot_prepared {

using status::SnapshotErrorKind;

namespace {
SnapshotError error(std::string_view message, SnapshotErrorKind kind) { return {std::string(message), kind}; }
}  // namespace

SnapshotError prepared_graph_source_disappeared() {
    return error("prepared graph source disappeared", SnapshotErrorKind::changed);
}
SnapshotError missing_prepared_graph_query() {
    return error("missing prepared graph query", SnapshotErrorKind::invalid_request);
}
SnapshotError missing_graph_selectors() { return error("missing graph selectors", SnapshotErrorKind::invalid_request); }
SnapshotError prepared_graph_expired_handle() { return error("prepared graph expired", SnapshotErrorKind::stale_handle); }
SnapshotError prepared_graph_expired_cursor() { return error("prepared graph expired", SnapshotErrorKind::stale_cursor); }
SnapshotError missing_root_handle() { return error("missing root handle", SnapshotErrorKind::invalid_request); }
SnapshotError missing_thread_ids() { return error("missing thread_ids", SnapshotErrorKind::invalid_request); }
SnapshotError missing_roots() { return error("missing roots", SnapshotErrorKind::invalid_request); }
SnapshotError missing_direct_paths() { return error("missing direct_paths", SnapshotErrorKind::invalid_request); }
SnapshotError registered_membership_not_warmed() {
    return error("registered membership is not warmed", SnapshotErrorKind::incomplete);
}
SnapshotError missing_registered_thread_ids() {
    return error("missing registered thread ids", SnapshotErrorKind::invalid_request);
}
SnapshotError missing_registered_direct_paths() {
    return error("missing registered direct paths", SnapshotErrorKind::invalid_request);
}
SnapshotError missing_registered_roots() { return error("missing registered roots", SnapshotErrorKind::invalid_request); }
SnapshotError source_has_no_parent() { return error("source has no parent", SnapshotErrorKind::invalid_request); }
SnapshotError source_has_no_stem() { return error("source has no stem", SnapshotErrorKind::invalid_request); }
SnapshotError registered_source_has_no_parent() {
    return error("registered source has no parent", SnapshotErrorKind::invalid_request);
}
SnapshotError registered_source_has_no_stem() {
    return error("registered source has no stem", SnapshotErrorKind::invalid_request);
}
SnapshotError missing_classifier() { return error("missing classifier", SnapshotErrorKind::invalid_request); }

value::Value write_warmed_root_reply(std::string_view owner_epoch, const snapshot_prepared::SourceIdentity& root,
                                     std::uint64_t reached_offset, bool complete) {
    return snapshot_records::write_reply_data(snapshot_records::WarmedRootData{
        owner_epoch, snapshot_prepared::format_facts_key(root), reached_offset, root.size, complete});
}

std::optional<LoadingReservation> loading_reservation_id(const std::optional<LoadingResult>& loading) {
    if (!loading) return std::nullopt;
    LoadingReservation out{loading->key, std::nullopt};
    const value::Value* reservation = loading->data.find("reservation");
    if (reservation != nullptr) {
        const value::Value* id = reservation->find("load_id");
        if (id != nullptr && id->is_string()) out.load_id = std::string(id->as_string());
    }
    return out;
}

}  // namespace rz::core::snapshot_prepared
