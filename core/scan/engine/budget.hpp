// The budget of one bounded scan: seven work limits, a deadline, fifteen counters of the
// work done, the staging memory the scan holds in its projection arena, and the named
// reason of the last stop. Every step asks the budget before it works: liveness first,
// then whether the work fits, and only then is it counted.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/scan/index/budget.hpp"
#include "core/scan/index/scan_run.hpp"
#include "core/snapshot/ledger/arena.hpp"
#include "core/status/error.hpp"
#include "core/status/limits.hpp"
#include "core/status/liveness.hpp"
#include "core/support/accounting.hpp"
#include "core/support/assert.hpp"
#include "core/support/json_writer.hpp"
#include "core/support/result.hpp"
#include "core/value/value.hpp"

namespace rz::core::snapshot_service {
class SnapshotOwner;
}

namespace rz::core::scan {

using status::CancellationToken;
using status::Error;
using status::ErrorKind;
using status::Result;
using support::Unit;


struct ScanCounts {
    std::uint64_t discovery_entries = 0;
    std::uint64_t sources = 0;
    std::uint64_t source_bytes = 0;
    std::uint64_t parsed_events = 0;
    std::uint64_t preparation_reserved_events = 0;
    std::uint64_t examined_events = 0;
    std::uint64_t projection_bytes = 0;
    std::uint64_t staging_peak_reserved_bytes = 0;
    std::uint64_t staging_peak_live_bytes = 0;
    std::uint64_t staging_admissions = 0;
    std::uint64_t output_bytes = 0;
    std::uint64_t source_opens = 0;
    std::uint64_t cache_hits = 0;
    std::uint64_t cache_invalidations = 0;
    std::uint64_t validated_bytes = 0;
};

// Calls f(name, value) for every counter in declared order.
template <class F>
void for_each_scan_count(const ScanCounts& c, F&& f) {
    f("discovery_entries", c.discovery_entries);
    f("sources", c.sources);
    f("source_bytes", c.source_bytes);
    f("parsed_events", c.parsed_events);
    f("preparation_reserved_events", c.preparation_reserved_events);
    f("examined_events", c.examined_events);
    f("projection_bytes", c.projection_bytes);
    f("staging_peak_reserved_bytes", c.staging_peak_reserved_bytes);
    f("staging_peak_live_bytes", c.staging_peak_live_bytes);
    f("staging_admissions", c.staging_admissions);
    f("output_bytes", c.output_bytes);
    f("source_opens", c.source_opens);
    f("cache_hits", c.cache_hits);
    f("cache_invalidations", c.cache_invalidations);
    f("validated_bytes", c.validated_bytes);
}

enum class ScanStopReason : std::uint8_t {
    read_bytes = 0,
    source_read_bytes = 1,
    events = 2,
    output_bytes = 3,
    discovery_entries = 4,
    sources = 5,
    deadline = 6,
};
std::string_view scan_stop_message(ScanStopReason reason) noexcept;

inline constexpr std::uint64_t kDefaultMaxScanValidateBytes = 1'073'741'824;

// The staging memory of a scan is held in a projection arena: the owner's own, which
// grants capacity in powers of two from 4 KiB under its cap, or, for a scan no owner
// stands behind, one whose capacity simply follows the live bytes.
using ledger::ArenaUsage;
using ledger::ProjectionArena;
std::shared_ptr<ProjectionArena> make_unowned_projection_arena();

class ScanBudget;

using scan_index::OwnerRoomHold;
using scan_index::ScanRun;

// Staging bytes held in an arena; dropping the reservation gives them back.
class StagingReservation {
public:
    StagingReservation() = default;
    StagingReservation(StagingReservation&& o) noexcept
        : arena_(std::move(o.arena_)), bytes_(std::exchange(o.bytes_, 0)) {}
    StagingReservation& operator=(StagingReservation&& o) noexcept {
        if (this != &o) {
            reset();
            arena_ = std::move(o.arena_);
            bytes_ = std::exchange(o.bytes_, 0);
        }
        return *this;
    }
    StagingReservation(const StagingReservation&) = delete;
    StagingReservation& operator=(const StagingReservation&) = delete;
    ~StagingReservation() { reset(); }

