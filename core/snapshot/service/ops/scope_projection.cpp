/*
 * Checks an in-process capture or hydration request member by member against the snapshot schema,
 * then projects it over one leased snapshot. run_scope_projection visits the request variant, and
 * the check_request and projection_of overloads let one generic lambda serve both alternatives.
 * The check comes first, so a request that does not match returns its error before the snapshot's
 * rows are read.
 */
#include "core/snapshot/service/ops/scope_projection.hpp"

#include "core/snapshot/protocol/arguments.hpp"
#include "core/snapshot/service/ops/window.hpp"

namespace rz::core::snapshot_service {

using snapshot_projection::ProjectionRequest;
using snapshot_projection::ProjectionView;
using status::Result;
using value::Value;

namespace {

// The scope's view selects the whole snapshot.
const Value& no_selectors() {
    // Static, so a view that refers to this array instead of copying it stays valid after the call
    // returns.
    static const Value empty = Value::array({});
    return empty;
}

// Every member but the constants (`schema`, `id`, `operation`) checked against its schema;
// the request is one of its definition with exactly its required members, so it matches
// when each member does.
Result<support::Unit> check_head(const ScopeRequestHead& head, std::string_view definition) {
    RZ_TRY(snapshot_protocol::validate_request_member(Value::from_u64(head.deadline_unix_ms), definition,
                                                      "deadline_unix_ms"));
    return snapshot_protocol::validate_request_member(snapshot_budget::write_scan_limits(head.limits), definition,
                                                      "limits");
}

Result<support::Unit> check_request(const ScopeCapture& c) {
    using snapshot_protocol::validate_request_member;
    RZ_TRY(check_head(c.head, "Capture"));
    // The view's selectors and attachments are empty arrays, which the view always allows.
    RZ_TRY(validate_request_member(c.handle, "View", "handle"));
    // The handle and classifier are checked under "View" because in the full request they sit
    // inside the view, while the anchors and counts belong to "Capture" itself.
    RZ_TRY(validate_request_member(c.classifier, "View", "classifier"));
    RZ_TRY(validate_request_member(c.anchors, "Capture", "anchors"));
    RZ_TRY(validate_request_member(Value::from_u64(c.before), "Capture", "before"));
    RZ_TRY(validate_request_member(Value::from_u64(c.after), "Capture", "after"));
    return validate_request_member(Value::from_u64(c.preview_chars), "Capture", "preview_chars");
}

Result<support::Unit> check_request(const ScopeHydration& h) {
    using snapshot_protocol::validate_request_member;
    RZ_TRY(check_head(h.head, "Hydrate"));
    // One session handle, which the handles array always allows.
    RZ_TRY(validate_request_member(Value::string(h.session_id), "SessionHandle", "session_id"));
    RZ_TRY(validate_request_member(h.handle, "SessionHandle", "handle"));
    RZ_TRY(validate_request_member(h.windows_json, "Hydrate", "windows_json"));
    return validate_request_member(h.render, "Hydrate", "render");
}

ProjectionRequest projection_of(const ScopeCapture& c) {
    ProjectionRequest request("capture", ProjectionView::of_selectors(no_selectors()));
    // The counts go in as the same integers check_request just validated, so no range is tested
    // again here.
    request.capture.emplace(c.anchors, c.before, c.after, c.preview_chars);
    return request;
}

ProjectionRequest projection_of(const ScopeHydration& h) {
    // A hydration reads no view.
    ProjectionRequest request("hydrate", ProjectionView::of_selectors(no_selectors()));
    request.hydrate.emplace(h.windows_json, h.render);
    return request;
}

}  // namespace

snapshot_projection::ProjectionOutcome run_scope_projection(const Snapshot& snapshot, const ScopeProjection& request,
                                                           const snapshot_budget::Limits& limits,
                                                           const status::CancellationToken& cancel) {
    return std::visit(
        [&](const auto& r) -> snapshot_projection::ProjectionOutcome {
            // The two zeros report that no work was done, so the caller has nothing to deduct for
            // a refused request.
            if (auto valid = check_request(r); !valid) return {std::move(valid).error(), 0, 0};
            const SnapshotRows rows = snapshot_rows(snapshot);
            // A snapshot without a session id gives window_bodies an empty text, so the projection
            // still runs.
            const std::string_view session =
                snapshot.session_id ? std::string_view(*snapshot.session_id) : std::string_view();
            // The 0 starts the projection at its first item; a scope makes one call here and keeps
            // no position between calls.
            return snapshot_projection::run_projection_operation(rows.chunks, snapshot.activity, projection_of(r),
                                                                 limits, cancel, 0, window_bodies(session));
        },
        request);
}

}  // namespace rz::core::snapshot_service
