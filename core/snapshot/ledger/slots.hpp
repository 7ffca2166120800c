// The one hash table under every keyed table of the snapshot owner: open addressing over
// a power of two of buckets whose capacity follows support::capacity_for, so that the
// capacity a growth reaches is known, and charged, before the growth happens.
//
// The capacity model is the table's own state, never read from a standard container: an
// insert always fills an empty bucket (growth_left falls by one), a removal leaves its
// bucket unusable until the next reorganisation (growth_left stays), and a growth either
// reorganises in place (when items + k fit in half the capacity) or moves to
// predicted_tier's larger capacity. capacity() is therefore exactly the predicted tier.
//
// The buckets behind the model are allocated as they are used: a capacity reserved at once
// (a table presized for a bound the configuration names) gets at most kEagerBuckets buckets
// up front, and the buckets double as entries arrive until they reach the model's own
// count. Only memory follows use; the capacity, the growth room and so every charge are the
// model's, exactly as if all the buckets had been allocated. A caller about to insert a
// known number of keys may have the buckets they will need placed at once (place_ahead),
// so that the growths on the way move nothing.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/support/accounting.hpp"
#include "core/support/assert.hpp"
#include "core/support/hash.hpp"

namespace rz::core::ledger {

// The (device, inode, start offset) triple of a source identity.
struct SourceKey {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t start_offset = 0;
    auto operator<=>(const SourceKey&) const = default;
};

using KeyDigest = std::array<std::uint8_t, 32>;

// A classification lineage: three words and a text.
struct LineageKey {
    std::array<std::uint64_t, 3> words{};
    std::string text;
    bool operator==(const LineageKey&) const = default;
};
struct LineageKeyView {
    std::array<std::uint64_t, 3> words{};
    std::string_view text;
};

namespace detail {
// Final mix of a 64-bit word (a bijection, so distinct ids never collide before masking).
constexpr std::uint64_t mix64(std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}
// The per-process key of text hashes, so that outside texts cannot steer the probes.
std::uint64_t text_hash_key();
}  // namespace detail

// How a key is looked up (Borrowed), hashed and charged (its text's length: texts are
// charged their length, never a buffer's capacity). A key hashed with the process key
// (kKeepsHash) has its hash kept beside its bucket, so that moving the entries to new
// buckets does not hash every key again; a word's mix is cheaper than keeping it.
template <class Key>
struct KeyTraits;

template <>
struct KeyTraits<std::uint64_t> {
    using Borrowed = std::uint64_t;
    static constexpr bool kKeepsHash = false;
    static Borrowed borrow(std::uint64_t k) { return k; }
    static std::uint64_t hash(Borrowed k) { return detail::mix64(k); }
    static bool equal(std::uint64_t k, Borrowed b) { return k == b; }
    static std::uint64_t text_bytes(Borrowed) { return 0; }
};

template <>
struct KeyTraits<std::string> {
    using Borrowed = std::string_view;
    static constexpr bool kKeepsHash = true;
    static Borrowed borrow(const std::string& k) { return k; }
    static std::uint64_t hash(Borrowed k) { return support::siphash13(k, detail::text_hash_key(), 0); }
    static bool equal(const std::string& k, Borrowed b) { return k == b; }
    static std::uint64_t text_bytes(Borrowed k) { return support::text_bytes(k); }
};

template <>
struct KeyTraits<SourceKey> {
    using Borrowed = SourceKey;
    static constexpr bool kKeepsHash = false;
    static Borrowed borrow(const SourceKey& k) { return k; }
    static std::uint64_t hash(const SourceKey& k) {
        return detail::mix64(detail::mix64(detail::mix64(k.device) ^ k.inode) ^ k.start_offset);
    }
    static bool equal(const SourceKey& k, const SourceKey& b) { return k == b; }
    static std::uint64_t text_bytes(const SourceKey&) { return 0; }
};

template <>
struct KeyTraits<KeyDigest> {
    using Borrowed = const KeyDigest&;
    static constexpr bool kKeepsHash = true;
    static Borrowed borrow(const KeyDigest& k) { return k; }
    // Keyed like texts: digests of records an outsider shapes (file identities) cannot be
    // ground into colliding probes.
    static std::uint64_t hash(const KeyDigest& k) {
        return support::siphash13(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()),
                                  detail::text_hash_key(), 0);
    }
    static bool equal(const KeyDigest& k, const KeyDigest& b) { return k == b; }
    static std::uint64_t text_bytes(const KeyDigest&) { return 0; }
};

