// NativeSnapshotStore and SnapshotCancellation: thin adapters over one snapshot owner. Each
// method takes its arguments with the interpreter lock held, gives the lock up to read its
// JSON and run the service operation, and takes it back to convert the outcome; the
// service decides everything else.
#include "py/snapshot_store.hpp"

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "py/module.hpp"
#include "py/toolkit/args.hpp"
#include "py/toolkit/errors.hpp"
#include "py/toolkit/interpreter_lock.hpp"

namespace rz::py::snapshot {

namespace se = core::service_error;
using core::liveness::CancellationToken;

PyObject* snapshot_operation_error(const se::SnapshotError& error) {
    const std::string_view word = se::snapshot_error_kind_word(error.kind);
    Ref kind = Ref::steal(PyUnicode_FromStringAndSize(word.data(), static_cast<Py_ssize_t>(word.size())));
    if (!kind) return nullptr;
    Ref message = Ref::steal(
        PyUnicode_DecodeUTF8(error.message.data(), static_cast<Py_ssize_t>(error.message.size()), "replace"));
    if (!message) return nullptr;
    Ref args = Ref::steal(PyTuple_Pack(2, kind.get(), message.get()));
    if (!args) return nullptr;
    PyErr_SetObject(snapshot_operation_error_type(), args.get());
    return nullptr;
}

namespace {

// ---- SnapshotCancellation ----

CancellationToken& token_of(PyObject* self) { return native<CancellationToken>(self); }

PyObject* cancellation_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static constexpr std::array<Param, 0> kParams{};
        if (!rz::py::bind("SnapshotCancellation()", kParams, args, kwargs)) return nullptr;
        return new_native<CancellationToken>(type, std::make_shared<std::atomic<std::uint8_t>>(0));
    });
}

PyObject* cancellation_cancel(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        token_of(self)->store(1, std::memory_order_relaxed);
        Py_RETURN_NONE;
    });
}

PyMethodDef cancellation_methods[] = {
    {"cancel", &cancellation_cancel, METH_NOARGS, "cancel($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr}};

ClassDescription describe_cancellation() {
    auto slots = native_slots<CancellationToken>();
    slots.push_back({Py_tp_new, reinterpret_cast<void*>(&cancellation_new)});
    slots.push_back({Py_tp_methods, cancellation_methods});
    return {"SnapshotCancellation", nullptr, nullptr, "SnapshotCancellation()\n--\n\n", false,
            static_cast<int>(sizeof(Native<CancellationToken>)), slots, nullptr};
}

ClassHandle cancellation_handle(&describe_cancellation);

}  // namespace

std::optional<CancellationToken> cancellation_arg(PyObject* value, const char* name) {
    if (value == nullptr || !cancellation_handle.is_instance(value)) {
        raise_not_instance(value == nullptr ? Py_None : value, "SnapshotCancellation", name);
        return std::nullopt;
    }
    return token_of(value);
}

ClassHandle& snapshot_cancellation_class() { return cancellation_handle; }

}  // namespace rz::py::snapshot
