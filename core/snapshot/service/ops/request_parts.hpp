// The parts several requests share, each with its table: the `view` of the window and
// graph operations and the registered membership of "prepare_graph" and "warm_registered".
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/codec/record.hpp"
#include "core/snapshot/budget/errors.hpp"
#include "core/snapshot/budget/limits.hpp"
#include "core/snapshot/budget/request_kinds.hpp"
#include "core/snapshot/prepared/errors.hpp"
#include "core/status/error.hpp"
#include "core/value/value.hpp"

namespace rz::core::snapshot_service {

// The members of a request's `view` object: the view itself and its `handle`, each
// refused with its operation's text when the view or its handle is absent, and the rest
// each null when absent (all absent without a view). The view is read from the request's
// member, or from the request itself where a part is read whole.
struct ViewMembers : codec::TreeRecord<status::Error> {
    const value::Value* view = nullptr;
    const value::Value* handle = nullptr;
    const value::Value* classifier = nullptr;
    const value::Value* attachments = nullptr;
    const value::Value* selectors = nullptr;
};
// The table of the view of an operation that answers a missing view with `missing_view`
// and a view without a handle with `missing_handle`.
constexpr auto view_members(std::string_view missing_view, snapshot_budget::RequestPresentKind missing_handle) {
    return codec::record<ViewMembers>(
        "View", snapshot_budget::kRequestFamily,
        codec::field("view", &ViewMembers::view, snapshot_budget::request_present_self(snapshot_budget::missing_as(missing_view))),
        codec::field("handle", &ViewMembers::handle, missing_handle),
        codec::field("classifier", &ViewMembers::classifier, snapshot_budget::request_member),
        codec::field("attachments", &ViewMembers::attachments, snapshot_budget::request_member),
        codec::field("selectors", &ViewMembers::selectors, snapshot_budget::request_member));
}

// `active_since_unix_ms` in nanoseconds: none when absent or null; "active_since_unix_ms
// must be a positive integer" (invalid_request) unless a positive 64-bit integer.
inline status::Result<std::optional<unsigned __int128>> read_active_since_ns(const value::Value& request,
                                                                            std::string_view key) {
    const value::Value* v = request.find(key);
    if (v == nullptr || v->is_null()) return std::optional<unsigned __int128>{};
    const status::Result<std::uint64_t> count = snapshot_budget::read_required_count(request, key);
    if (!count || *count == 0) return snapshot_budget::invalid_request_error("active_since_unix_ms must be a positive integer");
    return std::optional<unsigned __int128>{static_cast<unsigned __int128>(*count) * 1'000'000u};
}

// What "prepare_graph" and "warm_registered" name the graph's members by: the registry's
// `thread_ids` under `roots`, and `direct_paths` (each an error of its operation's when
// absent or not an array), and the `active_since_unix_ms` bound below which a member
// counts as inactive.
struct MembershipParts : codec::TreeRecord<status::Error> {
    const value::Value* thread_ids = nullptr;
    const value::Value* roots = nullptr;
    const value::Value* direct_paths = nullptr;
    std::optional<unsigned __int128> active_since_ns;
};
constexpr auto membership_parts(status::Error (*missing_thread_ids)(), status::Error (*missing_roots)(),
                                status::Error (*missing_direct_paths)()) {
    return codec::record<MembershipParts>(
        "Membership", snapshot_budget::kRequestFamily,
        codec::field("thread_ids", &MembershipParts::thread_ids, snapshot_budget::request_present_array(snapshot_budget::missing_as(missing_thread_ids))),
        codec::field("roots", &MembershipParts::roots, snapshot_budget::request_present_array(snapshot_budget::missing_as(missing_roots))),
        codec::field("direct_paths", &MembershipParts::direct_paths, snapshot_budget::request_present_array(snapshot_budget::missing_as(missing_direct_paths))),
        codec::field("active_since_unix_ms", &MembershipParts::active_since_ns,
                     snapshot_budget::request_read<std::optional<unsigned __int128>, read_active_since_ns>));
}
// "prepare_graph" answers for its own members; a registered membership (warm_registered,
// and the warm membership a prepared graph is built from) with the registry's texts.
inline constexpr auto kPreparedMembership = membership_parts(
    snapshot_prepared::missing_thread_ids, snapshot_prepared::missing_roots, snapshot_prepared::missing_direct_paths);
inline constexpr auto kRegisteredMembership =
    membership_parts(snapshot_prepared::missing_registered_thread_ids, snapshot_prepared::missing_registered_roots,
                     snapshot_prepared::missing_registered_direct_paths);
// Read from a request where a registered membership is built from it.
using MembershipMembers = codec::FromTree<kRegisteredMembership>;

}  // namespace rz::core::snapshot_service
