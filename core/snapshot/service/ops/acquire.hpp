// Acquire: what is decided while the request is fresh. The classifier named must be the
// built-in one or registered; the path is made canonical, checked against the caller's
// authority, opened, and its identity pinned down from the open descriptor, with the
// window a `tail_bytes` request asks for. Every file-system check happens here, before
// any owner lock is taken.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/codec/record.hpp"
#include "core/status/error.hpp"
#include "core/status/liveness.hpp"
#include "core/snapshot/budget/call_context.hpp"
#include "core/snapshot/budget/counters.hpp"
#include "core/snapshot/budget/limits.hpp"
#include "core/snapshot/budget/request_kinds.hpp"
#include "core/snapshot/prepared/records.hpp"
#include "core/snapshot/service/owner/operation_result.hpp"
#include "core/snapshot/budget/request_head.hpp"
#include "core/snapshot/service/owner/owner_handle.hpp"
#include "core/snapshot/service/ops/tail_bytes.hpp"
#include "core/support/platform.hpp"
#include "core/toolcall/registry.hpp"
#include "core/value/value.hpp"

namespace rz::core::snapshot_service {

// An "acquire" request, read once into its members, each refusal kept for the step that
// needs the member, which acquisition reaches in its own order (the limits and deadline
// first, the classifier, the path, then `tail_bytes`). Its members are owned, since the
// service also makes acquisitions itself.
struct AcquireMembers : codec::TreeRecord<status::Error> {
    std::string id;
    snapshot_budget::Limits limits;
    // Absent: "missing classifier".
    std::optional<value::Value> classifier;
    std::string path;
    std::optional<std::uint64_t> tail_bytes;
};
inline constexpr auto kAcquireRequest = codec::record<AcquireMembers>(
    "Acquire", snapshot_budget::kRequestFamily,
    codec::field("id", &AcquireMembers::id, snapshot_budget::request_owned_text_or_empty),
    codec::field("limits", &AcquireMembers::limits, snapshot_budget::request_limits),
    codec::field("classifier", &AcquireMembers::classifier, snapshot_budget::request_copy),
    codec::field("path", &AcquireMembers::path, snapshot_budget::request_owned_text),
    codec::field("tail_bytes", &AcquireMembers::tail_bytes,
                 snapshot_budget::request_read<std::optional<std::uint64_t>, read_tail_bytes>));

// Read from a request tree ("acquire", or "warm_root", which has the same members), or
// made of its members by a caller inside the program.
struct AcquireRequest : codec::FromTree<kAcquireRequest> {
    using FromTree::FromTree;
    // An acquisition the service makes itself, under the id it is known by, without a tail.
    AcquireRequest(std::string_view id, std::string path, value::Value classifier, const snapshot_budget::Limits& limits)
        : FromTree(AcquireMembers{{}, std::string(id), limits, std::move(classifier), std::move(path), std::nullopt}) {}
};

// Where the window of the last `tail_bytes` of a file of `size` bytes starts: 0 without a
// tail or for a tail of at least the size; else the distance from the start rounded down
// to a multiple of half the tail (at least 1), so that repeated tail acquires of a growing
// file share one window until it has grown by half the tail.
std::uint64_t acquire_window_start(std::uint64_t size, std::optional<std::uint64_t> tail_bytes);

// The request's classifier, checked: its key and a copy of the object. "missing
// classifier" (invalid_request) without the member, the readers' texts for a missing id or
// version, "classifier version is not registered with this owner" for a pair that is
// neither built-in nor registered (the "classifiers" lock held for the lookup only).
struct AcquireClassifier {
    std::string key;
    value::Value object;
    bool builtin = false;
};
status::Result<AcquireClassifier> check_acquire_classifier(SnapshotOwner& owner,
                                                                         const AcquireRequest& request);

// An opened source: its canonical path, its open descriptor and its identity (the window
// start in `start_offset`, the size seen at open).
struct OpenedSource {
    std::string canonical_path;
    support::UniqueFd fd;
    snapshot_prepared::SourceIdentity identity;
    bool has_tail = false;
    std::uint64_t tail_bytes = 0;  // 0 without a tail
};

// Canonicalises `path`, checks it against the context's authority, counts the open in
// `source_opens` (also when it fails), opens it read-only and pins its identity. Errors: the
// system's (missing, permission_denied, changed; a NUL byte in the path is "file name
// contained an unexpected NUL byte", changed), the authority's, "source must be a regular
// file" (invalid_request), the `tail_bytes` reader's, "source exceeds owner bound"
// (source_limit) and "source replaced during open" (changed) when the path names other
// bytes after the open than the descriptor does (a file that only grew is accepted, with
// the size seen at open). The descriptor is closed on every failure.
status::Result<OpenedSource> open_acquire_source(SnapshotOwner& owner, const AcquireRequest& request,
                                                               const snapshot_budget::CallContext& context,
                                                               snapshot_budget::OwnerCounters& counters);

// The "acquire" operation: the checks above, then, under the state lock, a cache hit, a
// load to join or a new one, and a reservation for this request; then one preparation
// step, whose outcome is the operation's. Its own errors: "source changed during shared
// preparation" (changed), "preparation admission exhausted" (retained_limit),
// "reservation admission exhausted" (lease_limit) and the admissions'. A load this call
// created leaves no trace when the call fails before its reservation is in place.
// `in_force` is the registry the context names when the caller found it already (steps 1-5
// then look for it no more).
OperationOutcome acquire_snapshot(SnapshotOwner& owner, const AcquireRequest& request, const snapshot_budget::CallContext& context,
                                  const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& counters,
                                  const toolcall::ToolRegistryHandle* in_force = nullptr);


// The handler the dispatcher runs for this file's operation.
OperationOutcome run_acquire(SnapshotOwner& owner, const AcquireRequest& request, const snapshot_budget::CallContext& context,
                             const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage);

}  // namespace rz::core::snapshot_service
