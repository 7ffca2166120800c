// The module definition and its execution step: what is added to `_native`, in which order.
#include "py/module.hpp"

#include <cstdlib>
#include <string>

#include "core/parse/parallel.hpp"
#include "core/scan/engine/scan_pool.hpp"
#include "py/activity.hpp"
#include "py/actor_bridge.hpp"
#include "py/analysis.hpp"
#include "py/cli.hpp"
#include "py/codex.hpp"
#include "py/command.hpp"
#include "py/context.hpp"
#include "py/corrections.hpp"
#include "py/declare.hpp"
#include "py/discovery.hpp"
#include "py/feedback.hpp"
#include "py/judge.hpp"
#include "py/literals.hpp"
#include "py/mining.hpp"
#include "py/nlp.hpp"
#include "py/python.hpp"
#include "py/query.hpp"
#include "py/render.hpp"
#include "py/snapshot_decode.hpp"
#include "py/snapshot_store.hpp"
#include "py/snapshot_scope.hpp"
#include "py/toolkit/errors.hpp"
#include "py/toolkit/once.hpp"
#include "py/views/register.hpp"
#include "py/views/transcript.hpp"
#include "py/watch.hpp"

namespace rz::py {

// Assembles the `_native` extension module in two phases: PyInit__native only hands the
// interpreter a definition, and the interpreter then calls exec_native_module on the module it has
// created. That step sets up the thread settings and runs fill_module, whose functions and classes
// reach the module through helpers that end in add_object, so `__all__` and the attributes grow
// together. One table, module_functions, drives both what is added and what the stub generator
// sees. Any step that fails stops the rest and makes the import fail with the pending Python
// error.
bool add_object(PyObject* module, const char* name, PyObject* value) {
    Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        // A missing `__all__` is normal for the first name added and is cleared before the list is
        // made; any other lookup error is passed on.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        all = Ref::steal(PyList_New(0));
        if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
    } else if (!PyList_Check(all.get())) {
        raise(PyExc_TypeError, "__all__ must be a list");
        return false;
    }
    Ref text = Ref::steal(PyUnicode_FromString(name));
    if (!text) return false;
    if (PyList_Append(all.get(), text.get()) < 0) {
        // The append's own error is dropped so that the one set by raise_panic is what the caller
        // sees.
        PyErr_Clear();
        raise_panic("could not append __name__ to __all__");
        return false;
    }
    return PyObject_SetAttr(module, text.get(), value) == 0;
}

bool add_function(PyObject* module, PyMethodDef* def) {
    Ref module_name = Ref::steal(PyModule_GetNameObject(module));
    if (!module_name) return false;
    // The module is passed both as the function's self and, by name, as its `__module__`. The
    // public name comes from the definition's ml_name, so it is not repeated by callers.
    Ref function = Ref::steal(PyCFunction_NewEx(def, module, module_name.get()));
    if (!function) return false;
    return add_object(module, def->ml_name, function.get());
}

bool add_class(PyObject* module, ClassHandle& handle, const char* name) {
    return add_object(module, name, reinterpret_cast<PyObject*>(handle.type()));
}

PyObject* snapshot_operation_error_type() {
    // One cell for the whole process means that the class exported from the module is the very
    // object policy_error_from_py tests with isinstance, and that a Python `except` clause
    // matches.
    static OnceCell<PyObject*> cell;
    return exception_type(cell, "_native.SnapshotOperationError", nullptr, PyExc_RuntimeError);
}

