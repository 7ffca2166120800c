// Registered mining policies: `register_mining_policy` of NativeSnapshotStore, and the run
// the "mine" operation makes of a policy over one leased snapshot. The service accounts
// the snapshot's events against the request's limits without the interpreter lock, and
// bounds and pages the records; the detectors, the Python review formats and json.dumps
// run with it.
#include "py/mining_policy.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "core/mining/engine.hpp"
#include "core/mining/spec.hpp"
#include "core/snapshot/protocol/arguments.hpp"
#include "core/snapshot/protocol/snapshot_schemas.hpp"
#include "core/snapshot/records/encode.hpp"
#include "core/snapshot/records/records.hpp"
#include "core/snapshot/service/ops/mining_policy.hpp"
#include "core/snapshot/service/owner/registration.hpp"
#include "core/snapshot/records/reply_data.hpp"
#include "core/support/accounting.hpp"
#include "core/value/value_writer.hpp"
#include "py/bounded_mining.hpp"
#include "py/declare.hpp"
#include "py/judge.hpp"
#include "py/mining.hpp"
#include "py/module.hpp"
#include "py/snapshot_methods.hpp"
#include "py/snapshot_store.hpp"
#include "py/toolkit/args.hpp"
#include "py/toolkit/errors.hpp"
#include "py/toolkit/interpreter_lock.hpp"

