// `session_activity_probe`: reads one transcript file with the interpreter lock released,
// derives its waiting state and returns it as plain dicts and lists.
#include "py/activity.hpp"

#include <array>
#include <cerrno>
#include <string>

#include "core/activity/probe.hpp"
#include "core/parse/parallel.hpp"
#include "core/toolcall/registry.hpp"
#include "py/analysis_detail.hpp"
#include "py/convert.hpp"
#include "py/declare.hpp"
#include "py/python.hpp"
#include "py/results.hpp"
#include "py/toolkit/args.hpp"
#include "py/toolkit/errors.hpp"

// The declarations of this file's module functions (see py/declare.hpp).
namespace rz::py::stubs {
namespace {

// Answers one Python call by probing a transcript file without blocking other Python threads.
// Arguments are bound against the record below and converted to C++ values while the lock is held;
// the read and the derivation then run unlocked on those values alone, and the result becomes
// Python objects once the lock is back. No Python object may be touched inside the unlocked part.
constexpr ParameterRecord kSessionActivityProbeParams[] = {
    {"path", &param<Str>},
    {"waiting_tools", &written<"list[str] | None">, &default_none, nullptr},
    {"human_facing_tools", &written<"list[str] | None">, &default_none, nullptr},
};
constexpr FunctionRecord kSessionActivityProbe{"session_activity_probe", kSessionActivityProbeParams, &written<"dict[str, typing.Any]", "typing">, {}, {__FILE__, __LINE__}};

}  // namespace
}  // namespace rz::py::stubs

namespace rz::py {

namespace activity = core::activity;

namespace {


// None (omitted): the default; else a non-str sequence of str, repeats collapsing.
std::optional<core::toolcall::NameSet> tool_name_set_arg(PyObject* value, const char* name,
                                                         core::toolcall::NameSet fallback) {
    if (value == nullptr) return fallback;
    // An empty sequence is not the same as an omitted one: it gives an empty set, while only a
    // null value selects the fallback. An empty optional means the conversion failed, and the
    // caller then returns nullptr at once.
    auto names = str_sequence(value, name);
    if (!names) return std::nullopt;
    return core::toolcall::NameSet(std::make_move_iterator(names->begin()), std::make_move_iterator(names->end()));
}

// Returns a new reference, or nullptr when a step fails; the Ref holders then drop whatever was
// built so far.
PyObject* waiting_state_to_dict(const activity::WaitingState& state) {
    Ref pending = Ref::steal(PyList_New(0));
    if (!pending) return nullptr;
    for (const activity::PendingToolUse& use : state.pending) {
        Ref item = Ref::steal(pending_tool_to_dict(use));
        // PyList_Append takes a reference of its own, so item still has to release ours.
        // PyDict_SetItemString below behaves the same way.
        if (!item || PyList_Append(pending.get(), item.get()) < 0) return nullptr;
    }
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return nullptr;
    Ref waiting = Ref::steal(bool_to_py(state.is_waiting));
    Ref mid_tool = Ref::steal(bool_to_py(state.mid_tool));
    Ref epoch = Ref::steal(opt_int_to_py(state.last_event_epoch));
    if (!waiting || !mid_tool || !epoch) return nullptr;
    if (PyDict_SetItemString(dict.get(), "is_waiting", waiting.get()) < 0 ||
        PyDict_SetItemString(dict.get(), "mid_tool", mid_tool.get()) < 0 ||
        PyDict_SetItemString(dict.get(), "last_event_epoch", epoch.get()) < 0 ||
        PyDict_SetItemString(dict.get(), "pending", pending.get()) < 0)
        return nullptr;
    return dict.release();
}

PyObject* session_activity_probe(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto bound = bind<stubs::kSessionActivityProbe>(args, kwargs);
        if (!bound) return nullptr;
        auto path = arg_str_path((*bound)[0], "path");
        if (!path) return nullptr;
        auto waiting = tool_name_set_arg((*bound)[1], "waiting_tools", activity::default_waiting_tools());
        if (!waiting) return nullptr;
        auto human = tool_name_set_arg((*bound)[2], "human_facing_tools", activity::default_human_facing_tools());
        if (!human) return nullptr;

        // A file call that takes a C string would stop at the NUL and open another path: "a\0b"
        // would open "a".
        if (path->find('\0') != std::string_view::npos) return raise(PyExc_ValueError, "embedded null byte");
        // An owned copy, so the unlocked read does not lean on memory that belongs to the Python
        // object.
        const std::string file(*path);
        int read_error = 0;
        std::optional<core::support::Result<activity::WaitingState>> state;
        // Fetched before the lock is released, so the probe uses the registry that is current at
        // this point.
        const core::toolcall::ToolRegistryHandle registry = core::toolcall::current_tool_registry();
        unlocked([&] {
            auto bytes = core::parse::read_whole_file(file, &read_error);
            if (bytes) state.emplace(activity::probe_session_activity(*registry, bytes->view(), *waiting, *human));
        });
        // This check has to come before state is dereferenced, because state stays empty when the
        // read gave no bytes.
        if (read_error != 0) {
            // PyErr_SetFromErrnoWithFilenameObject reads errno, which taking the lock back may
            // have overwritten. The saved code also picks the subclass: ENOENT raises
            // FileNotFoundError. Passing the bound argument keeps the caller's own object as the
            // exception's filename.
            errno = read_error;
            return PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, (*bound)[0]);
        }
        if (!state->ok()) return raise_core_error(state->error());
        return waiting_state_to_dict(state->value());
    });
}

// Has static storage, so the pointer handed out by session_activity_probe_def stays valid after
// the call.
const NativeFunction session_activity_probe_method{stubs::kSessionActivityProbe, cfunc(&session_activity_probe)};

}  // namespace

const NativeFunction* session_activity_probe_def() { return &session_activity_probe_method; }

}  // namespace rz::py
