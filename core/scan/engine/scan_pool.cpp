// The scan's worker count, read once, and the pool sized from it.
#include "core/scan/engine/scan_pool.hpp"

#include <algorithm>
#include <atomic>

#include "core/support/platform.hpp"

namespace rz::core::scan {

namespace {
std::atomic<ScanThreadsRequest> g_scan_threads_request{nullptr};
}  // namespace

void set_scan_threads_request(ScanThreadsRequest read) { g_scan_threads_request.store(read); }

std::size_t scan_workers() {
    static const std::size_t workers = [] {
        const ScanThreadsRequest read = g_scan_threads_request.load();
        if (auto requested = parse::requested_threads(read != nullptr ? read() : nullptr)) return *requested;
        return static_cast<std::size_t>(std::max(support::usable_processors() - 1, 0L));
    }();
    return workers;
}

// The pool the scans read ahead on: a thread for each of the scan's workers, at least two
// and up to eight, because each keeps parser and allocator room for the longest lines it
// met. With half the processors (at most four) the pool was the slower side of a cold
// scan, its threads busy while the scan waited on them.
parse::ParsePool& scan_pool() {
    // Never released, as the process-wide parse pool: its threads may still be freeing a
    // scan's events when the process ends.
    static parse::ParsePool* const pool =
        parse::ParsePool::build(std::clamp<std::size_t>(scan_workers(), 2, 8)).release();
    return *pool;
}

}  // namespace rz::core::scan
