// The file side of opening a store: which file a database path names (plain paths and
// SQLite's "file:" URIs), creating its missing parent directories (mode 0700) and the
// database file itself (exclusively, mode 0600) before SQLite opens it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/sqlite/statement.hpp"

namespace rz::core::sqlite {

// The file system path a database path names, or nothing for an in-memory database.
// A "file:" URI is decoded (authority, query and fragment dropped, %XX escapes read);
// `creatable` is false when its mode forbids creating the file (ro, memory).
struct StoreFile {
    std::string path;
    bool creatable = true;
};
std::optional<StoreFile> store_file_of(std::string_view database_path);

// Where a store's database lies: at a path its caller chose, which opens as given, links
// and shared directories included; or at the one location the system fixes for itself
// (the command line's ledger), whose file is never opened through a link.
enum class StorePlace : std::uint8_t { caller_given, fixed };

// Creates the parent directory of the database file and its missing ancestors, each with
// mode 0700; a failure names that parent directory. At a fixed place the directory the
// file lands in (the current one for a bare name), a link to it followed, must then be
// the user's own and closed to others' writes unless sticky, so that no one else can put
// a link in place of the file. A path with a zero byte is refused before anything is made.
StoreStatus create_store_parent_directory(std::string_view database_path, StorePlace place);

// Creates the database file empty with mode 0600 unless it exists, so SQLite (and the
// journal files it derives from the file's mode) never makes it readable to others. At a
// fixed place a symbolic link at the path is refused, never followed.
StoreStatus create_store_file(std::string_view database_path, StorePlace place);

// For a store opened only to read: no zero byte in the path and, at a fixed place, the
// directory and file checks above.
StoreStatus check_store_links(std::string_view database_path, StorePlace place);

}  // namespace rz::core::sqlite
