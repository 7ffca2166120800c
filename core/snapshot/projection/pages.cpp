// Record pages built one checked record at a time: file refs, ready texts and events.
#include "core/snapshot/projection/pages.hpp"

#include <algorithm>

#include "core/snapshot/records/encode.hpp"
#include "core/snapshot/records/records.hpp"
#include "core/snapshot/records/reply_data.hpp"
#include "core/support/accounting.hpp"

namespace rz::core::snapshot_projection {

namespace {

snapshot_records::RecordsData records_payload(std::string_view schema, std::vector<std::string> texts) {
    return snapshot_records::RecordsData{schema, snapshot_records::record_text_values(std::move(texts))};
}

}  // namespace

// The smaller bound wins: max_items 40 gives 40, max_items 1000 gives 256.
std::uint64_t page_record_count(const snapshot_budget::Limits& limits) { return std::min(limits.max_items, kPageRecordLimit); }

// Accepts the source's Result as it comes, so a record that failed to encode ends the page with
// its own error.
Result<support::Unit> RecordPage::add(Result<std::string> text) {
    if (!text) return std::move(text).error();
    // Measures the record as a JSON string, quotes and escapes included: the text ab counts 4
    // bytes, and 5 once its comma is added.
    const std::string literal = RZ_TRY(check_projection_output_limit(value::Value::string(*text), remaining_));
    const std::uint64_t used = support::saturating_add(literal.size(), 1);
    // A record may fill the remainder exactly and leave no room for its comma: with 10 left and a
    // literal of 10, `used` is 11, and the count stops at 0 instead of wrapping around.
    remaining_ = remaining_ > used ? remaining_ - used : 0;
    texts_.push_back(std::move(text).value());
    return support::Unit{};
}

// The payload is measured again as a whole, since the per-record count leaves out the schema and
// the JSON around the records.
ReplyResult finish_record_page(std::string_view record_schema, RecordPage page, const snapshot_budget::Limits& limits,
                               bool more_items, std::uint64_t next_cursor) {
    return finish_projection_reply(records_payload(record_schema, std::move(page).take()), limits.max_output_bytes,
                                   more_items, next_cursor);
}

ReplyResult write_file_ref_page(const std::vector<std::string>& paths, std::uint64_t cursor, bool reverse,
                                const snapshot_budget::Limits& limits, const status::CancellationToken& token) {
    std::vector<std::string> ordered(paths);
    // Reversed before paging, so the cursor counts positions in the order the caller sees.
    if (reverse) std::reverse(ordered.begin(), ordered.end());
    std::uint64_t remaining = limits.max_output_bytes;
    // The source keeps the address of the same variable that write_record_page lowers, which is
    // how its bound shrinks with the page; `remaining` must therefore outlive it.
    snapshot_records::FileRefRecords source(std::move(ordered), &remaining);
    return write_record_page(snapshot_records::kFileRefSchema, source, remaining, cursor, limits, token);
}

ReplyResult write_ready_page(std::string_view record_schema, std::vector<std::string> texts, std::uint64_t cursor,
                             const snapshot_budget::Limits& limits, const status::CancellationToken& token) {
    snapshot_records::ReadyRecords source(std::move(texts));
    // The ready source is not given this count; the texts are bounded only as RecordPage adds
    // them.
    std::uint64_t remaining = limits.max_output_bytes;
    return write_record_page(record_schema, source, remaining, cursor, limits, token);
}

ReplyResult write_event_page(ProjectionContext& ctx, Window w, std::uint64_t cursor, bool reverse) {
    const std::uint64_t count = w.end - w.start;
    // A cursor equal to the count is accepted and gives an empty, complete page.
    if (cursor > count) return Error::invalid_request("event cursor out of range");
    // For the window [10, 20), cursor 4 and max_events 3, with a larger max_items, stop is 7:
    // positions 4 to 6 are written and the next cursor is 7.
    const std::uint64_t stop = std::min({support::saturating_add(cursor, ctx.limits.max_events),
                                         support::saturating_add(cursor, page_record_count(ctx.limits)), count});
    std::vector<std::string> texts;
    for (std::uint64_t p = cursor; p < stop; ++p) {
        // In that example the indices are 14, 15, 16 going forward and 15, 14, 13 in reverse.
        const std::uint64_t index = reverse ? w.end - 1 - p : w.start + p;
        // Each event is charged just before it is read. A refusal here returns the error and drops
        // the texts gathered so far.
        RZ_TRY(snapshot_activity::admit_window_events(ctx.budget, index, index + 1));
        const snapshot_records::EventRecordView record{snapshot_records::kNativeEntryCodec, index, &ctx.event(index)};
        // Every record is bounded by the full output limit, not by what is left of it; their sum
        // is checked when the reply is finished.
        texts.push_back(RZ_TRY(snapshot_records::write_snapshot_event_record(record, ctx.limits.max_output_bytes)));
    }
    return finish_projection_reply(records_payload(snapshot_records::kEventSchema, std::move(texts)),
                                   ctx.limits.max_output_bytes, stop < count, stop);
}

}  // namespace rz::core::snapshot_projection
