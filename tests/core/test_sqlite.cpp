// Tests of the SQLite store layer: statements and errors, the schema guard and its
// authorizer, store files, the ledger's insert rules and the feedback event filter.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <tuple>

#include "core/corrections/ledger.hpp"
#include "core/corrections/rows.hpp"
#include "core/feedback/store.hpp"
#include "core/sqlite/files.hpp"
#include "core/sqlite/schema_guard.hpp"
#include "core/value/value.hpp"

namespace rz::core::sqlite {
namespace {

namespace fs = std::filesystem;

// Each test declares its TempDir before its connections, so those are destroyed, and their files
// closed, before the destructor removes the whole tree.
struct TempDir {
    TempDir() {
        // mkdtemp replaces the six X characters in the buffer it is given, so the pattern must be
        // a writable string. The pointer it returns leads into that same buffer, and assigning it
        // to path makes a copy that outlives the pattern.
        std::string pattern = (fs::temp_directory_path() / "rz-sqlite-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~TempDir() { fs::remove_all(path); }
    std::string file(const std::string& name) const { return (fs::path(path) / name).string(); }
    std::string path;
};

// EXPECT is used because gtest's ASSERT macros return without a value and so do not compile in a
// function that returns one.
Connection open_rw(const std::string& path) {
    auto c = open_connection(path, store_open_flags(false));
    EXPECT_TRUE(c.ok());
    return std::move(c).value();
}

std::string message_of(const StoreError& e) { return store_error_text(e); }

// A result that is unexpectedly ok is reported here and gives an empty text, so the caller's
// comparison fails as well and error() is never read from a success.
template <class T>
std::string failure(const StoreResult<T>& r) {
    EXPECT_FALSE(r.ok());
    return r.ok() ? std::string() : message_of(r.error());
}

// These texts are part of what a store file is checked against, and a change of spacing alone
// alters the fingerprint, as RefusesEveryOtherSchema shows. The lengths catch an edit that adds or
// removes a character, but not one that keeps the size.
TEST(SqliteStatement, FixedTextsHaveTheirLengths) {
    EXPECT_EQ(kIdentityDdl.size(), 331u);
    EXPECT_EQ(corrections::kLedgerDdl.size(), 811u);
}

// Whitespace and comments count as blank, and a comment left open runs to the end of the text. A
// lone dash or slash starts no comment, a newline ends a -- comment so that the x after it counts,
// and a further semicolon is not blank.
TEST(SqliteStatement, TailAfterTheFirstStatement) {
    const std::pair<const char*, bool> cases[] = {
        {"", true},           {"   \t\r\n\f", true}, {" -- note", true},       {" -- note\n  ", true},
        {" /* open", true},   {"/* a */ ", true},    {" SELECT 2", false},     {" -", false},
        {" /", false},        {"-- a\nx", false},    {"/* a */ ;", false},
    };
    for (const auto& [tail, blank] : cases) EXPECT_EQ(tail_is_blank(tail), blank) << tail;
}

// An extended code keeps its primary code in the low eight bits: 2067 is 8 * 256 + 19 and 787 is 3
// * 256 + 19, so both are constraint errors (19) with names of their own. 266 is 256 + 10 and is
// expected under the name of its primary code, 10.
TEST(SqliteStatement, CodeNamesAndClasses) {
    using C = SqliteExceptionClass;
    const std::tuple<int, const char*, C> cases[] = {
        {2067, "SQLITE_CONSTRAINT_UNIQUE", C::integrity_error}, {787, "SQLITE_CONSTRAINT_FOREIGNKEY", C::integrity_error},
        {266, "SQLITE_IOERR", C::operational_error},            {5, "SQLITE_BUSY", C::operational_error},
        {23, "SQLITE_AUTH", C::database_error},                 {18, "SQLITE_TOOBIG", C::data_error},
        {7, "SQLITE_NOMEM", C::memory_error},                   {28, "SQLITE_WARNING", C::database_error},
        {21, "SQLITE_MISUSE", C::interface_error},              {12, "SQLITE_NOTFOUND", C::internal_error},
    };
    for (const auto& [code, name, cls] : cases) {
        EXPECT_EQ(sqlite_error_code_name(code).value_or(""), name) << code;
        EXPECT_EQ(exception_class_of_code(code), cls) << code;
    }
    // 0 is SQLITE_OK and not an error, so it has no name. 29 has no name either, but still needs a
    // class, and falls back to database_error.
    EXPECT_FALSE(sqlite_error_code_name(0).has_value());
    EXPECT_FALSE(sqlite_error_code_name(29).has_value());
    EXPECT_EQ(exception_class_of_code(29), C::database_error);
}

TEST(SqliteStatement, CallerStatementsFollowPythonSqlite3) {
    Connection c = open_rw(":memory:");
    ASSERT_TRUE(execute_batch(c, "CREATE TABLE t (k TEXT UNIQUE, b BLOB)").ok());
    EXPECT_TRUE(query_sql(c, "").value().empty());
    // A text that holds only a comment yields no statement. That is a success with no rows, and
    // the next call shows that the count of bindings is then not checked: one value is passed and
    // the result is 0.
    EXPECT_TRUE(query_sql(c, "-- only a comment").value().empty());
    EXPECT_EQ(execute_sql(c, "/* nothing */", {std::int64_t{1}}).value(), 0);
    // A second statement is refused rather than ignored, and is reported through its own
    // alternative of the error's detail. What follows the first semicolon may only be blank, as in
    // the query with trailing comments below.
    auto two = query_sql(c, "SELECT 1; SELECT 2");
    ASSERT_FALSE(two.ok());
    EXPECT_TRUE(std::holds_alternative<MultipleStatements>(two.error().detail));
    EXPECT_TRUE(query_sql(c, "SELECT 1; -- fine\n /* also */").ok());
    EXPECT_EQ(failure(query_sql(c, "SELECT ?, ?, ?", {std::int64_t{1}, std::int64_t{2}})),
              "Incorrect number of bindings supplied. The current statement uses 3, and there are 2 supplied.");
    // The explicit length 9 takes in the zero byte after the eight characters of the query. Built
    // from the literal alone, the string would end before it and the check would not be reached.
    EXPECT_EQ(failure(query_sql(c, std::string("SELECT 1\0", 9))), "the query contains a null character");

    EXPECT_EQ(execute_sql(c, "INSERT INTO t (k) VALUES (?)", {std::string("a")}).value(), 1);
    // k is UNIQUE, so the second "a" must fail. The error carries the extended code 2067 rather
    // than the plain constraint code 19, which is what allows the specific name.
    auto dup = execute_sql(c, "INSERT INTO t (k) VALUES (?)", {std::string("a")});
    ASSERT_FALSE(dup.ok());
    const SqliteError* e = dup.error().sqlite();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->message, "UNIQUE constraint failed: t.k");
    EXPECT_EQ(e->error_code, 2067);
    EXPECT_EQ(e->error_name, "SQLITE_CONSTRAINT_UNIQUE");
    EXPECT_EQ(e->exception_class, SqliteExceptionClass::integrity_error);

    // The bytes are 'a', 0xFF and 'b', and 0xFF can't occur in UTF-8. The message shows it as the
    // replacement character EF BF BD. The expected literal is split before the b because a hex
    // escape would otherwise take that letter as another digit.
    auto bad = query_sql(c, "SELECT CAST(x'61ff62' AS TEXT) AS col");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().sqlite()->message, "Could not decode to UTF-8 column 'col' with text 'a\xEF\xBF\xBD" "b'");
    EXPECT_EQ(bad.error().sqlite()->exception_class, SqliteExceptionClass::operational_error);

