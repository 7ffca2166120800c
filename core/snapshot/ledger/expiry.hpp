// Expiry indexes: a key table holding each key's one current deadline (through its last
// use) and a min-heap of (deadline, key copy) items that may be stale. Re-indexing pushes
// instead of searching the heap; the heap is rebuilt from the keys when it passes twice
// their number, so memory stays linear. The heap's capacity is the owner's own number
// (0, 4, then doubling), so every growth is priced before it happens.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/snapshot/ledger/charges.hpp"
#include "core/snapshot/ledger/slots.hpp"
#include "core/snapshot/ledger/table.hpp"
#include "core/support/accounting.hpp"
#include "core/support/assert.hpp"

namespace rz::core::ledger {

// last use + 30 minutes, saturating: the all-ones deadline never falls due.
constexpr std::uint64_t expiry_deadline(std::uint64_t last_use_unix_ms) {
    return support::saturating_add(last_use_unix_ms, kIdleExpiryMs);
}

template <class Key>
class ExpiryHeap {
public:
    struct Item {
        std::uint64_t deadline_unix_ms = 0;
        Key key;
    };

    explicit ExpiryHeap(std::uint64_t item_bytes) : item_bytes_(item_bytes) {}

    std::uint64_t length() const { return items_.size(); }
    std::uint64_t capacity() const { return capacity_; }
    std::uint64_t key_bytes() const { return key_bytes_; }
    std::uint64_t item_bytes() const { return item_bytes_; }
    // What the heap is charged: its capacity's items and the texts of its key copies.
    std::uint64_t accounted_bytes() const {
        return support::saturating_add(support::saturating_mul(capacity_, item_bytes_), key_bytes_);
    }
    const Item* top() const { return items_.empty() ? nullptr : &items_.front(); }
    const std::vector<Item>& items() const { return items_; }

    // The capacity after making room for n more items: unchanged when they fit, else
    // max(4, 2 × capacity, length + n).
    std::uint64_t predicted_capacity(std::uint64_t n) const {
        return support::list_slots_after_reserve(items_.size(), capacity_, n);
    }
    std::uint64_t growth_bytes(std::uint64_t n) const {
        return support::saturating_mul(predicted_capacity(n) - capacity_, item_bytes_);
    }

    void reserve(std::uint64_t n) {
        const std::uint64_t predicted = predicted_capacity(n);
        if (predicted != capacity_) {
            items_.reserve(predicted);
            capacity_ = predicted;
        }
        RZ_ASSERT(capacity_ == predicted && capacity_ >= items_.size() + n,
                  "expiry index landed off its predicted capacity");
    }

    // Appends and sifts up: an item rises above its parent only while strictly earlier.
    void push(std::uint64_t deadline_unix_ms, Key key) {
        const std::uint64_t predicted = predicted_capacity(1);
        reserve(1);
        const std::uint64_t text = key_text_bytes(key);
        items_.push_back(Item{deadline_unix_ms, std::move(key)});
        key_bytes_ = support::saturating_add(key_bytes_, text);
        sift_up(items_.size() - 1);
        RZ_ASSERT(capacity_ == predicted, "expiry index landed off its predicted capacity");
    }

    // The earliest item, if any: the last item takes the root, descends to the bottom
    // along the earlier child (the right one on equal deadlines), then climbs back while
    // strictly earlier than its parent.
    std::optional<Item> pop() {
        if (items_.empty()) return std::nullopt;
        Item out = std::move(items_.back());
        items_.pop_back();
        if (!items_.empty()) {
            std::swap(out, items_.front());
            sift_down_to_bottom(0);
        }
        const std::uint64_t text = key_text_bytes(out.key);
        RZ_ASSERT(key_bytes_ >= text, "balanced expiry index");
        key_bytes_ -= text;
        return out;
    }

    // Replaces the items with `fresh` (its capacity exactly its length) and heapifies.
    void replace_all(std::vector<Item> fresh) {
        RZ_ASSERT(capacity_ >= fresh.size(), "expiry index rebuild grew the heap");
        std::uint64_t text = 0;
        for (const Item& item : fresh) text = support::saturating_add(text, key_text_bytes(item.key));
        items_ = std::move(fresh);
        capacity_ = items_.size();
        key_bytes_ = text;
        for (std::uint64_t i = items_.size() / 2; i-- > 0;) sift_down(i);
    }

private:
    static std::uint64_t key_text_bytes(const Key& key) { return KeyTraits<Key>::text_bytes(KeyTraits<Key>::borrow(key)); }

