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
#include "py/toolkit/args.hpp"
#include "py/toolkit/errors.hpp"

namespace rz::py {

namespace discovery = core::discovery;

namespace {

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
    while (PyDict_Next(value, &pos, &key, &item)) {
        if (!PyUnicode_Check(key)) {
            raise_not_instance(key, "str", "known_mtimes");
            return std::nullopt;
        }
        const double mtime = PyFloat_AsDouble(item);
        if (mtime == -1.0 && PyErr_Occurred()) {
            prefix_argument_error("known_mtimes");
            return std::nullopt;
        }
        Py_ssize_t len = 0;
        const char* text = PyUnicode_AsUTF8AndSize(key, &len);
        if (!text) {
            PyErr_Clear();
            continue;
        }
        out.insert_or_assign(std::string(text, static_cast<std::size_t>(len)), mtime);
    }
    return out;
}

// ---- the six functions ----

constexpr std::array<Param, 1> kRootParams{{{"root"}}};
constexpr std::array<Param, 2> kRootSessionParams{{{"root"}, {"session_id"}}};
constexpr std::array<Param, 4> kFindInParams{
    {{"directory"}, {"name_contains", false}, {"limit", false}, {"known_mtimes", false}}};
constexpr std::array<Param, 1> kPathParams{{{"path"}}};

PyObject* find_transcripts(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto bound = rz::py::bind("discovery_find_transcripts()", kRootParams, args, kwargs);
        if (!bound) return nullptr;
        auto root = arg_path((*bound)[0], "root");
        if (!root) return nullptr;
        return paths_to_list(discovery::find_transcripts(*root));
    });
}

PyObject* find_transcript(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto bound = rz::py::bind("discovery_find_transcript()", kRootSessionParams, args, kwargs);
        if (!bound) return nullptr;
        auto root = arg_path((*bound)[0], "root");
        if (!root) return nullptr;
        auto session_id = arg_str((*bound)[1], "session_id");
        if (!session_id) return nullptr;
        auto found = discovery::find_transcript(*root, *session_id);
        if (!found) Py_RETURN_NONE;
        return path_to_py(found->path);
    });
}

PyObject* find_in(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto bound = rz::py::bind("discovery_find_in()", kFindInParams, args, kwargs);
        if (!bound) return nullptr;
        auto directory = arg_path((*bound)[0], "directory");
        if (!directory) return nullptr;
        std::optional<std::string_view> name_contains;
        if ((*bound)[1] != nullptr) {
            name_contains = arg_str((*bound)[1], "name_contains");
            if (!name_contains) return nullptr;
        }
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
        const auto files = discovery::find_in(*directory, name_contains, known ? &*known : nullptr, limit);
        return detail::list_of(files, [](const discovery::TranscriptFile& file) -> PyObject* {
            Ref path = Ref::steal(path_to_py(file.path));
            if (!path) return nullptr;
            return Py_BuildValue("(Od)", path.get(), file.mtime);
        });
    });
}

PyObject* subagent_paths(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto bound = rz::py::bind("discovery_subagent_paths()", kPathParams, args, kwargs);
        if (!bound) return nullptr;
        auto path = arg_path((*bound)[0], "path");
        if (!path) return nullptr;
        return paths_to_list(discovery::subagent_paths(*path));
    });
}

PyObject* subagent_transcripts(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto bound = rz::py::bind("discovery_subagent_transcripts()", kPathParams, args, kwargs);
        if (!bound) return nullptr;
        auto path = arg_path((*bound)[0], "path");
        if (!path) return nullptr;
        Ref dict = Ref::steal(PyDict_New());
        if (!dict) return nullptr;
        // In path order: of two files with one agent id, the later path stays.
        for (const discovery::SubagentTranscript& agent : discovery::subagent_transcripts(*path)) {
            Ref id = Ref::steal(text_to_py(agent.agent_id));
            Ref file = Ref::steal(path_to_py(agent.path));
            if (!id || !file || PyDict_SetItem(dict.get(), id.get(), file.get()) < 0) return nullptr;
        }
        return dict.release();
    });
}

PyObject* is_subagent_path(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto bound = rz::py::bind("discovery_is_subagent_path()", kPathParams, args, kwargs);
        if (!bound) return nullptr;
        auto path = arg_path((*bound)[0], "path");
        if (!path) return nullptr;
        return bool_to_py(discovery::is_subagent_path(*path));
    });
}

PyMethodDef find_transcripts_method{"discovery_find_transcripts", cfunc(&find_transcripts),
                                    METH_VARARGS | METH_KEYWORDS, "discovery_find_transcripts(root)\n--\n\n"};
PyMethodDef find_transcript_method{"discovery_find_transcript", cfunc(&find_transcript), METH_VARARGS | METH_KEYWORDS,
                                   "discovery_find_transcript(root, session_id)\n--\n\n"};
PyMethodDef find_in_method{"discovery_find_in", cfunc(&find_in), METH_VARARGS | METH_KEYWORDS,
                           "discovery_find_in(directory, name_contains=None, limit=None, known_mtimes=None)\n--\n\n"};
PyMethodDef subagent_paths_method{"discovery_subagent_paths", cfunc(&subagent_paths), METH_VARARGS | METH_KEYWORDS,
                                  "discovery_subagent_paths(path)\n--\n\n"};
PyMethodDef subagent_transcripts_method{"discovery_subagent_transcripts", cfunc(&subagent_transcripts),
                                        METH_VARARGS | METH_KEYWORDS, "discovery_subagent_transcripts(path)\n--\n\n"};
PyMethodDef is_subagent_path_method{"discovery_is_subagent_path", cfunc(&is_subagent_path),
                                    METH_VARARGS | METH_KEYWORDS, "discovery_is_subagent_path(path)\n--\n\n"};

}  // namespace

PyMethodDef* discovery_find_transcripts_def() { return &find_transcripts_method; }
PyMethodDef* discovery_find_transcript_def() { return &find_transcript_method; }
PyMethodDef* discovery_find_in_def() { return &find_in_method; }
PyMethodDef* discovery_subagent_paths_def() { return &subagent_paths_method; }
PyMethodDef* discovery_subagent_transcripts_def() { return &subagent_transcripts_method; }
PyMethodDef* discovery_is_subagent_path_def() { return &is_subagent_path_method; }

}  // namespace rz::py