    // Columns that share a name are all kept in the row. Lookup by name returns the first, here 1
    // and not 2, and is case-sensitive, so "A" finds nothing.
    auto same = query_sql(c, "SELECT 1 AS a, 2 AS a").value();
    ASSERT_EQ(same.size(), 1u);
    EXPECT_EQ(same[0].size(), 2u);
    EXPECT_EQ(row_value_by_name(same[0], "a"), SqlValue(std::int64_t{1}));
    EXPECT_FALSE(row_value_by_name(same[0], "A").has_value());

    EXPECT_EQ(query_scalar_integer(c, "SELECT COUNT(*) FROM t").value(), 1);
    // Neither NULL nor a REAL is converted: 1.5 is refused instead of being cut to 1.
    EXPECT_EQ(failure(query_scalar_integer(c, "SELECT NULL")), "scalar query returned no integer");
    EXPECT_EQ(failure(query_scalar_integer(c, "SELECT 1.5")), "scalar query returned no integer");
}

// SQLite takes the timeout as a signed int, and a value of zero or less turns waiting off. 2^31 is
// one more than an int can hold and all 64 bits set would turn into -1, so both must stop at
// 2147483647.
TEST(SqliteStatement, BusyTimeoutNeverWrapsIntoNoWait) {
    EXPECT_EQ(clamp_busy_timeout(0), 0);
    EXPECT_EQ(clamp_busy_timeout(5000), 5000);
    EXPECT_EQ(clamp_busy_timeout(std::uint64_t{1} << 31), 2147483647);
    EXPECT_EQ(clamp_busy_timeout(~std::uint64_t{0}), 2147483647);
}

// One table and one index. With the identity table that every expected schema starts with, this
// makes the three objects the tests below count.
constexpr std::string_view kStoreDdl = "\nCREATE TABLE a (x INTEGER);\nCREATE INDEX a_x ON a (x);\n";

ExpectedSchema expected_of(std::string_view ddl) {
    auto e = build_expected_schema(ddl, {});
    EXPECT_TRUE(e.ok());
    return std::move(e).value();
}

TEST(SqliteSchemaGuard, InstallsIntoAnEmptyFileThenChecks) {
    TempDir dir;
    const std::string path = dir.file("s.db");
    const ExpectedSchema expected = expected_of(kStoreDdl);
    // The identity DDL comes first in the combined text, so the fingerprint covers it together
    // with the store's own statements.
    EXPECT_EQ(expected.ddl.substr(0, kIdentityDdl.size()), kIdentityDdl);
    ASSERT_EQ(expected.objects.size(), 3u);
    // Objects are compared by position, so their order matters. The index comes first although the
    // DDL creates it after its table.
    EXPECT_EQ(expected.objects[0].type, "index");
    {
        // The inner scope closes this connection, so the second half of the test checks what was
        // really written to the file and not the state of an open connection.
        Connection c = open_rw(path);
        ASSERT_TRUE(install_or_check_schema(c, "test-store", expected).ok());
        EXPECT_EQ(read_user_version(c).value(), 1);
        auto row = query_rows(c, "SELECT * FROM re_zizavezozi_schema_v1").value();
        ASSERT_EQ(row.size(), 1u);
        // Columns are read by position: 1 holds the store's name and 3 the DDL fingerprint.
        // Reordering the identity table's columns would break these lines.
        EXPECT_EQ(row[0][1].second, SqlValue(std::string("test-store")));
        EXPECT_EQ(row[0][3].second, SqlValue(expected.ddl_fingerprint));
        EXPECT_EQ(expected.ddl_fingerprint.size(), 64u);
    }
    Connection c = open_rw(path);
    // The same call that installed the schema now finds it present and only has to confirm it.
    // Another store name with an identical schema is refused, because the name is part of the
    // identity.
    EXPECT_TRUE(install_or_check_schema(c, "test-store", expected).ok());
    EXPECT_EQ(failure(install_or_check_schema(c, "other-store", expected)),
              "SQLite schema identity does not match the exact compiled v1 schema");
}

// The messages show the order of the checks. The changed schemas below also have another
// fingerprint, yet the object count or the differing object is what gets reported, so the identity
// row is compared only after all objects match.
TEST(SqliteSchemaGuard, RefusesEveryOtherSchema) {
    TempDir dir;
    const std::string path = dir.file("s.db");
    const ExpectedSchema expected = expected_of(kStoreDdl);
    {
        Connection c = open_rw(path);
        ASSERT_TRUE(install_or_check_schema(c, "test-store", expected).ok());
    }
    Connection c = open_rw(path);
    // A blank line between statements changes only the DDL fingerprint.
    const ExpectedSchema spaced = expected_of("\nCREATE TABLE a (x INTEGER);\n\nCREATE INDEX a_x ON a (x);\n");
    // The objects are equal because SQLite keeps the text of each CREATE statement but nothing
    // that stands between statements. Only the fingerprint of the whole text can tell these two
    // apart.
    EXPECT_EQ(spaced.objects, expected.objects);
    EXPECT_EQ(failure(install_or_check_schema(c, "test-store", spaced)),
              "SQLite schema identity does not match the exact compiled v1 schema");
    // A space inside a CREATE statement is a different definition.
    EXPECT_EQ(failure(install_or_check_schema(c, "test-store", expected_of("\nCREATE TABLE a (x  INTEGER);\nCREATE INDEX a_x ON a (x);\n"))),
              "SQLite schema table 'a' definition differs from exact v1");
    // The file holds the index and two tables, while this schema expects only the two tables. In
    // the next case the counts agree at three, so the comparison goes on to object 0 and finds the
    // other index name.
    EXPECT_EQ(failure(install_or_check_schema(c, "test-store", expected_of("\nCREATE TABLE a (x INTEGER);\n"))),
              "SQLite schema has 3 objects, expected exactly 2");
    EXPECT_EQ(failure(install_or_check_schema(c, "test-store", expected_of("\nCREATE TABLE a (x INTEGER);\nCREATE INDEX b_x ON a (x);\n"))),
              "SQLite schema object 0 is index 'a_x', expected index 'b_x'");
    // A foreign tool removed the identity row: the row is missing.
    ASSERT_TRUE(execute_batch(c, "DELETE FROM re_zizavezozi_schema_v1").ok());
    EXPECT_EQ(failure(install_or_check_schema(c, "test-store", expected)), "SQLite schema identity row is missing");

    // A file without tables is not enough for an install: its version is already 5, so it is
    // refused. The empty object list afterwards proves that nothing was created before the
    // refusal.
    Connection fresh = open_rw(dir.file("v5.db"));
    ASSERT_TRUE(execute_batch(fresh, "PRAGMA user_version = 5").ok());
    EXPECT_EQ(failure(install_or_check_schema(fresh, "test-store", expected)),
              "SQLite schema version is 5, expected exactly 1");
    EXPECT_TRUE(list_schema_objects(fresh).value().empty());

    // Names beginning with sqlite_ in any case are never listed.
    Connection memory = open_rw(":memory:");
    // AUTOINCREMENT makes SQLite create sqlite_sequence, and UNIQUE makes it create an index named
    // sqlite_autoindex_t_1. Both must be left out, or a store using either would never match its
    // expected count.
    ASSERT_TRUE(execute_batch(memory, "CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, u TEXT UNIQUE)").ok());
    ASSERT_TRUE(execute_batch(memory, "INSERT INTO t (u) VALUES ('x')").ok());
    auto listed = list_schema_objects(memory).value();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].name, "t");
}

