// The turns a scope's anchors and look-around select, and their projection as turn records
// with each event's read and copy admitted before it is made.
#include "core/snapshot/service/ops/activity_window.hpp"

#include <algorithm>
#include <string>

#include "core/snapshot/activity/activity.hpp"
#include "core/snapshot/activity/view_turn.hpp"
#include "core/snapshot/protocol/arguments.hpp"
#include "core/snapshot/protocol/snapshot_schemas.hpp"
#include "core/snapshot/records/activity_views.hpp"
#include "core/snapshot/records/encode.hpp"
#include "core/snapshot/records/pages.hpp"
#include "core/snapshot/service/ops/owned_projection.hpp"
#include "core/snapshot/service/ops/window.hpp"
#include "core/support/accounting.hpp"

namespace rz::core::snapshot_service {

namespace {

namespace se = status;
namespace sa = snapshot_activity;
namespace sc = snapshot_records;
using support::saturating_add;
using support::saturating_mul;
using support::saturating_sub;
using value::Value;

// What the window holds for each event it admitted: the row it reads and its copy.
constexpr std::uint64_t kChargedEventHeldBytes = 2 * sa::kEventRowBytes;

se::Error activity_invalid(std::string message) { return se::Error::invalid_request(std::move(message)); }
// Used where the request is well formed but an item or read limit is too small for the window; an
// argument that cannot be right gets activity_invalid instead.
se::Error activity_incomplete(std::string message) { return {std::move(message), se::ErrorKind::incomplete}; }

// JSON equality in which object members may come in any order.
bool same_json(const Value& a, const Value& b) {
    // Values that are not both objects come here: two arrays are compared element by element in
    // order, and anything else, mixed kinds included, falls to plain equality.
    if (!a.is_object() || !b.is_object()) {
        if (!a.is_array() || !b.is_array()) return a == b;
        const auto x = a.as_array();
        const auto y = b.as_array();
        if (x.size() != y.size()) return false;
        for (std::size_t i = 0; i < x.size(); ++i)
            if (!same_json(x[i], y[i])) return false;
        return true;
    }
    // Only a's members are walked below, so the counts must agree first: {"id":1} against
    // {"id":1,"v":2} would otherwise pass.
    if (a.members().size() != b.members().size()) return false;
    for (const auto& m : a.members()) {
        const Value* other = b.find(m.key());
        if (other == nullptr || !same_json(m.value(), *other)) return false;
    }
    return true;
}

// Sums the stored sizes of the results the turn's tool uses have. A use without a recorded result
// adds nothing, and the sum saturates rather than wraps.
std::uint64_t turn_result_bytes(const sa::SnapshotActivity& activity, const sa::SnapshotTurn& turn) {
    std::uint64_t total = 0;
    for (const auto& use : turn.tool_uses.items()) {
        if (const auto* slot = activity.tool_results->find(use->id))
            total = saturating_add(total, saturating_add(slot->value.bytes, slot->value.content_bytes));
    }
    return total;
}

}  // namespace

se::Result<std::pair<std::uint64_t, std::uint64_t>> activity_window_turns(
    const Snapshot& snapshot, const Value* pinned_classifier, std::string_view classifier_json,
    std::optional<std::string_view> anchors_json, std::uint64_t lookback, std::uint64_t lookahead) {
    namespace sp = snapshot_protocol;
    const Value given = RZ_TRY(sp::read_json_argument(classifier_json, sp::SnapshotSchema::classifier));
    // A snapshot scope without a pinned classifier is refused in the same way as a differing one.
    if (pinned_classifier == nullptr || !same_json(given, *pinned_classifier))
        return activity_invalid("classifier differs from pinned generation");
    const std::uint64_t turn_count = snapshot.activity.turns->size();
    // Without anchors, lookback and lookahead play no part.
    if (!anchors_json) return std::pair<std::uint64_t, std::uint64_t>{0, turn_count};
    const Value anchors = RZ_TRY(sp::read_json_argument(*anchors_json, sp::SnapshotSchema::anchors));
    // Starting from the two extremes lets the first anchor set both bounds; the anchors may come
    // in any order.
    std::uint64_t lo = support::kU64Max;
    std::uint64_t hi = 0;
    const std::string session_id = snapshot.session_id.value_or("");
    for (const Value& element : anchors.as_array()) {
        const ActivityAnchor anchor = codec::read_tree(element, kActivityAnchor);
        // An absent optional is unequal to every string, so an anchor whose session_id was not a
        // string fails here even when the snapshot itself has no session id.
        if (anchor.session_id != session_id) return activity_invalid("activity anchor session mismatch");
        const std::optional<std::uint64_t> turn =
            anchor.event_uuid ? sa::turn_of_event(snapshot.activity, *anchor.event_uuid) : std::nullopt;
        if (!turn) return activity_invalid("activity anchor not found");
        lo = std::min(lo, *turn);
        hi = std::max(hi, *turn);
    }
    // The end is exclusive, hence the added 1. With anchors in turns 3 and 5, lookback 2,
    // lookahead 1 and 10 turns, the window is [1, 7). A lookback of 5 would start it at 0, and a
    // huge lookahead saturates and is cut to the turn count.
    return std::pair<std::uint64_t, std::uint64_t>{saturating_sub(lo, lookback),
                                                   std::min(turn_count, saturating_add(saturating_add(hi, lookahead), 1))};
}

se::Result<std::vector<sc::TurnRecord>> project_activity_window(
    SnapshotOwner& owner, const snapshot_budget::CallContext& context, const se::CancellationToken& cancellation,
    const toolcall::ToolRegistryHandle& tool_registry, const Snapshot& snap, const se::Limits& limits,
    std::uint64_t start, std::uint64_t end, ActivityWindowUse& use, std::optional<AdmittedBytes>& reservation) {
    const sa::SnapshotActivity& activity = snap.activity;
    const auto& turns = activity.turns->items();
    const auto live = [&] { return se::check_request_live(cancellation, limits.deadline_unix_ms); };
    RZ_TRY(live());
    // Checked before anything indexes turns; start > end is ruled out first, so the subtraction on
    // the next line cannot wrap.
    if (start > end || end > turns.size()) return activity_invalid("turn range outside snapshot");
    if (end - start > limits.max_items) return activity_incomplete("item_limit");

    const SnapshotRows chunks = snapshot_rows(snap);
    sa::ProjectionReadBudget reader;
    reader.chunks = chunks.chunks;
    reader.activity = &activity;
    reader.max_read_bytes = limits.max_read_bytes;
    reader.max_events = limits.max_events;
    reader.cancellation = cancellation;
    reader.deadline_unix_ms = limits.deadline_unix_ms;
    std::vector<sa::ViewTurn> view_turns;
    // A lambda, so that each early return inside it still passes through the lines that record
    // what the reader used. It admits the events, charges the assembly cost, admits the memory
    // held, and only then projects the turns.
    auto budget_half = [&]() -> se::Result<support::Unit> {
        for (std::uint64_t t = start; t < end; ++t) {
            const sa::SnapshotTurn& turn = *turns[t];
            RZ_TRY(sa::admit_window_events(reader, turn.first_event, turn.end_event));
            // A tool use's result is looked up by id and its event admitted on its own, since that
            // event need not lie within the turn's own range.
            for (const auto& u : turn.tool_uses.items()) {
                if (const auto* slot = activity.tool_results->find(u->id))
                    RZ_TRY(sa::admit_window_events(reader, slot->value.event_index, slot->value.event_index + 1));
            }
        }
        // Assembly cost comes out of the same read limit as the events. With a limit of 1000, 300
        // bytes read and turns costing 200 and 100, left goes 700, 500, 400, and retained below is
        // 600.
        std::uint64_t left = saturating_sub(limits.max_read_bytes, reader.read_bytes);
        for (std::uint64_t t = start; t < end; ++t) {
            RZ_TRY(live());
            const std::uint64_t cost = sa::turn_assembly_cost(*turns[t]);
            if (left < cost) return activity_incomplete("read_limit");
            left -= cost;
        }
        const std::uint64_t retained = saturating_sub(limits.max_read_bytes, left);
        if (retained > limits.max_output_bytes)
            return se::Error::output_limit("activity window of " + std::to_string(end - start) + " turns (" +
                                                   std::to_string(start) + ".." + std::to_string(end) + ") retains " +
                                                   std::to_string(retained) + " bytes, over the " +
                                                   std::to_string(limits.max_output_bytes) +
                                                   "-byte remaining output budget");
        std::uint64_t results = 0;
        for (std::uint64_t t = start; t < end; ++t) results = saturating_add(results, turn_result_bytes(activity, *turns[t]));
        // The bytes asked of the owner: twice the retained bytes, the row and copy of each
        // admitted event, twice the whole output limit and twice the tool results. With 600
        // retained, 4 events, an output limit of 1000 and 50 result bytes, that is 3300 plus 4
        // times kChargedEventHeldBytes.
        const std::uint64_t held = saturating_add(
            saturating_add(saturating_mul(2, retained), saturating_mul(kChargedEventHeldBytes, reader.admitted_events)),
            saturating_add(saturating_mul(2, limits.max_output_bytes), saturating_mul(2, results)));
        auto admitted = admit_owned_projection_output(owner, context, cancellation, held);
        if (!admitted.ok()) return std::move(admitted).error();
        // The caller's earlier reservation is given up only once the new one is admitted, so a
        // refusal leaves it in place.
        reservation.reset();
        reservation.emplace(std::move(admitted).value());
        view_turns.reserve(static_cast<std::size_t>(end - start));
        for (std::uint64_t t = start; t < end; ++t) view_turns.push_back(RZ_TRY(sa::project_view_turn(reader, t)));
        RZ_TRY(live());
        return support::Unit{};
    };
    // The scope's tool registry is in force only while budget_half runs, and is put back before
    // the records are built.
    auto budgeted = [&] {
        toolcall::ScopedToolRegistry registry(tool_registry);
        return budget_half();
    }();
    // Recorded before the error check, so that the caller can charge reads made by a window that
    // failed. The item count is set only on success.
    use.read_bytes = reader.read_bytes;
    use.events = reader.admitted_events;
    if (!budgeted.ok()) return std::move(budgeted).error();
    use.items = view_turns.size();

    // Every event the records will hold is measured before any record is built.
    std::vector<std::uint64_t> touched;
    for (std::uint64_t t = start; t < end; ++t) {
        const sa::SnapshotTurn& turn = *turns[t];
        for (std::uint64_t i = turn.first_event; i < turn.end_event; ++i) touched.push_back(i);
        for (const auto& u : turn.tool_uses.items())
            if (const auto* slot = activity.tool_results->find(u->id)) touched.push_back(slot->value.event_index);
    }
    // A result's event may also lie inside a covered turn: events 4 to 6 with a result at 6 give
    // 4, 5, 6, 6, and event 6 must be measured once.
    std::sort(touched.begin(), touched.end());
    touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
    for (const std::uint64_t i : touched) {
        RZ_TRY(live());
        // The budget is the maximum and the size is dropped: this pass is only for the errors
        // measuring can raise. The output limit is applied to the window as a whole below.
        const sc::EventRecordView record{sc::kNativeEntryCodec, i, &sa::locate_event(chunks.chunks, i)};
        RZ_TRY(sc::measure_event_record(record, sc::event_record_budget(i, support::kU64Max)));
    }

    const std::string session_id = snap.session_id.value_or("");
    std::vector<sc::ActivityTurnViews> built;
    // The records are views taken from these elements, so built must outlive them; reserving up
    // front keeps the elements from moving as more are appended.
    built.reserve(view_turns.size());
    std::vector<sc::TurnRecordView> records;
    records.reserve(view_turns.size());
    for (const sa::ViewTurn& turn : view_turns) {
        built.push_back(sc::activity_turn_views(turn, turns[turn.index]->first_event, session_id));
        records.push_back(built.back().turn);
    }
    const sc::RecordBudget budget{"activity window of " + std::to_string(records.size()) + " turns (" +
                                      std::to_string(start) + ".." + std::to_string(end) + ")",
                                  limits.max_output_bytes, false};
    const sc::ActivityWindowView window{session_id, records};
    // The whole window is measured against the output limit before any record's text is written.
    const std::uint64_t measured =
        RZ_TRY(sc::measure_bounded(budget, [&](auto& w) { return sc::write_activity_window(w, window); }));
    std::vector<std::string> texts;
    texts.reserve(records.size());
    for (const sc::TurnRecordView& record : records) {
        RZ_TRY(live());
        texts.push_back(RZ_TRY(sc::write_bounded(budget, [&](auto& w) { return sc::write_turn_record(w, record); })));
    }
    // The size of the window as one document, not the sum of the texts; it stays unset when an
    // earlier step fails.
    use.output_bytes = measured;
    // These views borrow from texts, which lives only until this function returns.
    std::vector<std::string_view> views(texts.begin(), texts.end());
    return sc::read_turn_records(views);
}

}  // namespace rz::core::snapshot_service
