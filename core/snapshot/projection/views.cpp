// Applying a view's selectors in order, each narrowing the window by messages, events, the
// current turn or the last tool call, with every visited event charged.
#include "core/snapshot/projection/views.hpp"

#include <algorithm>
#include <variant>

#include "core/toolcall/lowering.hpp"
#include "core/toolcall/names.hpp"

namespace rz::core::snapshot_projection {

namespace {

// Narrows a window of event indexes, end exclusive, by running a view's selectors one after
// another, each starting from the window the previous one left. Message selectors scan backwards
// one event at a time, paying for each before reading it; tool selectors search turn by turn from
// the newest. Both searches return an optional index, and the selector decides what a missing
// match means. Any failed charge, check or unsupported selector ends the whole selection with an
// error.
bool is_message(const model::TranscriptEvent& event, bool queued_commands) {
    switch (model::kind_of(event)) {
        case model::EventKind::user:
        case model::EventKind::assistant: return true;
        case model::EventKind::attachment:
            return queued_commands &&
                   std::holds_alternative<model::QueuedCommand>(std::get<model::AttachmentEntry>(event).detail);
        default: return false;
    }
}

// The index of the wanted-th message from the end of the window, each visited event charged.
Result<std::optional<std::uint64_t>> find_message(ProjectionContext& ctx, Window w, std::uint64_t wanted,
                                                          bool queued_commands) {
    std::uint64_t counted = 0;
    for (std::uint64_t i = w.end; i > w.start;) {
        --i;
        RZ_TRY(snapshot_activity::admit_window_events(ctx.budget, i, i + 1));
        // The counter moves only on messages and is at least 1 when compared, so a `wanted` of 0
        // would never match; the caller handles that count itself.
        if (is_message(ctx.event(i), queued_commands) && ++counted == wanted) return std::optional<std::uint64_t>(i);
    }
    return std::optional<std::uint64_t>();
}

// The last event of the window that made a call matching the spec (and, when `file` is a
// text, one of whose paths contains it), newest turn first.
Result<std::optional<std::uint64_t>> find_tool_event(ProjectionContext& ctx, Window w, std::string_view name,
                                                             const std::optional<std::string_view>& file) {
    // Needs a non-empty window, since `w.end - 1` is looked up; the caller returns early for an
    // empty one.
    const std::uint64_t first = turn_of(ctx, w.start);
    const std::uint64_t last = turn_of(ctx, w.end - 1);
    for (std::uint64_t t = last + 1; t > first;) {
        --t;
        // Projected for its charges; the turn's own tool uses carry their event index.
        RZ_TRY(match_turn_tool_uses(ctx, t, name));
        const auto& turn = snapshot_turn(ctx, t);
        for (std::uint64_t j = turn.end_event; j > turn.first_event;) {
            --j;
            // The first and last turns may reach beyond the window, so their outside events are
            // skipped here.
            if (j < w.start || j >= w.end) continue;
            const auto kind = model::kind_of(ctx.event(j));
            if (kind == model::EventKind::mode || kind == model::EventKind::other) continue;
            for (const auto& use : turn.tool_uses.items()) {
                if (use->event_index != j) continue;
                if (!toolcall::match_tool_name(toolcall::tool_call_name(use->call), name)) continue;
                // A call without any paths is passed over when a file is given, because `none_of`
                // is true for an empty list.
                if (file) {
                    const auto paths = toolcall::call_file_paths(use->call);
                    if (std::none_of(paths.begin(), paths.end(),
                                     [&](std::string_view p) { return p.find(*file) != std::string_view::npos; }))
                        continue;
                }
                return std::optional<std::uint64_t>(j);
            }
        }
    }
    return std::optional<std::uint64_t>();
}

Result<Window> apply_selector(ProjectionContext& ctx, const ViewSelector& selector, Window w) {
    const std::string_view kind = RZ_TRY(codec::checked(kViewSelector, selector, &ViewSelector::kind));
    if (kind == "prior") {
        const auto found = RZ_TRY(find_message(ctx, w, 1, false));
        // Ends the window just before its last user or assistant message, dropping that message
        // and all after it. Queued commands do not count here, unlike in "recent_messages".
        // Without a message the window becomes empty.
        w.end = found ? *found : w.start;
    } else if (kind == "recent_messages") {
        const std::uint64_t count = RZ_TRY(codec::checked(kViewSelector, selector, &ViewSelector::count));
        if (count == 0) return Window{w.end, w.end};
        const auto found = RZ_TRY(find_message(ctx, w, count, true));
        // With fewer messages than asked for, the window stays as it was.
        if (found) w.start = *found;
    } else if (kind == "current_turn") {
        // The maximum keeps the start from moving back when the turn began before the window.
        if (w.start < w.end) w.start = std::max(w.start, snapshot_turn(ctx, turn_of(ctx, w.end - 1)).first_event);
    } else if (kind == "recent_events") {
        const std::uint64_t count = RZ_TRY(codec::checked(kViewSelector, selector, &ViewSelector::count));
        // For a window 10 to 50, a count of 5 gives start 45. A count of 60 would wrap in the
        // subtraction, so it yields 0, which the maximum raises to 10.
        w.start = std::max(w.start, w.end > count ? w.end - count : 0);
    } else if (kind == "event_range") {
        const std::uint64_t from = RZ_TRY(codec::checked(kViewSelector, selector, &ViewSelector::start));
        const std::uint64_t stop = RZ_TRY(codec::checked(kViewSelector, selector, &ViewSelector::stop));
        const std::uint64_t length = w.end - w.start;
        // Both bounds are offsets from the window's start, clamped to its length. For a window 10
        // to 50, offsets 5 and 100 give 15 to 50; offsets 8 and 3 give the empty window 18 to 18.
        const std::uint64_t s = std::min(from, length);
        const std::uint64_t e = std::max(std::min(stop, length), s);
        w = Window{w.start + s, w.start + e};
    } else if (kind == "after_last_tool" || kind == "before_last_tool") {
        const bool after = kind == "after_last_tool";
        const std::string_view name = RZ_TRY(codec::checked(kViewSelector, selector, &ViewSelector::name));
        const std::optional<std::string_view> file = selector.file;
        if (w.start >= w.end) {
            if (after) w.end = w.start;
            return w;
        }
        const auto found = RZ_TRY(find_tool_event(ctx, w, name, file));
        if (found) {
            if (after) {
                // The matching event is left out either way: a match at 20 in 10 to 50 gives 21 to
                // 50 after it, or 10 to 20 before it.
                w.start = *found + 1;
            } else {
                w.end = *found;
            }
        } else if (after) {
            // Without a match nothing comes after the tool, so the window is emptied, whereas
            // "before_last_tool" keeps it whole.
            w.end = w.start;
        }
    } else {
        return Error::invalid_request("unsupported selector " + std::string(kind));
    }
    return w;
}

}  // namespace

Result<Window> select_view_events(ProjectionContext& ctx, const ProjectionView& view) {
    RZ_TRY(codec::reached(kProjectionView, view, &ProjectionView::view));
    const auto attachments = RZ_TRY(codec::checked(kProjectionView, view, &ProjectionView::attachments));
    // Refused before any selector is read, so no event is charged for such a view.
    if (!attachments.empty()) return Error::invalid_request("attachments require host snapshot composition");
    RZ_TRY(codec::reached(kProjectionView, view, &ProjectionView::selectors));
    Window w{0, ctx.event_count()};
    for (const ViewSelector& selector : view.selectors) {
        RZ_TRY(ctx.live());
        // Order matters: "recent_events" followed by "prior" looks for the message only among
        // those recent events.
        w = RZ_TRY(apply_selector(ctx, selector, w));
    }
    return w;
}

}  // namespace rz::core::snapshot_projection
