// The eight scope limits read from a validated limits document, member by member.
#include "core/snapshot/protocol/scope_limits.hpp"

#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "core/support/assert.hpp"

namespace rz::core::snapshot_protocol {
namespace {

// Both integer kinds are accepted, so a 5 held as i64 and a 5 held as u64 read the same. A missing
// member, a negative i64 or another kind gives nullopt, which parse_scope_limits meets with an
// assertion.
std::optional<std::uint64_t> unsigned_member(const value::Value& object, std::string_view key) {
    const value::Value* v = object.find(key);
    if (v == nullptr) return std::nullopt;
    if (v->kind() == value::Kind::u64) return v->as_u64();
    if (v->kind() == value::Kind::i64 && v->as_i64() >= 0) return static_cast<std::uint64_t>(v->as_i64());
    return std::nullopt;
}

}  // namespace

status::Limits parse_scope_limits(const value::Value& document) {
    const value::Value* limits = document.find("limits");
    RZ_ASSERT(limits != nullptr, "validated scope limits");
    status::Limits out;
    // Each key comes paired with the member it fills, so an entry added to kLimitFields is read
    // here too; the schema must then require it, or a document without it trips the assertion
    // below.
    for (const auto& [key, field] : status::kLimitFields) {
        const auto n = unsigned_member(*limits, key);
        RZ_ASSERT(n.has_value(), "validated integer");
        out.*field = *n;
    }
    const auto deadline = unsigned_member(document, "deadline_unix_ms");
    RZ_ASSERT(deadline.has_value(), "validated deadline");
    out.deadline_unix_ms = *deadline;
    return out;
}

}  // namespace rz::core::snapshot_protocol
