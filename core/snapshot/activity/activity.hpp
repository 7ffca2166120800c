// The activity index of a kept snapshot: its events cut into turns with their typed tool
// uses, entry uuid -> event index and tool-use id -> answering block. Lifted incrementally
// from the new events only; its parts are shared between generations and copied before a
// change while anyone else holds them, so an older generation keeps seeing its own index.
// The ledger charges the parts by the identity of their allocation, with the fixed
// accounting units below (never the sizes of the containers that hold them).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/activity/turns.hpp"
#include "core/model/entry.hpp"
#include "core/snapshot/ledger/ledger.hpp"
#include "core/snapshot/ledger/slots.hpp"
#include "core/support/accounting.hpp"
#include "core/toolcall/types.hpp"

namespace rz::core::snapshot_activity {

// ---- Fixed charges: accounting units, not sizeof ----
inline constexpr std::uint64_t kActivityValueBytes = 56;        // the index value itself
inline constexpr std::uint64_t kHeldActivityValueBytes = 72;    // ... behind a holder's own shared reference
inline constexpr std::uint64_t kTurnListHeaderBytes = 40;
inline constexpr std::uint64_t kListPointerSlotBytes = 8;       // one slot of a list of shared records
inline constexpr std::uint64_t kMapHeaderBytes = 64;
inline constexpr std::uint64_t kEventIdSlotBytes = 32;
inline constexpr std::uint64_t kToolResultSlotBytes = 56;
inline constexpr std::uint64_t kTurnRecordBytes = 112;
inline constexpr std::uint64_t kSharedRecordHeaderBytes = 16;   // a shared tool use's two counts
inline constexpr std::uint64_t kToolUseRecordBytes = 240;
inline constexpr std::uint64_t kEditSlotBytes = 48;             // one file edit of a tool use
inline constexpr std::uint64_t kHunkSlotBytes = 48;             // old and new text
inline constexpr std::uint64_t kEditSpanSlotBytes = 48;         // old and new text
inline constexpr std::uint64_t kPatchEditSlotBytes = 88;        // path, kind, move path, hunk list
inline constexpr std::uint64_t kToolResultBlockBytes = 144;     // one content block

// A list whose slot capacity is the accounting model's number: a list built item by item
// has list_slots(n) slots, a copy exactly its length, a push grows by the list rule.
template <class T>
class CountedList {
public:
    CountedList() = default;
    static CountedList collected(std::vector<T> items) {
        CountedList out;
        out.capacity_ = support::list_slots(items.size());
        out.items_ = std::move(items);
        return out;
    }
    static CountedList copy_of(const CountedList& other) {
        CountedList out;
        out.items_ = other.items_;
        out.capacity_ = out.items_.size();
        return out;
    }
    std::uint64_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    std::uint64_t capacity() const { return capacity_; }
    const std::vector<T>& items() const { return items_; }
    const T& back() const { return items_.back(); }
    T& back() { return items_.back(); }
    const T& operator[](std::size_t i) const { return items_[i]; }
    void push_back(T item) {
        capacity_ = support::list_slots_after_push(items_.size(), capacity_);
        items_.push_back(std::move(item));
    }
    void append(const std::vector<T>& more) {
        capacity_ = support::list_slots_after_reserve(items_.size(), capacity_, more.size());
        items_.insert(items_.end(), more.begin(), more.end());
    }

private:
    std::vector<T> items_;
    std::uint64_t capacity_ = 0;
};

struct SnapshotToolUse {
    toolcall::ToolCall call;
    std::string id;
    std::vector<activity::CallEdit> edits;
    std::uint64_t event_index = 0;
    std::uint64_t block_index = 0;  // among all blocks of the event
    std::uint64_t bytes = 0;        // tool_use_bytes, fixed when made
};

struct SnapshotTurn {
    std::optional<std::uint64_t> started_event;
    std::optional<std::uint64_t> ended_event;
    std::string prompt;
    CountedList<std::shared_ptr<const SnapshotToolUse>> tool_uses;
    std::uint64_t first_event = 0;
    std::uint64_t end_event = 0;  // exclusive
};

struct ToolResultSlot {
    std::uint64_t bytes = 0;          // 144 + the block's texts
    std::uint64_t content_bytes = 0;  // the block's content is a text here: always 0
    std::uint64_t event_index = 0;
    std::uint64_t block_index = 0;
    bool operator==(const ToolResultSlot&) const = default;
};

using TurnList = CountedList<std::shared_ptr<SnapshotTurn>>;
using EventIdMap = ledger::HashSlots<std::string, std::uint64_t>;
using ToolResultMap = ledger::HashSlots<std::string, ToolResultSlot>;

struct SnapshotActivity {
    std::shared_ptr<TurnList> turns = std::make_shared<TurnList>();
    std::shared_ptr<EventIdMap> event_ids = std::make_shared<EventIdMap>();
    std::shared_ptr<ToolResultMap> tool_results = std::make_shared<ToolResultMap>();
    std::uint64_t event_count = 0;
    std::uint64_t lifted_events = 0;
    std::uint64_t lifted_tool_uses = 0;
    std::uint64_t copied_items = 0;
    // Running sums the lift keeps, so that the accounted total needs no walk of the index:
    // the key texts of the two maps, and the items of the turns before the last one (a lift
    // only ever extends the last turn, so those no longer change).
    std::uint64_t event_id_key_bytes = 0;
    std::uint64_t tool_result_key_bytes = 0;
    std::uint64_t settled_turns = 0;
    std::uint64_t settled_turn_bytes = 0;
};

// An empty index: no turns, two empty maps, all counters 0.
SnapshotActivity new_snapshot_activity();

// Extends `previous` by the new events (in file order). `opener_flags`, when given, holds
// one flag per new event. Shared parts are copied before they change; the copied element
// counts are reported in `copied_items`.
SnapshotActivity lift_snapshot_activity(SnapshotActivity previous, activity::Events new_events,
                                        const activity::OpenerFlags* opener_flags = nullptr);

// The retained-byte estimate of a tool use (240 + id + input estimate + edits + what
// the typed call owns), and of the typed call alone.
std::uint64_t tool_use_bytes(const toolcall::ToolCall& call, std::string_view id, const value::Value& input,
                             const std::vector<activity::CallEdit>& edits);
std::uint64_t tool_call_owned_bytes(const toolcall::ToolCall& call);

// The index's (id, bytes) ledger items: the value (56), the turn list, the two maps, then
// each turn followed by its tool uses. Ids are the addresses of the shared parts.
std::vector<std::pair<std::uint64_t, std::uint64_t>> activity_ledger_items(const SnapshotActivity& activity);
// The sum of those items' bytes (saturating), from the running sums and the last turn.
std::uint64_t activity_accounted_bytes(const SnapshotActivity& activity);

std::optional<std::uint64_t> event_index_of_uuid(const SnapshotActivity& activity, std::string_view uuid);
// The index of the turn that holds the event (the turn count after the last turn); none
// for an unknown uuid or an index not below event_count.
std::optional<std::uint64_t> turn_of_event(const SnapshotActivity& activity, std::string_view uuid);
std::optional<std::uint64_t> turn_of_event_index(const SnapshotActivity& activity, std::uint64_t index);

// The ledger id of a shared part: the address of its allocation.

}  // namespace rz::core::snapshot_activity

