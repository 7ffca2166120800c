// The walk from the bash syntax tree to CommandLine parts: simple commands and their
// words, compound redirects, pipes and list operators, substitution bodies, compound
// headers and eval / shell -c payloads, then span pruning.
#include "core/shell/parser.hpp"

#include <algorithm>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include "core/shell/analysis.hpp"
#include "core/shell/syntax.hpp"
#include "core/support/assert.hpp"
#include "core/support/utf8.hpp"

namespace rz::core::shell {

namespace {

using syntax::NodeKind;
using syntax::PartKind;
using syntax::RedirectNode;
using syntax::WordNode;

// Nested texts (substitution bodies, payloads) walked below one line; deeper ones give no
// parts. The parser's own depth limit already bounds each text; this bounds the chain.
constexpr unsigned kNestLimit = 48;

constexpr std::size_t npos = std::string_view::npos;

// A text to be parsed as a line of its own by build_parts. The layer is the quoting of the word it
// came from; the offset is the byte in the walked text where it starts, and is unset when the text
// is not a verbatim slice there, since positions found in it could not be mapped back.
struct Payload {
    std::string text;
    QuoteLayer layer = QuoteLayer::bare;
    std::optional<std::size_t> offset;
};

// Declared early because Walker and build_parts call each other: each nested text gets a new tree
// and a new Walker. `depth` grows only on entering an eval or shell -c payload, `level` on every
// nested text.
std::vector<Part> build_parts(std::string_view text, unsigned depth, unsigned level);

// Saturates at 255: wrapping round to 0 would make a deeply nested command look like one of the
// line itself.
std::uint8_t deeper(std::uint8_t nesting) { return nesting == 255 ? 255 : static_cast<std::uint8_t>(nesting + 1); }

// Moves positions from a nested text into the text that encloses it. A span 2..5 in a body that
// starts at byte 10 becomes 12..15, and each further enclosing text shifts it again. Unset
// positions stay unset.
void shift_part(Part& part, std::size_t offset) {
    Command& c = part.command;
    if (c.span) *c.span = Span{c.span->start + offset, c.span->end + offset};
    for (Word& w : c.words) {
        if (w.span) *w.span = Span{w.span->start + offset, w.span->end + offset};
        if (w.value_start) *w.value_start += offset;
    }
}

// Used for payloads whose text does not match the line byte for byte, where any offset would point
// at the wrong place.
void clear_positions(Part& part) {
    part.command.span.reset();
    for (Word& w : part.command.words) {
        w.span.reset();
        w.value_start.reset();
    }
}

// Adds parts in order by moving them; an empty `out` just takes over the other vector.
void append(std::vector<Part>& out, std::vector<Part>&& more) {
    if (out.empty()) {
        out = std::move(more);
        return;
    }
    out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

// Takes off the outer quotes only. The body stays verbatim, so backslashes inside a double-quoted
// word survive here, unlike in double_quoted_value.
std::string strip_quote_pair(std::string_view raw) {
    if (word_quote_layer(raw) != QuoteLayer::bare) return std::string(raw.substr(1, raw.size() - 2));
    return std::string(raw);
}

// The value of a double-quoted body; the flag tells whether a backslash was removed.
std::pair<std::string, bool> double_quoted_value(std::string_view inner) {
    std::string out;
    out.reserve(inner.size());
    bool removed = false;
    for (std::size_t i = 0; i < inner.size(); ++i) {
        char c = inner[i];
        if (c != '\\') {
            out += c;
            continue;
        }
        // A backslash with nothing after it has no pair to form and is kept.
        if (i + 1 >= inner.size()) {
            out += '\\';
            break;
        }
        char n = inner[i + 1];
        // Inside double quotes a backslash escapes only these four characters and the newline;
        // before any other one, as in \d, both characters stay.
        if (n == '"' || n == '$' || n == '\\' || n == '`') {
            out += n;
            removed = true;
        } else if (n == '\n') {
            removed = true;
        } else {
            out += '\\';
            out += n;
        }
        ++i;
    }
    return {std::move(out), removed};
}

std::string bare_value(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    std::size_t i = 0;
    const std::size_t n = raw.size();
    while (i < n) {
        char c = raw[i];
        if (c == '\\') {
            // An escaped newline is a line continuation: bash drops both characters.
            if (i + 1 < n && raw[i + 1] != '\n') out += raw[i + 1];
            i += 2;
        } else if (c == '\'') {
            std::size_t j = raw.find('\'', i + 1);
            // An unclosed quote takes the rest of the word; `stop` is then n and the loop ends.
            std::size_t stop = j == npos ? n : j;
            out.append(raw, i + 1, stop - i - 1);
            i = stop + 1;
        } else if (c == '"') {
            std::size_t j = i + 1;
            while (j < n && raw[j] != '"') j += raw[j] == '\\' ? 2 : 1;
            // The step of 2 over a backslash can leave j at n + 1, so it is clamped before the
            // substr.
            std::size_t stop = std::min(j, n);
            out += double_quoted_value(raw.substr(i + 1, stop - i - 1)).first;
            i = stop + 1;
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

// Tells whether the word holds an unquoted glob character, a leading tilde or a brace expansion.
// {a,b} and {1..3} count, because a comma or two dots in a row came between the braces; {a} does
// not, and neither does "*".
bool is_expandable(std::string_view raw) {
    if (raw.empty()) return false;
    if (raw[0] == '~') return true;
    bool open = false, separator = false;
    int dots = 0;
    const std::size_t n = raw.size();
    for (std::size_t i = 0; i < n; ++i) {
        char c = raw[i];
        if (c == '\'') {  // quoted runs are removed before the scan
            std::size_t j = raw.find('\'', i + 1);
            // Lands on the closing quote; the loop's own increment then steps past it.
            i = j == npos ? n : j;
            continue;
        }
        if (c == '"') {
            std::size_t j = i + 1;
            while (j < n && raw[j] != '"') j += raw[j] == '\\' ? 2 : 1;
            i = j;
            continue;
        }
        if (c == '\\') {
            if (i + 1 >= n) return false;
            ++i;
            // An escaped character breaks a run of dots, so {1.\.3} is not taken for a range.
            dots = 0;
            continue;
        }
        if (c == '*' || c == '?' || c == '[') return true;
        if (c == '{') {
            open = true;
            separator = false;
            dots = 0;
        } else if (c == '}') {
            if (open && separator) return true;
            dots = 0;
        } else if (c == ',') {
            if (open) separator = true;
            dots = 0;
        } else if (c == '.') {
            if (++dots >= 2 && open) separator = true;
        } else {
            dots = 0;
        }
    }
    return false;
}

// Picks out first words that cannot be the executable. Any other kind of first word stays the
// executable, even one for which substitution() holds.
bool is_process_or_arith(const WordNode& w) {
    return w.substitution() && (w.first_kind == PartKind::process_sub || w.first_kind == PartKind::arithmetic);
}

// Drops the span of a command that lies within another command's wider span, so that one stretch
// of text is not offered for replacement twice. In echo $(date), echo has 0..12 and date 7..11, so
// date loses its span while its part stays. Commands with quote layers, those from payloads, keep
// theirs.
void prune_spans(std::vector<Part>& parts) {
    if (parts.size() < 2) return;
    std::vector<std::pair<Span, std::size_t>> spans;
    spans.reserve(parts.size());
    for (std::size_t i = 0; i < parts.size(); ++i)
        if (parts[i].command.span) spans.emplace_back(*parts[i].command.span, i);
    // With equal starts the longer span comes first, so a containing span is met before what it
    // contains, and identical spans end up side by side.
    std::sort(spans.begin(), spans.end(), [](const auto& a, const auto& b) {
        if (a.first.start != b.first.start) return a.first.start < b.first.start;
        return a.first.end > b.first.end;
    });
    // Every span sorted earlier starts no later; one of them contains this span (and
    // differs from it) exactly when the largest earlier end reaches this end.
    bool any_before = false;
    std::size_t max_end = 0;
    for (std::size_t g = 0; g < spans.size();) {
        // Identical spans are judged as one group, g up to h. Taken one at a time, the second
        // would find its own twin in max_end and be dropped.
        std::size_t h = g;
        while (h < spans.size() && spans[h].first == spans[g].first) ++h;
        bool contained = any_before && max_end >= spans[g].first.end;
        for (std::size_t k = g; k < h; ++k) {
            Command& c = parts[spans[k].second].command;
            if (contained && c.quote_layers.empty()) c.span.reset();
        }
        // Updated only after the group is judged, so a span is never compared with itself.
        max_end = std::max(max_end, spans[g].first.end);
        any_before = true;
        g = h;
    }
}

// Walks the tree of one text. Offsets in the tree, and in the parts it returns, count from the
// start of that text; callers shift them when the text is nested. It holds a view and a reference,
// so both text and tree must outlive it.
class Walker {
public:
    Walker(std::string_view text, const syntax::Tree& tree, unsigned depth, unsigned level)
        : text_(text), tree_(tree), depth_(depth), level_(level) {}

    // Returns the parts under a node in line order, calling itself for the children. Operators are
    // written on parts that are already built, so a child's parts must be complete before they are
    // appended to `out`.
    std::vector<Part> walk(int index) {
        const syntax::Node& node = tree_.nodes[static_cast<std::size_t>(index)];
        std::vector<Part> out;
        switch (node.kind) {
            case NodeKind::simple:
                return build_simple_command(node);
            case NodeKind::pipeline:
                for (std::size_t i = 0; i < node.children.size(); ++i) {
                    std::vector<Part> sub = walk(node.children[i]);
                    // The operator goes on the stage's last part, which is a nested part when the
                    // stage ends in a substitution. A stage without parts has nowhere to record
                    // it.
                    if (i + 1 < node.children.size() && node.ops[i] == 0 && !sub.empty()) sub.back().op = ChainOp::pipe;
                    append(out, std::move(sub));
                }
                // Nesting 0 means the command belongs to this text. Commands from a substitution
                // body have been deepened by now, so they are not marked as stages of the outer
                // pipe; a pipe within the body was marked during the body's own walk.
                if (node.children.size() >= 2)
                    for (Part& p : out)
                        if (p.command.nesting == 0) p.command.piped = true;
                return out;
            case NodeKind::list:
                for (std::size_t i = 0; i < node.children.size(); ++i) {
                    std::vector<Part> sub = walk(node.children[i]);
                    auto op = static_cast<syntax::ListOp>(node.ops[i]);
                    // A list operator ends up on the part just before it: in a | b && c, a carries
                    // pipe and b carries and_then.
                    if (!sub.empty()) {
                        if (op == syntax::ListOp::and_then) sub.back().op = ChainOp::and_then;
                        if (op == syntax::ListOp::or_else) sub.back().op = ChainOp::or_else;
                        if (op == syntax::ListOp::sequence) sub.back().op = ChainOp::sequence;
                    }
                    append(out, std::move(sub));
                }
                return out;
            case NodeKind::if_clause:
            case NodeKind::while_clause:
            case NodeKind::until_clause:
            case NodeKind::subshell:
            case NodeKind::brace_group:
                for (int child : node.children) append(out, walk(child));
                return attach_compound_redirects(node, std::move(out));
            case NodeKind::for_clause:
            case NodeKind::select_clause:
            case NodeKind::arith_for:
                // The header from the keyword up to the body is scanned as text, so its
                // substitutions come before the parts of the body. A for or select without a word
                // list has nothing to scan there.
                if (node.kind == NodeKind::arith_for || node.has_word_list)
                    out = parse_nested_text(text_.substr(node.start, node.body_start - node.start), node.start);
                for (int child : node.children) append(out, walk(child));
                return attach_compound_redirects(node, std::move(out));
            case NodeKind::case_clause: {
                // The subject and patterns are located by searching the source from `cursor` on,
                // so they have to be visited in the order they are written.
                std::size_t cursor = node.start, limit = node.end;
                append(out, parse_compound_header_word(node.subject, cursor, limit));
                for (const syntax::CaseItem& item : node.items) {
                    for (const WordNode& pattern : item.patterns)
                        append(out, parse_compound_header_word(pattern, cursor, limit));
                    if (item.body >= 0) {
                        append(out, walk(item.body));
                        // Skips the body before the next pattern is searched for. In case x in a)
                        // b;; b) c;; esac the second pattern would otherwise be found in the first
                        // body, and its parts would get wrong offsets.
                        cursor = std::max(cursor, tree_.nodes[static_cast<std::size_t>(item.body)].end);
                    }
                }
                return attach_compound_redirects(node, std::move(out));
            }
            case NodeKind::function_def:
            case NodeKind::coproc:
            case NodeKind::negation:
            case NodeKind::time:
                // These nodes add no part of their own; the result is that of the first child.
                if (!node.children.empty()) return walk(node.children[0]);
                return out;
            case NodeKind::arith_command:
                // `out` is still empty here, so an arithmetic command gives a part only when it
                // has a redirect to carry.
                return attach_compound_redirects(node, std::move(out));
            case NodeKind::cond_command:
                // A conditional expression runs no command itself, so only the substitutions
                // between its bounds give parts.
                out = parse_nested_text(text_.substr(node.expr_start, node.expr_end - node.expr_start), node.expr_start);
                return attach_compound_redirects(node, std::move(out));
        }
        return out;
    }

private:
    std::string_view text_;
    const syntax::Tree& tree_;
    unsigned depth_;
    unsigned level_;

    // A reversed or out-of-range pair gives an empty view, so callers need no bounds check before
    // taking a slice.
    std::string_view source(std::size_t start, std::size_t end) const {
        if (start > end || end > text_.size()) return {};
        return text_.substr(start, end - start);
    }
    std::string_view source(const WordNode& w) const { return source(w.start, w.end); }

    // Heredocs are left out; callers that care look at the nodes for them. A negative fd means
    // none was written and stays unset, and the target is kept as source text, quotes included.
    std::vector<Redirect> collect_redirects(const std::vector<RedirectNode>& nodes) const {
        std::vector<Redirect> out;
        for (const RedirectNode& r : nodes) {
            if (r.heredoc) continue;
            Redirect redirect;
            if (r.fd >= 0) redirect.fd = r.fd;
            redirect.op = std::string(r.op);
            redirect.target = std::string(source(r.target_start, r.target_end));
            out.push_back(std::move(redirect));
        }
        return out;
    }

    // Splits at the first =, so A="x=1" gives A and x=1. The value loses only its outer quote
    // pair, and an entry without = is skipped.
    std::vector<std::pair<std::string, std::string>> collect_env_assignments(const std::vector<WordNode>& nodes) const {
        std::vector<std::pair<std::string, std::string>> env;
        for (const WordNode& a : nodes) {
            std::string_view src = source(a);
            std::size_t eq = src.find('=');
            if (eq == npos) continue;
            env.emplace_back(std::string(src.substr(0, eq)), strip_quote_pair(src.substr(eq + 1)));
        }
        return env;
    }

    // A redirect on a compound applies to all that runs inside, so every part gets a copy after
    // its own redirects: in { a; b; } > f both a and b list f. When there are no parts, a single
    // one without words is made to hold the redirects, spanning the whole node.
    std::vector<Part> attach_compound_redirects(const syntax::Node& node, std::vector<Part> parts) const {
        if (node.redirects.empty()) return parts;
        std::vector<Redirect> redirects = collect_redirects(node.redirects);
        bool heredoc = std::any_of(node.redirects.begin(), node.redirects.end(),
                                   [](const RedirectNode& r) { return r.heredoc; });
        if (!parts.empty()) {
            for (Part& p : parts) {
                p.command.redirects.insert(p.command.redirects.end(), redirects.begin(), redirects.end());
                if (heredoc) p.command.heredoc_compound = true;
            }
            return parts;
        }
        Part only;
        only.command.span = Span{node.start, node.end};
        only.command.raw = std::string(source(node.start, node.end));
        only.command.redirects = std::move(redirects);
        parts.push_back(std::move(only));
        return parts;
    }

    // Parses a substitution body as its own line. `depth` stays the same, since a body is not a
    // payload, but `level` grows so that the chain of nested texts ends. The results come back one
    // nesting deeper and in this text's offsets.
    std::vector<Part> nested_body(std::string_view body, std::size_t offset) const {
        std::vector<Part> parts = build_parts(body, depth_, level_ + 1);
        for (Part& p : parts) {
            p.command.nesting = deeper(p.command.nesting);
            shift_part(p, offset);
        }
        return parts;
    }

    // Finds the substitution bodies of a slice of the line (starting at byte `base`) and
    // parses each as a line of its own.
    std::vector<Part> parse_nested_text(std::string_view piece, std::size_t base) const {
        std::vector<Part> out;
        const std::size_t n = piece.size();
        // Inside double quotes a single quote is an ordinary character, while $( and the backquote
        // still open a substitution; only the single-quote branch therefore asks for this flag.
        bool in_double = false;
        std::size_t i = 0;
        while (i < n) {
            char c = piece[i];
            if (c == '"') {
                in_double = !in_double;
                ++i;
            } else if (c == '\\') {
                // The escaped character is passed over too, so \$( and an escaped backquote open
                // nothing.
                i += 2;
            } else if (c == '\'' && !in_double) {
                std::size_t q = piece.find('\'', i + 1);
                i = q == npos ? n : q + 1;
            } else if (c == '$' && i + 1 < n && piece[i + 1] == '{') {
                int depth = 1;
                std::size_t j = i + 2;
                for (; j < n && depth > 0; ++j) {
                    if (piece[j] == '{') ++depth;
                    if (piece[j] == '}') --depth;
                }
                // No closing brace was found, so the scan stops here and returns the parts
                // collected so far.
                if (depth > 0) break;
                i = j;
            } else if (c == '$' && i + 2 < n && piece[i + 1] == '(' && piece[i + 2] == '(') {
                // Tested before the $( branch, which would match $(( as well and take the
                // arithmetic for a command body. The count starts at 2 for the two parentheses
                // already open.
                int depth = 2;
                std::size_t j = i + 3;
                for (; j < n && depth > 0; ++j) {
                    if (piece[j] == '(') ++depth;
                    if (piece[j] == ')') --depth;
                }
                if (depth > 0) break;
                i = j;
            } else if (c == '$' && i + 1 < n && piece[i + 1] == '(') {
                // Looks for the parenthesis that closes the body. Quotes are tracked so that the )
                // in $(echo ")") does not end it, and inner parentheses are counted so that a
                // subshell inside stays whole.
                std::size_t o = i + 2, j = o;
                int depth = 1;
                bool sq = false, dq = false;
                while (j < n) {
                    char ch = piece[j];
                    // Comes before the backslash test because a backslash is literal inside single
                    // quotes and must not hide the closing one.
                    if (sq) {
                        if (ch == '\'') sq = false;
                        ++j;
                        continue;
                    }
                    if (ch == '\\') {
                        j += 2;
                        continue;
                    }
                    if (dq) {
                        if (ch == '"') dq = false;
                    } else if (ch == '\'') {
                        sq = true;
                    } else if (ch == '"') {
                        dq = true;
                    } else if (ch == '(') {
                        // An inner parenthesis raises the count; the decrement in the next test
                        // runs only for an unquoted ), as && stops earlier otherwise.
                        ++depth;
                    } else if (ch == ')' && --depth == 0) {
                        break;
                    }
                    ++j;
                }
                // j can be n + 1 after a final backslash, and is n when the body is never closed;
                // the body then runs to the end of the piece.
                std::size_t stop = std::min(j, n);
                append(out, nested_body(piece.substr(o, stop - o), base + o));
                i = stop + 1;
            } else if (c == '`') {
                // An escaped backquote does not end the body. The body is passed on with its
                // backslashes in place, so its offsets match the source exactly.
                std::size_t o = i + 1, j = o;
                while (j < n && piece[j] != '`') j += piece[j] == '\\' ? 2 : 1;
                std::size_t stop = std::min(j, n);
                append(out, nested_body(piece.substr(o, stop - o), base + o));
                i = stop + 1;
            } else {
                ++i;
            }
        }
        return out;
    }

    // Finds the word's source at or after `cursor` and scans it for substitutions, leaving
    // `cursor` just past the match for the next word. The word must occur between cursor and
    // limit, which the assertions check.
    std::vector<Part> parse_compound_header_word(const WordNode& word, std::size_t& cursor, std::size_t limit) const {
        std::string_view src = source(word);
        RZ_ASSERT(cursor <= limit && limit <= text_.size(), "compound header word");
        std::size_t found = text_.substr(cursor, limit - cursor).find(src);
        RZ_ASSERT(found != npos, "compound header word source");
        std::size_t at = cursor + found;
        cursor = at + src.size();
        return parse_nested_text(text_.substr(at, src.size()), at);
    }

    // Gathers the substitutions of the given words in order. The word whose span equals `excluded`
    // is left out, because its text is parsed as a payload instead.
    std::vector<Part> collect_command_parts(const std::vector<const WordNode*>& nodes,
                                            std::optional<Span> excluded) const {
        std::vector<Part> out;
        for (const WordNode* w : nodes) {
            if (excluded && excluded->start == w->start && excluded->end == w->end) continue;
            append(out, parse_nested_text(source(*w), w->start));
        }
        return out;
    }

    // Keeps a word both as written and as the shell would see it. `value` stays unset for a
    // tainted word unless it is single-quoted. `value_start` is set only when the value is a
    // verbatim slice of the text, so that an offset into the value is also an offset into the
    // line.
    Word make_word(const WordNode& node) const {
        Word w;
        w.span = Span{node.start, node.end};
        w.raw = std::string(source(node));
        w.quote = word_quote_layer(w.raw);
        switch (w.quote) {
            case QuoteLayer::single:
                w.value = w.raw.substr(1, w.raw.size() - 2);
                w.value_start = node.start + 1;
                break;
            case QuoteLayer::double_quote:
                if (!node.tainted) {
                    auto [value, removed] = double_quoted_value(std::string_view(w.raw).substr(1, w.raw.size() - 2));
                    // With a backslash removed, value and source no longer line up: "a\$b" has the
                    // value a$b and gets no start.
                    if (!removed && w.raw.size() > 2) w.value_start = node.start + 1;
                    w.value = std::move(value);
                }
                break;
            case QuoteLayer::bare:
                if (!node.tainted) {
                    w.value = bare_value(w.raw);
                    // Equal strings mean that no quote or escape was removed, so value and source
                    // share their positions.
                    if (*w.value == w.raw) w.value_start = node.start;
                }
                w.expandable = is_expandable(w.raw);
                break;
        }
        return w;
    }

    // Gets the text that eval would run from the words after it. A lone argument keeps its own
    // layer and offset; several are joined with single spaces, as eval does, and one unknown value
    // among them refuses the whole payload.
    std::optional<Payload> eval_payload(std::span<const Word> args) const {
        if (args.empty()) return std::nullopt;
        if (args.size() == 1) {
            const Word& w = args[0];
            if (w.value) return Payload{*w.value, w.quote, w.value_start};
            std::string text = strip_quote_pair(w.raw);
            // The value is unknown, so the raw text is parsed on trial and accepted only if some
            // command of its own level has a known word once wrapper words are peeled off. Passing
            // the depth limit keeps the trial from opening further payloads.
            std::vector<Part> check = build_parts(text, PAYLOAD_DEPTH_LIMIT, level_ + 1);
            bool runs_something = std::any_of(check.begin(), check.end(), [](const Part& p) {
                if (p.command.nesting != 0) return false;
                std::size_t peeled = unwrap_peel_count(p.command);
                return peeled < p.command.words.size() && p.command.words[peeled].value.has_value();
            });
            if (!runs_something) return std::nullopt;
            return Payload{std::move(text), w.quote, std::nullopt};
        }
        std::string joined;
        for (std::size_t i = 0; i < args.size(); ++i) {
            if (!args[i].value) return std::nullopt;
            if (i > 0) joined += ' ';
            joined += *args[i].value;
        }
        Payload payload{joined, QuoteLayer::bare, std::nullopt};
        const Word& first = args.front();
        const Word& last = args.back();
        // The joined text has an offset only if the line spells it the same way. In eval ls -l the
        // slice from byte 5 is ls -l, which matches; with two spaces before -l, or with quotes, it
        // does not.
        if (first.span && last.span && first.span->start <= last.span->end &&
            source(first.span->start, last.span->end) == joined)
            payload.offset = first.span->start;
        return payload;
    }

    // Finds the command string of a shell call, words[0] being the shell itself. It steps over
    // options until a group of letters ending in c, so bash -lc 'ls' yields the third word.
    static std::optional<Payload> shell_c_payload(std::span<const Word> words) {
        std::size_t i = 1;
        const Word* payload_word = nullptr;
        while (i < words.size()) {
            const Word& w = words[i];
            if (!w.value) return std::nullopt;
            const std::string& v = *w.value;
            // An empty word, -- or a non-option ends the search: in bash run.sh -c x the -c
            // belongs to the script.
            if (v.empty() || v == "--" || v[0] != '-') return std::nullopt;
            if (v == "-") {
                ++i;
                continue;
            }
            // Requiring letters after the first dash keeps a long option that happens to end in c
            // from counting as -c.
            bool letters = v.size() >= 2 && std::all_of(v.begin() + 1, v.end(), [](char c) { return c >= 'a' && c <= 'z'; });
            if (letters && v.back() == 'c') {
                if (i + 1 >= words.size()) return std::nullopt;
                payload_word = &words[i + 1];
                break;
            }
            // An option ending in o or O takes the next word as its value, so both are skipped:
            // bash -o pipefail -c 'ls' still reaches -c.
            i += (v.back() == 'o' || v.back() == 'O') ? 2 : 1;
        }
        if (!payload_word) return std::nullopt;
        if (payload_word->value) return Payload{*payload_word->value, payload_word->quote, payload_word->value_start};
        // With an unknown value the source text without its outer quotes is used. It may still
        // hold escapes, so it has no offset.
        return Payload{strip_quote_pair(payload_word->raw), payload_word->quote, std::nullopt};
    }

    // Builds the command's own part, then adds the parts of its substitutions, then those of an
    // eval or shell -c payload. That order matters: the own part must be first for the host
    // distances at the end.
    std::vector<Part> build_simple_command(const syntax::Node& node) const {
        const std::vector<WordNode>& words = node.words;
        std::vector<const WordNode*> scan;  // assignments, then every word
        scan.reserve(node.assignments.size() + words.size());
        for (const WordNode& a : node.assignments) scan.push_back(&a);
        for (const WordNode& w : words) scan.push_back(&w);

        // There is no executable when there are no words, as in A=$(x), or when a leading process
        // substitution or arithmetic word is followed by substitutions only. The result is then
        // just what the substitutions contain.
        bool substitution_only =
            words.empty() || (is_process_or_arith(words[0]) &&
                              std::all_of(words.begin() + 1, words.end(), [](const WordNode& w) { return w.substitution(); }));
        if (substitution_only) {
            std::vector<Part> parts = collect_command_parts(scan, std::nullopt);
            // A lone redirect such as > f still needs a part to be seen; a plain A=1 gives none.
            if (parts.empty() && !node.redirects.empty()) {
                Part only;
                only.command.span = Span{node.start, node.end};
                only.command.raw = std::string(source(node.start, node.end));
                only.command.env = collect_env_assignments(node.assignments);
                only.command.redirects = collect_redirects(node.redirects);
                parts.push_back(std::move(only));
            }
            return parts;
        }

        // Passes over the leading substitutions to the executable word. One must exist, since the
        // substitution-only case has already returned.
        std::size_t first = 0;
        if (is_process_or_arith(words[0])) {
            first = 1;
            while (first < words.size() && words[first].substitution()) ++first;
        }
        RZ_ASSERT(first < words.size(), "a command that is not substitution-only has an executable word");

        Part own;
        Command& c = own.command;
        // The span runs from the first to the last assignment or word; trailing redirects lie
        // outside it and so survive a replacement.
        std::size_t start = npos, end = 0;
        for (const WordNode* w : scan) {
            start = std::min(start, w->start);
            end = std::max(end, w->end);
        }
        std::size_t heredocs = 0;
        bool overlapped = false;
        for (const RedirectNode& r : node.redirects) {
            heredocs += r.heredoc ? 1 : 0;
            overlapped = overlapped || (r.start < end && r.end > start);
        }
        // A redirect among the words would be lost if the span were replaced. For echo a >f b the
        // words cover 0..11 and the redirect 7..9, so no span is set; echo a b >f keeps 0..8. Two
        // or more heredocs also leave it unset.
        if (!overlapped && heredocs < 2) c.span = Span{start, end};

        c.raw = std::string(source(node.start, node.end));
        // The executable is kept as written, quotes included; its unquoted value is in the first
        // of `words`.
        c.executable = std::string(source(words[first]));
        c.words.push_back(make_word(words[first]));
        // Substitution words go into neither list, as their commands get parts of their own below.
        // Both lists grow together, so args[i] belongs to words[i + 1].
        for (std::size_t i = first + 1; i < words.size(); ++i) {
            if (words[i].substitution()) continue;
            std::string_view src = source(words[i]);
            c.args.push_back(strip_quote_pair(src));
            c.words.push_back(make_word(words[i]));
        }
        c.env = collect_env_assignments(node.assignments);
        c.redirects = collect_redirects(node.redirects);

        std::vector<Part> payload_parts;
        std::optional<Span> excluded;
        // At the limit a payload is not opened and its word is treated as a plain argument; this
        // also bounds the trial parse in eval_payload.
        if (depth_ < PAYLOAD_DEPTH_LIMIT) {
            std::size_t peeled = unwrap_peel_count(c);
            // Drops the wrapper words in front, so that the name tested is that of the command
            // really run. The min keeps the subspan valid if the count exceeds the words.
            std::span<const Word> unwrapped = std::span<const Word>(c.words).subspan(std::min(peeled, c.words.size()));
            if (!unwrapped.empty() && unwrapped[0].value) {
                std::string_view name = command_base_name(*unwrapped[0].value);
                bool is_eval = name == "eval";
                std::optional<Payload> payload;
                if (is_eval) {
                    payload = eval_payload(unwrapped.subspan(1));
                    // The lone argument's text is the payload; scanning it too would find its
                    // commands twice. A refused payload leaves the argument to the scan.
                    if (payload && unwrapped.size() == 2) excluded = unwrapped[1].span;
                } else if (table_contains(SHELL_COMMANDS, name)) {
                    payload = shell_c_payload(unwrapped);
                }
                if (payload) {
                    // Positions inside a shell -c payload are kept only for shells listed in the
                    // POSIX quoting table; for the others they are cleared even when the payload
                    // had an offset.
                    bool keeps_offset = is_eval || table_contains(POSIX_QUOTING_SHELLS, name);
                    bool has_offset = keeps_offset && payload->offset.has_value();
                    std::size_t offset = has_offset ? *payload->offset : 0;
                    payload_parts = build_parts(payload->text, depth_ + 1, level_ + 1);
                    for (Part& p : payload_parts) {
                        Command& pc = p.command;
                        if (is_eval && !pc.words.empty() && pc.words[0].value) pc.executable = *pc.words[0].value;
                        pc.nesting = deeper(pc.nesting);
                        // Inserted in front because inner payloads have added theirs already, so
                        // the list reads from the outermost layer in: bash -c "eval 'ls'" gives
                        // double_quote, then single for ls.
                        pc.quote_layers.insert(pc.quote_layers.begin(), payload->layer);
                        if (has_offset)
                            shift_part(p, offset);
                        else
                            clear_positions(p);
                    }
                }
            }
        }

        std::vector<Part> result;
        result.push_back(std::move(own));
        append(result, collect_command_parts(scan, excluded));
        append(result, std::move(payload_parts));
        // Records how many places back the host command is: in echo $(a) $(b), a gets 1 and b gets
        // 2. Deeper parts got theirs when their own text was walked. As a relative count it stays
        // right when the parts are appended after others, provided none is removed or reordered in
        // between.
        for (std::size_t k = 1; k < result.size(); ++k) {
            Command& pc = result[k].command;
            if (pc.nesting == 1 && !pc.host_distance) pc.host_distance = k;
        }
        return result;
    }
};

// Parses one text, walks its top nodes and prunes the spans. A text that is nested too deep or
// does not parse gives no parts, so a bad substitution body costs only its own commands and the
// enclosing line keeps the rest.
std::vector<Part> build_parts(std::string_view text, unsigned depth, unsigned level) {
    if (level > kNestLimit) return {};
    syntax::Tree tree;
    if (syntax::parse(text, tree)) return {};
    Walker walker(text, tree, depth, level);
    std::vector<Part> parts;
    for (int top : tree.top) append(parts, walker.walk(top));
    // Runs for every nested text as well as for the line, each time over the parts of that text
    // and all below it.
    prune_spans(parts);
    return parts;
}

}  // namespace

CommandLine build_command_line(std::string_view text, unsigned depth) {
    CommandLine line;
    line.raw = std::string(text);
    // The raw text is already stored, so even a line that is not valid UTF-8 keeps its source and
    // only lacks parts.
    if (!support::is_valid_utf8(text)) return line;
    line.parts = build_parts(text, depth, 0);
    return line;
}

std::vector<std::string> command_prefixes_of_text(std::string_view text) {
    return command_line_prefixes(build_command_line(text, 0));
}

std::vector<std::vector<std::string>> command_prefixes_of_texts(std::span<const std::string> texts) {
    // Sized before the loop so that each index writes to its own slot: the tasks need no lock, and
    // the result order does not depend on scheduling.
    std::vector<std::vector<std::string>> out(texts.size());
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, texts.size()),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                          for (std::size_t i = range.begin(); i != range.end(); ++i)
                              out[i] = command_prefixes_of_text(texts[i]);
                      });
    return out;
}

}  // namespace rz::core::shell
