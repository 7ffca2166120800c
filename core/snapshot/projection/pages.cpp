#include "core/snapshot/projection/pages.hpp"

#include <algorithm>

#include "core/snapshot/records/encode.hpp"
#include "core/snapshot/records/records.hpp"
#include "core/support/accounting.hpp"

namespace rz::core::snapshot_projection {

namespace {

value::Value records_payload(std::string_view schema, std::vector<std::string> texts) {
    std::vector<value::Value> records;
    records.reserve(texts.size());
    for (auto& text : texts) records.push_back(value::Value::string(text));
    std::vector<value::Member> members;
    members.emplace_back("kind", value::Value::string("records"));
    members.emplace_back("record_schema", value::Value::string(schema));
    members.emplace_back("records_json", value::Value::array(std::move(records)));
    return value::Value::object(std::move(members));
}

std::uint64_t page_size(const owner::Limits& limits) { return std::min(limits.max_items, kPageRecordLimit); }

}  // namespace

ReplyResult write_record_page(std::string_view record_schema, std::uint64_t count, std::uint64_t cursor, bool reverse,
                              const owner::Limits& limits, const liveness::CancellationToken& token,
                              const RecordEncoder& encode) {
    if (cursor > count) return SnapshotError::invalid_request("record cursor out of range");
    const std::uint64_t step = page_size(limits);
    const std::uint64_t stop = std::min(support::saturating_add(cursor, step), count);
    std::uint64_t remaining = limits.max_output_bytes;
    std::vector<std::string> texts;
    for (std::uint64_t p = cursor; p < stop; ++p) {
        auto text = encode(reverse ? count - 1 - p : p);
        RZ_TRY(liveness::check_request_live(token, limits.deadline_unix_ms));
        if (!text) return std::move(text).error();
        const std::string literal = RZ_TRY(check_projection_output_limit(value::Value::string(*text), remaining));
        const std::uint64_t used = support::saturating_add(literal.size(), 1);
        remaining = remaining > used ? remaining - used : 0;
        texts.push_back(std::move(text).value());
    }
    return finish_projection_reply(records_payload(record_schema, std::move(texts)), limits.max_output_bytes,
                                   support::saturating_add(cursor, step) < count, stop);
}

ReplyResult write_file_ref_page(const std::vector<std::string>& paths, std::uint64_t cursor, bool reverse,
                                const owner::Limits& limits, const liveness::CancellationToken& token) {
    return write_record_page(snapshot_codec::kFileRefSchema, paths.size(), cursor, reverse, limits, token,
                             [&](std::uint64_t k) {
                                 return snapshot_codec::write_file_ref_record(limits.max_output_bytes, paths[k]);
                             });
}

ReplyResult write_ready_page(std::string_view record_schema, const std::vector<std::string>& texts,
                             std::uint64_t cursor, const owner::Limits& limits, const liveness::CancellationToken& token) {
    return write_record_page(record_schema, texts.size(), cursor, false, limits, token,
                             [&](std::uint64_t k) -> SnapshotResult<std::string> { return texts[k]; });
}

ReplyResult write_event_page(ProjectionContext& ctx, Window w, std::uint64_t cursor, bool reverse) {
    const std::uint64_t count = w.end - w.start;
    if (cursor > count) return SnapshotError::invalid_request("event cursor out of range");
    const std::uint64_t stop = std::min({support::saturating_add(cursor, ctx.limits.max_events),
                                         support::saturating_add(cursor, page_size(ctx.limits)), count});
    std::vector<std::string> texts;
    for (std::uint64_t p = cursor; p < stop; ++p) {
        const std::uint64_t index = reverse ? w.end - 1 - p : w.start + p;
        RZ_TRY(snapshot_activity::admit_window_events(ctx.budget, index, index + 1));
        const snapshot_codec::EventRecordView record{snapshot_codec::kNativeEntryCodec, index, &ctx.event(index)};
        texts.push_back(RZ_TRY(snapshot_codec::write_snapshot_event_record(record, ctx.limits.max_output_bytes)));
    }
    return finish_projection_reply(records_payload(snapshot_codec::kEventSchema, std::move(texts)),
                                   ctx.limits.max_output_bytes, stop < count, stop);
}

}  // namespace rz::core::snapshot_projection
