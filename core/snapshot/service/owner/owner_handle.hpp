// The names of the snapshot owner, its state and its snapshots, for what passes them along
// without reaching into them; state.hpp and snapshot.hpp define them.
#pragma once

#include <memory>

namespace rz::core::snapshot_service {

class SnapshotOwner;
struct SnapshotState;
class Snapshot;

using OwnerHandle = std::shared_ptr<SnapshotOwner>;
using SnapshotHandle = std::shared_ptr<const Snapshot>;

}  // namespace rz::core::snapshot_service
