// The labels are read with the interpreter lock held (a list may change once it is given
// up); JSON reading, the run and the reply's encoding happen without it.
#include "py/snapshot_labels.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/status/liveness.hpp"
#include "core/snapshot/budget/limits.hpp"
#include "core/snapshot/protocol/arguments.hpp"
#include "core/snapshot/records/encode.hpp"
#include "core/snapshot/service/ops/label_runs.hpp"
#include "py/declare.hpp"
#include "py/snapshot_methods.hpp"
#include "py/snapshot_store.hpp"
#include "py/toolkit/args.hpp"
#include "py/toolkit/errors.hpp"
#include "py/toolkit/interpreter_lock.hpp"

namespace rz::py::snapshot {

namespace {

namespace se = core::status;
namespace ss = core::snapshot_service;
namespace snapshot_protocol = core::snapshot_protocol;
using core::value::Value;

// The limit is inclusive: submit_classifier_call refuses a page only when its length is greater,
// so 256 labels pass and 257 do not.
constexpr std::uint64_t kLabelItems = 256;

// Both calls run this inside their unlocked section, so it must not touch Python objects. A failed
// reply hands its error on unchanged, and a good one can still fail here if it does not fit the
// record budget.
se::Result<std::string> encode_reply(se::Result<Value> reply) {
    if (!reply.ok()) return std::move(reply).error();
    return core::snapshot_records::write_value_record(*reply,
                                                    core::snapshot_records::snapshot_record_budget(kReplyRemainingBytes));
}

// Needs the interpreter lock held again and an outcome that has been filled; both callers fill it
// inside unlocked. The explicit length keeps zero bytes inside the text. Bytes that are not valid
// UTF-8 make the conversion return nullptr with the Python error set.
PyObject* text_result(std::optional<se::Result<std::string>>& outcome) {
    if (!outcome->ok()) return snapshot_operation_error(outcome->error());
    const std::string& text = **outcome;
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

}  // namespace

// Arguments are taken by position, so the indices 0 to 4 must follow the order of
// kNativeSnapshotStorePrepareClassifierParams. All of them are converted under the lock before the
// run starts, and the first bad one ends the call.
PyObject* prepare_classifier_call(const ss::OwnerHandle& owner, PyObject* args, PyObject* kwargs) {
    auto b = bind_method<stubs::kSnapshotStoreClass, stubs::kNativeSnapshotStorePrepareClassifier>(args, kwargs);
    if (!b) return nullptr;
    auto handle_text = arg_str((*b)[0], "handle_json");
    if (!handle_text) return nullptr;
    auto classifier_text = arg_str((*b)[1], "classifier_json");
    if (!classifier_text) return nullptr;
    auto context_text = arg_str((*b)[2], "context_json");
    if (!context_text) return nullptr;
    auto token = cancellation_arg((*b)[3], "cancel");
    if (!token) return nullptr;
    auto limits_text = arg_str((*b)[4], "limits_json");
    if (!limits_text) return nullptr;
    std::optional<se::Result<std::string>> outcome;
    unlocked([&] {
        // The inner lambda gives RZ_TRY a function of its own to return from: a failed read
        // becomes the stored outcome, and the error is turned into a Python one only after the
        // lock is back.
        outcome.emplace([&]() -> se::Result<std::string> {
            const Value handle = RZ_TRY(snapshot_protocol::read_json_argument(*handle_text, snapshot_protocol::SnapshotSchema::handle));
            const Value classifier =
                RZ_TRY(snapshot_protocol::read_json_argument(*classifier_text, snapshot_protocol::SnapshotSchema::classifier));
            const Value context = RZ_TRY(snapshot_protocol::read_json_argument(*context_text, snapshot_protocol::SnapshotSchema::call_context));
            const Value limits = RZ_TRY(snapshot_protocol::read_json_argument(*limits_text, snapshot_protocol::SnapshotSchema::scope_limits));
            return encode_reply(
                ss::run_label_execution(*owner, handle, classifier, context, *token, core::snapshot_budget::read_scope_limits(limits)));
        }());
    });
    return text_result(outcome);
}

// The labels are reduced to plain bools before the lock is given up, so the run never looks at the
// Python list. Size and liveness checks come first, so a page that is too long is refused without
// reading a label.
PyObject* submit_classifier_call(const ss::OwnerHandle& owner, PyObject* args, PyObject* kwargs) {
    auto b = bind_method<stubs::kSnapshotStoreClass, stubs::kNativeSnapshotStoreSubmitClassifier>(args, kwargs);
    if (!b) return nullptr;
    auto cursor = arg_str((*b)[0], "cursor");
    if (!cursor) return nullptr;
    PyObject* list = arg_list((*b)[1], "labels");
    if (!list) return nullptr;
    auto context_text = arg_str((*b)[2], "context_json");
    if (!context_text) return nullptr;
    auto token = cancellation_arg((*b)[3], "cancel");
    if (!token) return nullptr;

    const std::uint64_t n = static_cast<std::uint64_t>(PyList_Size(list));
    if (n > kLabelItems)
        return snapshot_operation_error(se::Error::invalid_request("classifier label page exceeds item limit"));
    if (cursor->size() > kCursorBytes)
        return snapshot_operation_error(se::Error::invalid_request("classifier cursor exceeds byte limit"));
    // The context document is still unread at this point, so the check goes by the token alone.
    if (auto live = core::status::check_request_live(*token, core::status::kNoDeadline); !live.ok())
        return snapshot_operation_error(live.error());
    std::vector<bool> labels;
    labels.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        // This reference is borrowed from the list, so it is not released here; the lock has to
        // stay held while it is used.
        PyObject* item = PyList_GetItem(list, static_cast<Py_ssize_t>(i));
        if (item == nullptr) return nullptr;
        // Identity is tested, not truth: [True, 1] fails at its second item although 1 equals
        // True. Nothing has been submitted by then, so a bad label leaves no half-sent page.
        if (item != Py_True && item != Py_False) {
            raise_not_instance(item, "bool", "labels");
            return nullptr;
        }
        labels.push_back(item == Py_True);
    }
    // The run reads this copy, which belongs to the frame, while other threads may hold the lock.
    const std::string cursor_text(*cursor);

    std::optional<se::Result<std::string>> outcome;
    unlocked([&] {
        outcome.emplace([&]() -> se::Result<std::string> {
            const Value context = RZ_TRY(snapshot_protocol::read_json_argument(*context_text, snapshot_protocol::SnapshotSchema::call_context));
            return encode_reply(ss::run_label_page(*owner, cursor_text, labels, context, *token));
        }());
    });
    return text_result(outcome);
}

}  // namespace rz::py::snapshot
