// The analysis module functions over values already in memory (usage records, event views,
// hunks), as the module's execution step adds them.
#pragma once

#include "py/toolkit/python.hpp"

namespace rz::py {

class NativeFunction;

// `cost_of_json(usage_json, model)`.
const NativeFunction* cost_of_json_def();
// `notifications_from_events(events)`.
const NativeFunction* notifications_from_events_def();
// `bucket_events_from_events(events)`.
const NativeFunction* bucket_events_from_events_def();

}  // namespace rz::py

namespace rz::py {

// `activity_lift(path, max_events)`, `activity_lift_from_events(events, opener_flags=None)`,
// `activity_lift_tail(events, opener_flags=None, open_turn=False)`,
// `activity_hunk_overlap(a_old, a_new, b_old, b_new)`,
// `activity_overlap_between(incorrect, correction)`, `activity_parse_show_hunks(diff)`.
const NativeFunction* activity_lift_def();
const NativeFunction* activity_lift_from_events_def();
const NativeFunction* activity_lift_tail_def();
const NativeFunction* activity_hunk_overlap_def();
const NativeFunction* activity_overlap_between_def();
const NativeFunction* activity_parse_show_hunks_def();

}  // namespace rz::py
