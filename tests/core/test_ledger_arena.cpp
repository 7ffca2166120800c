// The projection arena's growth: powers of two from 4096, grants capped by the owner's
// room, failures that change nothing, and the release balance.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "core/status/error.hpp"
#include "core/snapshot/ledger/arena.hpp"
#include "core/support/accounting.hpp"
#include "core/support/assert.hpp"

namespace {

using namespace rz::core::ledger;
using rz::core::status::Error;
using rz::core::status::ErrorKind;
using rz::core::status::Result;
using rz::core::support::kU64Max;

// A stand-in owner: a cap, a retained total, and the staging bytes it granted.
struct FakeOwner {
    std::uint64_t max_retained = 1 << 20;
    std::uint64_t retained = 0;
    std::uint64_t staging = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
    ArenaGrowth growth() {
        return [this](std::uint64_t need, std::uint64_t wanted) -> Result<std::uint64_t> {
            calls.emplace_back(need, wanted);
            const std::uint64_t total = retained + staging;
            if (total + need > max_retained)
                return Error{"accounted storage admission exhausted", ErrorKind::retained_limit};
            const std::uint64_t grant = projection_arena_grant(max_retained, 0, false, total, wanted);
            staging += grant;
            return grant;
        };
    }
};

TEST(ProjectionArena, TargetsArePowersOfTwoFrom4096) {
    EXPECT_EQ(projection_arena_target(0), 4096u);
    EXPECT_EQ(projection_arena_target(1), 4096u);
    EXPECT_EQ(projection_arena_target(4096), 4096u);
    EXPECT_EQ(projection_arena_target(4097), 8192u);
    EXPECT_EQ(projection_arena_target(5000), 8192u);
    EXPECT_EQ(projection_arena_target((std::uint64_t{1} << 63) + 1), (std::uint64_t{1} << 63) + 1);
    // The hook reserve is kept back unless the admission is a hook's; both steps saturate.
    EXPECT_EQ(projection_arena_grant(1000, 100, false, 800, 500), 100u);
    EXPECT_EQ(projection_arena_grant(1000, 100, true, 800, 500), 200u);
    EXPECT_EQ(projection_arena_grant(1000, 2000, false, 0, 500), 0u);
    EXPECT_EQ(projection_arena_grant(1000, 0, false, 2000, 500), 0u);
}

TEST(ProjectionArena, GrowsOnlyWhenLiveBytesPassTheReservation) {
    FakeOwner owner;
    ProjectionArena arena(owner.growth());
    ASSERT_TRUE(arena.reserve(1).ok());
    EXPECT_EQ(arena.usage(), (ArenaUsage{4096, 1, 1, 1}));
    ASSERT_TRUE(arena.reserve(2999).ok());
    EXPECT_EQ(owner.calls.size(), 1u);  // up to 4096 live bytes: no trip to the owner
    ASSERT_TRUE(arena.reserve(2000).ok());  // 3000 + 2000 grows the target to 8192
    EXPECT_EQ(arena.usage(), (ArenaUsage{8192, 5000, 5000, 2}));
    EXPECT_EQ(owner.calls.back(), (std::pair<std::uint64_t, std::uint64_t>{5000 - 4096, 8192 - 4096}));
    EXPECT_EQ(owner.staging, 8192u);
    arena.release(4000);
    EXPECT_EQ(arena.usage(), (ArenaUsage{8192, 1000, 5000, 2}));
}

// An arena that gives capacity back keeps the target of twice its live bytes once they fall
// to an eighth of a capacity of 16 MiB or more; its peak stays, and nothing lent is given.
TEST(ProjectionArena, GivesCapacityBackAsItsLiveBytesFall) {
    constexpr std::uint64_t MiB = 1 << 20;
    FakeOwner owner;
    owner.max_retained = 1024 * MiB;
    std::vector<std::uint64_t> kept;
    ProjectionArena arena(owner.growth(), [&](std::uint64_t k) {
        kept.push_back(k);
        owner.staging = k;  // the stand-in owner holds for this arena alone
    });
    ASSERT_TRUE(arena.reserve(20 * MiB).ok());  // 32 MiB granted
    arena.release(15 * MiB);                    // 5 MiB live: more than an eighth
    EXPECT_TRUE(kept.empty());
    arena.release(1 * MiB);  // 4 MiB live, an eighth
    ASSERT_EQ(kept, (std::vector<std::uint64_t>{8 * MiB}));
    EXPECT_EQ(arena.usage(), (ArenaUsage{8 * MiB, 4 * MiB, 20 * MiB, 1}));
    EXPECT_EQ(owner.staging, 8 * MiB);
    arena.release(4 * MiB);  // below 16 MiB of capacity: kept
    EXPECT_EQ(kept.size(), 1u);
    // Growing again goes to the owner again; the peak is the live bytes' own.
    ASSERT_TRUE(arena.reserve(30 * MiB).ok());
    EXPECT_EQ(arena.usage(), (ArenaUsage{32 * MiB, 30 * MiB, 30 * MiB, 2}));
    arena.release(29 * MiB);  // 1 MiB live: 2 MiB kept
    EXPECT_EQ(kept.back(), 2 * MiB);
    arena.release(1 * MiB);
    EXPECT_EQ(arena.usage(), (ArenaUsage{2 * MiB, 0, 30 * MiB, 2}));

    // While anything is lent, the capacity stays.
    ASSERT_TRUE(arena.reserve(20 * MiB).ok());
    arena.release(19 * MiB);
    const std::size_t gives = kept.size();
    ASSERT_TRUE(arena.reserve(19 * MiB).ok());
    ASSERT_TRUE(arena.lend(MiB));
    arena.release(19 * MiB);
    EXPECT_EQ(kept.size(), gives);
    EXPECT_EQ(arena.usage().reserved, 32 * MiB);
    arena.repay(MiB);

    // An arena without it never gives capacity back.
    ProjectionArena plain(owner.growth());
    ASSERT_TRUE(plain.reserve(20 * MiB).ok());
    plain.release(20 * MiB);
    EXPECT_EQ(plain.usage().reserved, 32 * MiB);
}

TEST(ProjectionArena, AGrantSmallerThanTheTargetButCoveringTheNeedSucceeds) {
    FakeOwner owner;
    owner.max_retained = 6000;
    ProjectionArena arena(owner.growth());
    ASSERT_TRUE(arena.reserve(5000).ok());
    EXPECT_EQ(arena.usage().reserved, 6000u);
    // Refused: nothing changes.
    const Result<ArenaUsage> refused = arena.reserve(2000);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "accounted storage admission exhausted");
    EXPECT_EQ(arena.usage(), (ArenaUsage{6000, 5000, 5000, 1}));
}

