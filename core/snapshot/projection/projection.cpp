// A fresh projection context, the output-bounded reply every projection ends with, the
// member readers with their uniform texts, and the turns a window spans.
#include "core/snapshot/projection/projection.hpp"

#include <algorithm>
#include <cmath>

#include "core/snapshot/budget/readers.hpp"
#include "core/snapshot/records/encode.hpp"
#include "core/snapshot/records/reply_data.hpp"
#include "core/support/assert.hpp"
#include "core/toolcall/names.hpp"
#include "core/toolcall/turn_match.hpp"

namespace rz::core::snapshot_projection {

// The context borrows the chunks and the activity, so both must outlive it. The deadline is stored
// in `budget` and in `limits`, and the two must agree: live() combines the token of the first with
// the deadline of the second.
ProjectionContext new_projection_context(std::span<const snapshot_activity::RowChunk> chunks,
                                         const snapshot_activity::SnapshotActivity& activity,
                                         const snapshot_budget::Limits& limits, status::CancellationToken token) {
    ProjectionContext ctx;
    ctx.budget.chunks = chunks;
    ctx.budget.activity = &activity;
    ctx.budget.max_read_bytes = limits.max_read_bytes;
    ctx.budget.max_events = limits.max_events;
    ctx.budget.cancellation = std::move(token);
    ctx.budget.deadline_unix_ms = limits.deadline_unix_ms;
    ctx.limits = limits;
    return ctx;
}

// ---- Replies ----

Error projection_output_limit_error() {
    return Error::output_limit("projection exceeds serialized output limit");
}

// Whatever makes the bounded write fail, the caller gets the one output-limit error, so records
// and whole replies are refused with the same text.
Result<std::string> check_projection_output_limit(const value::Value& v, std::uint64_t bound) {
    snapshot_records::RecordBudget budget{"projection", bound, false};
    auto text = snapshot_records::write_value_record(v, budget);
    if (!text) return projection_output_limit_error();
    return std::move(text).value();
}

// Leaves bytes_read and events_read at 0 for run_projection_operation to fill in. `more_items`
// alone decides the flag, the reason and `complete`, so a page with more to come is never marked
// complete.
ReplyResult finish_projection_reply(snapshot_records::ProjectionData payload, std::uint64_t bound, bool more_items,
                                    std::uint64_t next_cursor) {
    const snapshot_records::RecordBudget budget{"projection", bound, false};
    // Measures the payload through a reference without consuming it, because it is moved into the
    // reply only after its size is accepted.
    const auto measured = snapshot_records::measure_bounded(
        budget, [&](auto& w) { return snapshot_records::write_projection_data(w, payload); });
    if (!measured) return projection_output_limit_error();
    ProjectionReply reply;
    // Must be counted before the payload is moved away below.
    reply.item_count = snapshot_records::projection_data_items(payload);
    reply.stopped_at_item_limit = more_items;
    reply.next_cursor = next_cursor;
    if (more_items) reply.reason = "item_limit";
    reply.complete = !more_items;
    reply.payload = std::move(payload);
    return reply;
}

ReplyResult scalar_reply(value::Value v, const snapshot_budget::Limits& limits) {
    return finish_projection_reply(snapshot_records::ScalarData{std::move(v)}, limits.max_output_bytes, false, 0);
}

// ---- Member readers ----

namespace {

// Joins the three parts around the member name, giving "missing cursor" or "cursor must be a
// count" for a member called cursor.
Error named(std::string_view pattern_before, std::string_view name, std::string_view after) {
    std::string message(pattern_before);
    message += name;
    message += after;
    return Error::invalid_request(std::move(message));
}

}  // namespace

// Integers may arrive signed or unsigned: a signed 7 reads as 7 and a signed -1 gives nothing.
// Other kinds give nothing either, so a floating-point value is refused even when it is whole.
std::optional<std::uint64_t> read_count(const value::Value& v) {
    switch (v.kind()) {
        case value::Kind::u64: return v.as_u64();
        case value::Kind::i64:
            if (v.as_i64() < 0) return std::nullopt;
            return static_cast<std::uint64_t>(v.as_i64());
        default: return std::nullopt;
    }
}

// A value that is not an object is reported as missing the member, not as having the wrong type.
// The pointer returned leads into `v` and lives no longer than it does.
Result<const value::Value*> require_member(const value::Value& v, std::string_view name) {
    const value::Value* member = v.is_object() ? v.find(name) : nullptr;
    if (member == nullptr) return named("missing ", name, "");
    return member;
}

// The view borrows the text held by `v`. An absent member and one of the wrong kind get different
// messages, as in the readers below.
Result<std::string_view> require_string_member(const value::Value& v, std::string_view name) {
    const value::Value* member = RZ_TRY(require_member(v, name));
    if (!member->is_string()) return named("", name, " must be a string");
    return member->as_string();
}

Result<std::uint64_t> require_count_member(const value::Value& v, std::string_view name) {
    const value::Value* member = RZ_TRY(require_member(v, name));
    const auto count = read_count(*member);
    if (!count) return named("", name, " must be a count");
    return *count;
}

// An empty array is accepted; the span refers to the elements inside `v`.
Result<std::span<const value::Value>> require_array_member(const value::Value& v, std::string_view name) {
    const value::Value* member = RZ_TRY(require_member(v, name));
    if (!member->is_array()) return named("", name, " must be an array");
    return member->as_array();
}

Result<std::vector<std::string_view>> require_string_array_member(const value::Value& v,
                                                                           std::string_view name) {
    const auto elements = RZ_TRY(require_array_member(v, name));
    return snapshot_budget::read_string_array_member(elements, name);
}

Result<bool> require_bool_member(const value::Value& v, std::string_view name) {
    const value::Value* member = RZ_TRY(require_member(v, name));
    if (!member->is_bool()) return named("", name, " must be boolean");
    return member->as_bool();
}

// ---- Turns of a window ----

const snapshot_activity::SnapshotTurn& snapshot_turn(const ProjectionContext& ctx, std::uint64_t t) {
    const auto& turns = *ctx.budget.activity->turns;
    RZ_ASSERT(t < turns.size(), "existing turn");
    return *turns[t];
}

// Callers must pass the index of an existing event. project_window_turns meets this by returning
// early on an empty window, before it looks up either end.
std::uint64_t turn_of(const ProjectionContext& ctx, std::uint64_t i) {
    const auto turn = snapshot_activity::turn_of_event_index(*ctx.budget.activity, i);
    RZ_ASSERT(turn.has_value() && *turn < ctx.budget.activity->turns->size(), "event turn");
    return *turn;
}

namespace {

// The snapshot's turns as turn tool matching reads them; the assembled turn keeps only the
// tool uses matching the spec.
struct TurnUse {
    // Borrowed from the snapshot's turn, which has to stay alive while the matching runs.
    const snapshot_activity::SnapshotToolUse* use;
    const toolcall::ToolCall& call() const { return use->call; }
    std::string_view tool_use_id() const { return use->id; }
    std::size_t event_index() const { return use->event_index; }
};

// Adapter through which toolcall::match_turn_tool_uses reads the snapshot: lookups go to the
// activity, while liveness checks and event reads go through the context and its budget.
struct TurnProjection {
    using Error = status::Error;
    using Turn = snapshot_activity::ViewTurn;
    // A reference, so that charges made during the matching land in the request's own counters.
    ProjectionContext& ctx;
    std::string_view spec;

