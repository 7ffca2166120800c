// The streaming grep's steps: checkpoint keys, staging slots, deciding them in order,
// emitting windowed hits, committing lines, and resuming and capturing layers.
#include "core/scan/engine/stream.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "core/parse/driver.hpp"
#include "core/parse/walk.hpp"
#include "core/scan/checkpoint/digest.hpp"
#include "core/scan/checkpoint/validate.hpp"
#include "core/scan/engine/snapshot_grep.hpp"
#include "core/support/accounting.hpp"
#include "core/support/assert.hpp"
#include "core/support/hash.hpp"
#include "core/support/json_string.hpp"
#include "core/support/utf8.hpp"
#include "core/value/value.hpp"

namespace rz::core::scan {

using support::saturating_add;
using support::saturating_mul;
using support::saturating_sub;

namespace {

using scan_checkpoint::FileLayer;
using scan_checkpoint::NameView;
using scan_checkpoint::QueryLayer;

Error changed_error(std::string_view m) { return Error{std::string(m), ErrorKind::changed}; }

void json_str(std::string& out, std::string_view text) { support::write_json_string_plain(out, text, true); }

std::string dec(std::uint64_t v) { return std::to_string(v); }

// The documents are built in this file, so one that does not parse is a programming error and
// asserts. A key the store cannot make of it comes back as an invalid request.
Result<std::string> derive_key(const scan_index::CheckpointStore& store, const std::string& doc) {
    auto value = value::parse_json_text(doc);
    RZ_ASSERT(value.has_value(), "checkpoint key documents are JSON");
    auto key = scan_index::checkpoint_compatibility(store, *value);
    if (!key.ok()) return Error::invalid_request(key.error().message);
    return std::move(key).value();
}

// Points into the slot's own facts, so it is good only until those are moved or reset, as
// grep_window_slot does once the slot is matched.
const WalkedEntry* slot_walked(const WindowSlot& slot) {
    return slot.facts && slot.facts->walked ? &*slot.facts->walked : nullptr;
}

// Looks at the event first, then the walk, then the index record; in a record, kind 0 is the user.
// A slot with none of the three answers false, so deciding does not wait for tool names on its
// account.
bool slot_is_user(const WindowSlot& slot) {
    if (slot.entry) return std::holds_alternative<model::UserEntry>(*slot.entry);
    if (const auto* w = slot_walked(slot)) return w->kind == parse::kWalkedUser;
    return slot.record && slot.record->kind == 0;
}

// Ids come in block order, and an id named twice is listed twice. A slot that holds no event, walk
// or record gives an empty list.
std::vector<std::string> slot_result_ids(const WindowSlot& slot) {
    if (slot.entry) return collect_tool_result_ids(event_content_blocks(*slot.entry));
    if (const auto* w = slot_walked(slot)) {
        std::vector<std::string> out;
        // read() moves `at` on to the next block, so the loop has no step of its own and ends
        // where the walk does.
        for (std::size_t at = 0; at < w->end();) {
            const auto b = w->read(at);
            if (b.tag != WalkedEntry::Tag::tool_result) continue;
            if (out.empty()) out.reserve(4);
            out.emplace_back(b.id);
        }
        return out;
    }
    if (slot.record) return slot.record->result_ids;
    return {};
}

// The blocks of a staged line as staging takes them, from its event or from its walk: `fn`
// gets each block's charge and, for a tool use, its id and name (false to stop).
template <class Fn>
void for_each_staged_block(const model::TranscriptEvent* event, const WalkedEntry* walked, Fn&& fn) {
    if (walked != nullptr) {
        for (std::size_t at = 0; at < walked->end();) {
            const auto b = walked->read(at);
            // A block costs one byte even when it has nothing to keep, plus the texts that staging
            // takes from it: a tool use with a 10-byte id and a 4-byte name is charged 15.
            std::uint64_t bytes = 1;
            if (b.tag == WalkedEntry::Tag::tool_use) bytes += b.id.size() + b.name.size();
            if (b.tag == WalkedEntry::Tag::tool_result) bytes += b.id.size() + b.denial_len;
            const bool use = b.tag == WalkedEntry::Tag::tool_use;
            if (!fn(bytes, use, use ? b.id : std::string_view(), use ? b.name : std::string_view())) return;
        }
        return;
    }
    for (const auto& b : event_content_blocks(*event)) {
        std::uint64_t bytes = 1;
        const auto* u = std::get_if<model::ToolUseBlock>(&b);
        if (u != nullptr) bytes += u->id.size() + u->name.size();
        // Summed as for a walked block, the denial's kind included when there is one, so that a
        // line costs alike whichever way it was read.
        if (const auto* t = std::get_if<model::ToolResultBlock>(&b))
            bytes += t->tool_use_id.size() + (t->denial_kind ? t->denial_kind->size() : 0);
        if (!fn(bytes, u != nullptr, u ? std::string_view(u->id) : std::string_view(),
                u ? std::string_view(u->name) : std::string_view()))
            return;
    }
}

std::string fence_text(const std::vector<std::uint8_t>& fence) { return std::string(fence.begin(), fence.end()); }

}  // namespace

// ---- Keys ----

Result<GrepCheckpointKeys> build_grep_checkpoint_key(const GrepQuery& query,
                                                             const scan_index::CheckpointStore& store,
                                                             const std::string& path, const SourceIdentity& identity,
                                                             bool render_names) {
    // Links and relative parts are resolved first, so two ways of naming one file lead to one key.
    // With a null buffer realpath allocates the result, which is copied and freed at once.
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr) return os_error(errno);
    const std::string canonical(real);
    std::free(real);
    // Size and times stay out of the document: a file that was appended to keeps its key, and
    // match_checkpoint_source then judges whether the checkpoint still fits. Another file put at
    // the same path has another inode while the old one exists, and so another key.
    std::string doc = R"({"schema":"tc-transcript.snapshot/1","classifier":{"id":"native","version":"1"},"path":)";
    // A path may hold bytes that are not UTF-8, which a JSON text cannot carry.
    json_str(doc, support::utf8_lossy(canonical));
    doc += ",\"device\":";
    // Written as a string, as the other numbers here are, so that no reader of JSON numbers can
    // round a 64-bit value.
    json_str(doc, std::to_string(identity.device));
    doc += ",\"inode\":";
    json_str(doc, dec(identity.inode));
    doc += '}';
    GrepCheckpointKeys keys;
    // The source key comes first because the query key has it as its "file" text.
    keys.source_key = RZ_TRY(derive_key(store, doc));
    keys.query_key = RZ_TRY(build_grep_query_key(query, store, keys.source_key, render_names));
    return keys;
}

