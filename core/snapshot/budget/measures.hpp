// Accounted sizes of what the owner keeps, by one rule: a record counts its own size once;
// an owned text its bytes, an optional one only when present; a list its slots times the
// slot size plus its elements' heap; a hash table or set (items + free growth room) times
// its slot size plus its occupied slots' heap; a JSON value its value estimate; a ring
// buffer its slots plus the heap of its live run or runs only; shared parts are counted by
// the record owning the table entry, never by one that borrows them. Sums saturate: a
// size too large to count is refused by admission, never wrapped.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "core/support/accounting.hpp"
#include "core/value/value.hpp"

namespace rz::core::snapshot_budget {

// The fixed size of one TranscriptEvent row of a snapshot's event chunks: the most an
// event only glanced at is charged.
inline constexpr std::uint64_t kRowCostBytes = support::kEntryRowBytes;

// A measure in the making; each step applies one case of the rule.
class AccountedSize {
public:
    std::uint64_t bytes() const noexcept { return bytes_; }

    AccountedSize& record(std::uint64_t own_size) { return add(own_size); }
    AccountedSize& text(std::string_view t) { return add(support::text_bytes(t)); }
    AccountedSize& optional_text(const std::optional<std::string>& t) { return t ? text(*t) : *this; }
    AccountedSize& json(const value::Value& v);
    // Slots of a list (its accounted capacity) and, separately through text()/json(),
    // what its elements own.
    AccountedSize& list_slots(std::uint64_t slots, std::uint64_t slot_bytes) {
        return add(support::saturating_mul(slots, slot_bytes));
    }
    AccountedSize& table_slots(std::uint64_t items, std::uint64_t growth_left, std::uint64_t slot_bytes) {
        return add(support::saturating_mul(support::saturating_add(items, growth_left), slot_bytes));
    }
    // A list of texts with `slots` slots of `slot_bytes`: the slots and every text.
    AccountedSize& text_list(std::span<const std::string> texts, std::uint64_t slots, std::uint64_t slot_bytes);
    AccountedSize& add(std::uint64_t n) {
        bytes_ = support::saturating_add(bytes_, n);
        return *this;
    }

private:
    std::uint64_t bytes_ = 0;
};

// A ring buffer of `slots.size()` slots whose live run of `length` elements starts at
// `head`: its slots, plus heap(element) of the live elements from the head to the end and,
// when the run wraps, from the start. Elements outside the run are not measured.
template <class T, class Heap>
std::uint64_t ring_buffer_bytes(std::span<const T> slots, std::uint64_t slot_bytes, std::uint64_t head,
                                std::uint64_t length, Heap&& heap) {
    std::uint64_t total = support::saturating_mul(slots.size(), slot_bytes);
    const std::uint64_t capacity = slots.size();
    if (capacity == 0) return total;
    const std::uint64_t live = length < capacity ? length : capacity;
    const std::uint64_t start = head % capacity;
    const std::uint64_t first_run = live < capacity - start ? live : capacity - start;
    for (std::uint64_t i = 0; i < first_run; ++i) total = support::saturating_add(total, heap(slots[start + i]));
    for (std::uint64_t i = 0; i < live - first_run; ++i) total = support::saturating_add(total, heap(slots[i]));
    return total;
}

// Session-id bytes of source paths: per path, the file stem of its last component when
// that is a normal name (the name before its last dot; a name whose only dot leads keeps
// it whole), its byte length when valid UTF-8, less 6 for a stem beginning "agent-";
// anything else counts 0.
std::uint64_t sum_session_id_bytes(std::span<const std::string> paths);

struct ItemBytes {
    std::uint64_t id = 0;
    std::uint64_t bytes = 0;
};

// Over a chain of up to four sequences, in order: an id in `excluded` adds nothing, an id
// met the first time adds its bytes, a repeated id adds nothing.
std::uint64_t sum_distinct_item_bytes(std::span<const std::span<const ItemBytes>> chain,
                                      const std::unordered_set<std::uint64_t>& excluded);

}  // namespace rz::core::snapshot_budget
