// Readers of a request's limits and required members, the scan limits written back, and a
// source path made canonical.
#include "core/snapshot/budget/limits.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "core/snapshot/budget/request_kinds.hpp"
#include "core/support/assert.hpp"

namespace rz::core::snapshot_budget {

namespace {

const value::Value* member(const value::Value& object, std::string_view name) { return object.find(name); }

// A non-negative integer of at most 64 bits, however written.
std::optional<std::uint64_t> as_integer(const value::Value& v) {
    // Both integer kinds are accepted, as a non-negative number may be held as either. The sign is
    // tested before the cast, since -1 would otherwise turn into the largest 64-bit value.
    if (v.kind() == value::Kind::u64) return v.as_u64();
    if (v.kind() == value::Kind::i64 && v.as_i64() >= 0) return static_cast<std::uint64_t>(v.as_i64());
    return std::nullopt;
}

// The same, written without fraction or exponent.
std::optional<std::uint64_t> as_count(const value::Value& v) {
    // The spelling has to be tested first, because `as_integer` looks only at the kind and value:
    // 2.0e2 is refused here, though `as_integer` takes it as 200.
    if (v.has_fraction_or_exponent()) return std::nullopt;
    return as_integer(v);
}

status::Result<std::uint64_t> validated_integer(const value::Value& object, std::string_view name,
                                                std::string_view statement) {
    // An absent member and one of the wrong type fall through to the same statement; `name` serves
    // only the lookup and does not appear in the text.
    if (const value::Value* v = member(object, name)) {
        if (std::optional<std::uint64_t> n = as_integer(*v)) return *n;
    }
    return invalid_request_error(statement);
}


}  // namespace

status::Result<std::uint64_t> read_required_count(const value::Value& object, std::string_view name) {
    if (const value::Value* v = member(object, name)) {
        // The test is on the optional, not on the number, so a count of 0 is returned and not
        // taken for a missing one.
        if (std::optional<std::uint64_t> n = as_count(*v)) return *n;
    }
    return status::Error::invalid_request("missing count " + std::string(name));
}

std::optional<std::string_view> find_str(const value::Value& object, std::string_view name) {
    const value::Value* v = member(object, name);
    // The view points into `object`'s string, so it must not outlive that value. A member of
    // another type counts as absent.
    if (v != nullptr && v->is_string()) return v->as_string();
    return std::nullopt;
}

status::Result<std::string_view> required_str(std::optional<std::string_view> text, std::string_view name) {
    if (text) return *text;
    return status::Error::invalid_request("missing string " + std::string(name));
}

status::Result<std::string_view> read_required_str(const value::Value& object, std::string_view name) {
    return required_str(find_str(object, name), name);
}

status::Result<Limits> read_request_limits(const value::Value& request) {
    const value::Value* limits = member(request, "limits");
    if (limits == nullptr) return invalid_request_error("missing limits");
    Limits out;
    // `RZ_TRY` returns at the first failure, so the table's order decides which missing limit is
    // named, and a partly filled `out` never leaves the function.
    for (const auto& [name, field] : status::kLimitFields) out.*field = RZ_TRY(read_required_count(*limits, name));
    // The deadline is looked up in the request itself, beside `limits` and not inside it.
    out.deadline_unix_ms = RZ_TRY(read_required_count(request, "deadline_unix_ms"));
    return out;
}

status::Result<Limits> read_validated_limits(const value::Value& document) {
    const value::Value* limits = member(document, "limits");
    if (limits == nullptr) return invalid_request_error("validated scope limits");
    Limits out;
    for (const auto& [name, field] : status::kLimitFields)
        out.*field = RZ_TRY(validated_integer(*limits, name, "validated integer"));
    out.deadline_unix_ms = RZ_TRY(validated_integer(document, "deadline_unix_ms", "validated deadline"));
    return out;
}

Limits read_scope_limits(const value::Value& document) {
    // Reads through the `kScopeLimits` record instead of the member lookups above. A failed read
    // has no error path to the caller: it ends in the assertion with the reader's message, so pass
    // only documents that the schema has accepted.
    const ScopeLimitsMembers read = codec::read_tree(document, kScopeLimits);
    const RequestStatus limits = codec::reached(kScopeLimits, read, &ScopeLimitsMembers::limits);
    RZ_ASSERT(limits.ok(), limits.error().message.c_str());
    return read.limits;
}

value::Value write_scan_limits(const Limits& limits) {
    std::vector<value::Member> members;
    members.reserve(status::kLimitFields.size());
    // Walks the same table as the readers, so the keys written are the ones they look up. The
    // deadline is left out, so a caller that wants the result read back must put
    // `deadline_unix_ms` beside it.
    for (const auto& [name, field] : status::kLimitFields)
        members.emplace_back(name, value::Value::from_u64(limits.*field));
    return value::Value::object(std::move(members));
}

status::Result<support::Unit> require_projection_objects(const value::Value& v) {
    if (v.is_object()) return support::Unit{};
    return invalid_request_error("projection metadata and counters must be objects");
}

std::uint64_t read_max_prepared_disk_bytes(const value::Value& config) {
    const value::Value* v = member(config, "max_prepared_disk_bytes");
    if (v == nullptr) return kDefaultMaxPreparedDiskBytes;
    // Only a missing value is replaced: 0 stays 0, while a negative number, a string or 1e9 gives
    // the default.
    return as_count(*v).value_or(kDefaultMaxPreparedDiskBytes);
}

support::Result<std::string, support::OsError> resolve_realpath(std::string_view path) {
    // `realpath` takes a NUL-terminated string, so an embedded NUL would cut the path short and
    // resolve a different file.
    if (path.find('\0') != std::string_view::npos) return support::OsError{EINVAL, std::string(kNulInPathText)};
    // The strict bound leaves room for the terminator: with a PATH_MAX of 4096, a path of 4095
    // bytes still has one zero byte after it.
    if (path.size() >= PATH_MAX) return support::OsError{ENAMETOOLONG, {}};
    auto input = std::make_unique<char[]>(PATH_MAX);  // zeroed: the copy ends in a NUL
    // When given a buffer, `realpath` may write up to PATH_MAX bytes including the NUL, so this
    // one must not be made smaller.
    auto output = std::make_unique<char[]>(PATH_MAX);
    // `copy` adds no terminator; it relies on the zeroed buffer and the length check above.
    path.copy(input.get(), path.size());
    if (::realpath(input.get(), output.get()) == nullptr) return support::OsError{errno, {}};
    return std::string(output.get());
}

}  // namespace rz::core::snapshot_budget
