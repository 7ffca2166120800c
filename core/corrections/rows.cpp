// Detail merge and the row conversions shared by the command line and the binding.
#include "core/corrections/rows.hpp"

#include <algorithm>
#include <unordered_map>

#include "core/discovery/path.hpp"
#include "core/render/pyjson.hpp"
#include "core/support/json_string.hpp"
#include "core/support/platform.hpp"

namespace rz::core::corrections {

using render::JsonTree;

std::optional<std::string> default_ledger_path() {
    std::optional<std::string> home = support::home_directory();
    if (!home) return std::nullopt;
    return discovery::join_path(discovery::join_path(*home, ".tc-transcript"), "corrections.db");
}

support::Result<std::string, DetailError> merge_detail(std::optional<std::string_view> detail_json,
                                                      std::optional<std::string_view> repo) {
    JsonTree detail = JsonTree::object({});
    if (detail_json && !detail_json->empty()) {
        auto parsed = render::parse_pyjson(*detail_json);
        if (!parsed) return DetailError{DetailFault::invalid_json, parsed.error().message};
        if (parsed->kind() != JsonTree::Kind::object) return DetailError{DetailFault::not_object, {}};
        detail = std::move(parsed).value();
    }
    if (repo && !repo->empty()) {
        JsonTree::Object& members = detail.as_object();
        auto it = std::find_if(members.begin(), members.end(), [](const auto& m) { return m.first == "repo"; });
        if (it != members.end()) it->second = JsonTree::string(*repo);
        else members.emplace_back("repo", JsonTree::string(*repo));
    }
    return render::pyjson_string(detail);
}

std::vector<CorrectionMember> correction_members(const sqlite::StoreRow& row) {
    std::unordered_map<std::string_view, const sqlite::SqlValue*> by_name;
    for (const auto& [name, value] : row) by_name[name] = &value;
    std::vector<CorrectionMember> out;
    out.reserve(kCorrectionKeys.size());
    for (std::string_view key : kCorrectionKeys) {
        auto it = by_name.find(key == "detail" ? std::string_view("detail_json") : key);
        out.push_back(CorrectionMember{key, it == by_name.end() ? nullptr : it->second});
    }
    return out;
}

support::Result<JsonTree, std::string> sql_value_json(std::string_view column, const sqlite::SqlValue& value) {
    switch (value.index()) {
        case 0: return JsonTree::null();
        case 1: return JsonTree::i64(std::get<1>(value));
        case 2: return JsonTree::f64(std::get<2>(value));
        case 3: return JsonTree::string(std::get<3>(value));
        default: {
            std::string message = "cannot serialize BLOB column \"";
            support::append_debug_escaped(column, message);
            message += "\" as JSON";
            return message;
        }
    }
}

support::Result<JsonTree, std::string> correction_json(const sqlite::StoreRow& row) {
    JsonTree::Object members;
    members.reserve(kCorrectionKeys.size());
    for (const CorrectionMember& member : correction_members(row)) {
        if (member.key == "detail") {
            JsonTree detail = JsonTree::null();
            if (member.value != nullptr) {
                if (const auto* text = std::get_if<std::string>(member.value)) {
                    auto parsed = render::parse_pyjson(*text);
                    if (!parsed) return "invalid detail JSON: " + parsed.error().message;
                    detail = std::move(parsed).value();
                }
            }
            members.emplace_back(member.key, std::move(detail));
            continue;
        }
        if (member.value == nullptr) {
            members.emplace_back(member.key, JsonTree::null());
            continue;
        }
        auto json = sql_value_json(member.key, *member.value);
        if (!json) return std::move(json).error();
        members.emplace_back(member.key, std::move(json).value());
    }
    return JsonTree::object(std::move(members));
}

support::Result<JsonTree, std::string> sql_row_json(const sqlite::StoreRow& row) {
    JsonTree::Object members;
    for (std::size_t i = 0; i < row.size(); ++i) {
        const auto& name = row[i].first;
        const auto& value = row[i].second;
        const bool repeated = std::any_of(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(i),
                                          [&](const auto& earlier) { return earlier.first == name; });
        if (repeated) continue;
        auto json = sql_value_json(name, value);
        if (!json) return std::move(json).error();
        members.emplace_back(name, std::move(json).value());
    }
    return JsonTree::object(std::move(members));
}

}  // namespace rz::core::corrections
