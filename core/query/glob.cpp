// The glob dialect translated to the regex engine, and the path name, suffix and
// test-file tests over it.
#include "core/query/glob.hpp"

#include "core/support/unicode.hpp"
#include "core/support/utf8.hpp"

namespace rz::core::query {

// Reads the glob left to right, appending one regex piece per step. A doubled star simply becomes
// ".*.*", which matches the same as one.
std::string translate_glob(std::string_view glob) {
    std::string body;
    for (std::size_t i = 0; i < glob.size();) {
        const char ch = glob[i];
        if (ch == '*') {
            body += ".*";
            ++i;
        } else if (ch == '?') {
            body += '.';
            ++i;
        } else if (ch == '[') {
            // A "]" right after "[" or "[!" is a member of the class, not its end, so the search
            // for the closing bracket starts past it. "[!]a]" thus has the content "!]a" and
            // becomes "[^]a]".
            std::size_t j = i + 1;
            if (j < glob.size() && glob[j] == '!') ++j;
            if (j < glob.size() && glob[j] == ']') ++j;
            const std::size_t close = glob.find(']', j);
            if (close == std::string_view::npos) {
                // An unclosed "[" stands for itself, and only that one character is consumed; the
                // rest is translated as usual.
                body += "\\[";
                ++i;
                continue;
            }
            std::string content;
            // Only the backslash is doubled, so that the regex engine does not take it for an
            // escape; "-" passes unchanged and still makes ranges.
            for (char m : glob.substr(i + 1, close - i - 1)) {
                if (m == '\\') content += '\\';
                content += m;
            }
            // The engine negates on "^", the glob on "!": "[^a]" becomes "[\^a]" and "[!a]"
            // becomes "[^a]".
            if (!content.empty() && content[0] == '^') body += "[\\^" + content.substr(1) + "]";
            else if (!content.empty() && content[0] == '!') body += "[^" + content.substr(1) + "]";
            else body += "[" + content + "]";
            i = close + 1;
        } else {
            // Whole UTF-8 sequences stay together; only ASCII needs escaping.
            std::size_t j = i + 1;
            while (j < glob.size() && support::is_utf8_continuation(static_cast<unsigned char>(glob[j]))) ++j;
            support::append_regex_escaped(body, glob.substr(i, j - i));
            i = j;
        }
    }
    // The "s" flag lets "." match a line feed too, and \A with \z forces the whole text to match.
    return "(?s)\\A(?:" + body + ")\\z";
}

CompiledGlob CompiledGlob::compile(std::string_view glob) {
    CompiledGlob out;
    auto compiled = support::Regex::compile(translate_glob(glob));
    if (compiled.ok()) out.regex_ = std::move(compiled).value();
    return out;
}

bool glob_matches(std::string_view path, const CompiledGlob& glob) {
    if (!glob.regex_) return false;
    auto r = glob.regex_->is_match(path);
    // An engine error while matching counts as no match.
    return r.ok() && *r;
}

bool path_matches_glob(std::string_view path, const CompiledGlob& glob) {
    // The second test lets "conf*.py" match "a/b/conftest.py" by its last component.
    return glob_matches(path, glob) || glob_matches(path_file_name(path), glob);
}

std::vector<CompiledGlob> compile_globs(std::span<const std::string> globs) {
    std::vector<CompiledGlob> out;
    out.reserve(globs.size());
    // A glob that fails to compile keeps its slot and matches nothing, so results line up with the
    // input.
    for (const std::string& g : globs) out.push_back(CompiledGlob::compile(g));
    return out;
}

bool glob_matches(std::string_view path, std::string_view glob) {
    return glob_matches(path, CompiledGlob::compile(glob));
}

bool path_matches_glob(std::string_view path, std::string_view glob) {
    return path_matches_glob(path, CompiledGlob::compile(glob));
}

std::string_view path_file_name(std::string_view path) {
    while (!path.empty()) {
        const std::size_t slash = path.rfind('/');
        const std::string_view segment = slash == std::string_view::npos ? path : path.substr(slash + 1);
        if (!segment.empty()) return segment;
        // Trailing slashes are dropped one per round: "a/b//" becomes "a/b/", then "a/b", and
        // yields "b".
        path = path.substr(0, slash);
    }
    return {};
}

std::string_view path_suffix(std::string_view path) {
    const std::string_view name = path_file_name(path);
    const std::size_t dot = name.rfind('.');
    // "x.tar.gz" gives ".gz", while ".bashrc" has no suffix.
    if (dot == std::string_view::npos || dot == 0) return {};
    // The dot must not be the last character; characters, not bytes, but a dot is ASCII.
    if (dot + 1 >= name.size()) return {};
    return name.substr(dot);
}

bool is_test_path(std::string_view path) {
    // Compiled on the first call and kept for the life of the process.
    static const std::vector<CompiledGlob> globs = [] {
        std::vector<CompiledGlob> out;
        for (std::string_view g : DEFAULT_TEST_GLOBS) out.push_back(CompiledGlob::compile(g));
        return out;
    }();
    for (const CompiledGlob& g : globs)
        if (path_matches_glob(path, g)) return true;
    return false;
}

bool path_under_any(std::string_view path, std::span<const std::string> names) {
    for (const std::string& f : names) {
        // substr clamps the length, so a path shorter than the name compares unequal. An empty
        // name matches any path.
        if (path.substr(0, f.size()) == f) return true;
        for (std::size_t at = path.find('/'); at != std::string_view::npos; at = path.find('/', at + 1))
            if (path.substr(at + 1, f.size()) == f) return true;
    }
    return false;
}

}  // namespace rz::core::query
