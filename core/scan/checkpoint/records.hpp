// The scan checkpoint document: one `SourceRecord` per checkpoint key with its file layer
// (scan position, fence, tool-use names, prefix digests, optional index layer) and one
// query layer per grep query (counters, reducer state, replayed and queued matches with
// their spans). Declared once as lenient codec tables (unknown keys are read over and
// dropped) and written compactly, members in declared order, by the one record writer.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/codec/reader.hpp"
#include "core/codec/record.hpp"
#include "core/codec/writer.hpp"
#include "core/support/json_writer.hpp"
#include "core/support/result.hpp"

namespace rz::core::scan_checkpoint {

// Checkpoint documents longer than this are neither saved nor read.
inline constexpr std::uint64_t kMaxCheckpointBytes = 8'388'608;

struct BlockRef {
    std::uint64_t first = 0;   // first entry of the block in the `events` layer file
    std::uint64_t offset = 0;  // where the block begins in the `proj` layer file
    std::uint64_t digest = 0;  // sip13_digest of the block's bytes
    bool operator==(const BlockRef&) const = default;
};

struct SegmentRef {
    std::string name;
    std::uint64_t first = 0;   // blocks before this segment
    std::uint64_t blocks = 0;  // blocks it covers, 1 to 64
    std::uint64_t len = 0;     // file length
    std::uint64_t head = 0;    // sip13_digest of the header and entry table
    bool operator==(const SegmentRef&) const = default;
};

struct IndexLayer {
    std::string generation;
    std::uint64_t committed = 0;
    std::vector<std::uint8_t> fence;
    bool sniffed = false;
    std::uint64_t events = 0;  // 20-byte entries of the `events` layer file covered
    std::uint64_t proj = 0;    // bytes of the `proj` layer file covered
    std::vector<BlockRef> blocks;
    BlockRef open;
    std::vector<SegmentRef> segments;
    bool operator==(const IndexLayer&) const = default;
};

// (tool-use id, tool name)
using NamePair = std::pair<std::string, std::string>;
// The same pair seen where a names list holds it.
using NameView = std::pair<std::string_view, std::string_view>;

// A checkpoint's list of (tool-use id, tool name) pairs. Most restored sources add no name,
// and a layer never touched is written back as it was read: so a list read from a document
// keeps that list's own text, one buffer shared by its copies, for as long as the text is
// byte for byte what the writer would write again (no escapes, no blanks), and its pairs are
// only found in it when they are looked at. Any other list, and one about to be changed,
// holds its pairs.
class NameList {
public:
    NameList() = default;
    NameList(std::vector<NamePair> pairs) : pairs_(std::move(pairs)) {}
    NameList(std::initializer_list<NamePair> pairs) : pairs_(pairs) {}

    std::size_t size() const noexcept { return text_ ? count_ : pairs_.size(); }
    bool empty() const noexcept { return size() == 0; }
    // The bytes of its ids and names together.
    std::uint64_t text_bytes() const noexcept;
    // Whether each id is listed once, in id order (bytes compared as unsigned).
    bool ascending() const noexcept;
    // The pairs in order, viewed where the list holds them: valid while it (or a copy of it)
    // lives unchanged.
    std::vector<NameView> views() const;
    // The written text while the list is kept as it; none once it holds its pairs.
    const std::string* kept() const noexcept { return text_.get(); }

    // The pairs, to read or change: a kept text is taken apart first.
    std::vector<NamePair>& pairs();
    std::vector<NamePair>::iterator begin() { return pairs().begin(); }
    std::vector<NamePair>::iterator end() { return pairs().end(); }
    NamePair& front() { return pairs().front(); }
    void reserve(std::size_t n) { pairs().reserve(n); }
    void push_back(NamePair pair) { pairs().push_back(std::move(pair)); }
    template <class... A>
    NamePair& emplace_back(A&&... a) { return pairs().emplace_back(std::forward<A>(a)...); }

    bool operator==(const NameList& other) const;

private:
    friend struct NameListKind;
    // A list kept as `text`, which its reader found in the writer's own form: `count` pairs,
    // `ascending` when each id is listed once in id order.
    static NameList kept_text(std::string text, std::size_t count, bool ascending);