// Read-ahead borrows half of what the run has granted and not live, never growing the
// arena or reaching the owner; a reserve of the run's own that would leave the loans
// outside the capacity is told so, and taken before them.
TEST(ProjectionArena, LendsHalfTheFreeCapacityAndNeverShowsIt) {
    FakeOwner owner;
    ProjectionArena arena(owner.growth());
    EXPECT_FALSE(arena.lend(1));  // nothing granted yet
    ASSERT_TRUE(arena.reserve(5000).ok());  // 8192 granted
    arena.release(4000);                    // 1000 live, 7192 free
    EXPECT_TRUE(arena.lend(3000));
    EXPECT_TRUE(arena.lend(596));
    EXPECT_FALSE(arena.lend(1));
    EXPECT_EQ(arena.usage(), (ArenaUsage{8192, 1000, 5000, 1}));
    EXPECT_EQ(owner.calls.size(), 1u);
    EXPECT_FALSE(arena.crowded_by(3596));
    EXPECT_TRUE(arena.crowded_by(3597));
    EXPECT_TRUE(arena.crowded_by(100'000));  // grown to fit the run's bytes, not the loans
    arena.repay(3000);
    EXPECT_TRUE(arena.crowded_by(7192));
    // Held while the run makes its reserve: nothing is lent meanwhile.
    EXPECT_FALSE(arena.hold_loans(1000));
    EXPECT_FALSE(arena.lend(1));
    arena.resume_loans();
    EXPECT_TRUE(arena.lend(1));
    arena.repay(1);
    arena.repay(596);
    EXPECT_FALSE(arena.crowded_by(100'000));
}

// A long line the run is about to reach may take three quarters of the free capacity; and
// once a loan for the run's own work found no room, work for later is lent only what leaves
// room for it, until the run's work is lent again.
TEST(ProjectionArena, LongLinesAndTheRunsOwnWorkComeFirst) {
    using Loan = ProjectionArena::Loan;
    FakeOwner owner;
    ProjectionArena arena(owner.growth());
    ASSERT_TRUE(arena.reserve(5000).ok());  // 8192 granted
    arena.release(4000);                    // 1000 live, 7192 free
    EXPECT_FALSE(arena.lend(3597));
    EXPECT_TRUE(arena.lend(5394, Loan::line));
    EXPECT_FALSE(arena.lend(1, Loan::line));
    arena.repay(5394);
    EXPECT_FALSE(arena.crowded_by(7192));
    // The run's own piece finds no room: later work keeps that room free.
    EXPECT_TRUE(arena.lend(3000, Loan::later));
    EXPECT_FALSE(arena.lend(1000));
    EXPECT_FALSE(arena.lend(1, Loan::later));  // 596 left, 1000 wanted
    arena.repay(3000);
    EXPECT_TRUE(arena.lend(2596, Loan::later));  // 3596 left, 1000 of it kept
    EXPECT_FALSE(arena.lend(1, Loan::later));
    EXPECT_TRUE(arena.lend(1000));
    EXPECT_FALSE(arena.lend(1, Loan::later));  // half the free capacity is lent
    arena.repay(1000);
    EXPECT_TRUE(arena.lend(1000, Loan::later));
    arena.repay(1000);
    arena.repay(2596);
    EXPECT_EQ(arena.usage(), (ArenaUsage{8192, 1000, 5000, 1}));
    EXPECT_EQ(owner.calls.size(), 1u);
}

// A reserve within the granted capacity that crowds no loan is taken at once, with the
// usage a reserve would leave; one that would grow the arena, crowd a loan or overflow is
// left to the full reserve, with nothing changed.
TEST(ProjectionArena, AReserveWithinTheCapacityIsTakenAtOnce) {
    FakeOwner owner;
    ProjectionArena arena(owner.growth());
    EXPECT_FALSE(arena.reserve_within_capacity(1).has_value());  // nothing granted yet
    ASSERT_TRUE(arena.reserve(5000).ok());                       // 8192 granted
    arena.release(4000);                                         // 1000 live, 7192 free
    struct Case {
        std::uint64_t lent, n;
        bool taken;
    };
    for (const Case c : {Case{0, 7192, true}, Case{0, 7193, false}, Case{3000, 4192, true}, Case{3000, 4193, false},
                         Case{0, kU64Max, false}}) {
        SCOPED_TRACE(c.n);
        if (c.lent != 0) {
            ASSERT_TRUE(arena.lend(c.lent));
        }
        const ArenaUsage before = arena.usage();
        const auto usage = arena.reserve_within_capacity(c.n);
        ASSERT_EQ(usage.has_value(), c.taken);
        if (c.taken) {
            EXPECT_EQ(*usage, (ArenaUsage{8192, 1000 + c.n, std::max(before.peak, 1000 + c.n), 1}));
            EXPECT_EQ(arena.usage(), *usage);
            arena.release(c.n);
        } else {
            EXPECT_EQ(arena.usage(), before);
        }
        if (c.lent != 0) arena.repay(c.lent);
    }
    EXPECT_EQ(owner.calls.size(), 1u);
    EXPECT_EQ(arena.usage(), (ArenaUsage{8192, 1000, 8192, 1}));
}

// Reserves then releases in one step leave what the same reserves and releases one after
// the other leave: the usage after each reserve, the capacity and every give-back; where a
// reserve would not fit or would crowd a loan, nothing changes.
TEST(ProjectionArena, PassesStepsAsOneByOneWouldWithinItsCapacity) {
    constexpr std::uint64_t MiB = 1 << 20;
    struct Case {
        std::uint64_t live;  // held before the pass
        std::vector<std::uint64_t> steps;
        std::vector<std::uint64_t> releases;
        std::uint64_t lent;
        bool passed;
    };
    const std::vector<Case> cases{
        {1 * MiB, {900, 0, 40, 3, 120}, {163, 900}, 0, true},
        {1 * MiB, {900, 64, 40}, {40, 900}, 0, true},  // 64 kept
        // Falling to an eighth of 32 MiB at the first release or only at the second: the
        // capacity kept is twice what is live then.
        {3 * MiB, {1 * MiB, 2 * MiB}, {2 * MiB, 1 * MiB}, 0, true},
        {3 * MiB, {2 * MiB, 1 * MiB}, {1 * MiB, 2 * MiB}, 0, true},
        {31 * MiB, {512 * 1024, 600 * 1024}, {1}, 0, false},  // past the capacity
        {30 * MiB, {600 * 1024, 600 * 1024}, {1200 * 1024}, 1 * MiB, false},  // crowds the loan
        {10 * MiB, {300, 300}, {300, 300}, 1 * MiB, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.live);
        FakeOwner one_owner, pass_owner;
        one_owner.max_retained = pass_owner.max_retained = 1024 * MiB;
        std::vector<std::uint64_t> one_kept, pass_kept;
        ProjectionArena one(one_owner.growth(), [&](std::uint64_t k) { one_kept.push_back(k); });
        ProjectionArena pass(pass_owner.growth(), [&](std::uint64_t k) { pass_kept.push_back(k); });
        for (ProjectionArena* a : {&one, &pass}) {
            // 32 MiB granted and kept (a loan holds it) as the live bytes fall to the case's.
            ASSERT_TRUE(a->reserve(31 * MiB).ok());
            ASSERT_TRUE(a->lend(256 * 1024));
            a->release(31 * MiB - c.live);
            a->repay(256 * 1024);
            ASSERT_EQ(a->usage().reserved, 32 * MiB);
            if (c.lent != 0) {
                ASSERT_TRUE(a->lend(c.lent));
            }
        }
        const ArenaUsage before = pass.usage();
        std::vector<ArenaUsage> after(c.steps.size());
        ASSERT_EQ(pass.pass_steps_within_capacity(c.steps, after, c.releases), c.passed);
        if (!c.passed) {
            EXPECT_EQ(pass.usage(), before);
            EXPECT_TRUE(pass_kept.empty());
            continue;
        }
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const auto usage = one.reserve_within_capacity(c.steps[i]);
            ASSERT_TRUE(usage.has_value());
            EXPECT_EQ(after[i], *usage);
        }
        for (const std::uint64_t n : c.releases) one.release(n);
        EXPECT_EQ(pass.usage(), one.usage());
        EXPECT_EQ(pass_kept, one_kept);
    }
}

// Passes in a lane leave the usages and give-backs of the same passes under the lock: the
// lane's capacity is lent to no loan, any operation under the lock folds it in first, and a
// pass whose releases would give capacity back is taken under the lock, where it does.
TEST(ProjectionArena, PassesInALaneAreThePassesUnderTheLock) {
    constexpr std::uint64_t MiB = 1 << 20;
    FakeOwner locked_owner, laned_owner;
    locked_owner.max_retained = laned_owner.max_retained = 1024 * MiB;
    std::vector<std::uint64_t> locked_kept, laned_kept;
    ProjectionArena locked(locked_owner.growth(), [&](std::uint64_t k) { locked_kept.push_back(k); });
    ProjectionArena laned(laned_owner.growth(), [&](std::uint64_t k) { laned_kept.push_back(k); });
    ArenaLane lane;
    const auto pass = [&](std::vector<std::uint64_t> steps, std::vector<std::uint64_t> releases) {
        std::vector<ArenaUsage> a(steps.size()), b(steps.size());
        const bool one = locked.pass_steps_within_capacity(steps, a, releases);
        const bool other = laned.pass_in_lane(lane, steps, b, releases) ||
                           laned.pass_steps_within_capacity(steps, b, releases, &lane);
        EXPECT_EQ(one, other);
        EXPECT_EQ(a, b);
    };
    // 32 MiB granted and held at 6 MiB behind a loan, so that nothing is given back yet.
    for (ProjectionArena* a : {&locked, &laned}) {
        ASSERT_TRUE(a->reserve(31 * MiB).ok());
        ASSERT_TRUE(a->lend(256 * 1024));
        a->release(25 * MiB);
    }
    pass({900, 64, 40}, {40, 900});  // opens the lane
    pass({5'000, 7}, {7});           // in it: 5,064 bytes kept
    EXPECT_EQ(laned.usage(), locked.usage());  // folded and closed
    pass({900, 3}, {903});
    // The lane's capacity is lent to nobody: a loan of all the room but the lane's finds none.
    const ArenaUsage u = locked.usage();
    EXPECT_FALSE(laned.lend(u.reserved - u.live - 256 * 1024 - 100));
    pass({1'000}, {1'000});
    // Down to 3 MiB live while the loan is out: no capacity goes back yet, and a lane opens at
    // 3 MiB of 32.
    for (ProjectionArena* a : {&locked, &laned}) a->release(3 * MiB + 5'064);
    pass({900, 3}, {903});
    EXPECT_TRUE(laned_kept.empty());
    for (ProjectionArena* a : {&locked, &laned}) a->repay(256 * 1024);
    // The loan repaid, the next pass's release gives capacity back: taken under the lock.
    pass({100}, {100});
    EXPECT_EQ(laned_kept, locked_kept);
    EXPECT_EQ(laned_kept.size(), 1u);
    pass({100, 50}, {100});
    EXPECT_EQ(laned.usage(), locked.usage());
}

TEST(ProjectionArena, OverflowAndUnbalancedReleases) {
    FakeOwner owner;
    ProjectionArena arena(owner.growth());
    ASSERT_TRUE(arena.reserve(10).ok());
    const Result<ArenaUsage> over = arena.reserve(kU64Max);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error(), (Error{"projection arena overflow", ErrorKind::invalid_request}));
    EXPECT_EQ(arena.usage(), (ArenaUsage{4096, 10, 10, 1}));
    EXPECT_THROW(arena.release(11), rz::core::support::InvariantViolation);
}

}  // namespace
