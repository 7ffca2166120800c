// Corrections ledger: open through the schema guard, queries and the idempotent insert.
#include "core/corrections/ledger.hpp"

#include <cmath>

#include "core/sqlite/files.hpp"
#include "core/sqlite/schema_guard.hpp"
#include "core/sqlite/store_open.hpp"

namespace rz::core::corrections {

namespace sq = core::sqlite;
using sqlite::Connection;
using sqlite::StoreResult;
using sqlite::StoreRow;
using sqlite::StoreStatus;

// Stores corrections in one SQLite table and reads them back in time order. open_corrections_db
// derives the expected schema from this DDL and passes it to the store opener, so the text here
// both defines the table and decides what an opened file is held to. The queries share the order
// ts_ms, id, where id settles equal timestamps. insert_correction checks a record before binding
// it, because its INSERT OR IGNORE would pass over a violated constraint without an error. Columns
// named here are also named in the insert statement and the queries, and have to change together
// with them.
const std::string_view kLedgerDdl =
    "CREATE TABLE corrections (\n"
    "    id INTEGER PRIMARY KEY,\n"
    "    ts_ms INTEGER NOT NULL,\n"
    "    session_id TEXT NOT NULL,\n"
    "    source TEXT NOT NULL,\n"
    "    anchor_uuid TEXT NOT NULL,\n"
    "    incorrect_digest TEXT,\n"
    "    incorrect_file TEXT NOT NULL,\n"
    "    incorrect_old TEXT NOT NULL,\n"
    "    incorrect_new TEXT NOT NULL,\n"
    "    correction_origin TEXT CHECK (correction_origin IN ('session', 'git', 'review')),\n"
    "    correction_file TEXT,\n"
    "    correction_old TEXT,\n"
    "    correction_new TEXT,\n"
    "    correction_commit TEXT,\n"
    "    correction_text TEXT,\n"
    "    overlap REAL NOT NULL DEFAULT 0,\n"
    "    detail_json TEXT NOT NULL DEFAULT '{}',\n"
    "    UNIQUE (session_id, anchor_uuid, incorrect_digest)\n"
    ");\n"
    "\n"
    "CREATE INDEX idx_corrections_session_ts ON corrections (session_id, ts_ms);\n"
    "\n"
    "CREATE INDEX idx_corrections_incorrect_digest ON corrections (incorrect_digest);\n";

namespace {

// An absent value is bound as NULL, not as empty text: the CHECK on correction_origin lets NULL
// through but would reject ''.
sq::SqlValue optional_text(const std::optional<std::string>& v) {
    return v ? sq::SqlValue(*v) : sq::SqlValue(std::monostate{});
}

}  // namespace

StoreResult<Connection> open_corrections_db(std::string_view path, sq::StorePlace place) {
    // The path is checked first, so a refused path costs no schema build and touches no file.
    RZ_TRY(sq::require_store_path(path));
    const sq::ExpectedSchema expected = RZ_TRY(sq::build_expected_schema(kLedgerDdl, {}));
    // The options hold a pointer to the local expected schema, which therefore has to live until
    // open_store returns. A locked database is waited for up to 2000 ms.
    return sq::open_store({.path = path, .schema_identity = kLedgerIdentity, .expected = &expected,
                           .busy_timeout_ms = 2000, .place = place});
}

StoreResult<std::vector<StoreRow>> corrections_since_query(const Connection& c, std::int64_t since_ms,
                                                           const std::optional<std::string>& source) {
    // What counts is whether a source is given, not whether it is empty: an empty string selects
    // rows whose source is ''. The time bound is strict, so since_ms = 1000 leaves out a row
    // stamped 1000 and a caller can pass the last timestamp it has seen.
    if (source) {
        return sq::query_rows(c, "SELECT * FROM corrections WHERE ts_ms > ? AND source = ? ORDER BY ts_ms, id",
                              {since_ms, *source});
    }
    return sq::query_rows(c, "SELECT * FROM corrections WHERE ts_ms > ? ORDER BY ts_ms, id", {since_ms});
}

StoreResult<std::vector<StoreRow>> corrections_for_session(const Connection& c, std::string_view session_id) {
    return sq::query_rows(c, "SELECT * FROM corrections WHERE session_id = ? ORDER BY ts_ms, id",
                          {std::string(session_id)});
}

// Can return several rows, since the unique key also includes the digest: one anchor may hold
// corrections for different digests.
StoreResult<std::vector<StoreRow>> corrections_for_anchor(const Connection& c, std::string_view session_id,
                                                          std::string_view anchor_uuid) {
    return sq::query_rows(c, "SELECT * FROM corrections WHERE session_id = ? AND anchor_uuid = ? ORDER BY ts_ms, id",
                          {std::string(session_id), std::string(anchor_uuid)});
}

// The digest is matched within one session; the same digest recorded in another session is not
// returned. Rows with a NULL digest never match, whatever text is passed.
StoreResult<std::vector<StoreRow>> corrections_by_digest(const Connection& c, std::string_view session_id,
                                                         std::string_view incorrect_digest) {
    return sq::query_rows(c,
                          "SELECT * FROM corrections WHERE session_id = ? AND incorrect_digest = ? ORDER BY ts_ms, id",
                          {std::string(session_id), std::string(incorrect_digest)});
}

StoreResult<std::vector<StoreRow>> corrections_for_repo(const Connection& c, std::string_view repo) {
    // json_extract reads the detail of the rows it tests, and one malformed text makes the
    // statement fail, not just that row. A detail without a repo member gives NULL and is left
    // out.
    return sq::query_rows(c,
                          "SELECT * FROM corrections WHERE json_extract(detail_json, '$.repo') = ? ORDER BY ts_ms, id",
                          {std::string(repo)});
}

// Scans once, tracking only whether it is inside a string. {"a": "NaN"} gives false because the
// capital lies between quotes; {"a": -Infinity} gives true at the I.
bool detail_has_non_finite_number(std::string_view text) noexcept {
    // Outside strings the only capitals such a text can hold are those of NaN and Infinity.
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        if (in_string) {
            // Skips the escaped character, so the quote in \" does not end the string. A backslash
            // at the very end only moves i past the size, which stops the loop.
            if (ch == '\\') ++i;
            else if (ch == '"') in_string = false;
        } else if (ch == '"') {
            in_string = true;
        } else if (ch == 'N' || ch == 'I') {
            return true;
        }
    }
    return false;
}