TEST(SqliteSchemaGuard, AuthorizerKeepsTheSchema) {
    TempDir dir;
    Connection c = open_rw(dir.file("s.db"));
    ASSERT_TRUE(install_or_check_schema(c, "test-store", expected_of(kStoreDdl)).ok());
    // This must come after the install, because from here on the connection may no longer create
    // tables in the store.
    install_store_authorizer(c);
    // Covers changes to the schema, the version and the identity row, and attaching another
    // database. The identity table is also protected when its name is written in upper case.
    const char* denied[] = {
        "PRAGMA user_version = 3",  "PRAGMA writable_schema = ON",
        "UPDATE re_zizavezozi_schema_v1 SET schema_identity = 'x'", "DELETE FROM RE_ZIZAVEZOZI_SCHEMA_V1",
        "CREATE TABLE z (x)",       "DROP INDEX a_x",
        "ALTER TABLE a ADD COLUMN y", "CREATE VIEW v AS SELECT 1",
        "CREATE TRIGGER tr AFTER INSERT ON a BEGIN SELECT 1; END", "DROP TABLE a",
        "ATTACH ':memory:' AS other",
    };
    for (const char* sql : denied) {
        auto r = execute_sql(c, sql);
        ASSERT_FALSE(r.ok()) << sql;
        // 23 is SQLITE_AUTH. SQLite asks the authorizer while it prepares a statement, so a denied
        // one never runs, and table a is still there for the INSERT below.
        EXPECT_EQ(r.error().sqlite()->error_code, 23) << sql;
        EXPECT_EQ(r.error().sqlite()->message, "not authorized") << sql;
        EXPECT_EQ(r.error().sqlite()->exception_class, SqliteExceptionClass::database_error) << sql;
    }
    // Reading the version is allowed although setting it is not, and temporary tables may be
    // created and dropped. The order counts: tt has to exist before it can be dropped.
    const char* allowed[] = {"PRAGMA user_version", "CREATE TEMP TABLE tt (x)", "INSERT INTO a VALUES (1)",
                             "DROP TABLE tt", "SELECT * FROM re_zizavezozi_schema_v1"};
    for (const char* sql : allowed) EXPECT_TRUE(execute_sql(c, sql).ok()) << sql;
}

