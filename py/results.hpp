// Analysis results to Python objects: one conversion step per record, each a new dict with
// a fixed set of keys in a fixed order (absent values as None, never a missing key), and
// the list and number conversions they share. Every module function that hands Python an
// analysis record builds it here, so a record reads the same wherever it comes from.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/activity/lift.hpp"
#include "core/activity/tool_rows.hpp"
#include "core/activity/turns.hpp"
#include "core/activity/waiting.hpp"
#include "core/render/summaries.hpp"
#include "core/support/timestamp.hpp"
#include "py/toolkit/ref.hpp"

namespace rz::py {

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
// The first failure releases what was made and returns nullptr.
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

// New references, or nullptr with the error set.
PyObject* count_to_py(std::size_t n);
PyObject* opt_count_to_py(const std::optional<std::size_t>& n);
// Unix milliseconds of the instant, rounded half to even (`timestamp_millis`).
PyObject* millis_to_py(const core::support::Timestamp& ts);
PyObject* opt_millis_to_py(const std::optional<core::support::Timestamp>& ts);
// RFC 3339 at the timestamp's own offset, a zero offset as "+00:00".
PyObject* rfc3339_to_py(const core::support::Timestamp& ts);
// A list of str, in order.
PyObject* texts_to_list(std::span<const std::string> texts);
PyObject* text_views_to_list(std::span<const std::string_view> texts);

// ---- dict steps ----

PyObject* hunk_pair_to_dict(const core::toolcall::Hunk& hunk);
PyObject* activity_tool_use_to_dict(const core::activity::ActivityToolUse& use);
PyObject* activity_edit_to_dict(const core::activity::ActivityEdit& edit);
PyObject* activity_turn_to_dict(const core::activity::ActivityTurn& turn);
PyObject* tool_result_ref_to_dict(const core::activity::ToolResultEntry& entry);
PyObject* turn_tool_use_ref_to_dict(const core::activity::EventToolUse& use);
PyObject* pending_tool_to_dict(const core::activity::PendingToolUse& use);
PyObject* tool_call_row_to_dict(const core::activity::ToolCallRow& row);
// {first_key: name, "count": count}.
PyObject* named_count_to_dict(const std::pair<std::string, std::uint64_t>& pair, const char* first_key);
PyObject* named_counts_to_list(const core::stats::CountList& counts, const char* first_key);

}  // namespace rz::py