StoreStatus insert_correction(const Connection& c, const CorrectionRecord& r) {
    // SQLite binds a NaN as NULL and the conflict clause would then drop the row unseen.
    if (std::isnan(r.overlap)) {
        return sq::store_check_error("correction overlap is not a number", sq::SqliteExceptionClass::integrity_error);
    }
    // An infinite overlap would be read back as null.
    if (std::isinf(r.overlap)) {
        return sq::store_check_error("correction overlap is infinite", sq::SqliteExceptionClass::integrity_error);
    }
    if (detail_has_non_finite_number(r.detail_json)) {
        return sq::store_check_error(std::string(kNonFiniteDetailMessage), sq::SqliteExceptionClass::integrity_error);
    }
    // Repeats the table's CHECK list, because under OR IGNORE a row failing that CHECK is dropped
    // without an error. An absent origin passes, as NULL does in the table. A new origin has to be
    // added in both places.
    if (r.correction_origin && *r.correction_origin != "session" && *r.correction_origin != "git" &&
        *r.correction_origin != "review") {
        return sq::store_check_error("correction origin must be session, git or review",
                                     sq::SqliteExceptionClass::integrity_error);
    }
    // The sixteen values are bound by position and must follow the column list exactly; id is left
    // out so that SQLite assigns it. NULLs are distinct under UNIQUE, so records without a digest
    // do not collide with one another.
    RZ_TRY(sq::query_rows(
        c,
        "INSERT OR IGNORE INTO corrections (ts_ms, session_id, source, anchor_uuid, incorrect_digest, incorrect_file, "
        "incorrect_old, incorrect_new, correction_origin, correction_file, correction_old, correction_new, "
        "correction_commit, correction_text, overlap, detail_json) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
        "?, ?)",
        {r.ts_ms, r.session_id, r.source, r.anchor_uuid, optional_text(r.incorrect_digest), r.incorrect_file,
         r.incorrect_old, r.incorrect_new, optional_text(r.correction_origin), optional_text(r.correction_file),
         optional_text(r.correction_old), optional_text(r.correction_new), optional_text(r.correction_commit),
         optional_text(r.correction_text), r.overlap, r.detail_json}));
    // Success does not tell whether a row was added: a duplicate that was ignored ends here too.
    return support::Unit{};
}

}  // namespace rz::core::corrections
