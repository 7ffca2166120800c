// The continuation tables the service keeps and expires itself, listed once: the state
// holds one member each (state.hpp) and the owner's pass expires them (owner.cpp). A table
// added here has its header included here, in this tier, so the state holds it without
// reaching up; nothing else of the operations comes with it.
#pragma once

#include "core/snapshot/service/owner/discover_tables.hpp"
#include "core/snapshot/service/owner/locate_index.hpp"

// The tables, beside the ledger's pass:
//   X(state member, table type, maintenance steps of the ledger's pass it stands for...)
// Each table type offers expire(now), which the owner's pass calls after the ledger's, in
// this order; its steps are listed to the ledger as done here.
#define RZ_SNAPSHOT_SERVICE_TABLES(X)                                                       \
    /* Parked discoveries and their checkpoints. */                                         \
    X(discovery, DiscoveryTables, discovery_cursors, discovery_checkpoints)                 \
    /* Pairs locating found and locate jobs between pages. */                               \
    X(located, LocateTables, location_index, location_cursors)
