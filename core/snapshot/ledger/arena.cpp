// The projection arena's growth rule.
#include "core/snapshot/ledger/arena.hpp"

#include <algorithm>
#include <bit>

#include "core/support/accounting.hpp"
#include "core/support/assert.hpp"

namespace rz::core::ledger {

using status::Error;
using status::ErrorKind;

std::uint64_t projection_arena_target(std::uint64_t want) {
    if (want <= kProjectionArenaFloorBytes) return kProjectionArenaFloorBytes;
    if (want > (std::uint64_t{1} << 63)) return want;
    return std::bit_ceil(want);
}

std::uint64_t projection_arena_grant(std::uint64_t max_retained_bytes, std::uint64_t reserved_hook_accounted_bytes,
                                     bool hook_admission, std::uint64_t retained_total_accounted_bytes,
                                     std::uint64_t wanted) {
    std::uint64_t room = max_retained_bytes;
    if (!hook_admission) room = room > reserved_hook_accounted_bytes ? room - reserved_hook_accounted_bytes : 0;
    room = room > retained_total_accounted_bytes ? room - retained_total_accounted_bytes : 0;
    return std::min(room, wanted);
}

namespace {

bool crowds(const ArenaUsage& u, std::uint64_t lent, std::uint64_t n) {
    if (lent == 0) return false;
    const std::uint64_t want = support::saturating_add(u.live, n);
    return support::saturating_add(want, lent) > std::max(u.reserved, want);
}

// A lane takes a quarter of the room the loans leave at most, and what eight passes like the
// one that opened it need, but no less than this where the room allows: a lane for the
// walked lines of a source, few of them a whole lane's width.
constexpr std::uint64_t kLaneFloorBytes = 256 * 1024;

}  // namespace

ProjectionArena::State& ProjectionArena::fold_lane(State& state) {
    if (state.aside == 0) return state;
    const std::uint64_t d = lane_delta_.exchange(kLaneClosed, std::memory_order_acq_rel);
    RZ_ASSERT(d != kLaneClosed, "a lane with capacity set aside is open");
    state.usage.live += d;
    state.usage.peak = std::max(state.usage.peak, lane_peak_.load(std::memory_order_relaxed));
    state.aside = 0;
    return state;
}

status::Result<ArenaUsage> ProjectionArena::reserve(std::uint64_t n) {
    auto state = state_.lock();
    fold_lane(*state);
    ArenaUsage* usage = &state->usage;
    std::uint64_t want = 0;
    if (__builtin_add_overflow(usage->live, n, &want))
        return Error{"projection arena overflow", ErrorKind::invalid_request};
    if (want > usage->reserved) {
        const std::uint64_t target = projection_arena_target(want);
        status::Result<std::uint64_t> grant = grow_(want - usage->reserved, target - usage->reserved);
        if (!grant) return std::move(grant).error();
        RZ_ASSERT(*grant >= want - usage->reserved, "an arena's grant covers what it admitted");
        usage->reserved += *grant;
        ++usage->admissions;
    }
    usage->live = want;
    usage->peak = std::max(usage->peak, want);
    return *usage;
}

void ProjectionArena::release(std::uint64_t n) {
    auto state = state_.lock();
    release_locked(fold_lane(*state), n);
}

void ProjectionArena::release_locked(State& state, std::uint64_t n) {
    RZ_ASSERT(state.usage.live >= n, "balanced projection allocations");
    ArenaUsage& u = state.usage;
    u.live -= n;
    // Nothing lent lies in the capacity given back: loans are made from the free capacity.
    if (give_back_ && state.lent == 0 && u.reserved >= kProjectionArenaGiveBackFromBytes && u.live <= u.reserved / 8) {
        u.reserved = projection_arena_target(support::saturating_mul(u.live, 2));
        give_back_(u.reserved);
    }
}

std::optional<ArenaUsage> ProjectionArena::reserve_within_capacity(std::uint64_t n) {
    auto state = state_.lock();
    ArenaUsage& usage = fold_lane(*state).usage;
    std::uint64_t want = 0;
    if (__builtin_add_overflow(usage.live, n, &want) || want > usage.reserved || crowds(usage, state->lent, n))
        return std::nullopt;
    usage.live = want;
    usage.peak = std::max(usage.peak, want);
    return usage;
}

bool ProjectionArena::reserve_steps_within_capacity(std::span<const std::uint64_t> steps,
                                                    std::span<ArenaUsage> after) {
    auto state = state_.lock();
    return reserve_steps_locked(fold_lane(*state), steps, after);
}

bool ProjectionArena::pass_steps_within_capacity(std::span<const std::uint64_t> steps, std::span<ArenaUsage> after,
                                                 std::span<const std::uint64_t> releases, ArenaLane* lane) {
    auto state = state_.lock();
    if (!reserve_steps_locked(fold_lane(*state), steps, after)) return false;
    for (const std::uint64_t n : releases) release_locked(*state, n);
    if (lane == nullptr) return true;
    const ArenaUsage& u = state->usage;
    const std::uint64_t room = support::saturating_sub(support::saturating_sub(u.reserved, u.live), state->lent);
    std::uint64_t total = 0;
    for (const std::uint64_t n : steps) total += n;  // the reserves fitted together
    const std::uint64_t aside = std::min(room / 4, std::max(support::saturating_mul(8, total), kLaneFloorBytes));
    if (aside == 0) return true;
    state->aside = aside;
    lane_peak_.store(u.peak, std::memory_order_relaxed);
    lane->id = lane_id_.load(std::memory_order_relaxed) + 1;
    lane_id_.store(lane->id, std::memory_order_relaxed);
    lane_delta_.store(0, std::memory_order_release);
    lane->base = u;
    lane->aside = aside;
    return true;
}

bool ProjectionArena::pass_in_lane(const ArenaLane& lane, std::span<const std::uint64_t> steps,
                                   std::span<ArenaUsage> after, std::span<const std::uint64_t> releases) {
    RZ_ASSERT(steps.size() == after.size(), "a usage for every step");
    const std::uint64_t d = lane_delta_.load(std::memory_order_acquire);
    // Only the lane this thread opened last, while it is open.
    if (d == kLaneClosed || d > lane.aside || lane.id == 0 || lane_id_.load(std::memory_order_relaxed) != lane.id)
        return false;
    std::uint64_t total = 0, back = 0;
    for (const std::uint64_t n : steps)
        if (__builtin_add_overflow(total, n, &total)) return false;
    for (const std::uint64_t n : releases)
        if (__builtin_add_overflow(back, n, &back)) return false;
    if (total > lane.aside - d || back > total) return false;
    const ArenaUsage& base = lane.base;
    // What the releases leave live: a capacity that would be given back at one of them is
    // given back under the lock (the live bytes only fall from release to release, so the
    // last one tells).
    const std::uint64_t left = base.live + d + total - back;
    if (give_back_ && base.reserved >= kProjectionArenaGiveBackFromBytes && left <= base.reserved / 8) return false;
    std::uint64_t live = base.live + d;
    std::uint64_t peak = std::max(base.peak, lane_peak_.load(std::memory_order_relaxed));
    for (std::size_t i = 0; i < steps.size(); ++i) {
        live += steps[i];
        peak = std::max(peak, live);
        after[i] = ArenaUsage{base.reserved, live, peak, base.admissions};
    }
    lane_peak_.store(peak, std::memory_order_relaxed);
    std::uint64_t expected = d;
    // A fold under the lock on another thread closes the lane: the pass is then taken there.
    return lane_delta_.compare_exchange_strong(expected, left - base.live, std::memory_order_acq_rel);
}

bool ProjectionArena::reserve_steps_locked(State& state, std::span<const std::uint64_t> steps,
                                           std::span<ArenaUsage> after) {
    RZ_ASSERT(steps.size() == after.size(), "a usage for every step");
    ArenaUsage& usage = state.usage;
    std::uint64_t total = 0;
    for (const std::uint64_t n : steps)
        if (__builtin_add_overflow(total, n, &total)) return false;
    // The live bytes only grow from step to step, so the last step fits and crowds no loan
    // exactly when every one before it does too.
    std::uint64_t want = 0;
    if (__builtin_add_overflow(usage.live, total, &want) || want > usage.reserved || crowds(usage, state.lent, total))
        return false;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        usage.live += steps[i];
        usage.peak = std::max(usage.peak, usage.live);
        after[i] = usage;
    }
    return true;
}

