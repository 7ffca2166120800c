// NativeSnapshotStore and SnapshotCancellation: thin adapters over one snapshot owner. Each
// method takes its arguments with the interpreter lock held, gives the lock up to read its
// JSON and run the service operation, and takes it back to convert the outcome; the
// service decides everything else.
#include "py/snapshot_store.hpp"

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/snapshot/protocol/arguments.hpp"
#include "core/snapshot/records/encode.hpp"
#include "core/snapshot/records/reply_data.hpp"
#include "core/snapshot/service/ops/envelope.hpp"
#include "core/snapshot/service/ops/continuation_table.hpp"
#include "core/snapshot/service/owner/owner.hpp"
#include "core/snapshot/service/owner/registration.hpp"
#include "core/support/allocation.hpp"
#include "py/declare.hpp"
#include "py/mining_policy.hpp"
#include "py/module.hpp"
#include "py/snapshot_classifier.hpp"
#include "py/snapshot_labels.hpp"
#include "py/snapshot_methods.hpp"
#include "py/snapshot_publish.hpp"
#include "py/snapshot_scope.hpp"
#include "py/toolkit/args.hpp"
#include "py/toolkit/errors.hpp"
#include "py/toolkit/interpreter_lock.hpp"

namespace rz::py::snapshot {

namespace se = core::status;
using core::status::CancellationToken;

// Lets Python drive one snapshot owner. Most store methods end in without_lock, which takes two
// callbacks: the first runs with no interpreter lock and so must touch no Python object, and the
// second builds the result once the lock is back. A refusal travels as an se::Error and becomes a
// Python exception here, as the pair (kind word, message), while badly typed arguments are
// reported by the argument helpers before the service is reached. Some methods only pass the owner
// and their raw arguments on. A cancellation object and the requests given its token share one
// atomic flag, so one thread can cancel work that another runs without the lock.
PyObject* snapshot_operation_error(const se::Error& error) {
    const std::string_view word = se::error_kind_word(error.kind);
    Ref kind = Ref::steal(PyUnicode_FromStringAndSize(word.data(), static_cast<Py_ssize_t>(word.size())));
    if (!kind) return nullptr;
    // The message is decoded with "replace", so bytes that are not valid UTF-8 become U+FFFD. A
    // strict decode would raise UnicodeDecodeError and hide the service's own error.
    Ref message = Ref::steal(
        PyUnicode_DecodeUTF8(error.message.data(), static_cast<Py_ssize_t>(error.message.size()), "replace"));
    if (!message) return nullptr;
    // PyTuple_Pack takes its own references, so both Refs still release theirs. Because the value
    // set below is a tuple, Python calls the exception class with its items as separate arguments,
    // and args reads (kind, message).
    Ref args = Ref::steal(PyTuple_Pack(2, kind.get(), message.get()));
    if (!args) return nullptr;
    PyErr_SetObject(snapshot_operation_error_type(), args.get());
    return nullptr;
}

namespace {

constexpr stubs::Lit kCancellationClass = "SnapshotCancellation";

// ---- SnapshotCancellation ----

CancellationToken& token_of(PyObject* self) { return native<CancellationToken>(self); }

// The bound arguments are not used, only tested: binding against the constructor's declaration is
// what refuses a call that does not fit it.
PyObject* cancellation_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        if (!bind_method<kCancellationClass, stubs::kSnapshotCancellationNew>(args, kwargs)) return nullptr;
        // The flag starts at 0 and sits behind a shared pointer, so a request that copied the
        // token can go on reading it after the Python object is gone.
        return new_native<CancellationToken>(type, std::make_shared<std::atomic<std::uint8_t>>(0));
    });
}

PyObject* cancellation_cancel(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        // Nothing in these methods stores 0 again, so a cancelled token stays cancelled and a
        // repeated cancel changes nothing. Relaxed order is enough because the flag publishes no
        // other data to the thread that reads it.
        token_of(self)->store(1, std::memory_order_relaxed);
        Py_RETURN_NONE;
    });
}

// The constructor's entry has a declaration but no function, since cancellation_new is installed
// through the Py_tp_new slot instead.
const NativeMethods cancellation_methods{&stubs::class_identity<"re_zizavezozi._native", "SnapshotCancellation">,
                                         {
                                             {stubs::kSnapshotCancellationNew},
                                             {stubs::kSnapshotCancellationCancel, &cancellation_cancel, METH_NOARGS},
                                         },
                                         {__FILE__, __LINE__}};

ClassDescription describe_cancellation() {
    auto slots = native_slots<CancellationToken>();
    slots.push_back({Py_tp_new, reinterpret_cast<void*>(&cancellation_new)});
    const char* doc = cancellation_methods.class_doc("SnapshotCancellation");
    slots.push_back({Py_tp_methods, cancellation_methods.table()});
    // The size covers the Python object header together with the token stored inline after it, so
    // it must follow the type that native_slots was given.
    return {"SnapshotCancellation", kNativeModule, nullptr, doc, false,
            static_cast<int>(sizeof(Native<CancellationToken>)), slots, nullptr};
}

