// The streaming grep of one transcript source: its checkpoint keys, the window of staged
// event slots (each charged as staging), deciding slots in order, emitting hits with their
// context windows, digesting the committed prefix, resuming from a checkpoint's query
// layer (its earlier hits rendered again from their recorded spans) and capturing the
// layers to save.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/model/entry.hpp"
#include "core/scan/checkpoint/records.hpp"
#include "core/scan/engine/budget.hpp"
#include "core/scan/engine/grep.hpp"
#include "core/scan/engine/prefetch.hpp"
#include "core/scan/engine/source.hpp"
#include "core/scan/index/reader.hpp"
#include "core/scan/index/store.hpp"

namespace rz::core::scan {

using scan_checkpoint::PatternIds;
using scan_checkpoint::Span;

inline constexpr std::uint64_t kSlotBytes = 816;
inline constexpr std::uint64_t kReplayBytes = 72;
inline constexpr std::uint64_t kNameEntryBytes = 56;
inline constexpr std::size_t kSpentBatch = 256;
inline constexpr std::uint64_t kSpentFactsBytes = std::uint64_t{8} << 20;

// ---- Keys ----

struct GrepCheckpointKeys {
    std::string source_key;
    std::string query_key;
};
Result<GrepCheckpointKeys> build_grep_checkpoint_key(const GrepQuery& query,
                                                             const scan_index::CheckpointStore& store,
                                                             const std::string& path, const SourceIdentity& identity,
                                                             bool render_names);
// The query key alone, for a source whose key is known: the same as the pair's query_key.
Result<std::string> build_grep_query_key(const GrepQuery& query, const scan_index::CheckpointStore& store,
                                         const std::string& source_key, bool render_names);
// The same key worked out from its whole document, as each key once was: the form the one
// above joins its texts into is checked against it.
Result<std::string> derive_grep_query_key(const GrepQuery& query, const scan_index::CheckpointStore& store,
                                          const std::string& source_key, bool render_names);
std::vector<scan_index::PatternPrefilter> collect_pattern_prefilters(const GrepQuery& query);

// ---- Rendering of hits ----

struct HitRender {
    const PatternIds* pattern_ids = nullptr;  // none for a context event
    std::uint64_t ordinal = 0;
    std::uint64_t footprint = 0;
    const model::TranscriptEvent* event = nullptr;
    const ToolNamesMap* names = nullptr;
    const ToolResultsMap* results = nullptr;
    bool first_in_source = false;
    bool opens_window = false;
};

class HitSink {
public:
    virtual ~HitSink() = default;
    virtual Result<Unit> render_grep_hit(const HitRender& hit, ScanBudget& budget,
                                                 const CancellationToken& cancel) = 0;
    // The streamed source is open, with this identity: the one its hits are handed with.
    virtual void source_opened(const SourceIdentity&) {}
};

// ---- Per-source state ----

struct ToolUseName {
    std::string_view name;  // in the table's own room
    bool used = false;
};

// Tool-use ids to their names, looked up by the id's bytes: every staged event with tool
// uses and every decided result consults it, so it is hashed; a layer that stores it sorts
// its entries (`sorted_tool_use_names`), so the same names make the same checkpoint bytes.
// The entries lie in one array in the order they came, found through a table of their
// places probed in turn; the ids' and names' bytes lie in room of the table's own. A
// source's names are only added to (a name set again takes new bytes) until its scan ends,
// so nothing is allocated per entry, and all of it goes back in a few frees, unwalked.
class ToolUseNames {
public:
    using value_type = std::pair<std::string_view, ToolUseName>;
    using iterator = std::vector<value_type>::iterator;
    using const_iterator = std::vector<value_type>::const_iterator;

    ToolUseNames() : room_(std::make_unique<std::pmr::monotonic_buffer_resource>(kFirstRoom)) {}

