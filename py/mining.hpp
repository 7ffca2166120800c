// The mining module functions, as the module's execution step adds them.
#pragma once

#include "py/toolkit/python.hpp"

namespace rz::py {

PyMethodDef* mine_events_def();
PyMethodDef* mining_sample_refs_def();

}  // namespace rz::py
