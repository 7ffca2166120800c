// Detail merge and the row conversions shared by the command line and the binding.
#include "core/corrections/rows.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "core/discovery/path.hpp"
#include "core/support/json_string.hpp"
#include "core/support/platform.hpp"
#include "core/value/pyjson.hpp"

namespace rz::core::corrections {

using value::Value;

namespace {
// A detail is listed as a member of its row's object, one level the tree must still hold.
constexpr std::size_t kDetailNesting = value::kMaxNesting - 1;
}  // namespace

// Converts between the ledger's stored rows and the JSON its clients see, and names the ledger's
// default location. On the way in, merge_detail parses the caller's detail, sets its repo and
// writes it out again as text for the detail_json column. On the way out, correction_members picks
// the columns of kCorrectionKeys from a row, and correction_json turns them into an object through
// sql_value_json, decoding the detail text itself. sql_row_json uses the same value conversion for
// rows of arbitrary columns. Both directions parse details under the same nesting limit, so a text
// accepted on the way in is not too deep to list later.
std::optional<std::string> default_ledger_path() {
    std::optional<std::string> home = support::home_directory();
    if (!home) return std::nullopt;
    return discovery::join_path(discovery::join_path(*home, ".tc-transcript"), "corrections.db");
}

support::Result<std::string, DetailError> merge_detail(std::optional<std::string_view> detail_json,
                                                      std::optional<std::string_view> repo) {
    Value detail = Value::object({});
    // Absent and empty text both keep the empty object set above. Other text has to parse and be
    // an object; an array or a bare number is refused as not_object.
    if (detail_json && !detail_json->empty()) {
        auto parsed = value::parse_pyjson(*detail_json, kDetailNesting);
        if (!parsed) return DetailError{DetailFault::invalid_json, parsed.error().message};
        if (!parsed->is_object()) return DetailError{DetailFault::not_object, {}};
        detail = std::move(parsed).value();
    }
    // An empty repo leaves a repo already in the detail untouched. With repo "b", {"repo": "a",
    // "x": 1} keeps its order and gets "b" in first place, while {"x": 1} gets repo as its last
    // member.
    if (repo && !repo->empty()) {
        // The reader leaves each key once: "repo" is replaced in its place or appended.
        if (Value* given = detail.find_mut("repo")) {
            *given = Value::string(*repo);
        } else {
            std::vector<value::Member> members(detail.members().begin(), detail.members().end());
            members.emplace_back("repo", Value::string(*repo));
            detail = Value::object(std::move(members));
        }
    }
    // Even a detail that needed no merge is written anew from the parsed value, so the stored text
    // may differ from the caller's in spacing.
    return value::pyjson_string(detail);
}

// The result points into row instead of copying values, so the row must outlive it. The name map
// exists only during the call; it lets columns stand in any order.
std::vector<CorrectionMember> correction_members(const sqlite::StoreRow& row) {
    std::unordered_map<std::string_view, const sqlite::SqlValue*> by_name;
    for (const auto& [name, value] : row) by_name[name] = &value;
    std::vector<CorrectionMember> out;
    out.reserve(kCorrectionKeys.size());
    for (std::string_view key : kCorrectionKeys) {
        // The client's name detail and the column name detail_json meet only here; the other keys
        // are column names as they stand.
        auto it = by_name.find(key == "detail" ? std::string_view("detail_json") : key);
        out.push_back(CorrectionMember{key, it == by_name.end() ? nullptr : it->second});
    }
    return out;
}

support::Result<Value, std::string> sql_value_json(std::string_view column, const sqlite::SqlValue& value) {
    // The cases follow the order of alternatives in SqlValue: null, integer, double, text, then
    // BLOB. Reordering that variant would change what each case reads.
    switch (value.index()) {
        case 0: return Value::null();
        case 1: return Value::from_i64(std::get<1>(value));
        case 2: {
            // SQLite keeps an infinity (a NaN is stored as NULL); it is written as null.
            const double d = std::get<2>(value);
            return std::isfinite(d) ? Value::from_f64(d) : value::non_finite_number(d);
        }
        case 3: return Value::string(std::get<3>(value));
        default: {
            std::string message = "cannot serialize BLOB column \"";
            // The column name is escaped because it stands between quotes in the message and, for
            // a row of any statement, can contain quotes itself.
            support::append_debug_escaped(column, message);
            message += "\" as JSON";
            return message;
        }
    }
}

support::Result<Value, std::string> correction_json(const sqlite::StoreRow& row) {
    std::vector<value::Member> members;
    members.reserve(kCorrectionKeys.size());
    for (const CorrectionMember& member : correction_members(row)) {
        if (member.key == "detail") {
            Value detail;
            // A missing column or a value that is not text leaves the default Value and raises no
            // error; text that does not parse fails the whole row.
            if (member.value != nullptr) {
                if (const auto* text = std::get_if<std::string>(member.value)) {
                    auto parsed = value::parse_pyjson(*text, kDetailNesting);
                    if (!parsed) return "invalid detail JSON: " + parsed.error().message;
                    detail = std::move(parsed).value();
                }
            }
            members.emplace_back(member.key, std::move(detail));
            continue;
        }
        if (member.value == nullptr) {
            members.emplace_back(member.key, Value::null());
            continue;
        }
        auto json = sql_value_json(member.key, *member.value);
        if (!json) return std::move(json).error();
        members.emplace_back(member.key, std::move(json).value());
    }
    return Value::object(std::move(members));
}

support::Result<Value, std::string> sql_row_json(const sqlite::StoreRow& row) {
    std::vector<value::Member> members;
    for (std::size_t i = 0; i < row.size(); ++i) {
        const auto& name = row[i].first;
        const auto& value = row[i].second;
        // Looks back over the earlier columns, so the first of a repeated name wins: columns a, b,
        // a holding 1, 2, 3 give {"a": 1, "b": 2}. The skipped value is never converted, so a BLOB
        // there causes no error.
        const bool repeated = std::any_of(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(i),
                                          [&](const auto& earlier) { return earlier.first == name; });
        if (repeated) continue;
        auto json = sql_value_json(name, value);
        if (!json) return std::move(json).error();
        members.emplace_back(name, std::move(json).value());
    }
    return Value::object(std::move(members));
}

}  // namespace rz::core::corrections
