// The analysis module functions over values already in memory (usage records, event views,
// hunks), as the module's execution step adds them.
#pragma once

#include "py/toolkit/python.hpp"

namespace rz::py {

// `cost_of_json(usage_json, model)`.
PyMethodDef* cost_of_json_def();
// `notifications_from_events(events)`.
PyMethodDef* notifications_from_events_def();
// `bucket_events_from_events(events)`.
PyMethodDef* bucket_events_from_events_def();

}  // namespace rz::py

namespace rz::py {

// `activity_lift(path, max_events)`, `activity_lift_from_events(events, opener_flags=None)`,
// `activity_lift_tail(events, opener_flags=None, open_turn=False)`,
// `activity_hunk_overlap(a_old, a_new, b_old, b_new)`,
// `activity_overlap_between(incorrect, correction)`, `activity_parse_show_hunks(diff)`.
PyMethodDef* activity_lift_def();
PyMethodDef* activity_lift_from_events_def();
PyMethodDef* activity_lift_tail_def();
PyMethodDef* activity_hunk_overlap_def();
PyMethodDef* activity_overlap_between_def();
PyMethodDef* activity_parse_show_hunks_def();

}  // namespace rz::py