    std::shared_ptr<const std::string> text_;
    std::size_t count_ = 0;
    bool ascending_ = false;
    std::vector<NamePair> pairs_;
};

// (end offset of a block, sip13_prefix_block_digest of its bytes)
using PrefixPair = std::pair<std::uint64_t, std::uint64_t>;

struct FileLayer {
    std::uint64_t committed = 0;
    std::vector<std::uint8_t> fence;
    bool sniffed = false;
    std::uint64_t events = 0;
    NameList names;
    std::vector<PrefixPair> prefix;
    std::optional<IndexLayer> index;
    bool operator==(const FileLayer&) const = default;
};

struct Span {
    std::uint64_t offset = 0;
    std::uint64_t len = 0;  // line feed not counted
    bool terminated = false;
    std::uint64_t digest = 0;  // sip13_digest of the line's bytes
    bool operator==(const Span&) const = default;
};

using PatternIds = std::optional<std::vector<std::uint64_t>>;

struct Replayed {
    std::uint64_t index = 0;
    Span span;
    PatternIds pattern_ids;
    bool opens_window = false;
    bool operator==(const Replayed&) const = default;
};

struct Queued {
    std::uint64_t index = 0;
    std::optional<Span> span;
    PatternIds pattern_ids;
    bool operator==(const Queued&) const = default;
};

struct ReducerState {
    std::vector<std::uint64_t> counts;
    std::uint64_t matched_items = 0;
    bool coverage_complete = true;
    bool operator==(const ReducerState&) const = default;
};

struct QueryLayer {
    std::string key;
    bool indexed = false;
    std::uint64_t committed = 0;
    std::uint64_t parsed = 0;
    std::uint64_t decided = 0;
    std::uint64_t emitted = 0;
    std::optional<std::uint64_t> last_emitted;
    std::optional<std::uint64_t> last_hit;
    std::optional<std::uint64_t> stopped;
    ReducerState reducer;
    NameList referenced;
    std::vector<Replayed> replay;
    std::vector<Queued> queue;
    bool operator==(const QueryLayer&) const = default;
};

struct SourceRecord {
    std::string key;
    std::uint64_t size = 0;
    std::string revision;
    FileLayer file;
    std::vector<QueryLayer> queries;
    bool operator==(const SourceRecord&) const = default;
};

// ---- Layer readers and the span writer ----
// A file, index or query layer is read, and a span written, by its own function wherever
// it stands in a document, so a layer nested in another reads exactly as one read alone.

// At the reader's position.
support::Result<FileLayer> read_file_layer(codec::PullReader& r);
support::Result<IndexLayer> read_index_layer(codec::PullReader& r);
support::Result<QueryLayer> read_query_layer(codec::PullReader& r);
// Appends one `Span` object at the checkpoint writer's position.
void write_span(support::PlainJsonWriter& w, const Span& span);

// A nested layer read through its reader, written by the record writer.
template <class T, support::Result<T> (*Read)(codec::PullReader&), class Spec>
struct LayerKind {
    using value_type = T;
    static constexpr bool kOptional = false;
    const Spec* spec;
    support::Status<> read(codec::PullReader& r, const codec::Family&, T& out) const {
        out = RZ_TRY(Read(r));
        return support::Unit{};
    }
    template <support::JsonOutput W>
    support::WriteStatus write(W& w, const T& v) const { return codec::write_record(w, *spec, v); }
};

template <class T, support::Result<T> (*Read)(codec::PullReader&), class Spec>
constexpr LayerKind<T, Read, Spec> layer(const Spec& spec) { return LayerKind<T, Read, Spec>{&spec}; }

// A span read by the record reader, written by `write_span`. Checkpoint documents are
// only ever written into a plain buffer.
template <class Spec>
struct SpanKind {
    using value_type = Span;
    static constexpr bool kOptional = false;
    const Spec* spec;
    support::Status<> read(codec::PullReader& r, const codec::Family&, Span& out) const {
        return codec::read_record_into(r, *spec, out);
    }
    support::WriteStatus write(support::PlainJsonWriter& w, const Span& v) const {
        write_span(w, v);
        return {};
    }
};

// A names list: kept as its text where it stands in the writer's own form, else read as a
// list of two-text arrays (with that list's checks and texts); written as the same list.
struct NameListKind {
    using value_type = NameList;
    static constexpr bool kOptional = false;
    support::Status<> read(codec::PullReader& r, const codec::Family& f, NameList& out) const;
    template <support::JsonOutput W>
    support::WriteStatus write(W& w, const NameList& v) const {
        if (const std::string* text = v.kept()) return w.write(*text);
        return codec::list(codec::pair(codec::text, codec::text)).write(w, v.pairs_);
    }
};

// ---- Tables (lenient: unknown keys skipped) ----

inline constexpr const codec::Family& kFamily = codec::kCheckpointFamily;
inline constexpr auto kFence = codec::list(codec::u8);
inline constexpr NameListKind kNamePairs{};
inline constexpr auto kPatternIds = codec::optional(codec::list(codec::usize));

inline constexpr auto kBlockRef = codec::record<BlockRef>(
    "BlockRef", kFamily, codec::field("first", &BlockRef::first, codec::usize),
    codec::field("offset", &BlockRef::offset, codec::u64), codec::field("digest", &BlockRef::digest, codec::u64));

inline constexpr auto kSegmentRef = codec::record<SegmentRef>(
    "SegmentRef", kFamily, codec::field("name", &SegmentRef::name, codec::text),
    codec::field("first", &SegmentRef::first, codec::usize),
    codec::field("blocks", &SegmentRef::blocks, codec::usize), codec::field("len", &SegmentRef::len, codec::u64),
    codec::field("head", &SegmentRef::head, codec::u64));

inline constexpr auto kIndexLayer = codec::record<IndexLayer>(
    "IndexLayer", kFamily, codec::field("generation", &IndexLayer::generation, codec::text),
    codec::field("committed", &IndexLayer::committed, codec::u64), codec::field("fence", &IndexLayer::fence, kFence),
    codec::field("sniffed", &IndexLayer::sniffed, codec::boolean),
    codec::field("events", &IndexLayer::events, codec::usize), codec::field("proj", &IndexLayer::proj, codec::u64),
    codec::field("blocks", &IndexLayer::blocks, codec::list(codec::nested(kBlockRef))),
    codec::field("open", &IndexLayer::open, codec::nested(kBlockRef)),
    codec::field("segments", &IndexLayer::segments, codec::list(codec::nested(kSegmentRef))));

inline constexpr auto kFileLayer = codec::record<FileLayer>(
    "FileLayer", kFamily, codec::field("committed", &FileLayer::committed, codec::u64),
    codec::field("fence", &FileLayer::fence, kFence), codec::field("sniffed", &FileLayer::sniffed, codec::boolean),
    codec::field("events", &FileLayer::events, codec::usize), codec::field("names", &FileLayer::names, kNamePairs),
    codec::field("prefix", &FileLayer::prefix, codec::list(codec::pair(codec::u64, codec::u64))),
    codec::field("index", &FileLayer::index,
                 codec::optional(layer<IndexLayer, read_index_layer>(kIndexLayer))));

inline constexpr auto kSpan = codec::record<Span>(
    "Span", kFamily, codec::field("offset", &Span::offset, codec::u64), codec::field("len", &Span::len, codec::usize),
    codec::field("terminated", &Span::terminated, codec::boolean), codec::field("digest", &Span::digest, codec::u64));

inline constexpr auto kReplayed = codec::record<Replayed>(
    "Replayed", kFamily, codec::field("index", &Replayed::index, codec::usize),
    codec::field("span", &Replayed::span, SpanKind<decltype(kSpan)>{&kSpan}),
    codec::field("pattern_ids", &Replayed::pattern_ids, kPatternIds),
    codec::field("opens_window", &Replayed::opens_window, codec::boolean));

inline constexpr auto kQueued = codec::record<Queued>(
    "Queued", kFamily, codec::field("index", &Queued::index, codec::usize),
    codec::field("span", &Queued::span, codec::optional(SpanKind<decltype(kSpan)>{&kSpan})),
    codec::field("pattern_ids", &Queued::pattern_ids, kPatternIds));

inline constexpr auto kReducerState = codec::record<ReducerState>(
    "ReducerState", kFamily, codec::field("counts", &ReducerState::counts, codec::list(codec::usize)),
    codec::field("matched_items", &ReducerState::matched_items, codec::usize),
    codec::field("coverage_complete", &ReducerState::coverage_complete, codec::boolean));

inline constexpr auto kQueryLayer = codec::record<QueryLayer>(
    "QueryLayer", kFamily, codec::field("key", &QueryLayer::key, codec::text),
    codec::field("indexed", &QueryLayer::indexed, codec::boolean),
    codec::field("committed", &QueryLayer::committed, codec::u64),
    codec::field("parsed", &QueryLayer::parsed, codec::usize),
    codec::field("decided", &QueryLayer::decided, codec::usize),
    codec::field("emitted", &QueryLayer::emitted, codec::usize),
    codec::field("last_emitted", &QueryLayer::last_emitted, codec::optional(codec::usize)),
    codec::field("last_hit", &QueryLayer::last_hit, codec::optional(codec::usize)),
    codec::field("stopped", &QueryLayer::stopped, codec::optional(codec::usize)),
    codec::field("reducer", &QueryLayer::reducer, codec::nested(kReducerState)),
    codec::field("referenced", &QueryLayer::referenced, kNamePairs),
    codec::field("replay", &QueryLayer::replay, codec::list(codec::nested(kReplayed))),
    codec::field("queue", &QueryLayer::queue, codec::list(codec::nested(kQueued))));

inline constexpr auto kSourceRecord = codec::record<SourceRecord>(
    "SourceRecord", kFamily, codec::field("key", &SourceRecord::key, codec::text),
    codec::field("size", &SourceRecord::size, codec::u64),
    codec::field("revision", &SourceRecord::revision, codec::text),
    codec::field("file", &SourceRecord::file, layer<FileLayer, read_file_layer>(kFileLayer)),
    codec::field("queries", &SourceRecord::queries, codec::list(layer<QueryLayer, read_query_layer>(kQueryLayer))));

// ---- Reading ----

// One whole checkpoint document; errors carry the codec's texts and positions.
support::Result<SourceRecord> read_source_record(std::string_view text);

// ---- Writing ----
// Compact, members in declared order, absent values as null; into a growable buffer
// these cannot fail.

// `room`: the bytes the text is expected to take, reserved before it is written.
std::string write_source_record(const SourceRecord& record, std::size_t room = 0);
// The text the grep checkpoint key stores under `start`: equal states give equal texts.
std::string write_reducer_state(const ReducerState& state);

}  // namespace rz::core::scan_checkpoint
