// The `Description` of a leased snapshot: its handle, its source's identity and window,
// its counts, the lease's classifier and expiry. Written from the shared immutable
// snapshot; reads no state and takes no lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/snapshot/records/reply_data.hpp"
#include "core/snapshot/service/owner/owner_handle.hpp"
#include "core/value/value.hpp"

namespace rz::core::snapshot_service {

inline constexpr std::string_view kParserVersion = "tc-transcript.snapshot/1";

// Null for a whole-file snapshot; else the Unix ms (fraction floored) of the first event
// that carries an envelope, null when none does.
std::optional<std::int64_t> window_started_unix_ms(const Snapshot& snapshot);

// The model of the latest assistant message whose model is not "<synthetic>".
std::optional<std::string_view> description_model(const Snapshot& snapshot);

// The lease's description, from the snapshot, the lease's classifier, its id and expiry.
snapshot_records::DescriptionRecord describe_snapshot(const SnapshotOwner& owner, const Snapshot& snapshot,
                                                     const value::Value& classifier, std::string_view lease_id,
                                                     std::uint64_t lease_expires_unix_ms);

}  // namespace rz::core::snapshot_service