namespace rz::core::snapshot_activity {

// ---- Holders of activity parts and what retaining them would add ----

using IdBytes = std::pair<std::uint64_t, std::uint64_t>;

// An (id, a, b) item charged a + b.
struct SplitItem {
    std::uint64_t id = 0;
    std::uint64_t a = 0;
    std::uint64_t b = 0;
};

// A shared classification record held by an entry set: its own id, the slots of its id
// list and its activity.
struct ClassificationRecordParts {
    std::uint64_t id = 0;
    std::uint64_t id_list_slots = 0;
    const SnapshotActivity* activity = nullptr;
};

// Fixed part of a classification record's own item. Accounting units, not sizeof.
inline constexpr std::uint64_t kClassificationRecordBytes = 64;
inline constexpr std::uint64_t kRecordIdSlotBytes = 8;

// The parts of an entry set, in walk order: an optional leading item, a list of items, the
// classification record (its own item, then its activity's items with the index value
// charged 72), and a trailing item or a trailing list.
struct EntrySetParts {
    std::optional<ledger::LedgerItem> leading;
    std::span<const IdBytes> items;
    std::optional<ClassificationRecordParts> record;
    std::optional<ledger::LedgerItem> trailing;
    std::span<const IdBytes> trailing_items;
};

// The entry set's items in walk order: the leading and trailing single items keep their
// class, every other item is IndexCapacity. What retain and release walk one by one.
std::vector<ledger::LedgerItem> entry_set_ledger_items(const EntrySetParts& set);

// The items of a classification record: its own, then its activity's (value charged 72).
std::vector<IdBytes> classification_record_items(const ClassificationRecordParts& record);

ledger::UnledgeredBytes entry_set_unseen_cost(const ledger::RetainedLedger& ledger, const EntrySetParts& set);

// An activity entry: (id, a, b) items, (id, bytes) items, then its entry set if any.
struct ActivityEntryParts {
    std::span<const SplitItem> split_items;
    std::span<const IdBytes> items;
    std::optional<EntrySetParts> entry_set;
};

ledger::UnledgeredBytes activity_entry_unseen_cost(const ledger::RetainedLedger& ledger,
                                                   const ActivityEntryParts& entry);
std::uint64_t ledger_activity_merge_cost(const ledger::RetainedLedger& ledger, const ActivityEntryParts& entry);

}  // namespace rz::core::snapshot_activity