namespace rz::py::snapshot {

namespace {

namespace se = core::status;
namespace ss = core::snapshot_service;
namespace mining = core::mining;
using se::Error;
using se::ErrorKind;

// Turns a mining spec plus Python review formats into a policy that a snapshot owner can run
// later. Registration checks and converts every argument, packs the result into one PolicyState
// and hands the owner a closure that shares it. A run reads that state without changing it, takes
// the interpreter lock for the Python part, and leaves with records that are plain UTF-8 strings,
// so that paging needs no Python. Failures travel as Python exceptions during registration and as
// Error values during a run, where policy_error_from_py translates between the two.
struct RegisteredFormat {
    std::string name;
    AnyThreadRef pattern;
    AnyThreadRef callback;
};

// Shared by the policy's run; its Python references may end on any thread.
struct PolicyState {
    // Its callable_formats holds the names from `formats`, in the same order; registration fills
    // both from one list.
    mining::MiningSpec spec;
    std::vector<RegisteredFormat> formats;
};

// Holds the interpreter lock for its scope, from a thread that may not hold it.
class WithGil {
public:
    WithGil() : state_(into_python([] { return PyGILState_Ensure(); })) {}
    ~WithGil() { PyGILState_Release(state_); }
    // Each Ensure must be matched by exactly one Release, so a copy, which would release the same
    // state a second time, is ruled out.
    WithGil(const WithGil&) = delete;
    WithGil& operator=(const WithGil&) = delete;

private:
    PyGILState_STATE state_;
};

// The reverse of error_kind_word, found by trying each listed kind. A word that matches none
// becomes invalid_request, and so does the word of a kind left out of this list, so a new kind
// that Python code may raise has to be added here too.
ErrorKind kind_of_word(std::string_view word) {
    static constexpr std::array kKinds = {
        ErrorKind::incomplete,        ErrorKind::missing,        ErrorKind::changed,
        ErrorKind::source_limit,      ErrorKind::entry_limit,    ErrorKind::retained_limit,
        ErrorKind::lease_limit,       ErrorKind::output_limit,   ErrorKind::deadline,
        ErrorKind::cancelled,         ErrorKind::parse_error,    ErrorKind::permission_denied,
        ErrorKind::stale_handle,      ErrorKind::stale_cursor,   ErrorKind::invalid_request,
    };
    for (ErrorKind kind : kKinds)
        if (se::error_kind_word(kind) == word) return kind;
    return ErrorKind::invalid_request;
}

// Gives nullopt in two ways that callers must tell apart: null or a non-str sets no Python
// exception, while text that cannot be encoded, such as a lone surrogate, leaves one set.
std::optional<std::string> utf8_of(PyObject* text) {
    if (text == nullptr || !PyUnicode_Check(text)) return std::nullopt;
    Ref bytes = Ref::steal(PyUnicode_AsUTF8String(text));
    if (!bytes) return std::nullopt;
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(bytes.get(), &data, &size) != 0) return std::nullopt;
    // Copied with its explicit size, so embedded NUL characters survive and the result does not
    // depend on `bytes`, which is dropped on return.
    return std::string(data, static_cast<std::size_t>(size));
}

// The pending Python exception as a snapshot error (cleared): a SnapshotOperationError of
// (kind word, message) keeps both, anything else is described by its type and text.
Error policy_error_from_py() {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    // Fetching clears the error indicator and passes ownership of all three pointers to this
    // function. Normalizing may replace them, so they are wrapped in Refs only afterwards.
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    Ref t = Ref::steal(type);
    Ref v = Ref::steal(value);
    Ref tb = Ref::steal(traceback);
    if (v && PyObject_IsInstance(v.get(), snapshot_operation_error_type()) == 1) {
        Ref args = Ref::steal(PyObject_GetAttrString(v.get(), "args"));
        // Only the exact two-argument shape is taken apart. With an unknown kind word the message
        // is still kept, under invalid_request; with any other shape, or a non-str part, the
        // generic description below is used.
        if (args && PyTuple_Check(args.get()) && PyTuple_Size(args.get()) == 2) {
            auto word = utf8_of(PyTuple_GetItem(args.get(), 0));
            auto message = utf8_of(PyTuple_GetItem(args.get(), 1));
            if (word && message) {
                PyErr_Clear();
                return Error{std::move(*message), kind_of_word(*word)};
            }
        }
    }
    // The attempts above may have left an exception of their own, and the calls that follow must
    // start with none pending.
    PyErr_Clear();
    std::string name = "Exception";
    if (t) {
        Ref qualname = Ref::steal(PyObject_GetAttrString(t.get(), "__qualname__"));
        if (auto text = utf8_of(qualname.get())) name = std::move(*text);
    }
    PyErr_Clear();
    // Stands when str() raises or its text cannot be encoded. In the ordinary case,
    // ValueError("bad") ends as "mining policy failed: ValueError: bad".
    std::string described = "<exception str() failed>";
    if (v) {
        Ref text = Ref::steal(into_python([&] { return PyObject_Str(v.get()); }));
        if (auto utf8 = utf8_of(text.get())) described = std::move(*utf8);
    }
    PyErr_Clear();
    return Error::invalid_request("mining policy failed: " + name + ": " + described);
}

se::Result<ss::ProjectionPage> run_mining_policy(const PolicyState& state, const ss::Snapshot& snapshot,
                                                          const core::value::Value& request,
                                                          const core::snapshot_budget::Limits& limits,
                                                          const core::status::CancellationToken& cancel,
                                                          std::uint64_t position) {
    // Rejects a bad request before the interpreter lock is taken or any mining is done.
    RZ_TRY(ss::check_mining_policy_request(request, position));

    std::vector<std::string> records;
    MiningUsage usage;
    {
        // Declared first in the block so that it is destroyed last: every Ref below, on early
        // returns too, is dropped while the lock is still held.
        WithGil locked;
        std::vector<MiningFormat> formats;
        formats.reserve(state.formats.size());
        // RegisteredFormat carries no `bounded` flag; it is simply true here, because registration
        // passed the formats through require_bounded_callbacks.
        for (const RegisteredFormat& f : state.formats)
            formats.push_back({f.name, Ref::borrow(f.pattern.get()), Ref::borrow(f.callback.get()), true});
        Ref samples =
            Ref::steal(run_bounded_mining(snapshot, state.spec, formats, ss::mining_run_limits(limits), cancel, usage));
        if (!samples) return policy_error_from_py();
        Ref json = Ref::steal(into_python([] { return PyImport_ImportModule("json"); }));
        if (!json) return policy_error_from_py();
        Ref dumps = Ref::steal(PyObject_GetAttrString(json.get(), "dumps"));
        if (!dumps) return policy_error_from_py();
        ss::MiningRecordBudget budget(limits.max_output_bytes);
        const Py_ssize_t count = PyList_Size(samples.get());
        for (Py_ssize_t i = 0; i < count; ++i) {
            // Looked at once per record, so cancellation or a passed deadline takes effect between
            // two json.dumps calls, not within one.
            RZ_TRY(core::status::check_request_live(cancel, limits.deadline_unix_ms));
            PyObject* dict = PyList_GetItem(samples.get(), i);
            Ref text = Ref::steal(into_python([&] { return PyObject_CallFunctionObjArgs(dumps.get(), dict, nullptr); }));
            if (!text) return policy_error_from_py();
            auto utf8 = utf8_of(text.get());
            if (!utf8) {
                // A non-str result sets no exception, and policy_error_from_py needs one to
                // describe. An encoding error that is already pending is left to be reported as it
                // is.
                if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "json.dumps did not return a str");
                return policy_error_from_py();
            }
            // Admitted before it is stored, so the first record the budget refuses ends the run
            // with that error and no page is returned.
            RZ_TRY(budget.admit(utf8->size()));
            records.push_back(std::move(*utf8));
        }
    }

