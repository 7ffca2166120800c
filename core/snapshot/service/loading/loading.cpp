// The steps of a source load in their fixed order: pin and check the fence, check a cached
// parse, locate the window, lift, read and decode or lower Codex lines, publish.
#include "core/snapshot/service/loading/loading.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <span>

#include "core/codex/append.hpp"
#include "core/parse/driver.hpp"
#include "core/parse/footprint.hpp"
#include "core/snapshot/ledger/chunk.hpp"
#include "core/snapshot/service/owner/admission.hpp"
#include "core/snapshot/service/loading/admitted_decode.hpp"
#include "core/snapshot/service/owner/owner.hpp"
#include "core/snapshot/service/loading/source_file.hpp"
#include "core/support/accounting.hpp"
#include "core/support/allocation.hpp"
#include "core/support/lines.hpp"
#include "core/support/utf8.hpp"
#include "core/value/value.hpp"

namespace rz::core::snapshot_service {

using status::Error;
using status::ErrorKind;
using status::Result;
using support::saturating_add;
using support::Unit;

namespace {

Error changed(std::string_view message) { return Error{std::string(message), ErrorKind::changed}; }
Error entry_bound_error() {
    return Error{"source entry exceeds owner bound", ErrorKind::entry_limit};
}

// One step's state: the load, its budgets, what it may still read.
struct Step {
    SnapshotOwner& owner;
    LoadSource& load;
    const LoadStepBudget& budget;
    const snapshot_budget::CallContext& context;
    snapshot_budget::OwnerCounters& usage;
    std::uint64_t read_left;

    SnapshotBuild& build() { return load.build; }
    std::uint64_t size() const { return load.identity.size; }

    Result<Unit> charge(std::uint64_t n) {
        return charge_scope_bytes(owner, load.charge, context, n);
    }

    // Appends up to `want` bytes at `offset` to `into` (the growth charged first, unless
    // `charged` is off); "source_read_limit" when bytes are wanted and none may be read.
    // Reads within the step's read budget that the build does not keep growing (the fence
    // and the cached-source check, at most 64 bytes each; the backward scan's scratch, gone
    // when the scan step ends) are not charged as they are read: the step's staging
    // allowance already admitted the whole read budget, and what the build keeps is counted
    // with it when the step publishes.
    Result<std::uint64_t> read_into(std::string& into, std::uint64_t offset, std::uint64_t want,
                                            bool charged = true) {
        return read_into_at(into, into.size(), offset, want, charged);
    }

    // The same from `at` on: what `into` holds past `at` is not kept, and its bytes are
    // written over rather than cleared first (a read buffer used again is not zeroed each
    // step). `into` ends with its first `at` bytes and those read.
    Result<std::uint64_t> read_into_at(std::string& into, std::size_t at, std::uint64_t offset, std::uint64_t want,
                                       bool charged = true) {
        const auto failed = [&](Error error) -> Result<std::uint64_t> {
            into.resize(at);
            return error;
        };
        const std::uint64_t amount = std::min(want, read_left);
        if (want > 0 && amount == 0) return failed(source_read_limit_error());
        if (amount == 0) {
            into.resize(at);
            return std::uint64_t{0};
        }
        if (charged) {
            if (auto charged_now = charge(amount); !charged_now.ok()) return failed(std::move(charged_now).error());
        }
        if (into.size() < at + amount) into.resize(at + amount);
        auto read = read_exact_at(load.fd, offset, std::span<char>(into.data() + at, amount));
        if (!read.ok()) return failed(std::move(read).error());
        into.resize(at + amount);
        read_left -= amount;
        usage.source_bytes_read = saturating_add(usage.source_bytes_read, amount);
        return amount;
    }

