// The kinds of a request's members, as codec kinds read from the request's tree: each
// reads its member out of the request object and refuses it with the protocol's uniform
// text (invalid_request), which the record keeps for the step that needs the member.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/codec/record.hpp"
#include "core/snapshot/budget/limits.hpp"
#include "core/status/error.hpp"
#include "core/value/value.hpp"

namespace rz::core::snapshot_budget {

// Requests are read from trees only; the family fixes what their tables share with the
// codec's other records.
inline constexpr codec::Family kRequestFamily{codec::UnknownKeys::reject, codec::FaultPlacement::at_last_consumed,
                                              codec::ListTrailingComma::comma_message};

using RequestStatus = support::Status<status::Error>;

// A string, borrowed from the request; else "missing string <key>".
struct RequestTextKind {
    using value_type = std::string_view;
    static constexpr bool kOptional = false;
    RequestStatus read_tree(const value::Value& object, std::string_view key, std::string_view& out) const {
        out = RZ_TRY(read_required_str(object, key));
        return support::Unit{};
    }
    template <support::JsonOutput W>
    support::WriteStatus write(W& w, std::string_view v) const { return codec::write_str(w, v); }
};

// A string when given as anything but null; a given member that is no string is "missing
// string <key>". For a member some paths of the handler never check.
struct RequestTextIfGivenKind {
    using value_type = std::optional<std::string_view>;
    static constexpr bool kOptional = true;
    RequestStatus read_tree(const value::Value& object, std::string_view key, value_type& out) const {
        const value::Value* v = object.find(key);
        if (v == nullptr || v->is_null()) return support::Unit{};
        out = RZ_TRY(read_required_str(object, key));
        return support::Unit{};
    }
    template <support::JsonOutput W>
    support::WriteStatus write(W& w, const value_type& v) const {
        return v ? codec::write_str(w, *v) : codec::write_null(w);
    }
};

// A non-negative integer of at most 64 bits; else "missing count <key>".
struct RequestCountKind {
    using value_type = std::uint64_t;
    static constexpr bool kOptional = false;
    RequestStatus read_tree(const value::Value& object, std::string_view key, std::uint64_t& out) const {
        out = RZ_TRY(read_required_count(object, key));
        return support::Unit{};
    }
    template <support::JsonOutput W>
    support::WriteStatus write(W& w, std::uint64_t v) const { return support::write_json_u64(w, v); }
};

// The `limits` object with the `deadline_unix_ms` beside it (read_request_limits), read
// from the request itself.
struct RequestLimitsKind {
    using value_type = Limits;
    static constexpr bool kOptional = false;
    RequestStatus read_tree(const value::Value& object, std::string_view, Limits& out) const {
        out = RZ_TRY(read_request_limits(object));
        return support::Unit{};
    }
};

// A member object read by its own table, its members' refusals kept in it; without the
// member, the error `missing` gives.
template <class Spec>
struct RequestRecordKind {
    using value_type = typename Spec::value_type;
    static constexpr bool kOptional = false;
    const Spec* spec;
    status::Error (*missing)();
    RequestStatus read_tree(const value::Value& object, std::string_view key, value_type& out) const {
        const value::Value* v = object.find(key);
        if (v == nullptr) return missing();
        codec::read_tree_into(*v, *spec, out);
        return support::Unit{};
    }
};
template <class Spec>
constexpr RequestRecordKind<Spec> request_record(const Spec& spec, status::Error (*missing)()) {
    return RequestRecordKind<Spec>{&spec, missing};
}

inline constexpr RequestTextKind request_text{};
inline constexpr RequestTextIfGivenKind request_text_if_given{};
inline constexpr RequestCountKind request_count{};
inline constexpr RequestLimitsKind request_limits{};

}  // namespace rz::core::snapshot_budget