    return ss::mining_records_page(records, limits, usage);
}

// The bounded callable formats, held so that their references may end on any thread.
std::optional<std::vector<RegisteredFormat>> registered_formats(std::vector<CallableFormat> value) {
    // Null from the caller's view means a Python exception is set. The order of the formats is
    // kept.
    auto formats = require_bounded_callbacks(std::move(value));
    if (!formats) return std::nullopt;
    std::vector<RegisteredFormat> out;
    for (const MiningFormat& f : *formats)
        out.push_back({f.name, AnyThreadRef::borrow(f.pattern.get()), AnyThreadRef::borrow(f.callback.get())});
    return out;
}

}  // namespace

PyObject* register_mining_policy(ss::SnapshotOwner& owner, PyObject* args, PyObject* kwargs) {
    auto b = bind_method<stubs::kSnapshotStoreClass, stubs::kNativeSnapshotStoreRegisterMiningPolicy>(args, kwargs);
    if (!b) return nullptr;
    auto id = arg_str((*b)[0], "id");
    if (!id) return nullptr;
    auto version = arg_str((*b)[1], "version");
    if (!version) return nullptr;
    auto spec_json = arg_str((*b)[2], "spec_json");
    if (!spec_json) return nullptr;
    auto callable_formats = extract_callable_formats_arg((*b)[3]);
    if (!callable_formats) return nullptr;
    // The id and version are checked by building the classifier record they would form and
    // validating it against the schema, not by separate rules here.
    const core::value::Value classifier =
        write_reply_record(core::snapshot_records::ClassifierRecord{*id, *version});
    if (auto valid = core::snapshot_protocol::validate_json_value(classifier, core::snapshot_protocol::SnapshotSchema::classifier);
        !valid.ok())
        return snapshot_operation_error(valid.error());
    // Comes before parsing, so an oversized spec costs no parse.
    if (auto fits = ss::check_mining_spec_size(*spec_json); !fits.ok()) return snapshot_operation_error(fits.error());
    std::optional<core::support::Result<mining::MiningSpec>> spec;
    // Parsing runs with the interpreter lock released, so the lambda only stores the result; a
    // parse error is raised below, once the lock is held again.
    unlocked([&] {
        spec.emplace(mining::parse_mining_spec(*spec_json));
    });
    if (!spec->ok()) return snapshot_operation_error(Error::invalid_request(spec->error().message));
    auto formats = registered_formats(std::move(*callable_formats));
    if (!formats) return nullptr;

    auto state = std::make_shared<PolicyState>();
    state->spec = std::move(*spec).value();
    // The names in the JSON are replaced by those of the formats passed in. A spec naming "a" and
    // "b", registered with a callback for "b" alone, runs with "b" only.
    state->spec.callable_formats.clear();
    for (const RegisteredFormat& f : *formats) state->spec.callable_formats.push_back(f.name);
    // Must follow the loop above, which still reads the names from `formats`.
    state->formats = std::move(*formats);
    auto policy = std::make_shared<ss::MiningPolicy>();
    policy->id = std::string(*id);
    policy->version = std::string(*version);
    // The closure owns a share of the state, so spec and callbacks live as long as the policy
    // does. The request's limits go through mining_policy_limits here, and run_mining_policy
    // derives the mining limits from that result.
    policy->run = [state](const ss::Snapshot& snapshot, const core::value::Value& request,
                          const core::snapshot_budget::Limits& limits, const core::status::CancellationToken& cancel,
                          std::uint64_t position) {
        return run_mining_policy(*state, snapshot, request, ss::mining_policy_limits(limits), cancel, position);
    };
    if (auto registered = ss::register_policy_version(owner, *id, *version, std::move(policy)); !registered.ok())
        return snapshot_operation_error(registered.error());
    Py_RETURN_NONE;
}

}  // namespace rz::py::snapshot
