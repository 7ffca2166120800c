// Label runs: a classifier of the caller's own labels a leased snapshot's user events with
// the caller in the loop. The execution binds the run and hands out its first page; each
// page call takes the run's cursor (once), applies the labels and hands out the next page,
// or, when every event is labelled, publishes the derived classification as a new lease.
// Between calls the run lives only as one classifier cursor of the owner.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/codec/record.hpp"

#include "core/status/error.hpp"
#include "core/status/liveness.hpp"
#include "core/snapshot/records/reply_data.hpp"
#include "core/snapshot/budget/call_context.hpp"
#include "core/snapshot/budget/counters.hpp"
#include "core/snapshot/budget/limits.hpp"
#include "core/snapshot/service/ops/label_pages.hpp"
#include "core/snapshot/service/owner/owner_handle.hpp"
#include "core/value/value.hpp"

namespace rz::core::snapshot_service {

// Fixed parts of a run's charges. Accounting units, not sizeof.
inline constexpr std::uint64_t kLabelRunAdmissionBytes = 4'182'552;
inline constexpr std::uint64_t kClassifierCursorRecordBytes = 592;
inline constexpr std::uint64_t kDerivedPublicationBytes = 80;

// The identity of one label execution, copied into every cursor of the run.
struct LabelExecution {
    std::string owner_epoch;
    std::string claimant;
    std::string registry_generation;
    std::string snapshot_id;
    std::string id;
    std::string version;
    std::string execution_id;  // an owner token labelled "label-execution"
};

struct LabelRun {
    LabelState label;
    LabelExecution execution;
};

// The budgets a label call used.
struct LabelWorkRecord {
    std::uint64_t events = 0;
    std::uint64_t input_bytes = 0;
    std::uint64_t items = 0;
    std::uint64_t output_bytes = 0;
};
inline constexpr auto kLabelWorkRecord = codec::record<LabelWorkRecord>(
    "LabelWork", snapshot_records::kReplyFamily, codec::field("events", &LabelWorkRecord::events, codec::u64),
    codec::field("input_bytes", &LabelWorkRecord::input_bytes, codec::u64),
    codec::field("items", &LabelWorkRecord::items, codec::u64),
    codec::field("output_bytes", &LabelWorkRecord::output_bytes, codec::u64));

// A label call that hands out the run's next page under its cursor (never complete), then
// the work it used and its usage counters as written.
struct LabelPageReply {
    bool complete = false;
    std::string cursor;
    std::string record_schema;
    std::vector<std::string> records_json;
    std::uint64_t event_start = 0;
    LabelWorkRecord work;
    value::Value usage;
};
inline constexpr auto kLabelPageReply = codec::record<LabelPageReply>(
    "LabelPage", snapshot_records::kReplyFamily, codec::field("complete", &LabelPageReply::complete, codec::boolean),
    codec::field("cursor", &LabelPageReply::cursor, codec::text),
    codec::field("record_schema", &LabelPageReply::record_schema, codec::text),
    codec::field("records_json", &LabelPageReply::records_json, codec::list(codec::text)),
    codec::field("event_start", &LabelPageReply::event_start, codec::u64),
    codec::field("work", &LabelPageReply::work, codec::nested(kLabelWorkRecord)),
    codec::field("usage", &LabelPageReply::usage, codec::raw));

// A label call that finished the run: the published lease's description (complete, and
// no cursor to continue with), then the work and usage as above.
struct LabelFinishedReply {
    bool complete = true;
    std::optional<std::string> cursor;
    snapshot_records::DescriptionRecord description;
    LabelWorkRecord work;
    value::Value usage;
};
inline constexpr auto kLabelFinishedReply = codec::record<LabelFinishedReply>(
    "LabelFinished", snapshot_records::kReplyFamily,
    codec::field("complete", &LabelFinishedReply::complete, codec::boolean),
    codec::field("cursor", &LabelFinishedReply::cursor, codec::optional(codec::text)),
    codec::field("description", &LabelFinishedReply::description, codec::nested(snapshot_records::kDescriptionRecord)),
    codec::field("work", &LabelFinishedReply::work, codec::nested(kLabelWorkRecord)),
    codec::field("usage", &LabelFinishedReply::usage, codec::raw));

using LabelRunReply = std::variant<LabelPageReply, LabelFinishedReply>;
// The reply's document, as a label call answers with it.
value::Value encode_label_reply(const LabelRunReply& reply);

// The claimant a stored cursor belongs to.
std::string_view label_run_claimant(const ClassifierCursorEntry& entry);

// Prepares a run over the leased snapshot and answers with its first page, or with the
// finished document at once when a live classification of the same lineage already covers
// every event. Reply members: complete, cursor, record_schema, records_json, event_start,
// work, usage (a page); complete, cursor null, description, work, usage (finished).
status::Result<value::Value> run_label_execution(SnapshotOwner& owner, const value::Value& handle,
                                                                const value::Value& classifier,
                                                                const snapshot_budget::CallContext& context,
                                                                const status::CancellationToken& cancel,
                                                                snapshot_budget::Limits limits);

// Applies the labels of the page the cursor names and answers with the next page or the
// finished document. Refusals before anything is taken: "classifier cursor expired or
// consumed" (stale_cursor), "classifier cursor claimant differs" (permission_denied),
// "classifier admission differs" and "classifier registry generation differs"
// (stale_cursor); a lost race for the cursor: "classifier cursor already consumed".
status::Result<value::Value> run_label_page(SnapshotOwner& owner, std::string_view cursor,
                                                           const std::vector<bool>& labels,
                                                           const snapshot_budget::CallContext& context,
                                                           const status::CancellationToken& cancel);

// Stores a run under its cursor, paid from the reservation. "classifier preparation
// expired" (deadline), "classifier cursor admission exhausted" (lease_limit),
// "classifier retained bytes exceed reservation" (retained_limit).
status::Result<support::Unit> store_classifier_cursor(SnapshotOwner& owner, std::string cursor,
                                                                     ClassifierCursorEntry entry,
                                                                     const snapshot_budget::CallContext& context,
                                                                     AdmittedBytes& reservation);

// Publishes a finished run: a new lease on the labelled snapshot under the derived
// classifier, its generation retained, and its classification record indexed when it
// improves on the stored one, all paid from the reservation in one hold of the state
// lock. "derived classifier publication exceeds reservation" (retained_limit) with
// nothing retained; the lease's refusal with the generation dropped again.
status::Result<snapshot_records::AcquiredData> publish_derived_classification(SnapshotOwner& owner,
                                                                           StagedLabels staged,
                                                                           const LabelExecution& execution,
                                                                           const value::Value& handle,
                                                                           const snapshot_budget::CallContext& context,
                                                                           AdmittedBytes& reservation);

}  // namespace rz::core::snapshot_service
