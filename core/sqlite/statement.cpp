// Statements, rows and errors over SQLite, shaped like Python's sqlite3 module.
#include "core/sqlite/statement.hpp"

#include <sqlite3.h>

#include <array>
#include <climits>
#include <cstring>

#include "core/support/utf8.hpp"

namespace rz::core::sqlite {

namespace {

using C = SqliteExceptionClass;

// Runs SQL over SQLite's C interface and turns results and failures into values. A call prepares
// the text, binds the values by position, steps to the end and, for a query, copies the columns
// out as SqlValues. Text from callers passes prepare_caller_statement, which refuses a second
// statement, while execute_script runs statements in turn. A failing SQLite call becomes a
// StoreError through store_error_from_sqlite, which reads the message off the connection and so
// must run before the next call on it. The two tables here give result codes their names and
// exception classes.
constexpr std::array<std::string_view, 12> kConstraintNames{
    "SQLITE_CONSTRAINT_CHECK",    "SQLITE_CONSTRAINT_COMMITHOOK", "SQLITE_CONSTRAINT_FOREIGNKEY",
    "SQLITE_CONSTRAINT_FUNCTION", "SQLITE_CONSTRAINT_NOTNULL",    "SQLITE_CONSTRAINT_PRIMARYKEY",
    "SQLITE_CONSTRAINT_TRIGGER",  "SQLITE_CONSTRAINT_UNIQUE",     "SQLITE_CONSTRAINT_VTAB",
    "SQLITE_CONSTRAINT_ROWID",    "SQLITE_CONSTRAINT_PINNED",     "SQLITE_CONSTRAINT_DATATYPE"};

struct PrimaryCode {
    std::string_view name;
    C exception_class;
};

// Indexed by primary result code, so the order is fixed: 5 is SQLITE_BUSY, 19 is
// SQLITE_CONSTRAINT. The first entry fills the place of code 0.
constexpr std::array<PrimaryCode, 29> kPrimaryCodes{{
    {"", C::database_error},
    {"SQLITE_ERROR", C::operational_error},
    {"SQLITE_INTERNAL", C::internal_error},
    {"SQLITE_PERM", C::operational_error},
    {"SQLITE_ABORT", C::operational_error},
    {"SQLITE_BUSY", C::operational_error},
    {"SQLITE_LOCKED", C::operational_error},
    {"SQLITE_NOMEM", C::memory_error},
    {"SQLITE_READONLY", C::operational_error},
    {"SQLITE_INTERRUPT", C::operational_error},
    {"SQLITE_IOERR", C::operational_error},
    {"SQLITE_CORRUPT", C::database_error},
    {"SQLITE_NOTFOUND", C::internal_error},
    {"SQLITE_FULL", C::operational_error},
    {"SQLITE_CANTOPEN", C::operational_error},
    {"SQLITE_PROTOCOL", C::operational_error},
    {"SQLITE_EMPTY", C::operational_error},
    {"SQLITE_SCHEMA", C::operational_error},
    {"SQLITE_TOOBIG", C::data_error},
    {"SQLITE_CONSTRAINT", C::integrity_error},
    {"SQLITE_MISMATCH", C::integrity_error},
    {"SQLITE_MISUSE", C::interface_error},
    {"SQLITE_NOLFS", C::database_error},
    {"SQLITE_AUTH", C::database_error},
    {"SQLITE_FORMAT", C::database_error},
    {"SQLITE_RANGE", C::interface_error},
    {"SQLITE_NOTADB", C::database_error},
    {"SQLITE_NOTICE", C::database_error},
    {"SQLITE_WARNING", C::database_error},
}};

// Owns one prepared statement and finalizes it at the end of its scope. A moved-from or empty one
// holds null, which sqlite3_finalize ignores. release() passes ownership on without finalizing.
class Statement {
public:
    Statement() = default;
    explicit Statement(sqlite3_stmt* s) noexcept : s_(s) {}
    Statement(Statement&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    Statement& operator=(Statement&&) = delete;
    ~Statement() { sqlite3_finalize(s_); }
    sqlite3_stmt* get() const noexcept { return s_; }
    sqlite3_stmt* release() noexcept { return std::exchange(s_, nullptr); }

private:
    sqlite3_stmt* s_ = nullptr;
};

StoreError layer_error(std::string message) { return store_check_error(std::move(message), C::database_error); }

// Prepares the first statement of `sql`; `tail` receives what follows it. An empty
// Statement means the text holds no statement.
StoreResult<Statement> prepare_first(const Connection& c, std::string_view sql, std::string_view* tail) {
    if (sql.size() > static_cast<std::size_t>(INT_MAX)) {
        return store_check_error("query string is too large", C::data_error);
    }
    sqlite3_stmt* stmt = nullptr;
    const char* end = nullptr;
    int rc = sqlite3_prepare_v2(c.get(), sql.data(), static_cast<int>(sql.size()), &stmt, &end);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return store_error_from_sqlite(c.get(), rc);
    }
    // The tail is a view into `sql`, so the text must outlive it. For "SELECT 1; SELECT 2" `end`
    // is 9 bytes in and the tail is " SELECT 2".
    if (tail) *tail = end ? sql.substr(static_cast<std::size_t>(end - sql.data())) : std::string_view();
    return Statement(stmt);
}

StoreStatus bind_values(const Connection& c, sqlite3_stmt* stmt, const std::vector<SqlValue>& params) {
    const int wanted = sqlite3_bind_parameter_count(stmt);
    if (static_cast<std::size_t>(wanted) != params.size()) {
        return store_check_error("Incorrect number of bindings supplied. The current statement uses " +
                                     std::to_string(wanted) + ", and there are " + std::to_string(params.size()) +
                                     " supplied.",
                                 C::programming_error);
    }
    constexpr std::size_t kTooBig = std::size_t{1} << 31;
    for (std::size_t i = 0; i < params.size(); ++i) {
        const int pos = static_cast<int>(i + 1);
        int rc = SQLITE_OK;
        const SqlValue& v = params[i];
        // The cases follow the order of SqlValue's alternatives: null, integer, real, text, blob.
        // Changing that order changes what is bound.
        switch (v.index()) {
            case 0: rc = sqlite3_bind_null(stmt, pos); break;
            case 1: rc = sqlite3_bind_int64(stmt, pos, std::get<1>(v)); break;
            case 2: rc = sqlite3_bind_double(stmt, pos, std::get<2>(v)); break;
            case 3:
            case 4: {
                const std::string& bytes = v.index() == 3 ? std::get<3>(v) : std::get<4>(v).bytes;
                if (bytes.size() >= kTooBig) {
                    return StoreError{SqliteError{"string or blob too big", "SQLITE_TOOBIG", 18, C::data_error}};
                }
                // SQLITE_TRANSIENT makes SQLite copy the bytes, so `params` may go away while a
                // PreparedStatement keeps its bindings.
                rc = v.index() == 3 ? sqlite3_bind_text64(stmt, pos, bytes.data(), bytes.size(), SQLITE_TRANSIENT,
                                                          SQLITE_UTF8)
                                    : sqlite3_bind_blob64(stmt, pos, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
                break;
            }
        }
        if (rc != SQLITE_OK) return store_error_from_sqlite(c.get(), rc);
    }
    return support::Unit{};
}

StoreResult<SqlValue> read_column_value(sqlite3_stmt* stmt, int index, const std::string& name) {
    // The names were read before the first step, and a step may recompile the statement after a
    // schema change, so the column count is checked again.
    if (index >= sqlite3_column_count(stmt)) return layer_error("column index out of range");
    switch (sqlite3_column_type(stmt, index)) {
        case SQLITE_INTEGER: return SqlValue(static_cast<std::int64_t>(sqlite3_column_int64(stmt, index)));
        case SQLITE_FLOAT: return SqlValue(sqlite3_column_double(stmt, index));
        case SQLITE_TEXT: {
            const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, index));
            // The length is asked for after the pointer, as sqlite3_column_text may convert the
            // value, and it counts zero bytes inside the text.
            std::string_view bytes(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, index)));
            if (!support::is_valid_utf8(bytes)) {
                return store_check_error("Could not decode to UTF-8 column '" + name + "' with text '" +
                                             support::utf8_lossy(bytes) + "'",
                                         C::operational_error);
            }
            return SqlValue(std::string(bytes));
        }
        case SQLITE_BLOB: {
            // A blob of length zero comes back as a null pointer and becomes an empty Blob, not
            // NULL.
            const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, index));
            return SqlValue(Blob{std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, index)))});
        }
        default: return SqlValue(std::monostate{});
    }
}