    // Sets id's name, keeping the use an id met before has; the entry as it then is.
    ToolUseName& set(std::string_view id, std::string_view name) {
        const std::size_t h = std::hash<std::string_view>{}(id);
        std::size_t at = find_at(id, h);
        if (at == kNone) {
            if (2 * (entries_.size() + 1) > places_.size()) grow();
            at = entries_.size();
            entries_.emplace_back(keep(id), ToolUseName{});
            hashes_.push_back(h);
            place(at, h);
        }
        ToolUseName& e = entries_[at].second;
        if (e.name != name) e.name = keep(name);
        return e;
    }
    iterator find(std::string_view id) {
        const std::size_t at = find_at(id, std::hash<std::string_view>{}(id));
        return at == kNone ? entries_.end() : entries_.begin() + static_cast<std::ptrdiff_t>(at);
    }
    const_iterator find(std::string_view id) const {
        const std::size_t at = find_at(id, std::hash<std::string_view>{}(id));
        return at == kNone ? entries_.end() : entries_.begin() + static_cast<std::ptrdiff_t>(at);
    }
    iterator begin() { return entries_.begin(); }
    iterator end() { return entries_.end(); }
    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }
    std::size_t size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }
    void reserve(std::size_t n) {
        entries_.reserve(n);
        hashes_.reserve(n);
        if (2 * n > places_.size()) grow(n);
    }
    void clear() noexcept {
        entries_.clear();
        hashes_.clear();
        std::fill(places_.begin(), places_.end(), 0);
    }

private:
    static constexpr std::size_t kFirstRoom = 4096;
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

    std::size_t find_at(std::string_view id, std::size_t h) const noexcept {
        if (places_.empty()) return kNone;
        const std::size_t mask = places_.size() - 1;
        for (std::size_t i = h & mask;; i = (i + 1) & mask) {
            const std::size_t p = places_[i];
            if (p == 0) return kNone;
            if (hashes_[p - 1] == h && entries_[p - 1].first == id) return p - 1;
        }
    }
    void place(std::size_t at, std::size_t h) noexcept {
        const std::size_t mask = places_.size() - 1;
        std::size_t i = h & mask;
        while (places_[i] != 0) i = (i + 1) & mask;
        places_[i] = at + 1;
    }
    // Twice the places, at least 16 and at least twice `n` entries, each entry placed again.
    void grow(std::size_t n = 0) {
        std::size_t size = std::max<std::size_t>(16, 2 * places_.size());
        while (size < 2 * n) size *= 2;
        places_.assign(size, 0);
        for (std::size_t at = 0; at < entries_.size(); ++at) place(at, hashes_[at]);
    }
    std::string_view keep(std::string_view bytes) {
        if (bytes.empty()) return {};
        char* at = static_cast<char*>(room_->allocate(bytes.size(), 1));
        std::memcpy(at, bytes.data(), bytes.size());
        return {at, bytes.size()};
    }

    std::vector<value_type> entries_;
    std::vector<std::size_t> hashes_;
    std::vector<std::size_t> places_;  // an entry's place plus one, or 0; a power of two of them
    std::unique_ptr<std::pmr::monotonic_buffer_resource> room_;
};
// The entries in id order (bytes compared as unsigned).
std::vector<const ToolUseNames::value_type*> sorted_tool_use_names(const ToolUseNames& names);

struct WindowSlot {
    EventBox entry;
    std::optional<ProjectedRecord> record;
    PatternIds pattern_ids;
    std::optional<Span> span;
    std::uint64_t digest = 0;
    // A line's digest is taken only once its slot outlives the line's own step (it is
    // rendered, or stays in the window): most lines leave undigested.
    bool digest_known = true;
    StagingReservation reservation;
    std::uint64_t ordinal = 0;
    std::uint64_t footprint = 0;
    // Worked out by the thread that parsed the line, when one did.
    std::optional<EventFacts> facts;

    // As a new slot is, field by field: a new slot moved over this one would move every
    // field of it, the facts' room for a walked line among them.
    void clear() noexcept {
        entry.reset();
        record.reset();
        pattern_ids.reset();
        span.reset();
        digest = 0;
        digest_known = true;
        reservation.reset();
        ordinal = 0;
        footprint = 0;
        facts.reset();
    }
};

// The window's slots, oldest first, in a ring that keeps its room: a slot is several hundred
// bytes, which a deque gives a block of its own, made and freed with every line.
class SlotWindow {
public:
    template <class Self, class Slot>
    class Iterator {
    public:
        Iterator(Self* w, std::size_t i) : w_(w), i_(i) {}
        Slot& operator*() const { return (*w_)[i_]; }
        Slot* operator->() const { return &(*w_)[i_]; }
        Iterator& operator++() {
            ++i_;
            return *this;
        }
        bool operator==(const Iterator& o) const { return i_ == o.i_; }

    private:
        Self* w_;
        std::size_t i_;
    };
    using iterator = Iterator<SlotWindow, WindowSlot>;
    using const_iterator = Iterator<const SlotWindow, const WindowSlot>;