template <>
struct KeyTraits<LineageKey> {
    using Borrowed = LineageKeyView;
    static constexpr bool kKeepsHash = true;
    static Borrowed borrow(const LineageKey& k) { return {k.words, k.text}; }
    static std::uint64_t hash(const LineageKeyView& k) {
        std::uint64_t h = KeyTraits<std::string>::hash(k.text);
        for (std::uint64_t w : k.words) h = detail::mix64(h ^ w);
        return h;
    }
    static bool equal(const LineageKey& k, const LineageKeyView& b) {
        return k.words == b.words && k.text == b.text;
    }
    static std::uint64_t text_bytes(const LineageKeyView& k) { return support::text_bytes(k.text); }
};

namespace detail {

// What a slot table is besides its entries: the capacity model, the control bytes and the
// choice of how many buckets to place, the same for every key and value type and so
// compiled once, in slots.cpp, rather than again for each table type in each unit.
class SlotModel {
public:
    std::uint64_t size() const { return items_; }
    // Entries the buckets hold before a growth: the table's tier.
    std::uint64_t capacity() const { return capacity_; }
    // Entries that can still be added without growing.
    std::uint64_t growth_left() const { return growth_left_; }

    // The capacity that reserving k more entries reaches (support::predicted_tier).
    std::uint64_t predicted_capacity(std::uint64_t k) const {
        return support::predicted_tier(items_, growth_left_, capacity_, k);
    }

    // Buckets allocated now: the model's buckets, or fewer while the table is far below its
    // capacity.
    std::uint64_t allocated_buckets() const { return ctrl_.size(); }

    // The most buckets a growth allocates beyond what the entries already held need.
    static constexpr std::uint64_t kEagerBuckets = 4096;

protected:
    // A full bucket's control byte holds seven bits of its key's hash, so that a probe
    // compares keys only where those bits agree.
    static constexpr std::uint8_t kEmpty = 0;
    static constexpr std::uint8_t kDeleted = 1;
    static constexpr std::uint8_t full_tag(std::uint64_t hash) { return static_cast<std::uint8_t>(0x80 | hash >> 57); }
    static constexpr bool is_full(std::uint8_t ctrl) { return (ctrl & 0x80) != 0; }

    // Entries a power of two of buckets holds with one bucket always left empty: the
    // accounting model's rule (3, 7, 14, then 7/8).
    static constexpr std::uint64_t bucket_room(std::uint64_t buckets) {
        return buckets <= 4 ? (buckets == 0 ? 0 : 3) : buckets - buckets / 8;
    }
    // The fewest buckets, at least 4, that hold n entries.
    static std::uint64_t buckets_holding(std::uint64_t n);
    std::uint64_t model_buckets() const { return support::buckets_for_capacity(capacity_); }

    // The buckets place_ahead(k) places, or 0 where those in memory are enough.
    std::uint64_t buckets_ahead(std::uint64_t k) const;
    // The buckets to place before an insert, or 0 where the insert fits those in memory.
    std::uint64_t buckets_before_insert() const {
        return used_ >= bucket_room(ctrl_.size()) ? std::min(model_buckets(), buckets_holding(2 * (items_ + 1))) : 0;
    }
    // Takes the capacity a reorganisation or growth reaches; gives the buckets to place, or
    // 0 where the buckets placed ahead are kept (while they are enough and none is unusable).
    std::uint64_t rebuild_to(std::uint64_t capacity);
    // Starts placing the entries into `buckets` fresh buckets: gives the old control bytes.
    std::vector<std::uint8_t> begin_place(std::uint64_t buckets);
    // Places one entry of the old buckets by its hash: gives its new bucket.
    std::uint64_t replace_entry(std::uint64_t hash) {
        const std::uint64_t at = empty_bucket(hash);
        ctrl_[at] = full_tag(hash);
        ++used_;
        return at;
    }
    void end_place(std::uint64_t buckets) const;

