// The window operations' bodies over a leased snapshot, and the admission of their page:
// output bounds, budgets and the projection cursor a resumable page keeps.
#include "core/snapshot/service/ops/window.hpp"

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <utility>

#include "core/context/record.hpp"
#include "core/snapshot/budget/errors.hpp"
#include "core/snapshot/projection/capture.hpp"
#include "core/snapshot/projection/native_queries.hpp"
#include "core/snapshot/projection/operations.hpp"
#include "core/snapshot/service/owner/admission.hpp"
#include "core/snapshot/service/owner/handles.hpp"
#include "core/snapshot/service/owner/leases.hpp"
#include "core/snapshot/service/owner/load_records.hpp"
#include "core/snapshot/service/owner/operations.hpp"
#include "core/snapshot/service/ops/mining_policy.hpp"
#include "core/snapshot/service/owner/owner.hpp"
#include "core/snapshot/service/owner/registration.hpp"
#include "core/snapshot/records/reply_data.hpp"
#include "core/support/accounting.hpp"
#include "core/support/assert.hpp"
#include "core/value/value_writer.hpp"

namespace rz::core::snapshot_service {

using status::Error;
using status::ErrorKind;
using status::Result;
using support::saturating_add;
using support::saturating_sub;

namespace {

Error invalid(std::string message) { return Error::invalid_request(std::move(message)); }

// The page a projection answered with, kept as its record (no page: null data).
ReplyData projection_reply_data(std::optional<snapshot_records::ProjectionData> payload) {
    if (!payload) return {};
    return std::visit([](auto& page) { return ReplyData(std::move(page)); }, *payload);
}

// The projection a window operation runs; `unsupported` for "mine", which runs a policy.
snapshot_projection::ProjectionOperationId projection_of(OperationId operation) {
    using snapshot_projection::ProjectionOperationId;
    switch (operation) {
        case OperationId::query: return ProjectionOperationId::query;
        case OperationId::capture: return ProjectionOperationId::capture;
        case OperationId::hydrate: return ProjectionOperationId::hydrate;
        case OperationId::activity_probe: return ProjectionOperationId::activity_probe;
        default: return ProjectionOperationId::unsupported;
    }
}

// The expiry is in Unix milliseconds, the same unit as deadline_unix_ms, which is why callers can
// take the minimum of the two directly.
std::uint64_t lease_expiry_of(const snapshot_records::DescriptionRecord& description) {
    return description.lease_expires_unix_ms;
}

}  // namespace

// This build's bodies of "query", "capture" and "hydrate", over the snapshot's session.
snapshot_projection::ProjectionBodies window_bodies(std::string_view session_id) {
    using snapshot_projection::ProjectionContext;
    // The lambdas hold session_id as a view, so the returned bodies must not outlive the string
    // behind it. project_snapshot meets this because the snapshot that owns the id stays borrowed
    // for the whole run. An activity probe gets no body here.
    snapshot_projection::ProjectionBodies bodies;
    bodies.query = [session_id](ProjectionContext& ctx, const snapshot_projection::ProjectionRequest& request,
                                std::uint64_t cursor) {
        return snapshot_projection::run_native_query(ctx, request, cursor, session_id);
    };
    bodies.capture = [session_id](ProjectionContext& ctx, const snapshot_projection::ProjectionRequest& request,
                                  std::uint64_t cursor) {
        // ProjectionRequest keeps its capture members as an optional, so the assert guards the
        // dereference on the next line. Unlike hydration, capture also needs the request's view.
        RZ_ASSERT(request.capture.has_value(), "a capture request reads its members");
        return snapshot_projection::capture_windows(ctx, request.view, *request.capture, cursor, session_id);
    };
    bodies.hydrate = [session_id](ProjectionContext& ctx, const snapshot_projection::ProjectionRequest& request,
                                  std::uint64_t cursor) {
        RZ_ASSERT(request.hydrate.has_value(), "a hydrate request reads its members");
        return snapshot_projection::hydrate_windows(ctx, *request.hydrate, cursor, session_id);
    };
    return bodies;
}

// Turns the snapshot's chunks into the row chunks a projection reads. Entry k of out.bytes and of
// out.chunks both describe snapshot.chunks[k], so neither may skip a chunk. The rows are spans
// into the snapshot and the byte pairs belong to out.bytes, so keep the result whole and use it
// only while the snapshot is held.
SnapshotRows snapshot_rows(const Snapshot& snapshot) {
    SnapshotRows out;
    out.bytes.reserve(snapshot.chunks.size());
    out.chunks.reserve(snapshot.chunks.size());
    for (const EventChunk& chunk : snapshot.chunks) {
        // The pairs are completed before the row chunk is built from them below; a later push
        // could move their storage.
        auto& pairs = out.bytes.emplace_back();
        pairs.reserve(chunk.event_bytes.size());
        for (const EventBytes& b : chunk.event_bytes) pairs.emplace_back(b.own, b.indexed);
        // A chunk whose rows are absent still gets an entry, with an empty row span beside its
        // first_index and byte pairs, so the numbering of later chunks does not shift.
        std::span<const model::TranscriptEvent> rows;
        if (chunk.rows) rows = chunk.rows->rows;
        out.chunks.push_back(snapshot_activity::RowChunk{chunk.first_index, rows, pairs});
    }
    return out;
}

// Runs one projection over a held snapshot from the given position and flattens its outcome into a
// page. It takes no lock and charges no budget; it only reports what was read, and
// admit_projection_page does the charging.
Result<ProjectionPage> project_snapshot(const Snapshot& snapshot, const snapshot_projection::ProjectionRequest& request,
                                                const snapshot_budget::Limits& limits, const status::CancellationToken& cancel,
                                                std::uint64_t position) {
    // This local must live until the projection returns, because the projection is given
    // rows.chunks and not a copy of the snapshot.
    const SnapshotRows rows = snapshot_rows(snapshot);
    // A snapshot without a session id is projected under an empty one instead of being refused
    // here. Hydration is stricter and rejects such a snapshot before it gets this far.
    const std::string_view session = snapshot.session_id ? std::string_view(*snapshot.session_id) : std::string_view();
    snapshot_projection::ProjectionOutcome outcome = snapshot_projection::run_projection_operation(
        rows.chunks, snapshot.activity, request, limits, cancel, position, window_bodies(session));
    if (!outcome.reply) return std::move(outcome.reply).error();
    snapshot_projection::ProjectionReply& reply = *outcome.reply;
    ProjectionPage page;
    // Only a stop at the item limit makes the page resumable. A projection that ended incomplete
    // for another reason keeps complete false, and admit_projection_page then answers with a
    // reason but no token.
    page.resumable = reply.stopped_at_item_limit;
    page.position = reply.next_cursor;
    page.reason = std::move(reply.reason);
    page.read_bytes = outcome.bytes_read;
    page.events = outcome.events_read;
    page.items = reply.item_count;
    page.data = projection_reply_data(std::move(reply.payload));
    page.complete = reply.complete;
    return page;
}

// ---- Page admission ----

OperationOutcome admit_projection_page(SnapshotOwner& owner, const value::Value& request,
                                       const snapshot_budget::CallContext& context,
                                       snapshot_budget::Limits& limits, ProjectionPage page, AdmittedBytes& reservation) {
    // 1. The whole page within what remains of the output budget.
    const std::uint64_t length = page.data.measure();
    // A page exactly as long as the budget passes. With 1000 bytes allowed, 1000 is accepted and
    // 1001 is an error, but if that 1000-byte page is resumable, the charge below leaves nothing
    // and no cursor is made.
    if (length > limits.max_output_bytes)
        return Error{"projection exceeds request output budget", ErrorKind::output_limit};

    // 2. A resumable page charges the budgets; one that uses any of them up ends here.
    bool cursor_made = false;
    // Stays empty unless a cursor is stored. The page itself is still returned in that case, so
    // running out of budget ends the sequence without losing the work already done.
    std::optional<std::string> token;
    if (page.resumable) {
        bool used_up = false;
        // Reaching zero counts as used up: a budget of 10 charged 10 ends the sequence, while 10
        // charged 9 continues with 1. A recorded cursor therefore has at least 1 left in each of
        // the four budgets. A budget that is already 0 ends it even when the amount is 0.
        const auto charge = [&used_up](std::uint64_t& budget, std::uint64_t amount) {
            if (budget <= amount) used_up = true;
            budget = saturating_sub(budget, amount);
        };
        charge(limits.max_output_bytes, length);
        charge(limits.max_read_bytes, page.read_bytes);
        charge(limits.max_events, page.events);
        charge(limits.max_items, page.items);
        cursor_made = !used_up;
    }
    if (cursor_made) {
        // The caller's identity is read before the lock and before a token is minted, so a failure
        // in any of these leaves the owner's state untouched.
        const bool hook = RZ_TRY(read_admission(context));
        ProjectionCursor cursor;
        cursor.claimant = std::string(RZ_TRY(context.claimant()));
        cursor.registry_generation = std::string(RZ_TRY(context.registry_generation()));
        cursor.admission = std::string(RZ_TRY(context.admission()));

        // The lock is held from the count to the insert. If it were dropped in between, two
        // requests could both see the last free slot and together exceed the cap, or admit bytes
        // against totals that had changed.
        StateLock state = lock_snapshot_state(owner);
        const std::uint64_t now = now_unix_ms();
        maintain_retained_ledger(*state, now);
        // 4. The cursor cap, with the hook reserve kept for foreground hooks.
        const std::uint64_t cap = hook ? owner.settings.max_leases
                                       : saturating_sub(owner.settings.max_leases, owner.settings.reserved_hook_leases);
        // For example, with max_leases 64 and reserved_hook_leases 8, an ordinary request is
        // refused once 56 cursors exist, while a hook can still add cursors up to 64. If the
        // reserve is larger than the maximum, the ordinary cap is 0 and each ordinary cursor is
        // refused.
        if (state->projection_cursors.size() >= cap)
            return Error{"projection cursor admission exhausted", ErrorKind::lease_limit};
        // 5-6. The record.
        std::string minted = mint_owner_token(owner, "projection");
        cursor.request = request;
        // These are the limits after the charges above, so successive pages draw on one shared
        // budget and do not start afresh.
        cursor.limits = limits;
        cursor.position = page.position;
        // The cursor ends at the earlier of its own lifetime and the request's deadline. Since the
        // operations have already lowered that deadline to the lease expiry, a cursor cannot
        // outlast the snapshot lease it depends on.
        cursor.expires_unix_ms = std::min(saturating_add(now, owner.settings.max_lease_ms), limits.deadline_unix_ms);
        // 7. Its cost, paid first from what the consumed cursor gave back.
        const std::uint64_t pledge =
            saturating_add(saturating_add(cursor.claimant.size(), minted.size()), ledger::kContinuationPledgeBytes);
        const std::uint64_t cost = saturating_add(
            saturating_add(projection_cursor_bytes(cursor), state->projection_cursors.insert_cost(minted)), pledge);
        // Only the shortfall is newly admitted. With a cost of 900 and 600 bytes in the
        // reservation, 600 are taken and 300 admitted; with 1200 reserved, 900 are taken, nothing
        // is admitted and the caller releases the other 300.
        const std::uint64_t taken = std::min(cost, reservation.bytes());
        // Admission comes before hand_over. If it fails, the reservation still owns all its bytes
        // and the caller's release gives them back.
        RZ_TRY(admit_storage_bytes(owner, *state, context, cost - taken));
        reservation.hand_over(*state, taken);
        // 8. Stored with its pledge.
        state->projection_cursors.reserve_slot(minted);
        state->projection_cursors.insert(minted, std::move(cursor));
        state->projection_cursors.pledge(minted, pledge);
        // The token is moved out last because the insert and the pledge above still use it as
        // their key.
        token = std::move(minted);
    }
    // 10. The reply.
    std::optional<std::string> reason;
    // An incomplete page is given a reason whether or not it got a token, so a missing token alone
    // does not mean the work is finished. A complete page drops any reason the projection
    // supplied.
    if (!page.complete) reason = page.reason ? std::move(page.reason) : std::optional<std::string>("projection work incomplete");
    return OperationResult{std::move(page.data), std::move(token), std::move(reason)};
}

// ---- The operation ----

namespace {

// Runs the registered policy that matches the classifier's id and version. Its page has the same
// shape as a projection's, so mining shares the admission and cursor path with the other
// operations.
Result<ProjectionPage> run_policy(SnapshotOwner& owner, const Snapshot& snapshot, const WindowRequest& request,
                                          const snapshot_budget::Limits& work, const status::CancellationToken& cancel,
                                          std::uint64_t position) {
    RZ_TRY(request.reached(&WindowMembers::policy));
    const std::string_view id = RZ_TRY(codec::checked(kClassifier, request.policy, &ClassifierMembers::id));
    const std::string_view version = RZ_TRY(codec::checked(kClassifier, request.policy, &ClassifierMembers::version));
    // Holding the policy by shared_ptr keeps it alive during the run, even if the registry lets go
    // of its own reference meanwhile.
    const std::shared_ptr<const MiningPolicy> found = find_registered_policy(owner, classifier_key(id, version));
    if (found == nullptr || !found->run) return snapshot_budget::unregistered_policy_error();
    return found->run(snapshot, *request.document, work, cancel, position);
}

// Serves every window operation except hydration. It borrows the leased snapshot, checks that the
// view was meant for it, runs one page, and passes the page on for admission. The lowered deadline
// is written to the caller's limits and so also reaches the cursor: with a deadline of 5000 and a
// lease ending at 4200, both the run and the cursor stop at 4200.
OperationOutcome run_view_operation(SnapshotOwner& owner, OperationId operation, const WindowRequest& request,
                                    const snapshot_budget::CallContext& context, const status::CancellationToken& cancel,
                                    snapshot_budget::Limits& limits, std::uint64_t position, AdmittedBytes& reservation) {
    const ViewMembers& view = request.view;
    RZ_TRY(codec::reached(kWindowView, view, &ViewMembers::view));
    const value::Value* handle = RZ_TRY(codec::checked(kWindowView, view, &ViewMembers::handle));
    const LeasedSnapshot leased = RZ_TRY(borrow_leased_snapshot(owner, *handle, context, limits.deadline_unix_ms));
    // No window outlives the lease it reads.
    limits.deadline_unix_ms = std::min(limits.deadline_unix_ms, lease_expiry_of(leased.description));
    const value::Value* view_classifier = view.classifier;
    // A view that names no classifier is compared as a default value; the check is not skipped.
    const value::Value none;
    if (!RZ_TRY(same_classifier_identity(view_classifier ? *view_classifier : none, leased.description.classifier)))
        return invalid("view classifier differs from leased generation");

    // The page caps go into a copy. With 500 items allowed and 100 per page, the run sees 100,
    // while admission charges the untouched limits and leaves 400 for later pages. Capping limits
    // itself would end the sequence after one full page.
    snapshot_budget::Limits work = limits;
    work.max_items = std::min(work.max_items, owner.settings.max_items_per_page);
    work.max_output_bytes = std::min(work.max_output_bytes, kWindowPageOutputBytes);

    ProjectionPage page;
    if (operation == OperationId::mine) {
        page = RZ_TRY(run_policy(owner, *leased.snapshot, request, work, cancel, position));
    } else {
        // Projections never see the view's attachments.
        snapshot_projection::ProjectionRequest projection(*request.document, RZ_TRY(request.checked(&WindowMembers::operation)),
                                                          projection_of(operation));
        projection.view.clear_attachments();
        page = RZ_TRY(project_snapshot(*leased.snapshot, projection, work, cancel, position));
    }
    // Admission gets limits, not work, because the cursor must record the request's remaining
    // budget and not the caps of a single page.
    return admit_projection_page(owner, *request.document, context, limits, std::move(page), reservation);
}

// Renders a list of context windows, each against the leased snapshot of its own session. The
// handles are borrowed and checked again on every page, since a resumed cursor comes back through
// here with the same request, so a lease that cannot be borrowed any more stops the sequence.
OperationOutcome run_hydration(SnapshotOwner& owner, const WindowRequest& request, const snapshot_budget::CallContext& context,
                               const status::CancellationToken& cancel, snapshot_budget::Limits& limits,
                               std::uint64_t position, AdmittedBytes& reservation) {
    RZ_TRY(request.reached(&WindowMembers::handles));
    const value::Value* windows = RZ_TRY(request.checked(&WindowMembers::windows_json));

    std::unordered_map<std::string, SnapshotHandle> sessions;
    for (const HydrationHandle& element : request.handles) {
        const value::Value* handle = RZ_TRY(codec::checked(kHydrationHandle, element, &HydrationHandle::handle));
        const LeasedSnapshot leased = RZ_TRY(borrow_leased_snapshot(owner, *handle, context, limits.deadline_unix_ms));
        // Repeated for each handle, this leaves the deadline at the earliest lease expiry among
        // them.
        limits.deadline_unix_ms = std::min(limits.deadline_unix_ms, lease_expiry_of(leased.description));
        const std::string_view session = RZ_TRY(codec::checked(kHydrationHandle, element, &HydrationHandle::session_id));
        // Windows are later matched to snapshots by session id alone, so a handle must prove that
        // its snapshot really belongs to the session it names.
        if (!leased.snapshot->session_id || *leased.snapshot->session_id != session)
            return invalid("hydration session differs from handle");
        // Two handles for one session would make the choice of snapshot ambiguous, so the request
        // is refused even if both name the same snapshot. The map stores its own handle because
        // leased ends with this iteration and rendering starts only after the loop.
        if (!sessions.emplace(std::string(session), leased.snapshot).second)
            return invalid("duplicate hydration session");
    }

    const std::span<const value::Value> texts = windows->as_array();
    const std::uint64_t n = texts.size();
    // A position equal to n is valid and gives an empty, complete page. The same holds for an
    // empty list at position 0.
    if (position > n) return invalid("hydration cursor out of range");
    snapshot_budget::Limits work = limits;
    work.max_output_bytes = std::min(work.max_output_bytes, kWindowPageOutputBytes);
    // The item cap is applied by the loop and not through work.max_items, because each projection
    // below sees a single window and could not count the page's items.
    const std::uint64_t item_cap = std::min(limits.max_items, owner.settings.max_items_per_page);

    // Each window is hydrated on its own: the projection reads it as the only one given.
    snapshot_projection::ProjectionRequest one(*request.document, "hydrate",
                                               snapshot_projection::ProjectionOperationId::hydrate);
    std::vector<std::optional<snapshot_records::HydratedItemRecord>> items;
    std::uint64_t read_sum = 0;
    std::uint64_t event_sum = 0;
    std::uint64_t i = position;
    // Each pass that reaches the end pushes exactly one item and advances i by one, so
    // items.size() equals i - position. A break leaves i on the window that did not fit, and that
    // is where the next page starts.
    while (i < n && items.size() < item_cap) {
        RZ_TRY(status::check_request_live(cancel, limits.deadline_unix_ms));
        const value::Value& text = texts[i];
        if (!text.is_string()) return snapshot_budget::window_not_json_text_error();
        const std::string_view body = text.as_string();
        // The text is measured against the read budget before it is parsed. This check also keeps
        // the subtraction for an unknown session below from wrapping.
        if (body.size() > work.max_read_bytes) break;
        auto window = context::read_context_window(body);
        // A malformed window fails the whole request, unlike a window of an unknown session, which
        // only yields an empty result.
        if (!window) return invalid(std::move(window).error().message);
        std::optional<snapshot_records::HydratedItemRecord> item;
        const auto found = sessions.find(window->anchor.session_id);
        // No handle was given for this window's session. It still takes a place in the page, with
        // its index and no content, so results stay aligned with the input. Its text is charged as
        // read bytes, since no projection ran to report any.
        if (found == sessions.end()) {
            work.max_read_bytes -= body.size();
            read_sum = saturating_add(read_sum, body.size());
            item = snapshot_records::HydratedItemRecord{i, std::nullopt};
        } else {
            RZ_ASSERT(one.hydrate.has_value(), "a hydrate request reads its members");
            // The shared request is pointed at this one window, and the projection therefore
            // starts at cursor 0 whatever the window's index in the full list.
            one.hydrate->windows_json = std::span<const value::Value>(&text, 1);
            const ProjectionPage single = RZ_TRY(project_snapshot(*found->second, one, work, cancel, 0));
            // A window is rendered whole or not at all: a partial rendering is dropped and the
            // page ends before it.
            if (!single.complete) break;
            work.max_read_bytes = saturating_sub(work.max_read_bytes, single.read_bytes);
            work.max_events = saturating_sub(work.max_events, single.events);
            read_sum = saturating_add(read_sum, single.read_bytes);
            event_sum = saturating_add(event_sum, single.events);
            // If the reply holds no rendered window, item stays empty; it is measured as JSON null
            // below and still pushed, so the alignment with the input holds.
            const auto* rendered = single.data.get<snapshot_records::HydratedData>();
            if (rendered != nullptr && !rendered->windows.empty()) item = rendered->windows.front();
            // The window was rendered as the only one given: its index is the request's.
            if (item) item->input_index = i;
        }
        const std::uint64_t length =
            item ? snapshot_records::measure_reply(*item) : value::measure_json_value(value::Value::null());
        // The margin is kept free beyond the items. With 1000 bytes left and a margin of 100, for
        // example, an item of 900 is accepted and one of 901 ends the page. Because length never
        // exceeds what is left, the subtraction that follows cannot wrap.
        if (length > saturating_sub(work.max_output_bytes, kHydrationMarginBytes)) break;
        work.max_output_bytes -= length;
        items.push_back(std::move(item));
        ++i;
    }

    ProjectionPage page;
    // Counted before the items are moved into the page data, as the vector's size cannot be relied
    // on afterwards.
    const std::uint64_t count = items.size();
    page.data = snapshot_records::HydratedData{std::move(items)};
    // Some progress is required. If not even the first window fitted, i equals position and the
    // page comes back incomplete without a cursor; otherwise a client could resume at the same
    // place forever. With 7 windows, a start at 2 and 3 results, i is 5, so the page is resumable
    // and the next one starts at index 5.
    page.resumable = i < n && i > position;
    page.position = i;
    if (i < n) page.reason = "hydration work incomplete";
    page.read_bytes = read_sum;
    page.events = event_sum;
    page.items = count;
    page.complete = i == n;
    return admit_projection_page(owner, *request.document, context, limits, std::move(page), reservation);
}

}  // namespace

// The common path of fresh and resumed pages. A fresh call passes position 0 and an empty
// reservation; a resumed one passes the recorded position, the remaining limits and the bytes of
// the consumed cursor. limits is changed in place, and what remains after the page is what a new
// cursor stores.
OperationOutcome run_window_operation(SnapshotOwner& owner, OperationId operation, const WindowRequest& request,
                                      const snapshot_budget::CallContext& context,
                                      const status::CancellationToken& cancel, snapshot_budget::Limits& limits,
                                      std::uint64_t position, AdmittedBytes& reservation) {
    RZ_TRY(status::check_request_live(cancel, limits.deadline_unix_ms));
    // This cap is applied to limits itself, so it bounds the output of the whole sequence, whereas
    // kWindowPageOutputBytes bounds one page. Applying it again on resume can only lower the
    // remaining budget.
    limits.max_output_bytes = std::min(limits.max_output_bytes, owner.settings.max_projection_bytes);
    RZ_TRY(request.reached(&WindowMembers::operation));
    if (operation == OperationId::hydrate)
        return run_hydration(owner, request, context, cancel, limits, position, reservation);
    return run_view_operation(owner, operation, request, context, cancel, limits, position, reservation);
}

// ---- The handlers ----

namespace {

// Starts an operation from its first window. The limits are a local value because running the page
// lowers them.
OperationOutcome start_window_operation(SnapshotOwner& owner, OperationId operation, const WindowRequest& request,
                                        const snapshot_budget::CallContext& context,
                                        const status::CancellationToken& cancel) {
    snapshot_budget::Limits limits = RZ_TRY(request.checked(&WindowMembers::limits));
    // A zero-byte reservation lets a fresh page use the same admission code as a resumed one:
    // nothing can be taken from it, so the full cost of a cursor is newly admitted. The lambda
    // ends the lock before the operation runs, which matters because admit_projection_page takes
    // the same lock.
    AdmittedBytes reservation = [&] {
        StateLock state = lock_snapshot_state(owner);
        return AdmittedBytes::admit(owner.state, *state, 0);
    }();
    auto done = run_window_operation(owner, operation, request, context, cancel, limits, 0, reservation);
    reservation.release();
    return done;
}

}  // namespace

// This handler and the four after it differ only in the operation id they pass on. None of them
// touches the usage counters.
OperationOutcome run_mine(SnapshotOwner& owner, const WindowRequest& request, const snapshot_budget::CallContext& context,
                          const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage) {
    (void)usage;
    return start_window_operation(owner, OperationId::mine, request, context, cancel);
}
OperationOutcome run_capture(SnapshotOwner& owner, const WindowRequest& request, const snapshot_budget::CallContext& context,
                             const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage) {
    (void)usage;
    return start_window_operation(owner, OperationId::capture, request, context, cancel);
}
OperationOutcome run_hydrate(SnapshotOwner& owner, const WindowRequest& request, const snapshot_budget::CallContext& context,
                             const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage) {
    (void)usage;
    return start_window_operation(owner, OperationId::hydrate, request, context, cancel);
}
OperationOutcome run_activity_probe(SnapshotOwner& owner, const WindowRequest& request,
                                    const snapshot_budget::CallContext& context,
                                    const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage) {
    (void)usage;
    return start_window_operation(owner, OperationId::activity_probe, request, context, cancel);
}
OperationOutcome run_window_query(SnapshotOwner& owner, const WindowRequest& request, const snapshot_budget::CallContext& context,
                                  const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage) {
    (void)usage;
    return start_window_operation(owner, OperationId::query, request, context, cancel);
}

// ---- Resume ----

std::optional<bool> projection_cursor_binding_differs(SnapshotState& state, std::string_view token,
                                                      std::string_view registry_generation,
                                                      std::string_view admission) {
    // The caller must already hold the state lock, as this takes none. An empty result means there
    // is no such cursor, which is distinct from false, a cursor whose generation and admission
    // both match. The claimant is not compared here; resume_projection_cursor does that.
    const ProjectionCursor* cursor = state.projection_cursors.find(token);
    if (cursor == nullptr) return std::nullopt;
    return cursor->registry_generation != registry_generation || cursor->admission != admission;
}

// Continues a stored cursor by taking it out of the table and running its request from the
// recorded position. An empty optional means the token names no projection cursor, while a refusal
// or a failed run comes back as an outcome. A token works once: further pages use the new token in
// the reply, and a run that fails does not put the old cursor back.
std::optional<OperationOutcome> resume_projection_cursor(SnapshotOwner& owner, std::string_view token,
                                                         const snapshot_budget::CallContext& context,
                                                         const status::CancellationToken& cancel,
                                                         snapshot_budget::OwnerCounters& usage) {
    (void)usage;
    // Both are declared outside the locked block because the operation runs after the lock is
    // released and still needs the record and its bytes.
    std::optional<ProjectionCursor> held;
    std::optional<AdmittedBytes> reservation;
    {
        StateLock state = lock_snapshot_state(owner);
        const ProjectionCursor* cursor = state->projection_cursors.find(token);
        if (cursor == nullptr) return std::nullopt;
        const std::string_view asking = context.claimant_if_present().value_or(std::string_view());
        // The claimant is checked before the cursor is taken, so a refused caller does not use up
        // the token of its owner. A caller without a claimant is compared as an empty string.
        if (asking != cursor->claimant)
            return OperationOutcome(snapshot_budget::claimant_refused_error("cursor claimant differs"));
        held = std::move(*state->projection_cursors.take(token));
        // The record's bytes stay admitted while it runs, and pay for the next cursor first.
        reservation.emplace(AdmittedBytes::admit(owner.state, *state, projection_cursor_bytes(*held)));
    }
    // The recorded request passed the dispatcher, which found its operation by its name.
    const WindowRequest request(held->request);
    // The operation is found again from the request's own name, as the cursor stores no operation
    // id.
    const OperationDescriptor* operation = find_operation(request.operation);
    RZ_ASSERT(operation != nullptr, "a projection cursor records a window operation");
    // held->limits is passed by reference and charged in place, so held must stay alive until the
    // run is over.
    auto done = run_window_operation(owner, operation->id, request, context, cancel, held->limits, held->position,
                                     *reservation);
    // Returns whatever the next cursor did not take over. When no new cursor was made, that is the
    // whole cost of the consumed record.
    reservation->release();
    return done;
}

}  // namespace rz::core::snapshot_service
