// The operations of the snapshot protocol: the one table that knows their names, and the
// handler each name is answered by. A handler is defined in the file of the operation it
// serves.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/liveness/liveness.hpp"
#include "core/owner/counters.hpp"
#include "core/service_error/error.hpp"
#include "core/snapshot_service/state.hpp"
#include "core/value/value.hpp"

namespace rz::core::snapshot_service {

// What an operation answers: its data, the continuation token the caller may resume with,
// and why the result stops short (a reason makes the reply "incomplete").
struct OperationResult {
    value::Value data;
    std::optional<std::string> cursor;
    std::optional<std::string> reason;
};

using OperationOutcome = service_error::SnapshotResult<OperationResult>;

// Every handler gets the owner, the request, the context, the cancellation token and the
// request's usage counters, which it adds its work to as the work happens.
using OperationHandler = OperationOutcome (*)(SnapshotOwner& owner, const value::Value& request,
                                              const value::Value& context, const liveness::CancellationToken& cancel,
                                              owner::OwnerCounters& usage);

#define RZ_SNAPSHOT_HANDLER(name)                                                                       \
    OperationOutcome name(SnapshotOwner& owner, const value::Value& request, const value::Value& context, \
                          const liveness::CancellationToken& cancel, owner::OwnerCounters& usage)

RZ_SNAPSHOT_HANDLER(run_tail);
RZ_SNAPSHOT_HANDLER(run_mine);
RZ_SNAPSHOT_HANDLER(run_query);
RZ_SNAPSHOT_HANDLER(run_stats);
RZ_SNAPSHOT_HANDLER(run_renew);
RZ_SNAPSHOT_HANDLER(run_retain);
RZ_SNAPSHOT_HANDLER(run_describe);
RZ_SNAPSHOT_HANDLER(run_resume);
RZ_SNAPSHOT_HANDLER(run_locate);
RZ_SNAPSHOT_HANDLER(run_acquire);
RZ_SNAPSHOT_HANDLER(run_release);
RZ_SNAPSHOT_HANDLER(run_capture);
RZ_SNAPSHOT_HANDLER(run_hydrate);
RZ_SNAPSHOT_HANDLER(run_resolve);
RZ_SNAPSHOT_HANDLER(run_discover);
RZ_SNAPSHOT_HANDLER(run_warm_root);
RZ_SNAPSHOT_HANDLER(run_query_graph);
RZ_SNAPSHOT_HANDLER(run_prepare_graph);
RZ_SNAPSHOT_HANDLER(run_activity_probe);
RZ_SNAPSHOT_HANDLER(run_warm_registered);

// The two halves of "query" (query_route.cpp).
bool is_subagent_query(const value::Value& request);
RZ_SNAPSHOT_HANDLER(query_subagent_graph);
RZ_SNAPSHOT_HANDLER(run_window_query);

struct Operation {
    std::string_view name;
    OperationHandler handler;
};

inline constexpr std::array<Operation, 20> kOperations = {{
    {"tail", &run_tail},
    {"mine", &run_mine},
    {"query", &run_query},
    {"stats", &run_stats},
    {"renew", &run_renew},
    {"retain", &run_retain},
    {"describe", &run_describe},
    {"resume", &run_resume},
    {"locate", &run_locate},
    {"acquire", &run_acquire},
    {"release", &run_release},
    {"capture", &run_capture},
    {"hydrate", &run_hydrate},
    {"resolve", &run_resolve},
    {"discover", &run_discover},
    {"warm_root", &run_warm_root},
    {"query_graph", &run_query_graph},
    {"prepare_graph", &run_prepare_graph},
    {"activity_probe", &run_activity_probe},
    {"warm_registered", &run_warm_registered},
}};

// The handler of a name, or null for a name the protocol does not have.
OperationHandler find_operation(std::string_view name);

// The answer of an operation this build does not serve: "operation is not available in
// this build" (invalid_request).
service_error::SnapshotError operation_not_built();

// The dispatcher: the context's authority, the protocol schema, the operation's name, the
// cancellation check (not for "resume", which checks after binding its continuation),
// then the handler. "unsupported snapshot schema", "unsupported operation" (both
// invalid_request) and "request cancelled" (cancelled) are its own errors.
OperationOutcome dispatch_snapshot_operation(SnapshotOwner& owner, const value::Value& request,
                                             const value::Value& context, const liveness::CancellationToken& cancel,
                                             owner::OwnerCounters& usage);

inline constexpr std::string_view kSnapshotSchema = "tc-transcript.snapshot/1";

}  // namespace rz::core::snapshot_service
