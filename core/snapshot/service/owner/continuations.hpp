// The continuation kinds of the protocol: one descriptor each, in one table. Every list
// over continuations iterates it: resume's binding pass and lookup order, release's
// claimant pass and release order, a reply's take-over of pledges, the continuation
// output allowance, the cursor a failed request drops and the gauges' standing parts. A
// list with an order of its own reads it from the descriptors' order fields, so adding a
// kind is one entry and no list can miss it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/status/error.hpp"
#include "core/status/liveness.hpp"
#include "core/snapshot/budget/call_context.hpp"
#include "core/snapshot/budget/counters.hpp"
#include "core/snapshot/service/owner/operation_result.hpp"
#include "core/snapshot/service/owner/state.hpp"
#include "core/value/value.hpp"

namespace rz::core::snapshot_service {

// One resume request, as every lookup step sees it.
struct ResumeCall {
    SnapshotOwner& owner;
    std::string_view token;
    const snapshot_budget::CallContext& context;
    const status::CancellationToken& cancel;
    snapshot_budget::OwnerCounters& usage;
    // The load reservation under the token as the maintenance pass left it, copied before
    // any lookup step ran (a reservation is resumed only when no other table holds the
    // token, and a step may give one back).
    const std::optional<ReservationEntry>& reservation;
};

// None when the kind's table does not hold the token, else whether the continuation was
// made under another registry generation or admission.
using BindingCheck = std::optional<bool> (*)(SnapshotState& state, std::string_view token,
                                             std::string_view registry_generation, std::string_view admission);
// None when the token is absent; a claimant refusal leaves the entry in place.
using ResumeStep = std::optional<OperationOutcome> (*)(const ResumeCall& call);
// Under the state lock: whether the kind holds the token for another claimant.
using ClaimantCheck = bool (*)(const SnapshotState& state, std::string_view token, std::string_view claimant);
// Under the state lock, after the claimant pass: takes the token's entry out with what it
// holds; whether there was one.
using ReleaseStep = status::Result<bool> (*)(SnapshotState& state, std::string_view token,
                                                            std::string_view claimant);
// Under the state lock: takes the pledge of the token's entry out of its table (what a
// reply's exposure record is charged instead); zero when the table does not hold it.
using PledgeTakeOver = std::uint64_t (*)(SnapshotState& state, std::string_view token);
// The output allowance the token's entry recorded, if it holds one.
using OutputAllowance = std::optional<std::uint64_t> (*)(const SnapshotState& state, std::string_view token);
// The kind's part of the owner's standing footprint.
using StandingBytes = std::uint64_t (*)(const SnapshotState& state);

struct ContinuationDescriptor {
    std::string_view name;
    // Position in resume's binding pass, where the first table holding the token decides
    // (0: not in the pass).
    std::uint8_t binding_order = 0;
    BindingCheck binding = nullptr;
    // Position in resume's lookup (0: never resumed from its own table).
    std::uint8_t resume_order = 0;
    ResumeStep resume = nullptr;
    // Whether resume drops the consumed cursor's exposure records after the step answers
    // (a reservation drops them itself, before its next preparation step).
    bool resume_drops_exposures = true;
    ClaimantCheck claimant_differs = nullptr;
    ReleaseStep release = nullptr;
    PledgeTakeOver take_pledge = nullptr;
    OutputAllowance output_allowance = nullptr;
    // Dropped, for its own claimant, when a request resuming it fails on its output bound,
    // its deadline or its cancellation after taking it (one cancelled before it ran leaves
    // it in place).
    bool dropped_by_failed_request = false;
    StandingBytes standing = nullptr;
};

// The table with resume's two orders over it. It is built above the owner, beside the
// operations whose continuations it describes (continuation_table.cpp of the operations),
// and handed to each owner as it is opened: the owner's own lists (the gauges' standing
// parts) iterate it as every other list does. It outlives every owner built with it.
struct ContinuationTable {
    // In release order (the claimant pass looks in the same order).
    std::span<const ContinuationDescriptor> kinds;
    // The kinds of resume's binding pass and of its lookup, each in its own order.
    std::span<const ContinuationDescriptor* const> binding_pass;
    std::span<const ContinuationDescriptor* const> resume_order;
};

// Under the state lock: the output allowance the live continuation under the token
// recorded, if one does.
std::optional<std::uint64_t> continuation_output_allowance(const SnapshotState& state, std::string_view token);

}  // namespace rz::core::snapshot_service
