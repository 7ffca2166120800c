// NativeCorrectionLog, as the module's execution step adds it.
#pragma once

#include "py/toolkit/types.hpp"

namespace rz::py::stubs {
struct MemberBlock;
}

namespace rz::py::stores {

ClassHandle& correction_log_class();
const stubs::MemberBlock& correction_log_methods();

}  // namespace rz::py::stores
