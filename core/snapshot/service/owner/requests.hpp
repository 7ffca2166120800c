// The requests of the operations, each read once into its record by the dispatcher and
// handed to the handler (a stored request is read again when its continuation resumes).
// The records read from a request document convert from it implicitly, so that a request
// handed to a handler is read where it is handed over. Every member holds its value, or the error its reader gives, which the handler
// answers with at the step that needs the member, so that each check keeps its place in
// the order. A member that is an object or array the handler walks is held as a pointer
// into the request document (null when absent), which must outlive the record.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/status/error.hpp"
#include "core/snapshot/budget/limits.hpp"
#include "core/value/value.hpp"

namespace rz::core::snapshot_service {

// `active_since_unix_ms` in nanoseconds: none when absent or null; "active_since_unix_ms
// must be a positive integer" (invalid_request) unless a positive 64-bit integer.
status::Result<std::optional<unsigned __int128>> read_active_since_ms(const value::Value& request);


// A snapshot handle as the lease checks read it: its `owner_epoch`, `lease_id`,
// `snapshot_id` and `generation`, each its text or "missing string <name>"
// (invalid_request), answered when the check that needs it is reached. Implicit, so that a
// handle document is read where it is handed to the lease checks and travels through them
// as this record; the document must outlive it.
struct LeaseHandle {
    LeaseHandle(const value::Value& handle);  // NOLINT(google-explicit-constructor)

    const value::Value& document;
    status::Result<std::string_view> owner_epoch;
    status::Result<std::string_view> lease_id;
    status::Result<std::string_view> snapshot_id;
    status::Result<std::string_view> generation;
};

// The members of a request's `view` object, each null when absent (all null without a view).
struct ViewMembers {
    explicit ViewMembers(const value::Value* view);
    // The `view` of a request.
    static ViewMembers of_request(const value::Value& request);

    const value::Value* view = nullptr;
    const value::Value* handle = nullptr;
    const value::Value* classifier = nullptr;
    const value::Value* attachments = nullptr;
    const value::Value* selectors = nullptr;
};

// "tail": the window of the last `count` events of `path`.
struct TailRequest {
    TailRequest(const value::Value& request);  // NOLINT(google-explicit-constructor)

    status::Result<snapshot_budget::Limits> limits;
    status::Result<std::uint64_t> count;
    status::Result<std::string_view> path;
};

// "renew", "retain" and "describe": the `handle` they act on ("missing handle" without one).
struct HandleRequest {
    HandleRequest(const value::Value& request);  // NOLINT(google-explicit-constructor)

    status::Result<const value::Value*> handle;
};

// "release": what kind of token is given back, the owner epoch it was minted under and the token.
struct ReleaseRequest {
    ReleaseRequest(const value::Value& request);  // NOLINT(google-explicit-constructor)

    status::Result<std::string_view> kind;
    // Whether `owner_epoch` is given as anything but null.
    bool owner_epoch_given = false;
    status::Result<std::string_view> owner_epoch;
    status::Result<std::string_view> token;
};

// One element of a "hydrate" request's `handles`: a handle and the session it names.
struct HydrationHandle {
    explicit HydrationHandle(const value::Value& element);

    const value::Value* handle = nullptr;
    status::Result<std::string_view> session_id;
};

// The operations that read one leased window ("mine", "capture", "hydrate",
// "activity_probe" and a "query" that is not about sub-agents). The document travels on
// to the projection and is what a projection cursor keeps.
struct WindowRequest {
    WindowRequest(const value::Value& request);  // NOLINT(google-explicit-constructor)

    const value::Value& document;
    status::Result<snapshot_budget::Limits> limits;
    status::Result<std::string_view> operation;
    ViewMembers view;
    // "mine": the policy object, and its `id` and `version` when it is given.
    const value::Value* policy = nullptr;
    status::Result<std::string_view> policy_id;
    status::Result<std::string_view> policy_version;
    // "hydrate": the `handles` array (null when absent or not an array) read element by
    // element, and the `windows_json` array (likewise).
    const value::Value* handles = nullptr;
    std::vector<HydrationHandle> hydration_handles;
    const value::Value* windows_json = nullptr;
};

// "query": which of its two operations a request is. A question about the sub-agent graph
// has `query.subagents` true or a graph kind.
struct QueryRequest {
    QueryRequest(const value::Value& request);  // NOLINT(google-explicit-constructor)

    const value::Value& document;
    const value::Value* query = nullptr;
    // The query's `kind` when it is a string, else empty.
    std::string_view kind;
    bool subagent = false;
};

// The question of a "query" about the sub-agent graph, read from the request (and again
// from the stored one at each step of its cursor).
struct GraphQuery {
    explicit GraphQuery(const value::Value& request);

    // The `query` object, null when absent.
    const value::Value* query = nullptr;
    // Its `kind` ("missing string kind" when it is not a string), `dispatch_ids` (null when
    // absent or not an array) and `order`.
    status::Result<std::string_view> kind;
    const value::Value* dispatch_ids = nullptr;
    status::Result<std::string_view> order;

