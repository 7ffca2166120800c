// `WatchTailer`: the Python follower of live transcript trees.
#pragma once

#include "py/toolkit/types.hpp"

namespace rz::py {

ClassHandle& watch_tailer_class();

}  // namespace rz::py
