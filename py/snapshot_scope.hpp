// NativeSnapshotScope: one borrowed lease read directly from Python under the scope's own
// limits, every read re-validating the lease and charged all or nothing.
#pragma once

#include "core/snapshot/service/owner/owner_handle.hpp"
#include "py/toolkit/types.hpp"

namespace rz::py::stubs {
struct MemberBlock;
}

namespace rz::py::snapshot {

ClassHandle& snapshot_scope_class();
const stubs::MemberBlock& snapshot_scope_methods();

// The body of NativeSnapshotStore.borrow over the store's owner.
PyObject* borrow_scope(const core::snapshot_service::OwnerHandle& owner, PyObject* args, PyObject* kwargs);

}  // namespace rz::py::snapshot