namespace {

// Makes `EventList` a virtual collections.abc.Sequence (registration adds no mixin methods).
bool register_event_list_as_sequence(PyObject* module) {
    Ref abc = Ref::steal(PyImport_ImportModule("collections.abc"));
    if (!abc) return false;
    Ref sequence = Ref::steal(PyObject_GetAttrString(abc.get(), "Sequence"));
    if (!sequence) return false;
    // Read back from the module, so this has to run after register_model_classes has added the
    // class.
    Ref event_list = Ref::steal(PyObject_GetAttrString(module, "EventList"));
    if (!event_list) return false;
    Ref done = Ref::steal(PyObject_CallMethod(sequence.get(), "register", "O", event_list.get()));
    return static_cast<bool>(done);
}

// Every module function the execution step adds itself, one line a function, in the order
// of addition (the tools functions are added with their classes): the snapshot decoders
// first, before the snapshot classes.
constexpr std::size_t kSnapshotDecoders = 2;
std::span<const NativeFunction* const> module_functions() {
    // The first kSnapshotDecoders entries are added ahead of the snapshot classes, so a change at
    // the head of the table must keep that count in step. Static storage keeps the returned span
    // valid after the call.
    static const NativeFunction* const functions[] = {
        decode_snapshot_events_def(),
        decode_snapshot_projection_def(),
        stream_parse_def(),
        parse_bytes_def(),
        parse_print_result_def(),
        cost_of_json_def(),
        notifications_from_events_def(),
        bucket_events_from_events_def(),
        lexicon_tokenize_def(),
        lexicon_polarity_def(),
        lexicon_has_hit_def(),
        lexicon_overrides_def(),
        embedded_literals_def(),
        noise_spec_json_def(),
        score_short_circuit_def(),
        score_post_process_def(),
        command_prefixes_def(),
        command_parse_def(),
        mine_events_def(),
        mining_sample_refs_def(),
        judge_sample_audit_def(),
        judge_exact_upper_bound_def(),
        ids_canonical_json_def(),
        ids_tool_digest_def(),
        session_activity_probe_def(),
        cli_main_def(),
        activity_lift_def(),
        activity_lift_from_events_def(),
        activity_lift_tail_def(),
        activity_hunk_overlap_def(),
        activity_overlap_between_def(),
        activity_parse_show_hunks_def(),
        context_capture_window_def(),
        context_capture_windows_def(),
        context_roundtrip_def(),
        context_render_preview_def(),
        query_session_def(),
        tool_facts_def(),
        render_tool_call_def(),
        render_tool_call_view_def(),
        render_turn_from_events_def(),
        render_compact_lines_def(),
        render_haystacks_def(),
        render_stats_def(),
        nlp_analyze_def(),
        discovery_find_transcripts_def(),
        discovery_find_transcript_def(),
        discovery_find_in_def(),
        discovery_subagent_paths_def(),
        discovery_subagent_transcripts_def(),
        discovery_is_subagent_path_def(),
        codex_session_info_def(),
        codex_discover_def(),
        codex_children_of_def(),
        codex_resolve_def(),
    };
    return functions;
}

// Adds everything in its fixed order; the first failure leaves its Python error set.
bool fill_module(PyObject* module) {
    const std::span<const NativeFunction* const> functions = module_functions();
    // The table is split at index 2: entries 0 and 1 go in here, and the rest from index 2 onwards
    // after the snapshot classes, so none is added twice or skipped.
    if (!add_functions(module, functions.first(kSnapshotDecoders))) return false;
    if (!add_object(module, "SnapshotOperationError", snapshot_operation_error_type()) ||
        !add_class(module, snapshot::snapshot_cancellation_class(), "SnapshotCancellation") ||
        !add_class(module, snapshot::snapshot_store_class(), "NativeSnapshotStore") ||
        !add_class(module, snapshot::snapshot_scope_class(), "NativeSnapshotScope")) {
        return false;
    }
    if (!add_functions(module, functions.subspan(kSnapshotDecoders))) return false;
    if (!views::register_model_classes(module)) return false;
    if (!register_event_list_as_sequence(module)) return false;
    // Installed before the correction log and feedback store classes become reachable from Python.
    if (!stores::install_store_exit_hook()) return false;
    // The && chain adds the classes left to right and stops at the first failure.
    return add_class(module, parse_stream_class(), "ParseStream") &&
           add_class(module, spec_matcher_class(), "SpecMatcher") &&
           add_class(module, watch_tailer_class(), "WatchTailer") &&
           add_class(module, stores::correction_log_class(), "NativeCorrectionLog") &&
           add_class(module, stores::feedback_store_class(), "NativeFeedbackStore");
}

}  // namespace

// The model functions follow the table's, as they do in fill_module, which registers the model
// classes after it. The pointers refer to the functions' own records, not to copies.
std::vector<const stubs::FunctionRecord*> function_declarations() {
    std::vector<const stubs::FunctionRecord*> out;
    for (const NativeFunction* f : module_functions()) out.push_back(&f->record());
    for (const NativeFunction* f : views::model_functions()) out.push_back(&f->record());
    return out;
}

// Starts from the model classes' blocks and appends eight more, one for each class fill_module
// adds by add_class. A class added there needs its block here, or the stub walk will not see its
// methods.
std::vector<const stubs::MemberBlock*> method_declarations() {
    std::vector<const stubs::MemberBlock*> out = views::model_methods();
    out.insert(out.end(), {
        &snapshot::snapshot_cancellation_methods(),
        &snapshot::snapshot_store_methods(),
        &snapshot::snapshot_scope_methods(),
        &stores::correction_log_methods(),
        &parse_stream_methods(),
        &spec_matcher_methods(),
        &watch_tailer_methods(),
        &stores::feedback_store_methods(),
    });
    return out;
}

namespace {

// Follows the exec slot's contract: 0 for success, -1 with an exception set for failure. The same
// -1 is given to guarded as its failure value.
int exec_native_module(PyObject* module) {
    return guarded(
        [&]() -> int {
            if (!PyModule_Check(module)) {
                raise(PyExc_TypeError, "'module' object expected");
                return -1;
            }
            // The environment settings of the core, read at its edge when its pools are built.
            core::parse::set_parse_threads_request(
                []() -> const char* { return std::getenv("RE_ZIZAVEZOZI_PARSE_THREADS"); });
            // What is handed over is a function, not a value, so the variable is looked up when
            // the core calls it and not at import.
            core::scan::set_scan_threads_request(
                []() -> const char* { return std::getenv("RE_ZIZAVEZOZI_SCAN_THREADS"); });
            return fill_module(module) ? 0 : -1;
        },
        -1);
}

// Python 3.11 refuses slots it does not know, so the slot declaring that the module runs
// without the interpreter lock is only offered to interpreters that understand it.
constexpr int kModGilSlot = 4;
// The middle entry is a spare that PyInit__native may fill in. While it is zero it ends the list,
// so older interpreters see the exec slot alone; the last entry must stay zero to end the list
// when the spare is used.
PyModuleDef_Slot module_slots[3] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_native_module)}, {0, nullptr}, {0, nullptr}};

// The method table is null because the functions are added in the exec step, which is what puts
// them into `__all__`. The size 0 says that the module keeps no per-module state.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_native", "", 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace rz::py

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__native() {
    // Py_Version is the version of the running interpreter, not of the headers compiled against.
    // In 0x030D0000 the bytes 03 and 0D read as 3.13.
    if (Py_Version >= 0x030D0000) {
        // Has to be written before the definition is returned, since the interpreter reads the
        // slots afterwards. The value 1 is Py_MOD_GIL_NOT_USED, so on a free-threaded build
        // importing this module does not switch the lock back on, and its functions may run in
        // parallel.
        rz::py::module_slots[1] = {rz::py::kModGilSlot, reinterpret_cast<void*>(1)};
    }
    return PyModuleDef_Init(&rz::py::module_def);
}
