// The discovery module functions: transcripts under a projects root, one session's
// transcript, one directory's changed transcripts and a session's sub-agent transcripts,
// as `pathlib.Path` objects. The walks are short and run with the interpreter lock held.
#include "py/discovery.hpp"

#include <array>
#include <optional>
#include <span>
#include <string>

#include "core/discovery/discovery.hpp"
#include "py/analysis_detail.hpp"
#include "py/convert.hpp"
#include "py/declare.hpp"
#include "py/toolkit/args.hpp"
#include "py/toolkit/errors.hpp"

// The declarations of this file's module functions (see py/declare.hpp).
namespace rz::py::stubs {
namespace {

// Lets Python ask where transcripts lie on disk and get the answer before the call returns. Each
// entry point binds its arguments by its record, converts them to C++ values, calls the matching
// core function and turns the answer into Python objects. A failed conversion returns nullptr with
// the Python error set, before the disk is searched. The functions share no mutable state, so they
// can be called in any order.
constexpr ParameterRecord kDiscoveryFindTranscriptsParams[] = {
    {"root", &param<Path>},
};
constexpr FunctionRecord kDiscoveryFindTranscripts{"discovery_find_transcripts", kDiscoveryFindTranscriptsParams, &result<Vec<Path>>, {}, {__FILE__, __LINE__}};

constexpr ParameterRecord kDiscoveryFindTranscriptParams[] = {
    {"root", &param<Path>},
    {"session_id", &param<Str>},
};
constexpr FunctionRecord kDiscoveryFindTranscript{"discovery_find_transcript", kDiscoveryFindTranscriptParams, &result<Opt<Path>>, {}, {__FILE__, __LINE__}};

// The last three parameters have defaults, so `discovery_find_in(directory)` alone is a complete
// call. find_in reads the bound values by these positions.
constexpr ParameterRecord kDiscoveryFindInParams[] = {
    {"directory", &param<Path>},
    {"name_contains", &param<Opt<Str>>, &default_none, &default_type_module<Opt<Str>>},
    {"limit", &param<Opt<Int>>, &default_none, &default_type_module<Opt<Int>>},
    {"known_mtimes", &written<"dict[str, float] | None">, &default_none, nullptr},
};
constexpr FunctionRecord kDiscoveryFindIn{"discovery_find_in", kDiscoveryFindInParams, &result<Vec<Tup<Path, Float>>>, {}, {__FILE__, __LINE__}};

constexpr ParameterRecord kDiscoverySubagentPathsParams[] = {
    {"path", &param<Path>},
};
constexpr FunctionRecord kDiscoverySubagentPaths{"discovery_subagent_paths", kDiscoverySubagentPathsParams, &result<Vec<Path>>, {}, {__FILE__, __LINE__}};

constexpr ParameterRecord kDiscoverySubagentTranscriptsParams[] = {
    {"path", &param<Path>},
};
constexpr FunctionRecord kDiscoverySubagentTranscripts{"discovery_subagent_transcripts", kDiscoverySubagentTranscriptsParams, &written<"dict[str, pathlib.Path]", "pathlib">, {}, {__FILE__, __LINE__}};

constexpr ParameterRecord kDiscoveryIsSubagentPathParams[] = {
    {"path", &param<Path>},
};
constexpr FunctionRecord kDiscoveryIsSubagentPath{"discovery_is_subagent_path", kDiscoveryIsSubagentPathParams, &result<Bool>, {}, {__FILE__, __LINE__}};

}  // namespace
}  // namespace rz::py::stubs