TEST(SqliteSchemaGuard, ExtensionLoadingStaysOffAfterAFailure) {
    Connection c = open_rw(":memory:");
    EXPECT_TRUE(load_store_extensions(c, {}).ok());
    // The load fails partway through the call, so the failing path must also switch extension
    // loading off again.
    auto r = load_store_extensions(c, {"/nonexistent/libnothing"});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().sqlite()->exception_class, SqliteExceptionClass::operational_error);
    EXPECT_FALSE(query_sql(c, "SELECT load_extension('/nonexistent/libnothing')").ok());
    int enabled = -1;
    // A value of -1 leaves the setting as it is and only writes its present state to enabled.
    // Starting enabled at -1 makes it visible if nothing was written.
    sqlite3_db_config(c.get(), SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, -1, &enabled);
    EXPECT_EQ(enabled, 0);
}

// Accepted are ASCII letters, digits and underscores, with no digit in front. The bytes C3 A9 are
// a letter in UTF-8 but not in ASCII, so they are refused, and the message quotes the name
// unchanged.
TEST(SqliteSchemaGuard, Identifiers) {
    for (const char* ok : {"_", "a1", "Verdicts_2", "x_Y_z9"}) EXPECT_TRUE(check_sql_identifier(ok).ok()) << ok;
    for (const char* bad : {"", "1a", "a-b", "a b", "caf\xC3\xA9", "a.b", "a'"}) {
        auto r = check_sql_identifier(bad);
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(message_of(r.error()), std::string("invalid SQL identifier in store config: '") + bad + "'");
        EXPECT_EQ(r.error().sqlite()->exception_class, SqliteExceptionClass::programming_error);
    }
}

