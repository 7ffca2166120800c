// The tail operation: lines read backwards from the end in chunks into a buffer that grows
// at its front, decoded newest first, and the records written within the output budget.
#include "core/snapshot/service/ops/tail.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "core/parse/driver.hpp"
#include "core/snapshot/records/reply_data.hpp"
#include "core/status/liveness.hpp"
#include "core/snapshot/budget/limits.hpp"
#include "core/snapshot/records/encode.hpp"
#include "core/snapshot/service/owner/admission.hpp"
#include "core/snapshot/service/owner/context.hpp"
#include "core/snapshot/service/owner/operation_result.hpp"
#include "core/snapshot/budget/call_context.hpp"
#include "core/snapshot/budget/counters.hpp"
#include "core/snapshot/budget/request_head.hpp"
#include "core/snapshot/service/owner/state.hpp"
#include "core/support/accounting.hpp"
#include "core/support/platform.hpp"

namespace rz::core::snapshot_service {

namespace {

// An empty line counts as blank too, since the test holds for a range without characters; that is
// what a file ending in a line feed yields first.
bool is_blank_line(std::string_view line) noexcept {
    return std::all_of(line.begin(), line.end(), [](char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; });
}

Error entry_bound_error() {
    return Error{"source entry exceeds owner bound", status::ErrorKind::entry_limit};
}

// The bytes not yet decoded, [0, size()), kept at the end of their storage so that each
// earlier chunk goes in front without moving them again (amortised: the room in front
// doubles). Storage is not cleared: every byte at or after the head is read from the file
// first, and the read-ahead room after the last byte is zeroed.
class BackwardBuffer {
public:
    // The view points into storage that `prepend` may replace, so it has to be taken again after
    // each call that adds a chunk.
    std::string_view view() const noexcept { return {storage_.get() + head_, length_}; }
    std::size_t size() const noexcept { return length_; }
    // Bytes of storage after the first `n` undecoded bytes: readable, never interpreted.
    std::size_t readable_after(std::size_t n) const noexcept { return capacity_ - head_ - n; }
    // Drops the undecoded bytes from `n` on, which must not exceed the current length. They stay
    // in storage and from then on count towards `readable_after` of the line before them.
    void truncate(std::size_t n) noexcept { length_ = n; }
    // Room for `n` bytes in front of the undecoded ones; returns where they go.
    char* prepend(std::size_t n) {
        // Storage is replaced when the room in front is too small. With 100 bytes undecoded and 64
        // wanted, the new room is 100: the old bytes go to offset 100, the chunk to 36, and 36
        // bytes stay free in front. With 10 undecoded the room is just the 64 wanted.
        if (head_ < n) {
            const std::size_t room = length_ == 0 ? n : std::max(n, length_);
            const std::size_t capacity = room + length_ + parse::kLineReadAhead;
            auto fresh = std::make_unique_for_overwrite<char[]>(capacity);
            const std::size_t head = capacity - parse::kLineReadAhead - length_;
            if (length_ != 0) std::memcpy(fresh.get() + head, storage_.get() + head_, length_);
            // The fresh storage is uninitialised, so the tail the tokeniser may read past the last
            // line needs defined bytes.
            std::memset(fresh.get() + capacity - parse::kLineReadAhead, 0, parse::kLineReadAhead);
            storage_ = std::move(fresh);
            capacity_ = capacity;
            head_ = head;
        }
        head_ -= n;
        // The new bytes count as undecoded at once, before they are filled, so the caller must
        // fill all `n` of them before it uses the view.
        length_ += n;
        return storage_.get() + head_;
    }

private:
    std::unique_ptr<char[]> storage_;
    std::size_t capacity_ = 0;
    // Index of the first undecoded byte; [0, head_) is the free room in front. Once storage
    // exists, head_ + length_ + kLineReadAhead never exceeds capacity_, which keeps the read-ahead
    // inside the allocation.
    std::size_t head_ = 0;
    std::size_t length_ = 0;
};

}  // namespace

// An absent key and an explicit null both give an empty optional. Zero, negative numbers, other
// kinds of value and numbers written with a fraction or exponent, such as 5.0, are refused.
Result<std::optional<std::uint64_t>> read_tail_bytes(const value::Value& request, std::string_view key) {
    const value::Value* v = request.find(key);
    if (v == nullptr || v->is_null()) return std::optional<std::uint64_t>();
    if (!v->has_fraction_or_exponent()) {
        // An integer may arrive in either the unsigned or the signed kind, so both are accepted
        // from 1 upwards; the signed one is cast after its sign is known.
        if (v->kind() == value::Kind::u64 && v->as_u64() >= 1) return std::optional<std::uint64_t>(v->as_u64());
        if (v->kind() == value::Kind::i64 && v->as_i64() >= 1) {
            return std::optional<std::uint64_t>(static_cast<std::uint64_t>(v->as_i64()));
        }
    }
    return snapshot_budget::invalid_request_error("tail_bytes must be a positive integer");
}

Result<std::optional<model::TranscriptEvent>> decode_tail_line(std::uint64_t max_entry_bytes,
                                                                       std::string_view line, TailSourceKind& kind,
                                                                       snapshot_budget::OwnerCounters& counters,
                                                                       std::size_t readable_after) {
    using None = std::optional<model::TranscriptEvent>;
    // Tested before the length bound, so a blank line longer than `max_entry_bytes` is skipped
    // instead of failing the tail.
    if (is_blank_line(line)) return None();
    if (line.size() > max_entry_bytes) return entry_bound_error();
    // The format test runs while no line has given an event yet; after the first event `kind` is
    // settled and older lines skip it.
    if (kind == TailSourceKind::undecided && parse::is_codex_rollout(line)) {
        return snapshot_budget::invalid_request_error("tail requires a Torvane source");
    }
    // Counted before parsing, so lines that fail or give no event are included: `events_parsed`
    // rises by one for each line handed to the parser, not for each event returned.
    counters.bytes_decoded = support::saturating_add(counters.bytes_decoded, line.size());
    counters.events_parsed = support::saturating_add(counters.events_parsed, 1);
    std::vector<model::TranscriptEvent> rows;
    support::Error error;
    if (parse::parse_entry_line(line, rows, error, readable_after) == parse::LineOutcome::stop) {
        return snapshot_budget::parse_error_value(std::move(error.message));
    }
    // A line without an event leaves `kind` undecided, so the next older line is still tested for
    // the other format.
    if (rows.empty()) return None();
    kind = TailSourceKind::torvane;
    return None(std::move(rows.front()));
}

Result<TailScan> scan_tail_lines(int fd, std::uint64_t size, const TailScanBudget& budget,
                                         snapshot_budget::OwnerCounters& counters, const TailLiveness& live,
                                         const TailCharge& charge) {
    TailScan scan;
    TailSourceKind kind = TailSourceKind::undecided;
    BackwardBuffer buffer;
    // File offset of the buffer's first byte. It moves down as chunks are put in front, so offset
    // `i` in the view is `pos + i` in the file; the line starts below rely on this.
    std::uint64_t pos = size;
    std::uint64_t read = 0;
    auto decode = [&](std::size_t from, std::size_t to, std::uint64_t start) -> Result<support::Unit> {
        const std::string_view line = buffer.view().substr(from, to - from);
        auto event = RZ_TRY(decode_tail_line(budget.max_entry_bytes, line, kind, counters, buffer.readable_after(to)));
        if (event) scan.found.push_back(TailLine{start, std::move(*event)});
        return support::Unit{};
    };
    // Each pass decodes one line or reads one chunk. Take "a\nb\n" with steps of 3 bytes: the
    // first chunk leaves pos at 1 and the buffer at "\nb\n". The last feed gives an empty line at
    // 4, the next gives "b" at 1 + 0 + 1 = 2, and after one more byte "a" is taken at 0.
    while (scan.found.size() < budget.count) {
        RZ_TRY(live());
        const std::string_view undecoded = buffer.view();
        const void* hit = undecoded.empty() ? nullptr : ::memrchr(undecoded.data(), '\n', undecoded.size());
        if (hit != nullptr) {
            const auto k = static_cast<std::size_t>(static_cast<const char*>(hit) - undecoded.data());
            RZ_TRY(decode(k + 1, undecoded.size(), pos + k + 1));
            // Cuts the line feed off together with the line, so the next search finds the feed
            // before it. An event was moved out by `decode` and the view of the line is no longer
            // needed.
            buffer.truncate(k);
            continue;
        }
        // With no feed left and the file's start reached, the remaining bytes are the first line.
        // This comes before the budget test, so a file read in full is not reported as exhausted
        // even when the budget equals its size.
        if (pos == 0) {
            RZ_TRY(decode(0, undecoded.size(), 0));
            break;
        }
        const std::uint64_t step = std::min(support::saturating_sub(budget.read_budget, read), budget.bytes_per_step);
        if (step == 0) {
            // The start of the line still in the buffer was not reached, so that partial line is
            // dropped rather than decoded.
            scan.read_budget_exhausted = true;
            break;
        }
        const std::uint64_t chunk = std::min(step, pos);
        // The charge precedes `prepend`, so a refused admission ends the scan before the buffer
        // grows or the file is read.
        RZ_TRY(charge(support::saturating_mul(chunk, 6)));
        pos -= chunk;
        char* into = buffer.prepend(static_cast<std::size_t>(chunk));
        RZ_TRY(read_exact_at(fd, pos, std::span<char>(into, static_cast<std::size_t>(chunk))));
        read += chunk;
        counters.source_bytes_read = support::saturating_add(counters.source_bytes_read, chunk);
    }
    return scan;
}

Result<TailData> write_tail_data(const TailScan& scan, std::uint64_t count, std::uint64_t output_budget,
                                         std::uint64_t source_bytes) {
    // The estimate takes the widest index and offsets, so the final reply cannot outgrow it.
    std::uint64_t estimate =
        RZ_TRY(snapshot_records::check_encoded_reply_bound(encode_reply(TailResult{{}, {}, {}, source_bytes, source_bytes}), output_budget));
    std::vector<const TailLine*> accepted;
    bool output_exhausted = false;
    // Indexes run from 0 to count - 1 and the final ones are not known until the scan's lines are
    // chosen, so each record is measured with the largest. The guard keeps a count of 0 from
    // wrapping around.
    const std::uint64_t widest = count == 0 ? 0 : count - 1;
    // Lines come newest first, so when the budget ends the loop the oldest are left out and the
    // window still runs without a gap to the newest event.
    for (const TailLine& line : scan.found) {
        if (accepted.size() >= count) break;
        const snapshot_records::EventRecordView record{snapshot_records::kNativeEntryCodec, widest, &line.event};
        auto text = snapshot_records::write_snapshot_event_record(record, output_budget);
        // A record is a JSON text carried as a string inside the reply, so its escaped length as a
        // string is measured, not the length of the text itself.
        Result<std::uint64_t> length =
            text.ok() ? snapshot_records::check_encoded_reply_bound(value::Value::string(text.value()), output_budget)
                      : Result<std::uint64_t>(std::move(text).error());
        if (!length.ok()) {
            // A record too large by itself ends the window when newer ones were accepted. If it is
            // the newest, there is nothing to return and the error goes to the caller, as do
            // errors of other kinds.
            if (length.error().kind == status::ErrorKind::output_limit && !accepted.empty()) {
                output_exhausted = true;
                break;
            }
            return std::move(length).error();
        }
        // The extra byte per record leaves room for the comma between list elements.
        estimate = support::saturating_add(estimate, support::saturating_add(length.value(), 1));
        if (estimate > output_budget) {
            output_exhausted = true;
            break;
        }
        accepted.push_back(&line);
    }
    std::reverse(accepted.begin(), accepted.end());
    // After the reversal the front is the oldest accepted line. An empty window begins at the end
    // of the source.
    const std::uint64_t window_start = accepted.empty() ? source_bytes : accepted.front()->start;
    std::vector<const model::TranscriptEvent*> events;
    events.reserve(accepted.size());
    for (const TailLine* line : accepted) events.push_back(&line->event);
    // The records are written again with their real indexes, counted from 0 at the oldest. The
    // pointers lead into `scan`, which must live until this returns.
    std::vector<std::string> records = RZ_TRY(snapshot_records::write_native_entry_records(events, 0, output_budget));
    TailData out{TailResult{{}, {}, std::move(records), source_bytes, window_start}, std::nullopt};
    // A short reply without a reason means the file held fewer events. If both budgets ran out,
    // the output budget is named, as it cut the window nearer to the end.
    if (accepted.size() < count) {
        if (output_exhausted) out.reason = kTailOutputBudgetExhausted;
        else if (scan.read_budget_exhausted) out.reason = kTailReadBudgetExhausted;
    }
    return out;
}

Result<SourceIdentity> stat_tail_source(int fd) {
    struct stat status {};
    // Asks the descriptor, not a path, so the answer describes the open file even if its name now
    // leads elsewhere.
    if (::fstat(fd, &status) != 0) return snapshot_budget::os_error_value(support::OsError{errno, {}});
    if (!S_ISREG(status.st_mode)) return snapshot_budget::invalid_request_error("source must be a regular file");
    return snapshot_prepared::source_identity_of(status, 0);
}

Result<TailData> read_tail_events(int fd, const SourceIdentity& identity, const TailScanBudget& budget,
                                          std::uint64_t output_budget, snapshot_budget::OwnerCounters& counters,
                                          const TailLiveness& live, const TailCharge& charge) {
    const TailScan scan = RZ_TRY(scan_tail_lines(fd, identity.size, budget, counters, live, charge));
    // Taken after the last read, so a change made during the scan shows in the comparison. The
    // scan and the reply both use the size from `identity`, which is why growth is tolerated.
    const SourceIdentity now = RZ_TRY(stat_source(fd));
    if (!unchanged_or_grown(identity, now)) {
        return Error{"source changed while reading", status::ErrorKind::changed};
    }
    return write_tail_data(scan, budget.count, output_budget, identity.size);
}

value::Value encode_reply(TailResult data) { return codec::record_value(kTailResult, std::move(data)); }

// ---- The operation ----

Result<TailData> read_tail_window(SnapshotOwner& owner, const TailRequest& request,
                                  const snapshot_budget::CallContext& context, const status::CancellationToken& cancel,
                                  snapshot_budget::OwnerCounters& usage, AdmittedBytes& reservation) {
    // Members are checked one at a time in the order they are needed, so a request with several
    // faults is answered with the first: limits, then liveness, count and path.
    RZ_TRY(request.reached(&TailMembers::limits));
    const snapshot_budget::Limits& limits = request.limits;
    RZ_TRY(status::check_request_live(cancel, limits.deadline_unix_ms));
    const std::uint64_t count = RZ_TRY(request.checked(&TailMembers::count));
    if (count < 1 || count > kMaxTailCount || count > limits.max_items || count > limits.max_events) {
        return snapshot_budget::invalid_request_error("tail count must be positive and within the event, item, and page budgets");
    }
    const std::string_view path = RZ_TRY(request.checked(&TailMembers::path));
    auto canonical = snapshot_budget::resolve_realpath(path);
    if (!canonical.ok()) return snapshot_budget::os_error_value(canonical.error());
    // Authority is asked for the resolved path, and that same string is opened below, so a link is
    // judged by its target.
    RZ_TRY(read_authority(context, canonical.value()));
    // Counted before the attempt, so a failed open is included.
    usage.source_opens = support::saturating_add(usage.source_opens, 1);
    auto opened = support::open_regular_file(canonical.value().c_str());
    if (!opened) {
        if (opened.error().not_regular()) return snapshot_budget::invalid_request_error("source must be a regular file");
        return snapshot_budget::os_error_value(support::OsError{opened.error().error, {}});
    }
    const support::UniqueFd source = std::move(opened->fd);
    // The identity comes from the status returned with the open file. Its size fixes the end of
    // the tail for the whole call.
    const SourceIdentity identity = snapshot_prepared::source_identity_of(opened->status, 0);
    const OwnerSettings& settings = owner.settings;
    const TailScanBudget budget{
        count, std::min({settings.max_source_bytes, limits.max_source_read_bytes, identity.size}),
        settings.max_read_bytes_per_step, settings.max_entry_bytes};
    const std::uint64_t output_budget = std::min({settings.max_projection_bytes, limits.max_output_bytes, kTailPageBound});
    const TailLiveness live = [&] { return status::check_request_live(cancel, limits.deadline_unix_ms); };
    const TailCharge charge = [&](std::uint64_t n) { return charge_reservation_bytes(owner, reservation, context, n); };
    // The result is kept without being unwrapped, so the trimming below also runs when the scan or
    // the encoding failed.
    auto done = read_tail_events(source.get(), identity, budget, output_budget, usage, live, charge);
    // The lines were tokenised in the calling thread's parse buffers, which grow to the
    // longest line and would stay with the thread, outside the reservation, after the call
    // gave its bytes back: the callers' threads are many, and a service under a 64 MiB cap
    // grew by 300 MiB under tails alone. Nothing decoded borrows from them past the scan.
    value::trim_thread_parse_buffers(0);
    return done;
}

OperationOutcome run_tail(SnapshotOwner& owner, const TailRequest& request, const snapshot_budget::CallContext& context,
                          const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage,
                          AdmittedBytes& reservation) {
    TailData tail = RZ_TRY(read_tail_window(owner, request, context, cancel, usage, reservation));
    OperationResult result{std::move(tail.data), std::nullopt, std::nullopt};
    // The reason is a view of a constant and is copied into a string the result owns. A budget
    // that ran out is thus reported beside the data, not as an error.
    if (tail.reason) result.reason = std::string(*tail.reason);
    return result;
}

}  // namespace rz::core::snapshot_service
