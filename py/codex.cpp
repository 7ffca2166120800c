// The Codex module functions: finding rollouts under a sessions root, resolving a session
// to its rollout, the rollouts of child sessions, and the summary of one rollout. Only the
// summary reads a whole file, so only it releases the interpreter lock.
#include "py/codex.hpp"

#include <array>
#include <cerrno>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/activity/probe.hpp"
#include "core/codex/rollout.hpp"
#include "core/codex/session_discovery.hpp"
#include "core/codex/summary.hpp"
#include "core/parse/parallel.hpp"
#include "py/analysis_detail.hpp"
#include "py/convert.hpp"
#include "py/declare.hpp"
#include "py/python.hpp"
#include "py/toolkit/args.hpp"
#include "py/toolkit/errors.hpp"

// The declarations of this file's module functions (see py/declare.hpp).
namespace rz::py::stubs {
namespace {

// Lets Python find Codex rollouts and summarise one of them. The three lookups turn an optional
// root argument into an optional string, let sessions_root settle the directory, and return paths
// or (path, id, compressed) tuples. codex_session_info instead reads the file it is given and runs
// summarize on the bytes, which fills a SessionInfo of plain C++ data; session_info_to_dict makes
// Python objects from it once the interpreter lock is held again. That split must be kept, since
// code running without the lock may not touch Python objects.
constexpr ParameterRecord kCodexSessionInfoParams[] = {
    {"path", &param<Str>},
};
constexpr FunctionRecord kCodexSessionInfo{"codex_session_info", kCodexSessionInfoParams, &written<"dict[str, typing.Any]", "typing">, {}, {__FILE__, __LINE__}};

constexpr ParameterRecord kCodexDiscoverParams[] = {
    {"root", &param<Opt<Path>>, &default_none, &default_type_module<Opt<Path>>},
};
constexpr FunctionRecord kCodexDiscover{"codex_discover", kCodexDiscoverParams, &result<Vec<Tup<Path, Str, Bool>>>, {}, {__FILE__, __LINE__}};

// root is declared as optional text here, while the other two lookups declare an optional path.
// The wrapper matches this by converting it with arg_str instead of arg_path.
constexpr ParameterRecord kCodexChildrenOfParams[] = {
    {"session_id", &param<Str>},
    {"root", &param<Opt<Str>>, &default_none, &default_type_module<Opt<Str>>},
};
constexpr FunctionRecord kCodexChildrenOf{"codex_children_of", kCodexChildrenOfParams, &result<Vec<Tup<Path, Str, Bool>>>, {}, {__FILE__, __LINE__}};

constexpr ParameterRecord kCodexResolveParams[] = {
    {"session_id", &param<Str>},
    {"root", &param<Opt<Path>>, &default_none, &default_type_module<Opt<Path>>},
};
constexpr FunctionRecord kCodexResolve{"codex_resolve", kCodexResolveParams, &result<Opt<Path>>, {}, {__FILE__, __LINE__}};

}  // namespace
}  // namespace rz::py::stubs

