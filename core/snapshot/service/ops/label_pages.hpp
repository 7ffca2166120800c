// Label pages: a classifier of the caller's own labels a leased snapshot's user events a
// page at a time. A run is bound to its source, writes one page of event records within
// its budgets, folds the labels of that page into its activity tables, and once every
// event is labelled is staged as a derived classification under the classifier version
// "labels:{execution token}". Every step keeps the run within its staging byte budget.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/status/error.hpp"
#include "core/status/liveness.hpp"
#include "core/snapshot/activity/activity.hpp"
#include "core/snapshot/activity/view_turn.hpp"
#include "core/snapshot/budget/limits.hpp"
#include "core/snapshot/records/reply_sinks.hpp"
#include "core/snapshot/service/loading/classification.hpp"
#include "core/snapshot/service/owner/owner_handle.hpp"
#include "core/value/value.hpp"

namespace rz::core::snapshot_service {

inline constexpr std::uint64_t kLabelPageBound = snapshot_records::kPageDataBound;
inline constexpr std::uint64_t kLabelPageEvents = 256;
inline constexpr std::uint64_t kLabelEventRowCost = snapshot_activity::kEventRowBytes;
inline constexpr std::uint64_t kLabelStateOverhead = 536;
inline constexpr std::uint64_t kLabelStagingOverhead = 391;
inline constexpr std::uint64_t kLabelClassificationAllowance = 4'177'920;
inline constexpr std::uint64_t kLabelRecordRawLimit = 1'042'431;

// The identity of a labelling run.
struct ClassifierBinding {
    std::string owner_epoch;
    std::string claimant;
    std::string generation;  // the source snapshot's generation text
    std::string id;
    std::string version;
    std::string registry_generation;
    std::string execution_token;
};

// The page handed out and not yet labelled: the events [start, end), its user events.
struct PendingLabelPage {
    std::string cursor;
    std::vector<std::uint64_t> user_events;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t input_bytes = 0;
};

// What a page reply carries: one EventRecord text per user event of the page.
struct LabelPage {
    std::vector<std::string> records;
    std::string cursor;
    std::string record_schema;
    std::uint64_t event_start = 0;
    bool complete = false;
};

using SharedActivity = std::shared_ptr<const snapshot_activity::SnapshotActivity>;

struct LabelState {
    ClassifierBinding binding;
    std::optional<PendingLabelPage> pending;
    SnapshotHandle source;
    SharedActivity tables;  // covers the events labelled so far, in order
    mutable std::unordered_set<std::uint64_t> keys;  // scratch of the distinct-item count
    snapshot_budget::Limits limits;
    std::uint64_t staging_budget = 0;
    std::shared_ptr<const ClassifiedSnapshot> seed;
    SharedActivity stable_tables;  // the tables at the start of the provisional tail
    std::uint64_t events_used = 0;
    std::uint64_t input_bytes_used = 0;
    std::uint64_t items_used = 0;
    std::uint64_t output_bytes_used = 0;
    std::uint64_t pages_completed = 0;
    bool failed = false;

    std::uint64_t labelled() const { return tables->event_count; }
};

// A finished run, ready to be published as a classification of its source.
struct StagedLabels {
    SnapshotHandle source;
    std::vector<EventChunk> chunks;
    SharedActivity tables;
    SharedActivity stable_tables;
    // The live classification the run started from, when there was one.
    std::shared_ptr<const ClassifiedSnapshot> seed;
    value::Value classifier;  // describe_label_classifier
    std::uint64_t staged_bytes = 0;
};

// "classifier cursor belongs to another claimant" (permission_denied), "classifier cursor
// binding differs" (stale_cursor), "classifier preparation failed" (incomplete), then the
// cancellation and the run's deadline.
status::Result<support::Unit> check_classifier_cursor_claimant(const LabelState& state,
                                                                             const ClassifierBinding& caller,
                                                                             const status::CancellationToken& cancel);

// "classifier staging byte budget exceeded" (retained_limit) when n is over the budget.
status::Result<support::Unit> check_staging_budget(std::uint64_t budget, std::uint64_t n);

// {id, version "labels:{execution token}"}.
value::Value describe_label_classifier(const ClassifierBinding& binding);

std::uint64_t label_state_accounted_bytes(const LabelState& state);
std::uint64_t staged_label_bytes(const LabelState& state);
std::uint64_t estimate_pending_label_bytes(const LabelState& state, const PendingLabelPage& page);
std::uint64_t estimate_label_state_bytes(const LabelState& state);

// Errors: "classifier source generation differs" (stale_cursor), "classifier binding is
// incomplete" (invalid_request), the staging budget's.
status::Result<LabelState> bind_classifier_source(SnapshotHandle source, ClassifierBinding binding,
                                                                const snapshot_budget::Limits& limits,
                                                                std::uint64_t staging_budget,
                                                                std::shared_ptr<const ClassifiedSnapshot> seed);

status::Result<LabelPage> write_label_page(LabelState& state, std::string_view cursor,
                                                          const ClassifierBinding& caller,
                                                          const status::CancellationToken& cancel);

// Whether every event of the source is now labelled.
status::Result<bool> continue_label_page(LabelState& state, std::string_view cursor,
                                                        const std::vector<bool>& labels, const ClassifierBinding& caller,
                                                        const status::CancellationToken& cancel);

void remember_stable_tables(LabelState& state);

status::Result<StagedLabels> stage_classifier_labels(LabelState state, const ClassifierBinding& caller,
                                                                   const status::CancellationToken& cancel);

}  // namespace rz::core::snapshot_service
