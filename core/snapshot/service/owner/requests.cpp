// The constructors of the request records, each member read once from the request
// document into its value or its reader's error.
#include "core/snapshot/service/owner/requests.hpp"

#include "core/snapshot/budget/errors.hpp"
#include "core/snapshot/budget/request_head.hpp"

namespace rz::core::snapshot_service {

using snapshot_budget::read_request_limits;
using snapshot_budget::read_required_count;
using snapshot_budget::read_required_str;
using value::Value;

namespace {

// Read in place of an object the request did not carry, so that the required-member readers still
// run and give their own result instead of a null pointer being dereferenced.
const Value kAbsent;

// Null in gives null out, which lets lookups be chained: member(member(&request, "view"),
// "handle") is null when either step is missing. The result points into the document, so the
// document must outlive it.
const Value* member(const Value* object, std::string_view name) {
    return object != nullptr && object->is_object() ? object->find(name) : nullptr;
}

// A member of another type reads the same as a missing one, so null alone cannot tell a caller
// which of the two it was. An empty array is still returned.
const Value* array_member(const Value& object, std::string_view name) {
    const Value* v = member(&object, name);
    return v != nullptr && v->is_array() ? v : nullptr;
}

// An empty string counts as present; only a missing or non-string member gives none. The view
// borrows the document's text.
std::optional<std::string_view> string_member(const Value& object, std::string_view name) {
    const Value* v = member(&object, name);
    return v != nullptr && v->is_string() ? std::optional<std::string_view>(v->as_string()) : std::nullopt;
}

// Whether the member is the boolean `literal`.
bool literal_bool(const Value& object, std::string_view name, bool literal) {
    // False for a missing or non-boolean member whichever literal is asked for, so the caller's
    // choice of literal, negated or not, sets the default.
    const Value* v = member(&object, name);
    return v != nullptr && v->is_bool() && v->as_bool() == literal;
}

// Missing, non-object and non-string cases all collapse to an empty text, which matches none of
// the kinds compared in names_subagents.
std::string_view kind_text(const Value* query) {
    const Value* kind = member(query, "kind");
    return kind != nullptr && kind->is_string() ? kind->as_string() : std::string_view();
}

// Either route is enough: a query with "subagents" false still answers true when its kind is one
// of the three below.
bool names_subagents(const Value* query, std::string_view kind) {
    if (query == nullptr) return false;
    if (const Value* subagents = member(query, "subagents"); subagents != nullptr && subagents->is_bool() &&
                                                              subagents->as_bool())
        return true;
    return kind == "direct_sidechains" || kind == "sidechain_membership" || kind == "deep_predicate_inputs";
}

}  // namespace

// Missing and null both mean no activity bound and succeed with an empty optional. Zero is
// refused, so it cannot be used to say "no bound".
status::Result<std::optional<unsigned __int128>> read_active_since_ms(const Value& request) {
    const Value* v = request.find("active_since_unix_ms");
    if (v == nullptr || v->is_null()) return std::optional<unsigned __int128>{};
    const status::Result<std::uint64_t> count = snapshot_budget::read_required_count(request, "active_since_unix_ms");
    // The count reader's own error is replaced, so a wrong type and a zero get the same message.
    if (!count || *count == 0) return snapshot_budget::invalid_request_error("active_since_unix_ms must be a positive integer");
    // Milliseconds become nanoseconds. The widening comes before the multiplication because 64
    // bits overflow above 18,446,744,073,709 ms; 1,500 ms gives 1,500,000,000.
    return std::optional<unsigned __int128>{static_cast<unsigned __int128>(*count) * 1'000'000u};
}

// Construction does not stop at a bad field: the four texts are read independently, so whoever
// uses the record has to check the ones it needs.
LeaseHandle::LeaseHandle(const Value& handle)
    : document(handle),
      owner_epoch(read_required_str(handle, "owner_epoch")),
      lease_id(read_required_str(handle, "lease_id")),
      snapshot_id(read_required_str(handle, "snapshot_id")),
      generation(read_required_str(handle, "generation")) {}

// A null view is accepted and leaves the four members null as well. The members are only located
// here; their types are not checked.
ViewMembers::ViewMembers(const Value* view)
    : view(view),
      handle(member(view, "handle")),
      classifier(member(view, "classifier")),
      attachments(member(view, "attachments")),
      selectors(member(view, "selectors")) {}

ViewMembers ViewMembers::of_request(const Value& request) { return ViewMembers(member(&request, "view")); }

TailRequest::TailRequest(const Value& request)
    : limits(read_request_limits(request)),
      count(read_required_count(request, "count")),
      path(read_required_str(request, "path")) {}

namespace {

// Only absence is an error. A handle that is null or of another type is passed on, so the type
// still has to be checked by the user of the pointer.
status::Result<const Value*> handle_of(const Value& request) {
    const Value* handle = member(&request, "handle");
    if (handle == nullptr) return snapshot_budget::missing_handle_error();
    return handle;
}

}  // namespace

HandleRequest::HandleRequest(const Value& request) : handle(handle_of(request)) {}

ReleaseRequest::ReleaseRequest(const Value& request)
    : kind(read_required_str(request, "kind")),
      owner_epoch_given([&] {
          // Tells an epoch left out or null from one supplied with the wrong type: the number 7
          // counts as given although it is not a string.
          const Value* epoch = member(&request, "owner_epoch");
          return epoch != nullptr && !epoch->is_null();
      }()),
      owner_epoch(read_required_str(request, "owner_epoch")),
      token(read_required_str(request, "token")) {}

HydrationHandle::HydrationHandle(const Value& element)
    : handle(member(&element, "handle")), session_id(read_required_str(element, "session_id")) {}

// policy has to be initialised before policy_id and policy_version, which read through it; the
// order is that of the class's declarations, not of this list.
WindowRequest::WindowRequest(const Value& request)
    : document(request),
      limits(read_request_limits(request)),
      operation(snapshot_budget::RequestHead(request).operation()),
      view(member(&request, "view")),
      policy(member(&request, "policy")),
      policy_id(read_required_str(policy ? *policy : kAbsent, "id")),
      policy_version(read_required_str(policy ? *policy : kAbsent, "version")),
      handles(array_member(request, "handles")),
      windows_json(array_member(request, "windows_json")) {
    if (handles != nullptr) {
        // One record per element, in array order and with malformed elements kept, so that index i
        // here is element i of handles.
        hydration_handles.reserve(handles->as_array().size());
        for (const Value& element : handles->as_array()) hydration_handles.emplace_back(element);
    }
}

// kind is computed from query, and subagent from both, so the class must declare them in that
// order.
QueryRequest::QueryRequest(const Value& request)
    : document(request),
      query(member(&request, "query")),
      kind(kind_text(query)),
      subagent(names_subagents(query, kind)) {}

// Here kind goes through the required reader, whereas QueryRequest settles for an empty text. The
// test before array_member is needed because that helper takes a reference and query may be null.
GraphQuery::GraphQuery(const Value& request)
    : query(member(&request, "query")),
      kind(read_required_str(query ? *query : kAbsent, "kind")),
      dispatch_ids(query ? array_member(*query, "dispatch_ids") : nullptr),
      order(read_required_str(query ? *query : kAbsent, "order")) {}

// The question is read from the whole request, beside the view and not inside it.
SubagentQueryRequest::SubagentQueryRequest(const Value& request)
    : document(request), limits(read_request_limits(request)), view(member(&request, "view")), question(request) {}

// A list that is missing or not an array is null, while a bad active_since_unix_ms is kept as an
// error in active_since_ns.
MembershipMembers::MembershipMembers(const Value& request)
    : thread_ids(array_member(request, "thread_ids")),
      roots(array_member(request, "roots")),
      direct_paths(array_member(request, "direct_paths")),
      active_since_ns(read_active_since_ms(request)) {}

PrepareGraphRequest::PrepareGraphRequest(const Value& request)
    : document(request), limits(read_request_limits(request)), view(member(&request, "view")), members(request) {}

// start_index goes through the required reader, but a missing or non-string membership_revision is
// simply none.
WarmRegisteredRequest::WarmRegisteredRequest(const Value& request)
    : document(request),
      limits(read_request_limits(request)),
      classifier(member(&request, "classifier")),
      members(request),
      start_index(read_required_count(request, "start_index")),
      membership_revision(string_member(request, "membership_revision")) {}

GraphObserver::GraphObserver(const Value& element) : document(element), kind(string_member(element, "kind")) {}

QueryGraphRequest::QueryGraphRequest(const Value& request)
    : handle(member(&request, "handle")),
      owner_epoch(read_required_str(handle ? *handle : kAbsent, "owner_epoch")),
      graph_id(read_required_str(handle ? *handle : kAbsent, "graph_id")),
      revision(read_required_str(handle ? *handle : kAbsent, "revision")),
      complete([&] {
          // Only the boolean true counts; a missing handle, a missing member or the text "true"
          // all give false.
          const Value* complete = member(handle, "complete");
          return complete != nullptr && *complete == Value::boolean(true);
      }()),
      limits(read_request_limits(request)),
      query(member(&request, "query")),
      kind(read_required_str(query ? *query : kAbsent, "kind")),
      selectors(member(&request, "selectors")),
      observers(array_member(request, "observers")) {
    // A missing or non-array observers member leaves the list empty. Otherwise positions are kept,
    // so an observer's index in the list is its index in the request.
    if (observers != nullptr) {
        observer_list.reserve(observers->as_array().size());
        for (const Value& element : observers->as_array()) observer_list.emplace_back(element);
    }
}

// The two flags default in opposite directions: links are followed unless the member is exactly
// false, and aliases are preserved only when it is exactly true. A value such as the text "false"
// therefore still follows links.
DiscoverRequest::DiscoverRequest(const Value& request)
    : document(request),
      limits(read_request_limits(request)),
      operation(snapshot_budget::RequestHead(request).operation()),
      roots(array_member(request, "roots")),
      checkpoint(string_member(request, "checkpoint")),
      follow_links(!literal_bool(request, "follow_directory_symlinks", false)),
      preserve_aliases(literal_bool(request, "preserve_aliases", true)) {}

ResolveRequest::ResolveRequest(const Value& request)
    : document(request),
      limits(read_request_limits(request)),
      operation(snapshot_budget::RequestHead(request).operation()),
      session_ids(array_member(request, "session_ids")),
      roots(array_member(request, "roots")) {}

// limits is the raw member here, and its four counts are read one by one with separate results.
// The nested lookup leaves handle null when the request has no view.
OwnedPublicationRequest::OwnedPublicationRequest(const Value& request)
    : document(request),
      limits(request.find("limits")),
      max_read_bytes(read_required_count(limits ? *limits : kAbsent, "max_read_bytes")),
      max_events(read_required_count(limits ? *limits : kAbsent, "max_events")),
      max_items(read_required_count(limits ? *limits : kAbsent, "max_items")),
      max_output_bytes(read_required_count(limits ? *limits : kAbsent, "max_output_bytes")),
      id(read_required_str(request, "id")),
      deadline_unix_ms(read_required_count(request, "deadline_unix_ms")),
      handle(member(member(&request, "view"), "handle")) {}

// A missing or non-string id becomes an empty text, so it cannot be told from an id given as
// empty.
ResolutionAcquireMembers::ResolutionAcquireMembers(const Value& request)
    : id(string_member(request, "id").value_or(std::string_view())), classifier(member(&request, "classifier")) {}

}  // namespace rz::core::snapshot_service