ClassHandle cancellation_handle(&describe_cancellation);

}  // namespace

std::optional<CancellationToken> cancellation_arg(PyObject* value, const char* name) {
    // An absent value is tested first, because the instance check needs a real object. It is then
    // reported as None, so the TypeError names what the caller most likely passed.
    if (value == nullptr || !cancellation_handle.is_instance(value)) {
        raise_not_instance(value == nullptr ? Py_None : value, "SnapshotCancellation", name);
        return std::nullopt;
    }
    // This returns a copy that shares the flag. The service can poll it without the interpreter
    // lock and without going back to the Python object.
    return token_of(value);
}

ClassHandle& snapshot_cancellation_class() { return cancellation_handle; }

namespace {

// ---- NativeSnapshotStore ----

using Owner = core::snapshot_service::OwnerHandle;
namespace snapshot_protocol = core::snapshot_protocol;

// The reference points into the Python object and lasts as long as that object. A method's caller
// holds self for the whole call, which is why the callbacks below may use the handle by reference
// while the lock is released.
Owner& owner_of(PyObject* self) { return native<Owner>(self); }

// Runs `work` with the interpreter lock released and converts its outcome with the lock
// back: `done` for a value, SnapshotOperationError for a refusal.
template <class Work, class Done>
PyObject* without_lock(Work&& work, Done&& done) {
    // The outcome is declared outside the unlocked section so that it survives into the locked
    // part, and it is optional because its value exists only once work has run.
    std::optional<decltype(work())> outcome;
    unlocked([&] {
        outcome.emplace(work());
    });
    // The test waits until the lock is back, since raising an exception creates Python objects.
    // After a refusal `done` is not called.
    if (!outcome->ok()) return snapshot_operation_error(outcome->error());
    return done(std::move(*outcome).value());
}

PyObject* none_result(const core::support::Unit&) { Py_RETURN_NONE; }

PyObject* store_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto b = bind_method<stubs::kSnapshotStoreClass, stubs::kNativeSnapshotStoreNew>(args, kwargs);
        if (!b) return nullptr;
        auto config = arg_str((*b)[0], "config_json");
        if (!config) return nullptr;
        return without_lock(
            [&]() -> se::Result<Owner> {
                // RZ_TRY leaves the lambda with the error when the text does not parse or does not
                // fit the schema, so no service is opened on a bad configuration.
                auto document = RZ_TRY(snapshot_protocol::read_json_argument(*config, snapshot_protocol::SnapshotSchema::store_config));
                return core::snapshot_service::open_snapshot_service(document);
            },
            [&](Owner owner) { return new_native<Owner>(type, std::move(owner)); });
    });
}

// The store's last reference may end the owner, whose shutdown touches files but no Python.
// Much of what it frees lies in pages of the caller threads that filled it, which may have
// ended since: only a collection gives those back.
void store_dealloc(PyObject* self) {
    // The handle is moved out while the lock is still held. That leaves an emptied handle in the
    // object, so native_dealloc below cannot start the owner's shutdown with the lock held.
    Owner owner = std::move(owner_of(self));
    unlocked([&] {
        // The reset is explicit because of the next line: left to the local's destructor, the
        // owner's memory would be freed only after the collection had run.
        owner.reset();
        core::support::return_freed_memory();
    });
    // This frees the Python object itself, so it must come after the unlocked section.
    native_dealloc<Owner>(self);
}

// One request served with the interpreter lock released, its reply written as JSON text.
se::Result<std::string> serve_request(core::snapshot_service::SnapshotOwner& owner,
                                              const core::value::Value& request, const core::value::Value& context,
                                              const CancellationToken& cancel) {
    // The service answers with a plain value and not a Result, so the only se::Error this function
    // can return comes from writing the reply as text.
    const core::value::Value reply = core::snapshot_service::serve_snapshot_request(owner, request, context, cancel);
    return core::snapshot_records::write_value_record(reply,
                                                      core::snapshot_records::snapshot_record_budget(kReplyRemainingBytes));
}

