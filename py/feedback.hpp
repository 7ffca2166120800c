// NativeFeedbackStore, as the module's execution step adds it.
#pragma once

#include "py/toolkit/types.hpp"

namespace rz::py::stores {

ClassHandle& feedback_store_class();

}  // namespace rz::py::stores
