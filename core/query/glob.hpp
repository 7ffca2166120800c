// The one glob dialect for file paths named in tool calls: "*" any run of characters
// ("/" and line feeds included), "?" one character, "[...]" a class negated only by a
// leading "!" (a leading "^" is a literal caret), anything else literal; the whole path
// must match. Plus the file suffix and test-file tests built on it.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/support/regex.hpp"

namespace rz::core::query {

inline constexpr std::array<std::string_view, 3> DEFAULT_TEST_GLOBS = {"**/test_*.py", "**/conftest.py",
                                                                       "**/tests/**/*.py"};

// The anchored regular expression of a glob: "(?s)\A(?:" body ")\z".
std::string translate_glob(std::string_view glob);

// A glob compiled once, for testing many paths. A glob whose class the engine rejects
// (a reversed range such as [z-a]) is invalid and matches nothing.
class CompiledGlob {
public:
    static CompiledGlob compile(std::string_view glob);
    bool valid() const { return regex_.has_value(); }

private:
    friend bool glob_matches(std::string_view path, const CompiledGlob& glob);
    std::optional<support::Regex> regex_;
};

std::vector<CompiledGlob> compile_globs(std::span<const std::string> globs);

// Whether the whole path matches; and whether the whole path or else its file name does.
// Callers that test many paths hold each glob compiled; the forms over a glob's text
// compile it on every call.
bool glob_matches(std::string_view path, const CompiledGlob& glob);
bool path_matches_glob(std::string_view path, const CompiledGlob& glob);
bool glob_matches(std::string_view path, std::string_view glob);
bool path_matches_glob(std::string_view path, std::string_view glob);
// The last non-empty "/" component; empty when there is none.
std::string_view path_file_name(std::string_view path);
// From the file name's last "." to its end, when that dot is neither first nor last.
std::string_view path_suffix(std::string_view path);
bool is_test_path(std::string_view path);

// The path begins with one of the names, or holds "/" immediately followed by one
// (a plain prefix test after the slash: "a/srcx" counts for "src").
bool path_under_any(std::string_view path, std::span<const std::string> names);

}  // namespace rz::core::query
