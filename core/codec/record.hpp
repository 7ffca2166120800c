// The record layer: a stored record is declared once as a field table (key, member, value
// kind) and read by the one object-form / array-form reader and written by the one member
// writer; variant values are declared as tables of cases. Families fix the few behaviours
// in which the record families of the system differ.
//
// To add a record: declare its struct of owned members and one table,
//     inline constexpr auto kThing = codec::record<Thing>("Thing", family,
//         codec::field("key", &Thing::member, kind), ...);
// with the family that fixes its strictness (its owner's strict family rejects unknown
// keys, kCheckpointFamily skips them). `read_document(text, kThing)` reads a whole stored text,
// `read_record(reader, kThing)` one at the reader's position (object or array form),
// `write_record(sink, kThing, value)` writes it over any sink, and the same call over the
// counting sink measures it; `nested(kThing)` and `list(...)` make it a field of another.
// When a writer must not copy what it writes, declare a view struct of borrowed members
// and make its table from the record's: `view_of<ThingView>(kThing, &ThingView::key, ...)`
// (`through(member, nested view)` for a nested record); `write_view` then writes exactly
// the record's bytes. Write no loop of keys by hand: a kind this file lacks is one struct
// with `read` and `write` beside the others.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/codec/reader.hpp"
#include "core/codec/writer.hpp"
#include "core/support/assert.hpp"
#include "core/support/field.hpp"
#include "core/support/timestamp.hpp"
#include "core/value/value.hpp"