    std::string_view kind_or_empty() const { return kind.ok() ? kind.value() : std::string_view(); }
    bool reverse() const { return order.ok() && order.value() == "reverse"; }
};

// A "query" about the sub-agent graph: the root view and the question asked of it.
struct SubagentQueryRequest {
    SubagentQueryRequest(const value::Value& request);  // NOLINT(google-explicit-constructor)

    const value::Value& document;
    status::Result<snapshot_budget::Limits> limits;
    ViewMembers view;
    GraphQuery question;
};

// What "prepare_graph" and "warm_registered" name the graph's members by: the registry's
// `thread_ids` under `roots`, and `direct_paths` (each null when absent or not an array),
// and the `active_since_unix_ms` bound below which a member counts as inactive.
struct MembershipMembers {
    // Implicit, so that the request a registered membership is built from is read where
    // it is handed over.
    MembershipMembers(const value::Value& request);  // NOLINT(google-explicit-constructor)

    const value::Value* thread_ids = nullptr;
    const value::Value* roots = nullptr;
    const value::Value* direct_paths = nullptr;
    status::Result<std::optional<unsigned __int128>> active_since_ns;
};

// "prepare_graph": the root view and the members.
struct PrepareGraphRequest {
    PrepareGraphRequest(const value::Value& request);  // NOLINT(google-explicit-constructor)

    const value::Value& document;
    status::Result<snapshot_budget::Limits> limits;
    ViewMembers view;
    MembershipMembers members;
};

// "warm_registered": the classifier, the members, where to start and the membership
// revision a later step continues.
struct WarmRegisteredRequest {
    WarmRegisteredRequest(const value::Value& request);  // NOLINT(google-explicit-constructor)

    const value::Value& document;
    status::Result<snapshot_budget::Limits> limits;
    const value::Value* classifier = nullptr;
    MembershipMembers members;
    status::Result<std::uint64_t> start_index;
    // The `membership_revision` when it is a string.
    std::optional<std::string_view> membership_revision;
};

// One element of a "query_graph" request's `observers`, and its `kind` when that is a string.
struct GraphObserver {
    explicit GraphObserver(const value::Value& element);

    const value::Value& document;
    std::optional<std::string_view> kind;
};

// "query_graph": the prepared graph's handle (its `owner_epoch`, `graph_id`, `revision`
// and whether `complete` is true) and the question.
struct QueryGraphRequest {
    QueryGraphRequest(const value::Value& request);  // NOLINT(google-explicit-constructor)

    const value::Value* handle = nullptr;
    status::Result<std::string_view> owner_epoch;
    status::Result<std::string_view> graph_id;
    status::Result<std::string_view> revision;
    bool complete = false;
    status::Result<snapshot_budget::Limits> limits;
    const value::Value* query = nullptr;
    status::Result<std::string_view> kind;
    const value::Value* selectors = nullptr;
    // The `observers` array (null when absent or not an array), read element by element.
    const value::Value* observers = nullptr;
    std::vector<GraphObserver> observer_list;
};

// "discover": the roots to walk, the checkpoint to compare against and how links and
// aliases are treated.
struct DiscoverRequest {
    DiscoverRequest(const value::Value& request);  // NOLINT(google-explicit-constructor)

    const value::Value& document;
    status::Result<snapshot_budget::Limits> limits;
    status::Result<std::string_view> operation;
    // Null when absent or not an array.
    const value::Value* roots = nullptr;
    // The `checkpoint` token when it is a string.
    std::optional<std::string_view> checkpoint;
    // Directory links are followed unless `follow_directory_symlinks` is false.
    bool follow_links = true;
    // Aliases are preserved only when `preserve_aliases` is true.
    bool preserve_aliases = false;
};

// "resolve": the session ids to find under the roots, and the id and classifier its
// acquisitions carry.
struct ResolveRequest {
    ResolveRequest(const value::Value& request);  // NOLINT(google-explicit-constructor)

    const value::Value& document;
    status::Result<snapshot_budget::Limits> limits;
    status::Result<std::string_view> operation;
    // Each null when absent or not an array.
    const value::Value* session_ids = nullptr;
    const value::Value* roots = nullptr;
};

// An owned projection's publication: the request's `limits` (null when absent) with the
// four caps the producer's work is held to, its `id`, its `deadline_unix_ms` and the
// `handle` of its `view` (null when either is absent). The document is what the node's
// size is measured on.
struct OwnedPublicationRequest {
    explicit OwnedPublicationRequest(const value::Value& request);

    const value::Value& document;
    const value::Value* limits = nullptr;
    status::Result<std::uint64_t> max_read_bytes;
    status::Result<std::uint64_t> max_events;
    status::Result<std::uint64_t> max_items;
    status::Result<std::uint64_t> max_output_bytes;
    status::Result<std::string_view> id;
    status::Result<std::uint64_t> deadline_unix_ms;
    const value::Value* handle = nullptr;
};

// The members a resolution's acquisitions take from its stored request: its `id` (empty
// when it is not a string) and its classifier (null when absent).
struct ResolutionAcquireMembers {
    explicit ResolutionAcquireMembers(const value::Value& request);

    std::string_view id;
    const value::Value* classifier = nullptr;
};

}  // namespace rz::core::snapshot_service