// A plain path is taken as it stands. For a file: URI the query, the fragment and the localhost
// authority are dropped and percent escapes are decoded, so a%20b.db becomes "a b.db". A database
// in memory has no file at all, and mode=ro names a file that must not be created.
TEST(SqliteFiles, UriPathsNameTheirFile) {
    struct Case {
        const char* path;
        std::optional<std::string> file;
        bool creatable;
    };
    const Case cases[] = {
        {"a/b.db", "a/b.db", true},
        {"file:data/x.db", "data/x.db", true},
        {"file:data/x.db?mode=ro&cache=shared", "data/x.db", false},
        {"file:///tmp/a%20b.db", "/tmp/a b.db", true},
        {"file://localhost/srv/x.db#frag", "/srv/x.db", true},
        {"file::memory:", std::nullopt, true},
        {"file:x.db?mode=memory", std::nullopt, true},
        {":memory:", std::nullopt, true},
    };
    for (const auto& c : cases) {
        auto f = store_file_of(c.path);
        ASSERT_EQ(f.has_value(), c.file.has_value()) << c.path;
        // Cases without a file end here, so their creatable value is not compared.
        if (!f) continue;
        EXPECT_EQ(f->path, *c.file) << c.path;
        EXPECT_EQ(f->creatable, c.creatable) << c.path;
    }
}

TEST(SqliteFiles, DirectoriesAndFilesArePrivate) {
    TempDir dir;
    // The URI form checks that both functions work on the file it names and not on the raw text.
    // The directories must be made first, since the file can't be created without its parent.
    const std::string path = "file:" + dir.file("one/two/store.db") + "?mode=rwc";
    ASSERT_TRUE(create_store_parent_directory(path, StorePlace::caller_given).ok());
    ASSERT_TRUE(create_store_file(path, StorePlace::caller_given).ok());
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("one").c_str(), &st), 0);
    // The mask drops the file type bits that stat also returns and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(dir.file("one/two/store.db").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // If the URI were used as a plain path, a relative directory whose name begins with "file:"
    // would appear under the working directory.
    EXPECT_FALSE(fs::exists("file:" + dir.file("one")));
    // A file in the way of the directory chain names the parent that cannot be made.
    ASSERT_TRUE(create_store_file(dir.file("plain"), StorePlace::fixed).ok());
    auto r = create_store_parent_directory(dir.file("plain/sub/x.db"), StorePlace::caller_given);
    ASSERT_FALSE(r.ok());
    const auto& io = std::get<support::OsError>(r.error().detail);
    EXPECT_EQ(io.path, dir.file("plain/sub"));
    EXPECT_EQ(io.code, ENOTDIR);
}

