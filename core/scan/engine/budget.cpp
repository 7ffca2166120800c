// Charging and stopping a scan: liveness before work, source and projection bytes against
// the read limit, staging made room for by taking back what read-ahead was lent.
#include "core/scan/engine/budget.hpp"


#include <array>
#include <utility>

#include "core/snapshot/budget/errors.hpp"
#include "core/support/accounting.hpp"
#include "core/support/clock.hpp"

namespace rz::core::scan {

using support::saturating_add;
using support::saturating_sub;

namespace {

// The scan's own staging goes first: read-ahead holds only capacity the scan leaves free,
// and lends nothing more until the scan's reserve is made.
class LoansHeld {
public:
    // A null arena makes an empty guard: its end resumes nothing, which is what a run without
    // read-ahead gets.
    explicit LoansHeld(ProjectionArena* arena) : arena_(arena) {}
    // The source is left null, so one hold is resumed once however often the guard moves.
    LoansHeld(LoansHeld&& o) noexcept : arena_(std::exchange(o.arena_, nullptr)) {}
    LoansHeld(const LoansHeld&) = delete;
    LoansHeld& operator=(const LoansHeld&) = delete;
    LoansHeld& operator=(LoansHeld&&) = delete;
    ~LoansHeld() {
        if (arena_ != nullptr) arena_->resume_loans();
    }

private:
    ProjectionArena* arena_;
};

// Returns the guard that keeps lending stopped. The caller must keep it alive until its reserve
// has been made; dropped earlier, read-ahead could borrow the freed capacity first.
LoansHeld make_room_for(ScanBudget& budget, std::uint64_t bytes) {
    if (!budget.run->reads_ahead()) return LoansHeld(nullptr);
    // Loans are taken back only when hold_loans reports true for this many bytes; otherwise they
    // are merely kept from growing.
    if (budget.arena->hold_loans(bytes)) budget.run->reclaim_read_ahead(bytes);
    return LoansHeld(budget.arena.get());
}

}  // namespace

// Asks the owner for room first, then reserves. For example, with 3000 bytes live, 4096 reserved
// and 2000 more wanted, want is 5000; if the arena's next capacity is 8192, the owner is asked for
// 4096, the difference, not for the 2000.
Result<ArenaUsage> reserve_in_own_arena(ScanBudget& budget, std::uint64_t bytes) {
    // Declared at function scope so that the room stays held until the reserve below has returned.
    OwnerRoomHold room;
    const ArenaUsage usage = budget.arena->usage();
    std::uint64_t want = 0;
    // Only a growth goes to the owner, and it asks for the arena's next capacity.
    if (!__builtin_add_overflow(usage.live, bytes, &want) && want > usage.reserved)
        room = budget.run->make_owner_room(ledger::projection_arena_target(want) - usage.reserved);
    // Reached also when live plus bytes overflows: no room is asked for then, and the arena alone
    // answers the request.
    return budget.arena->reserve(bytes);
}

namespace {

// The scan's own reserve: within the capacity it holds and clear of the loans, at once;
// otherwise with the loans held and taken back where they crowd it, growing through the
// owner where it must.
Result<ArenaUsage> reserve_scan_staging(ScanBudget& budget, std::uint64_t bytes) {
    // The common case ends here, without touching the loans or the owner. A refusal is not an
    // error yet, it only leads to the slower path.
    if (auto usage = budget.arena->reserve_within_capacity(bytes)) return *usage;
    // Named, not a temporary, so that lending resumes only after the reserve on the next line has
    // succeeded or failed.
    const auto held = make_room_for(budget, bytes);
    return reserve_in_own_arena(budget, bytes);
}

}  // namespace

std::string_view scan_stop_message(ScanStopReason reason) noexcept {
    switch (reason) {
        case ScanStopReason::read_bytes: return "read byte budget exhausted";
        case ScanStopReason::source_read_bytes: return "source read byte budget exhausted";
        case ScanStopReason::events: return "event budget exhausted";
        case ScanStopReason::output_bytes: return "output byte budget exhausted";
        case ScanStopReason::discovery_entries: return "discovery entry budget exhausted";
        case ScanStopReason::sources: return "source budget exhausted";
        case ScanStopReason::deadline: return "deadline reached";
    }
    // Reached only by a value outside the enumerators; the switch has no default, so a compiler
    // can warn when a new reason lacks its text.
    return "";
}

// The growth callback grants exactly the need it is given and ignores its second argument, so it
// refuses nothing itself.
std::shared_ptr<ProjectionArena> make_unowned_projection_arena() {
    return std::make_shared<ProjectionArena>(
        [](std::uint64_t need, std::uint64_t) -> Result<std::uint64_t> { return need; });
}

// A null arena or token is replaced by a fresh one, so the other functions use both without a null
// check. A replaced token starts at 0 and is reachable only through this budget.
ScanBudget::ScanBudget(status::Limits limits_, std::uint64_t deadline, CancellationToken cancel_,
                       std::shared_ptr<ProjectionArena> arena_)
    : arena(arena_ ? std::move(arena_) : make_unowned_projection_arena()),
      limits(limits_),
      deadline_unix_ms(deadline),
      cancel(cancel_ ? std::move(cancel_) : std::make_shared<std::atomic<std::uint8_t>>(0)) {}

Result<Unit> ScanBudget::check_live() const { return status::check_request_live(cancel, deadline_unix_ms); }

// Index and checkpoint bytes are logical projection bytes: they count against the read
// limit, never as bytes of the sources themselves.
Result<Unit> ScanBudget::charge_read(std::uint64_t bytes) { return charge_scan_work(*this, bytes, 0, cancel); }

// Unlike reserve_staging_bytes this hands back no reservation, so the caller has to pair it with
// release_staging of the same number of bytes.
Result<Unit> ScanBudget::reserve_staging(std::uint64_t bytes) {
    RZ_TRY(check_live());
    record_staging_peaks(*this, RZ_TRY(reserve_scan_staging(*this, bytes)));
    return Unit{};
}

void ScanBudget::release_staging(std::uint64_t bytes) noexcept { arena->release(bytes); }

// With a read limit of 100, 30 source bytes and 50 projection bytes counted, 20 remain to read. A
// source limit of 60 would leave 30, but the source room is reported as 20, the smaller. Counts
// past a limit give 0.
RemainingBudget remaining_scan_budget(const ScanBudget& b) noexcept {
    const auto& l = b.limits;
    const auto& c = b.counts;
    RemainingBudget r;
    r.remaining.max_read_bytes = remaining_read_bytes(b);
    r.remaining.max_source_read_bytes = remaining_source_room(b);
    r.remaining.max_events = remaining_events(b);
    // Passed through whole, since the budget keeps no counter of items.
    r.remaining.max_items = l.max_items;
    r.remaining.max_output_bytes = saturating_sub(l.max_output_bytes, c.output_bytes);
    r.remaining.max_discovery_entries = saturating_sub(l.max_discovery_entries, c.discovery_entries);
    r.remaining.max_sources = saturating_sub(l.max_sources, c.sources);
    r.deadline_unix_ms = b.deadline_unix_ms;
    return r;
}

// Both amounts are tested before either is counted, so a refusal leaves the counters as they were.
// An amount equal to what remains still fits. The token is the caller's and need not be the
// budget's own.
Result<Unit> charge_scan_work(ScanBudget& budget, std::uint64_t bytes, std::uint64_t events,
                                      const CancellationToken& cancel) {
    RZ_TRY(status::check_request_live(cancel, budget.deadline_unix_ms));
    if (bytes > remaining_read_bytes(budget)) return scan_stop_error(budget, ScanStopReason::read_bytes);
    if (events > remaining_events(budget)) return scan_stop_error(budget, ScanStopReason::events);
    budget.counts.projection_bytes += bytes;
    budget.counts.examined_events += events;
    return Unit{};
}

// Names the limit that binds. With 40 left of the source limit and 25 of the read limit the reason
// is read bytes; on a tie, 25 and 25, it is source read bytes.
Error read_limit_stop(ScanBudget& budget) {
    const std::uint64_t s = saturating_sub(budget.limits.max_source_read_bytes, budget.counts.source_bytes);
    const std::uint64_t r = remaining_read_bytes(budget);
    if (s > r) return scan_stop_error(budget, ScanStopReason::read_bytes);
    return scan_stop_error(budget, ScanStopReason::source_read_bytes);
}

// With room for 100, a rest of 30, later sources of 50 and 5 already lost, 15 may be read ahead;
// with a rest of 60 the answer is 0.
std::uint64_t read_ahead_spare(const ScanBudget& budget, std::uint64_t rest) noexcept {
    // Saturates because a wrapped sum would look small and show spare room that does not exist.
    const std::uint64_t to_read = saturating_add(rest, budget.later_source_bytes);
    return saturating_sub(saturating_sub(remaining_source_room(budget), to_read),
                          budget.lost_read_ahead);
}

// The bytes counted here lower both the remaining source read and the remaining read. Liveness is
// not looked at, so that stays with the caller.
Result<Unit> charge_source_bytes(ScanBudget& budget, std::uint64_t bytes) {
    if (bytes > remaining_source_room(budget)) return read_limit_stop(budget);
    budget.counts.source_bytes += bytes;
    return Unit{};
}

// The code attached to the error is what lets classify_scan_stop keep this message instead of the
// fixed text for read bytes.
Error record_read_stop(ScanBudget& budget, std::string message) {
    budget.stop_reason = ScanStopReason::read_bytes;
    return Error{std::move(message), ErrorKind::incomplete, &kRecordOverRemainingRead};
}

// Records the reason as well as building the error, so call it only when the scan really stops; a
// later stop overwrites an earlier one. A deadline reason also gets the kind incomplete here, and
// classify_scan_stop then finds it through stop_reason.
Error scan_stop_error(ScanBudget& budget, ScanStopReason reason) {
    budget.stop_reason = reason;
    if (reason == ScanStopReason::source_read_bytes) return snapshot_budget::source_read_limit_error();
    return Error{std::string(scan_stop_message(reason)), reason == ScanStopReason::output_bytes
                                                                     ? ErrorKind::output_limit
                                                                     : ErrorKind::incomplete};
}

// Turns an error into the text and reason to report, trusting the error itself before the budget's
// memory of its last stop.
ScanStopClass classify_scan_stop(const ScanBudget& budget, Error error) {
    switch (error.kind) {
        case ErrorKind::deadline: return {"deadline reached", ScanStopReason::deadline};
        case ErrorKind::output_limit: return {"output byte budget exhausted", ScanStopReason::output_bytes};
        case ErrorKind::incomplete:
            // The error's own codes are tested before stop_reason, which may still hold the reason
            // of another stop.
            if (error.has_code(snapshot_budget::kSourceReadLimit))
                return {"source read byte budget exhausted", ScanStopReason::source_read_bytes};
            if (error.has_code(kRecordOverRemainingRead)) return {std::move(error.message), ScanStopReason::read_bytes};
            // An incomplete error without a known code takes the text of the recorded reason, and
            // its own message is dropped.
            if (budget.stop_reason)
                return {std::string(scan_stop_message(*budget.stop_reason)), budget.stop_reason};
            return {std::move(error.message), std::nullopt};
        default: break;
    }
    // Kinds that are no budget stop keep their message behind the kind's word and carry no reason,
    // even if the budget has one recorded.
    std::string text(status::error_kind_word(error.kind));
    text += ": ";
    text += error.message;
    return {std::move(text), std::nullopt};
}

Result<StagingReservation> reserve_staging_bytes(ScanBudget& budget, std::uint64_t bytes,
                                                         const CancellationToken& cancel) {
    RZ_TRY(status::check_request_live(cancel, budget.deadline_unix_ms));
    record_staging_peaks(budget, RZ_TRY(reserve_scan_staging(budget, bytes)));
    // Filled only after the reserve succeeded, so a refusal leaves nothing to release. The shared
    // arena pointer keeps the arena alive until the bytes go back.
    StagingReservation r;
    r.arena_ = budget.arena;
    r.bytes_ = bytes;
    return r;
}

Result<Unit> grow_staging_reservation(ScanBudget& budget, StagingReservation& reservation,
                                              std::uint64_t bytes, const CancellationToken& cancel) {
    RZ_TRY(status::check_request_live(cancel, budget.deadline_unix_ms));
    // A reservation releases all its bytes to a single arena, so bytes from a second one cannot be
    // added to it.
    if (reservation.arena_ && reservation.arena_ != budget.arena)
        return Error::invalid_request("projection allocation belongs to another arena");
    // Tested before the arena is asked, so an overflowing growth takes no staging.
    if (bytes > support::kU64Max - reservation.bytes_) return Error::invalid_request("projection allocation overflow");
    // Nothing to take: the arena's usage and so the peaks recorded stay as they are, and no
    // room is made for it (most lines grow the state's hold by nothing).
    if (bytes == 0) {
        reservation.arena_ = budget.arena;
        return Unit{};
    }
    // A refusal returns here with the reservation unchanged: it still holds, and later releases,
    // what it had.
    record_staging_peaks(budget, RZ_TRY(reserve_scan_staging(budget, bytes)));
    reservation.arena_ = budget.arena;
    reservation.bytes_ += bytes;
    return Unit{};
}

Result<Unit> reserve_staging_steps(ScanBudget& budget, std::span<const std::uint64_t> steps,
                                           std::span<StagingReservation> out, const CancellationToken& cancel) {
    RZ_ASSERT(steps.size() == out.size(), "a reservation for every step");
    RZ_TRY(status::check_request_live(cancel, budget.deadline_unix_ms));
    constexpr std::size_t kMostSteps = 4;
    std::array<ArenaUsage, kMostSteps> after{};
    if (steps.size() <= kMostSteps &&
        budget.arena->reserve_steps_within_capacity(steps, std::span(after.data(), steps.size()))) {
        // Each step's usage is recorded in turn, not just the last, so the trajectory gets the
        // same peaks as separate reserves would give.
        for (std::size_t i = 0; i < steps.size(); ++i) {
            record_staging_peaks(budget, after[i]);
            // What the slot held before goes back only after the new steps are reserved, the order
            // the move assignment of the one-by-one path has too.
            out[i].reset();
            out[i].arena_ = budget.arena;
            out[i].bytes_ = steps[i];
        }
        return Unit{};
    }
    for (std::size_t i = 0; i < steps.size(); ++i) out[i] = RZ_TRY(reserve_staging_bytes(budget, steps[i], cancel));
    return Unit{};
}

// The releases must not add up to more than the steps: the difference is unsigned and goes into
// the kept hold.
bool pass_staging_steps(ScanBudget& budget, std::span<const std::uint64_t> steps,
                        std::span<const std::uint64_t> releases, StagingReservation& kept) {
    RZ_ASSERT(!kept.arena_ || kept.arena_ == budget.arena, "a kept hold stays in its arena");
    constexpr std::size_t kMostSteps = 8;
    std::array<ArenaUsage, kMostSteps> after{};
    if (steps.size() > kMostSteps) return false;
    // Most such passes come one after another, line after line: in the lane the last one
    // opened where they fit it, else under the arena's lock, which opens a lane for the next.
    const std::span<ArenaUsage> usages(after.data(), steps.size());
    // The locked pass is tried only when the lane refuses, and false is returned only when both
    // do; the counters and the kept hold are untouched by then.
    if (!budget.arena->pass_in_lane(budget.staging_lane, steps, usages, releases) &&
        !budget.arena->pass_steps_within_capacity(steps, usages, releases, &budget.staging_lane))
        return false;
    // The counts take the last usage; the peaks each reserve reached go to the trajectory.
    if (auto* peaks = budget.staging_trajectory; peaks != nullptr)
        for (std::size_t i = 0; i + 1 < steps.size(); ++i)
            if (peaks->empty() || after[i].peak > peaks->back()) peaks->push_back(after[i].peak);
    if (!steps.empty()) record_staging_peaks(budget, after[steps.size() - 1]);
    // The reserves all fit the arena together, so their sum does not overflow.
    std::uint64_t left = 0;
    for (const std::uint64_t n : steps) left += n;
    for (const std::uint64_t n : releases) left -= n;
    // When everything was released, the kept hold is not even bound to the arena.
    if (left != 0) {
        if (!kept.arena_) kept.arena_ = budget.arena;
        kept.bytes_ += left;
    }
    return true;
}

// For a slot of 64, growth of 16 and holds of 8 each, the steps are 64, 16, 8, 8, 8 and the
// releases 24 and 64: 104 less 88 leaves the 16 in the kept hold.
bool pass_decided_line(ScanBudget& budget, std::uint64_t slot_bytes, std::uint64_t growth,
                       const std::array<std::uint64_t, 3>& holds, StagingReservation& kept) {
    std::array<std::uint64_t, 5> steps{};
    std::size_t n = 0;
    steps[n++] = slot_bytes;
    // Zero growth is left out, so the pass has four steps instead of five.
    if (growth != 0) steps[n++] = growth;
    for (const std::uint64_t h : holds) steps[n++] = h;
    const std::array<std::uint64_t, 2> releases{holds[0] + holds[1] + holds[2], slot_bytes};
    return pass_staging_steps(budget, std::span(steps.data(), n), releases, kept);
}

void record_staging_peaks(ScanBudget& budget, const ArenaUsage& usage) {
    budget.counts.staging_peak_reserved_bytes = usage.reserved;
    budget.counts.staging_peak_live_bytes = usage.peak;
    budget.counts.staging_admissions = usage.admissions;
    // Only a peak above the last one is added, so the trajectory rises strictly: peaks of 10, 10
    // and 30 store 10 and 30.
    if (auto* peaks = budget.staging_trajectory; peaks != nullptr && (peaks->empty() || usage.peak > peaks->back()))
        peaks->push_back(usage.peak);
}

// A huge timeout stops at the maximum instead of wrapping round to a time already past.
std::uint64_t scan_deadline_after(std::uint64_t timeout_ms) {
    return saturating_add(support::now_unix_ms(), timeout_ms);
}

}  // namespace rz::core::scan