    std::uint64_t fence_length() const { return std::min<std::uint64_t>(size(), kFenceBytes); }
};

// ---- A. The fence ----

Result<Unit> pin_fence(Step& s) {
    SnapshotBuild& b = s.build();
    const std::uint64_t length = s.fence_length();
    const std::uint64_t have = b.fence.size();
    RZ_TRY(s.read_into(b.fence, s.size() - length + have, length - have, false));
    if (b.fence.size() == length) b.fence_pinned = true;
    return Unit{};
}

// ---- B. A cached parse ----

Result<Unit> check_cached_source(Step& s) {
    SnapshotBuild& b = s.build();
    const CachedSource& cached = *b.cached;
    const Snapshot& snapshot = *cached.snapshot;
    const std::uint64_t end = snapshot.committed_bytes;
    const std::uint64_t length = std::min<std::uint64_t>(cached.reference.size(), kFenceBytes);
    const bool readable = end <= s.size() && end >= length;
    if (readable && b.cache_check.size() < length) {
        RZ_TRY(s.read_into(b.cache_check, end - length + b.cache_check.size(), length - b.cache_check.size(), false));
        if (b.cache_check.size() < length) return Unit{};
    }
    const std::string_view reference = std::string_view(cached.reference).substr(cached.reference.size() - length);
    if (!readable || b.cache_check != reference) {
        // Stale: the load parses the source from its start.
        b.cached.reset();
        std::string().swap(b.cache_check);
        s.usage.cold_parses = saturating_add(s.usage.cold_parses, 1);
        return Unit{};
    }
    b.chunks = clone_chunk_list(snapshot.chunks, snapshot.chunks.size());
    b.chunk_slots = support::list_slots(b.chunks.size());
    b.events_total = 0;
    for (const EventChunk& chunk : b.chunks) b.events_total += chunk.rows->rows.size();
    b.events_lifted = b.events_total;
    b.position = end;
    b.consumed = end;
    b.window_start = snapshot.window_start;
    b.session_id = snapshot.session_id;
    b.activity = snapshot.activity;
    b.raw_codex = snapshot.raw_codex;
    b.codex_state = snapshot.codex_state;
    b.kind = snapshot.provider == SourceProvider::codex ? SourceKind::codex : SourceKind::torvane;
    b.tail = std::string(reference);
    b.base = cached.snapshot;
    b.cached.reset();
    std::string().swap(b.cache_check);
    b.cached_verified = true;
    return Unit{};
}

// ---- C. The window's start ----

constexpr std::uint64_t kFirstBackwardLookBytes = 4096;

Result<Unit> locate_window(Step& s, std::uint64_t max_entry_bytes) {
    SnapshotBuild& b = s.build();
    const std::uint64_t nominal = s.load.identity.start_offset;
    auto located = [&](std::uint64_t start) {
        b.window_start = start;
        b.position = start;
        b.consumed = start;
    };
    if (b.backward_scanned >= nominal) {
        located(0);
        return Unit{};
    }
    if (b.backward_scanned > max_entry_bytes) return entry_bound_error();
    const std::uint64_t end = nominal - b.backward_scanned;
    // The line start is usually a short way back: the first look reads a little, and each
    // look after a miss reads as much as all before it, so the scan reads at most about
    // twice the distance to the newline. Reading the whole step budget at once would spend
    // the window's own bytes on what lies before it.
    const std::uint64_t look = std::max(kFirstBackwardLookBytes, b.backward_scanned);
    const std::uint64_t chunk = std::min({end, s.read_left, look});
    if (chunk == 0) return source_read_limit_error();
    std::string scratch;
    const std::uint64_t got = RZ_TRY(s.read_into(scratch, end - chunk, chunk, false));
    const void* hit = ::memrchr(scratch.data(), '\n', scratch.size());
    if (hit != nullptr) {
        located(end - got + static_cast<std::uint64_t>(static_cast<const char*>(hit) - scratch.data()) + 1);
    } else {
        b.backward_scanned += got;
        if (b.backward_scanned >= nominal) located(0);
    }
    return Unit{};
}

// ---- D. Lifting decoded events into the activity index ----

// Calls each(rows of chunk k, first position, end position) over [a, b) in order.
template <class F>
void for_event_range(const std::vector<EventChunk>& chunks, std::uint64_t a, std::uint64_t b, F&& each) {
    auto it = std::upper_bound(chunks.begin(), chunks.end(), a,
                               [](std::uint64_t i, const EventChunk& c) { return i < c.first_index; });
    if (it != chunks.begin()) --it;
    for (; it != chunks.end() && a < b; ++it) {
        const std::uint64_t first = it->first_index;
        const std::uint64_t count = it->rows->rows.size();
        if (a >= first + count) continue;
        const std::uint64_t from = a - first;
        const std::uint64_t to = std::min<std::uint64_t>(count, b - first);
        each(*it, from, to);
        a = first + to;
    }
}

Result<Unit> lift_events(Step& s) {
    SnapshotBuild& b = s.build();
    const std::uint64_t n = std::min(s.budget.events, b.events_total - b.events_lifted);
    if (n == 0) return Unit{};
    const std::uint64_t a = b.events_lifted;
    std::uint64_t sized = 0;
    for_event_range(b.chunks, a, a + n, [&](const EventChunk& chunk, std::uint64_t from, std::uint64_t to) {
        for (std::uint64_t k = from; k < to; ++k) {
            sized = saturating_add(sized, saturating_add(chunk.event_bytes[k].own, chunk.event_bytes[k].indexed));
        }
    });
    std::uint64_t cost = support::saturating_mul(sized, 2);
    cost = saturating_add(cost, support::saturating_mul(n, kChunkListSlotBytes));
    cost = saturating_add(cost, snapshot_activity::activity_accounted_bytes(b.activity));
    RZ_TRY(s.charge(cost));
    // The index's tables are rebuilt larger as the events come, and its tool uses are many
    // small records: their memory comes from the kept region, and else from memory marked
    // for huge pages, as the rows' own texts do, not from pages faulted in one at a time.
    const support::KeptMemoryScope kept;
    for_event_range(b.chunks, a, a + n, [&](const EventChunk& chunk, std::uint64_t from, std::uint64_t to) {
        const std::span<const model::TranscriptEvent> rows(chunk.rows->rows);
        b.activity = snapshot_activity::lift_snapshot_activity(std::move(b.activity), rows.subspan(from, to - from));
    });
    b.events_lifted += n;
    s.usage.activity_lifts = saturating_add(s.usage.activity_lifts, 1);
    return Unit{};
}

// ---- E. Reading and decoding ----

// The rows of one batch with their charge, becoming one chunk.
struct Batch {
    std::vector<model::TranscriptEvent> rows;
    ledger::ChunkCharge charge;

