// The registered membership of a warming request: the located sessions and direct paths,
// de-duplicated by file, with the sidechain transcripts found next to them, its revision
// and whether every thread id was located.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/codec/record.hpp"
#include "core/status/error.hpp"
#include "core/status/liveness.hpp"
#include "core/snapshot/budget/call_context.hpp"
#include "core/snapshot/budget/counters.hpp"
#include "core/snapshot/budget/limits.hpp"
#include "core/snapshot/prepared/records.hpp"
#include "core/snapshot/records/reply_data.hpp"
#include "core/snapshot/service/owner/operation_result.hpp"
#include "core/snapshot/budget/request_head.hpp"
#include "core/snapshot/budget/request_kinds.hpp"
#include "core/snapshot/service/owner/state.hpp"
#include "core/snapshot/service/ops/acquire.hpp"
#include "core/snapshot/service/ops/request_parts.hpp"
#include "core/value/value.hpp"

namespace rz::core::snapshot_service {

// Every byte the membership will hold is charged to `admitted` before it is kept; the
// limits' max_discovery_entries and the counters' discovery_entries_examined follow the
// directory entries read, also on failure.
status::Result<WarmMembership> prepare_registered_sessions(
    SnapshotOwner& owner, std::uint64_t key_bytes, const MembershipMembers& request, const snapshot_budget::CallContext& context,
    const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& counters, snapshot_budget::Limits& limits,
    AdmittedBytes& admitted);

// Continues a warmed root's load under a reservation of its own (bounded by the load's
// preparation time and the request's deadline) and runs the preparation steps on it.
// "root warming reservation admission exhausted" (lease_limit) when the reservation table
// is at the context's lease cap.
OperationOutcome reserve_warm_root_load(SnapshotOwner& owner, std::shared_ptr<SourceLoad> load,
                                        const value::Value& classifier, const snapshot_budget::CallContext& context,
                                        const snapshot_budget::Limits& limits, bool has_tail,
                                        const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage);

// "warm_registered": the classifier, the members, where to start and the membership
// revision a later step continues.
struct WarmRegisteredMembers : codec::DocumentTreeRecord<status::Error> {
    snapshot_budget::Limits limits;
    const value::Value* classifier = nullptr;
    // The members, read by their own table (always there once read).
    MembershipParts members;
    std::uint64_t start_index = 0;
    // The `membership_revision` when it is a string.
    std::optional<std::string_view> membership_revision;
};
inline constexpr auto kWarmRegisteredRequest = codec::record<WarmRegisteredMembers>(
    "WarmRegistered", snapshot_budget::kRequestFamily,
    codec::field("limits", &WarmRegisteredMembers::limits, snapshot_budget::request_limits),
    codec::field("classifier", &WarmRegisteredMembers::classifier, snapshot_budget::request_member),
    codec::field("thread_ids", &WarmRegisteredMembers::members,
                 snapshot_budget::request_whole(kRegisteredMembership)),
    codec::field("start_index", &WarmRegisteredMembers::start_index, snapshot_budget::request_count),
    codec::field("membership_revision", &WarmRegisteredMembers::membership_revision,
                 snapshot_budget::request_text_if_string));
using WarmRegisteredRequest = codec::FromTree<kWarmRegisteredRequest>;

// `WarmedRootResult`: how far the root's facts were prepared; the facts are complete
// exactly when the root is.
struct WarmedRootData {
    codec::Fixed kind;
    std::string owner_epoch;
    std::string source_revision;  // the six-part facts key
    std::uint64_t source_offset = 0;
    std::uint64_t source_size = 0;
    bool complete = false;
    bool facts_complete = false;
};
inline constexpr auto kWarmedRootData = codec::record<WarmedRootData>(
    "WarmedRootResult", snapshot_records::kReplyFamily,
    codec::field("kind", &WarmedRootData::kind, codec::fixed("warmed_root")),
    codec::field("owner_epoch", &WarmedRootData::owner_epoch, codec::text),
    codec::field("source_revision", &WarmedRootData::source_revision, codec::text),
    codec::field("source_offset", &WarmedRootData::source_offset, codec::u64),
    codec::field("source_size", &WarmedRootData::source_size, codec::u64),
    codec::field("complete", &WarmedRootData::complete, codec::boolean),
    codec::field("facts_complete", &WarmedRootData::facts_complete, codec::boolean));
value::Value encode_reply(WarmedRootData data);
// The reply of a root warmed up to `reached_offset`.
WarmedRootData warmed_root_reply(std::string_view owner_epoch, const snapshot_prepared::SourceIdentity& root,
                                 std::uint64_t reached_offset, bool complete);

// `WarmedRegistryResult`: how far a registered membership was warmed, where the next
// member's load stands, and the disk cache's totals.
struct WarmedRegistryData {
    codec::Fixed kind;
    std::string owner_epoch;
    std::string membership_revision;
    std::uint64_t next_index = 0;
    bool complete = false;
    std::uint64_t source_offset = 0;
    std::uint64_t source_size = 0;
    std::uint64_t fact_cache_bytes = 0;
    std::uint64_t fact_cache_write_bytes = 0;
    std::uint64_t fact_cache_writes = 0;
};
inline constexpr auto kWarmedRegistryData = codec::record<WarmedRegistryData>(
    "WarmedRegistryResult", snapshot_records::kReplyFamily,
    codec::field("kind", &WarmedRegistryData::kind, codec::fixed("warmed_registry")),
    codec::field("owner_epoch", &WarmedRegistryData::owner_epoch, codec::text),
    codec::field("membership_revision", &WarmedRegistryData::membership_revision, codec::text),
    codec::field("next_index", &WarmedRegistryData::next_index, codec::u64),
    codec::field("complete", &WarmedRegistryData::complete, codec::boolean),
    codec::field("source_offset", &WarmedRegistryData::source_offset, codec::u64),
    codec::field("source_size", &WarmedRegistryData::source_size, codec::u64),
    codec::field("fact_cache_bytes", &WarmedRegistryData::fact_cache_bytes, codec::u64),
    codec::field("fact_cache_write_bytes", &WarmedRegistryData::fact_cache_write_bytes, codec::u64),
    codec::field("fact_cache_writes", &WarmedRegistryData::fact_cache_writes, codec::u64));
value::Value encode_reply(WarmedRegistryData data);

// The handlers the dispatcher runs for this file's operations.
OperationOutcome run_warm_root(SnapshotOwner& owner, const AcquireRequest& request, const snapshot_budget::CallContext& context,
                               const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage);
OperationOutcome run_warm_registered(SnapshotOwner& owner, const WarmRegisteredRequest& request,
                                     const snapshot_budget::CallContext& context,
                                     const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage);

}  // namespace rz::core::snapshot_service