namespace rz::py {

namespace discovery = core::discovery;

namespace {

// Keeps the order of the core's result; an empty span gives an empty list.
PyObject* paths_to_list(std::span<const std::string> paths) {
    return detail::list_of(paths, path_to_py);
}

// The `known_mtimes` dict copied into the core's map. A key holding a lone surrogate can
// equal no path text (those are UTF-8 with U+FFFD for bad bytes), so it is left out.
std::optional<discovery::KnownMtimes> known_mtimes_arg(PyObject* value) {
    if (!PyDict_Check(value)) {
        raise_not_instance(value, "dict", "known_mtimes");
        return std::nullopt;
    }
    discovery::KnownMtimes out;
    PyObject* key = nullptr;
    PyObject* item = nullptr;
    Py_ssize_t pos = 0;
    // PyDict_Next lends its key and value, so neither is released here. The dict must not change
    // size during the walk.
    while (PyDict_Next(value, &pos, &key, &item)) {
        if (!PyUnicode_Check(key)) {
            raise_not_instance(key, "str", "known_mtimes");
            return std::nullopt;
        }
        const double mtime = PyFloat_AsDouble(item);
        // -1.0 is both a possible value and PyFloat_AsDouble's error mark, so only the error
        // indicator tells them apart. Integers are accepted as well: 5 becomes 5.0.
        if (mtime == -1.0 && PyErr_Occurred()) {
            prefix_argument_error("known_mtimes");
            return std::nullopt;
        }
        Py_ssize_t len = 0;
        // The value was converted first, so a bad time is reported even under a key that is about
        // to be skipped.
        const char* text = PyUnicode_AsUTF8AndSize(key, &len);
        if (!text) {
            // The encoding error has to be cleared before going on, or a later successful return
            // would carry a pending exception.
            PyErr_Clear();
            continue;
        }
        // Built with the explicit length, so a key containing a NUL character is kept whole.
        out.insert_or_assign(std::string(text, static_cast<std::size_t>(len)), mtime);
    }
    return out;
}

// ---- the six functions ----


PyObject* find_transcripts(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto bound = bind<stubs::kDiscoveryFindTranscripts>(args, kwargs);
        if (!bound) return nullptr;
        // The converted root has to outlive the search below, which reads it through the optional.
        auto root = arg_path((*bound)[0], "root");
        if (!root) return nullptr;
        return paths_to_list(discovery::find_transcripts(*root));
    });
}

PyObject* find_transcript(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto bound = bind<stubs::kDiscoveryFindTranscript>(args, kwargs);
        if (!bound) return nullptr;
        auto root = arg_path((*bound)[0], "root");
        if (!root) return nullptr;
        auto session_id = arg_str((*bound)[1], "session_id");
        if (!session_id) return nullptr;
        auto found = discovery::find_transcript(*root, *session_id);
        // Finding no transcript is an ordinary answer and gives None; exceptions are kept for bad
        // arguments and failures.
        if (!found) Py_RETURN_NONE;
        return path_to_py(found->path);
    });
}

// Returns a list of (path, mtime) tuples. Each optional argument follows one pattern: a null slot
// means it was not given and leaves the optional empty, while an optional still empty after its
// conversion means failure.
PyObject* find_in(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto bound = bind<stubs::kDiscoveryFindIn>(args, kwargs);
        if (!bound) return nullptr;
        auto directory = arg_path((*bound)[0], "directory");
        if (!directory) return nullptr;
        // A view into the caller's str, which the call's arguments keep alive until the search is
        // done.
        std::optional<std::string_view> name_contains;
        if ((*bound)[1] != nullptr) {
            name_contains = arg_str((*bound)[1], "name_contains");
            if (!name_contains) return nullptr;
        }
        // A limit of 0 is passed on as the number 0, which differs from the empty optional of an
        // omitted limit.
        std::optional<std::uint64_t> limit;
        if ((*bound)[2] != nullptr) {
            limit = arg_u64((*bound)[2], "limit");
            if (!limit) return nullptr;
        }
        std::optional<discovery::KnownMtimes> known;
        if ((*bound)[3] != nullptr) {
            known = known_mtimes_arg((*bound)[3]);
            if (!known) return nullptr;
        }
        // An omitted dict is passed as a null pointer, but an empty dict as a pointer to an empty
        // map, so the core can tell the two apart. `known` owns the map and must live through the
        // call.
        const auto files = discovery::find_in(*directory, name_contains, known ? &*known : nullptr, limit);
        return detail::list_of(files, [](const discovery::TranscriptFile& file) -> PyObject* {
            Ref path = Ref::steal(path_to_py(file.path));
            if (!path) return nullptr;
            // The "O" format takes its own reference to the path, so `path` still releases its
            // own. On failure the null result carries the error.
            return Py_BuildValue("(Od)", path.get(), file.mtime);
        });
    });
}

