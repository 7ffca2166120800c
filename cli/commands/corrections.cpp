// The corrections subcommand: add one correction to the shared ledger, query corrections
// as JSON lines, or run one raw SQL statement against it. The ledger is opened here, on
// the command line's thread, for the one subcommand.

#include "cli/commands/fact_run.hpp"
#include "cli/commands/runners.hpp"
#include "core/corrections/ledger.hpp"
#include "core/corrections/rows.hpp"
#include "core/support/assert.hpp"
#include "core/support/clock.hpp"
#include "core/value/value.hpp"

namespace rz::cli {

namespace {

namespace ledger = core::corrections;
namespace sq = core::sqlite;

// Opens the connection for one subcommand and prints the error itself, so a caller only passes the
// returned status on and must not print again.
CliResult<sq::Connection> open_ledger_for_cli() {
    // Without a home directory this prints the one error line.
    RZ_TRY(home_directory());
    // The home directory check above has to come first: it turns a missing home into an ordinary
    // error, and the assertion below relies on it having passed.
    const std::optional<std::string> path = ledger::default_ledger_path();
    RZ_ASSERT(path.has_value(), "a home directory resolves via HOME or the pwd database");
    auto c = ledger::open_corrections_db(*path, sq::StorePlace::fixed);
    if (!c) return ExitStatus{print_error(sq::store_error_text(c.error()))};
    return std::move(c).value();
}

// One row as a compact JSON line, its numbers as every JSON line of the command line
// writes them (a non-finite double as null).
[[nodiscard]] std::optional<std::int32_t> write_row_line(CommandOutput& output, const core::value::Value& row) {
    // The whole row is built as one string before writing, so one row makes one output line. The
    // returned value is empty to go on, or the exit status with which the caller should stop.
    std::string line;
    core::value::append_compact_json(row, line, false, core::value::NumberStyle::json);
    return write_output_line(output, line);
}

// Combines --detail and --repo into the one JSON text the record stores. It touches no ledger, so
// a caller can run it first and refuse bad input early.
CliResult<std::string> detail_text(const Add& args) {
    std::optional<std::string_view> detail_json, repo;
    if (args.detail_json) detail_json = *args.detail_json;
    if (args.repo) repo = *args.repo;
    auto merged = ledger::merge_detail(detail_json, repo);
    if (!merged) {
        // Valid JSON of the wrong kind, such as an array, gets its own message; otherwise the
        // parser's message is shown.
        if (merged.error().fault == ledger::DetailFault::not_object)
            return ExitStatus{print_error("--detail must be a JSON object")};
        return ExitStatus{print_error("invalid --detail JSON: " + merged.error().message)};
    }
    // 1e999 reads as infinity and is written as Infinity, which the ledger's JSON queries refuse.
    if (ledger::detail_has_non_finite_number(*merged))
        return ExitStatus{print_error("--detail holds NaN or Infinity, which JSON cannot store")};
    return std::move(merged).value();
}

RunStatus run_add(const Add& args) {
    auto detail = detail_text(args);
    if (!detail) return RunStatus::failure(detail.error().status);
    // Opened only once the detail is known good: a refused --detail creates nothing.
    auto c = open_ledger_for_cli();
    if (!c) return RunStatus::failure(c.error().status);
    ledger::CorrectionRecord record;
    // The test is for presence, not value, so an explicit timestamp of 0 is kept. Only a missing
    // one becomes the current time in milliseconds.
    record.ts_ms = args.ts_ms ? *args.ts_ms : static_cast<std::int64_t>(core::support::now_unix_ms());
    record.session_id = args.session;
    record.source = args.source;
    record.anchor_uuid = args.anchor;
    // An empty digest is stored as if none had been given. The other optional fields are copied as
    // they come, empty or not.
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
    auto inserted = ledger::insert_correction(*c, record);
    if (!inserted) return RunStatus::failure(print_error(sq::store_error_text(inserted.error())));
    return RunStatus::success();
}

RunStatus run_query(const Query& args) {
    auto c = open_ledger_for_cli();
    if (!c) return RunStatus::failure(c.error().status);
    // --digest and --source are not counted here, since neither selects rows by itself: the first
    // only narrows --session, the second only --since.
    if (!args.session && !args.repo && !args.since) {
        return RunStatus::failure(print_usage_error(
            "tc-transcript corrections query [OPTIONS]", "tc-transcript corrections query",
            "pass one of --session, --repo, or --since (and --digest only with --session)"));
    }
    // The first filter present decides the query, in the order session, repo, since. With both
    // --session and --repo given, the session query runs. The checks above guarantee that --since
    // is set when the last return is reached.
    auto rows = [&] {
        if (args.session) {
            return args.digest ? ledger::corrections_by_digest(*c, *args.session, *args.digest)
                               : ledger::corrections_for_session(*c, *args.session);
        }
        if (args.repo) return ledger::corrections_for_repo(*c, *args.repo);
        return ledger::corrections_since_query(*c, *args.since, args.source);
    }();
    if (!rows) return RunStatus::failure(print_error(sq::store_error_text(rows.error())));

    // Opened only after the query has succeeded, so a failed query leaves stdout empty.
    CommandOutput output = open_command_output();
    for (const sq::StoreRow& row : *rows) {
        auto line = ledger::correction_json(row);
        // Rows are converted one at a time while writing, so a row that cannot be converted ends
        // the run after the rows before it were already handed to the output.
        if (!line) return RunStatus::failure(print_error(line.error()));
        if (auto stop = write_row_line(output, *line)) return RunStatus::failure(*stop);
    }
    return finish_command_output(output);
}

// Runs the statement and collects its whole result before printing anything, so memory use grows
// with the number of rows returned.
RunStatus run_sql(const Sql& args) {
    // Declared outside the block below, so that the rows outlive the connection. The connection's
    // scope ends before the first line is written, and a slow reader of the output does not keep
    // it alive.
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
        auto line = ledger::sql_row_json(row);
        if (!line) return RunStatus::failure(print_error(line.error()));
        if (auto stop = write_row_line(output, *line)) return RunStatus::failure(*stop);
    }
    return finish_command_output(output);
}

}  // namespace

// Picks the handler at compile time from the type held in the variant. The last branch takes
// whatever is neither Add nor Query, so a new alternative needs its own branch before it.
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
