// The literal extraction behind the index prefilter. It reads just enough of the pattern
// syntax to find the literal text at the start and at the end of each top-level branch;
// whatever it does not know for certain (groups, classes, escapes with arguments, inline
// options, verbs, quoting) ends a literal or, where it could change how the rest reads,
// drops every requirement. A missing requirement only costs a scanned block; a wrong one
// would lose a hit.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/scan/index/format.hpp"

namespace rz::core::scan_index {

namespace {

enum class TokenKind : std::uint8_t { literal, zero_width, quantifier, other };

struct Token {
    TokenKind kind;
    std::string_view bytes;  // the literal character's bytes
};

std::size_t utf8_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 1;
}

bool is_alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Skips a class starting at `i` ('['); the index after its ']', or none when unterminated.
std::optional<std::size_t> skip_class(std::string_view p, std::size_t i) {
    ++i;
    if (i < p.size() && p[i] == '^') ++i;
    if (i < p.size() && p[i] == ']') ++i;  // a leading ']' is a member
    while (i < p.size()) {
        if (p[i] == '\\') {
            i += 2;
        } else if (p[i] == '[' && i + 1 < p.size() && (p[i + 1] == ':' || p[i + 1] == '.' || p[i + 1] == '=')) {
            const char close = p[i + 1];
            const std::size_t end = p.find(std::string{close, ']'}, i + 2);
            if (end == std::string_view::npos) return std::nullopt;
            i = end + 2;
        } else if (p[i] == ']') {
            return i + 1;
        } else {
            ++i;
        }
    }
    return std::nullopt;
}

// The pattern's top-level branches as token lists; none when it uses a construct that
// could change how the rest reads.
std::optional<std::vector<std::vector<Token>>> tokenize(std::string_view p) {
    if (p.find("(?") != std::string_view::npos || p.find("(*") != std::string_view::npos) return std::nullopt;
    std::vector<std::vector<Token>> branches(1);
    std::size_t i = 0;
    while (i < p.size()) {
        const char c = p[i];
        auto& out = branches.back();
        switch (c) {
            case '|':
                branches.emplace_back();
                ++i;
                break;
            case '^':
            case '$':
                out.push_back({TokenKind::zero_width, {}});
                ++i;
                break;
            case '.':
                out.push_back({TokenKind::other, {}});
                ++i;
                break;
            case '?':
            case '*':
            case '+':
                out.push_back({TokenKind::quantifier, {}});
                ++i;
                break;
            case '{': {
                // A quantifier or a literal brace: either way the token before it is unsure.
                const std::size_t end = p.find('}', i);
                out.push_back({TokenKind::quantifier, {}});
                i = end == std::string_view::npos ? p.size() : end + 1;
                break;
            }
            case '[': {
                const auto end = skip_class(p, i);
                if (!end) return std::nullopt;
                out.push_back({TokenKind::other, {}});
                i = *end;
                break;
            }
            case '(': {
                std::size_t depth = 0;
                std::size_t j = i;
                for (; j < p.size(); ++j) {
                    if (p[j] == '\\') {
                        ++j;
                    } else if (p[j] == '[') {
                        const auto end = skip_class(p, j);
                        if (!end) return std::nullopt;
                        j = *end - 1;
                    } else if (p[j] == '(') {
                        ++depth;
                    } else if (p[j] == ')' && --depth == 0) {
                        break;
                    }
                }
                if (j >= p.size()) return std::nullopt;
                out.push_back({TokenKind::other, {}});
                i = j + 1;
                break;
            }
            case ')':
            case ']':
            case '}':
                return std::nullopt;  // unbalanced: do not guess
            case '\\': {
                if (i + 1 >= p.size()) return std::nullopt;
                const char e = p[i + 1];
                if (!is_alnum(e) && static_cast<unsigned char>(e) < 0x80) {
                    out.push_back({TokenKind::literal, p.substr(i + 1, 1)});
                } else if (std::string_view("bBAzZG").find(e) != std::string_view::npos) {
                    out.push_back({TokenKind::zero_width, {}});
                } else if (std::string_view("dDwWsShHvVRNXntrfae").find(e) != std::string_view::npos) {
                    out.push_back({TokenKind::other, {}});
                } else {
                    return std::nullopt;  // escapes with arguments, references, quoting
                }
                i += 2;
                break;
            }
            default: {
                const std::size_t n = std::min(utf8_length(static_cast<unsigned char>(c)), p.size() - i);
                out.push_back({TokenKind::literal, p.substr(i, n)});
                i += n;
                break;
            }
        }
    }
    return branches;
}

// The literal every match of the branch begins with (forward) or ends with (backward).
std::string branch_literal(const std::vector<Token>& tokens, bool forward) {
    std::string literal;
    const std::size_t n = tokens.size();
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t at = forward ? k : n - 1 - k;
        const Token& t = tokens[at];
        if (t.kind == TokenKind::zero_width) continue;
        if (t.kind != TokenKind::literal) break;
        // A quantified character may be absent or repeated: the literal ends before it.
        if (at + 1 < n && tokens[at + 1].kind == TokenKind::quantifier) break;
        if (forward) {
            literal.append(t.bytes);
        } else {
            literal.insert(0, t.bytes);
        }
    }
    return literal;
}

bool has_letter_or_non_ascii(std::string_view s) {
    for (char c : s) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x80 || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z')) return true;
    }
    return false;
}

PrefilterHalf half_of(const std::vector<std::vector<Token>>& branches, bool forward, bool ignore_case) {
    std::vector<std::vector<std::uint32_t>> alternatives;
    for (const auto& branch : branches) {
        const std::string literal = branch_literal(branch, forward);
        if (ignore_case && has_letter_or_non_ascii(literal)) return std::nullopt;
        auto quads = literal_quadgrams(literal);
        if (!quads) return std::nullopt;
        alternatives.push_back(std::move(*quads));
    }
    return alternatives;
}

}  // namespace

std::optional<std::vector<std::string>> pattern_prefix_literals(std::string_view pattern, bool ignore_case) {
    const auto branches = tokenize(pattern);
    if (!branches) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& branch : *branches) {
        std::string literal = branch_literal(branch, true);
        if (literal.empty() || (ignore_case && has_letter_or_non_ascii(literal))) return std::nullopt;
        out.push_back(std::move(literal));
    }
    return out;
}

PatternPrefilter pattern_prefilter(std::string_view pattern, bool ignore_case) {
    const auto branches = tokenize(pattern);
    if (!branches) return {};
    return PatternPrefilter{half_of(*branches, true, ignore_case), half_of(*branches, false, ignore_case)};
}

}  // namespace rz::core::scan_index
