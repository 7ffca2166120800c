// A request of the snapshot protocol as a record with a field table: each member is
// declared once as (key, member, kind) and read from the request document by the one
// reader below, in table order. A request that passed the protocol's schema may still
// come from a caller inside the program, so no member is trusted: each holds its value,
// or the error its kind gives for it, which the handler answers with at the step that
// needs the member; the order in which checks fail stays the handler's.
//
// To declare a request: an aggregate of its members (deriving from RequestDocument first
// when it keeps the document, which must outlive it), one table after it,
//     inline constexpr auto kThing = fields::request_record<Thing>("Thing",
//         fields::field("key", &Thing::member, fields::text), ...);
// naming every member in declaration order, and read it with read_request(kThing, document).
// A kind this file lacks is one struct with `value_type` and `read` beside the others.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/snapshot/budget/errors.hpp"
#include "core/snapshot/budget/limits.hpp"
#include "core/snapshot/budget/request_kinds.hpp"
#include "core/status/error.hpp"
#include "core/support/assert.hpp"
#include "core/support/field.hpp"
#include "core/value/value.hpp"

namespace rz::core::snapshot_budget::fields {

// The document a request record was read from, for what travels on whole (a stored
// continuation, a projection, a measured size).
struct RequestDocument {
    const value::Value& document;
};

// What an absent member reads as: a value with no members (it outlives every record).
inline const value::Value& absent_object() {
    static const value::Value kAbsent;
    return kAbsent;
}

// ---- Kinds ----
// A kind reads the member `key` of an object into its value_type. Any value can be the
// object: one that is not an object has no members, so an absent parent reads as absent
// members.

// A string, borrowed from the document; else "missing string <key>".
struct TextKind {
    using value_type = status::Result<std::string_view>;
    value_type read(const value::Value& object, std::string_view key) const { return read_required_str(object, key); }
};

// The same, copied, for records that also carry texts the service made itself.
struct OwnedTextKind {
    using value_type = status::Result<std::string>;
    value_type read(const value::Value& object, std::string_view key) const {
        status::Result<std::string_view> text = read_required_str(object, key);
        if (!text) return std::move(text).error();
        return std::string(*text);
    }
};

// A string when the member is one, else none.
struct TextIfPresentKind {
    using value_type = std::optional<std::string_view>;
    value_type read(const value::Value& object, std::string_view key) const { return find_str(object, key); }
};

// A string when the member is one, else the empty text; borrowed, or copied.
struct TextOrEmptyKind {
    using value_type = std::string_view;
    value_type read(const value::Value& object, std::string_view key) const {
        return find_str(object, key).value_or(std::string_view());
    }
};
struct OwnedTextOrEmptyKind {
    using value_type = std::string;
    value_type read(const value::Value& object, std::string_view key) const {
        return std::string(find_str(object, key).value_or(std::string_view()));
    }
};

// A non-negative integer of at most 64 bits; else "missing count <key>".
struct CountKind {
    using value_type = status::Result<std::uint64_t>;
    value_type read(const value::Value& object, std::string_view key) const { return read_required_count(object, key); }
};

// The member as it stands in the document, null when absent.
struct MemberKind {
    using value_type = const value::Value*;
    value_type read(const value::Value& object, std::string_view key) const { return object.find(key); }
};

// The member when it is an array, else null.
struct ArrayKind {
    using value_type = const value::Value*;
    value_type read(const value::Value& object, std::string_view key) const {
        const value::Value* v = object.find(key);
        return v != nullptr && v->is_array() ? v : nullptr;
    }
};

// The object itself (its key unused), null when the object is an absent member: for a
// record read from a member, whether that member was there.
struct SelfKind {
    using value_type = const value::Value*;
    value_type read(const value::Value& object, std::string_view) const {
        return &object == &absent_object() ? nullptr : &object;
    }
};

// A copy of the member, none when absent, for records the service also fills itself.
struct CopyKind {
    using value_type = std::optional<value::Value>;
    value_type read(const value::Value& object, std::string_view key) const {
        const value::Value* v = object.find(key);
        return v ? value_type(*v) : std::nullopt;
    }
};

// A copy of the member, or the fixed text `missing_text` (invalid_request) when it is
// absent or not an array, for records the service also fills itself.
struct CopiedArrayKind {
    using value_type = status::Result<value::Value>;
    std::string_view missing_text;
    value_type read(const value::Value& object, std::string_view key) const {
        const value::Value* v = object.find(key);
        if (v != nullptr && v->is_array()) return *v;
        return invalid_request_error(missing_text);
    }
};

// The member, or the error of its absence: `missing()`, or the fixed text `missing_text`
// (invalid_request). `array`: a member that is not an array counts as absent. `self`: the
// object itself (key unused), absent when it is an absent member.
struct PresentKind {
    using value_type = status::Result<const value::Value*>;
    status::Error (*missing)() = nullptr;
    std::string_view missing_text;
    bool array = false;
    bool self = false;
    value_type read(const value::Value& object, std::string_view key) const {
        const value::Value* v = self ? (&object == &absent_object() ? nullptr : &object) : object.find(key);
        if (v != nullptr && (!array || v->is_array())) return v;
        return missing != nullptr ? missing() : invalid_request_error(missing_text);
    }
};

// Whether the member is given as anything but null.
struct GivenKind {
    using value_type = bool;
    value_type read(const value::Value& object, std::string_view key) const {
        const value::Value* v = object.find(key);
        return v != nullptr && !v->is_null();
    }
};

// Whether the member is the boolean `literal` (or, `unless`, whether it is not).
struct IsKind {
    using value_type = bool;
    bool literal;
    bool unless = false;
    value_type read(const value::Value& object, std::string_view key) const {
        const value::Value* v = object.find(key);
        return (v != nullptr && v->is_bool() && v->as_bool() == literal) != unless;
    }
};

// The `limits` object with the `deadline_unix_ms` beside it (read_request_limits).
struct LimitsKind {
    using value_type = status::Result<Limits>;
    value_type read(const value::Value& object, std::string_view) const { return read_request_limits(object); }
};

// A value of a reader of the member's own (one whose rule is its own, such as a bound
// checked with the type).
template <class T, T (*Read)(const value::Value& object, std::string_view key)>
struct ReadWithKind {
    using value_type = T;
    value_type read(const value::Value& object, std::string_view key) const { return Read(object, key); }
};

inline constexpr TextKind text{};
inline constexpr OwnedTextKind owned_text{};
inline constexpr TextIfPresentKind text_if_present{};
inline constexpr TextOrEmptyKind text_or_empty{};
inline constexpr OwnedTextOrEmptyKind owned_text_or_empty{};
inline constexpr SelfKind self{};
inline constexpr CountKind count{};
inline constexpr MemberKind member{};
inline constexpr ArrayKind array{};
inline constexpr CopyKind copy{};
inline constexpr GivenKind given{};
inline constexpr LimitsKind limits{};
constexpr CopiedArrayKind copied_array(std::string_view missing) { return CopiedArrayKind{missing}; }
constexpr PresentKind present(status::Error (*missing)()) { return PresentKind{missing, {}, false, false}; }
constexpr PresentKind present(std::string_view missing) { return PresentKind{nullptr, missing, false, false}; }
constexpr PresentKind present_array(std::string_view missing) { return PresentKind{nullptr, missing, true, false}; }
constexpr PresentKind present_array(status::Error (*missing)()) { return PresentKind{missing, {}, true, false}; }
constexpr PresentKind present_self(std::string_view missing) { return PresentKind{nullptr, missing, false, true}; }
constexpr IsKind is(bool literal) { return IsKind{literal, false}; }
constexpr IsKind is_not(bool literal) { return IsKind{literal, true}; }
template <class T, T (*Read)(const value::Value&, std::string_view)>
inline constexpr ReadWithKind<T, Read> read_with{};

// ---- Records ----

using support::Field;
using support::field;

template <class T, class... Fs>
struct RequestRecord {
    using value_type = T;
    std::string_view name;  // the request schema's title of the shape
    std::tuple<Fs...> fields;
};

namespace detail {

// Converts to any member type: a record accepting one more of these than its table has
// fields has a member the table leaves out.
struct AnyMember {
    template <class U>
    operator U() const;  // NOLINT(google-explicit-constructor)
};
template <class T, std::size_t... I>
constexpr bool takes_initialisers(std::index_sequence<I...>) {
    return requires { T{(static_cast<void>(I), AnyMember{})...}; };
}

}  // namespace detail

// The record `name` of T, its fields in T's declaration order (after the document).
template <class T, class... Fs>
constexpr RequestRecord<T, Fs...> request_record(std::string_view name, Fs... fields) {
    static_assert(std::is_aggregate_v<T>, "a request record is an aggregate of its members");
    constexpr std::size_t kInitialisers = sizeof...(Fs) + (std::is_base_of_v<RequestDocument, T> ? 1 : 0);
    static_assert(!detail::takes_initialisers<T>(std::make_index_sequence<kInitialisers + 1>{}),
                  "a request table names every member of its record");
    return RequestRecord<T, Fs...>{name, std::tuple<Fs...>{fields...}};
}

// Reads `object` by the table: every member in table order.
template <class T, class... Fs>
T read_request(const RequestRecord<T, Fs...>& spec, const value::Value& object) {
    T out = std::apply(
        [&](const auto&... f) {
            if constexpr (std::is_base_of_v<RequestDocument, T>) return T{{object}, f.kind.read(object, f.key)...};
            else return T{f.kind.read(object, f.key)...};
        },
        spec.fields);
    // Members are initialised by position: the table's member pointers must name them in order.
    const char* last = nullptr;
    const auto in_order = [&](const char* at) {
        RZ_ASSERT(last == nullptr || last < at, "a request table names its record's members in declaration order");
        last = at;
    };
    std::apply([&](const auto&... f) { (in_order(reinterpret_cast<const char*>(&(out.*(f.member)))), ...); },
               spec.fields);
    return out;
}

// A part whose table is a codec record read from trees (request_kinds.hpp), read whole
// from `object`: the records still declared here nest such parts.
template <class Spec>
typename Spec::value_type read_part(const Spec& spec, const value::Value& object) {
    if constexpr (requires { Spec::kFieldCount; }) {
        typename Spec::value_type out{};
        codec::read_tree_into(&object == &absent_object() ? request_absent_object() : object, spec, out);
        return out;
    } else {
        return read_request(spec, object);
    }
}

// A member that is itself an object read by its own table (an absent one reads as an
// object without members).
template <class Spec>
struct NestedKind {
    using value_type = typename Spec::value_type;
    const Spec* spec;
    value_type read(const value::Value& object, std::string_view key) const {
        const value::Value* v = object.find(key);
        return read_part(*spec, v ? *v : absent_object());
    }
};

// An array member whose elements are each read by their table (none when the member is
// absent or not an array).
template <class Spec>
struct EachKind {
    using value_type = std::vector<typename Spec::value_type>;
    const Spec* spec;
    value_type read(const value::Value& object, std::string_view key) const {
        value_type out;
        const value::Value* v = object.find(key);
        if (v == nullptr || !v->is_array()) return out;
        out.reserve(v->as_array().size());
        for (const value::Value& element : v->as_array()) out.push_back(read_request(*spec, element));
        return out;
    }
};

// The same object read by another table too (a part several requests share); key unused.
template <class Spec>
struct WholeKind {
    using value_type = typename Spec::value_type;
    const Spec* spec;
    value_type read(const value::Value& object, std::string_view) const { return read_part(*spec, object); }
};

// A member of the object member `parent`, read by `kind` (an absent parent has no members),
// for records that keep such members beside their own.
template <class K>
struct WithinKind {
    using value_type = typename K::value_type;
    std::string_view parent;
    K kind;
    value_type read(const value::Value& object, std::string_view key) const {
        const value::Value* v = object.find(parent);
        return kind.read(v ? *v : absent_object(), key);
    }
};

template <class Spec>
constexpr NestedKind<Spec> nested(const Spec& spec) { return NestedKind<Spec>{&spec}; }
template <class Spec>
constexpr WholeKind<Spec> whole(const Spec& spec) { return WholeKind<Spec>{&spec}; }
template <class K>
constexpr WithinKind<K> within(std::string_view parent, K kind) { return WithinKind<K>{parent, kind}; }
template <class Spec>
constexpr EachKind<Spec> each(const Spec& spec) { return EachKind<Spec>{&spec}; }

// A member a record holds by value, or its error, as a pointer into the record (which
// must outlive it).
template <class T>
status::Result<const T*> held(const status::Result<T>& member) {
    if (!member) return member.error();
    return &member.value();
}

// A record read where a document is handed over: implicit from the document, so that a
// request handed to a handler (or a stored one handed back on resume) is read by its
// table there, once.
template <const auto& Spec>
struct ReadRequest : std::remove_cvref_t<decltype(Spec)>::value_type {
    using Members = typename std::remove_cvref_t<decltype(Spec)>::value_type;
    ReadRequest(const value::Value& document) : Members(read_request(Spec, document)) {}  // NOLINT(google-explicit-constructor)
    // The members already read as part of another record.
    ReadRequest(Members members) : Members(std::move(members)) {}  // NOLINT(google-explicit-constructor)
};

}  // namespace rz::core::snapshot_budget::fields
