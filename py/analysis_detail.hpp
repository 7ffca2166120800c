// Helpers the analysis module functions share: fixed-key dicts and event arguments.
#pragma once

#include <array>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/activity/waiting.hpp"
#include "core/model/entry.hpp"
#include "py/toolkit/ref.hpp"

namespace rz::py::detail {

// A new dict filled from (key, new reference) pairs in order; nullptr when any value is
// missing (its error set) or an insertion fails. Every reference is consumed.
template <std::size_t N>
PyObject* fixed_dict(const std::array<std::pair<const char*, PyObject*>, N>& items) {
    std::array<Ref, N> owned;
    for (std::size_t i = 0; i < N; ++i) owned[i] = Ref::steal(items[i].second);
    for (const Ref& value : owned) {
        if (!value) return nullptr;
    }
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return nullptr;
    for (std::size_t i = 0; i < N; ++i) {
        if (PyDict_SetItemString(dict.get(), items[i].first, owned[i].get()) < 0) return nullptr;
    }
    return dict.release();
}

// A new list made by `convert` (returning a new reference or nullptr) over `items`, in
// order; the items are passed as the range gives them (so a converter may move from them).
template <class Range, class F>
PyObject* list_of(Range&& items, F&& convert) {
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(std::size(items))));
    if (!list) return nullptr;
    Py_ssize_t i = 0;
    for (auto&& item : items) {
        PyObject* converted = convert(item);
        if (!converted) return nullptr;
        PyList_SetItem(list.get(), i++, converted);
    }
    return list.release();
}

// A new list of str, in order.
PyObject* texts_to_list(std::span<const std::string> texts);

// The rows behind a non-str sequence of event views, in order, checked under `function`'s
// name; nullopt with TypeError set. The rows live as long as the caller's views.
std::optional<std::vector<const core::model::TranscriptEvent*>> event_rows_arg(PyObject* value,
                                                                               const char* function);

// {"tool_use_id", "name", "kind"}: one pending tool use of a session probe or a Codex
// session summary.
PyObject* pending_tool_to_dict(const core::activity::PendingToolUse& use);

}  // namespace rz::py::detail