ArenaUsage ProjectionArena::usage() {
    auto state = state_.lock();
    return fold_lane(*state).usage;
}

bool ProjectionArena::lend(std::uint64_t n, Loan kind) {
    auto state = state_.lock();
    if (state->loans_held) return false;
    // At most half the free capacity is lent: the run's own staging then needs lent bytes
    // back only where it grows by as much again, not as it comes and goes. A long line's
    // loan is given back as the run comes to it, before the run's staging for it grows.
    // A lane's capacity is taken however little of it its passes hold.
    const ArenaUsage& u = state->usage;
    const std::uint64_t held = support::saturating_add(u.live, state->aside);
    const std::uint64_t all = u.reserved > held ? u.reserved - held : 0;
    const std::uint64_t free = kind == Loan::line ? all - all / 4 : all / 2;
    const bool first = kind != Loan::later;
    const std::uint64_t kept = first ? 0 : state->first_wanted;
    if (support::saturating_add(state->lent, kept) > free || n > free - state->lent - kept) {
        if (first) state->first_wanted = n;
        return false;
    }
    if (first) state->first_wanted = 0;
    state->lent += n;
    return true;
}

void ProjectionArena::repay(std::uint64_t n) {
    auto state = state_.lock();
    RZ_ASSERT(state->lent >= n, "balanced read-ahead loans");
    state->lent -= n;
}

bool ProjectionArena::crowded_by(std::uint64_t n) {
    auto state = state_.lock();
    return crowds(fold_lane(*state).usage, state->lent, n);
}

bool ProjectionArena::hold_loans(std::uint64_t n) {
    auto state = state_.lock();
    state->loans_held = true;
    return crowds(fold_lane(*state).usage, state->lent, n);
}

void ProjectionArena::resume_loans() { state_.lock()->loans_held = false; }

}  // namespace rz::core::ledger
