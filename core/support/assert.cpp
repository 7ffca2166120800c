// The one place broken invariants are raised from.
#include "core/support/assert.hpp"

namespace rz::core::support {

void invariant_failed(const char* statement, const char* file, int line) {
    throw InvariantViolation(std::string("invariant broken: ") + statement + " (" + file + ":" +
                             std::to_string(line) + ")");
}

}  // namespace rz::core::support