namespace rz::core::codec {

// ---- Families ----

enum class UnknownKeys : std::uint8_t {
    reject,  // fail at the key, before its value is looked at
    skip,    // read over the value and drop it
};

// Where the record faults (unknown, repeated and missing keys, short arrays) are placed.
enum class FaultPlacement : std::uint8_t {
    // The record first tries to close (blanks skipped, one byte stepped over), so a key
    // fault lands on the byte after the key (its ':') and a missing key on the '}'.
    after_close_attempt,
    // On the last byte read: the key's closing quote, the byte before the '}' or ']'.
    at_last_consumed,
};

// What a ',' directly before the ']' of a typed list gives.
enum class ListTrailingComma : std::uint8_t {
    element_reader,  // the ']' goes to the element reader: "Invalid JSON value"
    comma_message,   // "JSON has a comma after the last value in an array or object"
};

struct Family {
    UnknownKeys unknown_keys;
    FaultPlacement record_faults;
    ListTrailingComma list_trailing_comma;
};

// The stored entry model, its system and attachment details, and the tool-call records.
inline constexpr Family kStoredModelFamily{UnknownKeys::reject, FaultPlacement::after_close_attempt,
                                           ListTrailingComma::element_reader};
// The scan-checkpoint and prepared-facts records (lenient).
inline constexpr Family kCheckpointFamily{UnknownKeys::skip, FaultPlacement::at_last_consumed,
                                          ListTrailingComma::comma_message};

namespace detail {
inline support::Error record_fault(PullReader& r, const Family& f, std::string message) {
    return f.record_faults == FaultPlacement::after_close_attempt ? r.fault_after_close_attempt(message)
                                                                 : r.fault(message);
}
}  // namespace detail

// ---- Value kinds ----
// A kind reads one JSON value into its value_type and writes it back. `kOptional` kinds
// take null (and a missing key) as absent; every other kind is required.

struct TextKind {
    using value_type = std::string;
    static constexpr bool kOptional = false;
    support::Status<> read(PullReader& r, const Family&, std::string& out) const {
        const std::string_view s = RZ_TRY(r.read_string_value());
        out.assign(s);
        return support::Unit{};
    }
    template <support::JsonOutput W>
    support::WriteStatus write(W& w, const std::string& v) const { return write_str(w, v); }
};

struct BoolKind {
    using value_type = bool;
    static constexpr bool kOptional = false;
    support::Status<> read(PullReader& r, const Family&, bool& out) const {
        out = RZ_TRY(r.read_bool());
        return support::Unit{};
    }
    template <support::JsonOutput W>
    support::WriteStatus write(W& w, bool v) const { return write_bool(w, v); }
};

struct I64Kind {
    using value_type = std::int64_t;
    static constexpr bool kOptional = false;
    support::Status<> read(PullReader& r, const Family&, std::int64_t& out) const {
        out = RZ_TRY(r.read_i64(kI64));
        return support::Unit{};
    }
    template <support::JsonOutput W>
    support::WriteStatus write(W& w, std::int64_t v) const { return support::write_json_i64(w, v); }
};

// Unsigned integers; `type` gives the range and the word of the messages.
template <class T>
struct UnsignedKind {
    using value_type = T;
    static constexpr bool kOptional = false;
    const IntegerType* type;
    support::Status<> read(PullReader& r, const Family&, T& out) const {
        out = static_cast<T>(RZ_TRY(r.read_unsigned(*type)));
        return support::Unit{};
    }
    template <support::JsonOutput W>
    support::WriteStatus write(W& w, T v) const { return support::write_json_u64(w, static_cast<std::uint64_t>(v)); }
};

// Any JSON value, null included, kept whole as a value tree with numbers as their text.
struct RawKind {
    using value_type = value::Value;
    static constexpr bool kOptional = false;
    support::Status<> read(PullReader& r, const Family&, value::Value& out) const {
        out = RZ_TRY(r.read_value());
        return support::Unit{};
    }
    template <support::JsonOutput W>
    support::WriteStatus write(W& w, const value::Value& v) const { return value::write_json_value(w, v); }
};

inline constexpr std::string_view kTimestampExpectation = "an RFC 3339 formatted date and time string";

// A date-time string, read by the relaxed RFC 3339 reader; a text that does not parse fails
// with the reader's message where the string ends.
struct TimestampKind {
    using value_type = support::Timestamp;
    static constexpr bool kOptional = false;
    support::Status<> read(PullReader& r, const Family&, support::Timestamp& out) const {
        if (r.peek_nonblank() != '"') return r.invalid_type(kTimestampExpectation);
        const std::string_view s = RZ_TRY(r.read_str());
        auto ts = support::parse_rfc3339_relaxed(s);
        if (!ts.ok()) return r.fault(support::timestamp_error_text(ts.error()));
        out = *ts;
        return support::Unit{};
    }
    template <support::JsonOutput W>
    support::WriteStatus write(W& w, const support::Timestamp& v) const { return write_timestamp(w, v); }
};

// A member that is always the same text (the `kind` of a reply, say): it holds nothing,
// is written as its text and read only as exactly that text.
struct Fixed {
    bool operator==(const Fixed&) const = default;
};
struct FixedTextKind {
    using value_type = Fixed;
    static constexpr bool kOptional = false;
    std::string_view text;
    support::Status<> read(PullReader& r, const Family&, Fixed&) const {
        const std::string_view s = RZ_TRY(r.read_string_value());
        if (s != text) return r.fault(std::string("expected `").append(text).append("`"));
        return support::Unit{};
    }
    template <support::JsonOutput W>
    support::WriteStatus write(W& w, const Fixed&) const { return write_str(w, text); }
    value::Value to_value(const Fixed&) const { return value::Value::string(text); }
};

template <class K>
struct OptionalKind {
    using value_type = std::optional<typename K::value_type>;
    static constexpr bool kOptional = true;
    K inner;
    support::Status<> read(PullReader& r, const Family& f, value_type& out) const {
        if (RZ_TRY(r.read_null_if_present())) {
            out.reset();
            return support::Unit{};
        }
        out.emplace();
        return inner.read(r, f, *out);
    }
    template <support::JsonOutput W>
    support::WriteStatus write(W& w, const value_type& v) const {
        if (!v) return write_null(w);
        return inner.write(w, *v);
    }
};

template <class K>
struct ListKind {
    using value_type = std::vector<typename K::value_type>;
    static constexpr bool kOptional = false;
    K element;
    support::Status<> read(PullReader& r, const Family& f, value_type& out) const {
        out.clear();
        if (r.peek_nonblank() != '[') return r.invalid_type("a sequence");
        RZ_TRY(r.open_level());
        if (r.peek_nonblank() == ']') {
            r.bump();
            r.close_level();
            return support::Unit{};
        }
        for (;;) {
            out.emplace_back();
            RZ_TRY(element.read(r, f, out.back()));
            const int c = r.peek_nonblank();
            if (c == ',') {
                r.bump();
                if (f.list_trailing_comma == ListTrailingComma::comma_message && r.peek_nonblank() == ']') {
                    return r.fault_on_next(msg::kTrailingComma);
                }
                continue;
            }
            if (c == ']') break;
            return r.fault_on_next_or_eof(msg::kExpectedArrayCommaOrEnd);
        }
        r.bump();
        r.close_level();
        return support::Unit{};
    }
    template <support::JsonOutput W>
    support::WriteStatus write(W& w, const value_type& v) const {
        RZ_WRITE(w.write("["));
        bool first = true;
        for (const auto& e : v) {
            if (!first) RZ_WRITE(w.write(","));
            first = false;
            RZ_WRITE(element.write(w, e));
        }
        return w.write("]");
    }
};

// A JSON array of exactly two values.
template <class K1, class K2>
struct PairKind {
    using value_type = std::pair<typename K1::value_type, typename K2::value_type>;
    static constexpr bool kOptional = false;
    K1 first;
    K2 second;
    static constexpr std::string_view kExpectation = "a tuple of size 2";
    support::Status<> read(PullReader& r, const Family& f, value_type& out) const {
        if (r.peek_nonblank() != '[') return r.invalid_type(kExpectation);
        RZ_TRY(r.open_level());
        for (int i = 0; i < 2; ++i) {
            int c = r.peek_nonblank();
            if (c == ']') {
                return detail::record_fault(
                    r, f, std::string("invalid length ").append(i == 0 ? "0" : "1").append(", expected ").append(kExpectation));
            }
            if (c == -1) return r.fault(msg::kEof);
            if (i == 1) {
                if (c != ',') return r.fault_on_next(msg::kExpectedArrayCommaOrEnd);
                r.bump();
                if (f.list_trailing_comma == ListTrailingComma::comma_message && r.peek_nonblank() == ']') {
                    return r.fault_on_next(msg::kTrailingComma);
                }
                RZ_TRY(second.read(r, f, out.second));
            } else {
                RZ_TRY(first.read(r, f, out.first));
            }
        }
        if (r.peek_nonblank() != ']') return r.fault_on_next_or_eof(msg::kExpectedArrayCommaOrEnd);
        r.bump();
        r.close_level();
        return support::Unit{};
    }
    template <support::JsonOutput W>
    support::WriteStatus write(W& w, const value_type& v) const {
        RZ_WRITE(w.write("["));
        RZ_WRITE(first.write(w, v.first));
        RZ_WRITE(w.write(","));
        RZ_WRITE(second.write(w, v.second));
        return w.write("]");
    }
};

// A kind whose reading and writing are compiled once, in the unit of its table: its read,
// its write into a record buffer (the hot path of the writers above, kept as direct as the
// table's own writer) and its write over the two sinks every other writer reduces to
// (support::with_any_sink) are functions of that unit, so a record that holds it, written
// through any sink in any unit, compiles none of the kind's table again. For the large
// tables (the stored entry, its details, the tool call) that each unit would otherwise
// instantiate for each of its sinks.
template <class T>
struct OutOfLineKind {
    using value_type = T;
    static constexpr bool kOptional = false;
    support::Status<> (*read_into)(PullReader&, const Family&, T&);
    support::WriteStatus (*write_record)(support::LimitedJsonWriter<support::RecordBuffer>&, const T&);
    support::WriteStatus (*write_text)(support::LimitedJsonWriter<support::AnyBuffer>&, const T&);
    support::WriteStatus (*write_count)(support::LimitedJsonWriter<support::AnyCounter>&, const T&);

