// The protocol's operations and its continuation kinds, each listed once. The operation ids
// and descriptors (operations.hpp) and the continuation table with resume's two orders
// (continuation_table.cpp of the operations) are generated from these lists; the
// dispatcher's switch over the ids (dispatch.cpp of the operations) is written out, so
// that a reader finds each handler's call, and -Wswitch refuses it when it misses an id.
// Adding an operation or a kind is a line here (and the operation's case); a list that
// would miss it is a compile error. The list names types and functions only: it includes nothing, and
// only the units that expand it see it, so a line changed here recompiles those alone.
//
// What the state keeps for a kind, its table, is listed with the state's own tables
// (service_tables.hpp). A new operation with a continuation of its own keeps one header in
// this tier, included there: its request and reply records, its table, its hooks and its
// handler's declaration; its one source stands with the operations. Such a header takes
// what a handler answers from operation_result.hpp.
#pragma once

// Unwraps a parenthesised list of designated initialisers (possibly empty).
#define RZ_SNAPSHOT_UNPAREN(...) __VA_ARGS__

// The operations, in the order of their table:
//   X(name, request record, request type, (flags of OperationDescriptor), reply records...)
// The name is the operation's name in the protocol and its OperationId; its handler is
// run_<name>, which the dispatcher's case hands the request read into the request type. The request record is the
// request schema's definition, the reply records the reply schema's definitions of
// the shapes its `data` can take ("acquire" also answers a loading step, "query" what its
// question asks for, "resume" whatever the continuation it resumes does). Flags not given
// keep the descriptor's defaults: admitted, registry-scoped, exposing leases, cancellation
// checked before the handler.
#define RZ_SNAPSHOT_OPERATIONS(X)                                                                                    \
    X(tail, "Tail", TailRequest, (), "TailResult")                                                                   \
    X(mine, "Mine", WindowRequest, (), "RecordsResult")                                                              \
    X(query, "QueryRequest", QueryRequest, (), "ScalarResult", "StringsResult", "RecordsResult")                     \
    X(stats, "Stats", RawRequest, (.registry_scoped = false), "StatsResult")                                         \
    X(renew, "Renew", HandleRequest, (), "Renewed")                                                                  \
    X(retain, "Retain", HandleRequest, (), "Acquired")                                                               \
    X(describe, "Describe", HandleRequest, (.exposes_leases = false), "Acquired")                                    \
    X(resume, "Resume", ResumeRequest, (.cancellation = CancellationCheck::by_handler), "Acquired", "Loading",       \
      "Resolved", "Located", "Discovered", "ScalarResult", "ObservedScalarResult", "StringsResult", "RecordsResult", \
      "Captured", "Hydrated", "WaitingResult", "PreparedGraphResult")                                                \
    X(locate, "Locate", LocateRequest, (), "Located")                                                                \
    X(acquire, "Acquire", AcquireRequest, (), "Acquired", "Loading")                                                 \
    X(release, "Release", ReleaseRequest, (.admitted = false, .registry_scoped = false), "Released")                 \
    X(capture, "Capture", WindowRequest, (), "Captured")                                                             \
    X(hydrate, "Hydrate", WindowRequest, (), "Hydrated")                                                             \
    X(resolve, "Resolve", ResolveRequest, (), "Resolved")                                                            \
    X(discover, "Discover", DiscoverRequest, (), "Discovered")                                                       \
    X(warm_root, "WarmRoot", AcquireRequest, (), "WarmedRootResult")                                                 \
    X(query_graph, "QueryGraph", QueryGraphRequest, (), "ScalarResult", "ObservedScalarResult", "RecordsResult")     \
    X(prepare_graph, "PrepareGraph", PrepareGraphRequest, (), "PreparedGraphResult")                                 \
    X(activity_probe, "ActivityProbe", WindowRequest, (), "WaitingResult")                                           \
    X(warm_registered, "WarmRegistered", WarmRegisteredRequest, (), "WarmedRegistryResult")

// The continuation kinds, in release order (the claimant pass looks in the same order):
//   X(kind, name, binding order, resume order, resume drops exposures, dropped by a failed
//     request, hooks)
// Binding order is the kind's place in resume's binding pass, resume order its place in
// resume's lookup (0: not in that pass). The hooks are a type whose static members are the
// kind's steps under fixed names (binding, resume, claimant_differs, release, take_pledge,
// output_allowance, standing); a step it lacks leaves the kind out of that list. Which kinds
// have a binding check or a lookup step must agree with the orders, and a kind a failed
// request drops has a claimant check and a release (checked where the table is built).
#define RZ_SNAPSHOT_CONTINUATIONS(X)                                                           \
    X(pending_load, "pending load", 0, 0, true, false, PendingLoadHooks)                       \
    X(reservation, "load reservation", 1, 7, false, true, ReservationHooks)                    \
    X(discovery, "discovery", 3, 1, true, true, DiscoveryHooks)                                \
    X(location, "location", 5, 3, true, true, LocationHooks)                                   \
    X(projection, "projection", 6, 8, true, true, ProjectionHooks)                             \
    /* The parked build's entry checks and releases the prepared queries too. */               \
    X(prepared_build, "prepared build", 0, 4, true, false, PreparedBuildHooks)                 \
    X(prepared_query, "prepared query", 0, 5, true, true, PreparedQueryHooks)                  \
    X(graph, "graph", 2, 6, true, true, GraphHooks)                                            \
    X(resolution, "resolution", 4, 2, true, true, ResolutionHooks)                             \
    X(classifier, "label run", 0, 0, true, false, ClassifierHooks)                             \
    X(owned_projection, "owned projection", 0, 0, true, false, OwnedProjectionHooks)