std::vector<std::string> column_names(sqlite3_stmt* stmt) {
    std::vector<std::string> names;
    const int n = sqlite3_column_count(stmt);
    names.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        const char* name = sqlite3_column_name(stmt, i);
        names.emplace_back(name ? name : "");
    }
    return names;
}

StoreResult<StoreRow> read_row(sqlite3_stmt* stmt, const std::vector<std::string>& names) {
    StoreRow row;
    row.reserve(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        // A row is a list of pairs, not a map: "SELECT 1 AS a, 2 AS a" keeps both values in column
        // order.
        row.emplace_back(names[i], RZ_TRY(read_column_value(stmt, static_cast<int>(i), names[i])));
    }
    return row;
}

// Holds the whole result in memory. An error at a later step drops the rows read so far. The
// statement is not reset here; its owner resets or finalizes it.
StoreResult<std::vector<StoreRow>> collect_rows(const Connection& c, sqlite3_stmt* stmt) {
    const auto names = column_names(stmt);
    std::vector<StoreRow> rows;
    for (;;) {
        int rc = sqlite3_step(stmt);
        if (rc == SQLITE_DONE) return rows;
        if (rc != SQLITE_ROW) return store_error_from_sqlite(c.get(), rc);
        rows.push_back(RZ_TRY(read_row(stmt, names)));
    }
}

