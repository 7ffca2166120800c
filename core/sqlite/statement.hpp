// The one small layer the SQLite stores share over SQLite: the store error value, SQL
// values and rows, the connection, and the ways statements run. Errors read like those
// of Python's sqlite3 module (classes per result code, the one-statement rule, the
// binding-count check, the UTF-8 decoding error).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/support/platform.hpp"
#include "core/support/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace rz::core::sqlite {

// The Python exception class a Sqlite error becomes, by code.
enum class SqliteExceptionClass : std::uint8_t {
    operational_error = 0,
    integrity_error = 1,
    programming_error = 2,
    interface_error = 3,
    internal_error = 4,
    data_error = 5,
    database_error = 6,
    memory_error = 7,
};

// The class's name in Python's sqlite3 module ("MemoryError" for the built-in).
std::string_view exception_class_name(SqliteExceptionClass c) noexcept;

struct SqliteError {
    std::string message;
    std::optional<std::string> error_name;
    std::optional<std::int32_t> error_code;
    SqliteExceptionClass exception_class = SqliteExceptionClass::database_error;
};

struct MultipleStatements {};

struct StoreError {
    std::variant<support::OsError, SqliteError, MultipleStatements> detail;

    const SqliteError* sqlite() const { return std::get_if<SqliteError>(&detail); }
};

inline constexpr std::string_view kMultipleStatementsMessage = "You can only execute one statement at a time.";

// A store check of our own: a message without code or name.
StoreError store_check_error(std::string message, SqliteExceptionClass c);
StoreError store_io_error(std::string_view path, int error_number, std::string reason = {});
// The display text the command line prints after "Error: ".
std::string store_error_text(const StoreError& error);

template <class T>
using StoreResult = support::Result<T, StoreError>;
using StoreStatus = support::Status<StoreError>;

// The name of an extended result code, or nothing.
std::optional<std::string_view> sqlite_error_code_name(int extended_code) noexcept;
SqliteExceptionClass exception_class_of_code(int extended_code) noexcept;

// One SQLite value, tags 0 to 4 in this order.
struct Blob {
    std::string bytes;
    bool operator==(const Blob&) const = default;
};
using SqlValue = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;

// One result row: every result column in column order; names may repeat.
using StoreRow = std::vector<std::pair<std::string, SqlValue>>;

// A connection owned by one thread; closed when dropped.
class Connection {
public:
    Connection() = default;
    explicit Connection(sqlite3* db) noexcept : db_(db) {}
    Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    sqlite3* get() const noexcept { return db_; }
    explicit operator bool() const noexcept { return db_ != nullptr; }

private:
    sqlite3* db_ = nullptr;
};

// The error SQLite reports on `db` after a failure with result code `rc`.
StoreError store_error_from_sqlite(sqlite3* db, int rc);

// Opens `path` with SQLite's open flags; a path with a zero byte cannot be opened.
StoreResult<Connection> open_connection(std::string_view path, int flags);

// SQLite's batch execution of any number of statements; rows are discarded.
StoreStatus execute_batch(const Connection& c, std::string_view sql);
// The stores' own SQL: prepare, bind by position, step, collect every row.
StoreResult<std::vector<StoreRow>> query_rows(const Connection& c, std::string_view sql,
                                              const std::vector<SqlValue>& params = {});
// A caller's statement text: exactly one statement, parameters counted and bound.
StoreResult<std::vector<StoreRow>> query_sql(const Connection& c, std::string_view sql,
                                             const std::vector<SqlValue>& params = {});
// As query_sql, rows dropped; the connection's change count afterwards.
StoreResult<std::int64_t> execute_sql(const Connection& c, std::string_view sql,
                                      const std::vector<SqlValue>& params = {});
// A caller's statement prepared once and run for many parameter lists, as a sequence of
// query_sql or execute_sql calls would run it. Empty when the text holds no statement.
class PreparedStatement {
public:
    static StoreResult<PreparedStatement> prepare(const Connection& c, std::string_view sql);
    PreparedStatement(PreparedStatement&& other) noexcept
        : c_(other.c_), stmt_(std::exchange(other.stmt_, nullptr)) {}
    PreparedStatement& operator=(PreparedStatement&&) = delete;
    ~PreparedStatement();
    bool empty() const noexcept { return stmt_ == nullptr; }
    StoreResult<std::vector<StoreRow>> query(const std::vector<SqlValue>& params);
    // The connection's change count after the run.
    StoreResult<std::int64_t> execute(const std::vector<SqlValue>& params);

private:
    PreparedStatement(const Connection* c, sqlite3_stmt* stmt) : c_(c), stmt_(stmt) {}
    StoreStatus rebind(const std::vector<SqlValue>& params);
    const Connection* c_;
    sqlite3_stmt* stmt_;
};

// Every statement of `script` prepared and stepped once, in order.
StoreStatus execute_script(const Connection& c, std::string_view script);
StoreResult<std::int64_t> query_scalar_integer(const Connection& c, std::string_view sql);

std::optional<SqlValue> row_value_by_name(const StoreRow& row, std::string_view name);
std::int64_t last_insert_rowid(const Connection& c) noexcept;

// Where a caller's text may end after its first statement: only blanks and comments.
bool tail_is_blank(std::string_view tail) noexcept;

// `busy_timeout_ms` as SQLite can take it: an int, capped so a large wait never wraps
// into "no wait".
std::int64_t clamp_busy_timeout(std::uint64_t busy_timeout_ms) noexcept;

}  // namespace rz::core::sqlite