    void add(model::TranscriptEvent event, parse::EntryBytes counts) {
        charge.add_event(event, counts);
        rows.push_back(std::move(event));
    }
};

void keep_tail(std::string& tail, std::string_view decoded) {
    if (decoded.size() >= kFenceBytes) {
        tail.assign(decoded.substr(decoded.size() - kFenceBytes));
        return;
    }
    tail.append(decoded);
    if (tail.size() > kFenceBytes) tail.erase(0, tail.size() - kFenceBytes);
}

// Appends the batch's rows as the build's next chunk, its charge sealed.
void commit_batch(SnapshotBuild& b, Batch& batch) {
    if (batch.rows.empty()) return;
    if (!b.session_id) b.session_id = model::first_session_id(batch.rows);
    const std::uint64_t rows = batch.rows.size();
    const ledger::ChunkPrice price = ledger::estimate_entries_retained_bytes(std::move(batch.charge));
    EventChunk chunk;
    chunk.first_index = b.events_total;
    chunk.user_events = price.user_events;
    chunk.sidechain_user_events = price.sidechain_user_events;
    chunk.event_bytes.reserve(rows);
    for (const parse::EntryBytes& pair : price.per_event) chunk.event_bytes.push_back(EventBytes{pair.bytes, pair.json_bytes});
    chunk.rows = std::make_shared<const ChunkRows>(std::move(batch.rows), price.accounted_bytes());
    b.chunk_slots = support::list_slots_after_push(b.chunks.size(), b.chunk_slots);
    b.chunks.push_back(std::move(chunk));
    b.events_total += rows;
}

// Decodes lines of the pending bytes from their start: complete lines, and the
// unterminated remainder when `final` (the whole source was read before the step).
Result<Unit> decode_lines(Step& s, std::uint64_t max_entry_bytes, bool final) {
    SnapshotBuild& b = s.build();
    Batch batch;
    // The bound of each line starts from what the batch's earlier lines retain, so the
    // room a line needs only while it is parsed is admitted once a step, not once a line.
    std::uint64_t retained = 0;
    std::uint64_t admitted = 0;
    std::uint64_t decoded_lines = 0;
    std::size_t cursor = 0;
    bool budget_used = false;
    bool remainder_decoded = false;
    const ScopeCharge charge = [&s](std::uint64_t n) { return s.charge(n); };
    // The line feeds of the lines the batch may take, found in one scan that both presizes
    // the batch and splits its lines.
    std::vector<std::size_t> ends;
    {
        const std::string_view pending = b.pending_bytes();
        for (const char *at = pending.data(), *end = at + pending.size(); ends.size() < s.budget.events;) {
            const void* hit = std::memchr(at, '\n', static_cast<std::size_t>(end - at));
            if (hit == nullptr) break;
            at = static_cast<const char*>(hit);
            ends.push_back(static_cast<std::size_t>(at - pending.data()));
            ++at;
        }
        // Room for those lines (and an unfinished one), so the rows are not moved as the batch
        // grows (the accounting follows its own list model, not this capacity).
        const bool last_byte = !ends.empty() && ends.back() + 1 == pending.size();
        const std::uint64_t expected = std::min<std::uint64_t>(std::max<std::uint64_t>(s.budget.events, 1),
                                                               1 + ends.size() - (last_byte ? 1 : 0));
        batch.rows.reserve(expected);
        batch.charge.reserve(expected);
    }
    while (true) {
        const std::string_view rest = b.pending_bytes().substr(cursor);
        const void* hit = decoded_lines < ends.size() ? rest.data() + (ends[decoded_lines] - cursor)
                                                      : std::memchr(rest.data(), '\n', rest.size());
        const bool complete = hit != nullptr;
        if (!complete && (!final || rest.empty())) break;
        const std::size_t length = complete ? static_cast<std::size_t>(static_cast<const char*>(hit) - rest.data()) : rest.size();
        if (length > max_entry_bytes) return entry_bound_error();
        if (decoded_lines >= s.budget.events) {
            budget_used = true;
            break;
        }
        AdmittedLineInputs in;
        in.chunk_rows = {support::list_slots(batch.rows.size()), batch.rows.size()};
        in.raw_values = {support::list_slots(batch.charge.indexed_values()), batch.charge.indexed_values()};
        in.chunk_list = {b.chunk_slots, b.chunks.size()};
        in.session_id_pending = !b.session_id.has_value();
        in.base_bound = retained;
        in.soft_refusal = decoded_lines > 0;
        std::uint64_t bound = admitted;
        auto decoded =
            RZ_TRY(decode_admitted_line(charge, rest.substr(0, length), in, bound, batch.rows, rest.size() - length));
        if (std::holds_alternative<LineNotAdmitted>(decoded)) {
            budget_used = true;
            break;
        }
        ++decoded_lines;
        if (decoded_lines > 1 && bound > s.budget.admitted_bytes) {
            // The line is left for the next step: so is its row.
            if (std::get<DecodedLine>(decoded).entry) batch.rows.pop_back();
            budget_used = true;
            break;
        }
        admitted = bound;
        DecodedLine& line = std::get<DecodedLine>(decoded);
        retained = saturating_add(retained, line.retained_bytes);
        const std::size_t taken = complete ? length + 1 : length;
        s.usage.bytes_decoded = saturating_add(s.usage.bytes_decoded, length + 1);
        keep_tail(b.tail, rest.substr(0, taken));
        b.consumed += taken;
        cursor += taken;
        if (line.entry) {
            batch.charge.add_event(batch.rows.back(), line.entry_bytes);
            const std::uint64_t at = batch.charge.events() - 1;
            for (const RawValueCharge& raw : line.raw_values) batch.charge.add_indexed_value(at, raw.tag, raw.owned_bytes);
        }
        if (!complete) {
            remainder_decoded = true;
            break;
        }
    }
    s.usage.events_parsed = saturating_add(s.usage.events_parsed, decoded_lines);
    commit_batch(b, batch);
    b.pending_head += cursor;
    if (budget_used) return Unit{};
    if (b.pending_bytes().size() > max_entry_bytes) return entry_bound_error();
    if (b.position < s.size()) return Unit{};
    if (final) {
        if (remainder_decoded) b.provisional_last_line = true;
        b.read_complete = true;
    }
    return Unit{};
}

// The rollout's lines read since the last lowering, lowered and appended as the build's
// next chunk under the request's remaining lowering budget. Without a kept prefix (a first
// load, or a snapshot whose kept bytes were over their bound) the pending bytes are the
// whole rollout and are lowered whole; with one, only the appended lines when the kept
// lowering state allows it, else the kept bytes with them (the chunks and activity then
// restart from the rollout's first line).
Result<Unit> append_codex_lines(Step& s, std::uint64_t max_entry_bytes) {
    SnapshotBuild& b = s.build();
    const bool extends = b.base && b.raw_codex && b.codex_state;
    codex::CodexAppendInput in;
    if (extends) {
        in.raw_prefix = b.raw_codex;
        in.state = b.codex_state;
        in.prefix_reusable = true;
    }
    in.pending = b.pending;
    in.observed_length = s.size();
    in.max_entry_bytes = max_entry_bytes;
    in.event_work_bound = s.budget.lowering_events;
    codex::CodexAppendCounters counters;
    auto lowered = codex::lower_codex_append(in, counters);
    s.usage.bytes_decoded = saturating_add(s.usage.bytes_decoded, counters.bytes_decoded);
    s.usage.nonincremental_lowering_calls =
        saturating_add(s.usage.nonincremental_lowering_calls, counters.nonincremental_lowering_calls);
    s.usage.nonincremental_lowering_source_bytes =
        saturating_add(s.usage.nonincremental_lowering_source_bytes, counters.nonincremental_lowering_source_bytes);
    codex::CodexAppend appended = RZ_TRY(std::move(lowered));
    value::trim_thread_parse_buffers();
    const bool relowered = extends && appended.relowered;
    // The new copy of the kept bytes is charged with the chunk (the appended bytes were
    // when read); a first load's copy replaces its pending bytes, which it frees.
    const std::uint64_t copied = extends ? b.raw_codex->size() : 0;
    Batch batch;
    batch.rows.reserve(appended.events.size());
    batch.charge.reserve(appended.events.size());
    for (model::TranscriptEvent& event : appended.events) {
        const parse::EntryBytes counts = parse::record_accounted_bytes(event);
        batch.add(std::move(event), counts);
    }
    const std::uint64_t count = batch.rows.size();
    // The chunk is charged what it retains with the chunk list's growth for it.
    std::uint64_t retained = copied;
    if (count > 0) {
        const std::uint64_t listed = relowered ? 0 : b.chunks.size();
        const std::uint64_t slots = relowered ? 0 : b.chunk_slots;
        const std::uint64_t grown = support::list_slots_after_push(listed, slots) - slots;
        retained = saturating_add(retained, batch.charge.accounted_bytes());
        retained = saturating_add(retained, support::saturating_mul(grown, kChunkListSlotBytes));
    }
    RZ_TRY(s.charge(retained));
    s.usage.events_parsed = saturating_add(s.usage.events_parsed, count);
    keep_tail(b.tail, b.pending);
    std::shared_ptr<const std::string> raw = std::move(appended.raw_prefix);
    if (!raw) {
        // Over the kept bound the state is dropped, but the snapshot still holds its bytes.
        if (extends) {
            auto whole = std::make_shared<std::string>(*b.raw_codex);
            whole->append(b.pending);
            raw = std::move(whole);
        } else {
            raw = std::make_shared<const std::string>(std::move(b.pending));
        }
    }
    if (relowered) {
        std::vector<EventChunk>().swap(b.chunks);
        b.chunk_slots = 0;
        b.events_total = 0;
        b.events_lifted = 0;
        b.activity = snapshot_activity::new_snapshot_activity();
        b.session_id.reset();
    }
    commit_batch(b, batch);
    b.consumed = b.position;
    b.raw_codex = std::move(raw);
    b.codex_state = std::move(appended.state);
    b.pending = std::string();
    b.read_complete = true;
    return Unit{};
}

Result<Unit> lower_codex(Step& s, std::uint64_t max_entry_bytes) {
    SnapshotBuild& b = s.build();
    if (s.load.identity.start_offset > 0) return snapshot_budget::invalid_request_error("tail_bytes requires a Torvane source");
    bool too_long = false;
    support::for_each_line(b.pending, [&](std::string_view line) {
        too_long = line.size() > max_entry_bytes;
        return !too_long;
    });
    if (too_long) return entry_bound_error();
    if (b.position < s.size()) return Unit{};
    return append_codex_lines(s, max_entry_bytes);
}

Result<Unit> read_and_decode(Step& s, std::uint64_t max_entry_bytes) {
    SnapshotBuild& b = s.build();
    const bool final = b.position >= s.size();
    if (!final && (b.pending_bytes().empty() || b.kind == SourceKind::codex ||
                   b.pending_bytes().find('\n') == std::string_view::npos)) {
        // The decoded prefix goes now, leaving only the unfinished line to move; the bytes
        // read land over the old ones.
        const std::size_t kept = b.pending.size() - b.pending_head;
        std::memmove(b.pending.data(), b.pending.data() + b.pending_head, kept);
        b.pending_head = 0;
        const std::uint64_t got = RZ_TRY(s.read_into_at(b.pending, kept, b.position, s.size() - b.position));
        b.position += got;
        const snapshot_prepared::SourceIdentity now = RZ_TRY(stat_source(s.load.fd));
        if (!unchanged_or_grown(s.load.identity, now)) return changed("source changed while reading");
    }
    if (b.kind == SourceKind::undecided) {
        const std::size_t first = b.pending.find_first_not_of("\t\n\r ");
        if (first == std::string::npos) {
            if (b.position >= s.size()) b.kind = SourceKind::torvane;
        } else if (b.pending.find('\n', first) != std::string::npos || b.position >= s.size()) {
            b.kind = parse::is_codex_rollout(std::string_view(b.pending).substr(first)) ? SourceKind::codex : SourceKind::torvane;
        }
        if (b.kind == SourceKind::undecided) return Unit{};
    }
    if (b.kind == SourceKind::codex) return lower_codex(s, max_entry_bytes);
    return decode_lines(s, max_entry_bytes, final);
}

// ---- F. The fence again ----

Result<Unit> verify_fence(Step& s) {
    SnapshotBuild& b = s.build();
    const std::uint64_t length = s.fence_length();
    RZ_TRY(s.read_into(b.fence_check, s.size() - length + b.fence_check.size(), length - b.fence_check.size(), false));
    if (b.fence_check.size() < length) return Unit{};
    if (b.fence_check != b.fence) return changed("pinned source prefix fence changed");
    b.fence_verified = true;
    return Unit{};
}

// ---- G. Publication ----

Result<Unit> publish(Step& s) {
    SnapshotBuild& b = s.build();
    const snapshot_prepared::SourceIdentity open_now = RZ_TRY(stat_source(s.load.fd));
    struct stat status {};
    const std::string path(s.load.canonical_path);
    if (::stat(path.c_str(), &status) != 0) return snapshot_budget::os_error_value(support::OsError{errno, {}});
    const auto path_now = snapshot_prepared::source_identity_of(status);
    if (!unchanged_or_grown(s.load.identity, open_now) || !unchanged_or_grown(s.load.identity, path_now)) {
        return changed("source changed before publication");
    }
    auto snapshot = std::make_shared<Snapshot>();
    snapshot->snapshot_id = mint_owner_token(s.owner, "snapshot");
    snapshot->canonical_path = path;
    snapshot->identity = s.load.identity;
    snapshot->provider = b.kind == SourceKind::codex ? SourceProvider::codex : SourceProvider::torvane_code;
    snapshot->source_bytes = s.size();
    snapshot->window_start = b.window_start.value_or(0);
    snapshot->committed_bytes = s.size();
    snapshot->event_count = b.events_total;
    snapshot->session_id = b.session_id ? b.session_id : std::optional<std::string>(source_filename(path));
    snapshot->provisional_tail = b.provisional_last_line;
    const std::size_t tail = std::min(b.tail.size(), snapshot->tail_text.size());
    std::copy_n(b.tail.data() + (b.tail.size() - tail), tail, snapshot->tail_text.data());
    snapshot->tail_length = static_cast<std::uint8_t>(tail);
    snapshot->chunks = b.chunks;
    snapshot->activity = b.activity;
    snapshot->raw_codex = b.raw_codex;
    snapshot->codex_state = b.codex_state;
    snapshot->records = b.records;
    b.published = std::move(snapshot);
    std::string().swap(b.pending);
    b.pending_head = 0;
    std::string().swap(b.fence);
    std::string().swap(b.fence_check);
    std::string().swap(b.cache_check);
    std::string().swap(b.tail);
    b.committed = s.size();
    return Unit{};
}

// A step's lines are tokenised in a tokeniser whose buffers grow to the longest line (the
// structural index alone four bytes a byte). Left with the calling thread they would stay
// there, charged nowhere, once the step's staging was given back, and the callers' threads
// are many: so the thread's own buffers are given back after every step. A tokeniser grown
// afresh in every step of a long load faults its memory in again each time, though: the
// owner keeps one, which the next step that finds it free takes over; only one, and only
// while it holds lines of at most kHandedTokeniserBytes.

class StepTokeniser {
public:
    explicit StepTokeniser(SnapshotOwner& owner) : owner_(owner) {
        if (auto held = owner.line_tokeniser.try_lock(); held && **held) {
            room_ = std::move(***held);
            (*held)->reset();
        }
        value::swap_thread_line_tokeniser(room_);
    }
    StepTokeniser(const StepTokeniser&) = delete;
    StepTokeniser& operator=(const StepTokeniser&) = delete;
    ~StepTokeniser() {
        if (ended_) return;
        value::swap_thread_line_tokeniser(room_);
        value::trim_thread_parse_buffers(0);
    }

