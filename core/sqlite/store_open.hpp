// The one open sequence of every store database: the file made private first, the
// connection opened, its waits and pragmas set, the schema installed or proven, and the
// authorizer put in place last.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite/files.hpp"
#include "core/sqlite/schema_guard.hpp"
#include "core/sqlite/statement.hpp"

namespace rz::core::sqlite {

struct StoreOpenSpec {
    std::string_view path;
    std::string_view schema_identity;
    const ExpectedSchema* expected = nullptr;
    bool readonly = false;
    std::uint64_t busy_timeout_ms = 0;
    bool foreign_keys = false;
    const std::vector<std::string>* extension_paths = nullptr;  // none when null
    StorePlace place = StorePlace::caller_given;
};

// The error of an empty database path ("unable to open database file"), or success.
StoreStatus require_store_path(std::string_view path);

// Opens the store's database: a writable one gets its parent directories and file created
// private, its schema installed or checked and WAL journaling; a read-only one is
// query-only and must already hold the schema.
StoreResult<Connection> open_store(const StoreOpenSpec& spec);

}  // namespace rz::core::sqlite