    support::Status<> read(PullReader& r, const Family& f, T& out) const { return read_into(r, f, out); }
    template <support::JsonOutput W>
    support::WriteStatus write(W& w, const T& v) const {
        if constexpr (std::is_same_v<W, support::LimitedJsonWriter<support::RecordBuffer>>) {
            return write_record(w, v);
        } else {
            return support::with_any_sink(w, [&](auto& any) {
                if constexpr (std::remove_reference_t<decltype(any)>::kCountsOnly) return write_count(any, v);
                else return write_text(any, v);
            });
        }
    }
};

inline constexpr TextKind text{};
inline constexpr BoolKind boolean{};
inline constexpr I64Kind i64{};
inline constexpr UnsignedKind<std::uint64_t> u64{&kU64};
inline constexpr UnsignedKind<std::uint64_t> usize{&kUsize};
inline constexpr UnsignedKind<std::uint8_t> u8{&kU8};
inline constexpr RawKind raw{};
inline constexpr TimestampKind timestamp{};
constexpr FixedTextKind fixed(std::string_view text) { return FixedTextKind{text}; }

template <class K>
constexpr OptionalKind<K> optional(K k) { return OptionalKind<K>{k}; }
template <class K>
constexpr ListKind<K> list(K k) { return ListKind<K>{k}; }
template <class K1, class K2>
constexpr PairKind<K1, K2> pair(K1 a, K2 b) { return PairKind<K1, K2>{a, b}; }

// ---- Tuples ----
// The entries of a table (the fields of a record or a view, the cases of a variant), each of
// its own type, read by codec::get and codec::apply as a std::tuple is by std's. An aggregate
// of one base an entry: std::tuple weighs every element's traits in each of its constructors
// and assignments, and the tables, built in headers most units of the service include, spent
// half their compile time there.

namespace detail {
template <std::size_t I, class T>
struct TupleEntry {
    T value;
};
template <class Indices, class... Ts>
struct TupleBase;
template <std::size_t... I, class... Ts>
struct TupleBase<std::index_sequence<I...>, Ts...> : TupleEntry<I, Ts>... {};

template <std::size_t I, class T>
constexpr const T& entry_at(const TupleEntry<I, T>& entry) { return entry.value; }
template <class F, std::size_t... I, class... Ts>
constexpr decltype(auto) apply_entries(F&& f, const TupleBase<std::index_sequence<I...>, Ts...>& t) {
    return std::forward<F>(f)(static_cast<const TupleEntry<I, Ts>&>(t).value...);
}
}  // namespace detail

template <class... Ts>
struct Tuple : detail::TupleBase<std::index_sequence_for<Ts...>, Ts...> {};

template <class... Ts>
constexpr Tuple<Ts...> make_tuple(Ts... entries) { return Tuple<Ts...>{{{entries}...}}; }

// Entry I of `t`.
template <std::size_t I, class... Ts>
constexpr const auto& get(const Tuple<Ts...>& t) { return detail::entry_at<I>(t); }

// f(entries of `t`...).
template <class F, class... Ts>
constexpr decltype(auto) apply(F&& f, const Tuple<Ts...>& t) { return detail::apply_entries(std::forward<F>(f), t); }

// ---- Records ----

using support::Field;
using support::field;

template <class T, class... Fs>
struct RecordSpec {
    using value_type = T;
    static constexpr std::size_t kFieldCount = sizeof...(Fs);
    static_assert(kFieldCount >= 1 && kFieldCount <= 64, "a record has 1 to 64 fields");

    std::string_view prefix;  // "struct " or "struct variant "
    std::string_view name;    // "Hunk", "ContentBlock::Other"
    const Family* family;
    Tuple<Fs...> fields;
    std::array<std::string_view, sizeof...(Fs)> keys;
    std::uint64_t required;  // bit i: field i is required
    // The record's own key lookup, where its module names one (with_key_index); it gives
    // the unknown-field error itself. Without one the reader searches `keys`.
    support::Result<std::size_t> (*key_index)(std::string_view) = nullptr;