    // The thread's own tokeniser back, its buffers given back, and the step's tokeniser
    // handed to the owner when it is small enough and the owner holds none. The step's
    // events own their values: nothing borrowed from either tokeniser is alive.
    void hand_back() {
        ended_ = true;
        value::swap_thread_line_tokeniser(room_);
        value::trim_thread_parse_buffers(0);
        // Measured alone, with the thread's own buffers already given back.
        value::swap_thread_line_tokeniser(room_);
        const bool small = value::thread_parse_buffer_bytes() <= kHandedTokeniserBytes;
        value::swap_thread_line_tokeniser(room_);
        if (!small) return;
        if (auto held = owner_.line_tokeniser.try_lock(); held && !**held) **held = std::move(room_);
    }

private:
    SnapshotOwner& owner_;
    value::LineTokeniserRoom room_;
    bool ended_ = false;
};

Result<Unit> run_step(Step& s) {
    SnapshotBuild& b = s.build();
    const std::uint64_t max_entry_bytes = s.owner.settings.max_entry_bytes;
    if (b.published) return Unit{};
    if (!b.fence_pinned) return pin_fence(s);
    if (b.cached && !b.cached_verified) return check_cached_source(s);
    if (!b.window_start) return locate_window(s, max_entry_bytes);
    if (b.events_lifted < b.events_total) return lift_events(s);
    if (!b.read_complete) {
        RZ_TRY(read_and_decode(s, max_entry_bytes));
        if (!b.read_complete || b.events_lifted < b.events_total) return Unit{};
    }
    if (!b.fence_verified) {
        RZ_TRY(verify_fence(s));
        if (!b.fence_verified) return Unit{};
    }
    return publish(s);
}

}  // namespace

std::string source_filename(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
    std::string out;
    support::append_utf8_lossy(out, name);
    return out;
}

std::uint64_t publish_prepared_steps(const SnapshotBuild& build) { return snapshot_build_bytes(build); }

std::vector<EventChunk> clone_chunk_list(const std::vector<EventChunk>& chunks, std::size_t n) {
    return std::vector<EventChunk>(chunks.begin(), chunks.begin() + static_cast<std::ptrdiff_t>(std::min(n, chunks.size())));
}

Result<Unit> load_source_step(SnapshotOwner& owner, LoadSource load, const LoadStepBudget& budget,
                                      const snapshot_budget::CallContext& context, const status::CancellationToken& cancel,
                                      snapshot_budget::OwnerCounters& usage, const toolcall::ToolRegistryHandle& registry) {
    RZ_TRY(status::check_request_live(cancel, budget.deadline_unix_ms));
    const snapshot_prepared::SourceIdentity now = RZ_TRY(stat_source(load.fd));
    if (!unchanged_or_grown(load.identity, now)) return changed("open source changed during preparation");
    std::optional<toolcall::ScopedToolRegistry> scoped;
    if (registry) scoped.emplace(registry);
    Step step{owner, load, budget, context, usage, budget.read_bytes};
    StepTokeniser tokeniser(owner);
    auto stepped = run_step(step);
    tokeniser.hand_back();
    return stepped;
}

Result<Unit> load_source_step(SnapshotOwner& owner, SourceLoad& load, LoadProgress& progress,
                                      const LoadStepBudget& budget, const snapshot_budget::CallContext& context,
                                      const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage) {
    SnapshotBuild& build = progress.parse;
    auto stepped = load_source_step(owner,
                                    LoadSource{progress.source.get(), load.identity, load.canonical_path, build,
                                               load.accounting},
                                    budget, context, cancel, usage, load.registry);
    switch (build.kind) {
        case SourceKind::undecided: progress.source_kind = LoadSourceKind::undecided; break;
        case SourceKind::torvane: progress.source_kind = LoadSourceKind::torvane_code; break;
        case SourceKind::codex: progress.source_kind = LoadSourceKind::codex; break;
    }
    if (build.published) progress.snapshot = build.published;
    return stepped;
}

}  // namespace rz::core::snapshot_service
