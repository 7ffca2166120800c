// The caller's context: who asks, what it may read and which tool registry its requests
// are read with.
#pragma once

#include <optional>
#include <string_view>

#include "core/codec/record.hpp"
#include "core/status/error.hpp"
#include "core/snapshot/budget/call_context.hpp"
#include "core/snapshot/budget/request_kinds.hpp"
#include "core/snapshot/service/owner/owner_handle.hpp"
#include "core/support/result.hpp"
#include "core/toolcall/registry.hpp"
#include "core/value/value.hpp"

namespace rz::core::snapshot_service {

// A context's `authority`: whose it is, its kind and, for restricted roots, the roots
// ("missing roots" when absent or not an array). A value that is not an object has none.
// Each refusal is kept for the check that needs the member; the record borrows the
// context's tree.
struct AuthorityMembers : codec::TreeRecord<status::Error> {
    std::string_view effective_uid;
    std::string_view kind;
    const value::Value* roots = nullptr;
};
inline constexpr auto kAuthorityRecord = codec::record<AuthorityMembers>(
    "RestrictedAuthority", snapshot_budget::kRequestFamily,
    codec::field("effective_uid", &AuthorityMembers::effective_uid, snapshot_budget::request_text),
    codec::field("kind", &AuthorityMembers::kind, snapshot_budget::request_text),
    codec::field("roots", &AuthorityMembers::roots, snapshot_budget::request_present_array(snapshot_budget::missing_as("missing roots"))));
using Authority = codec::FromTree<kAuthorityRecord>;

// The authority check. Without a path: the `authority` member must name this process's
// effective uid and a known kind. With a (canonical) path, a "restricted_roots" authority
// must also hold it under one of its roots, each root made canonical in turn; the first
// root that cannot be resolved fails the check with its system error. Takes no lock.
status::Result<support::Unit> read_authority(const snapshot_budget::CallContext& context,
                                                            std::optional<std::string_view> source_path = std::nullopt);

// The registry the context's `registry_generation` names, or "tool registry generation
// is not registered with this owner" (invalid_request). Takes the state lock itself.
status::Result<toolcall::ToolRegistryHandle> check_registry_generation(SnapshotOwner& owner,
                                                                                      const snapshot_budget::CallContext& context);
// The same within the caller's hold of the state lock.
status::Result<toolcall::ToolRegistryHandle> find_registry_generation(const SnapshotState& state,
                                                                      const snapshot_budget::CallContext& context);

// An unsigned 32-bit decimal: an optional "+" and one or more ASCII digits, nothing else.
std::optional<std::uint32_t> parse_effective_uid(std::string_view text);

// Whether `path` is `root` or lies below it, comparing whole components.
bool path_is_within(std::string_view path, std::string_view root);

}  // namespace rz::core::snapshot_service
