// Out-of-line pieces of the record layer: the one record reader and the one variant reader
// every table's reading goes through, and the variant-name reader they share.
#include "core/codec/record.hpp"

namespace rz::core::codec {

namespace detail {
namespace {

// A miss under either lookup comes back as shape.count, one past the last field, so the caller
// tests a single value. An error from key_index is dropped here; unknown_field_message asks for it
// again.
std::size_t find_key(const RecordShape& shape, std::string_view key) {
    if (shape.key_index != nullptr) {
        const support::Result<std::size_t> i = shape.key_index(key);
        return i ? *i : shape.count;
    }
    for (std::size_t i = 0; i < shape.count; ++i) {
        if (shape.keys[i] == key) return i;
    }
    return shape.count;
}

// Call it only after find_key has missed: with a key_index set, this takes the error of a second
// lookup of the same key, and a key that was found has none.
std::string unknown_field_message(const RecordShape& shape, std::string_view key) {
    if (shape.key_index != nullptr) return shape.key_index(key).error().message;
    return std::string("unknown field `")
        .append(key)
        .append("`, expected ")
        .append(expected_list(shape.keys, shape.count));
}

}  // namespace

// The table's types are erased here: `spec` and `out` pass untouched to `read_field`, which casts
// them back, so all three must come from the same table. Fields are written into `out` as they are
// met, so a failed read leaves it partly filled. Fault paths return without giving back the
// nesting unit.
support::Status<> read_record_shaped(PullReader& r, const RecordShape& shape, FieldReader read_field,
                                     const void* spec, void* out) {
    const std::size_t n = shape.count;
    const Family& family = *shape.family;
    const int c = r.peek_nonblank();
    if (c == '{') {
        RZ_TRY(r.open_level());
        // Bit i stands for field i, which works because RecordSpec allows at most 64 fields.
        std::uint64_t seen = 0;
        int next = r.peek_nonblank();
        bool first = true;
        for (;;) {
            if (next == '}') break;
            if (first) {
                if (next != '"') return r.fault_on_next_or_eof(msg::kExpectedKey);
                first = false;
            } else {
                if (next != ',') return r.fault_on_next_or_eof(msg::kExpectedObjectCommaOrEnd);
                r.bump();
                next = r.peek_nonblank();
                if (next == '}') return r.fault_on_next(msg::kTrailingComma);
                if (next != '"') return r.fault_on_next_or_eof(msg::kExpectedKey);
            }
            // The view may lie in scratch storage that the next string read overwrites, so `key`
            // is used only before the value is read; later messages take the name from shape.keys.
            const std::string_view key = RZ_TRY(r.read_str());
            const std::size_t i = find_key(shape, key);
            if (i == n) {
                if (family.unknown_keys == UnknownKeys::reject) {
                    return record_fault(r, family, unknown_field_message(shape, key));
                }
                // Skipped keys leave no bit in `seen`, so an unknown key may repeat without a
                // fault.
                RZ_TRY(r.expect_colon());
                RZ_TRY(r.skip_value());
            } else {
                const std::uint64_t bit = std::uint64_t{1} << i;
                if (seen & bit) {
                    return record_fault(r, family, std::string("duplicate field `").append(shape.keys[i]).append("`"));
                }
                RZ_TRY(r.expect_colon());
                RZ_TRY(read_field(r, spec, i, out));
                seen |= bit;
            }
            next = r.peek_nonblank();
        }
        // With required 0b1011 and seen 0b0001, missing is 0b1010 and the lowest bit is 1, so
        // keys[1] is reported: the first missing field in table order. The '}' is still unread
        // here, as the family's fault placement expects.
        const std::uint64_t missing = shape.required & ~seen;
        if (missing != 0) {
            const std::size_t i = static_cast<std::size_t>(__builtin_ctzll(missing));
            return record_fault(r, family, std::string("missing field `").append(shape.keys[i]).append("`"));
        }
        r.bump();
        r.close_level();
        return support::Unit{};
    }
    if (c == '[') {
        RZ_TRY(r.open_level());
        // Elements go to fields by position, and all n must be present: optional fields may be
        // null but not left out. For two fields, `[1]` stops at i = 1 with "invalid length 1".
        for (std::size_t i = 0; i < n; ++i) {
            const int next = r.peek_nonblank();
            if (next == ']') {
                std::string m = "invalid length ";
                m.append(std::to_string(i)).append(", expected ").append(shape.prefix).append(shape.name);
                m.append(" with ").append(std::to_string(n)).append(n == 1 ? " element" : " elements");
                return record_fault(r, family, std::move(m));
            }
            if (next == -1) return r.fault(msg::kEof);
            if (i != 0) {
                if (next != ',') return r.fault_on_next(msg::kExpectedArrayCommaOrEnd);
                r.bump();
                // In the other mode the ']' is left for the field's own reader to refuse.
                if (family.list_trailing_comma == ListTrailingComma::comma_message && r.peek_nonblank() == ']') {
                    return r.fault_on_next(msg::kTrailingComma);
                }
            }
            RZ_TRY(read_field(r, spec, i, out));
        }
        // A comma after the nth element fails here, whether or not another value follows it.
        if (r.peek_nonblank() != ']') return r.fault_on_next_or_eof(msg::kExpectedArrayCommaOrEnd);
        r.bump();
        r.close_level();
        return support::Unit{};
    }
    return r.invalid_type(std::string(shape.prefix).append(shape.name));
}

namespace {
support::Result<std::size_t> read_tag_of(PullReader& r, const VariantTable& table) {
    if (table.read_tag != nullptr) return table.read_tag(r);
    return read_variant_tag(r, table.names, table.count);
}
}  // namespace

support::Status<> read_variant_shaped(PullReader& r, const VariantTable& table, CaseReader read_case,
                                      const void* spec, const Family& f, void* out) {
    const int c = r.peek_nonblank();
    if (c == '"') {
        const std::size_t i = RZ_TRY(read_tag_of(r, table));
        // A unit case's payload reader takes nothing from the input, so the name alone completes
        // the value.
        if (table.shapes[i] == VariantShape::unit) return read_case(r, spec, i, f, out);
        return r.fault(table.shapes[i] == VariantShape::newtype
                           ? "invalid type: unit variant, expected newtype variant"
                           : "invalid type: unit variant, expected struct variant");
    }
    if (c == '{') {
        RZ_TRY(r.open_level());
        const std::size_t i = RZ_TRY(read_tag_of(r, table));
        RZ_TRY(r.expect_colon());
        // The null in `{"Name":null}` has to be consumed here, since the unit payload reader would
        // leave it in front of the '}' check.
        if (table.shapes[i] == VariantShape::unit) {
            if (!RZ_TRY(r.read_null_if_present())) return r.invalid_type("unit");
        }
        RZ_TRY(read_case(r, spec, i, f, out));
        const int end = r.peek_nonblank();
        // The object holds exactly one member, so in `{"A":1,"B":2}` the comma is already the
        // fault.
        if (end != '}') return r.fault_on_next_or_eof(msg::kInvalidValue);
        r.bump();
        r.close_level();
        return support::Unit{};
    }
    if (c == -1) return r.fault(msg::kEof);
    return r.fault_on_next(msg::kInvalidValue);
}

}  // namespace detail

support::Result<std::size_t> read_variant_name(PullReader& r, const std::string_view* names, std::size_t count) {
    const std::string_view name = RZ_TRY(r.read_str());
    for (std::size_t i = 0; i < count; ++i) {
        if (names[i] == name) return i;
    }
    return r.fault(std::string("unknown variant `")
                       .append(name)
                       .append("`, expected ")
                       .append(expected_list(names, count)));
}

}  // namespace rz::core::codec