// Gives only the paths, as a list; subagent_transcripts gives them keyed by agent id.
PyObject* subagent_paths(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto bound = bind<stubs::kDiscoverySubagentPaths>(args, kwargs);
        if (!bound) return nullptr;
        auto path = arg_path((*bound)[0], "path");
        if (!path) return nullptr;
        return paths_to_list(discovery::subagent_paths(*path));
    });
}

PyObject* subagent_transcripts(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto bound = bind<stubs::kDiscoverySubagentTranscripts>(args, kwargs);
        if (!bound) return nullptr;
        auto path = arg_path((*bound)[0], "path");
        if (!path) return nullptr;
        // Starts empty, so a transcript without sub-agents gives {} and not None.
        Ref dict = Ref::steal(PyDict_New());
        if (!dict) return nullptr;
        // In path order: of two files with one agent id, the later path stays.
        for (const discovery::SubagentTranscript& agent : discovery::subagent_transcripts(*path)) {
            Ref id = Ref::steal(text_to_py(agent.agent_id));
            Ref file = Ref::steal(path_to_py(agent.path));
            // Either conversion may have failed, so both are checked before the insert.
            // PyDict_SetItem takes its own references, and setting an existing key replaces its
            // value but keeps its place in the dict's order.
            if (!id || !file || PyDict_SetItem(dict.get(), id.get(), file.get()) < 0) return nullptr;
        }
        // Hands the reference to the caller; returning get() would let the Ref free the dict on
        // the way out.
        return dict.release();
    });
}

// Its single argument goes through the same path conversion as in the other functions, so a value
// that is no path raises and does not answer False.
PyObject* is_subagent_path(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto bound = bind<stubs::kDiscoveryIsSubagentPath>(args, kwargs);
        if (!bound) return nullptr;
        auto path = arg_path((*bound)[0], "path");
        if (!path) return nullptr;
        return bool_to_py(discovery::is_subagent_path(*path));
    });
}

// Each object pairs a record with its entry and takes the default flags for positional and keyword
// arguments. Static storage matters: Python keeps a pointer to the PyMethodDef inside, which is
// written when method() is first called.
const NativeFunction find_transcripts_method{stubs::kDiscoveryFindTranscripts, cfunc(&find_transcripts)};
const NativeFunction find_transcript_method{stubs::kDiscoveryFindTranscript, cfunc(&find_transcript)};
const NativeFunction find_in_method{stubs::kDiscoveryFindIn, cfunc(&find_in)};
const NativeFunction subagent_paths_method{stubs::kDiscoverySubagentPaths, cfunc(&subagent_paths)};
const NativeFunction subagent_transcripts_method{stubs::kDiscoverySubagentTranscripts, cfunc(&subagent_transcripts)};
const NativeFunction is_subagent_path_method{stubs::kDiscoveryIsSubagentPath, cfunc(&is_subagent_path)};

}  // namespace

// These accessors give the module's function list the address of the file-local object. A
// NativeFunction cannot be copied, so the pointer is the way to share it, and each call returns
// the same one.
const NativeFunction* discovery_find_transcripts_def() { return &find_transcripts_method; }
const NativeFunction* discovery_find_transcript_def() { return &find_transcript_method; }
const NativeFunction* discovery_find_in_def() { return &find_in_method; }
const NativeFunction* discovery_subagent_paths_def() { return &subagent_paths_method; }
const NativeFunction* discovery_subagent_transcripts_def() { return &subagent_transcripts_method; }
const NativeFunction* discovery_is_subagent_path_def() { return &is_subagent_path_method; }

}  // namespace rz::py
