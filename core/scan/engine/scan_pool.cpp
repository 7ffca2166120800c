// The scan's worker count, read once, and the pool sized from it.
#include "core/scan/engine/scan_pool.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>

#include "core/support/platform.hpp"

namespace rz::core::scan {

namespace {
std::atomic<ScanThreadsRequest> g_scan_threads_request{nullptr};

struct PoolSlot {
    std::mutex mutex;
    // Never released, as the process-wide parse pool: its threads may still be freeing a
    // scan's events when the process ends.
    std::atomic<parse::ParsePool*> pool{nullptr};
    std::atomic<bool> tried{false};
};

PoolSlot& pool_slot() {
    static PoolSlot* const slot = new PoolSlot();
    return *slot;
}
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

// A thread for each of the scan's workers, at least two and up to eight, because each keeps
// parser and allocator room for the longest lines it met. With half the processors (at most
// four) the pool was the slower side of a cold scan, its threads busy while the scan waited
// on them.
std::optional<std::string> start_scan_pool() {
    PoolSlot& slot = pool_slot();
    std::lock_guard lock(slot.mutex);
    slot.tried.store(true);
    if (slot.pool.load() != nullptr || scan_workers() == 0) return std::nullopt;
    try {
        slot.pool.store(parse::ParsePool::build(std::clamp<std::size_t>(scan_workers(), 2, 8)).release());
        return std::nullopt;
    } catch (const std::system_error& e) {
        return e.code().message();
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
}

parse::ParsePool* scan_pool() {
    PoolSlot& slot = pool_slot();
    if (parse::ParsePool* pool = slot.pool.load()) return pool;
    // Built once where nothing asked for it yet; a refusal is asked again only by a run's start.
    if (!slot.tried.load()) (void)start_scan_pool();
    return slot.pool.load();
}

std::size_t scan_pool_threads() {
    const parse::ParsePool* pool = scan_pool();
    return pool != nullptr ? pool->size() : 0;
}

}  // namespace rz::core::scan
