// The entry texts and millisecond conversions of the activity analysis are the renderers'
// own (core/render/entry_text.hpp); the analysis names them here.
#pragma once

#include "core/render/entry_text.hpp"

namespace rz::core::activity {

using render::append_blocks_text;
using render::blocks_text;
using render::entry_is_agent_injected;
using render::entry_is_interrupted;
using render::micros_between;
using render::micros_to_millis;
using render::timestamp_millis;
using render::user_entry_text;

}  // namespace rz::core::activity
