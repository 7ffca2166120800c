// The kinds of a request's members, as codec kinds read from the request's tree: each
// reads its member out of the request object and refuses it with the protocol's uniform
// text (invalid_request), which the record keeps for the step that needs the member.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/codec/record.hpp"
#include "core/snapshot/budget/errors.hpp"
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

// The `limits` object with the `deadline_unix_ms` beside it, read from the request itself
// (read_request_limits), or from a validated scope document (`validated`:
// read_validated_limits).
struct RequestLimitsKind {
    using value_type = Limits;
    static constexpr bool kOptional = false;
    bool validated = false;
    RequestStatus read_tree(const value::Value& object, std::string_view, Limits& out) const {
        out = RZ_TRY(validated ? read_validated_limits(object) : read_request_limits(object));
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

// ---- The kinds the requests' tables read their members with ----
// A lenient kind (kLenient) never refuses: it reads a member the handler takes as it finds
// it (an echoed id, a member a later step checks itself), whatever the schema requires of
// it.

// What an absent member reads as: a value without members (it outlives every record), so
// a part read from a member that is not there reads as absent members.
inline const value::Value& request_absent_object() {
    static const value::Value kAbsent;
    return kAbsent;
}

// What a member's absence is answered with: the error `make` gives, else the fixed text
// `text` (invalid_request).
struct RequestMissing {
    status::Error (*make)() = nullptr;
    std::string_view text;
    status::Error operator()() const { return make != nullptr ? make() : invalid_request_error(text); }
};
constexpr RequestMissing missing_as(status::Error (*make)()) { return RequestMissing{make, {}}; }
constexpr RequestMissing missing_as(std::string_view text) { return RequestMissing{nullptr, text}; }

// A string when the member is one, else the empty text: borrowed (`request_text_or_empty`),
// or copied for records the service also fills itself (`request_owned_text_or_empty`).
template <class T>
struct RequestTextOrEmptyKind {
    using value_type = T;
    static constexpr bool kOptional = true;
    static constexpr bool kLenient = true;
    RequestStatus read_tree(const value::Value& object, std::string_view key, T& out) const {
        out = T(find_str(object, key).value_or(std::string_view()));
        return support::Unit{};
    }
};

// A string when the member is one, else none: for a member only compared with what the
// service holds, or one a later step checks.
struct RequestTextIfStringKind {
    using value_type = std::optional<std::string_view>;
    static constexpr bool kOptional = true;
    static constexpr bool kLenient = true;
    RequestStatus read_tree(const value::Value& object, std::string_view key, value_type& out) const {
        out = find_str(object, key);
        return support::Unit{};
    }
};

// A string copied, for records the service also fills itself; else "missing string <key>".
struct RequestOwnedTextKind {
    using value_type = std::string;
    static constexpr bool kOptional = false;
    RequestStatus read_tree(const value::Value& object, std::string_view key, std::string& out) const {
        out = std::string(RZ_TRY(read_required_str(object, key)));
        return support::Unit{};
    }
};

// A non-negative integer of at most 64 bits when the member is one, else none.
struct RequestCountIfCountKind {
    using value_type = std::optional<std::uint64_t>;
    static constexpr bool kOptional = true;
    static constexpr bool kLenient = true;
    RequestStatus read_tree(const value::Value& object, std::string_view key, value_type& out) const {
        if (status::Result<std::uint64_t> count = read_required_count(object, key); count.ok()) out = *count;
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

// The member as it stands in the request, null when absent: the handler answers for it.
struct RequestMemberKind {
    using value_type = const value::Value*;
    static constexpr bool kOptional = true;
    static constexpr bool kLenient = true;
    RequestStatus read_tree(const value::Value& object, std::string_view key, value_type& out) const {
        out = object.find(key);
        return support::Unit{};
    }
};

// A copy of the member, none when absent, for records the service also fills itself.
struct RequestCopyKind {
    using value_type = std::optional<value::Value>;
    static constexpr bool kOptional = true;
    static constexpr bool kLenient = true;
    RequestStatus read_tree(const value::Value& object, std::string_view key, value_type& out) const {
        if (const value::Value* v = object.find(key)) out = *v;
        return support::Unit{};
    }
};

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

// A copy of the member, which must be an array, for records the service also fills
// itself; else the error `missing` gives.
struct RequestCopiedArrayKind {
    using value_type = value::Value;
    static constexpr bool kOptional = false;
    RequestMissing missing;
    RequestStatus read_tree(const value::Value& object, std::string_view key, value::Value& out) const {
        const value::Value* v = object.find(key);
        if (v == nullptr || !v->is_array()) return missing();
        out = *v;
        return support::Unit{};
    }
};
constexpr RequestCopiedArrayKind request_copied_array(RequestMissing missing) { return RequestCopiedArrayKind{missing}; }

// The member when it is an array, else null.
struct RequestArrayIfGivenKind {
    using value_type = const value::Value*;
    static constexpr bool kOptional = true;
    static constexpr bool kLenient = true;
    RequestStatus read_tree(const value::Value& object, std::string_view key, value_type& out) const {
        const value::Value* v = object.find(key);
        out = v != nullptr && v->is_array() ? v : nullptr;
        return support::Unit{};
    }
};

// The object a record is read from (its key unused): the whole request where it travels
// on whole (`request_document`), or a part read from a member, which `request_present_self`
// refuses with `missing` when that member was absent.
struct RequestSelfKind {
    using value_type = const value::Value*;
    static constexpr bool kOptional = true;
    static constexpr bool kSelf = true;
    std::optional<RequestMissing> missing;
    RequestStatus read_tree(const value::Value& object, std::string_view, value_type& out) const {
        if (&object == &request_absent_object()) {
            if (missing) return (*missing)();
            return support::Unit{};
        }
        out = &object;
        return support::Unit{};
    }
};
constexpr RequestSelfKind request_present_self(RequestMissing missing) { return RequestSelfKind{missing}; }

// Whether the member is the boolean `literal` (`unless`: whether it is not).
struct RequestIsKind {
    using value_type = bool;
    static constexpr bool kOptional = true;
    static constexpr bool kLenient = true;
    bool literal = true;
    bool unless = false;
    RequestStatus read_tree(const value::Value& object, std::string_view key, bool& out) const {
        const value::Value* v = object.find(key);
        out = (v != nullptr && v->is_bool() && v->as_bool() == literal) != unless;
        return support::Unit{};
    }
};
constexpr RequestIsKind request_is(bool literal) { return RequestIsKind{literal, false}; }
constexpr RequestIsKind request_is_not(bool literal) { return RequestIsKind{literal, true}; }

// A member by a reader of its own whose rule is the member's (a bound checked with the
// type): `Read` gives the value or the member's refusal. An absent member is no refusal,
// unless `Optional` is false: a reader that refuses an absent member too (the projection's
// "missing <key>") reads a required one (`request_read_required`).
template <class T, status::Result<T> (*Read)(const value::Value& object, std::string_view key), bool Optional = true>
struct RequestReadKind {
    using value_type = T;
    static constexpr bool kOptional = Optional;
    RequestStatus read_tree(const value::Value& object, std::string_view key, T& out) const {
        out = RZ_TRY(Read(object, key));
        return support::Unit{};
    }
};
template <class T, status::Result<T> (*Read)(const value::Value&, std::string_view)>
inline constexpr RequestReadKind<T, Read> request_read{};
template <class T, status::Result<T> (*Read)(const value::Value&, std::string_view)>
inline constexpr RequestReadKind<T, Read, false> request_read_required{};

// A member of the object member `parent`, read by `kind` (an absent parent has no members).
template <class K>
struct RequestWithinKind {
    using value_type = typename K::value_type;
    static constexpr bool kOptional = K::kOptional;
    static constexpr bool kLenient = true;
    std::string_view parent;
    K kind;
    RequestStatus read_tree(const value::Value& object, std::string_view key, value_type& out) const {
        const value::Value* v = object.find(parent);
        return kind.read_tree(v ? *v : request_absent_object(), key, out);
    }
};
template <class K>
constexpr RequestWithinKind<K> request_within(std::string_view parent, K kind) {
    return RequestWithinKind<K>{parent, kind};
}

// A member object read by its own table, its members' refusals kept in it. An absent one
// is read as an object without members, so each of its members is refused as absent; and
// with `missing` given, the member itself is refused too (for the step that checks it
// before its members). A record that keeps its document keeps none for an absent member.
template <class Spec>
struct RequestNestedKind {
    using value_type = typename Spec::value_type;
    static constexpr bool kOptional = false;
    const Spec* spec;
    std::optional<RequestMissing> missing;
    RequestStatus read_tree(const value::Value& object, std::string_view key, value_type& out) const {
        const value::Value* v = object.find(key);
        codec::read_tree_into(v != nullptr ? *v : request_absent_object(), *spec, out);
        if (v != nullptr) return support::Unit{};
        if constexpr (requires { out.document; }) out.document = nullptr;
        if (missing) return (*missing)();
        return support::Unit{};
    }
};
template <class Spec>
constexpr RequestNestedKind<Spec> request_nested(const Spec& spec) { return RequestNestedKind<Spec>{&spec, std::nullopt}; }
template <class Spec>
constexpr RequestNestedKind<Spec> request_nested(const Spec& spec, RequestMissing missing) {
    return RequestNestedKind<Spec>{&spec, missing};
}

// The object a record is read from, read by another table too, its key unused: for a
// part whose members stand in the request itself beside the request's own (`request_whole`).
template <class Spec>
struct RequestWholeKind {
    using value_type = typename Spec::value_type;
    static constexpr bool kOptional = true;
    static constexpr bool kSelf = true;
    const Spec* spec;
    RequestStatus read_tree(const value::Value& object, std::string_view, value_type& out) const {
        codec::read_tree_into(object, *spec, out);
        return support::Unit{};
    }
};
template <class Spec>
constexpr RequestWholeKind<Spec> request_whole(const Spec& spec) { return RequestWholeKind<Spec>{&spec}; }

// The elements of an array member, or the member's refusal (a reader with texts of its own
// for an absent member and for one that is no array).
using RequestElementsReader = status::Result<std::span<const value::Value>> (*)(const value::Value& object,
                                                                                 std::string_view key);

// An array member whose elements are each read by their table, each keeping its refusals;
// none when the member is absent or no array, which `Required` refuses with `missing`, or
// with the refusal `elements` gives where it is given.
template <class Spec, bool Required = false>
struct RequestEachKind {
    using value_type = std::vector<typename Spec::value_type>;
    static constexpr bool kOptional = !Required;
    const Spec* spec;
    RequestMissing missing{};
    RequestElementsReader elements = nullptr;
    RequestStatus read_tree(const value::Value& object, std::string_view key, value_type& out) const {
        out.clear();
        std::span<const value::Value> read;
        if (elements != nullptr) {
            read = RZ_TRY(elements(object, key));
        } else {
            const value::Value* v = object.find(key);
            if (v == nullptr || !v->is_array()) {
                if constexpr (Required) return missing();
                return support::Unit{};
            }
            read = v->as_array();
        }
        out.reserve(read.size());
        for (const value::Value& element : read) codec::read_tree_into(element, *spec, out.emplace_back());
        return support::Unit{};
    }
};
template <class Spec>
constexpr RequestEachKind<Spec> request_each(const Spec& spec) { return RequestEachKind<Spec>{&spec, {}}; }
template <class Spec>
constexpr RequestEachKind<Spec, true> request_each(const Spec& spec, RequestMissing missing) {
    return RequestEachKind<Spec, true>{&spec, missing};
}
template <class Spec>
constexpr RequestEachKind<Spec, true> request_each(const Spec& spec, RequestElementsReader elements) {
    return RequestEachKind<Spec, true>{&spec, {}, elements};
}

inline constexpr RequestTextKind request_text{};
inline constexpr RequestTextIfGivenKind request_text_if_given{};
inline constexpr RequestCountKind request_count{};
inline constexpr RequestLimitsKind request_limits{};
inline constexpr RequestLimitsKind validated_limits{true};
inline constexpr RequestTextOrEmptyKind<std::string_view> request_text_or_empty{};
inline constexpr RequestTextOrEmptyKind<std::string> request_owned_text_or_empty{};
inline constexpr RequestTextIfStringKind request_text_if_string{};
inline constexpr RequestOwnedTextKind request_owned_text{};
inline constexpr RequestCountIfCountKind request_count_if_count{};
inline constexpr RequestCountIfPresentKind request_count_if_present{};
inline constexpr RequestMemberKind request_member{};
inline constexpr RequestCopyKind request_copy{};
inline constexpr RequestArrayIfGivenKind request_array_if_given{};
inline constexpr RequestSelfKind request_document{};

// The limits document a snapshot scope is borrowed under, once the `scope_limits` schema
// passed it (read_scope_limits).
struct ScopeLimitsMembers : codec::TreeRecord<status::Error> {
    Limits limits;
};
inline constexpr auto kScopeLimits = codec::record<ScopeLimitsMembers>(
    "ScopeLimits", kRequestFamily, codec::field("limits", &ScopeLimitsMembers::limits, validated_limits));

}  // namespace rz::core::snapshot_budget
