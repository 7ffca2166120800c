// Line queries: plain walks over the parts of one line.
#include "core/shell/line_query.hpp"

#include <algorithm>

namespace rz::core::shell {

// Answers questions about an already parsed line by scanning its parts, without parsing again or
// changing the line. The part lookups return pointers into line.parts, so the line must outlive
// them and stay unmodified. The predicates stop at the first part that matches and, unlike the
// part lookups, also look at nested parts.
const Part* head_part(const CommandLine& line) {
    for (const Part& p : line.parts)
        if (p.command.nesting == 0) return &p;
    return nullptr;
}

const Part* primary_part(const CommandLine& line) {
    for (auto it = line.parts.rbegin(); it != line.parts.rend(); ++it)
        if (it->command.nesting == 0) return &*it;
    return nullptr;
}

std::optional<ChainOp> read_chain_op(std::string_view text) {
    // Comparing against chain_op_text keeps the spellings in one place; a single & matches none of
    // them.
    for (ChainOp op : {ChainOp::and_then, ChainOp::or_else, ChainOp::sequence, ChainOp::pipe})
        if (chain_op_text(op) == text) return op;
    return std::nullopt;
}

std::string_view dequote(std::string_view text) {
    // The length check stops a lone quote character from serving as both ends of a pair.
    if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') && text.back() == text.front())
        return text.substr(1, text.size() - 2);
    return text;
}

std::string command_text(const Command& command) {
    if (command.executable.empty()) return command.raw;
    std::string out = command.executable;
    for (const std::string& a : command.args) {
        out += ' ';
        out += a;
    }
    return out;
}

bool line_uses_redirect(const CommandLine& line) {
    return std::any_of(line.parts.begin(), line.parts.end(), [](const Part& p) {
        return !p.command.redirects.empty() || p.op == ChainOp::pipe;
    });
}

bool line_contains_token(const CommandLine& line, std::string_view token) {
    return std::any_of(line.parts.begin(), line.parts.end(), [&](const Part& p) {
        const Command& c = p.command;
        // A part without an executable is passed over, so an empty token cannot match its empty
        // name.
        if (c.executable.empty()) return false;
        return c.executable == token || std::find(c.args.begin(), c.args.end(), token) != c.args.end();
    });
}

bool line_has_subcommand(const CommandLine& line, std::string_view name) {
    return std::any_of(line.parts.begin(), line.parts.end(), [&](const Part& p) {
        return std::find(p.command.args.begin(), p.command.args.end(), name) != p.command.args.end();
    });
}

}  // namespace rz::core::shell