    // "struct Hunk": the text of wrong-type messages.
    std::string expectation() const { return std::string(prefix).append(name); }
};

// A record named `name` ("struct <name>" in messages).
template <class T, class... Fs>
constexpr RecordSpec<T, Fs...> record(std::string_view name, const Family& family, Fs... fields) {
    std::uint64_t required = 0;
    std::size_t i = 0;
    ((required |= (decltype(fields.kind)::kOptional ? 0 : std::uint64_t{1} << i), ++i), ...);
    return RecordSpec<T, Fs...>{"struct ", name, &family, codec::make_tuple(fields...),
                                {fields.key...}, required, nullptr};
}

// The record read with its module's key lookup: exact over `keys`, failing with
// "unknown field `<key>`, expected <keys>" for any other key.
template <class Spec>
constexpr Spec with_key_index(Spec spec, support::Result<std::size_t> (*key_index)(std::string_view)) {
    spec.key_index = key_index;
    return spec;
}

// The record of a record-shaped variant ("struct variant <Enum>::<Variant>" in messages).
template <class T, class... Fs>
constexpr RecordSpec<T, Fs...> struct_variant_record(std::string_view qualified_name, const Family& family,
                                                     Fs... fields) {
    auto spec = record<T>(qualified_name, family, fields...);
    spec.prefix = "struct variant ";
    return spec;
}

namespace detail {

// What the one record reader needs of a table besides its fields: the reader is compiled
// once, in record.cpp, and reaches the fields of the table it reads through `read_field`.
struct RecordShape {
    std::string_view prefix;
    std::string_view name;
    const Family* family;
    const std::string_view* keys;
    std::size_t count;
    std::uint64_t required;
    support::Result<std::size_t> (*key_index)(std::string_view);
};

// Reads field `i` of the table `spec` into the record `out` (both of the table's types).
using FieldReader = support::Status<> (*)(PullReader& r, const void* spec, std::size_t i, void* out);

// Reads a record at the reader's position: object form or array form.
support::Status<> read_record_shaped(PullReader& r, const RecordShape& shape, FieldReader read_field,
                                     const void* spec, void* out);

// The folds over a table's entries below take its tuple as the base it is made of, so that
// each entry is named by its index and type directly, with no accessor function per entry.
template <class T, std::size_t... I, class... Fs>
support::Status<> read_field_at(PullReader& r, const Family& family, const TupleBase<std::index_sequence<I...>, Fs...>& fields,
                                std::size_t i, T& out) {
    support::Status<> st = support::Unit{};
    (void)((i == I ? (st = static_cast<const TupleEntry<I, Fs>&>(fields).value.kind.read(r, family, out.*(static_cast<const TupleEntry<I, Fs>&>(fields).value.member)), true) : false) || ...);
    return st;
}

template <class Spec>
support::Status<> read_field_of(PullReader& r, const void* spec, std::size_t i, void* out) {
    const Spec& s = *static_cast<const Spec*>(spec);
    return read_field_at(r, *s.family, s.fields, i, *static_cast<typename Spec::value_type*>(out));
}

}  // namespace detail

// Reads a record at the reader's position: object form or array form.
template <class Spec>
support::Status<> read_record_into(PullReader& r, const Spec& spec, typename Spec::value_type& out) {
    const detail::RecordShape shape{spec.prefix, spec.name,           spec.family, spec.keys.data(),
                                    Spec::kFieldCount, spec.required, spec.key_index};
    return detail::read_record_shaped(r, shape, &detail::read_field_of<Spec>, &spec, &out);
}

template <class Spec>
support::Result<typename Spec::value_type> read_record(PullReader& r, const Spec& spec) {
    typename Spec::value_type out{};
    RZ_TRY(read_record_into(r, spec, out));
    return out;
}

// Reads a record from a value tree already in memory, with the same rules and texts as
// from a document (repeated keys included, read in member order) but without positions.
template <class Spec>
support::Result<typename Spec::value_type> read_record_from_value(const value::Value& v, const Spec& spec) {
    std::string text;
    value::append_compact_json(v, text);
    PullReader r(text, kDocumentNestingBudget, FaultPositions::omitted);
    return read_record(r, spec);
}

// Writes the record's object form: every member in declared order, absent values as null.
namespace detail {
// The members in order, up to the first that fails: a fold over the table's entries, with no
// function of its own per record beside the writer's.
template <support::JsonOutput W, class T, std::size_t... I, class... Fs>
support::WriteStatus write_members(ObjectWriter<W>& ow, const TupleBase<std::index_sequence<I...>, Fs...>& fields,
                                   const T& v) {
    support::WriteStatus st;
    (void)((st = ow.member(static_cast<const TupleEntry<I, Fs>&>(fields).value.key, static_cast<const TupleEntry<I, Fs>&>(fields).value.kind, v.*(static_cast<const TupleEntry<I, Fs>&>(fields).value.member)), st.ok()) && ...);
    return st;
}
}  // namespace detail

template <support::JsonOutput W, class Spec>
support::WriteStatus write_record(W& w, const Spec& spec, const typename Spec::value_type& v) {
    ObjectWriter<W> ow(w);
    RZ_WRITE(ow.open());
    RZ_WRITE(detail::write_members(ow, spec.fields, v));
    return ow.close();
}

// ---- Reading value trees ----
// A record read from a value tree already in memory (a request handed over as a document,
// whose every member is checked where it is needed): each field's kind reads the member at
// its key out of the object by `read_tree(object, key, out)`, which gives the error its
// kind names for a member it refuses. Reading goes on past a refusal, the refused member
// keeping its default, and each refusal is kept with its field: the step that needs a
// member asks `reached`, which answers with that member's refusal, so the checks fail in
// the handler's order whatever the table's. A member checked only on some paths is read
// by an optional kind, which refuses only a present value of the wrong type.

// The refusals of a record read from a tree, in table order (none for a sound record).
template <class E>
struct TreeRefusals {
    std::vector<std::pair<std::size_t, E>> refused;
    bool any() const noexcept { return !refused.empty(); }
    const E* of(std::size_t field) const noexcept {
        for (const auto& [at, error] : refused)
            if (at == field) return &error;
        return nullptr;
    }
};

// A record read from trees holds its refusals beside its members (first, so its members
// stay its own table's aggregate initialisers).
template <class E>
struct TreeRecord {
    using error_type = E;
    TreeRefusals<E> refusals;
};

// A record read from a tree that keeps the tree too, for what travels on whole (a request
// stored for a continuation, a document measured or digested): `document` is the object it
// was read from (which must outlive it), null for a record made of decoded members.
template <class E>
struct DocumentTreeRecord : TreeRecord<E> {
    const value::Value* document = nullptr;
};

namespace detail {

// Whether a field's member is `member`: members of another type never are.
template <class F, class P>
constexpr bool is_member(const F& field_member, P member) {
    if constexpr (std::is_same_v<F, P>) return field_member == member;
    else return false;
}

// The first field whose member is `member`, or kFieldCount.
template <class M, class T, std::size_t... I, class... Fs>
std::size_t field_index_in(const TupleBase<std::index_sequence<I...>, Fs...>& fields, M T::*member) {
    std::size_t found = sizeof...(Fs);
    (void)((is_member(static_cast<const TupleEntry<I, Fs>&>(fields).value.member, member) ? (found = I, true) : false) || ...);
    return found;
}

template <class Spec, class M, class T>
std::size_t field_index_of(const Spec& spec, M T::*member) {
    return field_index_in(spec.fields, member);
}

}  // namespace detail

namespace detail {
// One member by its field's kind; a refusal is kept as field i's. A function of the kind and
// the member's type, shared by every table that holds such a field.
template <class K, class M, class E>
void read_tree_member(const value::Value& object, const K& kind, std::string_view key, M& member, std::size_t i,
                      TreeRefusals<E>& refusals) {
    auto read = kind.read_tree(object, key, member);
    if (!read.ok()) refusals.refused.emplace_back(i, std::move(read).error());
}

template <class T, std::size_t... I, class... Fs>
void read_tree_fields(const value::Value& object, const TupleBase<std::index_sequence<I...>, Fs...>& fields, T& out) {
    (read_tree_member(object, static_cast<const TupleEntry<I, Fs>&>(fields).value.kind, static_cast<const TupleEntry<I, Fs>&>(fields).value.key, out.*(static_cast<const TupleEntry<I, Fs>&>(fields).value.member), I, out.refusals), ...);
}
}  // namespace detail

// Reads `object` (any value: one that is not an object has no members) by `spec`: every
// member in table order, each refusal kept in out.refusals.
template <class Spec>
void read_tree_into(const value::Value& object, const Spec& spec, typename Spec::value_type& out) {
    using T = typename Spec::value_type;
    if constexpr (std::is_base_of_v<DocumentTreeRecord<typename T::error_type>, T>) out.document = &object;
    detail::read_tree_fields(object, spec.fields, out);
}

template <class Spec>
typename Spec::value_type read_tree(const value::Value& object, const Spec& spec) {
    typename Spec::value_type out{};
    read_tree_into(object, spec, out);
    return out;
}

// Whether the step that needs `member` of a record read from a tree may go on: the
// member's refusal, if it was refused.
template <class Spec, class M, class T, class E>
support::Status<E> reached(const Spec& spec, const TreeRecord<E>& record, M T::*member) {
    const std::size_t i = detail::field_index_of(spec, member);
    RZ_ASSERT(i != Spec::kFieldCount, "a member asked for is in its record's table");
    if (const E* refused = record.refusals.of(i)) return *refused;
    return support::Unit{};
}

// Keeps `error` as the refusal of `member`, for a record made of members a caller inside
// the program decoded, one of which breaks the rule its kind reads by.
template <class Spec, class M, class T, class E>
void refuse(const Spec& spec, TreeRecord<E>& record, M T::*member, E error) {
    const std::size_t i = detail::field_index_of(spec, member);
    RZ_ASSERT(i != Spec::kFieldCount, "a member refused is in its record's table");
    record.refusals.refused.emplace_back(i, std::move(error));
}

// Sets `member` to `value` and drops its refusal, for a caller inside the program that
// decides the member itself (a part it never lets the step read as the request gave it).
template <class Spec, class M, class T, class E>
void assign(const Spec& spec, TreeRecord<E>& record, M T::*member, M value) {
    const std::size_t i = detail::field_index_of(spec, member);
    RZ_ASSERT(i != Spec::kFieldCount, "a member assigned is in its record's table");
    std::erase_if(record.refusals.refused, [i](const auto& refused) { return refused.first == i; });
    static_cast<T&>(record).*member = std::move(value);
}

// The member itself once `reached`, copied (a text a record borrows, a count), for the
// steps that take it by value.
template <class Spec, class M, class T, class E>
support::Result<M, E> checked(const Spec& spec, const TreeRecord<E>& record, M T::*member) {
    RZ_TRY(reached(spec, record, member));
    return static_cast<const T&>(record).*member;
}

// A record read where a tree is handed over: implicit from the tree, so that a request
// handed to its handler is read by its table there, once; or made of members already
// decoded, as a caller inside the program builds it. `reached` and `checked` ask its table.
template <const auto& Spec>
struct FromTree : std::remove_cvref_t<decltype(Spec)>::value_type {
    using Members = typename std::remove_cvref_t<decltype(Spec)>::value_type;
    using Error = typename Members::error_type;
    FromTree(const value::Value& object) : Members{} { read_tree_into(object, Spec, *this); }  // NOLINT(google-explicit-constructor)
    FromTree(Members members) : Members(std::move(members)) {}  // NOLINT(google-explicit-constructor)

