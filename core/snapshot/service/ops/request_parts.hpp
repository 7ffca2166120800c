// The parts several requests share, each with its table: the `view` of the window and
// graph operations and the registered membership of "prepare_graph" and "warm_registered".
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/snapshot/budget/errors.hpp"
#include "core/snapshot/budget/limits.hpp"
#include "core/snapshot/budget/request_fields.hpp"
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
// `thread_ids` under `roots`, and `direct_paths` (each null when absent or not an array),
// and the `active_since_unix_ms` bound below which a member counts as inactive. Read from
// the request (implicitly, where a registered membership is built from it).
struct MembershipParts {
    const value::Value* thread_ids = nullptr;
    const value::Value* roots = nullptr;
    const value::Value* direct_paths = nullptr;
    status::Result<std::optional<unsigned __int128>> active_since_ns;
};
inline constexpr auto kMembership = fields::request_record<MembershipParts>(
    "Membership", fields::field("thread_ids", &MembershipParts::thread_ids, fields::array),
    fields::field("roots", &MembershipParts::roots, fields::array),
    fields::field("direct_paths", &MembershipParts::direct_paths, fields::array),
    fields::field("active_since_unix_ms", &MembershipParts::active_since_ns,
                  fields::read_with<status::Result<std::optional<unsigned __int128>>, read_active_since_ns>));
using MembershipMembers = fields::ReadRequest<kMembership>;

}  // namespace rz::core::snapshot_service
