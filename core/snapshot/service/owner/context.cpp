// Checking a caller's authority (the owner's user, and for restricted roots a source path
// within them) and its registry generation against the owner's.
#include "core/snapshot/service/owner/context.hpp"

#include <unistd.h>

#include <string>

#include "core/snapshot/budget/errors.hpp"
#include "core/snapshot/budget/limits.hpp"
#include "core/snapshot/service/owner/owner.hpp"

namespace rz::core::snapshot_service {

using status::Error;
using status::ErrorKind;
using status::Result;

std::optional<std::uint32_t> parse_effective_uid(std::string_view text) {
    // One sign is dropped: "+501" gives 501, while "+" and "++1" are refused.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Testing after each digit keeps the value within 32 bits before the next multiplication,
        // so the 64-bit sum cannot overflow however long the text is. "4294967295" passes and
        // "4294967296" fails on its last digit.
        if (value > 0xffffffffULL) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

bool path_is_within(std::string_view path, std::string_view root) {
    while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
    // The root "/" needs its own case because the character after it in a path is normally not
    // another slash.
    if (root == "/") return !path.empty() && path.front() == '/';
    if (path.substr(0, root.size()) != root) return false;
    // A matching prefix must end at a component boundary: "/srv/app" is not within "/srv/ap". The
    // comparison is purely textual, so both sides must already be canonical.
    return path.size() == root.size() || path[root.size()] == '/';
}

Result<support::Unit> read_authority(const snapshot_budget::CallContext& context,
                                             std::optional<std::string_view> source_path) {
    const value::Value* authority = context.authority();
    if (authority == nullptr) return snapshot_budget::invalid_request_error("missing authority");
    const Authority members(*authority);

    const std::string_view uid_text = RZ_TRY(members.checked(&AuthorityMembers::effective_uid));
    const std::optional<std::uint32_t> uid = parse_effective_uid(uid_text);
    if (!uid) return snapshot_budget::invalid_request_error("invalid effective uid");
    // The uid is compared before the kind is read, so a "user" authority must match it too.
    if (*uid != static_cast<std::uint32_t>(::geteuid()))
        return Error{"effective uid differs from owner", ErrorKind::permission_denied};

    const std::string_view kind = RZ_TRY(members.checked(&AuthorityMembers::kind));
    if (kind == "user") return support::Unit{};
    if (kind != "restricted_roots") return snapshot_budget::invalid_request_error("unknown authority kind");
    // Without a path the roots are not read, so missing or malformed roots do not fail this call.
    if (!source_path) return support::Unit{};

    const value::Value* roots = RZ_TRY(members.checked(&AuthorityMembers::roots));
    // Roots are tried in order and the first match ends the check, so a bad root after it goes
    // unnoticed while one before it fails the call. An empty array ends in the refusal below.
    for (const value::Value& root : roots->as_array()) {
        if (!root.is_string()) return snapshot_budget::invalid_request_error("invalid root");
        // Resolving the root gives it the same form as the canonical source path, so a root
        // reached through a symbolic link still matches.
        auto canonical = snapshot_budget::resolve_realpath(root.as_string());
        if (!canonical.ok()) return snapshot_budget::os_error_value(canonical.error());
        if (path_is_within(*source_path, canonical.value())) return support::Unit{};
    }
    return Error{"source is outside authorized roots", ErrorKind::permission_denied};
}

Result<toolcall::ToolRegistryHandle> check_registry_generation(SnapshotOwner& owner,
                                                                       const snapshot_budget::CallContext& context) {
    // A caller that already holds the state lock should use find_registry_generation instead of
    // locking again here.
    StateLock state = lock_snapshot_state(owner);
    return find_registry_generation(*state, context);
}

Result<toolcall::ToolRegistryHandle> find_registry_generation(const SnapshotState& state,
                                                              const snapshot_budget::CallContext& context) {
    const std::string_view generation = RZ_TRY(context.registry_generation());
    if (const InstalledToolRegistry* record = state.registries.find(generation)) return record->registry();
    return snapshot_budget::invalid_request_error("tool registry generation is not registered with this owner");
}

}  // namespace rz::core::snapshot_service
