// The operations of the snapshot protocol: one descriptor each, the one table that knows
// their names, their records, how the envelope treats them and the handler that answers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/status/error.hpp"
#include "core/status/liveness.hpp"
#include "core/snapshot/budget/call_context.hpp"
#include "core/snapshot/budget/counters.hpp"
#include "core/snapshot/budget/request_head.hpp"
#include "core/snapshot/service/owner/state.hpp"
#include "core/value/value.hpp"

namespace rz::core::snapshot_service {

// What an operation answers: its data, the continuation token the caller may resume with,
// and why the result stops short (a reason makes the reply "incomplete").
struct OperationResult {
    value::Value data;
    std::optional<std::string> cursor;
    std::optional<std::string> reason;
};

using OperationOutcome = status::Result<OperationResult>;

struct HandleRequest;

// Every handler gets the owner, its operation's request record (read by the dispatcher),
// the context, the cancellation token and the request's usage counters, which it adds its
// work to as the work happens. These are the handlers the owner's own files define (the
// others are declared beside the dispatcher that calls them).
OperationOutcome run_renew(SnapshotOwner& owner, const HandleRequest& request, const snapshot_budget::CallContext& context,
                           const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage);
OperationOutcome run_retain(SnapshotOwner& owner, const HandleRequest& request, const snapshot_budget::CallContext& context,
                            const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage);
OperationOutcome run_describe(SnapshotOwner& owner, const HandleRequest& request, const snapshot_budget::CallContext& context,
                              const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage);

// Where the request's cancellation flag is first looked at: before the handler runs, or
// by the handler itself ("resume" checks only after its continuation's binding, so that a
// context of another registry or admission is refused whatever else is wrong).
enum class CancellationCheck : std::uint8_t { before_handler, by_handler };

// The operations, in the order of the table below. The dispatcher names each one's handler
// by its id.
enum class OperationId : std::uint8_t {
    tail,
    mine,
    query,
    stats,
    renew,
    retain,
    describe,
    resume,
    locate,
    acquire,
    release,
    capture,
    hydrate,
    resolve,
    discover,
    warm_root,
    query_graph,
    prepare_graph,
    activity_probe,
    warm_registered,
};

// The reply schema's definitions of the shapes each operation's `data` can take. An
// operation may answer in more than one: "acquire" also answers a loading step, "query"
// answers what its question asks for, "resume" whatever the continuation it resumes does.
namespace replies {
inline constexpr std::string_view kTail[] = {"TailResult"};
inline constexpr std::string_view kMine[] = {"RecordsResult"};
inline constexpr std::string_view kQuery[] = {"ScalarResult", "StringsResult", "RecordsResult"};
inline constexpr std::string_view kStats[] = {"StatsResult"};
inline constexpr std::string_view kRenew[] = {"Renewed"};
inline constexpr std::string_view kAcquired[] = {"Acquired"};
inline constexpr std::string_view kResume[] = {
    "Acquired",     "Loading",       "Resolved", "Located",  "Discovered",   "ScalarResult", "ObservedScalarResult",
    "StringsResult", "RecordsResult", "Captured", "Hydrated", "WaitingResult", "PreparedGraphResult"};
inline constexpr std::string_view kLocate[] = {"Located"};
inline constexpr std::string_view kAcquire[] = {"Acquired", "Loading"};
inline constexpr std::string_view kRelease[] = {"Released"};
inline constexpr std::string_view kCapture[] = {"Captured"};
inline constexpr std::string_view kHydrate[] = {"Hydrated"};
inline constexpr std::string_view kResolve[] = {"Resolved"};
inline constexpr std::string_view kDiscover[] = {"Discovered"};
inline constexpr std::string_view kWarmRoot[] = {"WarmedRootResult"};
inline constexpr std::string_view kQueryGraph[] = {"ScalarResult", "ObservedScalarResult", "RecordsResult"};
inline constexpr std::string_view kPrepareGraph[] = {"PreparedGraphResult"};
inline constexpr std::string_view kActivityProbe[] = {"WaitingResult"};
inline constexpr std::string_view kWarmRegistered[] = {"WarmedRegistryResult"};
}  // namespace replies

// One operation of the protocol: everything the envelope and the dispatcher decide by it.
struct OperationDescriptor {
    std::string_view name;
    OperationId id = OperationId::tail;
    // The request schema's definition of this operation's request.
    std::string_view request_record;
    // The reply schema's definitions of the data it answers with.
    std::span<const std::string_view> reply_records;
    // Admitted against the caps before it runs ("release" must work when nothing else can).
    bool admitted = true;
    // Runs under the tool registry of the context's generation.
    bool registry_scoped = true;
    // The leases its reply hands out are filed as exposed to the claimant.
    bool exposes_leases = true;
    CancellationCheck cancellation = CancellationCheck::before_handler;
};

inline constexpr std::array<OperationDescriptor, 20> kOperations = {{
    {.name = "tail", .id = OperationId::tail, .request_record = "Tail", .reply_records = replies::kTail},
    {.name = "mine", .id = OperationId::mine, .request_record = "Mine", .reply_records = replies::kMine},
    {.name = "query", .id = OperationId::query, .request_record = "QueryRequest", .reply_records = replies::kQuery},
    {.name = "stats",
     .id = OperationId::stats,
     .request_record = "Stats",
     .reply_records = replies::kStats,
     .registry_scoped = false},
    {.name = "renew", .id = OperationId::renew, .request_record = "Renew", .reply_records = replies::kRenew},
    {.name = "retain", .id = OperationId::retain, .request_record = "Retain", .reply_records = replies::kAcquired},
    {.name = "describe",
     .id = OperationId::describe,
     .request_record = "Describe",
     .reply_records = replies::kAcquired,
     .exposes_leases = false},
    {.name = "resume",
     .id = OperationId::resume,
     .request_record = "Resume",
     .reply_records = replies::kResume,
     .cancellation = CancellationCheck::by_handler},
    {.name = "locate", .id = OperationId::locate, .request_record = "Locate", .reply_records = replies::kLocate},
    {.name = "acquire", .id = OperationId::acquire, .request_record = "Acquire", .reply_records = replies::kAcquire},
    {.name = "release",
     .id = OperationId::release,
     .request_record = "Release",
     .reply_records = replies::kRelease,
     .admitted = false,
     .registry_scoped = false},
    {.name = "capture", .id = OperationId::capture, .request_record = "Capture", .reply_records = replies::kCapture},
    {.name = "hydrate", .id = OperationId::hydrate, .request_record = "Hydrate", .reply_records = replies::kHydrate},
    {.name = "resolve", .id = OperationId::resolve, .request_record = "Resolve", .reply_records = replies::kResolve},
    {.name = "discover",
     .id = OperationId::discover,
     .request_record = "Discover",
     .reply_records = replies::kDiscover},
    {.name = "warm_root",
     .id = OperationId::warm_root,
     .request_record = "WarmRoot",
     .reply_records = replies::kWarmRoot},
    {.name = "query_graph",
     .id = OperationId::query_graph,
     .request_record = "QueryGraph",
     .reply_records = replies::kQueryGraph},
    {.name = "prepare_graph",
     .id = OperationId::prepare_graph,
     .request_record = "PrepareGraph",
     .reply_records = replies::kPrepareGraph},
    {.name = "activity_probe",
     .id = OperationId::activity_probe,
     .request_record = "ActivityProbe",
     .reply_records = replies::kActivityProbe},
    {.name = "warm_registered",
     .id = OperationId::warm_registered,
     .request_record = "WarmRegistered",
     .reply_records = replies::kWarmRegistered},
}};

inline constexpr std::string_view kSnapshotSchema = "tc-transcript.snapshot/1";

}  // namespace rz::core::snapshot_service
