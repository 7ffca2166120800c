// Helpers the analysis module functions share: event arguments (and the fixed-key dicts).
#pragma once

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <type_traits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/activity/lift.hpp"
#include "core/model/entry.hpp"
#include "py/python.hpp"
#include "py/results.hpp"
#include "py/toolkit/errors.hpp"
#include "py/toolkit/ref.hpp"

namespace rz::py::detail {

using rz::py::fixed_dict;
using rz::py::list_of;
using rz::py::pending_tool_to_dict;
using rz::py::texts_to_list;


// The rows behind a non-str sequence of event views, in order, checked under `function`'s
// name; nullopt with TypeError set. The rows live as long as the caller's views.
std::optional<std::vector<const core::model::TranscriptEvent*>> event_rows_arg(PyObject* value,
                                                                               const char* function);

// Reads the transcript file `path` (the str argument `path_arg`) and takes its first
// `max_events` events (`read_taken_events`) with the interpreter lock released, then runs
// `work` on them, still without the lock. A file that cannot be read raises the OSError
// subclass of its errno, a line that cannot be read the parser's ValueError; nullopt then.
template <class F>
auto read_events_then(PyObject* path_arg, std::string_view path, std::uint64_t max_events, F&& work)
    -> std::optional<std::invoke_result_t<F, std::vector<core::model::TranscriptEvent>&&>> {
    if (path.find('\0') != std::string_view::npos) {
        raise(PyExc_ValueError, "embedded null byte");
        return std::nullopt;
    }
    const std::string file(path);
    const std::size_t limit = static_cast<std::size_t>(std::min<std::uint64_t>(max_events, SIZE_MAX));
    core::support::Result<std::vector<core::model::TranscriptEvent>, core::activity::FileLiftFailure> events =
        core::activity::FileLiftFailure{};
    std::optional<std::invoke_result_t<F, std::vector<core::model::TranscriptEvent>&&>> out;
    {
        WithoutGil unlocked;
        events = core::activity::read_taken_events(file, limit);
        if (events.ok()) out.emplace(work(std::move(events).value()));
    }
    if (!events.ok()) {
        const core::activity::FileLiftFailure& failure = events.error();
        if (failure.os_error != 0) {
            errno = failure.os_error;
            PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path_arg);
        } else {
            raise_core_error(failure.error);
        }
        return std::nullopt;
    }
    return out;
}

}  // namespace rz::py::detail
