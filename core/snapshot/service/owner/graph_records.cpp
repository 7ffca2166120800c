// Giving back what an open graph query holds: its pending reservation and the leases of
// members not yet handed out.
#include "core/snapshot/service/owner/graph_records.hpp"

#include <cstddef>

#include "core/snapshot/service/owner/leases.hpp"

namespace rz::core::snapshot_service {

void release_graph_holdings(SnapshotState& state, GraphCursorState& graph) {
    if (graph.pending_acquire) {
        state.reservations.take(graph.pending_acquire->reservation_id);
        graph.pending_acquire.reset();
    }
    for (std::size_t i = 1; i < graph.members.size(); ++i) {
        const GraphMember& m = graph.members[i];
        if (m.emitted) continue;
        const std::string& id = m.description.handle.lease_id;
        if (id.empty()) continue;
        const Lease* lease = state.leases.find(id);
        if (lease != nullptr && lease->claimant == graph.claimant) take_lease(state, id);
    }
}

void release_graph_holdings(SnapshotState& state, GraphCursor cursor) {
    if (cursor.work) release_graph_holdings(state, *cursor.work);
}

}  // namespace rz::core::snapshot_service
