// The threads a grep scans on beside the run's own, and the pool its scans read ahead on:
// sized once, from the request the edge passes or the affinity mask.
#pragma once

#include <cstddef>

#include "core/parse/parallel.hpp"

namespace rz::core::scan {

// Where the scan's worker count finds its request: the edge that loads the core passes a
// reader of RE_ZIZAVEZOZI_SCAN_THREADS (nullptr when unset), called once, when the count is
// first needed; the core reads no environment of its own.
using ScanThreadsRequest = const char* (*)();
void set_scan_threads_request(ScanThreadsRequest read);
// The threads a grep scans on beside the run's own: the request when it is an unsigned
// decimal, else the processors of the affinity mask but the run's own. Fixed once read.
std::size_t scan_workers();

// The pool the scans read ahead on.
parse::ParsePool& scan_pool();

}  // namespace rz::core::scan