    void sift_up(std::uint64_t at) {
        while (at > 0) {
            const std::uint64_t parent = (at - 1) / 2;
            if (!(items_[at].deadline_unix_ms < items_[parent].deadline_unix_ms)) break;
            std::swap(items_[at], items_[parent]);
            at = parent;
        }
    }
    // The earlier child, the right one when both are due at once.
    std::uint64_t earlier_child(std::uint64_t left) const {
        const std::uint64_t right = left + 1;
        if (right < items_.size() && items_[right].deadline_unix_ms <= items_[left].deadline_unix_ms) return right;
        return left;
    }
    void sift_down(std::uint64_t at) {
        for (;;) {
            const std::uint64_t left = 2 * at + 1;
            if (left >= items_.size()) return;
            const std::uint64_t child = earlier_child(left);
            if (!(items_[child].deadline_unix_ms < items_[at].deadline_unix_ms)) return;
            std::swap(items_[at], items_[child]);
            at = child;
        }
    }
    void sift_down_to_bottom(std::uint64_t at) {
        for (std::uint64_t left = 2 * at + 1; left < items_.size(); left = 2 * at + 1) {
            const std::uint64_t child = earlier_child(left);
            std::swap(items_[at], items_[child]);
            at = child;
        }
        sift_up(at);
    }

    std::vector<Item> items_;
    std::uint64_t capacity_ = 0;
    std::uint64_t key_bytes_ = 0;
    std::uint64_t item_bytes_;
};

// The text-keyed heap of located sessions and the identity-keyed heap of raw Codex caches.
using TextExpiryHeap = ExpiryHeap<std::string>;
using IdentityExpiryHeap = ExpiryHeap<SourceKey>;

inline void push_expiry_deadline(TextExpiryHeap& heap, std::uint64_t deadline_unix_ms, std::string key) {
    heap.push(deadline_unix_ms, std::move(key));
}
inline std::optional<TextExpiryHeap::Item> pop_text_expiry_entry(TextExpiryHeap& heap) { return heap.pop(); }
inline std::optional<IdentityExpiryHeap::Item> pop_expiry_entry(IdentityExpiryHeap& heap) { return heap.pop(); }

// An expiry index over a key table (tracked or ledgered). LastUse reads a value's last use
// in Unix milliseconds; its deadline is that + 30 minutes.
template <class Key, class Value, class KeyTable, class LastUse>
class ExpiryIndex {
public:
    using Borrowed = typename KeyTraits<Key>::Borrowed;

    ExpiryIndex(KeyTable keys, std::uint64_t heap_item_bytes, LastUse last_use = {})
        : keys_(std::move(keys)), heap_(heap_item_bytes), last_use_(std::move(last_use)) {}

    const KeyTable& keys() const { return keys_; }
    KeyTable& keys() { return keys_; }
    const ExpiryHeap<Key>& heap() const { return heap_; }
    ExpiryHeap<Key>& heap() { return heap_; }

    // The heap's items and key texts, plus the key table's slots.
    std::uint64_t accounted_bytes() const {
        return support::saturating_add(heap_.accounted_bytes(), keys_.slot_charge());
    }

    // The bytes indexing the key would add: the key table's slot growth, the heap's
    // growth, the heap copy's text and, for a new key of a ledgered table, the key's text
    // that its entry is charged.
    std::uint64_t insert_cost(Borrowed key) const {
        const std::uint64_t text = KeyTraits<Key>::text_bytes(key);
        std::uint64_t cost = support::saturating_add(keys_.insert_cost(key), heap_.growth_bytes(1));
        cost = support::saturating_add(cost, text);
        if (!keys_.contains(key)) cost = support::saturating_add(cost, entry_key_bytes(key));
        return cost;
    }

    // Indexes or re-indexes a key; returns the value it replaces, if any.
    std::optional<Value> index(Key key, Value value) {
        const Borrowed borrowed = KeyTraits<Key>::borrow(key);
        keys_.reserve_slot(borrowed);  // grows and checks the tier for a new key
        const std::uint64_t deadline = expiry_deadline(last_use_(value));
        heap_.reserve(1);
        heap_.push(deadline, key);
        std::optional<Value> old = keys_.insert(std::move(key), std::move(value));
        // More than twice the keys after the push is the same as at least twice them
        // (this key counted) before it.
        if (heap_.length() > 2 * keys_.size()) rebuild();
        return old;
    }

    // Takes a key out of the index (its heap items go stale).
    std::optional<Value> take(Borrowed key) { return keys_.take(key); }

