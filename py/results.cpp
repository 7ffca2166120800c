// The conversion steps of analysis records into fixed-key dicts.
#include "py/results.hpp"

#include "core/model/entry_text.hpp"
#include "core/stats/millis.hpp"
#include "py/convert.hpp"

namespace rz::py {

namespace activity = core::activity;

// Counts go out as Python ints of unlimited size, so a size_t converts without a sign change or
// truncation.
PyObject* count_to_py(std::size_t n) { return PyLong_FromSize_t(n); }

PyObject* opt_count_to_py(const std::optional<std::size_t>& n) {
    // Only an empty optional becomes None. A present 0 still goes out as the int 0, so a result at
    // event index 0 stays distinct from no result at all.
    if (!n) Py_RETURN_NONE;
    return count_to_py(*n);
}

PyObject* millis_to_py(const core::support::Timestamp& ts) { return int_to_py(core::stats::timestamp_millis(ts)); }

PyObject* opt_millis_to_py(const std::optional<core::support::Timestamp>& ts) {
    if (!ts) Py_RETURN_NONE;
    return millis_to_py(*ts);
}

PyObject* rfc3339_to_py(const core::support::Timestamp& ts) {
    char text[core::support::kMaxRfc3339Bytes];
    // The formatter returns how many bytes it wrote and the view covers just those, so the buffer
    // needs no terminator. The text is converted before the buffer leaves scope.
    const std::size_t n = core::support::format_rfc3339(ts, text, core::support::ZeroOffset::plus_zero);
    return text_to_py(std::string_view(text, n));
}

PyObject* texts_to_list(std::span<const std::string> texts) {
    return list_of(texts, [](const std::string& text) { return text_to_py(text); });
}

PyObject* text_views_to_list(std::span<const std::string_view> texts) {
    return list_of(texts, [](std::string_view text) { return text_to_py(text); });
}

PyObject* hunk_pair_to_dict(const core::toolcall::Hunk& hunk) {
    // Both values are made before fixed_dict is entered, so one may arrive as nullptr beside a
    // good one. fixed_dict takes ownership of the whole set before it tests for that, so the good
    // one is still released.
    return fixed_dict<2>({{{"old", text_to_py(hunk.old)}, {"new", text_to_py(hunk.new_)}}});
}

PyObject* activity_tool_use_to_dict(const activity::ActivityToolUse& use) {
    // Three outcomes: None without a result, otherwise False or True from the result itself. None
    // needs its own new reference here because fixed_dict consumes what it is given.
    PyObject* is_error = use.result ? bool_to_py(use.result->is_error) : Py_NewRef(Py_None);
    // has_result depends on the result pointer, while result_ts_ms comes from a separate optional,
    // so each of the two is reported as recorded and neither is derived from the other.
    return fixed_dict<8>({{{"event_uuid", text_to_py(use.event_uuid)},
                           {"tool_use_id", text_to_py(use.tool_use_id)},
                           {"name", text_to_py(use.name)},
                           {"ts_ms", millis_to_py(use.ts)},
                           {"has_result", bool_to_py(use.result != nullptr)},
                           {"result_is_error", is_error},
                           {"result_ts_ms", opt_millis_to_py(use.result_ts)},
                           {"duration_ms", opt_int_to_py(activity::tool_use_duration_ms(use))}}});
}

PyObject* activity_edit_to_dict(const activity::ActivityEdit& edit) {
    return fixed_dict<7>({{{"file_path", text_to_py(edit.file_path)},
                           {"tool", text_to_py(edit.tool)},
                           {"hunks", list_of(std::span<const core::toolcall::Hunk>(edit.hunks), hunk_pair_to_dict)},
                           {"event_uuid", text_to_py(edit.event_uuid)},
                           {"tool_use_id", text_to_py(edit.tool_use_id)},
                           {"turn_index", count_to_py(edit.turn_index)},
                           {"ts_ms", millis_to_py(edit.ts)}}});
}

PyObject* activity_turn_to_dict(const activity::ActivityTurn& turn) {
    // The edits are computed from the turn here and live in this local vector. The span below
    // points into it, which holds because list_of finishes building the Python list before the
    // function returns.
    const std::vector<activity::ActivityEdit> edits = activity::turn_edits(turn);
    // Only the number of events is reported; the events themselves are not converted.
    return fixed_dict<7>(
        {{{"index", count_to_py(turn.index)},
          {"prompt", text_to_py(turn.prompt)},
          {"started_at_ms", opt_millis_to_py(turn.started_at)},
          {"ended_at_ms", opt_millis_to_py(turn.ended_at)},
          {"event_count", count_to_py(turn.events.size())},
          {"tool_uses", list_of(std::span<const activity::ActivityToolUse>(turn.tool_uses), activity_tool_use_to_dict)},
          {"edits", list_of(std::span<const activity::ActivityEdit>(edits), activity_edit_to_dict)}}});
}

PyObject* tool_result_ref_to_dict(const activity::ToolResultEntry& entry) {
    // A missing result counts as False here, unlike activity_tool_use_to_dict, which reports None.
    // The null test must come first because the second operand dereferences the pointer.
    return fixed_dict<3>({{{"tool_use_id", text_to_py(entry.tool_use_id)},
                           {"result_ts_ms", millis_to_py(entry.result_ts)},
                           {"is_error", bool_to_py(entry.result != nullptr && entry.result->is_error)}}});
}

PyObject* turn_tool_use_ref_to_dict(const activity::EventToolUse& use) {
    return fixed_dict<3>({{{"event_idx", count_to_py(use.event_idx)},
                           {"tool_use_id", text_to_py(use.tool_use_id)},
                           {"result_event_idx", opt_count_to_py(use.result_event_idx)}}});
}

PyObject* pending_tool_to_dict(const activity::PendingToolUse& use) {
    // The id may be absent and is then None, whereas name and kind are required texts.
    return fixed_dict<3>({{{"tool_use_id", opt_text_to_py(use.tool_use_id)},
                           {"name", text_to_py(use.name)},
                           {"kind", text_to_py(activity::pending_kind_name(use.kind))}}});
}

PyObject* tool_call_row_to_dict(const activity::ToolCallRow& row) {
    // The count must match the number of pairs. Too many pairs do not compile, but too few leave
    // null entries at the end, and fixed_dict then returns nullptr with no Python error set. ts_ms
    // and ts are the same instant: 01:00 on 1 January 1970 at offset +01:00 gives ts_ms 0, while
    // ts keeps 01:00 and the offset.
    return fixed_dict<18>({{{"session_id", text_to_py(row.session_id)},
                            {"cwd", opt_text_to_py(row.cwd)},
                            {"tool_use_id", text_to_py(row.tool_use_id)},
                            {"tool", text_to_py(row.tool)},
                            {"command_prefixes", texts_to_list(row.command_prefixes)},
                            {"command", opt_text_to_py(row.command)},
                            {"mcp_server", opt_text_to_py(row.mcp_server)},
                            {"mcp_tool", opt_text_to_py(row.mcp_tool)},
                            {"mcp_access", opt_text_to_py(row.mcp_access)},
                            {"file_path", opt_text_to_py(row.file_path)},
                            {"file_paths", texts_to_list(row.file_paths)},
                            {"is_error", bool_to_py(row.is_error)},
                            {"denied", bool_to_py(row.denied)},
                            {"denial_kind", opt_text_to_py(row.denial_kind)},
                            {"user_said", opt_text_to_py(row.user_said)},
                            {"duration_ms", opt_int_to_py(row.duration_ms)},
                            {"ts_ms", millis_to_py(row.ts)},
                            {"ts", rfc3339_to_py(row.ts)}}});
}

// With first_key "name", the pair ("Bash", 3) becomes {"name": "Bash", "count": 3}. first_key must
// differ from "count", or the second insertion would replace the name.
PyObject* named_count_to_dict(const std::pair<std::string, std::uint64_t>& pair, const char* first_key) {
    return fixed_dict<2>({{{first_key, text_to_py(pair.first)}, {"count", PyLong_FromUnsignedLongLong(pair.second)}}});
}

PyObject* named_counts_to_list(const core::stats::CountList& counts, const char* first_key) {
    using Pair = std::pair<std::string, std::uint64_t>;
    // Keeps the order of the counts and does not merge equal names. first_key is captured by
    // reference, which is enough because the lambda runs only during this call.
    return list_of(std::span<const Pair>(counts), [&](const Pair& pair) { return named_count_to_dict(pair, first_key); });
}

}  // namespace rz::py
