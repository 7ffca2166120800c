// The incremental lift of a snapshot's activity index, its copy-on-write of shared parts,
// its lookups and its ledger items.
#include "core/snapshot/activity/activity.hpp"

#include <algorithm>
#include <type_traits>
#include <variant>

#include "core/activity/lift.hpp"
#include "core/parse/footprint.hpp"
#include "core/snapshot/ledger/ledger.hpp"
#include "core/support/assert.hpp"
#include "core/toolcall/reader.hpp"
#include "core/value/size_estimate.hpp"

namespace rz::core::snapshot_activity {

namespace {

using support::ByteEstimate;
using support::text_bytes;

// Turns an estimate that does not fit into the largest value, so the saturating sums that take it
// stay at the maximum instead of wrapping to a small charge.
std::uint64_t fitted(const ByteEstimate& e) { return e.fits ? e.bytes : support::kU64Max; }

// An absent optional adds nothing here, and likewise in add_opt_text.
void add_opt_value(ByteEstimate& e, const toolcall::OptValue& v) {
    if (v) e.add(value::estimate_value_bytes(*v));
}
void add_opt_text(ByteEstimate& e, const std::optional<std::string>& t) {
    if (t) e.add(text_bytes(*t));
}
// The list charge covers the hunk slots by count, and the loop adds the text each hunk holds on
// both sides.
void add_hunks(ByteEstimate& e, const std::vector<toolcall::Hunk>& hunks) {
    e.add(support::list_bytes(hunks.size(), kHunkSlotBytes));
    for (const toolcall::Hunk& h : hunks) e.add(text_bytes(h.old)).add(text_bytes(h.new_));
}

// Copy-on-write: the part itself when nobody else holds it, else a fresh copy whose
// copied element count is added to `copied`.
template <class T, class Copy, class Count>
T& make_mut(std::shared_ptr<T>& part, std::uint64_t& copied, Copy copy, Count count) {
    // The shared pointer is re-pointed at the copy, so other holders keep the old part unchanged,
    // and the returned reference is to a part held here alone. The count is taken from the old
    // part before it is let go: a shared part of 500 elements adds 500 to `copied`, an unshared
    // one adds nothing.
    if (part.use_count() > 1) {
        copied = support::saturating_add(copied, count(*part));
        part = std::make_shared<T>(copy(*part));
    }
    return *part;
}

// Only the list becomes private here. Its elements are shared pointers, so a turn in it needs its
// own make_mut before a change.
TurnList& mut_turns(SnapshotActivity& a) {
    return make_mut(a.turns, a.copied_items, [](const TurnList& l) { return TurnList::copy_of(l); },
                    [](const TurnList& l) { return l.size(); });
}
// For the two lookup maps. A copy costs one copied item per entry, so callers put this off until
// they are sure to write.
template <class Map>
Map& mut_map(std::shared_ptr<Map>& map, std::uint64_t& copied) {
    return make_mut(map, copied, [](const Map& m) { return m; }, [](const Map& m) { return m.size(); });
}

// The order matters: the edits are collected from the parsed call, and the byte count, zero until
// then, is worked out from the call, id, input and edits together. `event_index` counts from the
// snapshot's first event, so the caller adds the base.
SnapshotToolUse make_tool_use(const model::ToolUseBlock& block, std::uint64_t event_index, std::uint64_t block_index) {
    SnapshotToolUse use{toolcall::parse_tool_call(block.name, block.input), block.id, {}, event_index, block_index, 0};
    use.edits = activity::collect_event_edits(use.call);
    use.bytes = tool_use_bytes(use.call, use.id, block.input, use.edits);
    return use;
}

// Charges the entries held plus the room left before the next growth, so 10 entries with room for
// 4 more count as 14 slots. The key texts come in as a running total, which spares a walk over the
// map.
std::uint64_t map_charge_with(const auto& map, std::uint64_t slot_bytes, std::uint64_t key_bytes) {
    ByteEstimate e;
    e.add(kMapHeaderBytes).add_product(map.size() + map.growth_left(), slot_bytes).add(key_bytes);
    return fitted(e);
}

// Charged by capacity, not size, so spare pointer slots count too. The turns behind the pointers
// are charged apart, by turn_record_charge.
std::uint64_t turn_list_charge(const TurnList& turns) {
    ByteEstimate list;
    list.add(kTurnListHeaderBytes).add_product(turns.capacity(), kListPointerSlotBytes);
    return fitted(list);
}

// Covers the record, its prompt and the pointer slots of its tool uses, but not the tool uses
// themselves, which turn_charge and activity_ledger_items add one by one.
std::uint64_t turn_record_charge(const SnapshotTurn& turn) {
    ByteEstimate e;
    e.add(kTurnRecordBytes).add(text_bytes(turn.prompt));
    e.add_product(turn.tool_uses.capacity(), kListPointerSlotBytes);
    return fitted(e);
}

// The `bytes` field was filled once in make_tool_use, so charging a tool use again does not
// measure its input a second time.
std::uint64_t tool_use_charge(const SnapshotToolUse& use) {
    return support::saturating_add(use.bytes, kSharedRecordHeaderBytes);
}

// A turn's item and its tool uses' items, summed.
std::uint64_t turn_charge(const SnapshotTurn& turn) {
    std::uint64_t total = turn_record_charge(turn);
    for (const auto& use : turn.tool_uses.items()) total = support::saturating_add(total, tool_use_charge(*use));
    return total;
}

}  // namespace

SnapshotActivity new_snapshot_activity() { return SnapshotActivity{}; }

// Visits the one alternative the call holds and adds the text and values that alternative owns.
// The fixed size of the record is not included, since tool_use_bytes adds it.
std::uint64_t tool_call_owned_bytes(const toolcall::ToolCall& call) {
    ByteEstimate e;
    std::visit(
        [&](const auto& c) {
            using C = std::decay_t<decltype(c)>;
            // The name and raw input are read from whichever alternative is held, so each call
            // type must have both fields. The branches below add only what is particular to their
            // type.
            e.add(text_bytes(c.name)).add(value::estimate_value_bytes(c.raw));
            if constexpr (std::is_same_v<C, toolcall::BashCall>) {
                e.add(text_bytes(c.command));
                add_opt_value(e, c.timeout), add_opt_value(e, c.description), add_opt_value(e, c.run_in_background);
            } else if constexpr (std::is_same_v<C, toolcall::EditCall>) {
                e.add(text_bytes(c.file_path)).add(text_bytes(c.old)).add(text_bytes(c.new_));
                e.add(value::estimate_value_bytes(c.replace_all));
            } else if constexpr (std::is_same_v<C, toolcall::MultiEditCall>) {
                // The list charge covers the span slots, and the loop then adds the text the spans
                // own.
                e.add(text_bytes(c.file_path)).add(support::list_bytes(c.edits.size(), kEditSpanSlotBytes));
                for (const toolcall::EditSpan& s : c.edits) e.add(text_bytes(s.old)).add(text_bytes(s.new_));
            } else if constexpr (std::is_same_v<C, toolcall::WriteCall>) {
                e.add(text_bytes(c.file_path)).add(text_bytes(c.content));
            } else if constexpr (std::is_same_v<C, toolcall::ReadCall>) {
                e.add(text_bytes(c.file_path));
                add_opt_value(e, c.offset), add_opt_value(e, c.limit);
            } else if constexpr (std::is_same_v<C, toolcall::NotebookEditCall>) {
                e.add(text_bytes(c.notebook_path)).add(text_bytes(c.new_source));
                add_opt_value(e, c.cell_id), add_opt_value(e, c.edit_mode);
            } else if constexpr (std::is_same_v<C, toolcall::GrepCall>) {
                e.add(text_bytes(c.pattern));
                add_opt_value(e, c.path), add_opt_value(e, c.glob), add_opt_value(e, c.file_type);
                add_opt_value(e, c.output_mode);
            } else if constexpr (std::is_same_v<C, toolcall::GlobCall>) {
                e.add(text_bytes(c.pattern));
                add_opt_value(e, c.path);
            } else if constexpr (std::is_same_v<C, toolcall::TaskCall>) {
                e.add(text_bytes(c.prompt));
                add_opt_value(e, c.agent_type), add_opt_value(e, c.model), add_opt_value(e, c.agent_name);
                add_opt_value(e, c.run_in_background);
            } else if constexpr (std::is_same_v<C, toolcall::WorkflowCall>) {
                add_opt_value(e, c.script), add_opt_value(e, c.script_path), add_opt_value(e, c.workflow_name);
                add_opt_value(e, c.args), add_opt_value(e, c.resume_from_run_id);
            } else if constexpr (std::is_same_v<C, toolcall::SkillCall>) {
                e.add(text_bytes(c.skill));
                add_opt_value(e, c.args);
            } else if constexpr (std::is_same_v<C, toolcall::TaskCreateCall>) {
                e.add(text_bytes(c.subject));
                add_opt_value(e, c.description);
            } else if constexpr (std::is_same_v<C, toolcall::TaskUpdateCall>) {
                e.add(text_bytes(c.task_id));
                add_opt_value(e, c.status), add_opt_value(e, c.subject), add_opt_value(e, c.description);
            } else if constexpr (std::is_same_v<C, toolcall::ExitPlanModeCall>) {
                e.add(text_bytes(c.plan));
            } else if constexpr (std::is_same_v<C, toolcall::CodeModeCall>) {
                e.add(text_bytes(c.source));
            } else if constexpr (std::is_same_v<C, toolcall::ApplyPatchCall>) {
                // Three levels are charged: the edit slots, each edit's paths, and each edit's
                // hunks with their texts.
                e.add(support::list_bytes(c.edits.size(), kPatchEditSlotBytes));
                for (const toolcall::PatchEdit& p : c.edits) {
                    e.add(text_bytes(p.file_path));
                    add_opt_text(e, p.move_path);
                    add_hunks(e, p.hunks);
                }
            } else if constexpr (std::is_same_v<C, toolcall::UpdatePlanCall>) {
                add_opt_value(e, c.plan);
                add_opt_text(e, c.explanation);
            } else if constexpr (std::is_same_v<C, toolcall::WriteStdinCall>) {
                add_opt_value(e, c.chars);
            } else if constexpr (std::is_same_v<C, toolcall::SpanEditCall>) {
                e.add(text_bytes(c.file_path));
                add_opt_text(e, c.new_);
            } else {
                // Makes the chain exhaustive: a new alternative in the call type fails to compile
                // here until it gets a branch of its own.
                static_assert(std::is_same_v<C, toolcall::OtherCall>);
                add_opt_text(e, c.error);
            }
        },
        call);
    return fitted(e);
}

// Sums everything one tool use holds: its record, id, input, collected edits and the parsed call.
// The edits are charged here because they are kept beside the call, not inside it.
std::uint64_t tool_use_bytes(const toolcall::ToolCall& call, std::string_view id, const value::Value& input,
                             const std::vector<activity::CallEdit>& edits) {
    ByteEstimate e;
    e.add(kToolUseRecordBytes).add(text_bytes(id)).add(value::estimate_value_bytes(input));
    e.add(support::list_bytes(edits.size(), kEditSlotBytes));
    for (const activity::CallEdit& edit : edits) {
        e.add(text_bytes(edit.file_path));
        add_hunks(e, edit.hunks);
    }
    e.add(tool_call_owned_bytes(call));
    return fitted(e);
}

// Appends a batch of events to the index and returns the result. The events must directly follow
// those already indexed, because their positions are found by adding the old event count: with 100
// events indexed, the batch's event 3 becomes 103. For a batch that is not empty, the turn list
// and both maps of `previous` must be non-null. Shared parts are copied before the first write, so
// other indexes holding them see no change.
SnapshotActivity lift_snapshot_activity(SnapshotActivity previous, activity::Events new_events,
                                        const activity::OpenerFlags* opener_flags) {
    RZ_ASSERT(!opener_flags || opener_flags->size() == new_events.size(), "one opener flag per new event");
    // Moving takes over the shares of `previous`. A copy would leave each part with two holders,
    // and every write below would then copy a part that nobody else needs.
    SnapshotActivity out = std::move(previous);
    const std::uint64_t base = out.event_count;
    out.event_count = base + new_events.size();
    // These three counters describe this lift alone, so they are reset before the early return; an
    // empty batch reports zeros. The copy count has to start at zero here because the
    // copy-on-write helpers add to it.
    out.lifted_events = new_events.size();
    out.lifted_tool_uses = 0;
    out.copied_items = 0;
    if (new_events.empty()) return out;

    // The last argument tells the lift whether there is an earlier turn that the batch could
    // continue. The positions in the tail count from the start of the batch.
    activity::ActivityTail tail = activity::lift_turn_tail(new_events, opener_flags, !out.turns->empty());

    // What the index takes from the new events, gathered in one pass over them (rows are
    // large and no longer in cache): the keys of the two maps with their hashes, so that
    // each key's bucket is fetched a few keys before its insert (the maps are far larger
    // than a cache), and the tool uses, in event and block order.
    struct Keyed {
        // Stays zero for tool uses, which are taken in order and not looked up by key.
        std::uint64_t hash = 0;
        std::uint64_t event = 0;
        std::uint64_t block = 0;  // a tool result's or a tool use's block
        // Points into the new events, which must stay in place until the lift ends. The type is
        // erased, so each list has to be read back as exactly what was stored: a string for uuids,
        // the whole content block for results, and the tool use block for uses.
        const void* item = nullptr;  // the uuid text, the result's block or the tool use
    };
    std::vector<Keyed> uuids;
    std::vector<Keyed> results_in;
    std::vector<Keyed> uses_in;
    uuids.reserve(new_events.size());
    for (std::uint64_t i = 0; i < new_events.size(); ++i) {
        const model::TranscriptEvent& event = new_events[i];
        // An event without metadata has no uuid and gets no entry in the id map, but it still
        // takes up a position.
        if (const model::EntryMeta* meta = model::meta_of(event)) uuids.push_back({EventIdMap::hash_of(meta->uuid), i, 0, &meta->uuid});
        if (const auto* assistant = std::get_if<model::AssistantEntry>(&event)) {
            for (std::uint64_t j = 0; j < assistant->blocks.size(); ++j)
                if (const auto* use = std::get_if<model::ToolUseBlock>(&assistant->blocks[j])) uses_in.push_back({0, i, j, use});
            continue;
        }
        const auto* user = std::get_if<model::UserEntry>(&event);
        // Null for events that are not user entries and for user content that is not a list of
        // blocks; neither can carry tool results.
        const auto* blocks = user ? std::get_if<std::vector<model::ContentBlock>>(&user->content) : nullptr;
        if (!blocks) continue;
        for (std::uint64_t j = 0; j < blocks->size(); ++j)
            if (const auto* result = std::get_if<model::ToolResultBlock>(&(*blocks)[j]))
                results_in.push_back({ToolResultMap::hash_of(result->tool_use_id), i, j, &(*blocks)[j]});
    }
    // Memory only, and only in maps nobody else holds: the buckets the new keys need are
    // placed at once, so that the maps' growths on the way move no entry and the buckets
    // fetched ahead stay where they are.
    if (out.event_ids.use_count() == 1) out.event_ids->place_ahead(uuids.size());
    if (out.tool_results.use_count() == 1) out.tool_results->place_ahead(results_in.size());
    constexpr std::size_t kFetchAhead = 16;
    for (std::size_t k = 0; k < uuids.size(); ++k) {
        // While key k is handled, the bucket of key k + 16 is fetched. With 20 keys, keys 16 to 19
        // are fetched ahead and the first 16 are not.
        if (k + kFetchAhead < uuids.size()) out.event_ids->prefetch(uuids[k + kFetchAhead].hash);
        const std::string& uuid = *static_cast<const std::string*>(uuids[k].item);
        // The first event with a uuid wins, and a repeat is skipped. The test comes before
        // mut_map, so a batch that brings no new uuid does not copy a shared map.
        if (out.event_ids->find(uuid, uuids[k].hash)) continue;
        EventIdMap& ids = mut_map(out.event_ids, out.copied_items);
        // A map that was shared skipped the placing ahead, so its fresh copy still has to get room
        // before each insert.
        ids.reserve(1);
        ids.insert_new(uuid, base + uuids[k].event, uuids[k].hash);
        // Added only for a new key, so the total counts each key text once, as map_charge_with
        // expects.
        out.event_id_key_bytes = support::saturating_add(out.event_id_key_bytes, text_bytes(uuid));
    }
    for (std::size_t k = 0; k < results_in.size(); ++k) {
        if (k + kFetchAhead < results_in.size()) out.tool_results->prefetch(results_in[k + kFetchAhead].hash);
        const Keyed& in = results_in[k];
        const auto& block = *static_cast<const model::ContentBlock*>(in.item);
        const std::string& id = std::get<model::ToolResultBlock>(block).tool_use_id;
        const ToolResultSlot slot{support::saturating_add(kToolResultBlockBytes, parse::content_block_bytes(block).bytes), 0,
                                  base + in.event, in.block};
        // Both branches write, so the map is made private before the search, and the entry found
        // is one that may be changed.
        ToolResultMap& results = mut_map(out.tool_results, out.copied_items);
        // Here the last result for an id wins, unlike the uuids: results at events 5 and 9 leave
        // the slot pointing at 9. The key is already held, so its bytes are not added again.
        if (auto* held = results.find(id, in.hash)) {
            held->value = slot;
        } else {
            results.reserve(1);
            results.insert_new(id, slot, in.hash);
            out.tool_result_key_bytes = support::saturating_add(out.tool_result_key_bytes, text_bytes(id));
        }
    }

    // Turns a position in the batch into one in the snapshot, so with a base of 40, position 2
    // becomes 42. An absent position stays absent.
    const auto rebase = [base](const std::optional<std::size_t>& at) {
        return at ? std::optional<std::uint64_t>(base + *at) : std::nullopt;
    };
    // The turns cover the new events in order, so each takes the next run of tool uses.
    std::size_t next_use = 0;
    for (std::size_t t = 0; t < tail.turns.size(); ++t) {
        activity::EventTurn& turn = tail.turns[t];
        std::vector<std::shared_ptr<const SnapshotToolUse>> uses;
        // `turn.end` is exclusive, and the cursor carries over from turn to turn. With turns 0 to
        // 4 and 4 to 9 and tool uses at events 1, 3 and 6, the first turn takes 1 and 3, the
        // second takes 6.
        for (; next_use < uses_in.size() && uses_in[next_use].event < turn.end; ++next_use) {
            const Keyed& use = uses_in[next_use];
            RZ_ASSERT(use.event >= turn.start, "the turns cover the new events in order");
            uses.push_back(std::make_shared<const SnapshotToolUse>(
                make_tool_use(*static_cast<const model::ToolUseBlock*>(use.item), base + use.event, use.block)));
        }
        // Counted now because `uses` is moved away when a fresh turn is built.
        out.lifted_tool_uses += uses.size();
        // Only the first turn of the tail can carry on the index's last turn; the others become
        // new records.
        if (t == 0 && tail.continued) {
            RZ_ASSERT(!out.turns->empty(), "a continued turn follows a turn of the index");
            // The list must be made private before the turn. A turn held only through a shared
            // list has a count of one and would look unshared; copying the list adds a holder to
            // it, so the make_mut below then sees that it needs a copy.
            TurnList& turns = mut_turns(out);
            SnapshotTurn& last = make_mut(
                turns.back(), out.copied_items, [](const SnapshotTurn& s) {
                    SnapshotTurn copy = s;
                    // The copy takes the pointers to the tool uses. The records behind them are
                    // const, so old and new turn can share them.
                    copy.tool_uses = CountedList<std::shared_ptr<const SnapshotToolUse>>::copy_of(s.tool_uses);
                    return copy;
                },
                [](const SnapshotTurn& s) { return s.tool_uses.size(); });
            // The earliest start is kept and a later one ignored, while a new end replaces the old
            // one. A batch without an end leaves the known end as it was.
            if (!last.started_event) last.started_event = rebase(turn.started_idx);
            if (turn.ended_idx) last.ended_event = rebase(turn.ended_idx);
            // Moves even when no end was seen, because turn_of_event_index finds events by this
            // bound. The prompt and first event stay those of the original turn.
            last.end_event = base + turn.end;
            last.tool_uses.append(uses);
            continue;
        }
        auto fresh = std::make_shared<SnapshotTurn>();
        fresh->started_event = rebase(turn.started_idx);
        fresh->ended_event = rebase(turn.ended_idx);
        fresh->prompt = std::move(turn.prompt);
        fresh->tool_uses = CountedList<std::shared_ptr<const SnapshotToolUse>>::collected(std::move(uses));
        // A turn covers the events from `first_event` up to, but not including, `end_event`.
        fresh->first_event = base + turn.start;
        fresh->end_event = base + turn.end;
        mut_turns(out).push_back(std::move(fresh));
    }
    const auto& turns = out.turns->items();
    // Only the last turn can still be continued, so all turns before it are charged once into a
    // running sum. With three turns and none settled, turns 0 and 1 are added and turn 2 is left.
    // This must run after the tail is merged, so that a former last turn is charged with its final
    // content. Adding one to the left side, rather than subtracting from the size, keeps an empty
    // list from wrapping.
    for (; out.settled_turns + 1 < turns.size(); ++out.settled_turns)
        out.settled_turn_bytes = support::saturating_add(out.settled_turn_bytes, turn_charge(*turns[out.settled_turns]));
    return out;
}

// Takes the settled turns from their running sum and walks only the rest, which is at most the
// last turn after a lift, so the cost does not grow with the length of the session.
std::uint64_t activity_accounted_bytes(const SnapshotActivity& activity) {
    std::uint64_t total = kActivityValueBytes;
    total = support::saturating_add(total, turn_list_charge(*activity.turns));
    total = support::saturating_add(total, map_charge_with(*activity.event_ids, kEventIdSlotBytes, activity.event_id_key_bytes));
    total = support::saturating_add(
        total, map_charge_with(*activity.tool_results, kToolResultSlotBytes, activity.tool_result_key_bytes));
    total = support::saturating_add(total, activity.settled_turn_bytes);
    const auto& turns = activity.turns->items();
    for (std::size_t t = activity.settled_turns; t < turns.size(); ++t)
        total = support::saturating_add(total, turn_charge(*turns[t]));
    return total;
}

// Lists each part under an id made from its pointer, so two indexes that share a turn or a map
// give the same id for it. Unlike activity_accounted_bytes, this has to walk every turn and tool
// use. The activity's own item must stay first, because classification_record_items replaces its
// bytes.
std::vector<std::pair<std::uint64_t, std::uint64_t>> activity_ledger_items(const SnapshotActivity& activity) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> items;
    items.emplace_back(ledger::payload_id(&activity), kActivityValueBytes);
    items.emplace_back(ledger::payload_id(activity.turns.get()), turn_list_charge(*activity.turns));
    items.emplace_back(ledger::payload_id(activity.event_ids.get()),
                       map_charge_with(*activity.event_ids, kEventIdSlotBytes, activity.event_id_key_bytes));
    items.emplace_back(ledger::payload_id(activity.tool_results.get()),
                       map_charge_with(*activity.tool_results, kToolResultSlotBytes, activity.tool_result_key_bytes));
    for (const std::shared_ptr<SnapshotTurn>& turn : activity.turns->items()) {
        items.emplace_back(ledger::payload_id(turn.get()), turn_record_charge(*turn));
        for (const auto& use : turn->tool_uses.items()) items.emplace_back(ledger::payload_id(use.get()), tool_use_charge(*use));
    }
    return items;
}

