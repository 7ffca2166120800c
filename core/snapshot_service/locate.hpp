// What locating leaves behind for later calls: the pairs it found, indexed in the owner's
// located-entry index (locate_index.hpp).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/snapshot_service/state.hpp"
#include "core/value/value.hpp"

namespace rz::core::snapshot_service {

using LocatedPair = std::pair<std::string, std::string>;  // key, value

// Indexes the pairs for 10 × max_lease_ms from now, making room first when the index
// would pass its entry bound. Best effort: when the bytes cannot be admitted for the
// context nothing is indexed, and no error reaches the caller. Pairs longer than
// kLocatedPairByteLimit are skipped. An empty list does not take the lock.
void index_located_pairs(SnapshotOwner& owner, const std::vector<LocatedPair>& pairs, const value::Value& context);

}  // namespace rz::core::snapshot_service