namespace rz::py {

namespace codex = core::codex;

namespace {

using detail::fixed_dict;

// ---- rollout entries ----

PyObject* rollout_file_to_tuple(const codex::RolloutFile& file) {
    Ref path = Ref::steal(path_to_py(file.path));
    Ref id = Ref::steal(text_to_py(file.id));
    if (!path || !id) return nullptr;
    // PyTuple_Pack adds its own reference to each item, so the borrowed Py_True or Py_False can be
    // passed as it is.
    return PyTuple_Pack(3, path.get(), id.get(), file.compressed ? Py_True : Py_False);
}

PyObject* rollout_files_to_list(const std::vector<codex::RolloutFile>& files) {
    return detail::list_of(files, rollout_file_to_tuple);
}

// The sessions root for an optional `root` argument already converted.
std::string sessions_root(const std::optional<std::string>& root) {
    // Without a root the choice of directory is left to codex_sessions_root. An empty string still
    // counts as a given root. The view points into the caller's string, which outlives the call.
    return codex::codex_sessions_root(root ? std::optional<std::string_view>(*root) : std::nullopt);
}

// ---- the session info dict ----

struct SessionInfo {
    codex::Rollout rollout;
    // session_info_to_dict moves the pending list out of this field, so it is good for one
    // conversion only.
    codex::CodexSessionInfo summary;
    codex::RolloutTokenCounts tokens;
    std::optional<std::string> model_provider;
};

// Called with the interpreter lock released, so it must stay free of Python calls. The file's
// bytes are gone by the time the result is converted, so nothing kept in SessionInfo may point
// into them.
SessionInfo summarize(std::string_view bytes) {
    SessionInfo out;
    out.rollout = codex::parse_rollout(bytes);
    out.summary = codex::summarize_codex_session(out.rollout);
    out.tokens = codex::rollout_token_counts(out.rollout.items);
    // A rollout without a session head is not an error; model_provider just stays empty.
    if (const codex::SessionMeta* head = codex::find_session_head(out.rollout.items)) {
        out.model_provider = head->model_provider;
    }
    return out;
}

// Seven of the values come from the parsed rollout itself. model_provider is passed in through
// SessionInfo because summarize takes it from the session head.
PyObject* identity_to_dict(const SessionInfo& info) {
    const codex::Rollout& r = info.rollout;
    return fixed_dict<8>({{{"rollout_thread_id", opt_text_to_py(r.id)},
                           {"session_id", opt_text_to_py(r.session_id)},
                           {"parent_thread_id", opt_text_to_py(r.parent_thread_id)},
                           {"forked_from_id", opt_text_to_py(r.forked_from_id)},
                           {"cwd", opt_text_to_py(r.cwd)},
                           {"originator", opt_text_to_py(r.originator)},
                           {"cli_version", opt_text_to_py(r.cli_version)},
                           {"model_provider", opt_text_to_py(info.model_provider)}}});
}

PyObject* lifecycle_to_dict(const codex::CodexLifecycle& lifecycle) {
    using State = codex::LifecycleState;
    // In these two states turn_id is reported as None, whatever the lifecycle holds in that field.
    const bool has_turn = lifecycle.state != State::uninitialized && lifecycle.state != State::no_instrumentation;
    // Both branches must hand over a reference of their own. The converter returns a new one, so
    // None needs Py_NewRef to match.
    return fixed_dict<2>({{{"state", text_to_py(codex::lifecycle_state_name(lifecycle.state))},
                           {"turn_id", has_turn ? opt_text_to_py(lifecycle.turn_id) : Py_NewRef(Py_None)}}});
}

PyObject* usage_to_py(const codex::RolloutTokenCounts& tokens) {
    // None tells the caller that no token counts were seen at all, as opposed to a dict whose
    // fields have no values.
    if (tokens.token_count_events == 0) Py_RETURN_NONE;
    // Token count events may have been seen without a total. With two such events the dict still
    // reports token_count_events as 2, and the five usage fields take their defaults.
    const codex::TokenUsage usage = tokens.total_token_usage.value_or(codex::TokenUsage{});
    return fixed_dict<7>({{{"input_tokens", opt_int_to_py(usage.input_tokens)},
                           {"cached_input_tokens", opt_int_to_py(usage.cached_input_tokens)},
                           {"output_tokens", opt_int_to_py(usage.output_tokens)},
                           {"reasoning_output_tokens", opt_int_to_py(usage.reasoning_output_tokens)},
                           {"total_tokens", opt_int_to_py(usage.total_tokens)},
                           {"model_context_window", opt_int_to_py(tokens.model_context_window)},
                           {"token_count_events", PyLong_FromUnsignedLongLong(tokens.token_count_events)}}});
}

// Takes info by non-const reference because it empties part of it. Call it once per SessionInfo.
PyObject* session_info_to_dict(SessionInfo& info) {
    // The move happens before the dict is built, and the entries below read only other fields of
    // the summary.
    const std::vector<core::activity::PendingToolUse> pending =
        core::activity::codex_pending_tool_uses(std::move(info.summary.pending));
    return fixed_dict<5>(
        {{{"identity", identity_to_dict(info)},
          {"lifecycle", lifecycle_to_dict(info.summary.lifecycle)},
          {"pending", detail::list_of(pending, detail::pending_tool_to_dict)},
          {"last_event_epoch", opt_int_to_py(info.summary.last_event_epoch)},
          {"usage", usage_to_py(info.tokens)}}});
}

// ---- the four functions ----


PyObject* codex_session_info(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto bound = bind<stubs::kCodexSessionInfo>(args, kwargs);
        if (!bound) return nullptr;
        auto path = arg_str((*bound)[0], "path");
        if (!path) return nullptr;
        // System calls end a path at the first null byte, so "a", a null byte and "b" would open
        // the file "a". Such a path is refused before the read.
        if (path->find('\0') != std::string_view::npos) return raise(PyExc_ValueError, "embedded null byte");
        // An owned copy, so the code running without the lock does not read the buffer of a Python
        // string.
        const std::string file(*path);
        // The error number is kept in a local variable because errno may be overwritten before the
        // exception is raised, for instance while the lock is taken back.
        int read_error = 0;
        std::optional<SessionInfo> info;
        unlocked([&] {
            auto bytes = core::parse::read_whole_file(file, &read_error);
            // info stays empty only when the read failed. The view is used while bytes is still in
            // scope, inside the lambda.
            if (bytes) info.emplace(summarize(bytes->view()));
        });
        if (!info) {
            // PyErr_SetFromErrnoWithFilenameObject reads errno and picks the exception class from
            // it, so ENOENT becomes FileNotFoundError. The caller's own path object is attached as
            // the filename.
            errno = read_error;
            return PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, (*bound)[0]);
        }
        return session_info_to_dict(*info);
    });
}

