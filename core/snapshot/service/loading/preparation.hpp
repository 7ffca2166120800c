// The preparation steps of a pending acquire: one bounded portion of work on a reservation
// per call. A call claims the reservation, advances its shared load by one source loading
// step within the step and reservation budgets, makes a finished snapshot a live
// generation, classifies it and, once classified, hands the caller a lease. When work
// remains the reservation goes back and the reply is "incomplete" with it as the cursor.
// No call waits for another: a busy reservation or load is answered at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/status/liveness.hpp"
#include "core/snapshot/budget/counters.hpp"
#include "core/snapshot/budget/limits.hpp"
#include "core/snapshot/service/loading/classification.hpp"
#include "core/snapshot/service/owner/operation_result.hpp"
#include "core/snapshot/budget/call_context.hpp"
#include "core/snapshot/budget/request_head.hpp"
#include "core/snapshot/service/owner/owner_handle.hpp"

namespace rz::core::snapshot_service {

// A reservation's classification in progress: the stage its next call continues.
struct ClassificationProgress {
    std::shared_ptr<ClassifierStage> stage;
};

// The error kinds a load keeps for every later call of every reservation of it: all but
// incomplete, retained_limit, deadline and cancelled.
bool is_sticky_failure(status::ErrorKind kind) noexcept;

// The reason of an incomplete outcome whose load has more steps to go.
inline constexpr std::string_view kPreparationStepExhausted = "preparation step exhausted";

// The incomplete outcome of a pending reservation: its id as the cursor, the `Loading`
// data and the reason.
OperationResult loading_reply(const SnapshotOwner& owner, const std::string& reservation_id,
                              const ReservationEntry& entry, std::string_view reason);

// The codes of two of its errors, which callers that continue a reservation tell apart:
// the reservation is no longer in its table, and the request's cumulative event budget
// ran out before the load did.
inline constexpr status::ErrorCode kReservationReleased{"reservation_released"};
inline constexpr status::ErrorCode kPreparationWorkExhausted{"preparation_work_exhausted"};

// One call on the reservation `reservation_id`; `working` receives the claimed entry. With
// a step override, the reservation may read and decode that much more in this call.
// Outcomes: the lease data {kind "acquired", description}; "incomplete" with the
// reservation ("reservation preparation is running", "shared preparation is running",
// "preparation step exhausted", "classifier preparation incomplete"); or an error:
// "reservation released" (stale_cursor), "source_read_limit" (incomplete), "cumulative
// preparation work budget exhausted" (source_limit), "reservation released during
// preparation" / "... during classification" (cancelled), "tail_bytes requires a Torvane
// source" (invalid_request), and those of the loading step, the classification, the
// admissions, the lease and the liveness checks. Every error but the first removes the
// reservation.
OperationOutcome run_preparation_steps(SnapshotOwner& owner, const std::string& reservation_id,
                                       ReservationEntry& working, const std::optional<snapshot_budget::Limits>& step_override,
                                       const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& counters);

// The claim that begins a call, within the caller's hold of the state lock: the reservation
// is live and idle, so `working` receives it and it is marked running (nothing, and the
// caller goes on with run_claimed_preparation_steps once it gives the lock up), or the
// outcome the call ends with: "reservation released", a liveness error (the reservation
// removed) or "reservation preparation is running".
std::optional<OperationOutcome> claim_reservation(const SnapshotOwner& owner, SnapshotState& state,
                                                  const std::string& reservation_id, ReservationEntry& working,
                                                  const status::CancellationToken& cancel);
// run_preparation_steps after its claim: the caller has claimed the reservation into
// `working` (a new reservation in the hold that inserted it).
OperationOutcome run_claimed_preparation_steps(SnapshotOwner& owner, const std::string& reservation_id,
                                               ReservationEntry& working,
                                               const std::optional<snapshot_budget::Limits>& step_override,
                                               const status::CancellationToken& cancel,
                                               snapshot_budget::OwnerCounters& counters);


}  // namespace rz::core::snapshot_service