    // Triangular probing visits every bucket of a power of two; at least one bucket is
    // always empty (capacity < buckets), so every probe ends.
    std::uint64_t empty_bucket(std::uint64_t hash) const {
        const std::uint64_t mask = ctrl_.size() - 1;
        std::uint64_t pos = hash & mask;
        for (std::uint64_t step = 1; ctrl_[pos] != kEmpty; ++step) pos = (pos + step) & mask;
        return pos;
    }
    // Bucket `at` now holds a new entry of this hash.
    void occupy(std::uint64_t at, std::uint64_t hash) {
        ctrl_[at] = full_tag(hash);
        ++items_;
        ++used_;
        --growth_left_;
    }

    std::vector<std::uint8_t> ctrl_;
    std::uint64_t items_ = 0;
    // Buckets filled since the buckets were last placed: entries and unusable ones.
    std::uint64_t used_ = 0;
    std::uint64_t capacity_ = 0;
    std::uint64_t growth_left_ = 0;
    // The buckets were last placed by place_ahead.
    bool placed_ahead_ = false;
};

}  // namespace detail

template <class Key, class Value>
class HashSlots : public detail::SlotModel {
public:
    using Traits = KeyTraits<Key>;
    using Borrowed = typename Traits::Borrowed;

    struct Entry {
        Key key;
        Value value;
    };

    // What one bucket takes in memory (its slot and its control byte). Not an accounting
    // unit: it bounds what a table may be asked to presize before anything is allocated.
    static constexpr std::uint64_t kBucketMemoryBytes =
        sizeof(std::optional<Entry>) + 1 + (Traits::kKeepsHash ? sizeof(std::uint64_t) : 0);

    // Makes room for k more entries by the capacity rule; returns the capacity reached.
    std::uint64_t reserve(std::uint64_t k) {
        if (k <= growth_left_) return capacity_;
        rebuild(predicted_capacity(k));
        return capacity_;
    }

    Entry* find(Borrowed key) { return find(key, Traits::hash(key)); }
    const Entry* find(Borrowed key) const { return find(key, Traits::hash(key)); }

    // The hash a key is placed by. A caller that looks a key up and then inserts it, or
    // fetches its bucket ahead, hashes it once and passes the hash to the calls below.
    static std::uint64_t hash_of(Borrowed key) { return Traits::hash(key); }
    Entry* find(Borrowed key, std::uint64_t hash) {
        const std::optional<std::uint64_t> at = locate(key, hash);
        return at ? &*slots_[*at] : nullptr;
    }
    const Entry* find(Borrowed key, std::uint64_t hash) const {
        const std::optional<std::uint64_t> at = locate(key, hash);
        return at ? &*slots_[*at] : nullptr;
    }
    // Asks the processor to fetch the bucket where the probe of a key with this hash
    // starts, so that an insert a few keys later finds it in cache. A hint only: the
    // table and its model do not change.
    void prefetch(std::uint64_t hash) const {
        if (slots_.empty()) return;
        const std::uint64_t at = hash & (slots_.size() - 1);
        __builtin_prefetch(&ctrl_[at]);
        // A bucket may straddle two cache lines; its last byte (where an optional keeps its
        // engaged flag) is fetched too.
        __builtin_prefetch(&slots_[at], 1);
        __builtin_prefetch(reinterpret_cast<const char*>(&slots_[at] + 1) - 1, 1);
    }

    // Memory only: places the entries now in the buckets that k more inserts, each with its
    // room reserved alone, would have grown the table to (never more than the buckets of
    // the capacity the model reaches after them), so that those inserts move no entry. The
    // model's capacity and growth room, and so every charge, stay as they are; the growths
    // of the model the inserts go through keep these buckets. Where fewer inserts come
    // (keys already present), the table holds more buckets than its capacity needs.
    void place_ahead(std::uint64_t k) {
        const std::uint64_t buckets = buckets_ahead(k);
        if (buckets == 0) return;
        place(buckets);
        placed_ahead_ = true;
    }

