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

// Runs `read` (the path as a std::string → a result or a FileLiftFailure) on the
// transcript file `path` (the str argument `path_arg`) with the interpreter lock released.
// A file that cannot be read raises the OSError subclass of its errno, a line that cannot
// be read the parser's ValueError; nullopt then.
template <class Read>
auto read_transcript_file(PyObject* path_arg, std::string_view path, Read&& read)
    -> std::optional<std::remove_cvref_t<decltype(std::declval<std::invoke_result_t<Read, const std::string&>>().value())>> {
    using Got = std::invoke_result_t<Read, const std::string&>;
    if (path.find('\0') != std::string_view::npos) {
        raise(PyExc_ValueError, "embedded null byte");
        return std::nullopt;
    }
    const std::string file(path);
    std::optional<Got> got;
    unlocked([&] {
        got.emplace(read(file));
    });
    if (!got->ok()) {
        const core::activity::FileLiftFailure& failure = got->error();
        if (failure.os_error != 0) {
            errno = failure.os_error;
            PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path_arg);
        } else {
            raise_core_error(failure.error);
        }
        return std::nullopt;
    }
    return std::move(*got).value();
}

// Reads the transcript file and takes its first `max_events` events (`read_taken_events`),
// then runs `work` on them, all with the interpreter lock released; raises as above.
template <class F>
auto read_events_then(PyObject* path_arg, std::string_view path, std::uint64_t max_events, F&& work)
    -> std::optional<std::invoke_result_t<F, std::vector<core::model::TranscriptEvent>&&>> {
    using Out = std::invoke_result_t<F, std::vector<core::model::TranscriptEvent>&&>;
    const std::size_t limit = static_cast<std::size_t>(std::min<std::uint64_t>(max_events, SIZE_MAX));
    return read_transcript_file(
        path_arg, path, [&](const std::string& file) -> core::support::Result<Out, core::activity::FileLiftFailure> {
            auto events = core::activity::read_taken_events(file, limit);
            if (!events.ok()) return std::move(events).error();
            return work(std::move(events).value());
        });
}

}  // namespace rz::py::detail