// A ledger at the fixed place is never opened through a link at its file, nor in a
// directory where someone else could put one there; a link to the directory is fine. A
// caller's path opens as given. A zero byte is refused either way.
TEST(SqliteFiles, LinksAtTheFixedPlaceAreRefusedACallersPathOpensAsGiven) {
    TempDir dir;
    ASSERT_EQ(::mkdir(dir.file("elsewhere").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(dir.file("store").c_str(), 0700), 0);
    const auto fixed = [](const std::string& path) { return corrections::open_corrections_db(path, StorePlace::fixed); };
    // Takes the opened path and the path the error must name separately, because a bad link is
    // reported at the file but a bad directory at the directory. An ASSERT in here leaves only the
    // lambda, and the test goes on.
    auto refused = [&](const std::string& path, const std::string& at, int error_number, const char* reason) {
        auto r = fixed(path);
        ASSERT_FALSE(r.ok()) << path;
        const auto* io = std::get_if<support::OsError>(&r.error().detail);
        ASSERT_NE(io, nullptr) << store_error_text(r.error());
        EXPECT_EQ(io->path, at);
        EXPECT_EQ(io->code, error_number);
        EXPECT_EQ(io->reason, reason);
    };
    // A dangling link: followed, it would create the target elsewhere with SQLite's mode.
    ASSERT_EQ(::symlink(dir.file("elsewhere/target.db").c_str(), dir.file("store/corrections.db").c_str()), 0);
    refused(dir.file("store/corrections.db"), dir.file("store/corrections.db"), ELOOP,
            "the store file is a symbolic link");
    EXPECT_FALSE(fs::exists(dir.file("elsewhere/target.db")));
    // A link to an existing ledger is refused as well.
    ASSERT_TRUE(fixed(dir.file("elsewhere/real.db")).ok());
    ASSERT_EQ(::symlink(dir.file("elsewhere/real.db").c_str(), dir.file("store/real.db").c_str()), 0);
    refused(dir.file("store/real.db"), dir.file("store/real.db"), ELOOP, "the store file is a symbolic link");
    // The link check can be called by itself and gives the same refusal without opening a
    // database.
    EXPECT_EQ(failure(check_store_links(dir.file("store/real.db"), StorePlace::fixed)),
              dir.file("store/real.db") + ": the store file is a symbolic link (os error " + std::to_string(ELOOP) + ")");
    // A linked directory of the user's own, and a sticky one, hold the ledger.
    ASSERT_EQ(::symlink(dir.file("elsewhere").c_str(), dir.file("linked").c_str()), 0);
    EXPECT_TRUE(fixed(dir.file("linked/corrections.db")).ok());
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir.file("elsewhere/corrections.db"))));
    ASSERT_EQ(::mkdir(dir.file("sticky").c_str(), 0700), 0);
    // mkdir's mode is reduced by the umask, so the wide permissions need a separate chmod. With
    // the sticky bit, users may create files here but not rename or remove those of others, so
    // 01777 is accepted where 0777 is refused below.
    ASSERT_EQ(::chmod(dir.file("sticky").c_str(), 01777), 0);
    EXPECT_TRUE(fixed(dir.file("sticky/corrections.db")).ok());
    // A directory anyone may rename files in.
    ASSERT_EQ(::mkdir(dir.file("open").c_str(), 0700), 0);
    ASSERT_EQ(::chmod(dir.file("open").c_str(), 0777), 0);
    refused(dir.file("open/corrections.db"), dir.file("open"), EPERM, "the store directory is writable by others");
    EXPECT_FALSE(fs::exists(dir.file("open/corrections.db")));
    // A directory of another user (only root can make one here).
    if (::geteuid() == 0) {
        // The test runs as root here, so any other owner id makes the directory someone else's,
        // even though its mode 0700 is private.
        ASSERT_EQ(::mkdir(dir.file("theirs").c_str(), 0700), 0);
        ASSERT_EQ(::chown(dir.file("theirs").c_str(), 54321, 54321), 0);
        refused(dir.file("theirs/corrections.db"), dir.file("theirs"), EPERM,
                "the store directory is owned by another user");
        EXPECT_FALSE(fs::exists(dir.file("theirs/corrections.db")));
    }
    // A caller's path opens as given: through a link at the file, dangling or not, and in
    // the open directory.
    ASSERT_TRUE(corrections::open_corrections_db(dir.file("store/corrections.db")).ok());
    EXPECT_TRUE(fs::is_regular_file(dir.file("elsewhere/target.db")));
    EXPECT_TRUE(corrections::open_corrections_db(dir.file("store/real.db")).ok());
    EXPECT_TRUE(corrections::open_corrections_db(dir.file("open/corrections.db")).ok());
    EXPECT_TRUE(check_store_links(dir.file("store/real.db"), StorePlace::caller_given).ok());
    // A zero byte: nothing appears at the name cut short.
    for (const std::string& path : {dir.file("cut") + std::string("\0.db", 4),
                                    "file:" + dir.file("cut") + "%00.db?mode=rwc",
                                    dir.file("sub") + std::string("\0/x.db", 6)}) {
        auto r = corrections::open_corrections_db(path);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(message_of(r.error()), "the database path contains a null character");
    }
    // A C function would stop at the zero byte and create "cut" or "sub", so neither may exist.
    EXPECT_FALSE(fs::exists(dir.file("cut")));
    EXPECT_FALSE(fs::exists(dir.file("sub")));
    // The ordinary path still works, a bare name included.
    ASSERT_TRUE(corrections::open_corrections_db(dir.file("store/ok.db")).ok());
    const fs::path cwd = fs::current_path();
    // A bare name has no parent directory to create or inspect. The working directory is moved so
    // that the file lands in the temporary tree, and EXPECT is used until it is restored because
    // an ASSERT would return before that.
    fs::current_path(dir.path);
    EXPECT_TRUE(corrections::open_corrections_db("bare.db").ok());
    fs::current_path(cwd);
    EXPECT_TRUE(fs::exists(dir.file("bare.db")));
}