    template <class M, class T>
    support::Status<Error> reached(M T::*member) const { return codec::reached(Spec, *this, member); }
    template <class M, class T>
    support::Result<M, Error> checked(M T::*member) const { return codec::checked(Spec, *this, member); }
};

// A nested record as a field kind.
template <class Spec>
struct RecordKind {
    using value_type = typename Spec::value_type;
    static constexpr bool kOptional = false;
    const Spec* spec;
    support::Status<> read(PullReader& r, const Family&, value_type& out) const { return read_record_into(r, *spec, out); }
    template <support::JsonOutput W>
    support::WriteStatus write(W& w, const value_type& v) const { return write_record(w, *spec, v); }
};

template <class Spec>
constexpr RecordKind<Spec> nested(const Spec& spec) { return RecordKind<Spec>{&spec}; }

namespace detail {

template <class T> struct is_span : std::false_type {};
template <class T, std::size_t E> struct is_span<std::span<T, E>> : std::true_type {};
template <class K> struct is_optional_kind : std::false_type {};
template <class K> struct is_optional_kind<OptionalKind<K>> : std::true_type {};
template <class K> struct is_list_kind : std::false_type {};
template <class K> struct is_list_kind<ListKind<K>> : std::true_type {};
template <class K> struct is_record_kind : std::false_type {};
template <class S> struct is_record_kind<RecordKind<S>> : std::true_type {};
template <class K> struct is_pair_kind : std::false_type {};
template <class K1, class K2> struct is_pair_kind<PairKind<K1, K2>> : std::true_type {};
template <class K> struct is_unsigned_kind : std::false_type {};
template <class T> struct is_unsigned_kind<UnsignedKind<T>> : std::true_type {};
template <class> inline constexpr bool kNoBorrowedForm = false;
template <class> inline constexpr bool kNoValueTree = false;

}  // namespace detail

// ---- Value trees ----
// A record handed on as a value tree rather than as text: the tree of exactly the object
// form write_record writes (same members, same order, same values), so that writing the
// tree gives the record's bytes. A kind of its own module gives its tree by `to_value`;
// a record passed as an rvalue moves its raw values and texts into the tree.

template <class Spec, class V>
value::Value record_value(const Spec& spec, V&& v);

template <class K, class V>
value::Value kind_value(const K& kind, V&& v) {
    using T = typename K::value_type;
    static_assert(std::is_same_v<std::remove_cvref_t<V>, T>, "a kind's tree is made from its value type");
    if constexpr (requires { kind.to_value(v); }) {
        return kind.to_value(std::forward<V>(v));
    } else if constexpr (std::is_same_v<K, TextKind>) {
        return value::Value::string(v);
    } else if constexpr (std::is_same_v<K, BoolKind>) {
        return value::Value::boolean(v);
    } else if constexpr (std::is_same_v<K, I64Kind>) {
        return value::Value::from_i64(v);
    } else if constexpr (std::is_same_v<K, RawKind>) {
        return value::Value(std::forward<V>(v));
    } else if constexpr (detail::is_optional_kind<K>::value) {
        if (!v) return value::Value::null();
        if constexpr (std::is_rvalue_reference_v<V&&>) return kind_value(kind.inner, std::move(*v));
        else return kind_value(kind.inner, *v);
    } else if constexpr (detail::is_list_kind<K>::value) {
        std::vector<value::Value> elements;
        elements.reserve(v.size());
        for (auto& e : v) {
            if constexpr (std::is_rvalue_reference_v<V&&>) elements.push_back(kind_value(kind.element, std::move(e)));
            else elements.push_back(kind_value(kind.element, e));
        }
        return value::Value::array(std::move(elements));
    } else if constexpr (detail::is_record_kind<K>::value) {
        return record_value(*kind.spec, std::forward<V>(v));
    } else if constexpr (detail::is_unsigned_kind<K>::value) {
        return value::Value::from_u64(static_cast<std::uint64_t>(v));
    } else {
        static_assert(detail::kNoValueTree<K>, "no value tree of this kind");
        return {};
    }
}

namespace detail {
template <class V, std::size_t... I, class... Fs>
void record_members(const TupleBase<std::index_sequence<I...>, Fs...>& fields, V&& v,
                    std::vector<value::Member>& members) {
    if constexpr (std::is_rvalue_reference_v<V&&>) {
        (members.emplace_back(static_cast<const TupleEntry<I, Fs>&>(fields).value.key, kind_value(static_cast<const TupleEntry<I, Fs>&>(fields).value.kind, std::move(v.*(static_cast<const TupleEntry<I, Fs>&>(fields).value.member)))), ...);
    } else {
        (members.emplace_back(static_cast<const TupleEntry<I, Fs>&>(fields).value.key, kind_value(static_cast<const TupleEntry<I, Fs>&>(fields).value.kind, v.*(static_cast<const TupleEntry<I, Fs>&>(fields).value.member))), ...);
    }
}
}  // namespace detail

template <class Spec, class V>
value::Value record_value(const Spec& spec, V&& v) {
    std::vector<value::Member> members;
    members.reserve(Spec::kFieldCount);
    detail::record_members(spec.fields, std::forward<V>(v), members);
    return value::Value::object(std::move(members));
}

// ---- Views ----
// A view is the borrowed twin of a record, for writers that must not copy what they
// write: each member holds what the record's member holds, or a std::string_view of a
// text, a pointer to a value (nullptr for an absent optional one), a std::span of a
// list's elements, or a nested view of a nested record or pair. Its table is made from the
// record's own table by naming the view's members in the record's field order; keys and
// kinds come from the record's table, so a view writes byte for byte what the record it
// mirrors writes, through any sink (the counting sink measures it).

// No nested view: the member is written as it is.
struct Plain {};

// A member of a view together with the view of the nested record (or pair) it borrows.
template <class V, class M, class N>
struct Through {
    M V::*member;
    N nested;
};

template <class V, class M, class N>
constexpr Through<V, M, N> through(M V::*member, N nested) { return Through<V, M, N>{member, nested}; }

// The view of a two-value array: the members of a struct written as [first, second].
template <class E, class A, class B, class NA = Plain, class NB = Plain>
struct PairView {
    A E::*first;
    B E::*second;
    NA first_nested{};
    NB second_nested{};
};

template <class E, class A, class B>
constexpr PairView<E, A, B> pair_view(A E::*first, B E::*second) { return PairView<E, A, B>{first, second}; }

template <class V, class M, class K, class N>
struct ViewField {
    std::string_view key;
    M V::*member;
    K kind;
    N nested;
};

template <class V, class... Fs>
struct ViewSpec {
    using view_type = V;
    Tuple<Fs...> fields;
};

// A view table of members listed with their own keys and kinds, for a document that is
// only ever written (it has no record of its own).
template <class V, class M, class K, class N = Plain>
constexpr ViewField<V, M, K, N> view_field(std::string_view key, M V::*member, K kind, N nested = {}) {
    return ViewField<V, M, K, N>{key, member, kind, nested};
}

template <class V, class... Fs>
constexpr ViewSpec<V, Fs...> view_record(Fs... fields) { return ViewSpec<V, Fs...>{codec::make_tuple(fields...)}; }

namespace detail {

template <class V, class M, class K>
constexpr ViewField<V, M, K, Plain> view_field_of(std::string_view key, const K& kind, M V::*member) {
    return ViewField<V, M, K, Plain>{key, member, kind, Plain{}};
}
template <class V, class M, class K, class N>
constexpr ViewField<V, M, K, N> view_field_of(std::string_view key, const K& kind, Through<V, M, N> t) {
    return ViewField<V, M, K, N>{key, t.member, kind, t.nested};
}

template <class V, class Spec, class Members, std::size_t... I>
constexpr auto view_of_fields(const Spec& spec, const Members& members, std::index_sequence<I...>) {
    return view_record<V>(view_field_of<V>(codec::get<I>(spec.fields).key, codec::get<I>(spec.fields).kind,
                                           codec::get<I>(members))...);
}

}  // namespace detail

// The view table of the record `spec`: one member of V for each of its fields, in order (a
// plain pointer to member, or `through(member, nested view)`).
template <class V, class Spec, class... Ms>
constexpr auto view_of(const Spec& spec, Ms... members) {
    static_assert(sizeof...(Ms) == Spec::kFieldCount, "a view names one member for each field of its record");
    return detail::view_of_fields<V>(spec, codec::make_tuple(members...), std::make_index_sequence<sizeof...(Ms)>{});
}

template <support::JsonOutput W, class V, class... Fs>
support::WriteStatus write_view(W& w, const ViewSpec<V, Fs...>& spec, const V& v);


// Writes a borrowed value `v` (a member of a view, or a span of views) in the form `kind`
// gives the value it borrows; `nested` is the view of a nested record or pair.
template <support::JsonOutput W, class K, class V, class N = Plain>
support::WriteStatus write_borrowed(W& w, const K& kind, const V& v, const N& nested = {}) {
    using namespace detail;
    using T = typename K::value_type;
    if constexpr (std::is_same_v<V, T> && std::is_same_v<N, Plain>) {
        return kind.write(w, v);
    } else if constexpr (std::is_same_v<V, std::string_view>) {
        static_assert(std::is_same_v<T, std::string>, "a borrowed text stands for a text");
        return write_str(w, v);
    } else if constexpr (std::is_pointer_v<V>) {
        if constexpr (is_optional_kind<K>::value) {
            if (v == nullptr) return write_null(w);
            return write_borrowed(w, kind.inner, *v, nested);
        } else {
            RZ_ASSERT(v != nullptr, "a view points at every required value it borrows");
            return write_borrowed(w, kind, *v, nested);
        }
    } else if constexpr (is_span<V>::value) {
        static_assert(is_list_kind<K>::value, "a borrowed span stands for a list");
        RZ_WRITE(w.write("["));
        bool first = true;
        for (const auto& e : v) {
            if (!first) RZ_WRITE(w.write(","));
            first = false;
            RZ_WRITE(write_borrowed(w, kind.element, e, nested));
        }
        return w.write("]");
    } else if constexpr (is_record_kind<K>::value) {
        static_assert(std::is_same_v<typename N::view_type, V>, "a nested view is written by its view table");
        return write_view(w, nested, v);
    } else if constexpr (is_pair_kind<K>::value) {
        RZ_WRITE(w.write("["));
        RZ_WRITE(write_borrowed(w, kind.first, v.*(nested.first), nested.first_nested));
        RZ_WRITE(w.write(","));
        RZ_WRITE(write_borrowed(w, kind.second, v.*(nested.second), nested.second_nested));
        return w.write("]");
    } else {
        static_assert(kNoBorrowedForm<V>, "no borrowed form of this member for its kind");
        return {};
    }
}

// Writes a view as the object form of the record it mirrors: every member in order.
namespace detail {
// One member of a view: a function of the field's kind, member type and nested view.
template <support::JsonOutput W, class V, class M, class K, class N>
support::WriteStatus write_view_member(ObjectWriter<W>& ow, const ViewField<V, M, K, N>& f, const V& v) {
    RZ_WRITE(ow.key(f.key));
    return write_borrowed(ow.out(), f.kind, v.*(f.member), f.nested);
}
template <support::JsonOutput W, class V, std::size_t... I, class... Fs>
support::WriteStatus write_view_members(ObjectWriter<W>& ow, const TupleBase<std::index_sequence<I...>, Fs...>& fields,
                                        const V& v) {
    support::WriteStatus st;
    (void)((st = write_view_member(ow, static_cast<const TupleEntry<I, Fs>&>(fields).value, v), st.ok()) && ...);
    return st;
}
}  // namespace detail

template <support::JsonOutput W, class V, class... Fs>
support::WriteStatus write_view(W& w, const ViewSpec<V, Fs...>& spec, const V& v) {
    ObjectWriter<W> ow(w);
    RZ_WRITE(ow.open());
    RZ_WRITE(detail::write_view_members(ow, spec.fields, v));
    return ow.close();
}

// ---- Variant values ----

enum class VariantShape : std::uint8_t { unit, newtype, record };

// A unit variant of an enumeration-like type compared by value.
template <class V>
struct UnitCase {
    static constexpr VariantShape kShape = VariantShape::unit;
    std::string_view name;
    V value;
    bool holds(const V& v) const { return v == value; }
    support::Status<> read_payload(PullReader&, const Family&, V& out) const {
        out = value;
        return support::Unit{};
    }
    template <support::JsonOutput W>
    support::WriteStatus write_payload(W&, const V&) const { return {}; }
};

// A unit variant that is alternative I of a std::variant.
template <std::size_t I>
struct UnitAlt {
    static constexpr VariantShape kShape = VariantShape::unit;
    std::string_view name;
    template <class V>
    bool holds(const V& v) const { return v.index() == I; }
    template <class V>
    support::Status<> read_payload(PullReader&, const Family&, V& out) const {
        out.template emplace<I>();
        return support::Unit{};
    }
    template <support::JsonOutput W, class V>
    support::WriteStatus write_payload(W&, const V&) const { return {}; }
};

// A variant carrying one value (kShape newtype) or a record of its own (kShape record),
// held as alternative I of a std::variant.
template <std::size_t I, class K, VariantShape S>
struct DataAlt {
    static constexpr VariantShape kShape = S;
    std::string_view name;
    K kind;
    template <class V>
    bool holds(const V& v) const { return v.index() == I; }
    template <class V>
    support::Status<> read_payload(PullReader& r, const Family& f, V& out) const {
        return kind.read(r, f, out.template emplace<I>());
    }
    template <support::JsonOutput W, class V>
    support::WriteStatus write_payload(W& w, const V& v) const { return kind.write(w, *std::get_if<I>(&v)); }
};

template <class V>
constexpr UnitCase<V> unit_case(std::string_view name, V value) { return UnitCase<V>{name, value}; }
template <std::size_t I>
constexpr UnitAlt<I> unit_alt(std::string_view name) { return UnitAlt<I>{name}; }
template <std::size_t I, class K>
constexpr DataAlt<I, K, VariantShape::newtype> newtype_alt(std::string_view name, K kind) {
    return DataAlt<I, K, VariantShape::newtype>{name, kind};
}
template <std::size_t I, class Spec>
constexpr DataAlt<I, RecordKind<Spec>, VariantShape::record> struct_alt(std::string_view name, const Spec& spec) {
    return DataAlt<I, RecordKind<Spec>, VariantShape::record>{name, RecordKind<Spec>{&spec}};
}

template <class V, class... Cs>
struct VariantSpec {
    using value_type = V;
    static constexpr std::size_t kCaseCount = sizeof...(Cs);
    Tuple<Cs...> cases;
    std::array<std::string_view, sizeof...(Cs)> names;
    std::array<VariantShape, sizeof...(Cs)> shapes;
    // The variant's own tag reader, where its module names one (with_tag_reader). Without
    // one the reader searches `names`.
    support::Result<std::size_t> (*read_tag)(PullReader&) = nullptr;
};

// Cases in declared order: the order of the names in the unknown-variant message.
template <class V, class... Cs>
constexpr VariantSpec<V, Cs...> variant(Cs... cases) {
    return VariantSpec<V, Cs...>{codec::make_tuple(cases...), {cases.name...}, {Cs::kShape...}, nullptr};
}

// The variant read with its module's tag reader, which behaves as read_variant_tag over
// the names (read_variant_tag_with builds one from a name lookup).
template <class Spec>
constexpr Spec with_tag_reader(Spec spec, support::Result<std::size_t> (*read_tag)(PullReader&)) {
    spec.read_tag = read_tag;
    return spec;
}

// At a double quote: reads a variant name and gives its index among `names`, or fails with
// the unknown-variant message at the name's closing quote.
support::Result<std::size_t> read_variant_name(PullReader& r, const std::string_view* names, std::size_t count);

// Where a variant name is due: a string read as by read_variant_name, and anything else the
// invalid-type error expecting "variant identifier".
inline support::Result<std::size_t> read_variant_tag(PullReader& r, const std::string_view* names,
                                                     std::size_t count) {
    if (r.peek_nonblank() != '"') return r.invalid_type("variant identifier");
    return read_variant_name(r, names, count);
}

// The same with the name looked up by `lookup` (escapes undone), its error placed at the
// name's closing quote.
template <support::Result<std::size_t> (*Lookup)(std::string_view)>
support::Result<std::size_t> read_variant_tag_with(PullReader& r) {
    if (r.peek_nonblank() != '"') return r.invalid_type("variant identifier");
    const std::string_view name = RZ_TRY(r.read_str());
    const support::Result<std::size_t> i = Lookup(name);
    if (!i) return r.fault(i.error().message);
    return *i;
}

namespace detail {
template <class V, std::size_t... I, class... Fs>
support::Status<> read_case_payload(PullReader& r, const TupleBase<std::index_sequence<I...>, Fs...>& fields,
                                    std::size_t i, const Family& f, V& out) {
    support::Status<> st = support::Unit{};
    (void)((i == I ? (st = static_cast<const TupleEntry<I, Fs>&>(fields).value.read_payload(r, f, out), true) : false) || ...);
    return st;
}
}  // namespace detail

namespace detail {
// What the one variant reader needs of a case table besides its cases, which it reaches
// through `read_case`; compiled once, in record.cpp.
struct VariantTable {
    const std::string_view* names;
    const VariantShape* shapes;
    std::size_t count;
    support::Result<std::size_t> (*read_tag)(PullReader&);
};

// Reads the payload of case `i` of the table `spec` into the variant `out`.
using CaseReader = support::Status<> (*)(PullReader& r, const void* spec, std::size_t i, const Family& f, void* out);

support::Status<> read_variant_shaped(PullReader& r, const VariantTable& table, CaseReader read_case,
                                      const void* spec, const Family& f, void* out);

template <class Spec>
support::Status<> read_case_of(PullReader& r, const void* spec, std::size_t i, const Family& f, void* out) {
    return read_case_payload(r, static_cast<const Spec*>(spec)->cases, i, f,
                             *static_cast<typename Spec::value_type*>(out));
}
}  // namespace detail

// Reads a variant value: a bare name for a unit variant, or a one-member object whose key
// is the variant name and whose value is the variant's payload.
template <class Spec>
support::Status<> read_variant_into(PullReader& r, const Spec& spec, const Family& f, typename Spec::value_type& out) {
    const detail::VariantTable table{spec.names.data(), spec.shapes.data(), Spec::kCaseCount, spec.read_tag};
    return detail::read_variant_shaped(r, table, &detail::read_case_of<Spec>, &spec, f, &out);
}

// Writes a unit variant as its bare name, any other as {"Name":payload}.
namespace detail {
template <support::JsonOutput W, class C, class V>
support::WriteStatus write_case(W& w, const C& c, const V& v) {
    if constexpr (C::kShape == VariantShape::unit) {
        return write_str(w, c.name);
    } else {
        RZ_WRITE(w.write("{"));
        RZ_WRITE(write_str(w, c.name));
        RZ_WRITE(w.write(":"));
        RZ_WRITE(c.write_payload(w, v));
        return w.write("}");
    }
}
template <support::JsonOutput W, class V, std::size_t... I, class... Fs>
support::WriteStatus write_cases(W& w, const TupleBase<std::index_sequence<I...>, Fs...>& fields, const V& v) {
    support::WriteStatus st;
    bool done = false;
    (void)((static_cast<const TupleEntry<I, Fs>&>(fields).value.holds(v) ? (done = true, st = write_case(w, static_cast<const TupleEntry<I, Fs>&>(fields).value, v), true) : false) || ...);
    RZ_ASSERT(done, "every variant value matches one declared case");
    return st;
}
}  // namespace detail

template <support::JsonOutput W, class Spec>
support::WriteStatus write_variant(W& w, const Spec& spec, const typename Spec::value_type& v) {
    return detail::write_cases(w, spec.cases, v);
}

// A variant value as a field kind.
template <class Spec>
struct VariantKind {
    using value_type = typename Spec::value_type;
    static constexpr bool kOptional = false;
    const Spec* spec;
    support::Status<> read(PullReader& r, const Family& f, value_type& out) const { return read_variant_into(r, *spec, f, out); }
    template <support::JsonOutput W>
    support::WriteStatus write(W& w, const value_type& v) const { return write_variant(w, *spec, v); }
};

template <class Spec>
constexpr VariantKind<Spec> tagged(const Spec& spec) { return VariantKind<Spec>{&spec}; }

// A value with a reader and writers of its own module (a record other records nest): read
// through `Read` and written through `Write`, a callable over any sink that picks the
// sink's own writer, so the value reads and writes alike wherever it stands.
template <class T, support::Result<T> (*Read)(PullReader&), class Write, bool Optional = false>
struct EntryPointKind {
    using value_type = T;
    static constexpr bool kOptional = Optional;
    Write writer{};
    support::Status<> read(PullReader& r, const Family&, T& out) const {
        out = RZ_TRY(Read(r));
        return support::Unit{};
    }
    template <support::JsonOutput W>
    support::WriteStatus write(W& w, const T& v) const { return writer(w, v); }
};

// ---- Whole documents ----

// Reads one whole stored text through `visit`, a reader of one value at the reader's
// position that returns a result: only blanks may follow the value, and the text must be
// valid UTF-8.
template <class Visit>
auto read_document_with(std::string_view text, Visit&& visit) -> decltype(visit(std::declval<PullReader&>())) {
    if (text.size() >= kMaxDocumentBytes) {
        return support::Error::value("Only support JSON less than 4 GB, the input JSON is too large here, len is " +
                            std::to_string(text.size()));
    }
    PullReader r(text);
    auto out = RZ_TRY(visit(r));
    RZ_TRY(r.finish());
    return out;
}

// Reads one whole stored text as a value of `kind` (a record, a variant or any kind).
template <class Kind>
support::Result<typename Kind::value_type> read_document_as(std::string_view text, const Kind& kind, const Family& family) {
    return read_document_with(text, [&](PullReader& r) -> support::Result<typename Kind::value_type> {
        typename Kind::value_type out{};
        RZ_TRY(kind.read(r, family, out));
        return out;
    });
}

template <class Spec>
support::Result<typename Spec::value_type> read_document(std::string_view text, const Spec& spec) {
    return read_document_as(text, RecordKind<Spec>{&spec}, *spec.family);
}

}  // namespace rz::core::codec
