// The checkpoint document's named readers and its compact writers over the record tables.
#include "core/scan/checkpoint/records.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "core/support/assert.hpp"
#include "core/support/json_string.hpp"

namespace rz::core::scan_checkpoint {

using support::Result;

Result<SourceRecord> read_source_record(std::string_view text) { return codec::read_document(text, kSourceRecord); }

Result<FileLayer> read_file_layer(codec::PullReader& r) { return codec::read_record(r, kFileLayer); }
Result<IndexLayer> read_index_layer(codec::PullReader& r) { return codec::read_record(r, kIndexLayer); }
Result<QueryLayer> read_query_layer(codec::PullReader& r) { return codec::read_record(r, kQueryLayer); }

namespace {

struct WrittenList {
    std::size_t length = 0;
    std::size_t count = 0;
    bool ascending = true;
};

// The names list at `at` when it stands exactly as the writer writes one, `[` then pairs
// `["id","name"]` between commas then `]` with texts that need no escape and no blank
// anywhere: then its quotes alone delimit it. None for any other text, which the list reader
// reads instead. A restored source's checkpoint is mostly this list, so the walk looks at
// single bytes between the texts and lets the escape scan run over the texts themselves.
std::optional<WrittenList> written_list_at(std::string_view doc, std::size_t at) {
    const char* const d = doc.data();
    const std::size_t n = doc.size();
    const auto byte_is = [&](std::size_t p, char c) { return p < n && d[p] == c; };
    // A text from `p` up to its closing quote, with none of the bytes the writer escapes
    // before it: the position of that quote, or none.
    const auto text_end = [&](std::size_t p) -> std::optional<std::size_t> {
        const std::size_t end = support::detail::next_escaped(doc, p);
        if (end == n || d[end] != '"') return std::nullopt;
        return end;
    };
    if (!byte_is(at, '[') || !byte_is(at + 1, '[') || !byte_is(at + 2, '"')) return std::nullopt;
    WrittenList out;
    std::size_t p = at + 1;  // the pair's `[`, its `"` after it
    std::string_view last;
    for (;;) {
        const std::size_t id_at = p + 2;
        const auto id_end = text_end(id_at);
        if (!id_end || !byte_is(*id_end + 1, ',') || !byte_is(*id_end + 2, '"')) return std::nullopt;
        const std::size_t name_at = *id_end + 3;
        const auto name_end = text_end(name_at);
        if (!name_end || !byte_is(*name_end + 1, ']')) return std::nullopt;
        const std::string_view id(d + id_at, *id_end - id_at);
        out.ascending = out.ascending && (out.count == 0 || last < id);
        last = id;
        out.count += 1;
        p = *name_end + 2;
        if (byte_is(p, ',')) {
            if (!byte_is(p + 1, '[') || !byte_is(p + 2, '"')) return std::nullopt;
            p += 1;
            continue;
        }
        if (!byte_is(p, ']')) return std::nullopt;
        out.length = p + 1 - at;
        return out;
    }
}

// The bytes of the framing of `count` pairs: "[", "]", the commas between pairs and, around
// each pair, `["`, `","` and `"]`.
std::uint64_t framing_bytes(std::size_t count) noexcept { return count == 0 ? 2 : 2 + (count - 1) + 7 * count; }

template <class Kind, class T>
void append_plain(std::string& out, const Kind& kind, const T& v) {
    support::PlainJsonWriter w(out);
    const support::WriteStatus st = kind.write(w, v);
    RZ_ASSERT(st.ok(), "a plain buffer takes every piece");
}

}  // namespace

std::string write_source_record(const SourceRecord& record, std::size_t room) {
    std::string out;
    out.reserve(room);
    append_plain(out, codec::nested(kSourceRecord), record);
    return out;
}

std::string write_reducer_state(const ReducerState& state) {
    std::string out;
    append_plain(out, codec::nested(kReducerState), state);
    return out;
}

NameList NameList::kept_text(std::string text, std::size_t count, bool ascending) {
    NameList out;
    out.text_ = std::make_shared<const std::string>(std::move(text));
    out.count_ = count;
    out.ascending_ = ascending;
    return out;
}

std::uint64_t NameList::text_bytes() const noexcept {
    if (text_) return text_->size() - framing_bytes(count_);
    std::uint64_t bytes = 0;
    for (const auto& [id, name] : pairs_) bytes += id.size() + name.size();
    return bytes;
}

bool NameList::ascending() const noexcept {
    if (text_) return ascending_;
    const auto not_before = [](const NamePair& a, const NamePair& b) { return !(a.first < b.first); };
    return std::adjacent_find(pairs_.begin(), pairs_.end(), not_before) == pairs_.end();
}

std::vector<NameView> NameList::views() const {
    std::vector<NameView> out;
    out.reserve(size());
    if (!text_) {
        for (const auto& [id, name] : pairs_) out.emplace_back(id, name);
        return out;
    }
    // The kept text is exactly `[["id","name"],...]` with no escape: a quote only ever
    // opens or closes a text.
    const std::string_view t = *text_;
    std::size_t at = 1;  // the pair's `[`
    for (std::size_t i = 0; i < count_; ++i) {
        const std::size_t id = at + 2;
        const std::size_t id_end = t.find('"', id);
        const std::size_t name = id_end + 3;
        const std::size_t name_end = t.find('"', name);
        out.emplace_back(t.substr(id, id_end - id), t.substr(name, name_end - name));
        at = name_end + 3;
    }
    return out;
}

std::vector<NamePair>& NameList::pairs() {
    if (text_) {
        std::vector<NamePair> taken;
        taken.reserve(count_);
        for (const auto& [id, name] : views()) taken.emplace_back(id, name);
        pairs_ = std::move(taken);
        text_.reset();
        count_ = 0;
    }
    return pairs_;
}

bool NameList::operator==(const NameList& other) const {
    // Kept texts are the written forms of their pairs: equal pairs, equal texts.
    if (text_ && other.text_) return text_ == other.text_ || *text_ == *other.text_;
    if (!text_ && !other.text_) return pairs_ == other.pairs_;
    return size() == other.size() && views() == other.views();
}

support::Status<> NameListKind::read(codec::PullReader& r, const codec::Family& f, NameList& out) const {
    r.peek_nonblank();
    const std::string_view doc = r.document();
    const std::size_t at = r.offset();
    if (const auto written = written_list_at(doc, at)) {
        // Well-formed, and two levels deep, well within any layer's nesting budget: the
        // list reader would take it whole, without a fault, and leave off after it.
        r.bump(written->length);
        out = NameList::kept_text(std::string(doc.substr(at, written->length)), written->count, written->ascending);
        return support::Unit{};
    }
    out = NameList();
    return codec::list(codec::pair(codec::text, codec::text)).read(r, f, out.pairs());
}

void write_span(support::PlainJsonWriter& w, const Span& span) {
    const support::WriteStatus st = codec::write_record(w, kSpan, span);
    RZ_ASSERT(st.ok(), "a plain buffer takes every piece");
}

}  // namespace rz::core::scan_checkpoint
