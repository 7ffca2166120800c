// The corrections subcommand: add one correction to the shared ledger, query corrections
// as JSON lines, or run one raw SQL statement against it. The ledger is opened here, on
// the command line's thread, for the one subcommand.

#include <array>
#include <unordered_map>

#include "cli/commands/fact_run.hpp"
#include "cli/commands/runners.hpp"
#include "core/corrections/ledger.hpp"
#include "core/discovery/path.hpp"
#include "core/render/json_tree.hpp"
#include "core/render/pyjson.hpp"
#include "core/liveness/liveness.hpp"
#include "core/support/json_string.hpp"

namespace rz::cli {

namespace {

namespace ledger = core::corrections;
namespace sq = core::sqlite;
using core::render::JsonTree;

// The members of a query line, in order; `detail` is read from `detail_json`.
constexpr std::array<std::string_view, 16> kCorrectionJsonKeys = {
    "ts_ms",          "session_id",        "source",          "anchor_uuid",       "incorrect_digest",
    "incorrect_file", "incorrect_old",     "incorrect_new",   "correction_origin", "correction_file",
    "correction_old", "correction_new",    "correction_commit", "correction_text", "overlap",
    "detail"};

CliResult<sq::Connection> open_ledger_for_cli() {
    const std::string path =
        core::discovery::join_path(core::discovery::join_path(home_directory(), ".tc-transcript"), "corrections.db");
    auto c = ledger::open_corrections_db(path);
    if (!c) return ExitStatus{print_error(sq::store_error_text(c.error()))};
    return std::move(c).value();
}

CliResult<JsonTree> ledger_value_to_json(std::string_view column, const sq::SqlValue& value) {
    switch (value.index()) {
        case 0: return JsonTree::null();
        case 1: return JsonTree::i64(std::get<1>(value));
        case 2: return JsonTree::f64(std::get<2>(value));
        case 3: return JsonTree::string(std::get<3>(value));
        default: {
            std::string message = "cannot serialize BLOB column \"";
            core::support::append_debug_escaped(column, message);
            message += "\" as JSON";
            return ExitStatus{print_error(message)};
        }
    }
}

CliResult<std::string> detail_text(const Add& args) {
    JsonTree detail = JsonTree::object({});
    if (args.detail_json && !args.detail_json->empty()) {
        auto parsed = core::render::parse_pyjson(*args.detail_json);
        if (!parsed) return ExitStatus{print_error("invalid --detail JSON: " + parsed.error().message)};
        if (parsed->kind() != JsonTree::Kind::object)
            return ExitStatus{print_error("--detail must be a JSON object")};
        detail = std::move(parsed).value();
    }
    if (args.repo && !args.repo->empty()) {
        JsonTree::Object& members = detail.as_object();
        auto it = std::find_if(members.begin(), members.end(), [](const auto& m) { return m.first == "repo"; });
        if (it != members.end()) it->second = JsonTree::string(*args.repo);
        else members.emplace_back("repo", JsonTree::string(*args.repo));
    }
    return core::render::pyjson_string(detail);
}

RunStatus run_add(const Add& args) {
    auto detail = detail_text(args);
    if (!detail) return RunStatus::failure(detail.error().status);
    // Opened only once the detail is known good: a refused --detail creates nothing.
    auto c = open_ledger_for_cli();
    if (!c) return RunStatus::failure(c.error().status);
    ledger::CorrectionRecord record;
    record.ts_ms = args.ts_ms ? *args.ts_ms : static_cast<std::int64_t>(core::liveness::now_unix_ms());
    record.session_id = args.session;
    record.source = args.source;
    record.anchor_uuid = args.anchor;
    if (args.incorrect_digest && !args.incorrect_digest->empty()) record.incorrect_digest = args.incorrect_digest;
    record.incorrect_file = args.incorrect_file;
    record.incorrect_old = args.incorrect_old;
    record.incorrect_new = args.incorrect_new;
    record.correction_origin = args.origin;
    record.correction_file = args.correction_file;
    record.correction_old = args.correction_old;
    record.correction_new = args.correction_new;
    record.correction_commit = args.correction_commit;
    record.correction_text = args.correction_text;
    record.overlap = args.overlap;
    record.detail_json = std::move(detail).value();
    if (auto inserted = ledger::insert_correction(*c, record); !inserted)
        return RunStatus::failure(print_error(sq::store_error_text(inserted.error())));
    return RunStatus::success();
}

CliResult<JsonTree> query_line(const sq::StoreRow& row) {
    std::unordered_map<std::string_view, const sq::SqlValue*> by_name;
    for (const auto& [name, value] : row) by_name[name] = &value;
    JsonTree::Object members;
    members.reserve(kCorrectionJsonKeys.size());
    for (std::string_view key : kCorrectionJsonKeys) {
        if (key == "detail") {
            auto it = by_name.find("detail_json");
            JsonTree detail = JsonTree::null();
            if (it != by_name.end()) {
                if (const auto* text = std::get_if<std::string>(it->second)) {
                    auto parsed = core::render::parse_pyjson(*text);
                    if (!parsed) return ExitStatus{print_error("invalid detail JSON: " + parsed.error().message)};
                    detail = std::move(parsed).value();
                }
            }
            members.emplace_back(key, std::move(detail));
            continue;
        }
        auto it = by_name.find(key);
        members.emplace_back(key, it == by_name.end() ? JsonTree::null() : RZ_TRY(ledger_value_to_json(key, *it->second)));
    }
    return JsonTree::object(std::move(members));
}

RunStatus run_query(const Query& args) {
    auto c = open_ledger_for_cli();
    if (!c) return RunStatus::failure(c.error().status);
    sq::StoreResult<std::vector<sq::StoreRow>> rows = std::vector<sq::StoreRow>{};
    if (args.session) {
        rows = args.digest ? ledger::corrections_by_digest(*c, *args.session, *args.digest)
                           : ledger::corrections_for_session(*c, *args.session);
    } else if (args.repo) {
        rows = ledger::corrections_for_repo(*c, *args.repo);
    } else if (args.since) {
        rows = ledger::corrections_since_query(*c, *args.since, args.source);
    } else {
        return RunStatus::failure(print_usage_error(
            "tc-transcript corrections query [OPTIONS]", "tc-transcript corrections query",
            "pass one of --session, --repo, or --since (and --digest only with --session)"));
    }
    if (!rows) return RunStatus::failure(print_error(sq::store_error_text(rows.error())));

    CommandOutput output = open_command_output();
    for (const sq::StoreRow& row : *rows) {
        auto line = query_line(row);
        if (!line) return RunStatus::failure(line.error().status);
        if (auto stop = write_json_line(output, *line)) return RunStatus::failure(*stop);
    }
    return finish_command_output(output);
}

RunStatus run_sql(const Sql& args) {
    std::vector<sq::StoreRow> rows;
    {
        auto c = open_ledger_for_cli();
        if (!c) return RunStatus::failure(c.error().status);
        auto result = sq::query_sql(*c, args.statement);
        if (!result) return RunStatus::failure(print_error(sq::store_error_text(result.error())));
        rows = std::move(result).value();
    }
    CommandOutput output = open_command_output();
    for (const sq::StoreRow& row : rows) {
        JsonTree::Object members;
        for (std::size_t i = 0; i < row.size(); ++i) {
            const auto& name = row[i].first;
            const auto& value = row[i].second;
            const bool repeated = std::any_of(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(i),
                                              [&](const auto& earlier) { return earlier.first == name; });
            if (repeated) continue;
            auto json = ledger_value_to_json(name, value);
            if (!json) return RunStatus::failure(json.error().status);
            members.emplace_back(name, std::move(json).value());
        }
        if (auto stop = write_json_line(output, JsonTree::object(std::move(members)))) return RunStatus::failure(*stop);
    }
    return finish_command_output(output);
}

}  // namespace

RunStatus run_corrections(const Corrections& args) {
    return std::visit(
        [](const auto& command) -> RunStatus {
            using T = std::decay_t<decltype(command)>;
            if constexpr (std::is_same_v<T, Add>) return run_add(command);
            else if constexpr (std::is_same_v<T, Query>) return run_query(command);
            else return run_sql(command);
        },
        args.command);
}

}  // namespace rz::cli