PyObject* codex_discover(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto bound = bind<stubs::kCodexDiscover>(args, kwargs);
        if (!bound) return nullptr;
        std::optional<std::string> root;
        // A null slot means root was omitted, and the optional stays empty for sessions_root to
        // resolve.
        if ((*bound)[0] != nullptr) {
            root = arg_path((*bound)[0], "root");
            if (!root) return nullptr;
        }
        return rollout_files_to_list(codex::discover_rollouts(sessions_root(root)));
    });
}

PyObject* codex_children_of(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto bound = bind<stubs::kCodexChildrenOf>(args, kwargs);
        if (!bound) return nullptr;
        auto session_id = arg_str((*bound)[0], "session_id");
        if (!session_id) return nullptr;
        std::optional<std::string> root;
        if ((*bound)[1] != nullptr) {
            // Only a str here: this root is text, not any path-like object.
            auto text = arg_str((*bound)[1], "root");
            if (!text) return nullptr;
            // Refused for the same reason as in codex_session_info: the path would be cut short
            // and name another directory.
            if (text->find('\0') != std::string_view::npos) return raise(PyExc_ValueError, "embedded null byte");
            root.emplace(*text);
        }
        // The function that finds a rollout's parent is passed in as an argument, so the search
        // itself is not tied to one way of reading it.
        return rollout_files_to_list(
            codex::find_codex_children(*session_id, sessions_root(root), codex::rollout_head_parent));
    });
}

PyObject* codex_resolve(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto bound = bind<stubs::kCodexResolve>(args, kwargs);
        if (!bound) return nullptr;
        auto session_id = arg_str((*bound)[0], "session_id");
        if (!session_id) return nullptr;
        std::optional<std::string> root;
        if ((*bound)[1] != nullptr) {
            root = arg_path((*bound)[1], "root");
            if (!root) return nullptr;
        }
        auto found = codex::resolve_codex_session(*session_id, sessions_root(root));
        // A session that is not found gives None, not an exception. Exceptions are kept for bad
        // arguments and failures.
        if (!found) Py_RETURN_NONE;
        return path_to_py(*found);
    });
}

// The record named here must be the one its wrapper binds with, or the declaration would no longer
// describe the arguments accepted.
const NativeFunction codex_session_info_method{stubs::kCodexSessionInfo, cfunc(&codex_session_info)};
const NativeFunction codex_discover_method{stubs::kCodexDiscover, cfunc(&codex_discover)};
const NativeFunction codex_children_of_method{stubs::kCodexChildrenOf, cfunc(&codex_children_of)};
const NativeFunction codex_resolve_method{stubs::kCodexResolve, cfunc(&codex_resolve)};

}  // namespace

// The pointers refer to constants at namespace scope, so they stay valid after the call and are
// not the caller's to free.
const NativeFunction* codex_session_info_def() { return &codex_session_info_method; }
const NativeFunction* codex_discover_def() { return &codex_discover_method; }
const NativeFunction* codex_children_of_def() { return &codex_children_of_method; }
const NativeFunction* codex_resolve_def() { return &codex_resolve_method; }

}  // namespace rz::py
