// The parts several requests share, each with its table: the `view` of the window and
// graph operations and the registered membership of "prepare_graph" and "warm_registered".
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/snapshot/budget/errors.hpp"
#include "core/snapshot/budget/limits.hpp"
#include "core/snapshot/budget/request_fields.hpp"
#include "core/snapshot/prepared/errors.hpp"
#include "core/status/error.hpp"
#include "core/value/value.hpp"

namespace rz::core::snapshot_service {

namespace fields = snapshot_budget::fields;

// The members of a request's `view` object: the view itself and its `handle`, or the
// errors their absence is answered with, and the rest each null when absent (all absent
// without a view).
struct ViewMembers {
    status::Result<const value::Value*> view;
    status::Result<const value::Value*> handle;
    const value::Value* classifier = nullptr;
    const value::Value* attachments = nullptr;
    const value::Value* selectors = nullptr;
};
// The table of the view of an operation that answers a missing view with `missing_view`
// and a view without a handle with `missing_handle`.
constexpr auto view_members(std::string_view missing_view, fields::PresentKind missing_handle) {
    return fields::request_record<ViewMembers>(
        "View", fields::field("view", &ViewMembers::view, fields::present_self(missing_view)),
        fields::field("handle", &ViewMembers::handle, missing_handle),
        fields::field("classifier", &ViewMembers::classifier, fields::member),
        fields::field("attachments", &ViewMembers::attachments, fields::member),
        fields::field("selectors", &ViewMembers::selectors, fields::member));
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
struct MembershipParts {
    status::Result<const value::Value*> thread_ids;
    status::Result<const value::Value*> roots;
    status::Result<const value::Value*> direct_paths;
    status::Result<std::optional<unsigned __int128>> active_since_ns;
};
constexpr auto membership_parts(status::Error (*missing_thread_ids)(), status::Error (*missing_roots)(),
                                status::Error (*missing_direct_paths)()) {
    return fields::request_record<MembershipParts>(
        "Membership", fields::field("thread_ids", &MembershipParts::thread_ids, fields::present_array(missing_thread_ids)),
        fields::field("roots", &MembershipParts::roots, fields::present_array(missing_roots)),
        fields::field("direct_paths", &MembershipParts::direct_paths, fields::present_array(missing_direct_paths)),
        fields::field("active_since_unix_ms", &MembershipParts::active_since_ns,
                      fields::read_with<status::Result<std::optional<unsigned __int128>>, read_active_since_ns>));
}
// "prepare_graph" answers for its own members; a registered membership (warm_registered,
// and the warm membership a prepared graph is built from) with the registry's texts.
inline constexpr auto kPreparedMembership = membership_parts(
    snapshot_prepared::missing_thread_ids, snapshot_prepared::missing_roots, snapshot_prepared::missing_direct_paths);
inline constexpr auto kRegisteredMembership =
    membership_parts(snapshot_prepared::missing_registered_thread_ids, snapshot_prepared::missing_registered_roots,
                     snapshot_prepared::missing_registered_direct_paths);
// Read from a request where a registered membership is built from it.
using MembershipMembers = fields::ReadRequest<kRegisteredMembership>;

}  // namespace rz::core::snapshot_service
