// The bash syntax tree that the command-line builder walks: simple and compound commands,
// pipelines, lists, words (with the kinds of their parts) and redirects. Internal to the
// shell module; positions are byte offsets into the parsed text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace rz::core::shell::syntax {

// Nesting of commands, substitutions and expansions past this rejects the text.
inline constexpr int kDepthLimit = 100;

enum class PartKind : std::uint8_t {
    literal, parameter, command_sub, arithmetic, process_sub, ansi_c, locale
};

struct WordNode {
    std::size_t start = 0;
    std::size_t end = 0;
    std::uint32_t part_count = 0;           // literal runs and expansions, in source order
    PartKind first_kind = PartKind::literal;
    bool tainted = false;                   // some part is an expansion or a special quoting
    // The whole word is one unquoted command, process or arithmetic substitution.
    bool substitution() const {
        return part_count == 1 && (first_kind == PartKind::command_sub || first_kind == PartKind::process_sub ||
                                   first_kind == PartKind::arithmetic);
    }
};

struct RedirectNode {
    std::size_t start = 0;
    std::size_t end = 0;
    std::int64_t fd = -1;  // negative when absent
    std::string_view op;
    bool heredoc = false;  // «<<» and «<<-»
    std::size_t target_start = 0;
    std::size_t target_end = 0;
};

enum class NodeKind : std::uint8_t {
    simple, pipeline, list, if_clause, while_clause, until_clause, for_clause, select_clause,
    arith_for, case_clause, subshell, brace_group, function_def, coproc, arith_command,
    cond_command, negation, time
};

enum class ListOp : std::uint8_t { none, and_then, or_else, sequence, background };

struct CaseItem {
    std::vector<WordNode> patterns;
    int body = -1;
};

struct Node {
    NodeKind kind = NodeKind::simple;
    std::size_t start = 0;
    std::size_t end = 0;
    std::vector<WordNode> assignments;    // simple
    std::vector<WordNode> words;          // simple
    std::vector<RedirectNode> redirects;  // simple and compound
    // pipeline: commands; list: items; if: condition, then, [else]; while/until: condition,
    // body; for/select/arith for, subshell, brace group: body; function, coproc, negation,
    // time: the inner command (time may have none).
    std::vector<int> children;
    std::vector<std::uint8_t> ops;  // pipeline: 1 per «|&» pipe, 0 per «|»; list: ListOp per item
    bool has_word_list = false;     // for/select
    std::size_t body_start = 0;     // for/select/arith for: where «do» stands
    WordNode subject;               // case
    std::vector<CaseItem> items;    // case
    std::size_t expr_start = 0;     // conditional command: the text between «[[» and «]]»
    std::size_t expr_end = 0;
};

struct Tree {
    std::vector<Node> nodes;
    std::vector<int> top;  // top-level nodes in text order
};

// Why a text is rejected.
enum class Rejection : std::uint8_t {
    unexpected_token,        // a token or character bash does not accept where it stands
    unexpected_end,          // the text ends where a command or word must follow
    missing_keyword,         // a compound command lacks its closing or joining keyword
    unterminated_quote,      // a quoted text or backquoted substitution runs to the end
    unterminated_expansion,  // a parameter, arithmetic or bracket expansion is never closed
    too_deep,                // nesting beyond kDepthLimit
};

// Parses the text into `tree`: none when bash would accept it, else why not (the tree is
// then left empty).
std::optional<Rejection> parse(std::string_view text, Tree& tree);

}  // namespace rz::core::shell::syntax
