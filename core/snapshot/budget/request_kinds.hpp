// The kinds of a request's members, as codec kinds read from the request's tree: each
// reads its member out of the request object and refuses it with the protocol's uniform
// text (invalid_request), which the record keeps for the step that needs the member.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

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

// ---- The projection, graph, warm and window requests ----

// What a member's absence is answered with: the error `make` gives, else the fixed text
// `text` (invalid_request).
struct RequestMissing {
    status::Error (*make)() = nullptr;
    std::string_view text;
    status::Error operator()() const { return make != nullptr ? make() : invalid_request_error(text); }
};
constexpr RequestMissing missing_as(status::Error (*make)()) { return RequestMissing{make, {}}; }
constexpr RequestMissing missing_as(std::string_view text) { return RequestMissing{nullptr, text}; }

// The member as it stands in the request, for a part handed on whole (a handle, a
// selector list); refused with `missing` when absent (`array`: or when it is no array).
struct RequestPresentKind {
    using value_type = const value::Value*;
    static constexpr bool kOptional = false;
    RequestMissing missing;
    bool array = false;
    RequestStatus read_tree(const value::Value& object, std::string_view key, value_type& out) const {
        const value::Value* v = object.find(key);
        if (v == nullptr || (array && !v->is_array())) return missing();
        out = v;
        return support::Unit{};
    }
};
constexpr RequestPresentKind request_present(RequestMissing missing) { return RequestPresentKind{missing, false}; }
constexpr RequestPresentKind request_present_array(RequestMissing missing) { return RequestPresentKind{missing, true}; }

// The member as it stands, null when absent, never refused: the handler answers for it
// (or `Optional`, the schema lets it be left out).
template <bool Optional = false>
struct RequestMemberKind {
    using value_type = const value::Value*;
    static constexpr bool kOptional = Optional;
    RequestStatus read_tree(const value::Value& object, std::string_view key, value_type& out) const {
        out = object.find(key);
        return support::Unit{};
    }
};

// The member when it is an array, else null, never refused.
struct RequestArrayIfGivenKind {
    using value_type = const value::Value*;
    static constexpr bool kOptional = true;
    RequestStatus read_tree(const value::Value& object, std::string_view key, value_type& out) const {
        const value::Value* v = object.find(key);
        out = v != nullptr && v->is_array() ? v : nullptr;
        return support::Unit{};
    }
};

// A string when the member is one, else none, never refused: for a member only compared
// with what the service holds.
template <bool Optional = false>
struct RequestTextIfStringKind {
    using value_type = std::optional<std::string_view>;
    static constexpr bool kOptional = Optional;
    RequestStatus read_tree(const value::Value& object, std::string_view key, value_type& out) const {
        out = find_str(object, key);
        return support::Unit{};
    }
};

// Whether the member is the boolean `literal` (`unless`: whether it is not), never refused.
template <bool Optional = false>
struct RequestIsKind {
    using value_type = bool;
    static constexpr bool kOptional = Optional;
    bool literal = true;
    bool unless = false;
    RequestStatus read_tree(const value::Value& object, std::string_view key, bool& out) const {
        const value::Value* v = object.find(key);
        out = (v != nullptr && v->is_bool() && v->as_bool() == literal) != unless;
        return support::Unit{};
    }
};

// A count when the member is there at all (null included): none when absent, else a
// non-negative integer of at most 64 bits or "missing count <key>".
struct RequestCountIfPresentKind {
    using value_type = std::optional<std::uint64_t>;
    static constexpr bool kOptional = true;
    RequestStatus read_tree(const value::Value& object, std::string_view key, value_type& out) const {
        if (object.find(key) == nullptr) return support::Unit{};
        out = RZ_TRY(read_required_count(object, key));
        return support::Unit{};
    }
};

namespace detail {
// What an absent member object is read from: a value with no members.
inline const value::Value& no_members() {
    static const value::Value kNone;
    return kNone;
}
}  // namespace detail

// A member object read by its own table, its members' refusals kept in it. An absent one
// is read as an object without members, so each of its members is refused as absent; and
// with `missing` given, the member itself is refused too (for the step that checks it
// before its members). A record that keeps its document keeps none for an absent member.
template <class Spec>
struct RequestWithinKind {
    using value_type = typename Spec::value_type;
    static constexpr bool kOptional = false;
    const Spec* spec;
    std::optional<RequestMissing> missing;
    RequestStatus read_tree(const value::Value& object, std::string_view key, value_type& out) const {
        const value::Value* v = object.find(key);
        codec::read_tree_into(v != nullptr ? *v : detail::no_members(), *spec, out);
        if (v != nullptr) return support::Unit{};
        if constexpr (requires { out.document; }) out.document = nullptr;
        if (missing) return (*missing)();
        return support::Unit{};
    }
};
template <class Spec>
constexpr RequestWithinKind<Spec> request_within(const Spec& spec) { return RequestWithinKind<Spec>{&spec, std::nullopt}; }
template <class Spec>
constexpr RequestWithinKind<Spec> request_within(const Spec& spec, RequestMissing missing) {
    return RequestWithinKind<Spec>{&spec, missing};
}

// An array member whose elements are each read by their table, each keeping its refusals;
// none when the member is absent or no array, which `Required` refuses with `missing`.
template <class Spec, bool Required = false>
struct RequestEachKind {
    using value_type = std::vector<typename Spec::value_type>;
    static constexpr bool kOptional = !Required;
    const Spec* spec;
    RequestMissing missing{};
    RequestStatus read_tree(const value::Value& object, std::string_view key, value_type& out) const {
        out.clear();
        const value::Value* v = object.find(key);
        if (v == nullptr || !v->is_array()) {
            if constexpr (Required) return missing();
            return support::Unit{};
        }
        out.reserve(v->as_array().size());
        for (const value::Value& element : v->as_array()) codec::read_tree_into(element, *spec, out.emplace_back());
        return support::Unit{};
    }
};
template <class Spec>
constexpr RequestEachKind<Spec> request_each(const Spec& spec) { return RequestEachKind<Spec>{&spec, {}}; }
template <class Spec>
constexpr RequestEachKind<Spec, true> request_each(const Spec& spec, RequestMissing missing) {
    return RequestEachKind<Spec, true>{&spec, missing};
}

// A part read by a table of the older request-field reader (the shared view and
// membership parts), its members holding their own errors: the part's own table reads it
// from the request, `key` naming the member it reads (or, for a part whose members stand in
// the request itself, the first of them). Always there once read; optional only because
// such a part has no value before it is read.
template <class K>
struct RequestPartKind {
    using value_type = std::optional<typename K::value_type>;
    static constexpr bool kOptional = false;
    K kind;
    RequestStatus read_tree(const value::Value& object, std::string_view key, value_type& out) const {
        out.emplace(kind.read(object, key));
        return support::Unit{};
    }
};
template <class K>
constexpr RequestPartKind<K> request_part(K kind) { return RequestPartKind<K>{kind}; }

inline constexpr RequestMemberKind<> request_member{};
inline constexpr RequestCountIfPresentKind request_count_if_present{};
inline constexpr RequestArrayIfGivenKind request_array_if_given{};
inline constexpr RequestTextIfStringKind<> request_text_if_string{};
inline constexpr RequestIsKind<> request_is_true{true, false};

}  // namespace rz::core::snapshot_budget