// Gives the snapshot-wide position of the first event that had this uuid, or none if it was not
// indexed.
std::optional<std::uint64_t> event_index_of_uuid(const SnapshotActivity& activity, std::string_view uuid) {
    const auto* e = activity.event_ids->find(uuid);
    return e ? std::optional<std::uint64_t>(e->value) : std::nullopt;
}

std::optional<std::uint64_t> turn_of_event_index(const SnapshotActivity& activity, std::uint64_t index) {
    if (index >= activity.event_count) return std::nullopt;
    const auto& turns = activity.turns->items();
    // A binary search for the first turn that ends after the index, which needs the turns in event
    // order and covering every event up to `event_count`. With ends at 4 and 9, index 3 gives turn
    // 0 and index 4 gives turn 1.
    const auto at = std::partition_point(turns.begin(), turns.end(),
                                         [&](const std::shared_ptr<SnapshotTurn>& t) { return t->end_event <= index; });
    return static_cast<std::uint64_t>(at - turns.begin());
}

// None when the uuid is unknown.
std::optional<std::uint64_t> turn_of_event(const SnapshotActivity& activity, std::string_view uuid) {
    const std::optional<std::uint64_t> index = event_index_of_uuid(activity, uuid);
    return index ? turn_of_event_index(activity, *index) : std::nullopt;
}

