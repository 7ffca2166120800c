// NativeCorrectionLog, as the module's execution step adds it.
#pragma once

#include "py/toolkit/types.hpp"

namespace rz::py::stores {

ClassHandle& correction_log_class();

}  // namespace rz::py::stores
