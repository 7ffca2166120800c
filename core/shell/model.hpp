// The shell command model: a parsed command line, its commands (parts), words and
// redirects, with byte spans into the outermost line, nesting, hosts and quote layers,
// plus the shell tables the analysis and the parser share.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rz::core::shell {

// Half-open byte range into the UTF-8 text of the outermost line.
struct Span {
    std::size_t start = 0;
    std::size_t end = 0;
    bool operator==(const Span&) const = default;
};

enum class QuoteLayer : std::uint8_t { bare = 0, single = 1, double_quote = 2 };

// The quote context string a view shows for a layer: "", "'" or "\"".
std::string_view quote_context(QuoteLayer layer);

// The operator joining a part to the next one.
enum class ChainOp : std::uint8_t { and_then, or_else, sequence, pipe };
std::string_view chain_op_text(ChainOp op);  // "&&", "||", ";", "|"

struct Word {
    std::optional<Span> span;
    std::optional<std::size_t> value_start;  // where `value` stands verbatim in the line
    std::string raw;
    std::optional<std::string> value;  // none when an expansion taints the word
    bool expandable = false;           // bash would glob, brace- or tilde-expand it
    QuoteLayer quote = QuoteLayer::bare;
    bool operator==(const Word&) const = default;
};

struct Redirect {
    std::optional<std::int64_t> fd;
    std::string op;
    std::string target;
    bool operator==(const Redirect&) const = default;
};

struct Command {
    std::string raw;
    std::string executable;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<Redirect> redirects;
    std::optional<Span> span;
    std::vector<Word> words;
    // Occurrence fields: the part's place in its line, not the command's identity.
    std::optional<std::uint64_t> host_distance;
    std::vector<QuoteLayer> quote_layers;  // outermost first
    bool piped = false;
    bool heredoc_compound = false;
    std::uint8_t nesting = 0;
};

struct Part {
    Command command;
    std::optional<ChainOp> op;
};

struct CommandLine {
    std::string raw;
    std::vector<Part> parts;
};

// A view of one part of a shared line.
class Occurrence {
public:
    Occurrence(std::shared_ptr<const CommandLine> line, std::size_t index);

    const Command& command() const;
    std::optional<ChainOp> next_op() const;
    std::optional<ChainOp> prev_op() const;
    bool piped() const { return command().piped; }
    std::uint8_t nesting() const { return command().nesting; }
    std::optional<Occurrence> host() const;
    std::vector<std::string_view> quote_contexts() const;
    std::size_t index() const { return index_; }
    const std::shared_ptr<const CommandLine>& line() const { return line_; }

private:
    std::shared_ptr<const CommandLine> line_;
    std::size_t index_;
};

// Shell tables; each is also published under its own name as an embedded literal.
inline constexpr std::array<std::string_view, 9> SHELL_COMMANDS = {
    "ash", "bash", "csh", "dash", "fish", "ksh", "sh", "tcsh", "zsh"};
inline constexpr std::array<std::string_view, 6> POSIX_QUOTING_SHELLS = {
    "ash", "bash", "dash", "ksh", "sh", "zsh"};
inline constexpr std::array<std::string_view, 5> COMPOUND_OPS = {"&", "&&", ";", "|", "||"};
inline constexpr std::string_view ASSIGNMENT_PATTERN = "^\\w+=";
inline constexpr unsigned PAYLOAD_DEPTH_LIMIT = 3;

template <std::size_t N>
constexpr bool table_contains(const std::array<std::string_view, N>& table, std::string_view s) {
    for (std::string_view t : table)
        if (t == s) return true;
    return false;
}

// Whether `text` starts with an assignment (ASSIGNMENT_PATTERN, Unicode \w). The pattern
// is compiled once per process; failing to compile is the invariant "assignment regex".
bool matches_assignment_pattern(std::string_view text);

QuoteLayer word_quote_layer(std::string_view text);

}  // namespace rz::core::shell
