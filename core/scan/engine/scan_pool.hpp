// The threads a grep scans on beside the run's own, and the pool its scans read ahead on:
// sized once, from the request the edge passes or the affinity mask.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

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

// The pool the scans read ahead on, built on first use; none where the scan has no workers,
// or where the system refused one of its threads: every source is then read in its turn on
// the run's own thread.
parse::ParsePool* scan_pool();
// Its threads; 0 without a pool.
std::size_t scan_pool_threads();
// Builds the pool where the scan has workers and it is not built yet, again after a refusal
// (a thread the system refused a run ago may be there now): the system's error when it
// refuses a thread, none otherwise.
std::optional<std::string> start_scan_pool();

}  // namespace rz::core::scan
