// The snapshot service's Python classes, NativeSnapshotStore and SnapshotCancellation, and
// the one conversion of the service's errors into SnapshotOperationError.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "core/status/error.hpp"
#include "core/status/liveness.hpp"
#include "py/toolkit/interpreter_lock.hpp"
#include "py/toolkit/types.hpp"

namespace rz::py::stubs {
struct MemberBlock;
}

namespace rz::py::snapshot {

ClassHandle& snapshot_store_class();
ClassHandle& snapshot_cancellation_class();
const stubs::MemberBlock& snapshot_store_methods();
const stubs::MemberBlock& snapshot_cancellation_methods();

// Raises SnapshotOperationError with the arguments (kind word, message); returns nullptr.
PyObject* snapshot_operation_error(const core::status::Error& error);

// The token of a `cancel` argument, or nothing with TypeError naming it set.
std::optional<core::status::CancellationToken> cancellation_arg(PyObject* value, const char* name);

// The largest cursor a caller may hand back (a label page's, a projection's), and the room a
// reply written as JSON text may take.
inline constexpr std::uint64_t kCursorBytes = 4096;
inline constexpr std::uint64_t kReplyRemainingBytes = 16'777'216;

// A str made from the service's text (UTF-8 by its construction), one copy; nullptr with the
// error set.
inline PyObject* str_of(std::string_view text) {
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// A reservation's bytes go back under the owner's state lock, never while holding ours.
template <class Reservation>
void release_unlocked(std::optional<Reservation>& reservation) {
    if (!reservation) return;
    unlocked([&] {
        std::optional<Reservation> ending = std::exchange(reservation, std::nullopt);
        ending->release();
    });
}

}  // namespace rz::py::snapshot