PyObject* store_request(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto b = bind_method<stubs::kSnapshotStoreClass, stubs::kNativeSnapshotStoreRequest>(args, kwargs);
        if (!b) return nullptr;
        auto request = arg_str((*b)[0], "request_json");
        if (!request) return nullptr;
        auto context = arg_str((*b)[1], "context_json");
        if (!context) return nullptr;
        // The token is taken while the lock is held, as the check looks at a Python type. The
        // callback below then uses the copy.
        auto token = cancellation_arg((*b)[2], "cancel");
        if (!token) return nullptr;
        const Owner& owner = owner_of(self);
        return without_lock(
            [&]() -> se::Result<std::string> {
                // The request is read before the context, so when both are malformed the caller
                // sees the request's error. store_register_tool_registry reads its context first.
                auto req = RZ_TRY(snapshot_protocol::read_json_argument(*request, snapshot_protocol::SnapshotSchema::request));
                auto ctx = RZ_TRY(snapshot_protocol::read_json_argument(*context, snapshot_protocol::SnapshotSchema::call_context));
                return serve_request(*owner, req, ctx, *token);
            },
            [](std::string text) { return str_of(text); });
    });
}

PyObject* store_discard_response(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto b = bind_method<stubs::kSnapshotStoreClass, stubs::kNativeSnapshotStoreDiscardResponse>(args, kwargs);
        if (!b) return nullptr;
        auto response = arg_str((*b)[0], "response_json");
        if (!response) return nullptr;
        auto context = arg_str((*b)[1], "context_json");
        if (!context) return nullptr;
        const Owner& owner = owner_of(self);
        return without_lock(
            [&]() -> se::Result<bool> {
                // The response is parsed under a byte limit only, with no schema named here,
                // unlike the context on the next line.
                auto reply = RZ_TRY(snapshot_protocol::parse_json_argument(*response, snapshot_protocol::kMaxJsonArgumentBytes));
                auto ctx = RZ_TRY(snapshot_protocol::read_json_argument(*context, snapshot_protocol::SnapshotSchema::call_context));
                return core::snapshot_service::discard_snapshot_response(*owner, reply, ctx);
            },
            // Whether a record was found is the service's business; the caller learns nothing.
            [](bool) -> PyObject* { Py_RETURN_NONE; });
    });
}

PyObject* store_record_transport(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto b = bind_method<stubs::kSnapshotStoreClass, stubs::kNativeSnapshotStoreRecordTransport>(args, kwargs);
        if (!b) return nullptr;
        auto bytes = arg_u64((*b)[0], "bytes");
        if (!bytes) return nullptr;
        const Owner& owner = owner_of(self);
        return without_lock(
            [&]() -> se::Result<core::support::Unit> {
                core::snapshot_service::record_transport(*owner, *bytes);
                // The service call yields nothing to convert, but without_lock needs a Result to
                // test. Unit fills that place and none_result turns it into None.
                return core::support::Unit{};
            },
            &none_result);
    });
}

// The interpreter lock stays held: the classifiers' lock is taken for one insertion only,
// and the service never calls into Python while holding it.
PyObject* store_register_classifier(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto b = bind_method<stubs::kSnapshotStoreClass, stubs::kNativeSnapshotStoreRegisterClassifier>(args, kwargs);
        if (!b) return nullptr;
        auto id = arg_str((*b)[0], "id");
        if (!id) return nullptr;
        auto version = arg_str((*b)[1], "version");
        if (!version) return nullptr;
        // This is a borrowed reference, kept alive by the call's arguments until python_classifier
        // takes the callback below.
        PyObject* callback = (*b)[2];
        // PyCallable_Check answers 0 for a null pointer too, so an absent callback ends here as
        // well. The refusal is a SnapshotOperationError of kind invalid_request and not a
        // TypeError.
        if (!PyCallable_Check(callback))
            return snapshot_operation_error({"classifier must be callable", se::ErrorKind::invalid_request});
        // The id and version are put into the record form the protocol describes, so that the
        // classifier schema can judge them. The record serves only this check; the registration
        // below takes the two strings themselves.
        const core::value::Value classifier =
            write_reply_record(core::snapshot_records::ClassifierRecord{*id, *version});
        // Validation comes before registration, so a pair the schema refuses leaves the owner
        // unchanged.
        if (auto valid = snapshot_protocol::validate_json_value(classifier, snapshot_protocol::SnapshotSchema::classifier); !valid.ok())
            return snapshot_operation_error(valid.error());
        // python_classifier is handed a Python object, which is one more reason for this method to
        // keep the interpreter lock.
        auto registered = core::snapshot_service::register_classifier_version(*owner_of(self), *id, *version,
                                                                              python_classifier(callback));
        if (!registered.ok()) return snapshot_operation_error(registered.error());
        Py_RETURN_NONE;
    });
}