// The record's own item comes first, followed by the items of the activity it holds. The activity
// must not be null.
std::vector<IdBytes> classification_record_items(const ClassificationRecordParts& record) {
    RZ_ASSERT(record.activity != nullptr, "a classification record holds an activity");
    ByteEstimate own;
    own.add(kClassificationRecordBytes).add_product(record.id_list_slots, kRecordIdSlotBytes);
    std::vector<IdBytes> items{{record.id, fitted(own)}};
    std::vector<IdBytes> activity = activity_ledger_items(*record.activity);
    // Keeps the activity's id but swaps its byte charge for the one used when a record holds it.
    // This relies on the activity's own item being at the front.
    activity.front().second = kHeldActivityValueBytes;
    items.insert(items.end(), activity.begin(), activity.end());
    return items;
}

// The order is leading item, items, record, trailing item, trailing items. The leading and
// trailing items keep the retain class they came with, while all others are marked as index
// capacity. Absent parts add nothing.
std::vector<ledger::LedgerItem> entry_set_ledger_items(const EntrySetParts& set) {
    using ledger::RetainClass;
    std::vector<ledger::LedgerItem> out;
    if (set.leading) out.push_back(*set.leading);
    for (const auto& [id, bytes] : set.items) out.push_back({id, bytes, RetainClass::IndexCapacity});
    if (set.record)
        for (const auto& [id, bytes] : classification_record_items(*set.record))
            out.push_back({id, bytes, RetainClass::IndexCapacity});
    if (set.trailing) out.push_back(*set.trailing);
    for (const auto& [id, bytes] : set.trailing_items) out.push_back({id, bytes, RetainClass::IndexCapacity});
    return out;
}

