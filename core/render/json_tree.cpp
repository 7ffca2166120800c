// The output tree's writers. Everything appends to one caller buffer; only number texts
// are formed in small stack buffers first.
#include "core/render/json_tree.hpp"

#include <cmath>

#include "core/support/assert.hpp"
#include "core/support/json_string.hpp"
#include "core/support/json_writer.hpp"
#include "core/value/helpers.hpp"

namespace rz::core::render {

namespace {

// The argument order is the one TreeStyle's key writer is called with, since write_json_tree
// passes this function as its key member.
void append_string(std::string_view s, std::string& out) { support::write_json_string_plain(out, s, true); }

void indent(std::string& out, std::size_t level) { out.append(2 * level, ' '); }

// Writes the last two decimal digits with a leading zero: 7 gives "07" and 123 would give "23", so
// callers split larger numbers first.
void append_two(std::string& out, unsigned v) {
    out.push_back(static_cast<char>('0' + v / 10 % 10));
    out.push_back(static_cast<char>('0' + v % 10));
}

void append_year(std::string& out, std::int32_t year) {
    // Years of up to four digits are written as two halves without a sign: 987 splits into 9 and
    // 87 and gives "0987".
    if (year >= 0 && year <= 9999) {
        append_two(out, static_cast<unsigned>(year / 100));
        append_two(out, static_cast<unsigned>(year % 100));
        return;
    }
    // Outside that range a sign is written and the digits are padded to at least four: -5 gives
    // "-0005" and 12345 gives "+12345".
    out.push_back(year < 0 ? '-' : '+');
    // Widened before the negation, because the smallest 32-bit value has no positive counterpart
    // in 32 bits.
    const std::string digits = std::to_string(year < 0 ? -static_cast<std::int64_t>(year) : year);
    if (digits.size() < 4) out.append(4 - digits.size(), '0');
    out += digits;
}

// Date and time of day at the timestamp's offset; a leap second shows as second 60.
void append_civil(std::string& out, const support::Timestamp& ts, char date_time_sep, bool with_date) {
    const support::CivilDateTime c = ts.local();
    if (with_date) {
        append_year(out, c.year);
        out.push_back('-');
        append_two(out, c.month);
        out.push_back('-');
        append_two(out, c.day);
        out.push_back(date_time_sep);
    }
    append_two(out, c.hour);
    out.push_back(':');
    append_two(out, c.minute);
    out.push_back(':');
    // A leap second is held as nanoseconds of one billion or more on the second before it: second
    // 59 with 1,500,000,000 shows as 60.
    append_two(out, c.second + (c.nanos >= 1'000'000'000 ? 1u : 0u));
}

// Items joined by `sep` between `open` and `close`; each written by write_item.
template <class Items, class Write>
void write_items(const Items& items, std::string& out, char open, char close, std::string_view sep, Write&& write_item) {
    out += open;
    bool first = true;
    for (const auto& item : items) {
        // The separator goes before every item but the first, so none trails, and an empty
        // container comes out as the two brackets side by side.
        if (!first) out += sep;
        first = false;
        write_item(item);
    }
    out += close;
}

// The indented layout of a non-empty container: each item on its own line one level in.
template <class Items, class Write>
void write_items_pretty(const Items& items, std::string& out, std::size_t level, char open, char close,
                        Write&& write_item) {
    // The opening bracket is written where the caller's line already stands, after a key or an
    // indent; only the items and the closing bracket get an indent here. Without items this would
    // leave a blank line between the brackets, so callers check for that first.
    out += open;
    out += '\n';
    bool first = true;
    for (const auto& item : items) {
        if (!first) out += ",\n";
        first = false;
        indent(out, level + 1);
        // The item gets its own level, from which a nested container indents further.
        write_item(item, level + 1);
    }
    out += '\n';
    indent(out, level);
    out += close;
}

}  // namespace

// Searches in order, so the first of repeated keys wins. Null means either that the key is missing
// or that this is not an object. The pointer leads into this tree and lasts only as long as the
// member does.
const JsonTree* JsonTree::find(std::string_view key) const {
    if (kind() != Kind::object) return nullptr;
    for (const JsonMember& m : as_object())
        if (m.first == key) return &m.second;
    return nullptr;
}

bool JsonTree::operator==(const JsonTree& other) const {
    // Kinds have to match before values are looked at, so the number 1 held as i64 differs from 1
    // held as u64.
    if (kind() != other.kind()) return false;
    if (kind() == Kind::f64) {
        const double a = as_f64(), b = other.as_f64();
        // Departs from plain floating-point comparison in two ways: NaN equals NaN, and 0.0
        // differs from -0.0.
        return (std::isnan(a) && std::isnan(b)) || (a == b && std::signbit(a) == std::signbit(b));
    }
    return v_ == other.v_;
}

JsonTree object_from_pairs(std::vector<JsonMember> pairs) { return JsonTree::object(std::move(pairs)); }

JsonTree string_array(std::span<const std::string> items) {
    JsonTree::Array out;
    out.reserve(items.size());
    for (const std::string& s : items) out.push_back(JsonTree::string(s));
    return JsonTree::array(std::move(out));
}

// ---- timestamps ----

void append_timestamp_text(const support::Timestamp& ts, std::string& out) {
    append_civil(out, ts, 'T', true);
    // Takes off the extra billion of a leap second, which append_civil has already shown as second
    // 60, and leaves the true fraction.
    const std::uint32_t sub = ts.nanos >= 1'000'000'000 ? ts.nanos - 1'000'000'000 : ts.nanos;
    // A fraction under one microsecond is left out altogether; longer ones are cut, not rounded,
    // to six digits, so 1,999 nanoseconds give ".000001".
    if (sub >= 1000) {
        std::uint32_t micros = sub / 1000;
        char digits[6];
        // Filled from the right, so small values get their leading zeros: 45 gives "000045".
        for (int i = 5; i >= 0; --i, micros /= 10) digits[i] = static_cast<char>('0' + micros % 10);
        out.push_back('.');
        out.append(digits, 6);
    }
    const std::int32_t off = ts.offset_seconds;
    // The sign is taken off before dividing so that hours and minutes are both non-negative:
    // -19800 seconds are 330 minutes and give "-05:30". Odd seconds of an offset are dropped.
    const std::int32_t minutes = (off < 0 ? -off : off) / 60;
    out.push_back(off < 0 ? '-' : '+');
    append_two(out, static_cast<unsigned>(minutes / 60));
    out.push_back(':');
    append_two(out, static_cast<unsigned>(minutes % 60));
}

std::string date_time_text(const support::Timestamp& ts) {
    std::string out;
    append_civil(out, ts, ' ', true);
    return out;
}

// Gives eight characters, the column width render_event_line keeps free for events without a time.
// The separator passed here is unused without a date.
std::string clock_text(const support::Timestamp& ts) {
    std::string out;
    append_civil(out, ts, ' ', false);
    return out;
}

// ---- parsed values ----

void write_pretty_parsed_json(const value::Value& v, std::string& out, std::size_t level) {
    // Empty containers fall through to the compact writer, since write_items_pretty needs at least
    // one item.
    if (v.is_array() && v.size() != 0) {
        write_items_pretty(v.as_array(), out, level, '[', ']',
                           [&](const value::Value& item, std::size_t l) { write_pretty_parsed_json(item, out, l); });
    } else if (v.is_object() && v.size() != 0) {
        // Repeated keys are reduced before the layout starts, so the separators are counted over
        // the members really written.
        write_items_pretty(value::deduplicated_members(v), out, level, '{', '}', [&](const auto& member, std::size_t l) {
            append_string(member.first, out);
            out += ": ";
            write_pretty_parsed_json(*member.second, out, l);
        });
    } else {
        model::write_parsed_json(v, out);
    }
}

// ---- trees ----

void write_tree_with(const JsonTree& tree, std::string& out, const TreeStyle& style) {
    switch (tree.kind()) {
        case JsonTree::Kind::array:
            write_items(tree.as_array(), out, '[', ']', style.item_separator,
                        [&](const JsonTree& item) { write_tree_with(item, out, style); });
            return;
        case JsonTree::Kind::object:
            write_items(tree.as_object(), out, '{', '}', style.item_separator, [&](const JsonMember& m) {
                style.key(m.first, out);
                out += style.key_separator;
                write_tree_with(m.second, out, style);
            });
            return;
        // Whatever is not a tree array or object ends here, including a parsed value, so a style's
        // scalar writer must be able to write a whole parsed container.
        default: style.scalar(tree, out);
    }
}

void write_compact_scalar(const JsonTree& tree, std::string& out) {
    using K = JsonTree::Kind;
    switch (tree.kind()) {
        case K::null: out += "null"; return;
        case K::boolean: out += tree.as_bool() ? "true" : "false"; return;
        case K::i64: out += std::to_string(tree.as_i64()); return;
        case K::u64: out += std::to_string(tree.as_u64()); return;
        case K::f64: model::write_json_number(tree.as_f64(), false, out); return;
        // Copied as it stands, so the number keeps its spelling and is not passed through a
        // double.
        case K::number_text: out += tree.as_number_text(); return;
        case K::string: append_string(tree.as_string(), out); return;
        case K::timestamp:
            // The quotes are added by hand because the timestamp text holds only digits, "T" and
            // the signs "-", "+", ":" and ".", none of which needs escaping.
            out += '"';
            append_timestamp_text(tree.as_timestamp(), out);
            out += '"';
            return;
        case K::parsed: model::write_parsed_json(tree.as_parsed(), out); return;
        case K::array:
        // write_tree_with handles containers itself, so these two cases serve only a direct call
        // with one.
        case K::object: write_json_tree(tree, out); return;
    }
}

void write_json_tree(const JsonTree& tree, std::string& out) {
    static constexpr TreeStyle kCompact{",", ":", &write_compact_scalar, &append_string};
    write_tree_with(tree, out, kCompact);
}

std::string json_tree_to_string(const JsonTree& tree) {
    std::string out;
    write_json_tree(tree, out);
    return out;
}

// `level` is that of the line the value starts on; the caller has already indented that line, and
// no line break follows the value.
void write_pretty_json(const JsonTree& tree, std::string& out, std::size_t level) {
    using K = JsonTree::Kind;
    // A parsed value is not made of tree nodes, so it has its own walker, which takes over the
    // level to keep the indents continuous.
    if (tree.kind() == K::parsed) {
        write_pretty_parsed_json(tree.as_parsed(), out, level);
    } else if (tree.kind() == K::array && !tree.as_array().empty()) {
        write_items_pretty(tree.as_array(), out, level, '[', ']',
                           [&](const JsonTree& item, std::size_t l) { write_pretty_json(item, out, l); });
    } else if (tree.kind() == K::object && !tree.as_object().empty()) {
        write_items_pretty(tree.as_object(), out, level, '{', '}', [&](const JsonMember& m, std::size_t l) {
            append_string(m.first, out);
            out += ": ";
            write_pretty_json(m.second, out, l);
        });
    } else {
        // Scalars and empty containers look the same in both layouts.
        write_json_tree(tree, out);
    }
}

std::string pretty_json_string(const JsonTree& tree) {
    std::string out;
    write_pretty_json(tree, out, 0);
    return out;
}

}  // namespace rz::core::render