TEST(SqliteLedger, InsertRules) {
    TempDir dir;
    // The directory d does not exist yet, so opening the ledger has to create it.
    auto opened = corrections::open_corrections_db(dir.file("d/corrections.db"));
    ASSERT_TRUE(opened.ok());
    Connection c = std::move(opened).value();
    corrections::CorrectionRecord r;
    r.ts_ms = 10;
    r.session_id = "s";
    r.source = "src";
    r.anchor_uuid = "a";
    r.incorrect_digest = "d";
    r.incorrect_file = "f";
    ASSERT_TRUE(corrections::insert_correction(c, r).ok());
    // Repeating a record that has a digest succeeds but adds no row. Without a digest the two
    // inserts below are not duplicates of each other and both stay, so the count is 1 + 2 = 3.
    ASSERT_TRUE(corrections::insert_correction(c, r).ok());
    r.incorrect_digest.reset();
    ASSERT_TRUE(corrections::insert_correction(c, r).ok());
    ASSERT_TRUE(corrections::insert_correction(c, r).ok());
    EXPECT_EQ(query_scalar_integer(c, "SELECT COUNT(*) FROM corrections").value(), 3);

    // SQLite stores a NaN as NULL, so without this check the value would be lost silently. Each
    // broken field is set back to a valid value before the next is tried, so each message has a
    // single cause.
    r.overlap = std::nan("");
    EXPECT_EQ(failure(corrections::insert_correction(c, r)), "correction overlap is not a number");
    r.overlap = -std::numeric_limits<double>::infinity();
    EXPECT_EQ(failure(corrections::insert_correction(c, r)), "correction overlap is infinite");
    r.overlap = 0.5;
    // The origin is compared with case: "git" is accepted, "Git" is not.
    r.correction_origin = "Git";
    EXPECT_EQ(failure(corrections::insert_correction(c, r)), "correction origin must be session, git or review");
    r.correction_origin.reset();
    // In the last text an escaped quote stands inside a string. A scan that took it for the end of
    // the string would misjudge where strings begin and miss the NaN after it.
    for (const char* detail : {R"({"score": Infinity})", R"({"a": [1, -Infinity]})", R"({"s": "\"", "v": NaN})"}) {
        r.detail_json = detail;
        EXPECT_EQ(failure(corrections::insert_correction(c, r)),
                  "correction detail holds NaN or Infinity, which JSON cannot store")
            << detail;
    }
    // Still 3, so none of the refused inserts left a row behind.
    EXPECT_EQ(query_scalar_integer(c, "SELECT COUNT(*) FROM corrections").value(), 3);
    // The words inside strings, and exponents, are ordinary JSON.
    r.anchor_uuid = "words";
    r.detail_json = R"({"Infinity": "NaN \" Inf", "e": 1E-5})";
    ASSERT_TRUE(corrections::insert_correction(c, r).ok());
    EXPECT_EQ(corrections::corrections_for_repo(c, "x").value().size(), 0u);
    r.detail_json = "{}";
    r.anchor_uuid = "a";
    EXPECT_EQ(query_scalar_integer(c, "SELECT COUNT(*) FROM corrections").value(), 4);

    // The bound is exclusive: the rows have time 10, so 9 returns all four and 10 returns none.
    auto since = corrections::corrections_since_query(c, 9, std::string("src")).value();
    EXPECT_EQ(since.size(), 4u);
    EXPECT_TRUE(corrections::corrections_since_query(c, 10, std::nullopt).value().empty());
    auto empty = corrections::open_corrections_db("");
    // The refusal arrives as SQLite error 14, SQLITE_CANTOPEN, and not as an operating system
    // error.
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().sqlite()->error_code, 14);
}