namespace {
void walk_entry_set(ledger::UnseenWalk& walk, const EntrySetParts& set) {
    for (const ledger::LedgerItem& item : entry_set_ledger_items(set)) walk.add(item);
}
void walk_activity_entry(ledger::UnseenWalk& walk, const ActivityEntryParts& entry) {
    // A split item carries its charge in two parts, which go into the walk as one saturated sum
    // under a single id.
    for (const SplitItem& item : entry.split_items) walk.add(item.id, support::saturating_add(item.a, item.b));
    for (const auto& [id, bytes] : entry.items) walk.add(id, bytes);
    if (entry.entry_set) walk_entry_set(walk, *entry.entry_set);
}
}  // namespace

// Collects the set's items in a fresh walk over the ledger, which is only read, so asking for the
// cost does not record anything.
ledger::UnledgeredBytes entry_set_unseen_cost(const ledger::RetainedLedger& ledger, const EntrySetParts& set) {
    ledger::UnseenWalk walk(ledger);
    walk_entry_set(walk, set);
    return walk.result();
}

// Same scheme as entry_set_unseen_cost, but with the entry's split and plain items walked before
// its optional entry set, all in one walk.
ledger::UnledgeredBytes activity_entry_unseen_cost(const ledger::RetainedLedger& ledger,
                                                   const ActivityEntryParts& entry) {
    ledger::UnseenWalk walk(ledger);
    walk_activity_entry(walk, entry);
    return walk.result();
}

// The byte part of the same unseen cost, for callers that need a single number.
std::uint64_t ledger_activity_merge_cost(const ledger::RetainedLedger& ledger, const ActivityEntryParts& entry) {
    return activity_entry_unseen_cost(ledger, entry).bytes;
}

}  // namespace rz::core::snapshot_activity
