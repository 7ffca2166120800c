// Release of continuation tokens and the operation "release". A token names pending work
// in one of the owner's tables, but the caller does not say which: every table is
// searched, the claimant is checked everywhere before anything is removed, and then the
// token leaves every table that holds it, with whatever its entry held.
#pragma once

#include <optional>
#include <string_view>

#include "core/codec/record.hpp"
#include "core/snapshot/records/reply_data.hpp"
#include "core/snapshot/service/owner/operation_result.hpp"
#include "core/status/liveness.hpp"
#include "core/snapshot/budget/counters.hpp"
#include "core/snapshot/budget/request_kinds.hpp"
#include "core/snapshot/budget/request_head.hpp"
#include "core/status/error.hpp"
#include "core/snapshot/budget/call_context.hpp"
#include "core/snapshot/service/owner/leases.hpp"
#include "core/snapshot/service/owner/owner_handle.hpp"
#include "core/value/value.hpp"

namespace rz::core::snapshot_service {

// Whether the token named pending work that is now released. "missing string claimant"
// (invalid_request) before anything is locked; "cursor claimant differs" (stale_cursor)
// when a table holds the token for another claimant, nothing removed. The housekeeping
// pass runs in the same hold of the lock.
status::Result<bool> release_cursor(SnapshotOwner& owner, std::string_view token,
                                                   const snapshot_budget::CallContext& context);

// "release": what kind of token is given back, the owner epoch it was minted under (which
// a cursor's release may leave out) and the token.
struct ReleaseMembers : codec::TreeRecord<status::Error> {
    std::string_view kind;
    std::optional<std::string_view> owner_epoch;
    std::string_view token;
};
inline constexpr auto kReleaseRequest = codec::record<ReleaseMembers>(
    "Release", snapshot_budget::kRequestFamily, codec::field("kind", &ReleaseMembers::kind, snapshot_budget::request_text),
    codec::field("owner_epoch", &ReleaseMembers::owner_epoch, snapshot_budget::request_text_if_given),
    codec::field("token", &ReleaseMembers::token, snapshot_budget::request_text));
using ReleaseRequest = codec::FromTree<kReleaseRequest>;

// `Released`: whether the token named something that was given back.
struct ReleasedData {
    codec::Fixed kind;
    bool released = false;
};
inline constexpr auto kReleasedData = codec::record<ReleasedData>(
    "Released", snapshot_records::kReplyFamily, codec::field("kind", &ReleasedData::kind, codec::fixed("released")),
    codec::field("released", &ReleasedData::released, codec::boolean));
value::Value encode_reply(ReleasedData data);

// The handler the dispatcher runs for this file's operation.

OperationOutcome run_release(SnapshotOwner& owner, const ReleaseRequest& request, const snapshot_budget::CallContext& context,
                             const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage);

}  // namespace rz::core::snapshot_service