TEST(SqliteLedger, DetailMergeAndRowsAsCorrections) {
    using corrections::DetailFault;
    // A given repo is added after the existing keys, or replaces an old value in its original
    // position. The output has a space after each comma and colon.
    const std::tuple<std::optional<std::string_view>, std::optional<std::string_view>, std::string> merged[] = {
        {std::nullopt, std::nullopt, "{}"},
        {"", "", "{}"},
        {R"({"b": 1})", "r", R"({"b": 1, "repo": "r"})"},
        {R"({"repo": "old", "a": [1]})", "new", R"({"repo": "new", "a": [1]})"},
    };
    for (const auto& [detail, repo, text] : merged) EXPECT_EQ(corrections::merge_detail(detail, repo).value(), text);
    // "[1]" is valid JSON but has no keys to merge into, so it gets a different fault from text
    // that does not parse.
    EXPECT_EQ(corrections::merge_detail("[1]", std::nullopt).error().fault, DetailFault::not_object);
    EXPECT_EQ(corrections::merge_detail("{", std::nullopt).error().fault, DetailFault::invalid_json);

    TempDir dir;
    Connection c = corrections::open_corrections_db(dir.file("corrections.db")).value();
    corrections::CorrectionRecord r;
    r.ts_ms = 7;
    r.session_id = "s";
    r.source = "src";
    r.anchor_uuid = "a";
    r.overlap = 0.5;
    r.detail_json = R"({"k": "v"})";
    ASSERT_TRUE(corrections::insert_correction(c, r).ok());
    const std::vector<StoreRow> rows = corrections::corrections_for_session(c, "s").value();
    ASSERT_EQ(rows.size(), 1u);
    // The members follow the fixed key order whatever the row's columns are. Here detail is still
    // the stored text; only correction_json below parses it into a nested object.
    const std::vector<corrections::CorrectionMember> members = corrections::correction_members(rows[0]);
    ASSERT_EQ(members.size(), corrections::kCorrectionKeys.size());
    EXPECT_EQ(members.front().key, "ts_ms");
    EXPECT_EQ(members.back().key, "detail");
    EXPECT_EQ(std::get<std::string>(*members.back().value), r.detail_json);
    const auto compact = [](const value::Value& v) {
        std::string out;
        value::append_compact_json(v, out, false, value::NumberStyle::json);
        return out;
    };
    const std::string line = compact(corrections::correction_json(rows[0]).value());
    // The first 45 characters cover three whole members and the opening of the fourth, which pins
    // the key order.
    EXPECT_EQ(line.substr(0, 45), R"({"ts_ms":7,"session_id":"s","source":"src","a)");
    EXPECT_NE(line.find(R"("overlap":0.5,"detail":{"k":"v"}})"), std::string::npos) << line;
    // The row's own id is left out. The search includes the opening quote, so it does not match
    // "session_id".
    EXPECT_EQ(line.find("\"id\""), std::string::npos);
    // JSON has no form for raw bytes, so the row is refused with the column's name rather than
    // converted.
    const StoreRow blob{{"x", SqlValue(Blob{"b"})}};
    EXPECT_EQ(corrections::sql_row_json(blob).error(), "cannot serialize BLOB column \"x\" as JSON");
    // A repeated column name gives one key holding the first value, the same choice
    // row_value_by_name makes.
    const StoreRow twice{{"x", SqlValue(std::int64_t{1})}, {"x", SqlValue(std::int64_t{2})}};
    EXPECT_EQ(compact(corrections::sql_row_json(twice).value()), R"({"x":1})");
    // A stored detail keeps an integer beyond 64 bits digit for digit; a non-finite number,
    // which only a statement can store, prints as null, as every JSON line does.
    const StoreRow wide{{"detail_json", SqlValue(std::string(R"({"n": 123456789012345678901234567890, "x": [NaN, -Infinity]})"))}};
    const std::string wide_line = compact(corrections::correction_json(wide).value());
    EXPECT_NE(wide_line.find(R"("detail":{"n":123456789012345678901234567890,"x":[null,null]}})"), std::string::npos)
        << wide_line;
    // Stored text that does not parse makes the whole conversion fail with the parser's reason,
    // instead of giving a line without its detail.
    EXPECT_EQ(corrections::correction_json(StoreRow{{"detail_json", SqlValue(std::string("[1,"))}}).error(),
              "invalid detail JSON: unexpected end of input");
}

}  // namespace
}  // namespace rz::core::sqlite
