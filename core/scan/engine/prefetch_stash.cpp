// The run's stash of read-ahead buffers, one for the process.
#include "core/scan/engine/prefetch_stash.hpp"

namespace rz::core::scan::read_ahead {

RunStash& RunStash::get() {
    static RunStash* const stash = new RunStash();  // never released, as the pool
    return *stash;
}

}  // namespace rz::core::scan::read_ahead