    std::size_t size() const noexcept { return count_; }
    bool empty() const noexcept { return count_ == 0; }
    WindowSlot& operator[](std::size_t i) { return ring_[(head_ + i) & (ring_.size() - 1)]; }
    const WindowSlot& operator[](std::size_t i) const { return ring_[(head_ + i) & (ring_.size() - 1)]; }
    WindowSlot& front() { return (*this)[0]; }
    const WindowSlot& front() const { return (*this)[0]; }
    WindowSlot& back() { return (*this)[count_ - 1]; }
    const WindowSlot& back() const { return (*this)[count_ - 1]; }
    iterator begin() { return {this, 0}; }
    iterator end() { return {this, count_}; }
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, count_}; }

    // A slot as a new one is: every slot left in the ring's room was emptied as it went.
    WindowSlot& emplace_back() {
        if (count_ == ring_.size()) grow();
        ++count_;
        return back();
    }
    void push_back(WindowSlot&& slot) { emplace_back() = std::move(slot); }
    // What the front slot holds goes as a deque's front would: its event and its hold.
    void pop_front() {
        front().clear();
        head_ = (head_ + 1) & (ring_.size() - 1);
        --count_;
    }

private:
    void grow() {
        std::vector<WindowSlot> bigger(ring_.empty() ? 16 : 2 * ring_.size());
        for (std::size_t i = 0; i < count_; ++i) bigger[i] = std::move((*this)[i]);
        ring_ = std::move(bigger);
        head_ = 0;
    }

    std::vector<WindowSlot> ring_;  // a power of two in size
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

struct GrepSourceState {
    explicit GrepSourceState(std::uint64_t block_size = scan_checkpoint::kPrefixBlockBytes) : prefix(block_size) {}

    std::optional<std::uint64_t> last_emitted;
    std::optional<std::uint64_t> last_hit;
    std::optional<std::uint64_t> stopped;
    BlockDigestBuilder prefix;
    std::optional<BlockDigestBuilder> validated_prefix;
    SlotWindow window;
    std::vector<scan_checkpoint::Replayed> replay;
    std::string tail;
    std::optional<std::string> query_key;
    std::optional<Span> last_line;
    std::optional<std::pair<scan_checkpoint::FileLayer, scan_checkpoint::QueryLayer>> captured;
    ToolUseNames names;
    // The names of the file layer restored, while only looked up: most resumed sources add
    // none, and their layer is saved with the same names, so the map is made from them only
    // when a name is added (tool_use_names). Not owned: the layer outlives the state's use of
    // it. Its pairs are viewed, and each one's `used` mark kept beside it, from the first
    // lookup on: most resumed sources look up none.
    const scan_checkpoint::NameList* restored_names = nullptr;
    std::vector<scan_checkpoint::NameView> restored_views;
    std::vector<bool> restored_used;
    // The open scan index the query's slots are served from; not owned.
    scan_index::ScanIndexReader* index_reader = nullptr;
    StagingReservation state_reservation;
    std::uint64_t size_limit = 0;
    std::string revision;
    std::uint64_t staged = 0;
    std::uint64_t decided = 0;
    std::uint64_t popped = 0;
    std::uint64_t committed = 0;
    std::uint64_t restored_committed = 0;
    bool render_names = false;
    bool sniffed = false;
    bool names_complete = false;
    bool changed = false;
    bool validation_abandoned = false;
    bool indexed = false;
    // Events parsed on the pool go back to it to be freed, a batch at a time, instead of
    // being taken apart on the scan's thread as their slots leave the window.
    bool free_on_pool = false;
    std::vector<EventBox> spent;
    // And what was worked out for their lines, once decided; a batch goes sooner when the
    // index lines the writer did not take (it takes them while it indexes) hold many bytes.
    std::vector<EventFacts> spent_facts;
    std::uint64_t spent_facts_bytes = 0;
};
// Hands the spent events to the pool.
void free_spent_events(GrepSourceState& state);
// The state's tool-use names as a map, made from the restored layer's names first.
ToolUseNames& tool_use_names(GrepSourceState& state);

// One line (without its line feed) into an event, none (blank, not an object, dropped by
// the date rule), or the error that stops the source. `readable_after`: the bytes after the
// line that may be read (never interpreted), so that the parser needs no padded copy;
// `parsed`: what a prefetching thread already made of the line's bytes (its event's facts
// then go to `facts`; a walked line gives no event, and facts that stand for it).
Result<EventBox> parse_scan_line(std::string_view line, ScanBudget& budget, const CancellationToken& cancel,
                                         std::size_t readable_after = 0, LineParse* parsed = nullptr,
                                         std::optional<EventFacts>* facts = nullptr);
