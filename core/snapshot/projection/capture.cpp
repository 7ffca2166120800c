// Capturing context windows around anchor events a page at a time, and hydrating context
// texts back into rendered turns once each ref resolves to an event the snapshot holds.
#include "core/snapshot/projection/capture.hpp"

#include <algorithm>

#include "core/context/record.hpp"
#include "core/context/window.hpp"
#include "core/render/tool_text.hpp"
#include "core/snapshot/budget/errors.hpp"
#include "core/snapshot/projection/native_queries.hpp"
#include "core/snapshot/projection/pages.hpp"
#include "core/snapshot/projection/views.hpp"
#include "core/snapshot/records/reply_data.hpp"
#include "core/support/accounting.hpp"

namespace rz::core::snapshot_projection {

namespace {

// Each entry point turns its cursor into a slice of its inputs, works through the slice in order
// and passes the results on with the end position and whether inputs remain. Capturing fixes the
// view's event window once, then turns each anchor into a range of turns, cuts those to the window
// and writes one text. Hydrating parses a text, resolves its turns and renders them from the
// snapshot. Both work against the budget in ctx, so earlier items leave less for later ones. An
// error ends the page without a reply; a ref that does not resolve only leaves that item's
// rendering empty.
std::uint64_t page_end(std::uint64_t cursor, std::uint64_t count, const snapshot_budget::Limits& limits) {
    // At cursor 10 with a page size of 5 and 12 inputs, this gives min(15, 12) = 12. The
    // saturating sum keeps a huge cursor from wrapping to a small end.
    return std::min(support::saturating_add(cursor, std::min(limits.max_items, kPageRecordLimit)), count);
}

// The part of a turn inside its window, with the calls made there, as the context turn is
// built from it: the window's projection, with the turn's times.
Result<activity::ActivityTurn> cut_turn(const query::TurnWindow& w) {
    auto projected = query::project_window(w);
    if (!projected) return Error::invalid_request(std::move(projected).error().message);
    activity::ActivityTurn out;
    out.index = projected->index;
    out.prompt = projected->prompt;
    out.events = projected->events;
    // The times are those of the whole turn, even when the window cuts off its first or last
    // events.
    out.started_at = w.turn->started_at;
    out.ended_at = w.turn->ended_at;
    out.tool_uses.reserve(projected->calls.size());
    for (const activity::ActivityToolUse* use : projected->calls) out.tool_uses.push_back(*use);
    return out;
}

// Checks the anchor before it projects any turn, so a bad anchor fails before that work. The turns
// around it are then projected, cut to the view and sorted into before, trigger and after.
Result<value::Value> capture_one(ProjectionContext& ctx, const CaptureAnchor& anchor_members, Window w,
                                         const CaptureMembers& request, std::string_view session_id) {
    context::ContextRef anchor;
    anchor.session_id = std::string(RZ_TRY(codec::checked(kCaptureAnchor, anchor_members, &CaptureAnchor::session_id)));
    anchor.event_uuid = std::string(RZ_TRY(codec::checked(kCaptureAnchor, anchor_members, &CaptureAnchor::event_uuid)));
    if (anchor_members.tool_use_id) anchor.tool_use_id = std::string(*anchor_members.tool_use_id);
    if (anchor.session_id != session_id) return Error::invalid_request("capture anchor session mismatch");
    const auto index = snapshot_activity::event_index_of_uuid(*ctx.budget.activity, anchor.event_uuid);
    if (!index) return snapshot_budget::capture_anchor_not_found_error();
    // The window is half-open: an anchor at w.end is already outside.
    if (*index < w.start || *index >= w.end) return Error::invalid_request("capture anchor outside view");
    const std::uint64_t turn_count = ctx.budget.activity->turns->size();
    // With no turns there is nothing to look up; 0 then makes the range below empty, since its end
    // is capped at turn_count.
    const std::uint64_t anchor_turn = turn_count == 0 ? 0 : turn_of(ctx, *index);

    const std::uint64_t before = RZ_TRY(request.checked(&CaptureRequestMembers::before));
    const std::uint64_t after = RZ_TRY(request.checked(&CaptureRequestMembers::after));
    // Clamped by comparison because the numbers are unsigned: anchor turn 2 with before = 5 starts
    // at 0, not at a wrapped value. Anchor turn 7 with before = 2 starts at 5.
    const std::uint64_t from = anchor_turn > before ? anchor_turn - before : 0;
    // Exclusive end, hence the extra 1 for the anchor's own turn. Anchor turn 7 with after = 3
    // gives 11, cut to 9 if there are 9 turns. Both sums saturate because after comes from the
    // request.
    const std::uint64_t to = std::min(support::saturating_add(support::saturating_add(anchor_turn, after), 1), turn_count);

    std::vector<snapshot_activity::ViewTurn> projected;
    // Runs parallel to projected: cuts[k] is the part of projected[k] inside the view, as
    // half-open event offsets within the turn.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> cuts;
    for (std::uint64_t t = from; t < to; ++t) {
        const snapshot_activity::SnapshotTurn& turn = snapshot_turn(ctx, t);
        // A turn that only touches the window's edge shares no event with it and is left out, so
        // the range may yield fewer turns than were asked for.
        if (turn.end_event <= w.start || turn.first_event >= w.end) continue;
        projected.push_back(RZ_TRY(snapshot_activity::project_view_turn(ctx.budget, t)));
        // For a window [10, 20) and a turn holding events [8, 14), the cut is (2, 6): the turn's
        // first two events fall away.
        cuts.emplace_back(std::max(w.start, turn.first_event) - turn.first_event,
                          std::min(w.end, turn.end_event) - turn.first_event);
    }
    const std::uint64_t preview_chars = RZ_TRY(request.checked(&CaptureRequestMembers::preview_chars));
    // The largest signed 64-bit number; beyond it the cast to int64_t below would not keep the
    // value.
    if (preview_chars > 9'223'372'036'854'775'807ULL) return snapshot_budget::preview_chars_overflow_error();

    TurnSelection selection;
    // The selection points into projected, so it is filled only once projected has stopped
    // growing, as a reallocation would leave the pointers dangling. For the same reason projected
    // must outlive turns.
    for (std::size_t k = 0; k < projected.size(); ++k)
        selection.push_back(SelectedTurn{&projected[k], cuts[k].first, cuts[k].second});
    const QueryTurns turns(selection);
    context::ContextWindow window;
    window.anchor = std::move(anchor);
    window.fidelity = context::ContextFidelity::full;
    window.preview_chars = static_cast<std::int64_t>(preview_chars);
    window.has_preview_schema = true;
    const render::Budgets budget{preview_chars, preview_chars};
    for (std::size_t k = 0; k < selection.size(); ++k) {
        // Windows, selection and projected are read with the same k, so the three must keep the
        // same order.
        const activity::ActivityTurn cut = RZ_TRY(cut_turn(turns.selection().windows[k]));
        auto built = context::build_context_turn(cut, budget);
        if (!built) return Error::invalid_request(std::move(built).error().message);
        const std::uint64_t index = projected[k].index;
        // The loop runs in ascending turn order, so before and after both end up oldest first.
        if (index < anchor_turn) {
            window.before.push_back(std::move(built).value());
        } else if (index == anchor_turn) {
            window.trigger = std::move(built).value();
        } else {
            window.after.push_back(std::move(built).value());
        }
    }
    // The tighter of the reply limit and the fixed window bound applies to each text alone; the
    // page as a whole is held to the reply limit when the reply is finished.
    auto text = context::write_context_window(window, std::min(ctx.limits.max_output_bytes, kCaptureWindowBound));
    if (!text) return snapshot_budget::output_limit_error_value(std::move(text).error().message);
    return value::Value::string(*text);
}

// The snapshot turn the context turn refers to: its first ref fixes it, every ref must be
// an event of this session the snapshot knows.
std::optional<std::uint64_t> resolve_turn(const ProjectionContext& ctx, const context::ContextTurn& turn,
                                          std::string_view session_id) {
    if (turn.refs.empty()) return std::nullopt;
    std::optional<std::uint64_t> fixed;
    for (const context::ContextRef& ref : turn.refs) {
        if (ref.session_id != session_id) return std::nullopt;
        const auto index = snapshot_activity::event_index_of_uuid(*ctx.budget.activity, ref.event_uuid);
        if (!index) return std::nullopt;
        if (!fixed) {
            fixed = snapshot_activity::turn_of_event_index(*ctx.budget.activity, *index);
            // The turn number is later used to project the turn, so one past the snapshot's turns
            // counts as unresolved.
            if (!fixed || *fixed >= ctx.budget.activity->turns->size()) return std::nullopt;
        }
    }
    return fixed;
}

// Works in two passes: every turn of the window is resolved before one is rendered, so a single
// unresolved turn costs no projection. An empty optional means that a turn did not resolve; an
// empty string means that all did but gave no text.
Result<std::optional<std::string>> hydrate_one(ProjectionContext& ctx, const context::ContextWindow& window,
                                                       const RenderBudgets& budgets, std::string_view session_id) {
    struct Resolved {
        std::uint64_t turn;
        // Points into the caller's budgets, which must stay alive until the rendering pass ends.
        const render::Budgets* budget;
    };
    std::vector<Resolved> resolved;
    const auto walk = [&](const context::ContextTurn& turn, const render::Budgets& budget) {
        const auto t = resolve_turn(ctx, turn, session_id);
        if (!t) return false;
        resolved.push_back({*t, &budget});
        return true;
    };
    for (const auto& turn : window.before)
        if (!walk(turn, budgets.before)) return std::optional<std::string>();
    if (window.trigger && !walk(*window.trigger, budgets.trigger)) return std::optional<std::string>();
    for (const auto& turn : window.after)
        if (!walk(turn, budgets.after)) return std::optional<std::string>();

    std::string out;
    bool first = true;
    for (const Resolved& r : resolved) {
        const snapshot_activity::ViewTurn turn = RZ_TRY(snapshot_activity::project_view_turn(ctx.budget, r.turn));
        std::vector<const toolcall::ToolCall*> calls;
        calls.reserve(turn.tool_uses.size());
        for (const auto& use : turn.tool_uses) calls.push_back(&use.call);
        // Rendered from the snapshot's whole turn; the texts stored in the window are not used.
        const std::string text = render::render_view_turn_text({turn.prompt, turn.events, calls}, *r.budget, true);
        if (text.empty()) continue;
        // The separator goes only between turns that gave text: "A", "" and "B" become A and B
        // with one blank line between them.
        if (!first) out += "\n\n";
        out += text;
        first = false;
    }
    return std::optional<std::string>(std::move(out));
}

}  // namespace

ReplyResult capture_windows(ProjectionContext& ctx, const ProjectionView& view, const CaptureMembers& request,
                            std::uint64_t cursor, std::string_view session_id) {
    const Window w = RZ_TRY(select_view_events(ctx, view));
    RZ_TRY(request.reached(&CaptureRequestMembers::anchors));
    const std::vector<CaptureAnchor>& anchors = request.anchors;
    // A cursor equal to the count is accepted and gives an empty last page.
    if (cursor > anchors.size()) return Error::invalid_request("capture cursor out of range");
    const std::uint64_t last = page_end(cursor, anchors.size(), ctx.limits);
    std::vector<value::Value> windows;
    for (std::uint64_t k = cursor; k < last; ++k)
        windows.push_back(RZ_TRY(capture_one(ctx, anchors[k], w, request, session_id)));
    return finish_projection_reply(snapshot_records::CapturedData{std::move(windows)},
                                   ctx.limits.max_output_bytes, last < anchors.size(), last);
}

ReplyResult hydrate_windows(ProjectionContext& ctx, const HydrateMembers& request, std::uint64_t cursor,
                            std::string_view session_id) {
    const std::span<const value::Value> texts = RZ_TRY(request.checked(&HydrateRequestMembers::windows_json));
    if (cursor > texts.size()) return Error::invalid_request("hydration cursor out of range");
    const std::uint64_t last = page_end(cursor, texts.size(), ctx.limits);
    const RenderBudgets budgets = RZ_TRY(request.budgets());
    std::vector<std::optional<snapshot_records::HydratedItemRecord>> items;
    for (std::uint64_t k = cursor; k < last; ++k) {
        RZ_TRY(ctx.live());
        if (!texts[k].is_string()) return snapshot_budget::window_not_json_text_error();
        const std::string_view text = texts[k].as_string();
        // Bytes already read may exceed the maximum; the comparison makes the room 0 then, where a
        // plain subtraction would wrap to a huge number.
        const std::uint64_t room =
            ctx.budget.max_read_bytes > ctx.budget.read_bytes ? ctx.budget.max_read_bytes - ctx.budget.read_bytes : 0;
        if (text.size() > room) return Error{"read_limit", status::ErrorKind::incomplete};
        // Charged before parsing, so a text that turns out malformed has still used up its bytes.
        // With 30 bytes of room, a text of 30 passes and one of 31 ends the page.
        ctx.budget.read_bytes += text.size();
        auto window = context::read_context_window(text);
        if (!window) return Error::invalid_request(std::move(window).error().message);
        // A foreign session in the anchor fails the whole request, while one in a turn's refs only
        // leaves the item without a rendering.
        if (window->anchor.session_id != session_id) return Error::invalid_request("hydration window session mismatch");
        std::optional<std::string> rendered = RZ_TRY(hydrate_one(ctx, *window, budgets, session_id));
        // k counts from the start of the whole input list, not of the page: the first item of a
        // page at cursor 5 has index 5.
        items.emplace_back(snapshot_records::HydratedItemRecord{k, std::move(rendered)});
    }
    return finish_projection_reply(snapshot_records::HydratedData{std::move(items)},
                                   ctx.limits.max_output_bytes, last < texts.size(), last);
}

}  // namespace rz::core::snapshot_projection
