// Prose pages and source facts built under the scope's budgets, each event and text charged
// before it is read, and the first user message searched in pieces.
#include "core/snapshot/records/narrow_text.hpp"

#include <algorithm>
#include <optional>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "core/snapshot/records/encode.hpp"
#include "core/snapshot/records/records.hpp"
#include "core/support/accounting.hpp"
#include "core/support/assert.hpp"
#include "core/support/unicode.hpp"

namespace rz::core::snapshot_records {

using status::ErrorKind;
using snapshot_records::kRecordBound;
using snapshot_records::ProsePage;
using snapshot_records::ProseRole;
using snapshot_records::ProseRow;
using snapshot_records::RecordBudget;
using support::saturating_add;
using support::saturating_sub;

const model::TranscriptEvent& SnapshotEvents::at(std::uint64_t i) const {
    RZ_ASSERT(i < event_count && !chunks.empty(), "a snapshot event index lies below the event count");
    // Finds the first chunk that starts after i and steps back one, which needs the chunks sorted
    // by first. With chunks starting at 0, 100 and 250, index 99 gives row 99 of the first chunk
    // and index 100 gives row 0 of the second.
    auto it = std::upper_bound(chunks.begin(), chunks.end(), i,
                               [](std::uint64_t v, const SnapshotChunk& c) { return v < c.first; });
    RZ_ASSERT(it != chunks.begin(), "every snapshot event lies in a chunk");
    const SnapshotChunk& chunk = *(it - 1);
    RZ_ASSERT(i - chunk.first < chunk.rows.size(), "every snapshot event lies in a chunk");
    return chunk.rows[i - chunk.first];
}

namespace {

// Read and event limits fail a prose page outright, even when it already holds rows. Only running
// out of output or items can end it early with a continuation.
status::Error source_limit() { return {"narrow text read budget exceeded", ErrorKind::source_limit}; }
status::Error entry_limit() { return {"narrow text event budget exceeded", ErrorKind::entry_limit}; }
status::Error output_exceeded() { return status::Error::output_limit("narrow text output budget exceeded"); }

RecordBudget record_budget(std::uint64_t remaining) { return snapshot_records::snapshot_record_budget(remaining); }

// Charges `n` read bytes when they fit what is left of the read budget.
status::Result<support::Unit> charge_read(const ScopeBudget& budget, ScopeCharge& charge, std::uint64_t n) {
    // A read that takes exactly the rest passes, and a refused one leaves the charge as it was:
    // with 92 of 100 bytes spent, 8 fit and 9 do not.
    if (saturating_sub(budget.read_bytes, charge.read_bytes) < n) return source_limit();
    charge.read_bytes = saturating_add(charge.read_bytes, n);
    return support::Unit{};
}

// The 8 bytes and one event every event looked at costs.
status::Result<support::Unit> charge_event(const ScopeBudget& budget, ScopeCharge& charge) {
    // Both limits are tested before either counter moves, so a refused event charges nothing.
    if (saturating_sub(budget.read_bytes, charge.read_bytes) < 8) return source_limit();
    if (charge.events >= budget.events) return entry_limit();
    charge.read_bytes = saturating_add(charge.read_bytes, 8);
    charge.events = saturating_add(charge.events, 1);
    return support::Unit{};
}

// Empty text counts as blank too.
bool is_blank(std::string_view text) { return support::trim(text, support::SpaceSet::python).empty(); }

// The message of a user or assistant entry: plain text, or its blocks.
struct Message {
    // message_of sets exactly one of plain and blocks. The pointers borrow from the event, which
    // must outlive the message.
    const std::string* plain = nullptr;
    const std::vector<model::ContentBlock>* blocks = nullptr;
    const model::EntryMeta* meta = nullptr;
    ProseRole role = ProseRole::user;
};

// Entries of other kinds give nothing, which prose_page skips after it has charged them as events.
std::optional<Message> message_of(const model::TranscriptEvent& event) {
    if (const auto* u = std::get_if<model::UserEntry>(&event)) {
        Message m{nullptr, nullptr, &u->meta, ProseRole::user};
        if (const auto* text = std::get_if<model::Text>(&u->content)) m.plain = text;
        else m.blocks = &std::get<std::vector<model::ContentBlock>>(u->content);
        return m;
    }
    if (const auto* a = std::get_if<model::AssistantEntry>(&event)) {
        return Message{nullptr, &a->blocks, &a->meta, ProseRole::assistant};
    }
    return std::nullopt;
}

template <class F>
void for_each_text_block(const std::vector<model::ContentBlock>& blocks, F&& f) {
    // Visits text blocks in block order and passes over the others. Sizing, blank tests and
    // joining all go through the same selection, so their results agree.
    for (const model::ContentBlock& b : blocks) {
        if (const auto* t = std::get_if<model::TextBlock>(&b)) f(std::string_view(t->text));
    }
}

// T: the texts of the Text blocks and one byte for each space between them.
std::uint64_t joined_length(const std::vector<model::ContentBlock>& blocks) {
    std::uint64_t n = 0, count = 0;
    for_each_text_block(blocks, [&](std::string_view t) {
        n = saturating_add(n, t.size());
        ++count;
    });
    // The zero case keeps count - 1 from wrapping. Texts of 3 and 4 bytes give 8, and an empty
    // text block still brings its separator.
    return count == 0 ? 0 : saturating_add(n, count - 1);
}

// What reading a message's content costs before its text bytes: a fixed head for plain
// content, 8 a block plus an extra for block content.
struct ContentCost {
    std::uint64_t plain_head;
    std::uint64_t blocks_extra;
};
// A plain message of 5 bytes costs 15 here and 13 at the first-user rate; three blocks cost 26 or
// 24 before their text.
constexpr ContentCost kProseCost{10, 2};
constexpr ContentCost kFirstUserCost{8, 0};

// Charges the content of a message to the read budget: its head, then its text bytes, each
// part checked against what is left.
status::Result<support::Unit> charge_content(const ScopeBudget& budget, ScopeCharge& charge, const Message& m,
                                             ContentCost cost) {
    if (m.plain) {
        RZ_TRY(charge_read(budget, charge, cost.plain_head));
        return charge_read(budget, charge, m.plain->size());
    }
    // The head counts every block, including those that are not text, while the length below
    // covers text blocks only. If the text does not fit, the head stays charged.
    const std::uint64_t head = support::saturating_mul(8, m.blocks->size());
    RZ_TRY(charge_read(budget, charge, saturating_add(head, cost.blocks_extra)));
    return charge_read(budget, charge, joined_length(*m.blocks));
}

template <class Spec>
auto writer_of(const Spec& spec, const typename Spec::value_type& doc) {
    // The lambda holds references, so spec and doc must outlive it. It takes any writer type and
    // must be repeatable, because the bounded functions run it a second time with a counting
    // writer when the first run does not fit.
    return [&spec, &doc](auto& w) { return codec::write_record(w, spec, doc); };
}

// Charges the empty page first, then measures and charges each row before copying its text, and
// encodes the page once at the end. When output or items run out after at least one row, the page
// ends early and next names the event that did not fit; with no row yet, the call fails instead.
status::Result<std::string> prose_page(const SnapshotEvents& snapshot, std::uint64_t start, const ScopeBudget& budget,
                                       const status::CancellationToken& token, ScopeCharge& charge) {
    const std::uint64_t bound = std::min(budget.output_bytes, kRecordBound);
    RZ_TRY(status::check_request_live(token, budget.deadline_unix_ms));
    // A start equal to the event count is accepted and gives a page without rows or continuation.
    if (start > snapshot.event_count) return status::Error::invalid_request("prose position outside snapshot");
    const std::uint64_t stop = saturating_add(start, kProsePageEvents);
    const std::uint64_t end = std::min(stop, snapshot.event_count);
    ProsePage page;
    // Set before the frame is measured so that its bytes are included. An early break below
    // overwrites it with an earlier position.
    if (stop < snapshot.event_count) page.next = end;

    const std::uint64_t frame =
        RZ_TRY(snapshot_records::measure_bounded(record_budget(bound), writer_of(snapshot_records::kProsePage, page)));
    // The frame was measured before the loop, but next may still be set or changed there, so 20
    // bytes are charged on top of the measured size.
    const std::uint64_t frame_charge = saturating_add(frame, 20);
    if (saturating_sub(bound, charge.output_bytes) < frame_charge) return output_exceeded();
    charge.output_bytes = saturating_add(charge.output_bytes, frame_charge);

    for (std::uint64_t i = start; i < end; ++i) {
        RZ_TRY(status::check_request_live(token, budget.deadline_unix_ms));
        // Every event looked at is charged, including those that yield no row.
        RZ_TRY(charge_event(budget, charge));
        const std::optional<Message> m = message_of(snapshot.at(i));
        if (!m) continue;
        // Must precede the blank tests, which read the text. A blank message therefore costs read
        // bytes but no output or item.
        RZ_TRY(charge_content(budget, charge, *m, kProseCost));
        if (m->plain) {
            if (is_blank(*m->plain)) continue;
        } else {
            bool any = false;
            // One text block that is not blank keeps the whole message, its blank blocks included;
            // a message without text blocks is dropped.
            for_each_text_block(*m->blocks, [&](std::string_view t) { any = any || !is_blank(t); });
            if (!any) continue;
        }
        const bool has_rows = !page.rows.empty();
        if (charge.items == budget.items) {
            if (has_rows) {
                // The next page starts at this same event, so it is charged again there; its event
                // and read charges here are not given back.
                page.next = i;
                break;
            }
            return status::Error::output_limit("narrow text item budget exhausted");
        }
        const std::uint64_t available = saturating_sub(bound, charge.output_bytes);
        // Measured with empty text, the row's size already includes the two quotes of the text
        // string. Only the escaped bytes between them are added later.
        ProseRow row{i, m->role, {}, m->meta->is_sidechain, m->meta->is_meta};
        auto empty_row = snapshot_records::measure_bounded(record_budget(available), writer_of(snapshot_records::kProseRow, row));
        if (!empty_row.ok()) {
            if (has_rows) {
                page.next = i;
                break;
            }
            return std::move(empty_row).error();
        }
        const std::uint64_t s0 = *empty_row;
        const std::uint64_t comma = has_rows ? 1 : 0;
        // With 100 bytes available, an empty row of 60 and a comma, 39 bytes are left for escaped
        // text.
        const std::uint64_t room = saturating_sub(saturating_sub(available, s0), comma);
        std::uint64_t escaped = 0;
        std::optional<status::Error> failed;
        if (m->plain) {
            // The measurement includes quotes already counted in the empty row, so the limit is
            // raised by 2 and the result lowered by 2. With room for 39, text that escapes to 39
            // bytes measures 41 and just fits.
            auto size = snapshot_records::measure_json_string(*m->plain, record_budget(saturating_add(room, 2)));
            if (size.ok()) escaped = *size - 2;
            else failed = std::move(size).error();
        } else {
            bool first = true;
            // Adds up the joined text block by block without building it, and stops at the first
            // block that does not fit.
            for (const model::ContentBlock& b : *m->blocks) {
                const auto* t = std::get_if<model::TextBlock>(&b);
                if (t == nullptr) continue;
                const std::uint64_t sep = first ? 0 : 1;
                first = false;
                // Checked before the separator is added, so that escaped never passes room and the
                // next block is measured against the true remainder.
                if (saturating_sub(room, escaped) < sep) {
                    failed = status::Error::output_limit("prose separator exceeds output budget");
                    break;
                }
                escaped += sep;
                auto size = snapshot_records::measure_json_string(
                    t->text, record_budget(saturating_add(saturating_sub(room, escaped), 2)));
                if (!size.ok()) {
                    failed = std::move(size).error();
                    break;
                }
                escaped = saturating_add(escaped, *size - 2);
            }
        }
        if (failed) {
            // Only a size failure may end the page early; an error of another kind fails the call
            // even when rows are ready.
            if (failed->kind == ErrorKind::output_limit && has_rows) {
                page.next = i;
                break;
            }
            return std::move(*failed);
        }
        const std::uint64_t total = saturating_add(saturating_add(s0, comma), escaped);
        // Last test before the charge. It also stops an item count already above its budget, which
        // the equality test above lets through.
        if (charge.items >= budget.items || total > available) return output_exceeded();
        charge.output_bytes = saturating_add(charge.output_bytes, total);
        charge.items = saturating_add(charge.items, 1);
        if (m->plain) {
            row.text = *m->plain;
        } else {
            // Text is copied only once its output is charged, joined by single spaces just as it
            // was measured.
            row.text.reserve(joined_length(*m->blocks));
            bool first = true;
            for_each_text_block(*m->blocks, [&](std::string_view t) {
                if (!first) row.text.push_back(' ');
                first = false;
                row.text.append(t);
            });
        }
        page.rows.push_back(std::move(row));
    }

    RZ_TRY(status::check_request_live(token, budget.deadline_unix_ms));
    std::string text =
        RZ_TRY(snapshot_records::write_bounded(record_budget(bound), writer_of(snapshot_records::kProsePage, page)));
    // The charges made along the way served to stay under the bound; the real length of the
    // encoded page replaces them.
    charge.output_bytes = text.size();
    return text;
}

// Knuth–Morris–Pratt over bytes fed in pieces.
class StreamSearch {
public:
    // The needle is borrowed and must outlive the search.
    explicit StreamSearch(std::string_view needle) : needle_(needle), table_(needle.size(), 0) {
        // table_[i] becomes the length of the longest proper prefix of the needle that also ends
        // at i. For "abab" the table is 0, 0, 1, 2, so a mismatch after "aba" resumes with one
        // byte matched.
        for (std::size_t i = 1, k = 0; i < needle.size(); ++i) {
            while (k > 0 && needle[i] != needle[k]) k = table_[k - 1];
            if (needle[i] == needle[k]) ++k;
            table_[i] = k;
        }
    }
    // The match length carries over between calls, so a needle split across pieces is still found.
    // The needle must not be empty, since its first byte is read for the first byte fed.
    void feed(std::string_view piece) {
        for (char c : piece) {
            // Also keeps matched_ from being used as an index after it has reached the needle's
            // length.
            if (found_) return;
            while (matched_ > 0 && c != needle_[matched_]) matched_ = table_[matched_ - 1];
            if (c == needle_[matched_]) ++matched_;
            if (matched_ == needle_.size()) found_ = true;
        }
    }
    bool found() const noexcept { return found_; }

private:
    std::string_view needle_;
    std::vector<std::size_t> table_;
    std::size_t matched_ = 0;
    bool found_ = false;
};

// Scans the whole snapshot in one pass, gathering distinct working directories and testing the
// first user entry. There is no continuation, so any exhausted budget fails the call rather than
// shortening the result.
status::Result<std::string> source_facts(const SnapshotEvents& snapshot, std::string_view needle,
                                         const ScopeBudget& budget, const status::CancellationToken& token,
                                         ScopeCharge& charge) {
    const std::uint64_t bound = std::min(budget.output_bytes, kRecordBound);
    RZ_TRY(status::check_request_live(token, budget.deadline_unix_ms));
    RZ_TRY(charge_read(budget, charge, needle.size()));
    snapshot_records::SourceFacts facts;
    const std::uint64_t frame =
        RZ_TRY(snapshot_records::measure_bounded(record_budget(bound), writer_of(snapshot_records::kSourceFacts, facts)));
    // The whole document costs one item, however many directories it lists.
    if (frame > saturating_sub(bound, charge.output_bytes) || charge.items >= budget.items) return output_exceeded();
    charge.output_bytes = saturating_add(charge.output_bytes, frame);
    charge.items = saturating_add(charge.items, 1);

    StreamSearch search(needle);
    // The views point at the strings inside the events, which must stay in place until the scan
    // ends.
    std::unordered_set<std::string_view> seen;
    bool looking = true;
    for (const SnapshotChunk& chunk : snapshot.chunks) {
        for (const model::TranscriptEvent& event : chunk.rows) {
            RZ_TRY(status::check_request_live(token, budget.deadline_unix_ms));
            RZ_TRY(charge_event(budget, charge));
            const model::EntryMeta* meta = model::meta_of(event);
            if (meta != nullptr && meta->cwd) {
                const std::string& cwd = *meta->cwd;
                // Repeated directories are charged as reads each time, but cost output only on
                // first sight.
                RZ_TRY(charge_read(budget, charge, cwd.size()));
                if (!seen.contains(cwd)) {
                    const std::uint64_t room = saturating_sub(bound, charge.output_bytes);
                    const std::uint64_t size = RZ_TRY(snapshot_records::measure_json_string(cwd, record_budget(room)));
                    // Each directory after the first also needs a comma: a one-byte name costs 3
                    // bytes at first and 4 later. The measurement covers only the quoted name,
                    // hence the second test against room.
                    const std::uint64_t need = saturating_add(size, facts.cwds.empty() ? 0 : 1);
                    if (need > room) return output_exceeded();
                    charge.output_bytes = saturating_add(charge.output_bytes, need);
                    seen.insert(cwd);
                    facts.cwds.push_back(cwd);
                }
            }
            if (looking && std::holds_alternative<model::UserEntry>(event)) {
                // Only the first user entry counts. If it lacks the needle or has no text, later
                // ones are not consulted.
                looking = false;
                // An empty needle cannot be fed to the search; the entry's content is then neither
                // read nor charged, and the fact keeps its initial value.
                if (needle.empty()) continue;
                const Message m = *message_of(event);
                RZ_TRY(charge_content(budget, charge, m, kFirstUserCost));
                if (m.plain) {
                    search.feed(*m.plain);
                } else {
                    bool first = true;
                    for_each_text_block(*m.blocks, [&](std::string_view t) {
                        // The space between blocks lets a needle match across them: "a b" is found
                        // in the blocks "a" and "b".
                        if (!first) search.feed(" ");
                        first = false;
                        search.feed(t);
                    });
                }
                facts.first_user_contains = search.found();
            }
        }
    }

    RZ_TRY(status::check_request_live(token, budget.deadline_unix_ms));
    std::string text =
        RZ_TRY(snapshot_records::write_bounded(record_budget(bound), writer_of(snapshot_records::kSourceFacts, facts)));
    // As for a prose page, the encoded length replaces the running estimate.
    charge.output_bytes = text.size();
    return text;
}

}  // namespace

status::Result<std::string> write_prose_page(const SnapshotEvents& snapshot, std::uint64_t start,
                                              const ScopeBudget& budget, const status::CancellationToken& token,
                                              ScopeCharge& charge) {
    // On failure the charge keeps whatever was added before the error; nothing is rolled back.
    return prose_page(snapshot, start, budget, token, charge);
}

status::Result<std::string> write_source_facts(const SnapshotEvents& snapshot, std::string_view needle,
                                                const ScopeBudget& budget, const status::CancellationToken& token,
                                                ScopeCharge& charge) {
    return source_facts(snapshot, needle, budget, token, charge);
}

}  // namespace rz::core::snapshot_records
