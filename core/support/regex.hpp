// Regular expressions: a thin wrapper over PCRE2 in UTF mode with Unicode classes (\w \d
// \s \b), JIT when available, and match limits on every call so that no pattern or text
// can make a match run away. Compiled patterns are immutable and shared across threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/support/result.hpp"

namespace rz::core::support {

// Bounds of one match call. Hitting one ends the call with "regex match limit exceeded".
// The engine counts its steps afresh at every start position, which stops exponential
// backtracking but not a search that is slow at each of many positions (such as
// "(a|b)+[xy]$" over a long run of a); the time limit ends those.
struct RegexLimits {
    std::uint32_t match_limit = 10'000'000;  // backtracking steps per start position
    std::uint32_t depth_limit = 1'000'000;   // nested backtracking frames (interpreter)
    std::uint32_t heap_limit_kib = 65'536;   // backtracking memory (interpreter)
    std::uint32_t time_limit_ms = 1'000;     // whole call, checked per 1 KiB of start positions; 0: none
};

// Compile settings. Defaults: case-sensitive, "^" and "$" at the ends of the text only,
// "." not matching "\n".
struct RegexOptions {
    bool ignore_case = false;           // (?i)
    bool multi_line = false;            // (?m): "^" and "$" also at line ends
    bool dot_matches_new_line = false;  // (?s)
    bool extended = false;              // (?x): white space and # comments ignored
    std::uint32_t nest_limit = 250;     // deepest nesting of parentheses
    // Largest compiled program in bytes; 0: no limit. Exceeding it is a size-limit error.
    std::size_t compiled_size_limit = 0;
    RegexLimits limits{};
};

struct RegexCompileError {
    enum class Kind : std::uint8_t {
        syntax,  // the engine's description of the fault, with its offset
        // The program is larger than `compiled_size_limit` ("regex compiled size limit
        // exceeded") or than the engine can hold at all (its own text, with the offset).
        size_limit,
    };
    Kind kind = Kind::syntax;
    std::string message;
    bool operator==(const RegexCompileError&) const = default;
};

inline constexpr std::string_view kRegexMatchLimitMessage = "regex match limit exceeded";
inline constexpr std::string_view kRegexSizeLimitMessage = "regex compiled size limit exceeded";

// Byte offsets of a match or of a capture group in the searched text.
struct RegexMatch {
    std::size_t start = 0;
    std::size_t end = 0;
    std::string_view in(std::string_view text) const { return text.substr(start, end - start); }
    bool empty() const { return start == end; }
    bool operator==(const RegexMatch&) const = default;
};

// The groups of one match: group 0 is the whole match. Reuse one object across calls to
// keep matching free of allocation.
class RegexCaptures {
public:
    // Groups of the pattern plus one (the whole match); 0 before any match.
    std::size_t size() const { return offsets_.size() / 2; }
    // The span of group `i`; none when it did not take part or the pattern has no such group.
    std::optional<RegexMatch> group(std::size_t i) const;
    RegexMatch whole() const { return RegexMatch{offsets_[0], offsets_[1]}; }

private:
    friend class Regex;
    std::vector<std::size_t> offsets_;
};

class Regex {
public:
    // Compiles `pattern`; the syntax error message is the engine's own text, e.g.
    // "missing closing parenthesis at offset 1".
    static Result<Regex, RegexCompileError> compile(std::string_view pattern, const RegexOptions& options = {});

    const std::string& pattern() const;
    // Number of capturing groups (group 0 not counted).
    std::uint32_t capture_count() const;

    // Whether the pattern matches anywhere in `text`.
    Result<bool> is_match(std::string_view text) const;
    // The leftmost match starting at or after byte `start` (a character boundary).
    Result<std::optional<RegexMatch>> find(std::string_view text, std::size_t start = 0) const;
    // Like find, filling `out` with the groups; false when there is no match.
    Result<bool> captures(std::string_view text, std::size_t start, RegexCaptures& out) const;

    struct Code;  // compiled program, shared by copies

private:
    explicit Regex(std::shared_ptr<const Code> code) : code_(std::move(code)) {}
    Result<bool> run(std::string_view text, std::size_t start, std::uint32_t flags, RegexCaptures* out,
                     RegexMatch* whole) const;
    friend class RegexMatches;
    std::shared_ptr<const Code> code_;
};

// Successive non-overlapping matches from left to right. An empty match that starts
// where the previous match ended is not reported; the search moves one character on.
class RegexMatches {
public:
    RegexMatches(const Regex& regex, std::string_view text) : regex_(&regex), text_(text) {}
    // Fills `out` with the next match; false when there are no more.
    Result<bool> next(RegexCaptures& out);

private:
    const Regex* regex_;
    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t last_end_ = SIZE_MAX;
    bool checked_ = false;  // the text has passed the UTF-8 check once
    bool done_ = false;
};

// `text` with every character that has a meaning in a pattern escaped, so that the
// pattern matches the text literally.
std::string regex_escape(std::string_view text);
void append_regex_escaped(std::string& out, std::string_view text);

}  // namespace rz::core::support