    std::uint64_t bytes() const noexcept { return bytes_; }
    // Takes over what `other` holds in the same arena, so that both go back in one release.
    void absorb(StagingReservation&& other) noexcept {
        if (other.bytes_ == 0) return;
        RZ_ASSERT(!arena_ || bytes_ == 0 || arena_ == other.arena_, "reservations absorbed within one arena");
        if (!arena_ || bytes_ == 0) arena_ = std::move(other.arena_);
        bytes_ += std::exchange(other.bytes_, 0);
    }
    void reset() noexcept {
        if (arena_ && bytes_ != 0) arena_->release(bytes_);
        bytes_ = 0;
    }

private:
    friend class ScanBudget;
    friend Result<StagingReservation> reserve_staging_bytes(ScanBudget&, std::uint64_t, const CancellationToken&);
    friend Result<Unit> grow_staging_reservation(ScanBudget&, StagingReservation&, std::uint64_t,
                                                         const CancellationToken&);
    friend Result<Unit> reserve_staging_steps(ScanBudget&, std::span<const std::uint64_t>,
                                                      std::span<StagingReservation>, const CancellationToken&);
    friend bool pass_staging_steps(ScanBudget&, std::span<const std::uint64_t>, std::span<const std::uint64_t>,
                                   StagingReservation&);
    std::shared_ptr<ProjectionArena> arena_;
    std::uint64_t bytes_ = 0;
};

// One per scan, used by one thread. It is also the index's budget: index reads are source
// reads without events, index memory is staging.
class ScanBudget final : public scan_index::IndexBudget {
public:
    ScanBudget(status::Limits limits, std::uint64_t deadline_unix_ms, CancellationToken cancel,
               std::shared_ptr<ProjectionArena> arena = nullptr);

    std::shared_ptr<ProjectionArena> arena;
    status::Limits limits;
    std::uint64_t deadline_unix_ms = status::kNoDeadline;
    ScanCounts counts;
    std::uint64_t max_scan_validate_bytes = kDefaultMaxScanValidateBytes;
    std::optional<ScanStopReason> stop_reason;
    CancellationToken cancel;
    // The owner the scan works through and the caller context its requests run under
    // (none and null for a scan without one).
    std::shared_ptr<snapshot_service::SnapshotOwner> owner;
    value::Value context;
    // The run the scan's staging works under (lent by RunLent): the source being scanned,
    // which reads ahead, and the scans ahead of the run's turn, which hold room of the owner.
    ScanRun* run = &ScanRun::none();
    // A source scanned ahead of its turn runs on a budget of its own, whose figures the run
    // takes over only where they are the ones its own scan would have reached: the most
    // output any step asked to have room for (a hit's render estimate is tested, never
    // charged), and every new peak of the live staging, in order, so that the run's arena
    // can be taken through the same growths.
    std::uint64_t output_need = 0;
    std::vector<std::uint64_t>* staging_trajectory = nullptr;
    // What the run reads after the current source at most: the sizes of the sources after
    // it, as their stats gave them when it came to it (the run sets it at each turn).
    std::uint64_t later_source_bytes = 0;
    // The lane of the arena in which the scan's passes of staging go without its lock
    // (pass_staging_steps).
    ledger::ArenaLane staging_lane;
    // Bytes read ahead of the scan and given up before it took them. Its scan reads them
    // again and charges them then: so they are real reads that no counter shows.
    std::uint64_t lost_read_ahead = 0;

    Result<Unit> check_live() const;

