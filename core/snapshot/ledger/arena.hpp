// The staging arena of one scan or projection run: its live bytes are counted under its
// own "projection arena" lock, and only when they would pass the capacity already
// reserved from the owner does it go to the owner (state lock, maintenance, admission) for
// a larger capacity, a power of two of at least 4096 bytes. It never gives capacity back;
// the owner counts what it granted in its staging bytes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "core/status/error.hpp"
#include "core/snapshot/ledger/lock.hpp"
#include "core/support/result.hpp"

namespace rz::core::ledger {

inline constexpr std::uint64_t kProjectionArenaFloorBytes = 4096;

// The capacity a growth aims at for `want` live bytes: max(4096, the smallest power of two
// ≥ want), or want itself when no such power of two fits 64 bits.
std::uint64_t projection_arena_target(std::uint64_t want);

// What the owner grants: the room under its cap (the hook reserve kept back unless the
// admission is a hook's; both steps saturating at zero), at most `wanted`.
std::uint64_t projection_arena_grant(std::uint64_t max_retained_bytes, std::uint64_t reserved_hook_accounted_bytes,
                                     bool hook_admission, std::uint64_t retained_total_accounted_bytes,
                                     std::uint64_t wanted);

// The owner's side of a growth, called with the arena's lock held: lock the owner's state,
// run the maintenance pass, admit `need` bytes (the refusal is returned as it is) and grant
// up to `wanted` bytes into the staging bytes (projection_arena_grant); returns the grant,
// which admission has made at least `need`.
using ArenaGrowth =
    std::function<status::Result<std::uint64_t>(std::uint64_t need, std::uint64_t wanted)>;

// Capacity going back to the owner, called with the arena's lock held: the arena keeps
// `kept` bytes of what it was granted and gives the rest back.
using ArenaGiveBack = std::function<void(std::uint64_t kept)>;

// An arena that gives capacity back does so once its capacity is at least this and its
// live bytes have fallen to an eighth of it, keeping the target of twice its live bytes: a
// capacity set by one long line then stays only while lines that long come.
inline constexpr std::uint64_t kProjectionArenaGiveBackFromBytes = std::uint64_t{16} << 20;

struct ArenaUsage {
    std::uint64_t reserved = 0;
    std::uint64_t live = 0;
    std::uint64_t peak = 0;
    std::uint64_t admissions = 0;
    bool operator==(const ArenaUsage&) const = default;
};

// What the run's thread knows of a lane it opened (ProjectionArena::pass_steps_within_capacity):
// the usage as the lane began and the capacity set aside for it.
struct ArenaLane {
    ArenaUsage base;
    std::uint64_t aside = 0;
    std::uint64_t id = 0;  // which of the arena's lanes (0: none)
};

class ProjectionArena {
public:
    explicit ProjectionArena(ArenaGrowth grow) : state_("projection arena"), grow_(std::move(grow)) {}
    // An arena whose capacity shrinks as its live bytes fall (kProjectionArenaGiveBackFromBytes):
    // one whose usage is nobody's count but the peaks of its live bytes.
    ProjectionArena(ArenaGrowth grow, ArenaGiveBack give_back)
        : state_("projection arena"), grow_(std::move(grow)), give_back_(std::move(give_back)) {}

