// The continuation kinds the operations leave, each with its hooks, in one table, and the
// owner opened with it.
#include "core/snapshot/service/ops/continuation_table.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <utility>

#include "core/snapshot/ledger/leases.hpp"
#include "core/snapshot/records/owned.hpp"
#include "core/snapshot/service/ops/discover.hpp"
#include "core/snapshot/service/ops/label_runs.hpp"
#include "core/snapshot/service/owner/load_records.hpp"
#include "core/snapshot/service/owner/operation_list.hpp"
#include "core/snapshot/service/owner/owner.hpp"
#include "core/snapshot/service/ops/locate.hpp"
#include "core/snapshot/service/ops/prepared_graph_ops.hpp"
#include "core/snapshot/service/ops/resolve.hpp"
#include "core/snapshot/service/ops/resume.hpp"
#include "core/snapshot/service/ops/subagent_graph.hpp"
#include "core/snapshot/service/ops/window.hpp"
#include "core/support/accounting.hpp"

namespace rz::core::snapshot_service {

namespace {

using status::Result;

// A lookup step of a kind whose table is read by the step itself.
template <std::optional<OperationOutcome> (*Step)(SnapshotOwner&, std::string_view, const snapshot_budget::CallContext&,
                                                  const status::CancellationToken&, snapshot_budget::OwnerCounters&)>
std::optional<OperationOutcome> resume_from_table(const ResumeCall& call) {
    // Only the token and the request's own parts go on to Step; call.reservation is not passed.
    // Step looks the token up itself, and an empty outcome means its table holds nothing under it.
    return Step(call.owner, call.token, call.context, call.cancel, call.usage);
}

// A table's slots and what its entries hold.
template <auto Table>
std::uint64_t table_bytes(const SnapshotState& state) {
    // The addition saturates, so a sum past the 64-bit range stays at the maximum instead of
    // wrapping to a small number that would understate what is held.
    return support::saturating_add((state.*Table).slot_charge(), (state.*Table).total());
}

// Clears what the table has pledged under the token and hands the amount to the caller. A token
// the table does not hold gives 0, and clear_pledge is not called for it.
template <auto Table>
std::uint64_t take_table_pledge(SnapshotState& state, std::string_view token) {
    return (state.*Table).contains(token) ? (state.*Table).clear_pledge(token) : 0;
}

// ---- pending loads ----

bool pending_load_claimant_differs(const SnapshotState& state, std::string_view token, std::string_view claimant) {
    // A token with no load here answers false, because absence is not a refusal: release_cursor
    // asks about one token across the kinds, and those without it must not stop the release. A
    // load held by "a" and asked for by "b" answers true.
    const SourceLoad* load = find_pending_load(state, token);
    return load != nullptr && load->claimant != claimant;
}

// The claimant is left unnamed because release_cursor has compared it through
// pending_load_claimant_differs before, in the same hold of the lock. Code that calls this step
// directly has to make that check first.
Result<bool> release_pending_load(SnapshotState& state, std::string_view token, std::string_view) {
    return take_pending_load(state, token) != nullptr;
}

// A load's pledge is taken through the ledger function, which gets state.sources along with the
// load, so this kind does not use take_table_pledge.
std::uint64_t take_pending_load_pledge(SnapshotState& state, std::string_view token) {
    const SourceLoad* load = find_pending_load(state, token);
    return load != nullptr ? ledger::take_pending_load_pledge(state.sources, *load) : 0;
}

// This is the slots' charge alone. What the loads themselves hold is not part of the figure, where
// table_bytes would add the table's total.
std::uint64_t pending_load_slots(const SnapshotState& state) { return state.sources.pending_loads.slot_charge(); }

// ---- load reservations ----

std::optional<OperationOutcome> resume_reserved_copy(const ResumeCall& call) {
    // This step works from the reservation the call already carries and does no lookup of its own.
    // A call without one must end here, since the next line dereferences it.
    if (!call.reservation) return std::nullopt;
    return resume_reservation(call.owner, call.token, *call.reservation, call.context, call.cancel, call.usage);
}

bool reservation_claimant_differs(const SnapshotState& state, std::string_view token, std::string_view claimant) {
    const ReservationEntry* reservation = state.reservations.find(token);
    return reservation != nullptr && reservation->claimant != claimant;
}

Result<bool> release_reservation(SnapshotState& state, std::string_view token, std::string_view) {
    // The entry taken out is destroyed at the end of this statement; only whether there was one is
    // reported.
    return state.reservations.take(token).has_value();
}

std::optional<std::uint64_t> reservation_output_allowance(const SnapshotState& state, std::string_view token) {
    // The stored limit is returned whole, with nothing subtracted. No value means no reservation
    // under the token, which differs from a reservation whose limit is 0.
    if (const ReservationEntry* reservation = state.reservations.find(token)) return reservation->limits.max_output_bytes;
    return std::nullopt;
}

std::uint64_t reservation_slots(const SnapshotState& state) { return state.reservations.slot_charge(); }

// ---- parked discoveries ----

bool discovery_claimant_differs(const SnapshotState& state, std::string_view token, std::string_view claimant) {
    // The claimant is asked of the discovery tables as a whole, while the pledge and allowance
    // steps below look in the cursor table only. A null pointer means no claimant was found for
    // the token, and the kind raises no objection.
    const std::string* owner = state.discovery.claimant_of(token);
    return owner != nullptr && *owner != claimant;
}

Result<bool> release_discovery(SnapshotState& state, std::string_view token, std::string_view) {
    return state.discovery.release(token);
}

std::uint64_t take_discovery_pledge(SnapshotState& state, std::string_view token) {
    // Only parked cursors are asked for a pledge: discover_sources pledges bytes when it parks a
    // cursor and makes no pledge when it stores a checkpoint.
    return state.discovery.cursors.contains(token) ? state.discovery.cursors.clear_pledge(token) : 0;
}

// The whole discovery's output budget less what its earlier pages used.
std::optional<std::uint64_t> discovery_output_allowance(const SnapshotState& state, std::string_view token) {
    const DiscoveryState* discovery = state.discovery.cursors.find(token);
    if (discovery == nullptr) return std::nullopt;
    // The state keeps the original limit and a running count of output, so the rest is worked out
    // here: a limit of 1000 with 400 used leaves 600. If the count ever exceeded the limit, the
    // result would be 0, not a huge wrapped number.
    return support::saturating_sub(discovery->limits.max_output_bytes, discovery->output_bytes);
}

std::uint64_t discovery_standing(const SnapshotState& state) { return state.discovery.standing_bytes(); }

// ---- locate jobs and pairs ----

bool location_claimant_differs(const SnapshotState& state, std::string_view token, std::string_view claimant) {
    const std::string* owner = state.located.claimant_of(token);
    return owner != nullptr && *owner != claimant;
}

Result<bool> release_location(SnapshotState& state, std::string_view token, std::string_view) {
    return state.located.release(token);
}

std::uint64_t take_location_pledge(SnapshotState& state, std::string_view token) {
    // The same pattern as for discoveries: the cursor table alone is asked, and an absent token
    // gives 0.
    return state.located.cursors.contains(token) ? state.located.cursors.clear_pledge(token) : 0;
}

// As a discovery's: the job's budget less what its earlier pages used.
std::optional<std::uint64_t> location_output_allowance(const SnapshotState& state, std::string_view token) {
    const LocationJob* job = state.located.cursors.find(token);
    // An absent job gives no value, so the caller can tell it from a job that has used up its
    // budget and has 0 left.
    if (job == nullptr) return std::nullopt;
    return support::saturating_sub(job->limits.max_output_bytes, job->output_bytes);
}

std::uint64_t location_standing(const SnapshotState& state) { return state.located.standing_bytes(); }

// ---- window operations ----

bool projection_claimant_differs(const SnapshotState& state, std::string_view token, std::string_view claimant) {
    const ProjectionCursor* cursor = state.projection_cursors.find(token);
    return cursor != nullptr && cursor->claimant != claimant;
}

Result<bool> release_projection(SnapshotState& state, std::string_view token, std::string_view) {
    return state.projection_cursors.take(token).has_value();
}

// Its limits were stored after its page was charged to them.
std::optional<std::uint64_t> projection_output_allowance(const SnapshotState& state, std::string_view token) {
    if (const ProjectionCursor* cursor = state.projection_cursors.find(token)) return cursor->limits.max_output_bytes;
    return std::nullopt;
}

// ---- parked builds and prepared queries (one claimant check and release for both) ----

Result<bool> release_prepared(SnapshotState& state, std::string_view token, std::string_view) {
    // The work is done by a function that expects the state lock to be held already, as it is when
    // release_cursor runs the kinds' release steps.
    return release_prepared_cursor_locked(state, token);
}

// A failed request drops a prepared query, never a parked build: the query's own claimant
// check and release (release_cursor has already taken it through the build's entry).
bool prepared_query_claimant_differs(const SnapshotState& state, std::string_view token, std::string_view claimant) {
    // Only the query table is searched, so a token that names a parked build gets false here and
    // is then left alone by drop_prepared_query.
    const PreparedQueryCursor* query = state.prepared_query_cursors.find(token);
    return query != nullptr && query->claimant != claimant;
}

Result<bool> drop_prepared_query(SnapshotState& state, std::string_view token, std::string_view) {
    std::optional<PreparedQueryCursor> query = state.prepared_query_cursors.take(token);
    // In release_cursor this false is combined by "or" with the earlier answers, so a query
    // already released through the build's row still counts as released.
    if (!query) return false;
    // The member load its next page would have continued ends with it.
    if (query->pending) state.reservations.take(query->pending->reservation_id);
    // The answer is about the query alone: it stays true when the reservation named by the pending
    // load was no longer in its table.
    return true;
}

// ---- graph cursors ----

bool graph_claimant_differs(const SnapshotState& state, std::string_view token, std::string_view claimant) {
    const GraphCursor* graph = state.graph_cursors.find(token);
    return graph != nullptr && graph->claimant != claimant;
}

Result<bool> release_graph(SnapshotState& state, std::string_view token, std::string_view) {
    // The cursor leaves the table before its holdings are released, so it can no longer be found
    // under the token while that happens, and the local copy owns what has to be given back.
    std::optional<GraphCursor> graph = state.graph_cursors.take(token);
    if (!graph) return false;
    release_graph_holdings(state, std::move(*graph));
    return true;
}

// What is left of the whole graph's output budget after the pages it gave.
std::optional<std::uint64_t> graph_output_allowance(const SnapshotState& state, std::string_view token) {
    const GraphCursor* graph = state.graph_cursors.find(token);
    // A cursor may stand in the table without its work. It then has no budget to read, and the
    // answer is no value, not 0.
    if (graph == nullptr || !graph->work) return std::nullopt;
    // The limits kept with the work are already the remainder, so nothing is subtracted. Taking
    // the earlier pages off again, as the discovery step has to, would count them twice.
    return graph->work->limits.max_output_bytes;
}

// ---- resolution cursors ----

bool resolution_claimant_differs(const SnapshotState& state, std::string_view token, std::string_view claimant) {
    const ResolutionCursor* job = state.resolution_cursors.find(token);
    return job != nullptr && job->claimant != claimant;
}

Result<bool> release_resolution(SnapshotState& state, std::string_view token, std::string_view) {
    // The taken job stays alive until this function returns, so the reservation id read from it
    // below is still valid although the table no longer holds the entry.
    std::optional<ResolutionCursor> job = state.resolution_cursors.take(token);
    if (!job) return false;
    // The load its next page would have continued ends with it.
    if (job->work && job->work->pending_reservation) state.reservations.take(*job->work->pending_reservation);
    return true;
}

// The remaining work's budget, which each page it gave was taken from.
std::optional<std::uint64_t> resolution_output_allowance(const SnapshotState& state, std::string_view token) {
    const ResolutionCursor* job = state.resolution_cursors.find(token);
    // Both a missing cursor and a cursor without work give no value; the second test also guards
    // the dereference below.
    if (job == nullptr || !job->work) return std::nullopt;
    return job->work->limits.max_output_bytes;
}

// ---- label runs ----

bool classifier_claimant_differs(const SnapshotState& state, std::string_view token, std::string_view claimant) {
    const ClassifierCursorEntry* entry = state.classifier_cursors.find(token);
    // The claimant is obtained through label_run_claimant, not from a field of the entry.
    return entry != nullptr && label_run_claimant(*entry) != claimant;
}

Result<bool> release_classifier(SnapshotState& state, std::string_view token, std::string_view) {
    // The cursor is taken through the ledger function, which is given state.ledger together with
    // the table. A plain take on the table would leave the ledger out of the removal.
    return ledger::take_classifier_cursor(state.classifier_cursors, state.ledger, token).has_value();
}

// ---- owned projections (their own claimant check, after every table gave up its entry) ----

Result<bool> release_owned_projection(SnapshotState& state, std::string_view token,
                                              std::string_view claimant) {
    // The claimant is used here because this kind has no check in release_cursor's first pass. A
    // refusal can therefore come after other kinds have already given up their entries, and those
    // are not put back.
    return snapshot_records::resolve_owned_projection_cursor(state.owned_nodes, token, claimant);
}

// ---- each kind's steps, under the names the table is built from ----

struct PendingLoadHooks {
    // Without a binding or resume step, this kind's row must have 0 for both orders, or the
    // static_assert below fails.
    static constexpr ClaimantCheck claimant_differs = &pending_load_claimant_differs;
    static constexpr ReleaseStep release = &release_pending_load;
    static constexpr PledgeTakeOver take_pledge = &take_pending_load_pledge;
    static constexpr StandingBytes standing = &pending_load_slots;
};

// The one kind that resumes through a function of its own instead of resume_from_table, because
// its step takes the reservation from the call.
struct ReservationHooks {
    static constexpr BindingCheck binding = &reservation_binding_differs;
    static constexpr ResumeStep resume = &resume_reserved_copy;
    static constexpr ClaimantCheck claimant_differs = &reservation_claimant_differs;
    static constexpr ReleaseStep release = &release_reservation;
    static constexpr PledgeTakeOver take_pledge = &take_table_pledge<&SnapshotState::reservations>;
    static constexpr OutputAllowance output_allowance = &reservation_output_allowance;
    static constexpr StandingBytes standing = &reservation_slots;
};

// Both the binding check and the resume step return an empty optional when nothing is parked under
// the token. Resuming takes the state out of its table under the lock, and discover_sources
// inserts it again only if more pages remain.
struct DiscoveryHooks {
    static constexpr BindingCheck binding = &discovery_binding_differs;
    static constexpr ResumeStep resume = &resume_from_table<&resume_discovery>;
    static constexpr ClaimantCheck claimant_differs = &discovery_claimant_differs;
    static constexpr ReleaseStep release = &release_discovery;
    static constexpr PledgeTakeOver take_pledge = &take_discovery_pledge;
    static constexpr OutputAllowance output_allowance = &discovery_output_allowance;
    static constexpr StandingBytes standing = &discovery_standing;
};

struct LocationHooks {
    static constexpr BindingCheck binding = &location_binding_differs;
    static constexpr ResumeStep resume = &resume_from_table<&resume_location>;
    static constexpr ClaimantCheck claimant_differs = &location_claimant_differs;
    static constexpr ReleaseStep release = &release_location;
    static constexpr PledgeTakeOver take_pledge = &take_location_pledge;
    static constexpr OutputAllowance output_allowance = &location_output_allowance;
    static constexpr StandingBytes standing = &location_standing;
};

// Standing bytes come from table_bytes, so they cover the entries as well as the slots, where
// ReservationHooks reports slots only.
struct ProjectionHooks {
    static constexpr BindingCheck binding = &projection_cursor_binding_differs;
    static constexpr ResumeStep resume = &resume_from_table<&resume_projection_cursor>;
    static constexpr ClaimantCheck claimant_differs = &projection_claimant_differs;
    static constexpr ReleaseStep release = &release_projection;
    static constexpr PledgeTakeOver take_pledge = &take_table_pledge<&SnapshotState::projection_cursors>;
    static constexpr OutputAllowance output_allowance = &projection_output_allowance;
    static constexpr StandingBytes standing = &table_bytes<&SnapshotState::projection_cursors>;
};

// There is no binding step, so the binding order must be 0 while the resume order must not be. The
// pledge, allowance and standing steps are left unset in the descriptor.
struct PreparedBuildHooks {
    static constexpr ResumeStep resume = &resume_from_table<&resume_prepared_build>;
    static constexpr ClaimantCheck claimant_differs = &prepared_cursor_claimant_differs;
    static constexpr ReleaseStep release = &release_prepared;
};

// The claimant check and release differ from the build's, so that dropping a query after a failed
// request cannot touch a parked build under the same token.
struct PreparedQueryHooks {
    static constexpr ResumeStep resume = &resume_from_table<&resume_prepared_query>;
    static constexpr ClaimantCheck claimant_differs = &prepared_query_claimant_differs;
    static constexpr ReleaseStep release = &drop_prepared_query;
    static constexpr PledgeTakeOver take_pledge = &take_table_pledge<&SnapshotState::prepared_query_cursors>;
};

// Release goes through release_graph, not a plain take, because the cursor owns holdings that have
// to be given back with it.
struct GraphHooks {
    static constexpr BindingCheck binding = &graph_cursor_binding_differs;
    static constexpr ResumeStep resume = &resume_from_table<&resume_graph_cursor>;
    static constexpr ClaimantCheck claimant_differs = &graph_claimant_differs;
    static constexpr ReleaseStep release = &release_graph;
    static constexpr PledgeTakeOver take_pledge = &take_table_pledge<&SnapshotState::graph_cursors>;
    static constexpr OutputAllowance output_allowance = &graph_output_allowance;
    static constexpr StandingBytes standing = &table_bytes<&SnapshotState::graph_cursors>;
};

// Release also ends the reservation that the next page would have continued, so a resolution and
// its pending load leave together.
struct ResolutionHooks {
    static constexpr BindingCheck binding = &resolution_cursor_binding_differs;
    static constexpr ResumeStep resume = &resume_from_table<&resume_resolution_cursor>;
    static constexpr ClaimantCheck claimant_differs = &resolution_claimant_differs;
    static constexpr ReleaseStep release = &release_resolution;
    static constexpr PledgeTakeOver take_pledge = &take_table_pledge<&SnapshotState::resolution_cursors>;
    static constexpr OutputAllowance output_allowance = &resolution_output_allowance;
    static constexpr StandingBytes standing = &table_bytes<&SnapshotState::resolution_cursors>;
};

// A label run can be released by token, but it has no resume step. Its resume order must be 0,
// which keeps it out of kResumeOrder.
struct ClassifierHooks {
    static constexpr ClaimantCheck claimant_differs = &classifier_claimant_differs;
    static constexpr ReleaseStep release = &release_classifier;
    static constexpr PledgeTakeOver take_pledge = &take_table_pledge<&SnapshotState::classifier_cursors>;
    static constexpr StandingBytes standing = &table_bytes<&SnapshotState::classifier_cursors>;
};

// Having no claimant check, this kind cannot be marked as dropped by a failed request:
// steps_match_orders would return false and the build would stop.
struct OwnedProjectionHooks {
    static constexpr ReleaseStep release = &release_owned_projection;
};

// A kind's descriptor: its place in the lists (operation_list.hpp) and the steps its hooks
// have, each a static member of that name, function or function pointer.
template <class Hooks>
constexpr ContinuationDescriptor describe(ContinuationDescriptor d) {
    // Inside a template, a missing member makes the requires test false instead of an error, so a
    // kind lists only the steps it has. The names must match exactly: a misspelt take_pledge,
    // output_allowance or standing is skipped without a message, since steps_match_orders does not
    // look at those three.
    if constexpr (requires { Hooks::binding; }) d.binding = Hooks::binding;
    if constexpr (requires { Hooks::resume; }) d.resume = Hooks::resume;
    if constexpr (requires { Hooks::claimant_differs; }) d.claimant_differs = Hooks::claimant_differs;
    if constexpr (requires { Hooks::release; }) d.release = Hooks::release;
    if constexpr (requires { Hooks::take_pledge; }) d.take_pledge = Hooks::take_pledge;
    if constexpr (requires { Hooks::output_allowance; }) d.output_allowance = Hooks::output_allowance;
    if constexpr (requires { Hooks::standing; }) d.standing = Hooks::standing;
    return d;
}

// Each row of the list becomes one descriptor, and to_array counts them, so a new kind needs no
// size changed here. Row order matters: release_cursor walks the kinds in the order of its table,
// and the step for owned projections relies on the others having run before it.
constexpr std::array kContinuations = std::to_array<ContinuationDescriptor>({
#define RZ_SNAPSHOT_CONTINUATION_DESCRIPTOR(id_, name_, binding_, resume_, drops_, dropped_, Hooks_) \
    describe<Hooks_>({.name = name_,                                                                  \
                      .binding_order = binding_,                                                      \
                      .resume_order = resume_,                                                        \
                      .resume_drops_exposures = drops_,                                               \
                      .dropped_by_failed_request = dropped_}),
    RZ_SNAPSHOT_CONTINUATIONS(RZ_SNAPSHOT_CONTINUATION_DESCRIPTOR)
#undef RZ_SNAPSHOT_CONTINUATION_DESCRIPTOR
});

// The descriptors that have an order field set, in that order.
template <std::uint8_t ContinuationDescriptor::*Order>
constexpr auto ordered_by() {
    // The count comes first because the array's size must be known at compile time. Kinds with
    // order 0 take no part and are left out.
    constexpr std::size_t n = static_cast<std::size_t>(
        std::count_if(kContinuations.begin(), kContinuations.end(), [](const auto& d) { return d.*Order != 0; }));
    std::array<const ContinuationDescriptor*, n> out{};
    std::size_t at = 0;
    // Orders 2, 0 and 1 give n = 2: position 1 picks the third row, position 2 the first. A gap
    // adds nothing at its position, and rows with equal orders keep their row order. The array
    // cannot overrun, since n counted every nonzero order, and position cannot wrap, since all
    // orders fit in 1 to 255.
    for (std::uint8_t position = 1; at < n; ++position)
        for (const ContinuationDescriptor& d : kContinuations)
            if (d.*Order == position) out[at++] = &d;
    // The pointers refer to kContinuations, which has static storage, so they stay valid for the
    // life of the program.
    return out;
}

// Evaluated by the static_assert below, so a row that disagrees with its hooks stops the build and
// is not met first as a null call in a running service.
constexpr bool steps_match_orders() {
    for (const ContinuationDescriptor& d : kContinuations) {
        // The test works both ways: order 3 without a binding check fails, and so does a binding
        // check with order 0, which would otherwise never be reached through the pass.
        if ((d.binding_order != 0) != (d.binding != nullptr)) return false;
        if ((d.resume_order != 0) != (d.resume != nullptr)) return false;
        // Dropping needs both steps, one to tell whose entry it is and one to remove it.
        if (d.dropped_by_failed_request && (d.claimant_differs == nullptr || d.release == nullptr)) return false;
    }
    return true;
}
static_assert(steps_match_orders(),
              "a continuation has a binding check or lookup step exactly where it has an order, and a claimant "
              "check and release step where a failed request drops it");

// The two lists are ordered apart because they hold different kinds: a prepared build has a resume
// step but no binding check, so it appears only in the second.
constexpr auto kBindingPass = ordered_by<&ContinuationDescriptor::binding_order>();
constexpr auto kResumeOrder = ordered_by<&ContinuationDescriptor::resume_order>();

constexpr ContinuationTable kTable{kContinuations, kBindingPass, kResumeOrder};

}  // namespace

// The table is a compile-time constant, so the reference is valid at any time, even while other
// static objects are being set up, and never changes.
const ContinuationTable& snapshot_continuation_table() { return kTable; }

// The configuration and device path are passed on unread; what this adds is the table.
Result<OwnerHandle> open_snapshot_service(const value::Value& config, const char* random_device) {
    return open_snapshot_owner(config, snapshot_continuation_table(), random_device);
}

}  // namespace rz::core::snapshot_service
