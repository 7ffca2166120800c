// Store files: URI paths, parent directories and the database file's mode.
#include "core/sqlite/files.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/support/utf8.hpp"

namespace rz::core::sqlite {

namespace {

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = support::hex_digit_value(text[i + 1]);
            const int lo = support::hex_digit_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

std::string_view parent_of(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return {};
    if (slash == 0) return path.substr(0, 1);
    return path.substr(0, slash);
}

StoreError null_character_error() {
    return store_check_error("the database path contains a null character", SqliteExceptionClass::database_error);
}

// The file a database path names, refused when the path or the name it decodes to holds a
// zero byte: the system calls would act on the name cut at that byte.
StoreResult<std::optional<StoreFile>> checked_store_file(std::string_view database_path) {
    if (database_path.find('\0') != std::string_view::npos) return null_character_error();
    auto file = store_file_of(database_path);
    if (file && file->path.find('\0') != std::string::npos) return null_character_error();
    return file;
}

std::string directory_of(const std::string& file_path) {
    const std::string parent(parent_of(file_path));
    return parent.empty() ? std::string(".") : parent;
}

// The directory of a store at a fixed place, reached through a link if it is one: owned by
// the user and closed to others' writes (a sticky directory lets no one remove or rename
// another's file), or others could put a link of their own in place of the database.
StoreStatus check_fixed_directory(const std::string& dir, bool writes) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        if (!writes && errno == ENOENT) return support::Unit{};  // SQLite reports the missing file
        return store_io_error(dir, errno);
    }
    if (!S_ISDIR(st.st_mode)) return store_io_error(dir, ENOTDIR);
    if (st.st_uid != ::geteuid()) return store_io_error(dir, EPERM, "the store directory is owned by another user");
    if ((st.st_mode & S_IWOTH) && !(st.st_mode & S_ISVTX)) {
        return store_io_error(dir, EPERM, "the store directory is writable by others");
    }
    return support::Unit{};
}

StoreStatus refuse_linked_file(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        return store_io_error(path, ELOOP, "the store file is a symbolic link");
    }
    return support::Unit{};
}

}  // namespace

std::optional<StoreFile> store_file_of(std::string_view database_path) {
    if (database_path.empty() || database_path == ":memory:") return std::nullopt;
    if (!database_path.starts_with("file:")) return StoreFile{std::string(database_path), true};
    std::string_view rest = database_path.substr(5);
    const std::size_t query_at = rest.find_first_of("?#");
    std::string_view query = query_at == std::string_view::npos ? std::string_view() : rest.substr(query_at);
    rest = rest.substr(0, query_at);
    if (rest.starts_with("//")) {
        const std::size_t path_at = rest.find('/', 2);
        rest = path_at == std::string_view::npos ? std::string_view() : rest.substr(path_at);
    }
    std::string path = percent_decode(rest);
    bool creatable = true;
    // Query parameters are key=value pairs separated by '&'.
    std::size_t pos = query.empty() ? std::string_view::npos : 0;
    while (pos != std::string_view::npos && pos < query.size()) {
        if (query[pos] == '#') break;
        std::size_t start = pos + 1;
        std::size_t end = query.find_first_of("&#", start);
        std::string pair = percent_decode(query.substr(start, end == std::string_view::npos ? end : end - start));
        if (pair == "mode=memory") return std::nullopt;
        if (pair == "mode=ro") creatable = false;
        if (end == std::string_view::npos || query[end] == '#') break;
        pos = end;
    }
    if (path.empty() || path == ":memory:") return std::nullopt;
    return StoreFile{std::move(path), creatable};
}

StoreStatus create_store_parent_directory(std::string_view database_path, StorePlace place) {
    auto file = RZ_TRY(checked_store_file(database_path));
    if (!file) return support::Unit{};
    const std::string parent(parent_of(file->path));
    // Walk down from the first component, creating what is missing.
    std::size_t pos = 0;
    while (!parent.empty()) {
        std::size_t slash = parent.find('/', pos);
        std::string prefix = parent.substr(0, slash == std::string::npos ? parent.size() : slash);
        if (!prefix.empty() && ::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
            return store_io_error(parent, errno);
        }
        if (slash == std::string::npos) break;
        pos = slash + 1;
    }
    if (place == StorePlace::fixed) return check_fixed_directory(directory_of(file->path), true);
    return support::Unit{};
}

StoreStatus create_store_file(std::string_view database_path, StorePlace place) {
    auto file = RZ_TRY(checked_store_file(database_path));
    if (!file) return support::Unit{};
    if (file->creatable) {
        // O_EXCL makes nothing through a link, dangling or not: SQLite's own open then
        // follows a caller's link, while a fixed place refuses it below.
        int fd = ::open(file->path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            return support::Unit{};
        }
    }
    // An existing file keeps its mode; any other failure is left to SQLite's own open,
    // which reports it in its own words.
    if (place == StorePlace::fixed) return refuse_linked_file(file->path);
    return support::Unit{};
}

StoreStatus check_store_links(std::string_view database_path, StorePlace place) {
    auto file = RZ_TRY(checked_store_file(database_path));
    if (!file || place == StorePlace::caller_given) return support::Unit{};
    RZ_TRY(check_fixed_directory(directory_of(file->path), false));
    return refuse_linked_file(file->path);
}

}  // namespace rz::core::sqlite
