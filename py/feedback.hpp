// NativeFeedbackStore, as the module's execution step adds it.
#pragma once

#include "py/toolkit/types.hpp"

namespace rz::py::stubs {
struct MemberBlock;
}

namespace rz::py::stores {

ClassHandle& feedback_store_class();
const stubs::MemberBlock& feedback_store_methods();

}  // namespace rz::py::stores
