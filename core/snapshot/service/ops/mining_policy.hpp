// Mining inside a leased snapshot, the part that prices and bounds it: the snapshot's
// events accounted against an input budget before the detectors see them, and a
// registered policy's request check, record bound and reply page. The detectors and the
// review formats a policy carries are the caller's; "mine" looks a policy up by its
// registry key and runs it outside every lock.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/entry.hpp"
#include "core/status/error.hpp"
#include "core/status/liveness.hpp"
#include "core/snapshot/budget/limits.hpp"
#include "core/snapshot/service/owner/owner_handle.hpp"
#include "core/snapshot/service/ops/projection_page.hpp"
#include "core/support/result.hpp"
#include "core/value/value.hpp"

namespace rz::core::snapshot_service {

using MiningPolicyRun = std::function<status::Result<ProjectionPage>(
    const Snapshot& snapshot, const value::Value& request, const snapshot_budget::Limits& limits,
    const status::CancellationToken& cancel, std::uint64_t position)>;

struct MiningPolicy {
    std::string id;
    std::string version;
    MiningPolicyRun run;
};

// ---- Accounting one run's input ----

// Every event's mining input cost on top of the bytes the snapshot holds for it.
inline constexpr std::uint64_t kMiningEventOverhead = 680;

struct MiningRunLimits {
    std::uint64_t input_bytes = 0;
    std::uint64_t input_events = 0;
    std::uint64_t max_samples = 0;
    std::uint64_t max_output_bytes = 0;
    std::uint64_t deadline_unix_ms = status::kNoDeadline;
};

// A run's bounds from what is left of a request's or a scope's limits: the read and event
// budgets bound its input, the items its samples.
MiningRunLimits mining_run_limits(const snapshot_budget::Limits& limits);

// What one run accounted and emitted; cleared when a run starts.
struct MiningUsage {
    std::uint64_t input_events = 0;
    std::uint64_t input_bytes = 0;
    std::uint64_t samples_emitted = 0;
    std::uint64_t output_bytes_used = 0;
};

// The events of a snapshot in order, with each event's mining text.
struct MiningRows {
    std::vector<const model::TranscriptEvent*> rows;
    std::vector<std::string> texts;
};

// Charges every event's cost (its own and indexed bytes + kMiningEventOverhead) into
// `usage` before any text is copied, so an over-budget snapshot is refused without
// building the detectors' input: "mining input event budget exceeded" (entry_limit),
// "mining input byte budget exceeded" (source_limit), or the request's liveness. `usage`
// keeps what was charged, also on failure.
status::Result<MiningRows> account_mining_input(const Snapshot& snapshot, const MiningRunLimits& limits,
                                                        const status::CancellationToken& cancel, MiningUsage& usage);

// ---- A registered policy's run ----

// A policy's spec text may hold at most this many bytes.
inline constexpr std::uint64_t kMaxMiningSpecBytes = 16'777'216;
// No mining record, and no page of them, may be longer.
inline constexpr std::uint64_t kMiningRecordBound = 1'048'576;
// A policy's page holds at most this many records.
inline constexpr std::uint64_t kMiningPageItems = 256;

// "mining spec exceeds input limit" (source_limit) for a spec text over kMaxMiningSpecBytes.
status::Result<support::Unit> check_mining_spec_size(std::string_view spec_json);

// The request's limits with the items capped at a policy's page.
snapshot_budget::Limits mining_policy_limits(snapshot_budget::Limits limits);

// A registered policy answers in one complete page, so nothing continues one ("mining
// policy has no partial cursor", stale_cursor); it needs the request's view ("missing
// mining view") and that view whole ("registered mining requires a complete source view",
// incomplete, when it names selectors or attachments).
status::Result<support::Unit> check_mining_policy_request(const value::Value& request,
                                                                  std::uint64_t position);

// The records' output bound: each record is admitted while it fits both the record bound
// and what is left of the request's output bytes ("mining record exceeds output budget",
// output_limit).
class MiningRecordBudget {
public:
    explicit MiningRecordBudget(std::uint64_t max_output_bytes) : left_(max_output_bytes) {}
    status::Result<support::Unit> admit(std::uint64_t record_bytes);

private:
    std::uint64_t left_;
};

// The policy's reply page: the records (JSON texts) under the mining signal schema, their
// reply measured against min(max_output_bytes, kMiningRecordBound), and what the run read.
status::Result<ProjectionPage> mining_records_page(const std::vector<std::string>& records,
                                                           const snapshot_budget::Limits& limits,
                                                           const MiningUsage& usage);

}  // namespace rz::core::snapshot_service
