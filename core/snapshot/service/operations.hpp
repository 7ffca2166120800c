// The operations of the snapshot protocol: one descriptor each, the one table that knows
// their names, their records, how the envelope treats them and the handler that answers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/status/error.hpp"
#include "core/status/liveness.hpp"
#include "core/snapshot/budget/call_context.hpp"
#include "core/snapshot/budget/counters.hpp"
#include "core/snapshot/budget/request_head.hpp"
#include "core/snapshot/service/state.hpp"
#include "core/value/value.hpp"

namespace rz::core::snapshot_service {

// What an operation answers: its data, the continuation token the caller may resume with,
// and why the result stops short (a reason makes the reply "incomplete").
struct OperationResult {
    value::Value data;
    std::optional<std::string> cursor;
    std::optional<std::string> reason;
};

using OperationOutcome = status::SnapshotResult<OperationResult>;

// Every handler gets the owner, the request, the context, the cancellation token and the
// request's usage counters, which it adds its work to as the work happens.
using OperationHandler = OperationOutcome (*)(SnapshotOwner& owner, const value::Value& request,
                                              const snapshot_budget::CallContext& context,
                                              const status::CancellationToken& cancel,
                                              snapshot_budget::OwnerCounters& usage);

// The handlers, each defined in the file of the operation it serves.
OperationOutcome run_tail(SnapshotOwner& owner, const value::Value& request, const snapshot_budget::CallContext& context,
                          const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage);
OperationOutcome run_mine(SnapshotOwner& owner, const value::Value& request, const snapshot_budget::CallContext& context,
                          const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage);
OperationOutcome run_query(SnapshotOwner& owner, const value::Value& request, const snapshot_budget::CallContext& context,
                           const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage);
OperationOutcome run_stats(SnapshotOwner& owner, const value::Value& request, const snapshot_budget::CallContext& context,
                           const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage);
OperationOutcome run_renew(SnapshotOwner& owner, const value::Value& request, const snapshot_budget::CallContext& context,
                           const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage);
OperationOutcome run_retain(SnapshotOwner& owner, const value::Value& request, const snapshot_budget::CallContext& context,
                            const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage);
OperationOutcome run_describe(SnapshotOwner& owner, const value::Value& request, const snapshot_budget::CallContext& context,
                              const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage);
OperationOutcome run_resume(SnapshotOwner& owner, const value::Value& request, const snapshot_budget::CallContext& context,
                            const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage);
OperationOutcome run_locate(SnapshotOwner& owner, const value::Value& request, const snapshot_budget::CallContext& context,
                            const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage);
OperationOutcome run_acquire(SnapshotOwner& owner, const value::Value& request, const snapshot_budget::CallContext& context,
                             const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage);
OperationOutcome run_release(SnapshotOwner& owner, const value::Value& request, const snapshot_budget::CallContext& context,
                             const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage);
OperationOutcome run_capture(SnapshotOwner& owner, const value::Value& request, const snapshot_budget::CallContext& context,
                             const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage);
OperationOutcome run_hydrate(SnapshotOwner& owner, const value::Value& request, const snapshot_budget::CallContext& context,
                             const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage);
OperationOutcome run_resolve(SnapshotOwner& owner, const value::Value& request, const snapshot_budget::CallContext& context,
                             const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage);
OperationOutcome run_discover(SnapshotOwner& owner, const value::Value& request, const snapshot_budget::CallContext& context,
                              const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage);
OperationOutcome run_warm_root(SnapshotOwner& owner, const value::Value& request, const snapshot_budget::CallContext& context,
                               const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage);
OperationOutcome run_query_graph(SnapshotOwner& owner, const value::Value& request, const snapshot_budget::CallContext& context,
                                 const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage);
OperationOutcome run_prepare_graph(SnapshotOwner& owner, const value::Value& request, const snapshot_budget::CallContext& context,
                                   const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage);
OperationOutcome run_activity_probe(SnapshotOwner& owner, const value::Value& request,
                                    const snapshot_budget::CallContext& context,
                                    const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage);
OperationOutcome run_warm_registered(SnapshotOwner& owner, const value::Value& request,
                                     const snapshot_budget::CallContext& context,
                                     const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage);

// The two halves of "query" (query_route.cpp).
OperationOutcome query_subagent_graph(SnapshotOwner& owner, const value::Value& request,
                                      const snapshot_budget::CallContext& context,
                                      const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage);
OperationOutcome run_window_query(SnapshotOwner& owner, const value::Value& request, const snapshot_budget::CallContext& context,
                                  const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage);

// Where the request's cancellation flag is first looked at: before the handler runs, or
// by the handler itself ("resume" checks only after its continuation's binding, so that a
// context of another registry or admission is refused whatever else is wrong).
enum class CancellationCheck : std::uint8_t { before_handler, by_handler };

// One operation of the protocol: everything the envelope and the dispatcher decide by it.
struct OperationDescriptor {
    std::string_view name;
    // The request schema's definition of this operation's request.
    std::string_view request_record;
    // Admitted against the caps before it runs ("release" must work when nothing else can).
    bool admitted = true;
    // Runs under the tool registry of the context's generation.
    bool registry_scoped = true;
    // The leases its reply hands out are filed as exposed to the claimant.
    bool exposes_leases = true;
    CancellationCheck cancellation = CancellationCheck::before_handler;
    OperationHandler handler = nullptr;
};

inline constexpr std::array<OperationDescriptor, 20> kOperations = {{
    {.name = "tail", .request_record = "Tail", .handler = &run_tail},
    {.name = "mine", .request_record = "Mine", .handler = &run_mine},
    {.name = "query", .request_record = "QueryRequest", .handler = &run_query},
    {.name = "stats", .request_record = "Stats", .registry_scoped = false, .handler = &run_stats},
    {.name = "renew", .request_record = "Renew", .handler = &run_renew},
    {.name = "retain", .request_record = "Retain", .handler = &run_retain},
    {.name = "describe", .request_record = "Describe", .exposes_leases = false, .handler = &run_describe},
    {.name = "resume",
     .request_record = "Resume",
     .cancellation = CancellationCheck::by_handler,
     .handler = &run_resume},
    {.name = "locate", .request_record = "Locate", .handler = &run_locate},
    {.name = "acquire", .request_record = "Acquire", .handler = &run_acquire},
    {.name = "release",
     .request_record = "Release",
     .admitted = false,
     .registry_scoped = false,
     .handler = &run_release},
    {.name = "capture", .request_record = "Capture", .handler = &run_capture},
    {.name = "hydrate", .request_record = "Hydrate", .handler = &run_hydrate},
    {.name = "resolve", .request_record = "Resolve", .handler = &run_resolve},
    {.name = "discover", .request_record = "Discover", .handler = &run_discover},
    {.name = "warm_root", .request_record = "WarmRoot", .handler = &run_warm_root},
    {.name = "query_graph", .request_record = "QueryGraph", .handler = &run_query_graph},
    {.name = "prepare_graph", .request_record = "PrepareGraph", .handler = &run_prepare_graph},
    {.name = "activity_probe", .request_record = "ActivityProbe", .handler = &run_activity_probe},
    {.name = "warm_registered", .request_record = "WarmRegistered", .handler = &run_warm_registered},
}};

// The descriptor of a name, or null for a name the protocol does not have.
const OperationDescriptor* find_operation(std::string_view name);

// How a request whose operation names no descriptor is carried up to the point where the
// dispatcher answers "unsupported operation": as an admitted, registry-scoped request.
inline constexpr OperationDescriptor kUnknownOperation{};

// The dispatcher: the context's authority, the protocol schema, the operation's name, the
// cancellation check where the descriptor puts it, then the handler. "unsupported
// snapshot schema", "unsupported operation" (both invalid_request) and "request
// cancelled" (cancelled) are its own errors.
OperationOutcome dispatch_snapshot_operation(SnapshotOwner& owner, const snapshot_budget::RequestHead& request,
                                             const snapshot_budget::CallContext& context,
                                             const status::CancellationToken& cancel,
                                             snapshot_budget::OwnerCounters& usage);

inline constexpr std::string_view kSnapshotSchema = "tc-transcript.snapshot/1";

}  // namespace rz::core::snapshot_service
