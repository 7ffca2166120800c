// Pricing a snapshot's events as mining input, checking a policy's request and spec size,
// and bounding its records into a reply page.
#include "core/snapshot/service/ops/mining_policy.hpp"

#include <algorithm>
#include <utility>

#include "core/mining/engine.hpp"
#include "core/snapshot/records/encode.hpp"
#include "core/snapshot/records/records.hpp"
#include "core/snapshot/records/reply_data.hpp"
#include "core/snapshot/service/ops/request_parts.hpp"
#include "core/snapshot/service/owner/snapshot.hpp"
#include "core/support/accounting.hpp"

namespace rz::core::snapshot_service {

namespace {

namespace se = status;
using support::saturating_add;

}  // namespace

// The values are matched to the fields of MiningRunLimits by position alone. All five are 64-bit
// counts, so reordering that struct's fields would still compile and silently swap the bounds.
MiningRunLimits mining_run_limits(const snapshot_budget::Limits& limits) {
    return {limits.max_read_bytes, limits.max_events, limits.max_items, limits.max_output_bytes,
            limits.deadline_unix_ms};
}

// Works in two passes over the chunks: the first only charges, the second collects the rows and
// texts. `usage` is added to and not reset here, so whatever it holds on entry already counts
// against the limits.
se::Result<MiningRows> account_mining_input(const Snapshot& snapshot, const MiningRunLimits& limits,
                                                    const se::CancellationToken& cancel, MiningUsage& usage) {
    RZ_TRY(se::check_request_live(cancel, limits.deadline_unix_ms));
    for (const EventChunk& chunk : snapshot.chunks) {
        // A chunk without rows counts as no events, and the second pass skips the same chunks, so
        // both passes see the same events.
        const std::size_t n = chunk.rows ? chunk.rows->rows.size() : 0;
        for (std::size_t k = 0; k < n; ++k) {
            RZ_TRY(se::check_request_live(cancel, limits.deadline_unix_ms));
            // The test is for equality because the count rises by one at a time, which needs a
            // starting count no higher than the limit. With a limit of 0 the first event is
            // refused, but an empty snapshot passes.
            if (usage.input_events == limits.input_events)
                return se::Error{"mining input event budget exceeded", se::ErrorKind::entry_limit};
            // The byte list may be shorter than the rows; a row past its end is priced from a
            // default EventBytes, not read out of range.
            const EventBytes counted = k < chunk.event_bytes.size() ? chunk.event_bytes[k] : EventBytes{};
            // An event with 300 own and 100 indexed bytes costs 300 + 100 + 680 = 1080. The sums
            // saturate, so a huge size cannot wrap round to a small cost.
            const std::uint64_t cost = saturating_add(saturating_add(counted.own, counted.indexed), kMiningEventOverhead);
            // The guard keeps the subtraction from wrapping when the usage is already over the
            // limit. With a limit of 2000 and 1500 used, the room is 500, so even an event of no
            // bytes is refused for its 680 of overhead.
            const std::uint64_t room = limits.input_bytes > usage.input_bytes ? limits.input_bytes - usage.input_bytes : 0;
            if (cost > room)
                return se::Error{"mining input byte budget exceeded", se::ErrorKind::source_limit};
            // Charged only once both tests passed, so a refused event is not part of the usage.
            usage.input_events += 1;
            usage.input_bytes += cost;
        }
    }
    MiningRows in;
    in.rows.reserve(static_cast<std::size_t>(usage.input_events));
    in.texts.reserve(static_cast<std::size_t>(usage.input_events));
    for (const EventChunk& chunk : snapshot.chunks) {
        if (!chunk.rows) continue;
        for (const model::TranscriptEvent& row : chunk.rows->rows) {
            RZ_TRY(se::check_request_live(cancel, limits.deadline_unix_ms));
            // These are pointers into the snapshot's own chunks, so the snapshot must outlive the
            // result. The text pushed next has the same index as its row.
            in.rows.push_back(&row);
            in.texts.push_back(mining::event_text(row));
        }
    }
    return in;
}

se::Result<support::Unit> check_mining_spec_size(std::string_view spec_json) {
    if (spec_json.size() > kMaxMiningSpecBytes)
        return se::Error{"mining spec exceeds input limit", se::ErrorKind::source_limit};
    return support::Unit{};
}

snapshot_budget::Limits mining_policy_limits(snapshot_budget::Limits limits) {
    limits.max_items = std::min(limits.max_items, kMiningPageItems);
    return limits;
}

namespace {

// A registered policy reads the view whole; its handle is the window's to check.
constexpr auto kMiningView = view_members("missing mining view", snapshot_budget::request_present(snapshot_budget::missing_as("missing view handle")));

}  // namespace

se::Result<support::Unit> check_mining_policy_request(const value::Value& request, std::uint64_t position) {
    // Tested before the request is looked at, so any position but 0 is refused whatever the view
    // holds.
    if (position != 0) return se::Error{"mining policy has no partial cursor", se::ErrorKind::stale_cursor};
    ViewMembers view;
    (void)snapshot_budget::request_nested(kMiningView).read_tree(request, "view", view);
    // The result of the read above is discarded, so this is where a view that could not be read
    // becomes an error; the members of `view` are used only after it.
    RZ_TRY(codec::reached(kMiningView, view, &ViewMembers::view));
    for (const value::Value* part : {view.selectors, view.attachments}) {
        // Only an array with something in it makes the view partial. A missing member, an empty
        // array or a value of another type passes.
        if (part != nullptr && part->is_array() && part->size() > 0)
            return se::Error{"registered mining requires a complete source view", se::ErrorKind::incomplete};
    }
    return support::Unit{};
}

se::Result<support::Unit> MiningRecordBudget::admit(std::uint64_t record_bytes) {
    // A refused record leaves the remainder as it was. From 100 bytes, a record of 60 leaves 40,
    // one of 50 is then refused, and one of 40 still fits and leaves 0. The same test keeps the
    // subtraction from wrapping.
    if (record_bytes > kMiningRecordBound || record_bytes > left_)
        return se::Error::output_limit("mining record exceeds output budget");
    left_ -= record_bytes;
    return support::Unit{};
}

se::Result<ProjectionPage> mining_records_page(const std::vector<std::string>& records,
                                                       const snapshot_budget::Limits& limits, const MiningUsage& usage) {
    const std::uint64_t count = records.size();
    snapshot_records::RecordsData data{snapshot_records::kMiningSignalSchema, snapshot_records::record_text_values(records)};
    // The size is measured without encoding; the reply is encoded only on this failing path, for
    // the error to describe.
    if (snapshot_records::measure_reply(data) > std::min(limits.max_output_bytes, kMiningRecordBound))
        return snapshot_records::value_record_size_error(
            snapshot_records::RecordBudget{"snapshot record", limits.max_output_bytes, true}, encode_reply(data));

    ProjectionPage page;
    page.items = count;
    page.data = std::move(data);
    // This is the accounted cost, so it includes the overhead of 680 for each event and is more
    // than the bytes held for them.
    page.read_bytes = usage.input_bytes;
    page.events = usage.input_events;
    page.complete = true;
    return page;
}

}  // namespace rz::core::snapshot_service
