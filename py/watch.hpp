// `WatchTailer`: the Python follower of live transcript trees.
#pragma once

#include "py/toolkit/types.hpp"

namespace rz::py::stubs {
struct MemberBlock;
}

namespace rz::py {

ClassHandle& watch_tailer_class();
const stubs::MemberBlock& watch_tailer_methods();

}  // namespace rz::py
