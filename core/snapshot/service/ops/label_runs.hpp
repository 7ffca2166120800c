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
#include <vector>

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
