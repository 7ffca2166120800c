// Running one projection operation under its liveness checks and limits, and the probe of
// a view's pending activity.
#include "core/snapshot/projection/operations.hpp"

#include "core/activity/waiting.hpp"
#include "core/snapshot/projection/views.hpp"
#include "core/snapshot/records/reply_data.hpp"
#include "core/support/assert.hpp"
#include "core/toolcall/registry.hpp"

namespace rz::core::snapshot_projection {

namespace {

// Takes the member still wrapped in its Result, so a malformed list becomes this function's own
// error and the caller unwraps both steps with one RZ_TRY.
Result<toolcall::NameSet> name_set_of(const Result<std::vector<std::string_view>>& names) {
    toolcall::NameSet out;
    for (std::string_view n : RZ_TRY(names)) out.emplace(n);
    return out;
}

}  // namespace

// Resolves the view to a window, charges that window, computes the waiting state over its events,
// and answers with one payload that has no further page.
ReplyResult probe_pending_activity(ProjectionContext& ctx, const ProjectionView& view,
                                   const ActivityProbeRequest& members) {
    const Window w = RZ_TRY(select_view_events(ctx, view));
    // The whole window is admitted before any of its events is referenced, so a request over its
    // limits ends here, and a malformed member is reported only once the window has been paid for.
    RZ_TRY(snapshot_activity::admit_window_events(ctx.budget, w.start, w.end));
    // The window's events are read where they lie, whichever chunks hold them.
    const std::vector<std::reference_wrapper<const model::TranscriptEvent>> events =
        snapshot_activity::collect_event_refs(ctx.budget.chunks, w.start, w.end);
    const toolcall::NameSet waiting_tools = RZ_TRY(name_set_of(members.checked(&ActivityProbeMembers::waiting_tools)));
    const toolcall::NameSet human_facing = RZ_TRY(name_set_of(members.checked(&ActivityProbeMembers::human_facing_tools)));
    const toolcall::ToolRegistryHandle registry = toolcall::current_tool_registry();
    const activity::WaitingState state = activity::compute_waiting_state(*registry, events, waiting_tools, human_facing);
    const std::string_view generation = RZ_TRY(members.checked(&ActivityProbeMembers::tool_registry_generation));
    // Waiting takes precedence over being mid-tool: with both flags set the reason is
    // "pending_activity", and "mid_tool" goes with waiting = false. The generation is the
    // request's own value passed back, not one read from the registry used above.
    snapshot_records::WaitingData waiting{
        state.is_waiting, state.is_waiting ? "pending_activity" : state.mid_tool ? "mid_tool" : "idle",
        std::string(generation)};
    return finish_projection_reply(std::move(waiting), ctx.limits.max_output_bytes, false, 0);
}

ProjectionOutcome run_projection_operation(std::span<const snapshot_activity::RowChunk> chunks,
                                           const snapshot_activity::SnapshotActivity& activity,
                                           const ProjectionRequest& request, const snapshot_budget::Limits& limits,
                                           const status::CancellationToken& token, std::uint64_t cursor,
                                           const ProjectionBodies& bodies) {
    ProjectionContext ctx = new_projection_context(chunks, activity, limits, token);
    // Reads the counters when called, so an outcome that carries an error still reports what the
    // body charged before it failed.
    const auto counted = [&ctx](ReplyResult reply) {
        return ProjectionOutcome{std::move(reply), ctx.budget.read_bytes, ctx.budget.admitted_events};
    };
    if (auto live = ctx.live(); !live) return ProjectionOutcome{std::move(live).error(), 0, 0};
    if (!request.operation_name) return counted(request.operation_name.error());
    const std::string_view operation = *request.operation_name;

    const auto run_body = [&](const ProjectionBody& body) -> ReplyResult {
        RZ_ASSERT(static_cast<bool>(body), "every projection operation has a body");
        return body(ctx, request, cursor);
    };
    // Holds a value only until the switch assigns one; each listed case overwrites it.
    ReplyResult reply = Error::invalid_request("");
    switch (request.id) {
        case ProjectionOperationId::query: reply = run_body(bodies.query); break;
        case ProjectionOperationId::capture: reply = run_body(bodies.capture); break;
        case ProjectionOperationId::hydrate: reply = run_body(bodies.hydrate); break;
        case ProjectionOperationId::activity_probe:
            RZ_ASSERT(request.probe.has_value(), "a probe request reads its members");
            reply = probe_pending_activity(ctx, request.view, *request.probe);
            break;
        case ProjectionOperationId::unsupported:
            reply = Error::invalid_request("unsupported projection operation " + std::string(operation));
            break;
    }

    // Checked again because the deadline or a cancellation may have come while the body ran; a
    // finished reply is then dropped in favour of the liveness error.
    if (auto live = ctx.live(); !live) return counted(std::move(live).error());
    if (!reply) {
        Error error = std::move(reply).error();
        // Only the incomplete kind turns into a reply; other kinds, such as invalid_request or
        // output_limit, stay errors.
        if (error.kind != status::ErrorKind::incomplete) return counted(std::move(error));
        // The cut reply has no payload, zero items and cursor 0, and leaves stopped_at_item_limit
        // false, which tells it apart from a page that ended at its item limit. `complete` must be
        // cleared by hand since it defaults to true.
        ProjectionReply cut;
        cut.reason = std::move(error.message);
        cut.complete = false;
        reply = std::move(cut);
    }
    // finish_projection_reply leaves both counters at 0, so they are filled in here, after the
    // last charge.
    reply->bytes_read = ctx.budget.read_bytes;
    reply->events_read = ctx.budget.admitted_events;
    return counted(std::move(reply));
}

}  // namespace rz::core::snapshot_projection
