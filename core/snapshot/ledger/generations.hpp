// Generations and their row chunks. The owner keeps chunks and
// generations only weakly (tables of weak references) and charges their bytes in the
// retained ledger once, however many generations share a chunk. When the last holder of a
// chunk or generation lets it go, its death binding queues an event on the owner's death
// queue (its own mutex, no state lock); the events are applied each time the state is
// locked, so that an address reused by a new chunk never meets a stale entry.
#pragma once

#include <algorithm>
#include <atomic>
#include <concepts>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/snapshot/ledger/charges.hpp"
#include "core/snapshot/ledger/expiry.hpp"
#include "core/snapshot/ledger/ledger.hpp"
#include "core/snapshot/ledger/lock.hpp"
#include "core/snapshot/ledger/table.hpp"
#include "core/support/accounting.hpp"
#include "core/support/assert.hpp"

namespace rz::core::ledger {

// Fixed part of a classified snapshot's charge. Accounting units, not sizeof.
inline constexpr std::uint64_t kClassifiedSnapshotFixedBytes = 328;
inline constexpr std::uint64_t kIdSlotBytes = 8;  // one 64-bit id of a list

// ---- Death queue and bindings ----

enum class DeathKind : std::uint8_t { Chunk, Generation };

struct DeathEvent {
    DeathKind kind = DeathKind::Chunk;
    std::uint64_t id = 0;
    bool operator==(const DeathEvent&) const = default;
};

class DeathQueue {
public:
    void push(DeathEvent event) {
        const std::lock_guard guard(mutex_);
        events_.push_back(event);
    }
    // The whole list, leaving it empty.
    std::vector<DeathEvent> take_all() {
        const std::lock_guard guard(mutex_);
        return std::exchange(events_, {});
    }
    std::size_t pending() const {
        const std::lock_guard guard(mutex_);
        return events_.size();
    }

private:
    mutable std::mutex mutex_;
    std::vector<DeathEvent> events_;
};

// Set at most once, to the queue of the one owner that retains its chunk or generation
// (held weakly, so the queue ends with its owner); queues its event when it ends, that is
// when what carries it is destroyed.
class DeathBinding {
public:
    DeathBinding() = default;
    DeathBinding(const DeathBinding&) = delete;
    DeathBinding& operator=(const DeathBinding&) = delete;
    ~DeathBinding() { queue_death_event(); }

    // Binds to `queue` unless bound already; false when bound to another queue.
    bool bind(const std::shared_ptr<DeathQueue>& queue, DeathEvent event) const {
        const std::lock_guard guard(mutex_);
        if (bound_) return !queue_.owner_before(queue) && !queue.owner_before(queue_);
        queue_ = queue;
        event_ = event;
        bound_ = true;
        return true;
    }
    bool bound() const {
        const std::lock_guard guard(mutex_);
        return bound_;
    }

