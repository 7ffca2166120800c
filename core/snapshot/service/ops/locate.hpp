// What locating leaves behind for later calls: the pairs it found, indexed in the owner's
// located-entry index (locate_index.hpp).
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/codec/record.hpp"
#include "core/snapshot/budget/request_kinds.hpp"
#include "core/status/liveness.hpp"
#include "core/snapshot/budget/call_context.hpp"
#include "core/snapshot/budget/counters.hpp"
#include "core/snapshot/service/owner/operation_result.hpp"
#include "core/snapshot/budget/request_head.hpp"
#include "core/snapshot/service/owner/state.hpp"
#include "core/value/value.hpp"

namespace rz::core::snapshot_service {

using LocatedPair = std::pair<std::string, std::string>;  // key, value

// Indexes the pairs for 10 × max_lease_ms from now, making room first when the index
// would pass its entry bound. Best effort: when the bytes cannot be admitted for the
// context nothing is indexed, and no error reaches the caller. Pairs longer than
// kLocatedPairByteLimit are skipped. An empty list does not take the lock.
void index_located_pairs(SnapshotOwner& owner, const std::vector<LocatedPair>& pairs,
                         const snapshot_budget::CallContext& context);

inline constexpr std::string_view kLocationPageIncomplete = "location page incomplete";
inline constexpr std::string_view kBoundedLocationIncomplete = "bounded location incomplete";
inline constexpr std::uint64_t kLocateRequestIds = 1'024;
inline constexpr std::uint64_t kLocateRequestRoots = 64;
inline constexpr std::uint64_t kLocatePageRows = 1'024;

// The requested id a transcript's file stem names: the whole stem, else the first rest of
// it after a '-' (scanning left to right) that is a requested id.
std::optional<std::string_view> match_requested_session(std::string_view stem, const TextSet& requested);

// Whether a located path still stands: under one of the request's roots (as spelled, or
// as they resolve), inside the caller's authority, and a regular file. None when it is
// not (vanished, moved out of the roots, not a file); the status of the file when it is;
// the authority's refusal, or the system's reason for a path that cannot be resolved or
// examined, as an error.
status::Result<std::optional<struct stat>> check_locate_authority(std::string_view path,
                                                                                  const std::vector<std::string>& roots,
                                                                                  const snapshot_budget::CallContext& context);

// A "locate" request, read once: its limits and deadline, and copies of its
// `session_ids` and `roots` ("missing <name>" when absent or not an array), each refusal
// kept for the step that checks the member, in the operation's own order. Its members are
// owned, since the service also locates sessions itself.
struct LocateMembers : codec::TreeRecord<status::Error> {
    std::string id;
    snapshot_budget::Limits limits;
    value::Value session_ids;
    value::Value roots;
};
inline constexpr auto kLocateRequest = codec::record<LocateMembers>(
    "Locate", snapshot_budget::kRequestFamily,
    codec::field("id", &LocateMembers::id, snapshot_budget::request_owned_text_or_empty),
    codec::field("limits", &LocateMembers::limits, snapshot_budget::request_limits),
    codec::field("session_ids", &LocateMembers::session_ids, snapshot_budget::request_copied_array(snapshot_budget::missing_as("missing session_ids"))),
    codec::field("roots", &LocateMembers::roots, snapshot_budget::request_copied_array(snapshot_budget::missing_as("missing roots"))));

struct LocateRequest : codec::FromTree<kLocateRequest> {
    using FromTree::FromTree;
    // A location the service asks for itself, its lists held to the same rule.
    LocateRequest(std::string_view id, value::Value session_ids, value::Value roots, const snapshot_budget::Limits& limits)
        : FromTree(LocateMembers{{}, std::string(id), limits, std::move(session_ids), std::move(roots)}) {
        if (!this->session_ids.is_array())
            codec::refuse(kLocateRequest, *this, &LocateMembers::session_ids,
                          snapshot_budget::invalid_request_error("missing session_ids"));
        if (!this->roots.is_array())
            codec::refuse(kLocateRequest, *this, &LocateMembers::roots, snapshot_budget::invalid_request_error("missing roots"));
    }
};

// The operation "locate": checks the request, answers what the index knows and still
// stands, and runs the first page of the walk for the rest.
OperationOutcome locate_sessions(SnapshotOwner& owner, const LocateRequest& request, const snapshot_budget::CallContext& context,
                                 const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage);

// One page of a location job the caller owns; consumes it (stored under the token when
// more pages remain, else dropped).
OperationOutcome write_locate_page(SnapshotOwner& owner, std::string token, LocationJob job, AdmittedBytes& reservation,
                                   const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage);

// For "resume": whether a stored job was made under another `registry_generation` or
// `admission` (none when no job is stored under the token); and the next page of the job
// stored under the token (none when no job is stored there; another claimant gets
// "location cursor claimant differs", stale_cursor).
std::optional<bool> location_binding_differs(SnapshotState& state, std::string_view token,
                                             std::string_view registry_generation, std::string_view admission);
std::optional<OperationOutcome> resume_location(SnapshotOwner& owner, std::string_view token,
                                                const snapshot_budget::CallContext& context,
                                                const status::CancellationToken& cancel,
                                                snapshot_budget::OwnerCounters& usage);

// The handler the dispatcher runs for this file's operation.
OperationOutcome run_locate(SnapshotOwner& owner, const LocateRequest& request, const snapshot_budget::CallContext& context,
                            const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage);

}  // namespace rz::core::snapshot_service
