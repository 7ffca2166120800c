// Corrections as their clients see them: the ledger's default path, the detail text of a
// new correction with its "repo" member merged in, and a stored row as the members of a
// correction (`id` left out, `detail_json` decoded as `detail`). The command line turns
// them into JSON lines, the binding into dicts.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite/statement.hpp"
#include "core/support/result.hpp"
#include "core/value/value.hpp"

namespace rz::core::corrections {

// <home>/.tc-transcript/corrections.db; none when no home directory resolves.
std::optional<std::string> default_ledger_path();

enum class DetailFault : unsigned char { invalid_json, not_object };

struct DetailError {
    DetailFault fault = DetailFault::invalid_json;
    std::string message;  // the JSON reader's, for invalid_json
};

// The stored detail of a new correction: `detail_json` (a JSON object; "{}" when absent or
// empty) with its "repo" member set to `repo` when that is given and not empty.
support::Result<std::string, DetailError> merge_detail(std::optional<std::string_view> detail_json,
                                                      std::optional<std::string_view> repo);

// The members of a correction, in order.
inline constexpr std::array<std::string_view, 16> kCorrectionKeys = {
    "ts_ms",          "session_id",        "source",          "anchor_uuid",       "incorrect_digest",
    "incorrect_file", "incorrect_old",     "incorrect_new",   "correction_origin", "correction_file",
    "correction_old", "correction_new",    "correction_commit", "correction_text", "overlap",
    "detail"};

// One member of a stored correction; `value` is null when the row lacks the column. The
// value of `detail` is the `detail_json` text, still to decode.
struct CorrectionMember {
    std::string_view key;
    const sqlite::SqlValue* value = nullptr;
};

// A row of the ledger's selections as the members of kCorrectionKeys, in that order.
std::vector<CorrectionMember> correction_members(const sqlite::StoreRow& row);

// A stored value as JSON; a BLOB is refused ("cannot serialize BLOB column \"{}\" as JSON").
support::Result<value::Value, std::string> sql_value_json(std::string_view column, const sqlite::SqlValue& value);

// A row of the ledger's selections as one JSON object of kCorrectionKeys; a missing column
// is null, `detail` the decoded object ("invalid detail JSON: {}" when it does not read).
support::Result<value::Value, std::string> correction_json(const sqlite::StoreRow& row);

// A row of any statement as one JSON object: columns in order, a repeated name kept once
// (its first value).
support::Result<value::Value, std::string> sql_row_json(const sqlite::StoreRow& row);

}  // namespace rz::core::corrections