    Result<Unit> charge_read(std::uint64_t bytes) override;
    Result<Unit> reserve_staging(std::uint64_t bytes) override;
    void release_staging(std::uint64_t bytes) noexcept override;
};

// Lends `run` to the budget while the lender lives; the run lent before comes back after.
class RunLent {
public:
    RunLent(ScanBudget& budget, ScanRun& run) noexcept : budget_(budget), before_(std::exchange(budget.run, &run)) {}
    ~RunLent() { budget_.run = before_; }
    RunLent(const RunLent&) = delete;
    RunLent& operator=(const RunLent&) = delete;

private:
    ScanBudget& budget_;
    ScanRun* before_;
};

struct RemainingBudget {
    status::Limits remaining;
    std::uint64_t deadline_unix_ms = 0;
    // The smaller of the remaining read and the remaining source read.
    std::uint64_t source_room() const noexcept { return remaining.max_source_read_bytes; }
};

RemainingBudget remaining_scan_budget(const ScanBudget& budget) noexcept;
// The remaining read, events and source room of remaining_scan_budget, each alone: a line's
// steps ask for one of them at a time, and working out all seven each time costs more than
// the step that asks.
inline std::uint64_t remaining_read_bytes(const ScanBudget& b) noexcept {
    return support::saturating_sub(support::saturating_sub(b.limits.max_read_bytes, b.counts.source_bytes),
                                   b.counts.projection_bytes);
}
inline std::uint64_t remaining_events(const ScanBudget& b) noexcept {
    const std::uint64_t events = support::saturating_sub(b.limits.max_events, b.counts.parsed_events);
    return support::saturating_sub(support::saturating_sub(events, b.counts.preparation_reserved_events),
                                   b.counts.examined_events);
}
inline std::uint64_t remaining_source_room(const ScanBudget& b) noexcept {
    return std::min(remaining_read_bytes(b),
                    support::saturating_sub(b.limits.max_source_read_bytes, b.counts.source_bytes));
}
Result<Unit> charge_scan_work(ScanBudget& budget, std::uint64_t bytes, std::uint64_t events,
                                      const CancellationToken& cancel);
Error read_limit_stop(ScanBudget& budget);
Error scan_stop_error(ScanBudget& budget, ScanStopReason reason);
// What may be read ahead of the scan's charges, and be lost, with the run's real reads
// (its charges and every loss) still within its source read budget however its read-ahead
// ends: the source room less what the run may still read (`rest` of the current source, then
// the later sources) and what it lost already. None where the budget can bind: a read-ahead
// given up there is read again inside the budget, and would push the reads past it.
std::uint64_t read_ahead_spare(const ScanBudget& budget, std::uint64_t rest) noexcept;
// Counts `bytes` of source read when they fit the remaining source read, else the stop of
// read_limit_stop.
Result<Unit> charge_source_bytes(ScanBudget& budget, std::uint64_t bytes);

// A hit's record that needs more of the read budget than remains (stop reason read bytes):
// its message is the record's own size text, which the classification keeps, so that the
// warning says what did not fit and names --max-read-bytes.
inline constexpr status::ErrorCode kRecordOverRemainingRead{"record_over_remaining_read"};
Error record_read_stop(ScanBudget& budget, std::string message);

struct ScanStopClass {
    std::string message;
    std::optional<ScanStopReason> reason;
};
ScanStopClass classify_scan_stop(const ScanBudget& budget, Error error);

Result<StagingReservation> reserve_staging_bytes(ScanBudget& budget, std::uint64_t bytes,
                                                         const CancellationToken& cancel);
Result<Unit> grow_staging_reservation(ScanBudget& budget, StagingReservation& reservation,
                                              std::uint64_t bytes, const CancellationToken& cancel);
// Reserves of each of `steps` in turn into `out` (as long as `steps`), with the usage and
// peaks that as many reserve_staging_bytes one after the other leave: in one step of the
// arena where all fit its capacity, else one by one (what was reserved before a refusal
// stays in `out`).
Result<Unit> reserve_staging_steps(ScanBudget& budget, std::span<const std::uint64_t> steps,
                                           std::span<StagingReservation> out, const CancellationToken& cancel);
// Holds that come and go within one step: reserves of each of `steps` in turn, then
// releases of each of `releases` in turn, with the usage, peaks and give-backs that as
// many reserve_staging_bytes and releases one after the other leave, in one step of the
// arena. Only where all the reserves fit its capacity and crowd no loan; false (nothing
// changed) otherwise, and the holds are then to be taken one by one. What the releases
// leave of the reserves is added to `kept`. The request's liveness is the caller's to have
// looked at. Passes that follow one another with nothing else between them in the arena
// go in the budget's lane, without the arena's lock: the lock is taken once for a run of
// them, not once a pass, and the usages, peaks and refusals are the same.
bool pass_staging_steps(ScanBudget& budget, std::span<const std::uint64_t> steps,
                        std::span<const std::uint64_t> releases, StagingReservation& kept);
// A line decided at once in one pass of the above: its slot, the names' growth (0: none) and
// deciding's three holds taken in that order; deciding gives its holds back together, then
// the slot goes as the window drops it. The names' growth stays in `kept`.
bool pass_decided_line(ScanBudget& budget, std::uint64_t slot_bytes, std::uint64_t growth,
                       const std::array<std::uint64_t, 3>& holds, StagingReservation& kept);
void record_staging_peaks(ScanBudget& budget, const ArenaUsage& usage);
// n more bytes of the scan's own staging in its arena, the owner's room made first where the
// arena must grow (ScanRun::make_owner_room); the usage as the arena left it.
Result<ArenaUsage> reserve_in_own_arena(ScanBudget& budget, std::uint64_t bytes);
// Notes that a step needs `bytes` of output room beyond what was charged so far.
inline void note_output_need(ScanBudget& budget, std::uint64_t bytes) noexcept {
    const std::uint64_t need = support::saturating_add(budget.counts.output_bytes, bytes);
    if (need > budget.output_need) budget.output_need = need;
}

inline Error incomplete_error(std::string_view text) {
    return Error{std::string(text), ErrorKind::incomplete};
}

// Now plus the timeout in Unix milliseconds, saturating (the all-ones value never expires).
std::uint64_t scan_deadline_after(std::uint64_t timeout_ms);

}  // namespace rz::core::scan
