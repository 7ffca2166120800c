// Bounded record encoding: every record that leaves the snapshot service is written under
// the caller's remaining output bytes and, when the record bound applies, 1,048,576 bytes a
// record; it is measured by the counting twin of the same writer, and a record that does
// not fit fails whole with a size error that names the record, the bytes it needs and the
// bound it passed. Also the native turn, tool-use and file-ref records of session queries
// and the pull sources through which page writers take them one at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/record.hpp"
#include "core/model/entry.hpp"
#include "core/status/error.hpp"
#include "core/snapshot/records/records.hpp"
#include "core/snapshot/records/reply_sinks.hpp"
#include "core/support/accounting.hpp"
#include "core/support/json_string.hpp"
#include "core/support/json_writer.hpp"
#include "core/value/value.hpp"

namespace rz::core::snapshot_records {


inline constexpr std::uint64_t kRecordBound = 1'048'576;

struct RecordBudget {
    std::string label;  // names the record in size errors
    std::uint64_t remaining = support::kU64Max;
    bool record_bound = true;

    std::uint64_t effective_bound() const noexcept {
        return record_bound && remaining > kRecordBound ? kRecordBound : remaining;
    }
};

// "snapshot record" with the record bound applied.
RecordBudget snapshot_record_budget(std::uint64_t remaining);
// "event <index>" with the record bound applied.
RecordBudget event_record_budget(std::uint64_t index, std::uint64_t remaining);

// The size error of a record whose unbounded re-count gave `recount` (failed) or `needed`.
status::Error word_size_error(const RecordBudget& budget, support::WriteStatus recount, std::uint64_t needed);

// ---- The one rule, over any record writer ----
// `write` is called with a LimitedJsonWriter over a RecordBuffer or a RecordCounter and
// returns the writer's status.

template <class Write>
status::Error record_size_error(const RecordBudget& budget, Write&& write) {
    support::RecordCounter counter(support::kU64Max);
    support::LimitedJsonWriter<support::RecordCounter> w(counter, support::kU64Max);
    const support::WriteStatus st = write(w);
    return word_size_error(budget, st, counter.count);
}

template <class Write>
status::Result<std::string> write_bounded(const RecordBudget& budget, Write&& write) {
    const std::uint64_t bound = budget.effective_bound();
    support::RecordBuffer buffer(bound);
    support::LimitedJsonWriter<support::RecordBuffer> w(buffer, bound);
    if (!write(w).ok()) return record_size_error(budget, write);
    return std::move(buffer.bytes);
}

template <class Write>
status::Result<std::uint64_t> measure_bounded(const RecordBudget& budget, Write&& write) {
    const std::uint64_t bound = budget.effective_bound();
    support::RecordCounter counter(bound);
    support::LimitedJsonWriter<support::RecordCounter> w(counter, bound);
    if (!write(w).ok()) return record_size_error(budget, write);
    return counter.count;
}

// ---- Event and value records ----

// The event at `position` of a chunk's rows (the position lies in the chunk) as an
// EventRecord of codec "tc-transcript.native-entry/1" and index i.
status::Result<std::string> write_event_record(std::span<const model::TranscriptEvent> rows, std::size_t position,
                                                std::uint64_t i, const RecordBudget& budget);
status::Result<std::uint64_t> measure_event_record(const EventRecordView& record, const RecordBudget& budget);
// Label "snapshot record", record bound applied.
status::Result<std::string> write_snapshot_event_record(const EventRecordView& record, std::uint64_t remaining);
status::Result<std::string> write_value_record(const value::Value& value, const RecordBudget& budget);
status::Result<std::uint64_t> measure_predicate_inputs(const value::Value& inputs, const RecordBudget& budget);
// The length of the text as a quoted JSON string literal.
status::Result<std::uint64_t> measure_json_string(std::string_view text, const RecordBudget& budget);

status::Error value_record_size_error(const RecordBudget& budget, const value::Value& value);

// ---- Native records of session queries ----
// Every turn and tool-use record of a reply is encoded here, under min(remaining, 1,048,576)
// bytes, its size errors worded for "snapshot record".

// One turn, or the part of it a page's window holds: its prompt (empty for a window that
// starts inside the turn), its times, the window's events with the snapshot index of the
// first, and the records of the tool uses of those events.
struct NativeTurnWindow {
    std::uint64_t index = 0;
    std::string_view prompt;
    std::optional<support::Timestamp> started_at;
    std::optional<support::Timestamp> ended_at;
    std::uint64_t first_event = 0;
    std::span<const model::TranscriptEvent* const> events;
    std::span<const ToolUseRecordView> tool_uses;
};

// A "tc-transcript.native-turn/1" record with its events (native-entry records, `i`
// counting from the window's first event) and its tool uses embedded: the whole record,
// embedded records included, fits the bound or fails.
status::Result<std::string> write_native_turn_record(const NativeTurnWindow& window,
                                                                    std::uint64_t remaining);
status::Result<std::string> write_native_tool_use_record(const ToolUseRecordView& use,
                                                                        std::uint64_t remaining);
status::Result<std::string> write_file_ref_record(std::uint64_t remaining, std::string path);
// Each event bounded on its own; the first failure drops every text made so far.
status::Result<std::vector<std::string>> write_native_entry_records(
    std::span<const model::TranscriptEvent* const> events, std::uint64_t first_index, std::uint64_t remaining);

// The compact JSON length of `v` (as the snapshot writer writes replies) when it is at most
// `bound`, else "encoded reply exceeds page bound" (output_limit). Counts through a bounded
// writer: at most `bound` is spent, whatever the value's size.
status::Result<std::uint64_t> check_encoded_reply_bound(const value::Value& v, std::uint64_t bound);
// The same of a record as its table writes it (the bytes of its tree, without building it).
template <class Spec>
status::Result<std::uint64_t> check_encoded_reply_bound(const Spec& spec, const typename Spec::value_type& record,
                                                        std::uint64_t bound) {
    support::CappedCounter<support::OutputLimit::none> counter;
    support::LimitedJsonWriter writer(counter, bound);
    if (!codec::write_record(writer, spec, record).ok()) return status::Error::output_limit("encoded reply exceeds page bound");
    return counter.count;
}

// ---- Sidechain records of a session graph ----

inline constexpr std::uint64_t kSidechainSessionIdBound = 256;
inline constexpr std::uint64_t kGraphPageBound = snapshot_records::kPageDataBound;

// One member of a session's sub-agent graph, members in declared order. A session id over
// 256 bytes fails with "graph session identity exceeds record bound", a record over
// 1,042,432 bytes with "encoded reply exceeds page bound" (both output_limit).
status::Result<std::string> write_sidechain_record(const SidechainRecord& record);

// ---- Record sources ----
// Pull sources of encoded records for projection page writers: next() gives the next
// record (its encoding failure is that entry's result, and the source goes on), or nothing
// at the end; the size hint is exact; skip(n) consumes up to n entries unreported and gives
// the steps that could not be taken.

template <class Derived>
class RecordSource {
public:
    std::uint64_t size_hint() const noexcept { return self().left(); }
    std::uint64_t skip(std::uint64_t n) {
        while (n > 0 && self().left() > 0) {
            self().drop_front();
            --n;
        }
        return n;
    }
    std::optional<status::Result<std::string>> nth(std::uint64_t n) {
        if (skip(n) != 0) return std::nullopt;
        return self().next();
    }

private:
    const Derived& self() const { return static_cast<const Derived&>(*this); }
    Derived& self() { return static_cast<Derived&>(*this); }
};

class ReadyRecords : public RecordSource<ReadyRecords> {
public:
    explicit ReadyRecords(std::vector<std::string> texts) : texts_(texts.begin(), texts.end()) {}
    std::optional<status::Result<std::string>> next();
    std::uint64_t left() const noexcept { return texts_.size(); }
    void drop_front() { texts_.pop_front(); }

private:
    std::deque<std::string> texts_;
};

class FileRefRecords : public RecordSource<FileRefRecords> {
public:
    FileRefRecords(std::vector<std::string> paths, const std::uint64_t* remaining)
        : paths_(paths.begin(), paths.end()), remaining_(remaining) {}
    std::optional<status::Result<std::string>> next();
    std::uint64_t left() const noexcept { return paths_.size(); }
    void drop_front() { paths_.pop_front(); }

private:
    std::deque<std::string> paths_;
    const std::uint64_t* remaining_;
};

// One tool use as its record view, with the edit pairs the view's `edits` stands for.
struct ToolUseEntry {
    ToolUseRecordView view;
    std::vector<EditPairView> edits;
};

class ToolUseRecords : public RecordSource<ToolUseRecords> {
public:
    ToolUseRecords(std::vector<ToolUseEntry> uses, const std::uint64_t* remaining)
        : uses_(std::make_move_iterator(uses.begin()), std::make_move_iterator(uses.end())), remaining_(remaining) {}
    std::optional<status::Result<std::string>> next();
    std::uint64_t left() const noexcept { return uses_.size(); }
    void drop_front() { uses_.pop_front(); }

private:
    std::deque<ToolUseEntry> uses_;
    const std::uint64_t* remaining_;
};

}  // namespace rz::core::snapshot_records
