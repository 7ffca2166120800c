// Path text helpers shared by discovery, the Codex session walk and the watcher.
// Everything works on bytes; nothing here touches the file system.
#include "core/discovery/path.hpp"

#include <cstdint>
#include <functional>

#include "core/support/unicode.hpp"
#include "core/support/utf8.hpp"

namespace rz::core::discovery {

namespace {

// A path of slashes alone, such as the root, becomes empty. file_name and parent_path rely on that
// to recognise the root.
std::string_view strip_trailing_slashes(std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}

// Strips trailing separators and "." components; keeps a leading "." alone.
std::string_view strip_trailing_noise(std::string_view s) {
    for (;;) {
        s = strip_trailing_slashes(s);
        // The size test must come first: with one byte, size() - 2 would wrap and substr would
        // throw. It also leaves a lone "." in place.
        if (s.size() >= 2 && s.substr(s.size() - 2) == "/.") {
            // Removes just the dot, and the next turn takes the slash: "a/./" goes to "a/.", then
            // "a/", then "a".
            s.remove_suffix(1);
            continue;
        }
        return s;
    }
}

// Iterates the components that count: no empty and no "." components.
class Components {
public:
    // Holds a view, not a copy, so the path's bytes must outlive the iterator.
    explicit Components(std::string_view p) : rest_(p) {}
    bool next(std::string_view& out) {
        for (;;) {
            while (!rest_.empty() && rest_.front() == '/') rest_.remove_prefix(1);
            if (rest_.empty()) return false;
            auto cut = rest_.find('/');
            std::string_view c = rest_.substr(0, cut);
            // The rest keeps its leading slash, which the next turn strips. Thus "/a//./b/" yields
            // "a", then "b".
            rest_ = cut == std::string_view::npos ? std::string_view{} : rest_.substr(cut);
            // Only "." is passed over. A ".." comes out as an ordinary component and is not
            // resolved against the one before it.
            if (c == ".") continue;
            out = c;
            return true;
        }
    }

private:
    std::string_view rest_;
};

bool is_absolute(std::string_view p) { return !p.empty() && p.front() == '/'; }

}  // namespace

void append_path(std::string& out, std::string_view parent, std::string_view name) {
    out.reserve(out.size() + parent.size() + name.size() + 1);
    out.append(parent);
    // An empty parent gets no slash, since adding one would turn a relative name into an absolute
    // path.
    if (!parent.empty() && parent.back() != '/') out.push_back('/');
    out.append(name);
}

std::string join_path(std::string_view parent, std::string_view name) {
    std::string out;
    append_path(out, parent, name);
    return out;
}

std::optional<std::string_view> file_name(std::string_view path) {
    std::string_view s = strip_trailing_noise(path);
    if (s.empty() || s == ".") return std::nullopt;
    auto slash = s.rfind('/');
    std::string_view last = slash == std::string_view::npos ? s : s.substr(slash + 1);
    if (last == "..") return std::nullopt;
    return last;
}

std::optional<std::string_view> parent_path(std::string_view path) {
    std::string_view s = strip_trailing_noise(path);
    if (s.empty()) return std::nullopt;
    auto slash = s.rfind('/');
    // A single relative component has an empty parent, which differs from none: join_path on it
    // gives back the bare name.
    if (slash == std::string_view::npos) return std::string_view{};
    std::string_view before = strip_trailing_noise(s.substr(0, slash));
    // Reached for paths such as "/a" or "//a", where nothing but separators and dots precedes the
    // name. The first byte is then '/', and the result stays a view into the caller's path.
    if (before.empty()) return path.substr(0, 1);  // the root
    return before;
}

std::string_view name_stem(std::string_view name) {
    // Without this case the last dot, at index 1, would split ".." into the stem ".".
    if (name == "..") return name;
    auto dot = name.rfind('.');
    // A dot in first place marks a hidden name, not an extension: ".bashrc" stays whole, while
    // "a.tar.gz" gives "a.tar".
    if (dot == std::string_view::npos || dot == 0) return name;
    return name.substr(0, dot);
}

std::optional<std::string_view> name_extension(std::string_view name) {
    if (name == "..") return std::nullopt;
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    // A name ending in a dot, such as "a.", has an empty extension, which is not the same as none.
    return name.substr(dot + 1);
}

std::optional<std::string_view> file_stem(std::string_view path) {
    auto name = file_name(path);
    if (!name) return std::nullopt;
    return name_stem(*name);
}

std::optional<std::string_view> file_extension(std::string_view path) {
    auto name = file_name(path);
    if (!name) return std::nullopt;
    return name_extension(*name);
}

bool is_transcript_name(std::string_view name) {
    return name.size() >= 6 && name.ends_with(".jsonl") && support::is_valid_utf8(name);
}

bool paths_equal_by_components(std::string_view a, std::string_view b) {
    if (a == b) return true;
    if (is_absolute(a) != is_absolute(b)) return false;
    Components ca(a), cb(b);
    std::string_view x, y;
    for (;;) {
        bool ha = ca.next(x), hb = cb.next(y);
        // One path ran out before the other, as with "a" and "a/b".
        if (ha != hb) return false;
        if (!ha) return true;
        if (x != y) return false;
    }
}

std::size_t path_components_hash(std::string_view path) {
    // FNV-1a over the components, each closed by a separator byte that no name holds.
    std::uint64_t h = 0xcbf29ce484222325ull;
    auto mix = [&](unsigned char c) {
        h ^= c;
        h *= 0x100000001b3ull;
    };
    // Absolute and relative paths start from different states, in step with
    // paths_equal_by_components. Paths which that function calls equal must hash the same, so both
    // read them through Components.
    mix(is_absolute(path) ? 1 : 0);
    Components c(path);
    std::string_view part;
    while (c.next(part)) {
        for (char ch : part) mix(static_cast<unsigned char>(ch));
        mix('/');
    }
    return static_cast<std::size_t>(h);
}

// The order differs from path_bytes_less: here "a/b" comes before "a-b", because "a" is a prefix
// of "a-b", while by whole bytes '-' sorts before '/'.
int compare_paths_by_components(std::string_view a, std::string_view b) {
    bool aa = is_absolute(a), ab = is_absolute(b);
    if (aa != ab) return aa ? -1 : 1;
    Components ca(a), cb(b);
    std::string_view x, y;
    for (;;) {
        bool ha = ca.next(x), hb = cb.next(y);
        if (!ha || !hb) return ha == hb ? 0 : (ha ? 1 : -1);
        int c = x.compare(y);
        if (c != 0) return c < 0 ? -1 : 1;
    }
}

}  // namespace rz::core::discovery
