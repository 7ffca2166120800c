// Schema guard: expected schema compiled in a scratch database, install-or-check inside
// one immediate transaction, fingerprints, the store authorizer and extension loading.
#include "core/sqlite/schema_guard.hpp"

#include <sqlite3.h>

#include <array>
#include <cstring>
#include <strings.h>

#include "core/support/hash.hpp"

namespace rz::core::sqlite {

// Works out what a store's schema must look like by running its DDL in an in-memory database, then
// installs that schema in an empty database or checks an existing one against it.
// build_expected_schema makes the ExpectedSchema that install_or_check_schema and
// check_schema_identity compare with; both sides are read through list_schema_objects, so
// filtering and order agree. Definitions are compared as text, so a reworded DDL refuses databases
// made with the old wording. The authorizer has to be installed after install_or_check_schema,
// because it denies the CREATE statements, the user_version write and the identity row that an
// installation needs.
const std::string_view kIdentityDdl =
    "\n"
    "CREATE TABLE re_zizavezozi_schema_v1 (\n"
    "  id INTEGER PRIMARY KEY CHECK (id = 1),\n"
    "  schema_identity TEXT NOT NULL,\n"
    "  schema_version INTEGER NOT NULL CHECK (schema_version = 1),\n"
    "  ddl_fingerprint TEXT NOT NULL CHECK (length(ddl_fingerprint) = 64),\n"
    "  object_fingerprint TEXT NOT NULL CHECK (length(object_fingerprint) = 64)\n"
    ") STRICT;\n";

namespace {

using C = SqliteExceptionClass;

StoreError guard_error(std::string message) { return store_check_error(std::move(message), C::database_error); }

std::string text_of(const SqlValue& v) { return v.index() == 3 ? std::get<3>(v) : std::string(); }

// Writes eight bytes, most significant first, filling the array from its end: 258 becomes six zero
// bytes, then 1 and 2. The fixed order keeps fingerprints the same on machines of either byte
// order.
void put_u64_be(support::Sha256& h, std::uint64_t n) {
    std::array<char, 8> b{};
    for (int i = 7; i >= 0; --i) {
        b[static_cast<std::size_t>(i)] = static_cast<char>(n & 0xFF);
        n >>= 8;
    }
    h.update(std::string_view(b.data(), b.size()));
}

// The length in front keeps neighbouring parts apart: without it "ab", "c" and "a", "bc" would
// feed the hash the same bytes.
void put_framed(support::Sha256& h, std::string_view part) {
    put_u64_be(h, part.size());
    h.update(part);
}

bool iequals(const char* a, std::string_view b) {
    return a && std::strlen(a) == b.size() && ::strncasecmp(a, b.data(), b.size()) == 0;
}

// SQLite calls this while it compiles a statement, so a denied action fails the prepare and the
// statement does not run.
int store_authorizer(void*, int action, const char* arg1, const char* arg2, const char* db_name, const char*) {
    switch (action) {
        case SQLITE_INSERT:
        case SQLITE_UPDATE:
        case SQLITE_DELETE:
            return iequals(arg1, "sqlite_schema") || iequals(arg1, "sqlite_master") || iequals(arg1, kIdentityTable)
                       ? SQLITE_DENY
                       : SQLITE_OK;
        case SQLITE_PRAGMA:
            return arg2 && (iequals(arg1, "writable_schema") || iequals(arg1, "user_version")) ? SQLITE_DENY
                                                                                                : SQLITE_OK;
        case SQLITE_ATTACH: return SQLITE_DENY;
        case SQLITE_ALTER_TABLE:
            // SQLite names the database in the first argument of this action.
            return (arg1 && std::strcmp(arg1, "main") == 0) || (db_name && std::strcmp(db_name, "main") == 0)
                       ? SQLITE_DENY
                       : SQLITE_OK;
        case SQLITE_CREATE_INDEX:
        case SQLITE_CREATE_TABLE:
        case SQLITE_CREATE_TRIGGER:
        case SQLITE_CREATE_VIEW:
        case SQLITE_CREATE_VTABLE:
        case SQLITE_DROP_INDEX:
        case SQLITE_DROP_TABLE:
        case SQLITE_DROP_TRIGGER:
        case SQLITE_DROP_VIEW:
        case SQLITE_DROP_VTABLE: return db_name && std::strcmp(db_name, "main") == 0 ? SQLITE_DENY : SQLITE_OK;
        default: return SQLITE_OK;
    }
}

StoreStatus set_extension_loading(const Connection& c, bool on) {
    // This option covers the C function alone; sqlite3_enable_load_extension also switches the SQL
    // function load_extension(), so both calls are made in either direction.
    int rc = sqlite3_db_config(c.get(), SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, on ? 1 : 0, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_enable_load_extension(c.get(), on ? 1 : 0);
    if (rc != SQLITE_OK) return store_error_from_sqlite(c.get(), rc);
    return support::Unit{};
}

}  // namespace

// A read-only open leaves out CREATE, so a missing file is an error instead of a new database. URI
// lets SQLite read "file:" paths, and NOMUTEX means one connection must not be used by two threads
// at once.
int store_open_flags(bool readonly) noexcept {
    return (readonly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) | SQLITE_OPEN_URI |
           SQLITE_OPEN_NOMUTEX;
}

std::string fingerprint_schema_ddl(std::string_view ddl) {
    support::Sha256 h;
    h.update(kDdlFingerprintTag);
    // The length is given because a string_view built from the bare literal would stop at the zero
    // byte and be empty.
    h.update(std::string_view("\0", 1));
    put_u64_be(h, ddl.size());
    h.update(ddl);
    return h.finish_hex();
}

std::string fingerprint_schema_objects(const std::vector<SchemaObject>& objects) {
    support::Sha256 h;
    h.update(kObjectFingerprintTag);
    h.update(std::string_view("\0", 1));
    // The count is framed like the strings after it: first its own length, eight bytes, then the
    // number.
    put_u64_be(h, 8);
    put_u64_be(h, objects.size());
    for (const auto& o : objects) {
        put_framed(h, o.type);
        put_framed(h, o.name);
        put_framed(h, o.tbl_name);
        put_framed(h, o.sql);
    }
    return h.finish_hex();
}

StoreResult<std::int64_t> read_user_version(const Connection& c) {
    return query_scalar_integer(c, "PRAGMA user_version");
}

StoreResult<std::vector<SchemaObject>> list_schema_objects(const Connection& c) {
    // Names beginning with sqlite_ belong to SQLite itself; its automatic indexes have no SQL and
    // would fail the check below. The binary sort gives a fixed order, which the pairwise
    // comparison and the fingerprint both need.
    auto rows = RZ_TRY(query_rows(c,
                                  "SELECT type, name, tbl_name, sql FROM sqlite_schema WHERE type IN ('table', "
                                  "'index', 'trigger', 'view') AND lower(substr(name, 1, 7)) <> 'sqlite_' ORDER BY "
                                  "type COLLATE BINARY, name COLLATE BINARY, tbl_name COLLATE BINARY"));
    std::vector<SchemaObject> objects;
    objects.reserve(rows.size());
    for (auto& row : rows) {
        SchemaObject o{text_of(row[0].second), text_of(row[1].second), text_of(row[2].second), {}};
        if (row[3].second.index() == 0) {
            return guard_error("SQLite schema " + o.type + " '" + o.name + "' has no definition");
        }
        o.sql = text_of(row[3].second);
        objects.push_back(std::move(o));
    }
    return objects;
}

StoreStatus compare_schema_objects(const std::vector<SchemaObject>& live, const std::vector<SchemaObject>& expected) {
    if (live.size() != expected.size()) {
        return guard_error("SQLite schema has " + std::to_string(live.size()) + " objects, expected exactly " +
                           std::to_string(expected.size()));
    }
    for (std::size_t i = 0; i < live.size(); ++i) {
        const auto& l = live[i];
        const auto& e = expected[i];
        if (l.type != e.type || l.name != e.name) {
            return guard_error("SQLite schema object " + std::to_string(i) + " is " + l.type + " '" + l.name +
                               "', expected " + e.type + " '" + e.name + "'");
        }
        if (l.tbl_name != e.tbl_name || l.sql != e.sql) {
            return guard_error("SQLite schema " + l.type + " '" + l.name + "' definition differs from exact v1");
        }
    }
    return support::Unit{};
}

// Loading is switched on for the loop and off again after success or a failed load. Extensions
// loaded before a failing one stay loaded.
StoreStatus load_store_extensions(const Connection& c, const std::vector<std::string>& paths) {
    if (paths.empty()) return support::Unit{};
    RZ_TRY(set_extension_loading(c, true));
    for (const auto& path : paths) {
        char* message = nullptr;
        int rc = sqlite3_load_extension(c.get(), path.c_str(), nullptr, &message);
        if (rc != SQLITE_OK) {
            std::string text = message ? message : "";
            sqlite3_free(message);
            (void)set_extension_loading(c, false);
            if (text.empty()) return store_error_from_sqlite(c.get(), rc);
            auto name = sqlite_error_code_name(rc);
            return StoreError{SqliteError{std::move(text), name ? std::optional<std::string>(std::string(*name))
                                                                : std::nullopt,
                                          rc, exception_class_of_code(rc)}};
        }
    }
    return set_extension_loading(c, false);
}

StoreResult<ExpectedSchema> build_expected_schema(std::string_view store_ddl,
                                                  const std::vector<std::string>& extension_paths) {
    ExpectedSchema expected;
    expected.ddl.reserve(kIdentityDdl.size() + store_ddl.size());
    expected.ddl.append(kIdentityDdl);
    expected.ddl.append(store_ddl);
    Connection scratch = RZ_TRY(open_connection(":memory:", store_open_flags(false)));
    RZ_TRY(execute_batch(scratch, "PRAGMA foreign_keys = ON"));
    // Extensions come before the DDL, which may use modules or functions they register.
    RZ_TRY(load_store_extensions(scratch, extension_paths));
    RZ_TRY(execute_batch(scratch, expected.ddl));
    expected.objects = RZ_TRY(list_schema_objects(scratch));
    expected.ddl_fingerprint = fingerprint_schema_ddl(expected.ddl);
    expected.object_fingerprint = fingerprint_schema_objects(expected.objects);
    return expected;
}

StoreStatus check_schema_identity(const Connection& c, std::string_view identity, const ExpectedSchema& expected) {
    const std::int64_t version = RZ_TRY(read_user_version(c));
    if (version != 1) {
        return guard_error("SQLite schema version is " + std::to_string(version) + ", expected exactly 1");
    }
    // This has to pass before the SELECT, which needs the identity table to exist; a missing table
    // is thus reported as a schema difference.
    RZ_TRY(compare_schema_objects(RZ_TRY(list_schema_objects(c)), expected.objects));
    auto rows = RZ_TRY(query_rows(c,
                                  "SELECT schema_identity, schema_version, ddl_fingerprint, object_fingerprint FROM "
                                  "re_zizavezozi_schema_v1 WHERE id = 1"));
    if (rows.empty()) return guard_error("SQLite schema identity row is missing");
    const StoreRow& row = rows[0];
    // The size is tested before the columns are indexed. SqlValue equality includes the kind, so
    // the text '1' does not equal the integer 1.
    const bool matches = row.size() == 4 && row[0].second == SqlValue(std::string(identity)) &&
                         row[1].second == SqlValue(std::int64_t{1}) &&
                         row[2].second == SqlValue(expected.ddl_fingerprint) &&
                         row[3].second == SqlValue(expected.object_fingerprint);
    if (!matches) return guard_error("SQLite schema identity does not match the exact compiled v1 schema");
    return support::Unit{};
}

namespace {

StoreStatus install_or_check_in_transaction(const Connection& c, std::string_view identity,
                                            const ExpectedSchema& expected) {
    const std::int64_t version = RZ_TRY(read_user_version(c));
    const auto objects = RZ_TRY(list_schema_objects(c));
    // Both must hold: a new SQLite database has version 0, but so may one with another program's
    // tables. That one skips the installation and is refused by the version check, unchanged.
    if (version == 0 && objects.empty()) {
        RZ_TRY(execute_batch(c, expected.ddl));
        // Compared before the version and the identity row are written, so that a differing result
        // is not marked as v1.
        RZ_TRY(compare_schema_objects(RZ_TRY(list_schema_objects(c)), expected.objects));
        RZ_TRY(execute_batch(c, "PRAGMA user_version = 1"));
        RZ_TRY(query_rows(c,
                          "INSERT INTO re_zizavezozi_schema_v1 (id, schema_identity, schema_version, "
                          "ddl_fingerprint, object_fingerprint) VALUES (1, ?, 1, ?, ?)",
                          {std::string(identity), expected.ddl_fingerprint, expected.object_fingerprint}));
    }
    return check_schema_identity(c, identity, expected);
}

}  // namespace

StoreStatus install_or_check_schema(const Connection& c, std::string_view identity, const ExpectedSchema& expected) {
    // IMMEDIATE takes the write lock before the version is read, so two processes opening the same
    // empty database cannot both decide to install.
    RZ_TRY(execute_batch(c, "BEGIN IMMEDIATE"));
    auto status = install_or_check_in_transaction(c, identity, expected);
    // The result of the rollback is dropped so that the first error is the one returned.
    // user_version is undone along with the tables.
    if (!status.ok()) {
        (void)execute_batch(c, "ROLLBACK");
        return status;
    }
    return execute_batch(c, "COMMIT");
}

void install_store_authorizer(const Connection& c) {
    const int rc = sqlite3_set_authorizer(c.get(), &store_authorizer, nullptr);
    RZ_ASSERT(rc == SQLITE_OK, "the store authorizer can be installed on an open connection");
}

// Accepts an ASCII letter or underscore, then letters, digits and underscores: "a_1" passes, while
// "", "1a" and "a-b" are refused. Names cannot be bound as parameters, so a name placed in SQL
// text needs such a check.
StoreStatus check_sql_identifier(std::string_view identifier) {
    auto letter = [](char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '_'; };
    bool ok = !identifier.empty() && letter(identifier[0]);
    for (std::size_t i = 1; ok && i < identifier.size(); ++i) {
        ok = letter(identifier[i]) || (identifier[i] >= '0' && identifier[i] <= '9');
    }
    if (!ok) {
        return store_check_error("invalid SQL identifier in store config: '" + std::string(identifier) + "'",
                                 C::programming_error);
    }
    return support::Unit{};
}

}  // namespace rz::core::sqlite
