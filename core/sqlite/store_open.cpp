// The store open sequence in its fixed order, and an empty path refused with the database
// engine's own error.
#include "core/sqlite/store_open.hpp"

#include "core/sqlite/files.hpp"
#include "core/support/assert.hpp"

namespace rz::core::sqlite {

// Turns a StoreOpenSpec into a configured connection, or into the error of the first step that
// fails, after which the local connection closes as it is dropped. The empty path is refused
// before a directory or file is touched, since SQLite itself would take an empty name as a request
// for a temporary database.
StoreStatus require_store_path(std::string_view path) {
    if (path.empty()) {
        return StoreError{SqliteError{"unable to open database file", "SQLITE_CANTOPEN", 14,
                                      SqliteExceptionClass::operational_error}};
    }
    return support::Unit{};
}

StoreResult<Connection> open_store(const StoreOpenSpec& spec) {
    RZ_ASSERT(spec.expected != nullptr, "a store opens against its expected schema");
    RZ_TRY(require_store_path(spec.path));
    if (!spec.readonly) {
        RZ_TRY(create_store_parent_directory(spec.path, spec.place));
        RZ_TRY(create_store_file(spec.path, spec.place));
    } else {
        RZ_TRY(check_store_links(spec.path, spec.place));
    }
    Connection c = RZ_TRY(open_connection(spec.path, store_open_flags(spec.readonly)));
    // Set before the other statements, so that they too wait for another connection's lock instead
    // of failing at once as busy.
    RZ_TRY(execute_batch(c, "PRAGMA busy_timeout = " + std::to_string(clamp_busy_timeout(spec.busy_timeout_ms))));
    if (spec.foreign_keys) RZ_TRY(execute_batch(c, "PRAGMA foreign_keys = ON"));
    if (spec.extension_paths) RZ_TRY(load_store_extensions(c, *spec.extension_paths));
    if (spec.readonly) {
        RZ_TRY(execute_batch(c, "PRAGMA query_only = ON"));
        RZ_TRY(check_schema_identity(c, spec.schema_identity, *spec.expected));
    } else {
        RZ_TRY(install_or_check_schema(c, spec.schema_identity, *spec.expected));
        RZ_TRY(execute_batch(c, "PRAGMA journal_mode = WAL"));
    }
    install_store_authorizer(c);
    return c;
}

}  // namespace rz::core::sqlite
