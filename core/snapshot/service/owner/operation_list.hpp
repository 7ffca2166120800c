// The protocol's operations, its continuation kinds and the service's own continuation
// tables, each listed once. Everything that is one entry per operation or per kind is
// generated from these lists: the operation ids and descriptors (operations.hpp), the
// continuation kinds (continuations.hpp), the continuation table with resume's two orders
// (continuation_table.cpp of the operations), the state's own tables with the owner's
// expiry of them and the maintenance steps they stand for (state.hpp, owner.cpp). Adding
// an operation or a kind is a line here; a list that would miss it is a compile error.
//
// The headers below hold what the state keeps for the kinds listed here (their records,
// tables and continuation hooks), so the state can hold them without reaching up. A new
// operation with a continuation of its own keeps one header among them, in this tier: its
// request and reply records, its table, its hooks and its handler's declaration, so that
// the state, the continuation table and the dispatcher all see it through this list and
// its one source stands with the operations. Such a header takes what a handler answers
// from operation_result.hpp, not operations.hpp, which includes this file.
#pragma once

#include "core/snapshot/service/owner/discover_tables.hpp"
#include "core/snapshot/service/owner/locate_index.hpp"

// Unwraps a parenthesised list of designated initialisers (possibly empty).
#define RZ_SNAPSHOT_UNPAREN(...) __VA_ARGS__

// The operations, in the order of their table:
//   X(name, request record, (flags of OperationDescriptor), reply records...)
// The name is the operation's name in the protocol and its OperationId. The request record
// is the request schema's definition, the reply records the reply schema's definitions of
// the shapes its `data` can take ("acquire" also answers a loading step, "query" what its
// question asks for, "resume" whatever the continuation it resumes does). Flags not given
// keep the descriptor's defaults: admitted, registry-scoped, exposing leases, cancellation
// checked before the handler.
#define RZ_SNAPSHOT_OPERATIONS(X)                                                                                      \
    X(tail, "Tail", (), "TailResult")                                                                                  \
    X(mine, "Mine", (), "RecordsResult")                                                                               \
    X(query, "QueryRequest", (), "ScalarResult", "StringsResult", "RecordsResult")                                     \
    X(stats, "Stats", (.registry_scoped = false), "StatsResult")                                                       \
    X(renew, "Renew", (), "Renewed")                                                                                   \
    X(retain, "Retain", (), "Acquired")                                                                                \
    X(describe, "Describe", (.exposes_leases = false), "Acquired")                                                     \
    X(resume, "Resume", (.cancellation = CancellationCheck::by_handler), "Acquired", "Loading", "Resolved", "Located", \
      "Discovered", "ScalarResult", "ObservedScalarResult", "StringsResult", "RecordsResult", "Captured", "Hydrated",   \
      "WaitingResult", "PreparedGraphResult")                                                                          \
    X(locate, "Locate", (), "Located")                                                                                 \
    X(acquire, "Acquire", (), "Acquired", "Loading")                                                                   \
    X(release, "Release", (.admitted = false, .registry_scoped = false), "Released")                                   \
    X(capture, "Capture", (), "Captured")                                                                              \
    X(hydrate, "Hydrate", (), "Hydrated")                                                                              \
    X(resolve, "Resolve", (), "Resolved")                                                                              \
    X(discover, "Discover", (), "Discovered")                                                                          \
    X(warm_root, "WarmRoot", (), "WarmedRootResult")                                                                   \
    X(query_graph, "QueryGraph", (), "ScalarResult", "ObservedScalarResult", "RecordsResult")                          \
    X(prepare_graph, "PrepareGraph", (), "PreparedGraphResult")                                                        \
    X(activity_probe, "ActivityProbe", (), "WaitingResult")                                                            \
    X(warm_registered, "WarmRegistered", (), "WarmedRegistryResult")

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

// The continuation tables the service keeps and expires itself, beside the ledger's pass:
//   X(state member, table type, maintenance steps of the ledger's pass it stands for...)
// Each table type offers expire(now), which the owner's pass calls after the ledger's, in
// this order; its steps are listed to the ledger as done here.
#define RZ_SNAPSHOT_SERVICE_TABLES(X)                                                       \
    /* Parked discoveries and their checkpoints. */                                         \
    X(discovery, DiscoveryTables, discovery_cursors, discovery_checkpoints)                 \
    /* Pairs locating found and locate jobs between pages. */                               \
    X(located, LocateTables, location_index, location_cursors)
