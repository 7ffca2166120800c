// The entry texts (core/model/entry_text.hpp) and millisecond conversions
// (core/stats/millis.hpp) the activity analysis reads by; the analysis names them here.
#pragma once

#include "core/model/entry_text.hpp"
#include "core/stats/millis.hpp"

namespace rz::core::activity {

using model::append_blocks_text;
using model::blocks_text;
using model::entry_is_agent_injected;
using model::entry_is_interrupted;
using model::user_entry_text;
using stats::micros_between;
using stats::micros_to_millis;
using stats::timestamp_millis;

}  // namespace rz::core::activity