    const snapshot_activity::SnapshotTurn& turn(std::size_t i) const { return snapshot_turn(ctx, i); }
    std::size_t turn_count() const { return ctx.budget.activity->turns->size(); }
    std::size_t turn_first_event(std::size_t i) const { return turn(i).first_event; }
    std::size_t turn_end_event(std::size_t i) const { return turn(i).end_event; }
    // Lists every tool use of the turn, matching or not, and charges nothing.
    std::vector<TurnUse> turn_tool_uses(std::size_t i) const {
        std::vector<TurnUse> out;
        for (const auto& use : turn(i).tool_uses.items()) out.push_back({use.get()});
        return out;
    }
    // Gives nothing for a call without a recorded result; an empty table is answered before a key
    // string is built.
    std::optional<std::size_t> result_event_index(std::string_view id) const {
        const auto& results = *ctx.budget.activity->tool_results;
        if (results.size() == 0) return std::nullopt;
        const auto* slot = results.find(std::string(id));
        if (slot == nullptr) return std::nullopt;
        return slot->value.event_index;
    }
    std::size_t max_events() const { return ctx.budget.max_events; }
    static Error invalid_request_error(std::string_view m) { return Error::invalid_request(std::string(m)); }
    static Error incomplete_error(std::string_view m) {
        // This is the kind that run_projection_operation turns into an incomplete reply instead of
        // a failure.
        return {std::string(m), status::ErrorKind::incomplete};
    }
    support::Status<Error> check_request_live() { return ctx.live(); }
    support::Status<Error> reference_window_event(std::size_t i) { return snapshot_activity::admit_event(ctx.budget, i); }
    // Charges the half-open range [a, b), whereas the function above charges a single event.
    support::Status<Error> read_window_events(std::size_t a, std::size_t b) {
        return snapshot_activity::admit_window_events(ctx.budget, a, b);
    }
    // Assembles the full turn first and then filters only its tool uses. The events stay as they
    // are, so a turn without a matching use is still returned, with an empty list.
    support::Result<Turn, Error> assemble_turn_activity(std::size_t i) {
        Turn view = RZ_TRY(snapshot_activity::assemble_turn_activity(ctx.budget, i));
        std::vector<snapshot_activity::ViewToolUse> kept;
        // Declared before the spec is expanded and alive until the return, so the expansion and
        // the name tests below run under the same registry.
        toolcall::ScopedToolRegistry pin(toolcall::current_tool_registry());
        const toolcall::NameSet names = toolcall::expand_tool_spec(spec);
        for (auto& use : view.tool_uses)
            if (toolcall::tool_name_in_set(toolcall::tool_call_name(use.call), names)) kept.push_back(std::move(use));
        view.tool_uses = std::move(kept);
        return view;
    }
};

}  // namespace

// The adapter lives only for this call and holds just the context reference and the view of the
// spec, so nothing carries over between turns except the charges in the context.
Result<snapshot_activity::ViewTurn> match_turn_tool_uses(ProjectionContext& ctx, std::uint64_t turn,
                                                                 std::string_view spec) {
    TurnProjection projection{ctx, spec};
    return toolcall::match_turn_tool_uses(projection, static_cast<std::size_t>(turn), spec);
}

// Projects whole turns even where the window covers only part of one; clip_view_turns does the
// cutting afterwards.
Result<std::vector<snapshot_activity::ViewTurn>> project_window_turns(ProjectionContext& ctx, Window w,
                                                                              std::optional<std::string_view> spec) {
    std::vector<snapshot_activity::ViewTurn> out;
    // Needed before `w.end - 1`, which would wrap around for a window ending at 0.
    if (w.start >= w.end) return out;
    const std::uint64_t first = turn_of(ctx, w.start);
    // The end is exclusive, so the last turn is the one holding event end - 1: for [10, 20) that
    // is event 19. The loop below therefore includes `last`.
    const std::uint64_t last = turn_of(ctx, w.end - 1);
    for (std::uint64_t t = first; t <= last; ++t) {
        // Tests whether a spec was given, not whether it has text: an empty spec still takes the
        // matching path.
        if (spec) {
            out.push_back(RZ_TRY(match_turn_tool_uses(ctx, t, *spec)));
        } else {
            out.push_back(RZ_TRY(snapshot_activity::project_view_turn(ctx.budget, t)));
        }
    }
    return out;
}

// Expects consecutive turns in snapshot order, as project_window_turns returns them, because
// positions are derived by adding up event counts. The selection points into `turns`, which must
// outlive it.
TurnSelection clip_view_turns(std::span<const snapshot_activity::ViewTurn> turns, Window w,
                              const snapshot_activity::SnapshotActivity& activity) {
    TurnSelection out;
    if (turns.empty()) return out;
    RZ_ASSERT(turns.front().index < activity.turns->size(), "existing turn");
    // Absolute index of the first turn's first event; base + covered is then where the current
    // turn begins. Signed, because the window may start before that point.
    const auto base = static_cast<std::int64_t>((*activity.turns)[turns.front().index]->first_event);
    std::int64_t covered = 0;
    for (const auto& turn : turns) {
        const auto n = static_cast<std::int64_t>(turn.events.size());
        // With base 100, turns of 5 and 4 events and the window [103, 107), the first turn gets lo
        // 3 and hi min(7, 5) = 5. For the second, covered is 5, so lo is max(-2, 0) = 0 and hi is
        // min(2, 4) = 2.
        const std::int64_t lo = std::max<std::int64_t>(static_cast<std::int64_t>(w.start) - (base + covered), 0);
        const std::int64_t hi = std::min<std::int64_t>(static_cast<std::int64_t>(w.end) - (base + covered), n);
        if (lo < hi) out.push_back({&turn, static_cast<std::uint64_t>(lo), static_cast<std::uint64_t>(hi)});
        // Advances for dropped turns too, or every later turn would be placed too early.
        covered += n;
    }
    return out;
}

}  // namespace rz::core::snapshot_projection