// `event` none for a walked line: its facts' walk stands for it. Called right after the
// line's parse_scan_line, whose look at the request's liveness stands for the staging too.
// With `passing`, the query the window decides the line for next, with nothing held between
// staging and deciding it but what these two steps hold: a walked line's holds may then all
// come and go as it is staged.
Result<Unit> stage_parsed_event(GrepSourceState& state, const Span& span, EventBox event,
                                        ScanBudget& budget, const CancellationToken& cancel,
                                        bool digest_known = true, std::optional<EventFacts>&& facts = {},
                                        const GrepQuery* passing = nullptr);
// An event known only from the index: with its projected record for a candidate block,
// without one for a block no pattern can match (it may still be shown as context).
Result<Unit> stage_window_slot(GrepSourceState& state, std::uint64_t ordinal,
                                       std::optional<ProjectedRecord> record, ScanBudget& budget,
                                       const CancellationToken& cancel);
// After a slot without a record was staged, decided and a slot shown or dropped: the
// events up to `end` (exclusive) that no pattern can match, passed as staging, deciding and
// emitting each would, where none of them can be shown (`context` slots from a hit) and the
// window holds as many slots before and after. The window's slots are then the last
// `context` of them; the result is how many were passed (0 where the window does not allow it).
std::uint64_t pass_unmatched_slots(GrepSourceState& state, GrepQuery& query, std::uint64_t context,
                                   std::uint64_t end);
// Reads and parses the line of the window's front slot, known so far from the index only.
Result<Unit> load_unparsed_slot(GrepSourceState& state, ScanSource& source, ScanBudget& budget,
                                        const CancellationToken& cancel);
// The index's view of an encoded record: the texts its quadgrams come from.
std::optional<std::vector<std::string>> projected_record_texts(std::string_view encoded);

// Digests the lines of window slots still without one, from the source's window (called
// while their line is still in it).
void settle_slot_digests(GrepSourceState& state, const ScanSource& source);

Result<Unit> grep_window_slot(GrepSourceState& state, GrepQuery& query, bool final, ScanBudget& budget,
                                      const CancellationToken& cancel);
Result<Unit> emit_windowed_matches(GrepSourceState& state, std::uint64_t context, bool final,
                                           ScanSource& source, ScanBudget& budget, const CancellationToken& cancel,
                                           HitSink& sink);
// True once nothing more of this source can be shown: it stopped and the window's front
// lies past the last hit's context.
bool emission_finished(const GrepSourceState& state, std::uint64_t context);

std::vector<std::string> collect_tool_result_ids(std::span<const model::ContentBlock> blocks);
bool any_tool_use_unseen(const ToolUseNames& names,
                         const std::vector<std::string>& ids);
ToolNamesMap tool_result_names(ToolUseNames& names,
                               const std::vector<std::string>& ids, bool mark_used);

// ---- Validation, resume and capture ----

enum class CheckpointMatch : std::uint8_t { resume = 0, restart = 1, over_validation_cap = 2 };

Result<Unit> commit_scan_line(GrepSourceState& state, const Span& span, ScanSource& source,
                                      ScanBudget& budget, const CancellationToken& cancel);
Result<CheckpointMatch> match_checkpoint_source(GrepSourceState& state,
                                                        const scan_checkpoint::SourceRecord& record,
                                                        ScanSource& source, ScanBudget& budget,
                                                        const CancellationToken& cancel);
Result<Unit> restore_file_layer(GrepSourceState& state, const scan_checkpoint::FileLayer& layer,
                                        ScanBudget& budget, const CancellationToken& cancel);
Result<Unit> check_grown_source(GrepSourceState& state, const SourceChange& grown, ScanSource& source,
                                        ScanBudget& budget, const CancellationToken& cancel);
std::optional<std::pair<scan_checkpoint::FileLayer, scan_checkpoint::QueryLayer>> capture_query_layer(
    const GrepSourceState& state, const GrepQuery& query);
Result<bool> resume_query_layer(GrepQuery& query, GrepSourceState& state, ScanSource& source,
                                        const scan_checkpoint::FileLayer& file, const scan_checkpoint::QueryLayer& layer,
                                        ScanBudget& budget, const CancellationToken& cancel, HitSink& sink);

}  // namespace rz::core::scan