    // Allocates n bytes of staging and returns the usage as it left it; nothing changes on
    // a failure.
    status::Result<ArenaUsage> reserve(std::uint64_t n);
    // The same reserve where it fits the capacity already granted and crowds no loan, under
    // one hold of the lock: most of a scan's reserves come and go within its capacity, and
    // need neither the owner nor the loans taken back. Nothing changes when it returns none.
    std::optional<ArenaUsage> reserve_within_capacity(std::uint64_t n);
    // Reserves of each of `steps` in turn, held together, under one hold of the lock, where
    // all of them fit as reserve_within_capacity would take them one after the other: a
    // scan's nested holds for one line then cost one step. `after[i]` is the usage the i-th
    // left (`after` is as long as `steps`). All or none: nothing changes when it is false.
    bool reserve_steps_within_capacity(std::span<const std::uint64_t> steps, std::span<ArenaUsage> after);
    // The same reserves, then releases of each of `releases` in turn as release would give
    // them back, under one hold of the lock: the holds of a line that is staged, decided and
    // dropped within one step come and go in one step of the arena, through the same usages
    // and the same give-backs. All or none, as reserve_steps_within_capacity.
    //
    // Given `lane`, the pass also opens a lane for the passes after it: capacity set aside
    // (lent to nobody, crowded by no loan) in which pass_in_lane takes the same reserves and
    // releases without the lock, on this thread alone, as long as each fits what is left of
    // it. The lane is folded into the usage, and closed, by the next operation under the lock
    // that reads or moves the live bytes (a release among them), so every usage seen is the
    // one the passes taken one by one would leave. An arena that gives capacity back opens
    // none.
    bool pass_steps_within_capacity(std::span<const std::uint64_t> steps, std::span<ArenaUsage> after,
                                    std::span<const std::uint64_t> releases, ArenaLane* lane = nullptr);
    // The same pass in the lane `lane` describes, lock-free: false (nothing changed) when
    // the lane was closed meanwhile, or the reserves do not fit what it has left.
    bool pass_in_lane(const ArenaLane& lane, std::span<const std::uint64_t> steps, std::span<ArenaUsage> after,
                      std::span<const std::uint64_t> releases);
    // Gives n allocated bytes back (more than are live is a broken invariant).
    void release(std::uint64_t n);
    ArenaUsage usage();

    // Work done ahead of the run on other threads (read-ahead) holds its bytes in the
    // capacity already granted and not live (at most half of it): lending never grows the
    // arena, never reaches the owner and never shows in the usage, so the run's capacity,
    // peaks and admissions stay those of the run alone, and what the run and its read-ahead
    // hold together stays within the capacity the run alone holds. False when the bytes are
    // not free. The work for what the run is at comes first: once a loan of its found no
    // room, later work is lent only what leaves room for that loan, until one of the first
    // is lent. A long line the run is about to reach may take three quarters of the free
    // capacity: it gives its room back as the run takes it, before the run's own staging
    // for it grows.
    enum class Loan : std::uint8_t { ahead, later, line };
    bool lend(std::uint64_t n, Loan kind = Loan::ahead);
    void repay(std::uint64_t n);
    // Whether a reserve of n would leave the lent bytes outside the capacity it leaves the
    // arena with: the run's own growth comes first, so they are then taken back before it.
    bool crowded_by(std::uint64_t n);
    // From here until resume_loans nothing more is lent, so that what is taken back before a
    // reserve of the run's own stays taken back through it; returns crowded_by(n).
    bool hold_loans(std::uint64_t n);
    void resume_loans();

private:
    struct State {
        ArenaUsage usage;
        std::uint64_t lent = 0;
        std::uint64_t first_wanted = 0;  // the loan for the run's own work that found no room
        std::uint64_t aside = 0;         // set aside for the open lane (0: none open)
        bool loans_held = false;
    };
    // The state with the open lane folded in: what its passes added to the live bytes and
    // the highest they reached; the lane is closed.
    State& fold_lane(State& state);
    bool reserve_steps_locked(State& state, std::span<const std::uint64_t> steps, std::span<ArenaUsage> after);
    void release_locked(State& state, std::uint64_t n);

    static constexpr std::uint64_t kLaneClosed = ~std::uint64_t{0};

    Guarded<State> state_;
    ArenaGrowth grow_;
    ArenaGiveBack give_back_;
    // The open lane's live bytes beyond the usage, and the highest live it reached: written
    // by the lane's thread outside the lock, taken by the fold under it. On a line of their
    // own, away from the lock that read-ahead threads take.
    alignas(64) std::atomic<std::uint64_t> lane_delta_{kLaneClosed};
    std::atomic<std::uint64_t> lane_peak_{0};
    std::atomic<std::uint64_t> lane_id_{0};  // the lane opened last
};

}  // namespace rz::core::ledger