// The first statement of a caller's text, refused when more follows; empty for none.
StoreResult<Statement> prepare_caller_statement(const Connection& c, std::string_view sql) {
    // SQLite stops reading at a zero byte, so what follows it would be ignored without a word.
    if (sql.find('\0') != std::string_view::npos) {
        return store_check_error("the query contains a null character", C::programming_error);
    }
    std::string_view tail;
    Statement stmt = RZ_TRY(prepare_first(c, sql, &tail));
    // "SELECT 1; -- done" passes, "SELECT 1; SELECT 2" does not. Text with no statement returns an
    // empty Statement, which callers test for.
    if (stmt.get() && !tail_is_blank(tail)) return StoreError{MultipleStatements{}};
    return stmt;
}

const char* code_description(int code) { return sqlite3_errstr(code); }

}  // namespace

std::string_view exception_class_name(SqliteExceptionClass c) noexcept {
    switch (c) {
        case C::operational_error: return "OperationalError";
        case C::integrity_error: return "IntegrityError";
        case C::programming_error: return "ProgrammingError";
        case C::interface_error: return "InterfaceError";
        case C::internal_error: return "InternalError";
        case C::data_error: return "DataError";
        case C::database_error: return "DatabaseError";
        case C::memory_error: return "MemoryError";
    }
    return "DatabaseError";
}

StoreError store_check_error(std::string message, SqliteExceptionClass c) {
    return StoreError{SqliteError{std::move(message), std::nullopt, std::nullopt, c}};
}

StoreError store_io_error(std::string_view path, int error_number, std::string reason) {
    return StoreError{support::OsError{error_number, std::move(reason), std::string(path)}};
}

std::string store_error_text(const StoreError& error) {
    if (const auto* io = std::get_if<support::OsError>(&error.detail)) {
        const std::string text = io->reason.empty() ? std::string(std::strerror(io->code)) : io->reason;
        return io->path + ": " + text + " (os error " + std::to_string(io->code) + ")";
    }
    if (const auto* s = error.sqlite()) return s->message;
    return std::string(kMultipleStatementsMessage);
}

std::optional<std::string_view> sqlite_error_code_name(int code) noexcept {
    // Extended constraint codes are 19 + 256 * n with n from 1 to 12 here, so 275 is the first and
    // 3091 the last. For 2067, (2067 - 275) / 256 = 7 gives SQLITE_CONSTRAINT_UNIQUE.
    if (code >= 275 && code <= 3091 && (code - 275) % 256 == 0) return kConstraintNames[(code - 275) / 256];
    // Other extended codes fall back to the primary code in the low byte: 261 & 0xFF = 5 gives
    // SQLITE_BUSY.
    const int primary = code & 0xFF;
    if (primary == 0 || primary > 28) return std::nullopt;
    return kPrimaryCodes[static_cast<std::size_t>(primary)].name;
}

