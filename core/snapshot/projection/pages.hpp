// Record pages: one page of record texts of a projection answer, at most
// min(max_items, 256) records, each record checked against what remains of the output
// bytes as it is added, and the whole page against max_output_bytes.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "core/status/liveness.hpp"
#include "core/snapshot/projection/projection.hpp"
#include "core/support/accounting.hpp"

namespace rz::core::snapshot_projection {

inline constexpr std::uint64_t kPageRecordLimit = 256;

// The records of one page as they are added: each record's JSON string form must fit what
// remains of max_output_bytes ("projection exceeds serialized output limit"), and takes
// its length and a comma from it. The remaining count is the one the page's record source
// bounds each record by, so a record is refused by its own size error as soon as the page
// has no room left for it.
class RecordPage {
public:
    explicit RecordPage(std::uint64_t& remaining) : remaining_(remaining) {}
    Result<support::Unit> add(Result<std::string> text);
    std::vector<std::string> take() && { return std::move(texts_); }

private:
    std::uint64_t& remaining_;
    std::vector<std::string> texts_;
};

ReplyResult finish_record_page(std::string_view record_schema, RecordPage page, const snapshot_budget::Limits& limits,
                               bool more_items, std::uint64_t next_cursor);
std::uint64_t page_record_count(const snapshot_budget::Limits& limits);

// The generic page over a record source (snapshot_records::RecordSource) that yields its
// records in the page's order: the records before `cursor` are skipped, then at most
// min(max_items, 256) are taken. "record cursor out of range" (invalid_request) for a
// cursor above the source's size. `remaining` is the count the source reads its record
// bound from: it starts at max_output_bytes and falls as the page takes records.
template <class Source>
ReplyResult write_record_page(std::string_view record_schema, Source& source, std::uint64_t& remaining,
                              std::uint64_t cursor, const snapshot_budget::Limits& limits,
                              const status::CancellationToken& token) {
    const std::uint64_t count = source.size_hint();
    if (cursor > count) return Error::invalid_request("record cursor out of range");
    const std::uint64_t step = page_record_count(limits);
    const std::uint64_t stop = std::min(support::saturating_add(cursor, step), count);
    source.skip(cursor);
    remaining = limits.max_output_bytes;
    RecordPage page(remaining);
    for (std::uint64_t p = cursor; p < stop; ++p) {
        auto text = source.next();
        if (!text) break;
        RZ_TRY(status::check_request_live(token, limits.deadline_unix_ms));
        RZ_TRY(page.add(std::move(*text)));
    }
    return finish_record_page(record_schema, std::move(page), limits, support::saturating_add(cursor, step) < count,
                              stop);
}

ReplyResult write_file_ref_page(const std::vector<std::string>& paths, std::uint64_t cursor, bool reverse,
                                const snapshot_budget::Limits& limits, const status::CancellationToken& token);

// Record texts already encoded (predicate-inputs records), in order.
ReplyResult write_ready_page(std::string_view record_schema, std::vector<std::string> texts, std::uint64_t cursor,
                             const snapshot_budget::Limits& limits, const status::CancellationToken& token);

// Events of the window from `cursor` on, each charged as it is encoded; also at most
// max_events records.
ReplyResult write_event_page(ProjectionContext& ctx, Window w, std::uint64_t cursor, bool reverse);

}  // namespace rz::core::snapshot_projection
