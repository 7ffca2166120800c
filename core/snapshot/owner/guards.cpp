/*
 * Keeps the byte count of projection memory in one process-wide arena; it counts and allocates
 * nothing. A reservation adds to the arena and returns a ProjectionAllocation, which can grow and
 * gives back exactly what it holds, on release or in its destructor. Changes to the totals are
 * made under the arena's lock.
 */
#include "core/snapshot/owner/guards.hpp"

namespace rz::core::owner {

ProjectionArena& projection_arena() {
    static ProjectionArena arena("projection arena");
    return arena;
}

void release_arena_bytes(ArenaTotals& arena, std::uint64_t n) {
    RZ_ASSERT(arena.allocated >= n, "balanced projection allocations");
    arena.allocated -= n;
}

namespace {

// On overflow the totals stay as they were, and the caller must hold the arena's lock.
service_error::SnapshotResult<support::Unit> add_to_arena(ArenaTotals& arena, std::uint64_t n) {
    std::uint64_t total = 0;
    if (__builtin_add_overflow(arena.allocated, n, &total)) return projection_arena_overflow_error();
    arena.allocated = total;
    if (total > arena.peak) arena.peak = total;
    return support::Unit{};
}

}  // namespace

service_error::SnapshotResult<ProjectionAllocation> reserve_projection_arena_bytes(ProjectionArena& arena, std::uint64_t n) {
    auto totals = arena.lock();
    RZ_TRY(add_to_arena(*totals, n));
    return ProjectionAllocation(&arena, n);
}

service_error::SnapshotResult<support::Unit> ProjectionAllocation::grow(std::uint64_t n) {
    RZ_ASSERT(arena_ != nullptr, "a projection allocation grows before its release");
    std::uint64_t held = 0;
    // The allocation's own sum is tested before the arena is touched, so a failure leaves both
    // counts unchanged.
    if (__builtin_add_overflow(bytes_, n, &held)) return projection_allocation_overflow_error();
    auto totals = arena_->lock();
    RZ_TRY(add_to_arena(*totals, n));
    bytes_ = held;
    return support::Unit{};
}

void ProjectionAllocation::release() {
    RZ_ASSERT(arena_ != nullptr, "a projection allocation is released once");
    auto totals = arena_->lock();
    release_arena_bytes(*totals, bytes_);
    // A null arena marks the release as done, which keeps the destructor from repeating it.
    arena_ = nullptr;
}

ProjectionAllocation::~ProjectionAllocation() noexcept(false) {
    if (arena_ != nullptr) detail::release_quietly_if_unwinding(unwinding_, [this] { release(); });
}

}  // namespace rz::core::owner