    // Adds a key that is not present; room must have been reserved.
    Entry& insert_new(Key key, Value value) {
        const std::uint64_t hash = Traits::hash(Traits::borrow(key));
        return insert_new(std::move(key), std::move(value), hash);
    }
    // The same with the key's hash_of.
    Entry& insert_new(Key key, Value value, std::uint64_t hash) {
        RZ_ASSERT(growth_left_ > 0, "a table has room reserved before an insert");
        if (const std::uint64_t buckets = buckets_before_insert(); buckets != 0) place(buckets);
        const std::uint64_t at = empty_bucket(hash);
        slots_[at].emplace(Entry{std::move(key), std::move(value)});
        if constexpr (Traits::kKeepsHash) hashes_[at] = hash;
        occupy(at, hash);
        return *slots_[at];
    }

    // Removes a key; its bucket stays unusable until the table is reorganised.
    std::optional<Entry> take(Borrowed key) {
        const std::optional<std::uint64_t> at = locate(key, Traits::hash(key));
        if (!at) return std::nullopt;
        std::optional<Entry> out = std::move(slots_[*at]);
        slots_[*at].reset();
        ctrl_[*at] = kDeleted;
        --items_;
        return out;
    }

    // Every entry, in table order.
    template <class F>
    void for_each(F&& f) {
        for (std::uint64_t i = 0; i < slots_.size(); ++i)
            if (is_full(ctrl_[i])) f(*slots_[i]);
    }
    template <class F>
    void for_each(F&& f) const {
        for (std::uint64_t i = 0; i < slots_.size(); ++i)
            if (is_full(ctrl_[i])) f(std::as_const(*slots_[i]));
    }

private:
    std::optional<std::uint64_t> locate(Borrowed key, std::uint64_t hash) const {
        if (slots_.empty()) return std::nullopt;
        const std::uint64_t mask = slots_.size() - 1;
        const std::uint8_t tag = full_tag(hash);
        std::uint64_t pos = hash & mask;
        for (std::uint64_t step = 1;; ++step) {
            if (ctrl_[pos] == kEmpty) return std::nullopt;
            if (ctrl_[pos] == tag && Traits::equal(slots_[pos]->key, key)) return pos;
            pos = (pos + step) & mask;
        }
    }

    // Moves every entry into buckets for `capacity` (the same capacity: a reorganisation
    // that clears the unusable buckets).
    void rebuild(std::uint64_t capacity) {
        if (const std::uint64_t buckets = rebuild_to(capacity); buckets != 0) place(buckets);
    }

    // Moves every entry into `buckets` fresh buckets (never more than the model's, but for
    // place_ahead's), which clears the unusable ones; the model's counts stay as they are.
    void place(std::uint64_t buckets) {
        const std::vector<std::uint8_t> old_ctrl = begin_place(buckets);
        std::vector<std::optional<Entry>> old = std::move(slots_);
        slots_ = std::vector<std::optional<Entry>>(buckets);
        if constexpr (Traits::kKeepsHash) {
            const std::vector<std::uint64_t> old_hashes = std::move(hashes_);
            hashes_ = std::vector<std::uint64_t>(buckets);
            for (std::uint64_t i = 0; i < old.size(); ++i) {
                if (!is_full(old_ctrl[i])) continue;
                const std::uint64_t at = replace_entry(old_hashes[i]);
                slots_[at] = std::move(old[i]);
                hashes_[at] = old_hashes[i];
            }
        } else {
            for (std::uint64_t i = 0; i < old.size(); ++i) {
                if (!is_full(old_ctrl[i])) continue;
                slots_[replace_entry(Traits::hash(Traits::borrow(old[i]->key)))] = std::move(old[i]);
            }
        }
        end_place(buckets);
    }

    std::vector<std::optional<Entry>> slots_;
    // Each full bucket's hash, for keys that keep theirs (empty otherwise).
    std::vector<std::uint64_t> hashes_;
};

}  // namespace rz::core::ledger