namespace {

// The query key's document, with the texts of its "file" and "start" members given.
std::string query_key_document(const GrepQuery& query, std::string_view file, std::string_view start,
                               bool render_names) {
    std::string q = "{\"file\":";
    json_str(q, file);
    q += ",\"registry\":";
    json_str(q, query.registry ? query.registry->canonical_json() : std::string_view("{}"));
    q += ",\"patterns\":[";
    // Patterns stand in query order: the counts in the start state belong to them by position, so
    // the same patterns in another order make another key.
    for (std::size_t i = 0; i < query.patterns.size(); ++i) {
        const auto& p = query.patterns[i];
        if (i) q += ',';
        q += '[';
        json_str(q, dec(p.id));
        q += ',';
        json_str(q, p.regex.pattern());
        q += ',';
        // A limit is a quoted number and no limit a bare null, so the two cannot be taken for each
        // other.
        if (p.max) json_str(q, dec(*p.max));
        else q += "null";
        q += ']';
    }
    q += "],\"options\":{\"kinds\":[";
    for (std::size_t i = 0; i < query.options.kinds.size(); ++i) {
        if (i) q += ',';
        json_str(q, query.options.kinds[i]);
    }
    q += "],\"tool\":";
    if (query.options.tool) json_str(q, *query.options.tool);
    else q += "null";
    q += ",\"ignore_case\":";
    q += query.options.ignore_case ? "true" : "false";
    const auto& w = query.options.where;
    q += ",\"where\":[";
    q += w.text ? "true," : "false,";
    q += w.thinking ? "true," : "false,";
    q += w.tools ? "true]" : "false]";
    q += ",\"context\":";
    json_str(q, dec(query.options.context));
    q += "},\"render_names\":";
    q += render_names ? "true" : "false";
    // The counts the run has reached when it takes this source. They decide where a capped pattern
    // fills up within it, so the same file met with other counts needs its own key.
    q += ",\"start\":";
    json_str(q, start);
    q += '}';
    return q;
}

// A text that stands in a key document as itself, read back and written again alike.
bool plain_text(std::string_view text) {
    // Bytes from 0x80 up fail whether char is signed (they are negative) or not (they are above
    // 0x7F). Quotes and backslashes pass, and json_str escapes them when the text is joined in.
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

// A run's query keys differ from source to source only in the "file" and "start" texts: the
// registry, the patterns and the options, often kilobytes, stay. So the canonical text is
// made once, of a document with marks in those two places, and each key joins its own two
// texts into it between the marks' neighbours. Each thread keeps the last form it made,
// with the marked document (and producer) it was made for.
struct QueryKeyForm {
    // The producer, a NUL and the marked document: what the form is compared by before it is used
    // again.
    std::string marked;
    // The canonical text before the file mark, between the two marks, and after the start mark.
    std::string head, middle, tail;
    // Stays false when no form could be made. That is remembered along with `marked`, so the same
    // query goes the long way at once instead of trying again for each source.
    bool usable = false;
};

// The marks hold control characters, which plain_text refuses, so a real source key or start state
// joined in by the short way cannot look like one.
constexpr std::string_view kFileMark = "\x01file\x01";
constexpr std::string_view kStartMark = "\x01start\x01";

// Keeps `marked` before anything can fail, so that a form that came to nothing is still recognised
// as the one for this query.
QueryKeyForm make_query_key_form(const scan_index::CheckpointStore& store, std::string marked,
                                 std::string_view document) {
    QueryKeyForm form;
    form.marked = std::move(marked);
    auto value = value::parse_json_text(std::string(document));
    if (!value.has_value()) return form;
    auto text = scan_index::checkpoint_compatibility_text(store, *value);
    if (!text.ok()) return form;
    const std::string& t = text.value();
    // Searched for as JSON writes them, quotes and escapes included, since that is how they stand
    // in the canonical text. The quotes go with the mark, and json_str brings its own when a key
    // is joined.
    std::string file_mark, start_mark;
    json_str(file_mark, kFileMark);
    json_str(start_mark, kStartMark);
    const std::size_t f = t.find(file_mark);
    const std::size_t s = t.find(start_mark);
    // Each mark once, the file's first: anything else is keyed the long way.
    if (f == std::string::npos || s == std::string::npos || f > s ||
        t.find(file_mark, f + 1) != std::string::npos || t.find(start_mark, s + 1) != std::string::npos)
        return form;
    // With a 10-byte file mark at 8 and the start mark at 30, the head is bytes 0 to 7, the middle
    // the 12 bytes from 18 on, and the tail whatever follows the start mark.
    form.head = t.substr(0, f);
    form.middle = t.substr(f + file_mark.size(), s - f - file_mark.size());
    form.tail = t.substr(s + start_mark.size());
    form.usable = true;
    return form;
}

}  // namespace

// The short way to the key that derive_grep_query_key works out: the document is parsed and put in
// canonical form once for a thread's run of sources, and after that each source costs a join and a
// hash.
Result<std::string> build_grep_query_key(const GrepQuery& query, const scan_index::CheckpointStore& store,
                                         const std::string& source_key, bool render_names) {
    scan_checkpoint::ReducerState start{query.counts, query.matched_items, query.coverage_complete};
    const std::string start_text = scan_checkpoint::write_reducer_state(start);
    // Joining puts these texts in as json_str writes them, which matches the canonical form only
    // for plain text; any other goes through the parser.
    if (!plain_text(source_key) || !plain_text(start_text))
        return derive_grep_query_key(query, store, source_key, render_names);
    // One form to a thread, so no lock is needed. A thread that turns from one query to another
    // makes its form anew at each turn.
    thread_local QueryKeyForm form;
    const std::string document = query_key_document(query, kFileMark, kStartMark, render_names);
    // The producer is part of the comparison so that a form made for one store's producer does not
    // serve another's. The NUL keeps the end of one text from running into the start of the other.
    std::string marked = store.producer;
    marked += '\0';
    marked += document;
    // The whole text is compared, not a hash of it, so a form cannot be reused for a query that
    // differs. `document` is a string of its own and outlives the move of `marked`.
    if (marked != form.marked) form = make_query_key_form(store, std::move(marked), document);
    if (!form.usable) return derive_grep_query_key(query, store, source_key, render_names);
    std::string text = form.head;
    json_str(text, source_key);
    text += form.middle;
    json_str(text, start_text);
    text += form.tail;
    return support::sha256_hex(text);
}

// The long way: the full document is built, parsed and put in canonical form for this one source.
// It holds for any texts, which is why build_grep_query_key falls back on it.
Result<std::string> derive_grep_query_key(const GrepQuery& query, const scan_index::CheckpointStore& store,
                                          const std::string& source_key, bool render_names) {
    scan_checkpoint::ReducerState start{query.counts, query.matched_items, query.coverage_complete};
    return derive_key(store, query_key_document(query, source_key, scan_checkpoint::write_reducer_state(start),
                                                render_names));
}

// A pattern already at its limit is left out, since it can take no more hits: with a limit of 3, a
// count of 2 keeps it and a count of 3 drops it. The result therefore does not line up with
// query.patterns by index.
std::vector<scan_index::PatternPrefilter> collect_pattern_prefilters(const GrepQuery& query) {
    std::vector<scan_index::PatternPrefilter> out;
    const std::size_t n = std::min(query.patterns.size(), query.counts.size());
    for (std::size_t i = 0; i < n; ++i) {
        const auto& p = query.patterns[i];
        if (p.max && query.counts[i] >= *p.max) continue;
        out.push_back(scan_index::pattern_prefilter(p.regex.pattern(), query.options.ignore_case));
    }
    return out;
}

// ---- Staging ----

Result<EventBox> parse_scan_line(std::string_view line, ScanBudget& budget, const CancellationToken& cancel,
                                         std::size_t readable_after, LineParse* parsed,
                                         std::optional<EventFacts>* facts) {
    RZ_TRY(status::check_request_live(cancel, budget.deadline_unix_ms));
    // Room is looked at before the event is counted, and the event is counted before it is parsed,
    // so a line that fails to parse has still used up one of the budget's events.
    if (remaining_events(budget) == 0)
        return scan_stop_error(budget, ScanStopReason::events);
    budget.counts.parsed_events += 1;
    LineParse here;
    // A line parsed beforehand arrives in `parsed` and is charged here just as one parsed now. Its
    // error, facts and event are moved out, so the caller's LineParse is spent afterwards.
    if (parsed == nullptr) {
        here = parse_line_bytes(line, readable_after);
        parsed = &here;
    }
    if (parsed->error) return Error::parse_error(std::move(*parsed->error));
    if (facts != nullptr) *facts = std::move(parsed->facts);
    // May be null without being an error: a line can come back with a walk in its facts instead of
    // an event. Callers that need the event test for it.
    return std::move(parsed->event);
}

namespace {

// A walked line the window takes, decides and lets go within the step that stages it (no
// context kept, nothing before it waiting, no prefix to validate as it is committed, so
// nothing else is held in between): its slot's hold, the names' growth and deciding's holds
// are taken and given back, in that order, in one step of the arena, and deciding it takes
// none. False where they are to be taken one by one.
bool pass_walked_line(GrepSourceState& state, const GrepQuery* query, EventFacts& facts, std::uint64_t footprint,
                      std::uint64_t growth, ScanBudget& budget) {
    if (query == nullptr || !facts.walked || query->options.context != 0 || !state.window.empty() || state.stopped ||
        state.prefix.pending())
        return false;
    // No holds means the line does not qualify. The caller then reserves the slot's bytes and the
    // names' growth itself, as it does when the budget step below refuses.
    const auto holds = walked_line_holds(*query, facts, footprint, budget);
    if (!holds) return false;
    if (!pass_decided_line(budget, saturating_add(footprint, kSlotBytes), growth, *holds, state.state_reservation))
        return false;
    // Carried with the facts into match_grep_event, so that deciding does not take again what was
    // taken and given back here.
    facts.holds_passed = true;
    return true;
}

}  // namespace

// Goes in two halves. Blocks are charged, names checked and bytes reserved first; the names and
// the window change only after that, so a refused line leaves no half-staged slot. The read bytes
// charged, and `changed` when a name was redefined, do remain after a failure.
Result<Unit> stage_parsed_event(GrepSourceState& state, const Span& span, EventBox event,
                                        ScanBudget& budget, const CancellationToken& cancel,
                                        bool digest_known, std::optional<EventFacts>&& facts,
                                        const GrepQuery* passing) {
    const WalkedEntry* walked = facts && facts->walked ? &*facts->walked : nullptr;
    RZ_ASSERT(event != nullptr || walked != nullptr, "a staged line has its event or its walk");
    std::optional<Error> failed;
    // Each block charged in turn as charge_scan_work charges it: only the read room shrinks
    // from block to block. The request's liveness was looked at as the line was parsed, on
    // this thread just before, and is again as its slot is reserved.
    std::uint64_t room = remaining_read_bytes(budget);
    for_each_staged_block(event.get(), walked, [&](std::uint64_t bytes, bool, std::string_view, std::string_view) {
        // With 10 bytes of room, blocks of 6 and 5 bytes charge the first, leave 4 and stop at the
        // second; the 6 stay counted.
        if (bytes > room) {
            failed = scan_stop_error(budget, ScanStopReason::read_bytes);
            return false;
        }
        room -= bytes;
        budget.counts.projection_bytes += bytes;
        return true;
    });
    if (failed) return std::move(*failed);
    std::uint64_t growth = 0;
    // When the restored names already cover the file to its end, its lines have none to add, and
    // the restored layer can go on being used as it is.
    if (!state.names_complete) {
        // Brings any restored names into the map first, with their used marks. The second pass
        // below relies on this when it writes to state.names directly.
        ToolUseNames& names = tool_use_names(state);
        for_each_staged_block(event.get(), walked, [&](std::uint64_t, bool use, std::string_view id, std::string_view name) {
            if (!use) return true;
            // This pass only measures. A new id costs its own text, its name and a fixed entry; an
            // id whose name changes costs the new name alone. Nothing is stored yet, so a new id
            // that stands twice in one line is counted twice.
            const auto it = names.find(id);
            if (it == names.end()) {
                growth = saturating_add(growth, id.size() + name.size() + kNameEntryBytes);
            } else if (it->second.name != name) {
                // A name counts as used once a line was decided or shown with it. Giving the id
                // another name now would contradict hits already made, so the scan of this source
                // ends; an unused name may still be replaced.
                if (it->second.used) {
                    state.changed = true;
                    failed = incomplete_error("tool_use id redefined with a different name after use");
                    return false;
                }
                growth = saturating_add(growth, name.size());
            }
            return true;
        });
        if (failed) return std::move(*failed);
    }
    // A line staged by its walk has no event to measure, so its facts must bring the footprint.
    const std::uint64_t footprint = facts && facts->footprint ? *facts->footprint : event_footprint(*event);
    const std::uint64_t slot_bytes = saturating_add(footprint, kSlotBytes);
    StagingReservation reservation;
    // When the walked line passes in one step, its slot keeps an empty reservation, for its bytes
    // have already been given back.
    if (walked == nullptr || !pass_walked_line(state, passing, *facts, footprint, growth, budget)) {
        reservation = RZ_TRY(reserve_staging_bytes(budget, slot_bytes, cancel));
        // Most lines add no name: the state's hold then stays as it is.
        if (growth != 0) RZ_TRY(grow_staging_reservation(budget, state.state_reservation, growth, cancel));
    }
    // Runs after the last step that can fail, so an error above leaves the names as they were.
    if (!state.names_complete)
        for_each_staged_block(event.get(), walked, [&](std::uint64_t, bool use, std::string_view id, std::string_view name) {
            if (!use) return true;
            // An id met again keeps its use and takes the new name.
            state.names.set(id, name);
            return true;
        });
    // Ordinals in the window run without a gap, from `popped` at the front to `staged` - 1 at the
    // back. Deciding finds its slot by that arithmetic, so nothing may be skipped here.
    WindowSlot& slot = state.window.emplace_back();
    slot.entry = std::move(event);
    slot.span = span;
    slot.digest = span.digest;
    // When false, the digest is worked out later from the source's window, by settle_slot_digests
    // or as the line is shown.
    slot.digest_known = digest_known;
    slot.reservation = std::move(reservation);
    slot.ordinal = state.staged;
    slot.footprint = footprint;
    // Comes after every use of `walked`, which points into these facts.
    slot.facts = std::move(facts);
    state.staged += 1;
    return Unit{};
}

// Stages a line known from an index, by its record or as a bare slot when there is none. The
// caller hands in the next ordinal, state.staged, or the window would no longer run without a gap.
Result<Unit> stage_window_slot(GrepSourceState& state, std::uint64_t ordinal,
                                       std::optional<ProjectedRecord> record, ScanBudget& budget,
                                       const CancellationToken& cancel) {
    std::uint64_t footprint = 0;
    if (record) {
        // The footprint is the record's texts: names of 4 bytes, ids of 10 and items of 100 make
        // 114, reserved with the slot's own size on top. A bare slot has a footprint of 0, which
        // pass_unmatched_slots checks for.
        for (const auto& n : record->tool_use_names) footprint = saturating_add(footprint, n.size());
        for (const auto& n : record->result_ids) footprint = saturating_add(footprint, n.size());
        for (const auto& item : record->items) footprint = saturating_add(footprint, item.text.size());
    }
    auto reservation = RZ_TRY(reserve_staging_bytes(budget, saturating_add(footprint, kSlotBytes), cancel));
    WindowSlot slot;
    slot.record = std::move(record);
    slot.reservation = std::move(reservation);
    slot.ordinal = ordinal;
    slot.footprint = footprint;
    state.window.push_back(std::move(slot));
    state.staged = ordinal + 1;
    return Unit{};
}

// Moves the window over a run of bare lines without staging them one by one. With a context of 2,
// slots 5 and 6 waiting, 7 staged and an end of 10, the two slots become 8 and 9, `staged` and
// `decided` 10, and `popped` goes from 5 to 8. Returns how many were passed, 0 when they must be
// staged in turn.
std::uint64_t pass_unmatched_slots(GrepSourceState& state, GrepQuery& query, std::uint64_t context,
                                   std::uint64_t end) {
    // Each slot passed would be staged with the window at its size now, so that the staging
    // held comes and goes below what this step took; a slot of the window or one passed
    // would be shown only as the context of a hit, and none of them holds one.
    if (state.stopped || state.decided != state.staged || state.staged >= end || state.window.size() != context)
        return 0;
    const std::uint64_t front = state.window.empty() ? state.staged : state.window.front().ordinal;
    // The front slot would still be shown as context after the last hit, so it has to go through
    // emission.
    if (state.last_hit && front - *state.last_hit <= context) return 0;
    // The slots are given new ordinals and stand for other lines from then on, so none may carry
    // anything that belongs to its own line.
    for (const WindowSlot& slot : state.window)
        if (slot.entry || slot.record || slot.pattern_ids || slot.footprint != 0) return 0;
    const std::uint64_t passed = end - state.staged;
    for (WindowSlot& slot : state.window) slot.ordinal += passed;
    state.staged += passed;
    state.decided += passed;
    state.popped += passed;
    // The same as grep_window_slot does for a bare slot, done once here for the whole run.
    if (some_pattern_capped_full(query)) query.coverage_complete = false;
    return passed;
}

// Fills the front slot, staged from an index without its event, as it is about to be shown: the
// index tells where the line stands, the source gives the bytes, and the digest proves that they
// are the bytes indexed.
Result<Unit> load_unparsed_slot(GrepSourceState& state, ScanSource& source, ScanBudget& budget,
                                        const CancellationToken& cancel) {
    RZ_ASSERT(state.index_reader != nullptr && !state.window.empty(), "unparsed slots come from an index");
    WindowSlot& f = state.window.front();
    const Span span = RZ_TRY(state.index_reader->read_event_span(f.ordinal, budget));
    RZ_TRY(charge_source_bytes(budget, span.len));
    const std::string bytes = RZ_TRY(read_source_span(source, span, budget, cancel));
    // Bytes that differ from the index make the index out of date, not the line bad: the reader is
    // marked and the caller gets the error that says so. A line that yields no event is treated
    // alike below.
    if (scan_checkpoint::sip13_digest(bytes) != span.digest) {
        state.index_reader->mark_changed();
        return scan_index::index_changed_error();
    }
    auto event = RZ_TRY(parse_scan_line(bytes, budget, cancel));
    if (!event) {
        state.index_reader->mark_changed();
        return scan_index::index_changed_error();
    }
    const std::uint64_t footprint = event_footprint(*event);
    // The slot was reserved without its event, so its hold grows by the event's whole footprint
    // before the event is kept.
    RZ_TRY(grow_staging_reservation(budget, f.reservation, footprint, cancel));
    f.entry = std::move(event);
    f.span = span;
    f.digest = span.digest;
    f.digest_known = true;
    f.footprint = footprint;
    return Unit{};
}

// For an encoding that holds exactly one record: none, several or an unreadable one give no value.
// The texts keep the order of the record's items.
std::optional<std::vector<std::string>> projected_record_texts(std::string_view encoded) {
    auto records = decode_projected_records(encoded);
    if (!records || records->size() != 1) return std::nullopt;
    std::vector<std::string> out;
    for (auto& item : (*records)[0].items) out.push_back(std::move(item.text));
    return out;
}

// Goes back from the newest slot and stops at the first whose digest is known or that has no line,
// so unsettled slots are expected together at the end. The bytes come from the source's window, so
// it has to run while those lines are still in it.
void settle_slot_digests(GrepSourceState& state, const ScanSource& source) {
    for (std::size_t k = state.window.size(); k > 0 && !state.window[k - 1].digest_known && state.window[k - 1].span;
         --k) {
        WindowSlot& slot = state.window[k - 1];
        slot.digest = scan_checkpoint::sip13_digest(source_window_slice(source, slot.span->offset, slot.span->len));
        slot.digest_known = true;
    }
}

// ---- Deciding ----

std::vector<std::string> collect_tool_result_ids(std::span<const model::ContentBlock> blocks) {
    std::vector<std::string> out;
    for (const auto& b : blocks)
        if (const auto* t = std::get_if<model::ToolResultBlock>(&b)) {
            // Room is taken at the first result found, so a line without results allocates
            // nothing.
            if (out.empty()) out.reserve(4);
            out.push_back(t->tool_use_id);
        }
    return out;
}

// The pointers lead into the map, which must stay unchanged while they are used.
std::vector<const ToolUseNames::value_type*> sorted_tool_use_names(const ToolUseNames& names) {
    std::vector<const ToolUseNames::value_type*> out;
    out.reserve(names.size());
    for (const auto& e : names) out.push_back(&e);
    std::sort(out.begin(), out.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    return out;
}

// True makes deciding and showing a line wait for later lines that may bring the name, until the
// final call takes what there is.
bool any_tool_use_unseen(const ToolUseNames& names,
                         const std::vector<std::string>& ids) {
    if (ids.empty()) return false;
    if (names.empty()) return true;
    for (const auto& id : ids)
        if (names.find(id) == names.end()) return true;
    return false;
}

// Ids without a known name are left out of the result. Marking a name as used is what makes
// staging refuse another name for the same id later.
ToolNamesMap tool_result_names(ToolUseNames& names,
                               const std::vector<std::string>& ids, bool mark_used) {
    if (mark_used && !ids.empty() && !names.empty())
        for (const auto& id : ids)
            if (auto it = names.find(id); it != names.end()) it->second.used = true;
    ToolNamesMap out;
    for (const auto& id : ids)
        if (auto it = names.find(id); it != names.end()) out.emplace(id, it->second.name);
    return out;
}

namespace {

// The views and marks go with the layer pointer: the views look into its text, and the marks are
// held by position in it.
void forget_restored_names(GrepSourceState& state) {
    state.restored_names = nullptr;
    state.restored_views.clear();
    state.restored_used.clear();
}

// The restored layer's pairs, viewed at the first lookup.
const std::vector<NameView>& restored_views(GrepSourceState& state) {
    RZ_ASSERT(state.restored_names != nullptr, "a restored layer's names are viewed");
    // A difference in size means the views were not made yet; a layer with no names needs none.
    // The used marks are sized with them, so one index serves both.
    if (state.restored_views.size() != state.restored_names->size()) {
        state.restored_views = state.restored_names->views();
        state.restored_used.assign(state.restored_views.size(), false);
    }
    return state.restored_views;
}

}  // namespace

// Needed before a name can be added, as the restored layer cannot be changed. The used marks are
// carried over, then the layer is let go, and lookups from there on go to the map.
ToolUseNames& tool_use_names(GrepSourceState& state) {
    if (state.restored_names == nullptr) return state.names;
    const auto& restored = restored_views(state);
    state.names.reserve(restored.size());
    for (std::size_t i = 0; i < restored.size(); ++i)
        state.names.set(restored[i].first, restored[i].second).used = state.restored_used[i];
    forget_restored_names(state);
    return state.names;
}

namespace {

// Where `id` stands among the restored layer's names; none when it is not there, or the
// names are held in the map.
std::optional<std::size_t> find_restored_name(GrepSourceState& state, std::string_view id) {
    if (state.restored_names == nullptr) return std::nullopt;
    const auto& restored = restored_views(state);
    // Halving holds because restore_file_layer keeps a layer this way only when its ids ascend.
    const auto it = std::lower_bound(restored.begin(), restored.end(), id,
                                     [](const NameView& e, std::string_view key) { return e.first < key; });
    if (it == restored.end() || it->first != id) return std::nullopt;
    return static_cast<std::size_t>(it - restored.begin());
}

bool any_tool_use_unseen(GrepSourceState& state, const std::vector<std::string>& ids) {
    // A restored layer is asked where it stands, without copying it into the map; only staging a
    // line while names may still be added does that.
    if (state.restored_names == nullptr) return any_tool_use_unseen(state.names, ids);
    for (const auto& id : ids)
        if (!find_restored_name(state, id)) return true;
    return false;
}

ToolNamesMap tool_result_names(GrepSourceState& state, const std::vector<std::string>& ids, bool mark_used) {
    if (state.restored_names == nullptr) return tool_result_names(state.names, ids, mark_used);
    ToolNamesMap out;
    for (const auto& id : ids)
        if (const auto at = find_restored_name(state, id)) {
            // Marked by position beside the layer. capture_query_layer saves these as the names
            // referenced, and tool_use_names carries them into the map.
            if (mark_used) state.restored_used[*at] = true;
            out.emplace(id, state.restored_views[*at].second);
        }
    return out;
}

}  // namespace

// Decides staged slots in order until none is left, the patterns are saturated, or a line needs a
// tool name not yet seen. All three return success; how far it came is in state.decided, and a
// later call goes on from there.
Result<Unit> grep_window_slot(GrepSourceState& state, GrepQuery& query, bool final, ScanBudget& budget,
                                      const CancellationToken& cancel) {
    if (state.stopped) return Unit{};
    const bool names_needed = query.tool_names.has_value() && !query.options.errors;
    const ToolResultsMap no_results;
    while (state.decided < state.staged) {
        // With 12 decided and 10 popped, the next slot to decide is the third in the window.
        const std::uint64_t pos = state.decided - state.popped;
        RZ_ASSERT(pos < state.window.size(), "the slot to decide is in the window");
        WindowSlot& slot = state.window[static_cast<std::size_t>(pos)];
        ToolNamesMap names;
        if (names_needed && slot_is_user(slot)) {
            const auto refs = slot_result_ids(slot);
            // The lines behind it wait too, since counts and limits depend on the order in which
            // hits are taken. On the final call no more names can come, so the line is decided
            // with those known.
            if (!final && any_tool_use_unseen(state, refs)) return Unit{};
            names = tool_result_names(state, refs, true);
        }
        const bool walked = slot_walked(slot) != nullptr;
        // A bare slot has nothing to match. With a pattern at its limit, the search can no longer
        // say that it covered everything.
        if (!slot.entry && !slot.record && !walked) {
            if (some_pattern_capped_full(query)) query.coverage_complete = false;
        } else {
            // For a walked line the event pointer is null, and the facts passed beside it are what
            // there is to match.
            SearchEvent ev = slot.record ? SearchEvent(&*slot.record) : SearchEvent(slot.entry.get());
            const EventFacts* facts = (slot.entry || walked) && slot.facts ? &*slot.facts : nullptr;
            auto hit = RZ_TRY(match_grep_event(query, ev, slot.footprint, names, no_results, budget, cancel, facts));
            // What was worked out for the line goes with the spent events (a long line's
            // index line holds as many bytes as the line); facts without an index line hold
            // nothing to free.
            if (state.free_on_pool && slot.facts && slot.facts->indexed) {
                const auto& ix = slot.facts->indexed;
                // Counts what the facts hold on the heap by capacity: 1000 bytes of encoded text
                // and room for 200 quadgrams make 1800. The batch goes out at whichever limit is
                // met first, its number or its bytes.
                state.spent_facts_bytes += ix->encoded.capacity() + sizeof(std::uint32_t) * ix->quadgrams.capacity();
                if (state.spent_facts.empty()) state.spent_facts.reserve(kSpentBatch);
                state.spent_facts.push_back(std::move(*slot.facts));
                if (state.spent_facts.size() >= kSpentBatch || state.spent_facts_bytes >= kSpentFactsBytes)
                    free_spent_events(state);
            }
            // A decided slot keeps neither walk nor record. If it is shown later, it is rendered
            // from its event, which emission loads from the source when the slot has none.
            slot.facts.reset();
            slot.record.reset();
            if (hit) {
                // Ids present on a slot are what marks it as a hit from here on, for emission and
                // for the checkpoint. They are held under the slot's own reservation.
                auto ids = RZ_TRY(collect_hit_patterns(query, hit->flags, slot.reservation, budget, cancel));
                slot.pattern_ids = std::move(ids);
                // Nothing after this line is decided any more. The count below still moves past
                // it, so the line that filled the last pattern counts as decided itself.
                if (patterns_saturated(query)) state.stopped = slot.ordinal;
            }
        }
        state.decided += 1;
        if (state.stopped) return Unit{};
    }
    return Unit{};
}

// ---- Emitting ----

bool emission_finished(const GrepSourceState& state, std::uint64_t context) {
    // Finished when the last context line after the stop has left the window. With a stop at 10
    // and a context of 2, that is when the front is 13 or, in an empty window, when 13 slots have
    // been popped.
    if (!state.stopped) return false;
    if (state.window.empty()) return state.popped > saturating_add(*state.stopped, context);
    return state.window.front().ordinal > saturating_add(*state.stopped, context);
}

// Takes slots off the front in order, showing those that are hits or within `c` lines of one and
// dropping the rest. It returns early, leaving the front slot in place, when later lines are
// needed to know.
Result<Unit> emit_windowed_matches(GrepSourceState& state, std::uint64_t c, bool final, ScanSource& source,
                                           ScanBudget& budget, const CancellationToken& cancel, HitSink& sink) {
    const ToolResultsMap no_results;
    while (!state.window.empty()) {
        WindowSlot& f = state.window.front();
        const std::uint64_t z = f.ordinal;
        if (state.stopped) {
            // After the stop, lines up to `c` further on may still be shown as context, though
            // they are not decided. `popped` can thus run ahead of `decided`.
            if (z > saturating_add(*state.stopped, c)) return Unit{};
        } else {
            if (z >= state.decided) return Unit{};
            if (!final && state.decided <= saturating_add(z, c)) return Unit{};
        }
        // Shown as context after a hit, or as a hit itself (k = 0), or as context before one. With
        // a context of 1, a hit at 7 shows 6, 7 and 8. last_hit is set as a hit leaves the window,
        // so it lies before z and the difference cannot wrap.
        bool shown = state.last_hit && z - *state.last_hit <= c;
        for (std::size_t k = 0; !shown && k < state.window.size() && k <= c; ++k)
            shown = state.window[k].pattern_ids.has_value() && state.window[k].ordinal <= state.decided;
        if (shown) {
            RZ_ASSERT(!slot_walked(f), "shown slots hold their whole event");
            if (!f.entry) RZ_TRY(load_unparsed_slot(state, source, budget, cancel));
            RZ_ASSERT(f.entry != nullptr, "windowed slots are loaded");
            RZ_ASSERT(f.span.has_value(), "loaded slots carry their line");
            const auto refs = collect_tool_result_ids(event_content_blocks(*f.entry));
            // The slot stays at the front with its event loaded, so trying again does not read the
            // line a second time.
            if (!final && state.render_names && any_tool_use_unseen(state, refs)) return Unit{};
            // Pays for the entry added to state.replay below, which stays with the state after the
            // slot is gone.
            RZ_TRY(grow_staging_reservation(budget, state.state_reservation, kReplayBytes, cancel));
            // A name that has been rendered counts as used, so a later line may not redefine its
            // id.
            const ToolNamesMap names = tool_result_names(state, refs, state.render_names);
            const bool opens = !state.last_emitted || *state.last_emitted + 1 != z;
            // Admitted as a snapshot's hit is: its record within the record bound, its bytes
            // and its event charged, its rendering held as staging until it is written.
            auto hold = RZ_TRY(admit_grep_hit_render(*f.entry, z, event_content_blocks(*f.entry).size(),
                                                     f.pattern_ids ? f.pattern_ids->size() : 0, names, budget,
                                                     cancel));
            // The render holds pointers to the slot and to locals of this pass, so it is good for
            // the sink's call alone.
            HitRender r;
            r.pattern_ids = &f.pattern_ids;
            r.ordinal = z;
            r.footprint = f.footprint;
            r.event = &*f.entry;
            r.names = &names;
            r.results = &no_results;
            r.first_in_source = !state.last_emitted.has_value() && state.replay.empty();
            r.opens_window = opens;
            RZ_TRY(sink.render_grep_hit(r, budget, cancel));
            if (!f.digest_known) {
                f.digest = scan_checkpoint::sip13_digest(source_window_slice(source, f.span->offset, f.span->len));
                f.digest_known = true;
            }
            Span span = *f.span;
            span.digest = f.digest;
            // What a later run needs to show this line again without searching for it: where it
            // stands, its digest to prove the bytes, and how it was shown. resume_query_layer
            // reads it back.
            state.replay.push_back(scan_checkpoint::Replayed{z, span, f.pattern_ids, opens});
            state.last_emitted = z;
        }
        if (f.pattern_ids) state.last_hit = z;
        if (state.free_on_pool && f.entry) {
            if (state.spent.empty()) state.spent.reserve(kSpentBatch);
            state.spent.push_back(std::move(f.entry));
            if (state.spent.size() >= kSpentBatch) free_spent_events(state);
        }
        state.window.pop_front();
        // Stays equal to the ordinal of the front slot, which finding the slot to decide depends
        // on.
        state.popped += 1;
    }
    return Unit{};
}

// Hands the spent events and facts to the pool, where clearing them frees their memory away from
// the scanning thread. The state's lists are left empty and ready for the next batch.
void free_spent_events(GrepSourceState& state) {
    if (state.spent.empty() && state.spent_facts.empty()) return;
    struct Batch {
        std::vector<EventBox> events;
        std::vector<EventFacts> facts;
    };
    auto batch = std::make_shared<Batch>(Batch{std::move(state.spent), std::move(state.spent_facts)});
    state.spent.clear();
    state.spent_facts.clear();
    state.spent_facts_bytes = 0;
    SourcePrefetch::pool_enqueue([batch] {
        batch->events.clear();
        batch->facts.clear();
    });
}

// ---- Validation, resume and capture ----

Result<Unit> commit_scan_line(GrepSourceState& state, const Span& span, ScanSource& source,
                                      ScanBudget& budget, const CancellationToken& cancel) {
    auto& b = state.prefix;
    // After a resume, lines may be read again that the restored digests already cover. They start
    // before what the builder was fed and must not be fed twice.
    const bool beyond = span.offset >= b.fed() && !state.validation_abandoned;
    if (b.pending() && beyond) {
        // The restored builder knows the digest of its unfinished last block but has not hashed
        // its bytes. If it was fed 1000 bytes and that block began at 768, the 232 between are
        // read again, checked and then built upon.
        const std::uint64_t need = b.fed() - b.block_start();
        if (need > saturating_sub(budget.max_scan_validate_bytes, budget.counts.validated_bytes)) {
            // The scan itself goes on; what is lost is the proof of the prefix.
            // capture_query_layer then saves nothing, and check_grown_source cannot accept a
            // source that grew.
            state.validation_abandoned = true;
        } else {
            auto bytes = RZ_TRY(read_source_span(source, Span{b.block_start(), need, false, 0}, budget, cancel));
            budget.counts.validated_bytes = saturating_add(budget.counts.validated_bytes, need);
            b.feed_hasher(bytes);
            if (b.hasher_digest() != *b.pending()) {
                state.changed = true;
                return changed_error("source changed under its checkpoint");
            }
            b.clear_pending();
        }
    }
    const std::string_view line = source_window_slice(source, span.offset, span.len);
    // Past the line and its line feed: a line of 20 bytes at 100 commits 121.
    state.committed = span.offset + span.len + 1;
    if (beyond && !state.validation_abandoned) {
        // A prefetched source's prefix is hashed on the pool as it is read, from the first
        // line the builder meets there on.
        if (source.prefetch_ && !b.hashing_elsewhere() && !b.pending() && b.fed() == span.offset)
            if (auto hashing = source.prefetch_->hash_from(b.fed(), b.hasher(), b.block_start(), b.block_size()))
                b.hash_elsewhere(std::move(hashing));
        // The line and its line feed go to the hasher as one run where the feed is in the
        // window too: half the calls, and no partial word carried between them.
        const std::size_t after = span.terminated ? source_window_bytes_after(source, span.offset, span.len) : 0;
        // Reading one byte past the line is within the window, because `after` says at least one
        // follows.
        if (after != 0 && line.data()[line.size()] == '\n') {
            b.feed(std::string_view(line.data(), line.size() + 1));
        } else {
            b.feed(line);
            b.feed("\n");
        }
    }
    const std::size_t keep = std::min<std::size_t>(line.size(), 63);
    // A line of 63 bytes or more makes the whole tail: nothing of the one before is kept.
    if (keep == 63) state.tail.assign(line.substr(line.size() - keep));
    else state.tail.append(line.substr(line.size() - keep));
    state.tail += '\n';
    // The tail is the last 64 bytes of committed text at most, and becomes the checkpoint's fence:
    // 60 bytes kept, a line of 10 and its feed make 71, so the first 7 go.
    if (state.tail.size() > 64) state.tail.erase(0, state.tail.size() - 64);
    return Unit{};
}

// Says whether a saved layer still fits the source. What needs no reading is checked first, then
// the short fence before the committed end, and the whole prefix only when the source has grown.
Result<CheckpointMatch> match_checkpoint_source(GrepSourceState& state,
                                                        const scan_checkpoint::SourceRecord& r, ScanSource& source,
                                                        ScanBudget& budget, const CancellationToken& cancel) {
    const std::uint64_t s = state.size_limit;
    if (!scan_checkpoint::file_layer_consistent(r.file, r.size)) return CheckpointMatch::restart;
    // A source shorter than the checkpoint saw was not merely appended to. One of the same size
    // with another revision was written over in place.
    if (s < r.size) return CheckpointMatch::restart;
    if (s == r.size && state.revision != r.revision) return CheckpointMatch::restart;
    const std::uint64_t c = r.file.committed;
    if (c > r.size) return CheckpointMatch::restart;
    const std::uint64_t f = r.file.fence.size();
    // Also keeps c - f below from wrapping.
    if (f > 64 || f > c) return CheckpointMatch::restart;
    // The block digests must end just where the committed text does; an empty list fits only a
    // checkpoint with nothing committed.
    const std::uint64_t last = r.file.prefix.empty() ? 0 : r.file.prefix.back().first;
    if (last != c) return CheckpointMatch::restart;
    RZ_TRY(charge_source_bytes(budget, f));
    // With 500 bytes committed and a fence of 64, bytes 436 to 499 are compared.
    auto fence = RZ_TRY(read_source_span(source, Span{c - f, f, false, 0}, budget, cancel));
    if (fence != fence_text(r.file.fence)) return CheckpointMatch::restart;
    // Size and revision are both unchanged here, so the fence is proof enough. A grown source has
    // a new revision, and the committed bytes must be read to show that they are the same.
    if (s == r.size) return CheckpointMatch::resume;
    if (c > saturating_sub(budget.max_scan_validate_bytes, budget.counts.validated_bytes))
        return CheckpointMatch::over_validation_cap;
    auto built = RZ_TRY(validate_source_blocks(source, r.file.prefix, state.prefix.block_size(), budget, cancel));
    // Asked after the blocks were read, so that what was validated belongs to the source as it was
    // opened.
    RZ_TRY(compare_source_identity(source));
    if (!built) return CheckpointMatch::restart;
    // Kept for restore_file_layer, which takes this builder over so that the prefix need not be
    // hashed again.
    state.validated_prefix = std::move(built);
    return CheckpointMatch::resume;
}

// Reserves for the names before it changes anything, so a refused reservation leaves the state as
// it was.
Result<Unit> restore_file_layer(GrepSourceState& state, const FileLayer& layer, ScanBudget& budget,
                                        const CancellationToken& cancel) {
    const std::uint64_t growth =
        saturating_add(layer.names.text_bytes(), saturating_mul(layer.names.size(), kNameEntryBytes));
    RZ_TRY(grow_staging_reservation(budget, state.state_reservation, growth, cancel));
    state.names.clear();
    forget_restored_names(state);
    // A layer as this program saves it lists each id once, in id order: its names are kept as
    // they are, looked up by halving. Any other is read into the map, a later id replacing
    // an earlier one.
    if (layer.names.ascending()) {
        // Borrowed, not copied: the layer must outlive this state's use of it, until
        // tool_use_names moves the names into the map.
        state.restored_names = &layer.names;
    } else {
        const auto pairs = layer.names.views();
        state.names.reserve(pairs.size());
        // A file layer does not say which names were used; resume_query_layer marks them from the
        // query layer.
        for (const auto& [id, name] : pairs)
            state.names.set(id, name).used = false;
    }
    state.restored_committed = layer.committed;
    // The layer reaches the end of what this scan reads, so no line ahead can bring a new name.
    state.names_complete = layer.committed == state.size_limit;
    if (state.validated_prefix) {
        state.prefix = std::move(*state.validated_prefix);
        state.validated_prefix.reset();
    } else {
        // The bytes were not read again, so an unfinished last block may remain to be checked;
        // commit_scan_line does that before it feeds more.
        state.prefix = BlockDigestBuilder::restore(layer.prefix, state.prefix.block_size());
    }
    state.tail = fence_text(layer.fence);
    state.committed = layer.committed;
    return Unit{};
}

// Called for a source that grew while it was scanned: reads again what was scanned and accepts the
// growth when those bytes are unchanged. Beyond the validation cap it cannot tell, and reports the
// scan as incomplete instead of the source as rewritten.
Result<Unit> check_grown_source(GrepSourceState& state, const SourceChange& grown, ScanSource& source,
                                        ScanBudget& budget, const CancellationToken& cancel) {
    const std::uint64_t need = saturating_add(state.prefix.fed(), state.last_line ? state.last_line->len : 0);
    if (state.validation_abandoned ||
        need > saturating_sub(budget.max_scan_validate_bytes, budget.counts.validated_bytes))
        return incomplete_error("source grew during the scan and its prefix exceeds the validation cap");
    const auto rewritten = [] { return changed_error("source rewritten while it grew during the scan"); };
    auto built = RZ_TRY(validate_source_blocks(source, state.prefix.finish(), state.prefix.block_size(), budget, cancel));
    if (!built) return rewritten();
    // The last line is proved by its own digest, apart from the prefix's blocks, and its bytes
    // count toward the cap as well.
    if (state.last_line) {
        auto bytes = RZ_TRY(read_source_span(source, *state.last_line, budget, cancel));
        budget.counts.validated_bytes = saturating_add(budget.counts.validated_bytes, state.last_line->len);
        if (scan_checkpoint::sip13_digest(bytes) != state.last_line->digest) return rewritten();
    }
    // Against the identity taken before the prefix was read again: the digests above prove
    // those bytes, so what may differ now is only what a writer appended meanwhile, which the
    // next search reads (this scan's committed text and checkpoint stop where it read).
    auto [d, p] = RZ_TRY(stat_source_identity(source));
    // Both are compared because a file renamed over the path leaves the open descriptor as it was.
    if (!same_or_appended(d, grown.descriptor) || !same_or_appended(p, grown.path)) return rewritten();
    return Unit{};
}

std::optional<std::pair<FileLayer, QueryLayer>> capture_query_layer(const GrepSourceState& state,
                                                                    const GrepQuery& query) {
    // The digests would have a gap where feeding stopped, so there is no prefix to save.
    if (state.validation_abandoned) return std::nullopt;
    FileLayer f;
    f.committed = state.committed;
    f.fence.assign(state.tail.begin(), state.tail.end());
    f.sniffed = state.sniffed;
    f.events = state.staged;
    // In id order, so the checkpoint's bytes are the same for the same names.
    std::vector<const ToolUseNames::value_type*> names;
    // Names still held as the restored layer mean that no line has added one, so they are saved as
    // they came. `names` then stays empty, and the loop over it further down adds nothing.
    if (state.restored_names != nullptr) {
        f.names = *state.restored_names;
    } else {
        names = sorted_tool_use_names(state.names);
        f.names.reserve(names.size());
        for (const auto* e : names) f.names.emplace_back(e->first, e->second.name);
    }
    f.prefix = state.prefix.finish();
    if (!state.query_key) return std::nullopt;
    QueryLayer q;
    q.key = *state.query_key;
    q.indexed = state.indexed;
    q.committed = state.committed;
    q.parsed = state.staged;
    q.decided = state.decided;
    q.emitted = state.popped;
    q.last_emitted = state.last_emitted;
    q.last_hit = state.last_hit;
    q.stopped = state.stopped;
    q.reducer = scan_checkpoint::ReducerState{query.counts, query.matched_items, query.coverage_complete};
    // The names that decided or rendered lines relied on. A run that resumes checks that they
    // still stand for the same ids.
    if (state.restored_names != nullptr) {
        for (std::size_t i = 0; i < state.restored_used.size(); ++i)
            if (state.restored_used[i])
                q.referenced.emplace_back(state.restored_views[i].first, state.restored_views[i].second);
    }
    for (const auto* e : names)
        if (e->second.used) q.referenced.emplace_back(e->first, e->second.name);
    q.replay = state.replay;
    // The slots not yet emitted, `popped` to `staged` - 1, with the ids of those already found to
    // be hits. A slot without a line is saved bare, and resuming asks the index for its place.
    for (const auto& slot : state.window) {
        scan_checkpoint::Queued e;
        e.index = slot.ordinal;
        if (slot.span) {
            e.span = *slot.span;
            // The slot's digest is the one filled in late by settle_slot_digests; the span's own
            // may not have been.
            e.span->digest = slot.digest;
        }
        e.pattern_ids = slot.pattern_ids;
        q.queue.push_back(std::move(e));
    }
    return std::pair{std::move(f), std::move(q)};
}

// False means the layer cannot be used, and is returned only before the query, the window or the
// sink is touched, so the caller can scan from the start. Once restoring has begun, trouble is
// returned as an error.
Result<bool> resume_query_layer(GrepQuery& query, GrepSourceState& state, ScanSource& source,
                                        const FileLayer& file, const QueryLayer& q, ScanBudget& budget,
                                        const CancellationToken& cancel, HitSink& sink) {
    // What the index covers is known to be the source's as well.
    std::uint64_t limit = q.committed;
    if (state.index_reader != nullptr) limit = std::max(limit, state.index_reader->layer().committed);
    // A checkpoint is read from disk: the layer must describe a window this state can hold
    // (its queued slots exactly the ordinals emitted .. parsed - 1) before anything is read.
    if (!scan_checkpoint::query_layer_consistent(q, file, query.patterns.size()) ||
        q.reducer.counts.size() != query.patterns.size() || q.parsed - q.emitted != q.queue.size() ||
        (!q.stopped && q.decided < q.emitted))
        return false;
    // With 5 emitted and 8 parsed, the queue must be 5, 6 and 7 in that order.
    for (std::size_t i = 0; i < q.queue.size(); ++i)
        if (q.queue[i].index != q.emitted + i) return false;
    for (const auto& o : {q.last_emitted, q.last_hit, q.stopped})
        if (o && *o >= q.parsed) return false;
    std::vector<std::string> queued_bytes;
    std::vector<std::string> replay_bytes;
    // Gives no value for a span that runs beyond what is known of the source or whose bytes no
    // longer match their digest; a failed read is an error of its own.
    auto read_checked = [&](const Span& span) -> Result<std::optional<std::string>> {
        const auto end = scan_checkpoint::span_end(span);
        if (!end || *end > limit + (span.terminated ? 1 : 0) || span.offset + span.len > limit)
            return std::optional<std::string>();
        auto bytes = RZ_TRY(read_charged_source_span(source, span, budget, cancel));
        if (scan_checkpoint::sip13_digest(bytes) != span.digest) return std::optional<std::string>();
        return std::optional<std::string>(std::move(bytes));
    };
    // A queued slot saved without its line has it from the index, or cannot be restored.
    std::vector<Span> queued_spans;
    for (const auto& e : q.queue) {
        if (e.span) {
            queued_spans.push_back(*e.span);
            continue;
        }
        if (state.index_reader == nullptr) return false;
        queued_spans.push_back(RZ_TRY(state.index_reader->read_event_span(e.index, budget)));
    }
    // All saved lines, queued and shown, are read and proved before the state changes.
    for (const Span& span : queued_spans) {
        auto b = RZ_TRY(read_checked(span));
        if (!b) return false;
        queued_bytes.push_back(std::move(*b));
    }
    for (const auto& e : q.replay) {
        auto b = RZ_TRY(read_checked(e.span));
        if (!b) return false;
        replay_bytes.push_back(std::move(*b));
    }
    // Counted once every saved line has been proved, not when the layer was merely found.
    budget.counts.cache_hits += 1;
    // The same hold for each shown line as emission takes when it first shows one.
    RZ_TRY(grow_staging_reservation(budget, state.state_reservation, saturating_mul(kReplayBytes, q.replay.size()),
                                    cancel));
    RZ_TRY(restore_file_layer(state, file, budget, cancel));
    // Each name used before must still belong to its id, whether the names are viewed in the layer
    // or held in the map. One that is missing or differs would contradict hits already made.
    for (const auto& [id, name] : q.referenced.views()) {
        const auto at = find_restored_name(state, id);
        if (at) {
            if (state.restored_views[*at].second == name) {
                state.restored_used[*at] = true;
                continue;
            }
        } else if (state.restored_names == nullptr) {
            auto it = state.names.find(id);
            if (it != state.names.end() && it->second.name == name) {
                it->second.used = true;
                continue;
            }
        }
        state.changed = true;
        return incomplete_error("tool_use id redefined with a different name after use");
    }
    for (std::size_t i = 0; i < q.queue.size(); ++i) {
        auto ev = RZ_TRY(parse_scan_line(queued_bytes[i], budget, cancel));
        // The digest has just shown the bytes to be the saved ones, so a line without an event
        // cannot be put down to an unusable layer, and is an error.
        if (!ev) return changed_error("checkpointed event no longer parses");
        const std::uint64_t footprint = event_footprint(*ev);
        auto reservation = RZ_TRY(reserve_staging_bytes(budget, saturating_add(footprint, kSlotBytes), cancel));
        WindowSlot slot;
        slot.entry = std::move(ev);
        slot.pattern_ids = q.queue[i].pattern_ids;
        slot.span = queued_spans[i];
        slot.digest = queued_spans[i].digest;
        slot.reservation = std::move(reservation);
        slot.ordinal = q.queue[i].index;
        slot.footprint = footprint;
        state.window.push_back(std::move(slot));
    }
    // The saved totals replace the query's instead of adding to them: they began from the counts
    // the run had on taking this source, which are part of the query key.
    query.counts = q.reducer.counts;
    query.counts.resize(query.patterns.size(), 0);
    query.matched_items = q.reducer.matched_items;
    query.coverage_complete = q.reducer.coverage_complete;
    state.staged = q.parsed;
    state.decided = q.decided;
    state.popped = q.emitted;
    state.last_emitted = q.last_emitted;
    state.last_hit = q.last_hit;
    state.stopped = q.stopped;
    // Overrides what restore_file_layer set from the file layer. Lines between the two places are
    // read again, and commit_scan_line does not feed them to the digests twice.
    state.committed = q.committed;
    state.sniffed = file.sniffed;
    RZ_TRY(seek_scan_source(source, q.committed));
    const ToolResultsMap no_results;
    // Shows again what the earlier run had shown, in its order, before any new line is searched.
    // The names have to be restored by now, as rendering looks them up.
    for (std::size_t i = 0; i < q.replay.size(); ++i) {
        auto ev = RZ_TRY(parse_scan_line(replay_bytes[i], budget, cancel));
        if (!ev) return changed_error("checkpointed event no longer parses");
        const auto refs = collect_tool_result_ids(event_content_blocks(*ev));
        // Not marked as used here: the referenced names were marked above.
        const ToolNamesMap names = tool_result_names(state, refs, false);
        const PatternIds& ids = q.replay[i].pattern_ids;
        auto hold = RZ_TRY(admit_grep_hit_render(*ev, q.replay[i].index, event_content_blocks(*ev).size(),
                                                 ids ? ids->size() : 0, names, budget, cancel));
        HitRender r;
        r.pattern_ids = &q.replay[i].pattern_ids;
        r.ordinal = q.replay[i].index;
        r.footprint = event_footprint(*ev);
        r.event = &*ev;
        r.names = &names;
        r.results = &no_results;
        r.first_in_source = i == 0;
        r.opens_window = q.replay[i].opens_window;
        RZ_TRY(sink.render_grep_hit(r, budget, cancel));
    }
    // Carried on so that the next checkpoint lists these lines too, and so that the next line
    // shown is not taken for the first of its source.
    state.replay = q.replay;
    return true;
}

}  // namespace rz::core::scan