SqliteExceptionClass exception_class_of_code(int code) noexcept {
    const int primary = code & 0xFF;
    if (primary < 1 || primary > 25) return C::database_error;
    return kPrimaryCodes[static_cast<std::size_t>(primary)].exception_class;
}

Connection& Connection::operator=(Connection&& other) noexcept {
    // The old handle is closed before the new one is taken; without this test, moving an object to
    // itself would leave a closed handle in place.
    if (this != &other) {
        sqlite3_close_v2(db_);
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

// sqlite3_close_v2 accepts null and puts off the real close while statements are still open, so
// finalizing one afterwards stays valid.
Connection::~Connection() { sqlite3_close_v2(db_); }

StoreError store_error_from_sqlite(sqlite3* db, int rc) {
    // The connection holds the more detailed extended code. If it reports no error, `rc` is used;
    // without a connection, `rc` is all there is.
    const int code = db ? sqlite3_extended_errcode(db) : rc;
    const int effective = (code & 0xFF) == 0 ? rc : code;
    const char* text = db ? sqlite3_errmsg(db) : nullptr;
    std::string message = text && *text ? support::utf8_lossy(text)
                                        : "Error code " + std::to_string(effective) + ": " + code_description(effective);
    std::optional<std::string> name;
    if (auto n = sqlite_error_code_name(effective)) name = std::string(*n);
    return StoreError{SqliteError{std::move(message), std::move(name), effective, exception_class_of_code(effective)}};
}

StoreResult<Connection> open_connection(std::string_view path, int flags) {
    // c_str() below would cut the name at the zero byte and another file would be opened.
    if (path.find('\0') != std::string_view::npos) return layer_error("the database path contains a null character");
    sqlite3* db = nullptr;
    const std::string owned(path);
    int rc = sqlite3_open_v2(owned.c_str(), &db, flags, nullptr);
    // Ownership is taken before `rc` is tested because SQLite usually returns a handle even when
    // the open fails, and it has to be closed.
    Connection c(db);
    if (rc != SQLITE_OK) return store_error_from_sqlite(db, rc);
    sqlite3_extended_result_codes(db, 1);
    return c;
}

StoreStatus execute_batch(const Connection& c, std::string_view sql) {
    const std::string owned(sql);
    int rc = sqlite3_exec(c.get(), owned.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return store_error_from_sqlite(c.get(), rc);
    return support::Unit{};
}

// Runs the first statement and ignores what follows it, unlike query_sql, which refuses further
// statements.
StoreResult<std::vector<StoreRow>> query_rows(const Connection& c, std::string_view sql,
                                              const std::vector<SqlValue>& params) {
    Statement stmt = RZ_TRY(prepare_first(c, sql, nullptr));
    if (!stmt.get()) return std::vector<StoreRow>{};
    RZ_TRY(bind_values(c, stmt.get(), params));
    return collect_rows(c, stmt.get());
}

StoreResult<std::vector<StoreRow>> query_sql(const Connection& c, std::string_view sql,
                                             const std::vector<SqlValue>& params) {
    Statement stmt = RZ_TRY(prepare_caller_statement(c, sql));
    if (!stmt.get()) return std::vector<StoreRow>{};
    RZ_TRY(bind_values(c, stmt.get(), params));
    return collect_rows(c, stmt.get());
}

StoreResult<std::int64_t> execute_sql(const Connection& c, std::string_view sql, const std::vector<SqlValue>& params) {
    Statement stmt = RZ_TRY(prepare_caller_statement(c, sql));
    if (!stmt.get()) return std::int64_t{0};
    RZ_TRY(bind_values(c, stmt.get(), params));
    for (;;) {
        int rc = sqlite3_step(stmt.get());
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) return store_error_from_sqlite(c.get(), rc);
    }
    // Counts the rows of the latest INSERT, UPDATE or DELETE, without those changed by triggers.
    return static_cast<std::int64_t>(sqlite3_changes64(c.get()));
}

StoreResult<PreparedStatement> PreparedStatement::prepare(const Connection& c, std::string_view sql) {
    Statement stmt = RZ_TRY(prepare_caller_statement(c, sql));
    // Keeps the address of `c`, so that Connection must outlive this object and stay where it is.
    // Blank text gives a null handle, for which query returns no rows and execute returns 0.
    return PreparedStatement(&c, stmt.release());
}

PreparedStatement::~PreparedStatement() { sqlite3_finalize(stmt_); }

StoreStatus PreparedStatement::rebind(const std::vector<SqlValue>& params) {
    // SQLite refuses to bind to a statement that has been stepped and not reset. The result is
    // ignored because it repeats the error of the last run.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    return bind_values(*c_, stmt_, params);
}

StoreResult<std::vector<StoreRow>> PreparedStatement::query(const std::vector<SqlValue>& params) {
    if (!stmt_) return std::vector<StoreRow>{};
    RZ_TRY(rebind(params));
    // An error is built inside collect_rows, before the reset; the reset then ends the run, so the
    // statement holds no read lock between calls.
    auto rows = collect_rows(*c_, stmt_);
    sqlite3_reset(stmt_);
    return rows;
}

StoreResult<std::int64_t> PreparedStatement::execute(const std::vector<SqlValue>& params) {
    if (!stmt_) return std::int64_t{0};
    RZ_TRY(rebind(params));
    for (;;) {
        int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) {
            auto error = store_error_from_sqlite(c_->get(), rc);
            sqlite3_reset(stmt_);
            return error;
        }
    }
    sqlite3_reset(stmt_);
    return static_cast<std::int64_t>(sqlite3_changes64(c_->get()));
}

// Opens no transaction of its own: if the third statement fails, the first two stay in effect
// unless the script or the caller began one.
StoreStatus execute_script(const Connection& c, std::string_view script) {
    if (script.find('\0') != std::string_view::npos) {
        return store_check_error("the query contains a null character", C::programming_error);
    }
    std::string_view rest = script;
    while (!rest.empty()) {
        std::string_view tail;
        // Each statement is compiled after the one before it has run, so an INSERT can name a
        // table the script has just created.
        Statement stmt = RZ_TRY(prepare_first(c, rest, &tail));
        if (stmt.get()) {
            int rc = sqlite3_step(stmt.get());
            if (rc != SQLITE_DONE && rc != SQLITE_ROW) return store_error_from_sqlite(c.get(), rc);
        }
        // The tail has to shrink on each pass, or the loop would not end.
        if (tail.size() >= rest.size()) break;
        rest = tail;
    }
    return support::Unit{};
}

StoreResult<std::int64_t> query_scalar_integer(const Connection& c, std::string_view sql) {
    auto rows = RZ_TRY(query_rows(c, sql));
    if (rows.empty() || rows[0].empty() || rows[0][0].second.index() != 1) {
        return layer_error("scalar query returned no integer");
    }
    return std::get<1>(rows[0][0].second);
}

// The first match wins when names repeat, and case matters. A column that holds NULL gives a
// value; nullopt means there is no such column.
std::optional<SqlValue> row_value_by_name(const StoreRow& row, std::string_view name) {
    for (const auto& [column, value] : row) {
        if (column == name) return value;
    }
    return std::nullopt;
}

std::int64_t last_insert_rowid(const Connection& c) noexcept {
    return static_cast<std::int64_t>(sqlite3_last_insert_rowid(c.get()));
}

// Skips what SQLite treats as blank: white space and both comment forms. A semicolon does not
// count, so "SELECT 1;;" is refused by prepare_caller_statement.
bool tail_is_blank(std::string_view tail) noexcept {
    std::size_t i = 0;
    while (i < tail.size()) {
        const char ch = tail[i];
        if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\f' || ch == '\r') {
            ++i;
        } else if (ch == '-' && i + 1 < tail.size() && tail[i + 1] == '-') {
            std::size_t nl = tail.find('\n', i + 2);
            if (nl == std::string_view::npos) return true;
            i = nl + 1;
        } else if (ch == '/' && i + 1 < tail.size() && tail[i + 1] == '*') {
            std::size_t close = tail.find("*/", i + 2);
            if (close == std::string_view::npos) return true;
            i = close + 2;
        } else {
            return false;
        }
    }
    return true;
}

// Compared while still unsigned, so a huge value cannot turn negative: 5000 stays 5000 and
// 3000000000 becomes 2147483647 (INT_MAX).
std::int64_t clamp_busy_timeout(std::uint64_t busy_timeout_ms) noexcept {
    return busy_timeout_ms > static_cast<std::uint64_t>(INT_MAX) ? INT_MAX : static_cast<std::int64_t>(busy_timeout_ms);
}

}  // namespace rz::core::sqlite