    // A fresh heap of one item per key, of capacity exactly the number of keys.
    void rebuild() {
        std::vector<typename ExpiryHeap<Key>::Item> fresh;
        fresh.reserve(keys_.size());
        keys_.for_each([&](const Key& key, const Value& value) {
            fresh.push_back({expiry_deadline(last_use_(value)), key});
        });
        heap_.replace_all(std::move(fresh));
    }

    // Takes out every entry due at `now` (deadline ≤ now), earliest item first. A stale
    // item of a key whose current deadline is later is pushed again with that deadline;
    // a key whose current deadline has passed expires whichever of its items is popped.
    template <class OnExpired>
    void take_due(std::uint64_t now, OnExpired&& on_expired) {
        while (const auto* top = heap_.top()) {
            if (top->deadline_unix_ms > now) break;
            auto item = *heap_.pop();
            const Borrowed borrowed = KeyTraits<Key>::borrow(item.key);
            const Value* value = keys_.find(borrowed);
            if (!value) continue;  // stale: the key has left
            const std::uint64_t current = expiry_deadline(last_use_(*value));
            if (current > now) {
                heap_.push(current, std::move(item.key));
                continue;
            }
            std::optional<Value> gone = keys_.take(borrowed);
            on_expired(std::move(item.key), std::move(*gone));
        }
    }

private:
    std::uint64_t entry_key_bytes(Borrowed key) const {
        if constexpr (requires { keys_.new_key_bytes(key); }) return keys_.new_key_bytes(key);
        else return 0;
    }

    KeyTable keys_;
    ExpiryHeap<Key> heap_;
    LastUse last_use_;
};

struct NoValueBytes {
    template <class V>
    std::uint64_t operator()(const V&) const { return 0; }
};

// One slot of the classification index's key table, and one item of its heap (three
// words and a text). Accounting units, not sizeof.
inline constexpr std::uint64_t kClassificationExpiryKeySlotBytes = 80;
inline constexpr std::uint64_t kClassificationHeapItemBytes = 56;

// The classification index: lineage keys in a ledgered table whose entries are charged
// their key text (the records' bytes are retained in the ledger).
template <class Record, class LastUse>
using ClassificationIndex =
    ExpiryIndex<LineageKey, Record, LedgeredTable<LineageKey, Record, NoValueBytes>, LastUse>;

template <class Record, class LastUse>
ClassificationIndex<Record, LastUse> make_classification_index(LastUse last_use = {}) {
    return ClassificationIndex<Record, LastUse>(
        LedgeredTable<LineageKey, Record, NoValueBytes>(kClassificationExpiryKeySlotBytes),
        kClassificationHeapItemBytes, std::move(last_use));
}

template <class Record, class LastUse>
std::uint64_t expiry_index_insert_cost(const ClassificationIndex<Record, LastUse>& index, const LineageKeyView& key) {
    return index.insert_cost(key);
}

inline void push_classification_deadline(ExpiryHeap<LineageKey>& heap, std::uint64_t deadline_unix_ms,
                                         LineageKey key) {
    heap.push(deadline_unix_ms, std::move(key));
}

// A warmed source: its shared value and its last use.
template <class Shared>
struct WarmedSource {
    Shared value;
    std::uint64_t last_use_unix_ms = 0;
};
struct WarmedLastUse {
    template <class Shared>
    std::uint64_t operator()(const WarmedSource<Shared>& w) const {
        return w.last_use_unix_ms;
    }
};

// One slot of the warmed-source table. Accounting unit, not sizeof.
inline constexpr std::uint64_t kWarmedSourceTableSlotBytes = 40;

// The warmed-source index: its key table is the warmed-sources table.
template <class Shared>
using WarmedSourceIndex =
    ExpiryIndex<SourceKey, WarmedSource<Shared>, TrackedTable<SourceKey, WarmedSource<Shared>>, WarmedLastUse>;

template <class Shared>
WarmedSourceIndex<Shared> make_warmed_source_index() {
    return WarmedSourceIndex<Shared>(TrackedTable<SourceKey, WarmedSource<Shared>>(kWarmedSourceTableSlotBytes),
                                     kIdentityHeapItemBytes);
}

template <class Shared>
std::uint64_t warmed_source_insert_cost(const WarmedSourceIndex<Shared>& index, const SourceKey& source) {
    return index.insert_cost(source);
}

template <class Shared>
std::optional<WarmedSource<Shared>> index_source_expiry(WarmedSourceIndex<Shared>& index, const SourceKey& source,
                                                        Shared value, std::uint64_t last_use_unix_ms) {
    return index.index(source, WarmedSource<Shared>{std::move(value), last_use_unix_ms});
}

}  // namespace rz::core::ledger