// The context is read before the specs, so a caller without authority learns nothing of
// how its specs would have been read.
PyObject* store_register_tool_registry(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto b = bind_method<stubs::kSnapshotStoreClass, stubs::kNativeSnapshotStoreRegisterToolRegistry>(args, kwargs);
        if (!b) return nullptr;
        // That order holds for the JSON only. Both arguments are converted to text here first, so
        // a specs_json of the wrong type is reported before the context is looked at.
        auto specs = arg_str((*b)[0], "specs_json");
        if (!specs) return nullptr;
        auto context = arg_str((*b)[1], "context_json");
        if (!context) return nullptr;
        const Owner& owner = owner_of(self);
        return without_lock(
            [&]() -> se::Result<std::string> {
                auto ctx = RZ_TRY(snapshot_protocol::read_json_argument(*context, snapshot_protocol::SnapshotSchema::call_context));
                auto document = RZ_TRY(snapshot_protocol::read_json_argument(*specs, snapshot_protocol::SnapshotSchema::tool_registry));
                return core::snapshot_service::register_tool_registry_specs(*owner, document, ctx);
            },
            [](std::string generation) { return str_of(generation); });
    });
}

// This method and the four other forwarders below pass args and kwargs on untouched, so binding
// them, and any release of the lock, is up to the function called.
PyObject* store_borrow(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* { return borrow_scope(owner_of(self), args, kwargs); });
}

PyObject* store_publish_projection(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* { return publish_projection_call(owner_of(self), args, kwargs); });
}

PyObject* store_resume_projection(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* { return resume_projection_call(owner_of(self), args, kwargs); });
}

PyObject* store_prepare_classifier(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* { return prepare_classifier_call(owner_of(self), args, kwargs); });
}

PyObject* store_submit_classifier(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* { return submit_classifier_call(owner_of(self), args, kwargs); });
}

// The method is registered as METH_NOARGS, so Python itself refuses arguments and there is nothing
// to bind. Each call copies the owner's text into a str that does not depend on the store
// afterwards.
PyObject* store_owner_epoch(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* { return str_of(owner_of(self)->owner_epoch); });
}

PyObject* store_default_registry_generation(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* { return str_of(owner_of(self)->default_registry_generation); });
}

PyObject* store_register_mining_policy(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* { return register_mining_policy(*owner_of(self), args, kwargs); });
}

// Functions that take args and kwargs go through cfunc, while the two plain getters carry
// METH_NOARGS. A function's signature and its entry here must change together, because Python
// calls it by the flags alone.
const NativeMethods store_methods{&stubs::class_identity<"re_zizavezozi._native", "NativeSnapshotStore">,
                                  {
                                      {stubs::kNativeSnapshotStoreNew},
                                      {stubs::kNativeSnapshotStoreDefaultRegistryGeneration, &store_default_registry_generation, METH_NOARGS},
                                      {stubs::kNativeSnapshotStoreRegisterToolRegistry, cfunc(&store_register_tool_registry)},
                                      {stubs::kNativeSnapshotStoreOwnerEpoch, &store_owner_epoch, METH_NOARGS},
                                      {stubs::kNativeSnapshotStoreRecordTransport, cfunc(&store_record_transport)},
                                      {stubs::kNativeSnapshotStoreRequest, cfunc(&store_request)},
                                      {stubs::kNativeSnapshotStoreDiscardResponse, cfunc(&store_discard_response)},
                                      {stubs::kNativeSnapshotStorePublishProjection, cfunc(&store_publish_projection)},
                                      {stubs::kNativeSnapshotStoreResumeProjection, cfunc(&store_resume_projection)},
                                      {stubs::kNativeSnapshotStoreBorrow, cfunc(&store_borrow)},
                                      {stubs::kNativeSnapshotStorePrepareClassifier, cfunc(&store_prepare_classifier)},
                                      {stubs::kNativeSnapshotStoreSubmitClassifier, cfunc(&store_submit_classifier)},
                                      {stubs::kNativeSnapshotStoreRegisterMiningPolicy, cfunc(&store_register_mining_policy)},
                                      {stubs::kNativeSnapshotStoreRegisterClassifier, cfunc(&store_register_classifier)},
                                  },
                                  {__FILE__, __LINE__}};

ClassDescription describe_store() {
    const char* doc = store_methods.class_doc("NativeSnapshotStore");
    // The slots are listed by hand and not started from native_slots as for SnapshotCancellation,
    // because this class needs store_dealloc to end the owner with the lock released.
    std::vector<PyType_Slot> slots{{Py_tp_dealloc, reinterpret_cast<void*>(&store_dealloc)},
                                   {Py_tp_new, reinterpret_cast<void*>(&store_new)},
                                   {Py_tp_methods, store_methods.table()}};
    return {"NativeSnapshotStore", kNativeModule, nullptr, doc, false,
            static_cast<int>(sizeof(Native<Owner>)), slots, nullptr};
}

ClassHandle store_handle(&describe_store);

}  // namespace

ClassHandle& snapshot_store_class() { return store_handle; }
const stubs::MemberBlock& snapshot_cancellation_methods() { return cancellation_methods.block(); }
const stubs::MemberBlock& snapshot_store_methods() { return store_methods.block(); }

}  // namespace rz::py::snapshot