    void queue_death_event() const noexcept {
        const std::lock_guard guard(mutex_);
        if (!bound_) return;
        const std::shared_ptr<DeathQueue> queue = queue_.lock();
        if (!queue) return;  // the owner has gone
        try {
            queue->push(event_);
        } catch (...) {
            // Out of memory while an object dies: its entry stays until its owner ends.
        }
    }

private:
    mutable std::mutex mutex_;
    mutable std::weak_ptr<DeathQueue> queue_;
    mutable DeathEvent event_{};
    mutable bool bound_ = false;
};

template <class T>
concept DeathBound = requires(const T& t) {
    { t.death_binding() } -> std::same_as<const DeathBinding&>;
};

// A chunk of parsed rows: its binding and its bytes (the two byte counts recorded when it
// was built, summed).
template <class C>
concept RetainedChunk = DeathBound<C> && requires(const C& c) {
    { c.accounted_bytes() } -> std::convertible_to<std::uint64_t>;
};

// What a generation references: its chunks (EntryCapacity items) and its other shared
// allocations (IndexCapacity items), and its own accounted bytes.
struct GenerationRecord {
    std::vector<LedgerItem> chunks;
    std::vector<LedgerItem> others;
    std::uint64_t accounted_bytes = 0;
    // The tool registry the generation's activity was lifted under.
    std::string registry_generation;
    // The slots of the two lists its holder built the items in, the (id, a, b) items and
    // the (id, bytes) pairs, which publishing it admits beside its accounted bytes (0 where
    // those count them already).
    std::uint64_t item_slots = 0;
    std::uint64_t pair_slots = 0;
};

// One slot of a generation's item list and of its pair list. Accounting units, not sizeof.
inline constexpr std::uint64_t kGenerationItemSlotBytes = 24;
inline constexpr std::uint64_t kGenerationPairSlotBytes = 16;

template <class G>
struct GenerationEntry {
    GenerationRecord record;
    std::weak_ptr<const G> generation;
};

struct GenerationEntryBytes {
    template <class G>
    std::uint64_t operator()(const GenerationEntry<G>& entry) const {
        return entry.record.accounted_bytes;
    }
};

// One slot of the chunk table and of the generation table. Accounting units, not sizeof.
inline constexpr std::uint64_t kChunkTableSlotBytes = 32;
inline constexpr std::uint64_t kGenerationTableSlotBytes = 112;

// The chunk table, the generation table (its size is the live-generations gauge) and the
// owner's death queue. Used only under the owner's state lock.
template <RetainedChunk C, DeathBound G>
struct GenerationStore {
    TrackedTable<std::uint64_t, std::weak_ptr<const C>> chunks{kChunkTableSlotBytes};
    LedgeredTable<std::uint64_t, GenerationEntry<G>, GenerationEntryBytes, NoKeyCharge> generations{
        kGenerationTableSlotBytes};
    std::shared_ptr<DeathQueue> deaths = std::make_shared<DeathQueue>();
};

// The bytes and count of a generation's items not yet in the ledger (chunks first).
inline UnledgeredBytes generation_unseen_cost(const RetainedLedger& ledger, const GenerationRecord& record) {
    UnseenWalk walk(ledger, record.chunks.size() + record.others.size());
    for (const LedgerItem& item : record.chunks) walk.add(item);
    for (const LedgerItem& item : record.others) walk.add(item);
    return walk.result();
}

namespace detail {
template <class C>
std::vector<std::uint64_t> new_chunk_ids(const TrackedTable<std::uint64_t, std::weak_ptr<const C>>& table,
                                         std::span<const std::shared_ptr<const C>> chunks) {
    std::vector<std::uint64_t> ids;
    for (const auto& chunk : chunks) {
        const std::uint64_t id = payload_id(chunk.get());
        if (!table.contains(id) && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
    return ids;
}

// What a publication's chunks and items bring that the ledger does not hold, each id once
// (the chunks first), and the part of those bytes that is the chunks'.
struct PublicationUnseen {
    UnledgeredBytes all;
    std::uint64_t chunk_bytes = 0;
};

template <class C>
PublicationUnseen publication_unseen(const RetainedLedger& ledger, const GenerationRecord& record,
                                     std::span<const std::shared_ptr<const C>> chunks) {
    UnseenWalk walk(ledger, chunks.size() + record.chunks.size() + record.others.size());
    for (const auto& chunk : chunks) walk.add(payload_id(chunk.get()), chunk->accounted_bytes());
    const std::uint64_t chunk_bytes = walk.result().bytes;
    for (const LedgerItem& item : record.chunks) walk.add(item);
    for (const LedgerItem& item : record.others) walk.add(item);
    return {walk.result(), chunk_bytes};
}
}  // namespace detail

// Bytes retaining the chunks would add: the chunk table's slot growth and the bytes of
// each chunk neither in the chunk table nor in the ledger (a repeated chunk once).
template <RetainedChunk C, DeathBound G>
std::uint64_t chunk_batch_insert_cost(const GenerationStore<C, G>& store, const RetainedLedger& ledger,
                                      std::span<const std::shared_ptr<const C>> chunks) {
    const std::vector<std::uint64_t> ids = detail::new_chunk_ids(store.chunks, chunks);
    std::uint64_t cost = store.chunks.growth_cost(ids.size());
    std::vector<std::uint64_t> priced;
    for (const auto& chunk : chunks) {
        const std::uint64_t id = payload_id(chunk.get());
        if (store.chunks.contains(id) || ledger.contains(id)) continue;
        if (std::find(priced.begin(), priced.end(), id) != priced.end()) continue;
        priced.push_back(id);
        cost = support::saturating_add(cost, chunk->accounted_bytes());
    }
    return cost;
}

// What publishing a generation adds: its own bytes and its two lists' slots, the chunk
// table's part for its chunks (chunk_batch_insert_cost), the bytes of its other items the
// ledger does not hold, the ledger's growth for every new id, and the generation table's
// slot for its id. A chunk that the batch and the record both name is priced once.
template <RetainedChunk C, DeathBound G>
std::uint64_t generation_table_cost(const GenerationStore<C, G>& store, const RetainedLedger& ledger,
                                    const G& generation, const GenerationRecord& record,
                                    std::span<const std::shared_ptr<const C>> chunks) {
    const detail::PublicationUnseen walked = detail::publication_unseen(ledger, record, chunks);
    const UnledgeredBytes& unseen = walked.all;
    std::uint64_t cost = chunk_batch_insert_cost(store, ledger, chunks);
    cost = support::saturating_add(cost, unseen.bytes - walked.chunk_bytes);
    cost = support::saturating_add(cost, ledger.growth_bytes(unseen.new_ids));
    cost = support::saturating_add(cost, store.generations.insert_cost(payload_id(&generation)));
    cost = support::saturating_add(cost, record.accounted_bytes);
    cost = support::saturating_add(cost, support::saturating_mul(record.item_slots, kGenerationItemSlotBytes));
    return support::saturating_add(cost, support::saturating_mul(record.pair_slots, kGenerationPairSlotBytes));
}

// The chunk table holds one ledger reference per chunk.
template <RetainedChunk C, DeathBound G>
void retain_chunks(GenerationStore<C, G>& store, RetainedLedger& ledger,
                   std::span<const std::shared_ptr<const C>> chunks) {
    const std::vector<std::uint64_t> ids = detail::new_chunk_ids(store.chunks, chunks);
    store.chunks.reserve_slots(ids.size());
    std::uint64_t unledgered = 0;
    for (std::uint64_t id : ids) unledgered += ledger.contains(id) ? 0 : 1;
    reserve_ledger_entries(ledger, unledgered);
    for (const auto& chunk : chunks) {
        const std::uint64_t id = payload_id(chunk.get());
        if (store.chunks.contains(id)) continue;
        RZ_ASSERT(chunk->death_binding().bind(store.deaths, {DeathKind::Chunk, id}), "one snapshot, one store");
        store.chunks.insert(id, std::weak_ptr<const C>(chunk));
        retain_ledger_entry(ledger, {id, chunk->accounted_bytes(), RetainClass::EntryCapacity});
    }
}

template <RetainedChunk C, DeathBound G>
void drop_generation(GenerationStore<C, G>& store, RetainedLedger& ledger, std::uint64_t id) {
    std::optional<GenerationEntry<G>> gone = store.generations.take(id);
    if (!gone) return;
    for (const LedgerItem& item : gone->record.chunks) release_ledger_entry(ledger, item.id);
    for (const LedgerItem& item : gone->record.others) release_ledger_entry(ledger, item.id);
}

namespace detail {
// retain_generation once the ledger has room for the record's new ids.
template <RetainedChunk C, DeathBound G>
void retain_generation_reserved(GenerationStore<C, G>& store, RetainedLedger& ledger,
                                const std::shared_ptr<const G>& generation, GenerationRecord record) {
    const std::uint64_t id = payload_id(generation.get());
    store.generations.reserve_slot(id);
    for (const LedgerItem& item : record.chunks) retain_ledger_entry(ledger, item);
    for (const LedgerItem& item : record.others) retain_ledger_entry(ledger, item);
    RZ_ASSERT(generation->death_binding().bind(store.deaths, {DeathKind::Generation, id}), "one snapshot, one store");
    std::optional<GenerationEntry<G>> old =
        store.generations.insert(id, GenerationEntry<G>{std::move(record), std::weak_ptr<const G>(generation)});
    if (!old) return;
    for (const LedgerItem& item : old->record.chunks) release_ledger_entry(ledger, item.id);
    for (const LedgerItem& item : old->record.others) release_ledger_entry(ledger, item.id);
}
}  // namespace detail

// Retains a generation with its referenced items; a generation already held is replaced,
// the new items retained before the old ones are released.
template <RetainedChunk C, DeathBound G>
void retain_generation(GenerationStore<C, G>& store, RetainedLedger& ledger, const std::shared_ptr<const G>& generation,
                       GenerationRecord record) {
    reserve_ledger_entries(ledger, generation_unseen_cost(ledger, record).new_ids);
    detail::retain_generation_reserved(store, ledger, generation, std::move(record));
}

// Makes a generation live: its chunks first, so that the chunk table holds each of them
// until its death event, whoever else lets it go before (a dropped generation, a holder
// that outlives every generation listing it), then the generation with its items.
// The ledger grows once, for every new id of both, where generation_table_cost priced it.
template <RetainedChunk C, DeathBound G>
void publish_generation(GenerationStore<C, G>& store, RetainedLedger& ledger, const std::shared_ptr<const G>& generation,
                        GenerationRecord record, std::span<const std::shared_ptr<const C>> chunks) {
    reserve_ledger_entries(ledger, detail::publication_unseen(ledger, record, chunks).all.new_ids);
    retain_chunks(store, ledger, chunks);
    // The room reserved for both covers the record's ids: they are not walked again.
    detail::retain_generation_reserved(store, ledger, generation, std::move(record));
}

// Drains the death queue and applies its events in order; an id not in its table is
// ignored, a living chunk or generation is a broken invariant.
template <RetainedChunk C, DeathBound G>
void apply_death_events(GenerationStore<C, G>& store, RetainedLedger& ledger) {
    for (const DeathEvent& event : store.deaths->take_all()) {
        if (event.kind == DeathKind::Chunk) {
            const std::weak_ptr<const C>* held = store.chunks.find(event.id);
            if (!held) continue;
            RZ_ASSERT(held->expired(), "chunk death event for live rows");
            store.chunks.take(event.id);
            release_ledger_entry(ledger, event.id);
        } else {
            const GenerationEntry<G>* held = store.generations.find(event.id);
            if (!held) continue;
            RZ_ASSERT(held->generation.expired(), "generation death event for a live snapshot");
            drop_generation(store, ledger, event.id);
        }
    }
}

// The state lock, taken so that the death events queued since the last lock are applied
// before anything else reads or admits: what every lock of the owner's state goes through.
class DrainedLock {
public:
    template <RetainedChunk C, DeathBound G>
    DrainedLock(NamedMutex& state, GenerationStore<C, G>& store, RetainedLedger& ledger) : lock_(state.lock()) {
        apply_death_events(store, ledger);
    }

private:
    NamedMutex::Guard lock_;
};

// ---- Classification records ----

// A shared classification record: its ids, its count, its last use and its ledger items
// (its own, then its activity's), all of class IndexCapacity.
template <class R>
concept ClassificationRecord = requires(const R& r) {
    { r.ids() } -> std::convertible_to<std::span<const std::uint64_t>>;
    { r.count() } -> std::convertible_to<std::uint64_t>;
    { r.last_use_unix_ms() } -> std::convertible_to<std::uint64_t>;
    { r.ledger_items() } -> std::convertible_to<std::vector<LedgerItem>>;
};

struct RecordLastUse {
    template <class P>
    std::uint64_t operator()(const P& record) const {
        return record->last_use_unix_ms();
    }
};

template <ClassificationRecord R>
using ClassificationRecords = ClassificationIndex<std::shared_ptr<const R>, RecordLastUse>;

template <ClassificationRecord R>
ClassificationRecords<R> make_classification_records() {
    return make_classification_index<std::shared_ptr<const R>, RecordLastUse>();
}

// True when the record is to be indexed: unless the key holds a record whose ids begin
// with the new record's ids and whose count is greater, which covers it.
template <ClassificationRecord R>
bool find_expiry_key(const ClassificationRecords<R>& index, const LineageKeyView& key, const R& record) {
    const std::shared_ptr<const R>* held = index.keys().find(key);
    if (!held) return true;
    const std::span<const std::uint64_t> old_ids = (*held)->ids();
    const std::span<const std::uint64_t> new_ids = record.ids();
    const bool covers = old_ids.size() >= new_ids.size() &&
                        std::equal(new_ids.begin(), new_ids.end(), old_ids.begin()) &&
                        (*held)->count() > record.count();
    return !covers;
}

// Retains the record's items and indexes its deadline; a record already under the key
// loses its pledged bytes and is replaced, its items released after the new ones are held.
template <ClassificationRecord R>
void index_classification_deadline(ClassificationRecords<R>& index, RetainedLedger& ledger, LineageKey key,
                                   std::shared_ptr<const R> record) {
    const std::vector<LedgerItem> items = record->ledger_items();
    reserve_ledger_entries(ledger, unledgered_bytes_of_range(ledger, items).new_ids);
    for (const LedgerItem& item : items) retain_ledger_entry(ledger, item);
    const LineageKeyView view{key.words, key.text};
    if (index.keys().contains(view)) index.keys().clear_pledge(view);
    std::optional<std::shared_ptr<const R>> old = index.index(std::move(key), std::move(record));
    if (!old) return;
    for (const LedgerItem& item : (*old)->ledger_items()) release_ledger_entry(ledger, item.id);
}

// Takes out every record that nothing but the index holds, then releases their items
// (the eviction sweep of a refused admission).
template <ClassificationRecord R>
void evict_unheld_classification_records(ClassificationRecords<R>& index, RetainedLedger& ledger) {
    std::vector<LineageKey> unheld;
    index.keys().for_each([&](const LineageKey& key, const std::shared_ptr<const R>& record) {
        if (record.use_count() == 1) unheld.push_back(key);
    });
    std::vector<std::uint64_t> released;
    for (const LineageKey& key : unheld) {
        std::optional<std::shared_ptr<const R>> gone = index.take(LineageKeyView{key.words, key.text});
        if (!gone) continue;
        for (const LedgerItem& item : (*gone)->ledger_items()) released.push_back(item.id);
    }
    for (std::uint64_t id : released) release_ledger_entry(ledger, id);
}

// Takes out every record due at `now` and releases its items.
template <ClassificationRecord R>
void expire_classification_records(ClassificationRecords<R>& index, RetainedLedger& ledger, std::uint64_t now) {
    index.take_due(now, [&](LineageKey, std::shared_ptr<const R> record) {
        for (const LedgerItem& item : record->ledger_items()) release_ledger_entry(ledger, item.id);
    });
}

}  // namespace rz::core::ledger
