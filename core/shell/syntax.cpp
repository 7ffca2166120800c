// A recursive-descent bash parser producing the syntax tree the command-line builder walks.
//
// Why our own parser rather than a generated grammar: the walk needs only node extents,
// word part kinds and redirect operators, positions in bytes, and a firm rejection of
// texts bash itself would refuse (unbalanced quotes, unterminated constructs, stray
// keywords); an error-recovering grammar would accept those with error nodes, report
// positions we would have to remap, and bring a C runtime we would build and fuzz too.
// Recursion is bounded by kDepthLimit; deeper texts are rejected, never overflow the stack.
#include "core/shell/syntax.hpp"

#include <algorithm>
#include <optional>
#include <string>

namespace rz::core::shell::syntax {

namespace {

// Rejection is a value here, not an exception: the parser runs for every shell call read,
// and many of the texts it sees are not bash at all. A function that rejects records why
// and returns at once; every caller checks after each call that can reject.
#define SYN_FAIL(why)                \
    do {                             \
        reject(Rejection::why);      \
        return {};                   \
    } while (0)
// Runs a call for its effect on the cursor and drops its result. The test is on rejected_, not on
// the returned value, because an empty or zero result can be a valid one.
#define SYN_DO(call)                 \
    do {                             \
        (void)(call);                \
        if (rejected_) return {};    \
    } while (0)
// Yields the call's value through a statement expression, a GNU extension, so the return inside it
// leaves the enclosing function. The value must not be used before the rejected_ test, since a
// rejected call returns a default one such as node index 0.
#define SYN_TRY(call)                        \
    ({                                       \
        auto syn_value_ = (call);            \
        if (rejected_) return {};            \
        syn_value_;                          \
    })
// Left as bare statements, unlike the macros above: a do-while block would destroy the guard at
// once, and the level has to stay counted until the caller's scope ends.
#define SYN_GUARD()                                \
    Guard syn_guard_(*this);                       \
    if (syn_guard_.too_deep) SYN_FAIL(too_deep)

constexpr std::size_t npos = std::string_view::npos;

// Newline is left out on purpose: it can end a command and it starts pending here-document bodies,
// so it has to go through newline().
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The characters that end an unquoted word. read_word makes two exceptions: «<(» or «>(» continues
// a word, and so does «(» right after an assignment prefix.
bool is_meta(char c) {
    switch (c) {
        case ' ': case '\t': case '\n': case ';': case '&': case '|': case '(': case ')': case '<': case '>':
            return true;
        default:
            return false;
    }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || is_digit(c); }

// One character is the whole name here, digits included, so «$10» reads as the parameter «$1»
// followed by a literal 0.
bool is_special_parameter(char c) {
    switch (c) {
        case '@': case '*': case '#': case '?': case '$': case '!': case '-':
            return true;
        default:
            return is_digit(c);
    }
}

// Words that close or continue a compound command. They count only where a command could start, so
// in «echo done» the second word is a plain argument.
bool is_terminator_word(std::string_view w) {
    return w == "then" || w == "else" || w == "elif" || w == "fi" || w == "do" || w == "done" || w == "esac" ||
           w == "}";
}

// The kinds allowed as a function body. A simple command, a pipeline or another function
// definition is not among them, so «f() echo» is rejected.
bool is_compound(NodeKind k) {
    switch (k) {
        case NodeKind::if_clause: case NodeKind::while_clause: case NodeKind::until_clause:
        case NodeKind::for_clause: case NodeKind::select_clause: case NodeKind::arith_for:
        case NodeKind::case_clause: case NodeKind::subshell: case NodeKind::brace_group:
        case NodeKind::arith_command: case NodeKind::cond_command:
            return true;
        default:
            return false;
    }
}

// Length of «NAME=», «NAME+=» or «NAME[...]=» at the start of `s`, 0 when none.
std::size_t assignment_prefix_length(std::string_view s) {
    // For «a[0]+=x» the name ends at 1, the bracket closes at 3, the plus moves i to 5, and the
    // equals sign there gives a length of 6.
    std::size_t i = 0;
    if (s.empty() || !is_name_start(s[0])) return 0;
    while (i < s.size() && is_name_char(s[i])) ++i;
    if (i < s.size() && s[i] == '[') {
        std::size_t close = s.find(']', i + 1);
        // Without a closing bracket the text is an ordinary word, such as a glob, and not an
        // assignment.
        if (close == npos) return 0;
        i = close + 1;
    }
    if (i < s.size() && s[i] == '+') ++i;
    return i < s.size() && s[i] == '=' ? i + 1 : 0;
}

// Where an expansion's part kinds are recorded; a null word records nothing.
struct Sink {
    // Adjacent literal pieces merge into one part, while each expansion starts a new one. So
    // «a'b'$x» counts two parts, and «"$x"» counts three, because both quote marks are noted as
    // literal text around the parameter.
    WordNode* word = nullptr;
    bool in_literal = false;
    // Reads word without a check; literal() and part() test it for null first.
    void note(PartKind k) {
        if (word->part_count == 0) word->first_kind = k;
        ++word->part_count;
        if (k != PartKind::literal) word->tainted = true;
    }
    void literal() {
        if (word && !in_literal) {
            in_literal = true;
            note(PartKind::literal);
        }
    }
    void part(PartKind k) {
        if (!word) return;
        // Ends the current literal run, so that text after the expansion counts as a new part.
        in_literal = false;
        note(k);
    }
};

// The shape of an operator found by lookahead. For «2>&1» fd_length is 1, op_length is 2 and fd is
// 2; fd stays -1 when no number is written.
struct RedirectOp {
    std::size_t fd_length = 0;
    std::size_t op_length = 0;
    std::int64_t fd = -1;
};

class Parser {
public:
    Parser(std::string_view s, Tree& t) : s_(s), n_(s.size()), t_(t) {}

    // None when the whole text parses, else why bash would reject it.
    std::optional<Rejection> program() {
        // A false result comes from a rejection alone, so rejection_ has been set by then.
        if (!parse_program()) return rejection_;
        return std::nullopt;
    }

private:
    struct Heredoc {
        std::string delimiter;
        bool strip_tabs = false;
    };

    // Counts one level of nesting for as long as it lives.
    struct Guard {
        Parser& p;
        bool too_deep;
        // The count goes up even when the limit is passed, because the destructor runs in that
        // case too and takes it down again.
        explicit Guard(Parser& parser) : p(parser), too_deep(++p.depth_ > kDepthLimit) {}
        ~Guard() { --p.depth_; }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
    };

    std::string_view s_;
    std::size_t n_;
    Tree& t_;
    std::size_t p_ = 0;
    int depth_ = 0;
    // Here-documents whose operator has been read but whose body has not. The bodies begin after
    // the next line break and follow in the order of their operators, so this is a queue that
    // read_heredocs empties.
    std::vector<Heredoc> pending_;
    // Set by the first rejection; every caller then returns at once, leaving the tree
    // unfinished (the caller of parse clears it).
    bool rejected_ = false;
    Rejection rejection_ = Rejection::unexpected_token;

    void reject(Rejection why) {
        // The first reason wins; a later one would hide the place where the parse really stopped.
        if (rejected_) return;
        rejected_ = true;
        rejection_ = why;
    }

    bool parse_program() {
        skip_linebreaks();
        while (!at_end()) {
            // A top-level list stops in front of its newline, so each entry in top covers one
            // logical line, or more when a construct spans lines.
            t_.top.push_back(SYN_TRY(parse_list(true)));
            skip_blanks();
            if (at_end()) break;
            // Catches what a list stops at but cannot consume at this level, such as the stray
            // parenthesis in «a )» or the keyword in «a; fi».
            if (cur() != '\n') SYN_FAIL(unexpected_token);
            skip_linebreaks();
        }
        // Here-documents still pending are delimited by the end of the text, as bash does.
        return true;
    }

    bool at_end() const { return p_ >= n_; }
    // Reading past the end yields a NUL instead of failing, so the lookahead code can test one or
    // two characters ahead without its own bounds checks.
    char cur() const { return p_ < n_ ? s_[p_] : '\0'; }
    char at(std::size_t i) const { return i < n_ ? s_[i] : '\0'; }
    bool at_char(char c) const { return p_ < n_ && s_[p_] == c; }
    bool at_process_sub() const { return (at_char('<') || at_char('>')) && at(p_ + 1) == '('; }
    // A word may start here (process substitutions start with a metacharacter).
    bool at_word_start() const { return !at_end() && (!is_meta(cur()) || at_process_sub()); }

    // Nodes refer to each other by index because growing the vector can move them. A reference
    // into t_.nodes must not be held across a call that may push.
    int push(Node&& node) {
        t_.nodes.push_back(std::move(node));
        return static_cast<int>(t_.nodes.size() - 1);
    }

    void skip_blanks() {
        while (p_ < n_) {
            char c = s_[p_];
            if (is_blank(c)) {
                ++p_;
            } else if (c == '\\' && at(p_ + 1) == '\n') {
                // A backslash before a newline joins two lines. It is skipped as a blank, not as a
                // line break, so no here-document body starts here.
                p_ += 2;
            } else if (c == '#') {
                while (p_ < n_ && s_[p_] != '\n') ++p_;
                // Stops in front of the newline after a comment, so the caller still sees the line
                // break. A «#» starts a comment only where this function meets it, between tokens;
                // in «a#b» read_word takes it as text.
                return;
            } else {
                return;
            }
        }
    }

    // The cursor must stand on a newline. Between tokens, line breaks have to be passed through
    // here, or the here-document bodies that follow would be parsed as commands.
    void newline() {
        ++p_;
        read_heredocs();
    }

    void skip_linebreaks() {
        for (;;) {
            skip_blanks();
            if (!at_char('\n')) return;
            newline();
        }
    }

    void read_heredocs() {
        // Bodies are skipped and not stored. For «<<A <<B» the lines up to A are consumed first,
        // then those up to B. With no text left, the remaining entries simply end.
        for (const Heredoc& h : pending_) {
            while (p_ < n_) {
                std::size_t eol = s_.find('\n', p_);
                std::size_t line_end = eol == npos ? n_ : eol;
                std::string_view line = s_.substr(p_, line_end - p_);
                // With «<<-» leading tabs are dropped from the line before the comparison, so an
                // indented delimiter still matches. Leading spaces are kept and prevent a match.
                if (h.strip_tabs)
                    while (!line.empty() && line[0] == '\t') line.remove_prefix(1);
                // The cursor passes the line before the comparison, so the delimiter line is
                // consumed along with the body.
                p_ = eol == npos ? n_ : eol + 1;
                if (line == h.delimiter) break;
            }
        }
        pending_.clear();
    }

    // The unquoted plain token at the cursor when a delimiter ends it, else empty.
    std::string_view peek_token() const {
        // Does not move the cursor. A quote, backslash, dollar sign or backquote makes the result
        // empty, which is why «"if"» or «i\f» is never taken for a keyword. The result is also
        // empty at a metacharacter.
        std::size_t q = p_;
        while (q < n_) {
            char c = s_[q];
            if (is_meta(c) || c == '\'' || c == '"' || c == '\\' || c == '$' || c == '`') break;
            ++q;
        }
        if (q < n_ && !is_meta(s_[q])) return {};
        return s_.substr(p_, q - p_);
    }

    bool expect_word(std::string_view w) {
        // Skips blanks but not newlines. That suffices after parse_list(false), which has already
        // consumed the line breaks in front of the closing word.
        skip_blanks();
        if (peek_token() != w) SYN_FAIL(missing_keyword);
        p_ += w.size();
        return true;
    }

    // Asked only where a command could start. A newline ends a top-level list but merely separates
    // commands in a nested one, and «;;» or «;&» belongs to the enclosing case item.
    bool at_list_end(bool top) const {
        if (at_end()) return true;
        char c = cur();
        if (c == '\n') return top;
        if (c == ')') return true;
        if (c == ';' && (at(p_ + 1) == ';' || at(p_ + 1) == '&')) return true;
        return is_terminator_word(peek_token());
    }

    // Tells whether nothing follows a «!» or «time» prefix. Unlike at_list_end it also stops at
    // the separators «;», «&» and «|».
    bool at_command_end() const {
        if (at_end()) return true;
        char c = cur();
        return c == '\n' || c == ';' || c == '&' || c == '|' || c == ')' || is_terminator_word(peek_token());
    }

    bool starts_compound() const {
        std::string_view w = peek_token();
        return w == "if" || w == "while" || w == "until" || w == "for" || w == "select" || w == "case" ||
               w == "{" || w == "[[" || at_char('(');
    }

    // ---- lists and pipelines ----

    int parse_list(bool top) {
        // Reads commands with the operator that follows each of them. It leaves the closing token
        // for the caller, which knows whether it wants «)», «fi», «done» or a newline.
        SYN_GUARD();
        std::vector<int> items;
        // Runs parallel to items: ops[i] is the operator written after items[i]. «a && b &» gives
        // and_then and background; «a; b» gives sequence and none.
        std::vector<std::uint8_t> ops;
        for (;;) {
            if (top)
                skip_blanks();
            else
                skip_linebreaks();
            if (at_list_end(top)) break;
            int item = SYN_TRY(parse_pipeline());
            skip_blanks();
            ListOp op = ListOp::none;
            if (!at_end()) {
                char c = cur(), d = at(p_ + 1);
                // The doubled operators are tested before the single «&», otherwise «a && b» would
                // read as a background command followed by a stray «&».
                if (c == '&' && d == '&') {
                    p_ += 2;
                    op = ListOp::and_then;
                } else if (c == '|' && d == '|') {
                    p_ += 2;
                    op = ListOp::or_else;
                } else if (c == ';' && d != ';' && d != '&') {
                    ++p_;
                    op = ListOp::sequence;
                } else if (c == '&') {
                    ++p_;
                    op = ListOp::background;
                } else if (c == '\n' && !top) {
                    newline();
                    op = ListOp::sequence;
                }
            }
            items.push_back(item);
            ops.push_back(static_cast<std::uint8_t>(op));
            // These two operators need a right-hand side, which may stand on a later line. A
            // trailing «;» or «&» needs none, so those go back to the loop's normal end test.
            if (op == ListOp::and_then || op == ListOp::or_else) {
                skip_linebreaks();
                if (at_end()) SYN_FAIL(unexpected_end);
                if (at_list_end(false)) SYN_FAIL(unexpected_token);
                continue;
            }
            // No operator means that the cursor is at something this list does not own; the caller
            // decides whether it is acceptable.
            if (op == ListOp::none) break;
        }
        // An empty list is an error, as in «if then». Callers for which emptiness is allowed, such
        // as «$()» or a case item, must test for it before calling.
        if (items.empty()) SYN_FAIL(unexpected_token);
        // A lone command without a trailing operator gets no list node. «a;» and «a &» do get one,
        // with a single child, so that the operator is not lost.
        if (items.size() == 1 && ops[0] == static_cast<std::uint8_t>(ListOp::none)) return items[0];
        Node list;
        list.kind = NodeKind::list;
        list.start = t_.nodes[static_cast<std::size_t>(items.front())].start;
        // The extent ends with the last command and leaves out a trailing operator: the list for
        // «a;» spans 0 to 1.
        list.end = t_.nodes[static_cast<std::size_t>(items.back())].end;
        list.children = std::move(items);
        list.ops = std::move(ops);
        return push(std::move(list));
    }

    int parse_pipeline() {
        skip_blanks();
        struct Wrap {
            NodeKind kind;
            std::size_t start;
        };
        // Prefixes in written order, outermost first. For «! time a» this holds negation at 0 and
        // time at 2.
        std::vector<Wrap> wraps;
        for (;;) {
            std::string_view w = peek_token();
            if (w == "!") {
                wraps.push_back({NodeKind::negation, p_});
                ++p_;
            } else if (w == "time") {
                wraps.push_back({NodeKind::time, p_});
                p_ += 4;
                skip_blanks();
                if (peek_token() == "-p") p_ += 2;
            } else {
                break;
            }
            // Prefixes are gathered in a loop, which the depth guard does not see, yet each one
            // adds a level of nodes to the tree. This check bounds them separately.
            if (wraps.size() > static_cast<std::size_t>(kDepthLimit)) SYN_FAIL(too_deep);
            skip_blanks();
        }
        int node;
        // «time» with no command after it is valid and becomes a node without children, while a
        // bare «!» is rejected.
        if (!wraps.empty() && at_command_end()) {
            if (wraps.back().kind != NodeKind::time) SYN_FAIL(unexpected_token);
            Node timed;
            timed.kind = NodeKind::time;
            timed.start = wraps.back().start;
            timed.end = p_;
            // This prefix has just become the node itself, so it must not be wrapped around that
            // node again below.
            wraps.pop_back();
            node = push(std::move(timed));
        } else {
            std::vector<int> commands{SYN_TRY(parse_command())};
            std::vector<std::uint8_t> amps;
            for (;;) {
                skip_blanks();
                // A double bar belongs to parse_list, so only a single one continues the pipeline.
                if (!at_char('|') || at(p_ + 1) == '|') break;
                // «|&» is recorded as 1 and «|» as 0. There is one entry per bar, so ops is one
                // shorter than children.
                bool amp = at(p_ + 1) == '&';
                p_ += amp ? 2 : 1;
                amps.push_back(amp ? 1 : 0);
                // A pipeline may continue on the next line. If nothing follows the bar at all,
                // parse_command rejects the text as ending early.
                skip_linebreaks();
                commands.push_back(SYN_TRY(parse_command()));
            }
            if (commands.size() == 1) {
                node = commands[0];
            } else {
                Node pipeline;
                pipeline.kind = NodeKind::pipeline;
                pipeline.start = t_.nodes[static_cast<std::size_t>(commands.front())].start;
                pipeline.end = t_.nodes[static_cast<std::size_t>(commands.back())].end;
                pipeline.children = std::move(commands);
                pipeline.ops = std::move(amps);
                node = push(std::move(pipeline));
            }
        }
        // Wraps from the inside out, so the last prefix written sits closest to the command. For
        // «! time a» the time node holds a, and the negation node holds the time node.
        for (auto it = wraps.rbegin(); it != wraps.rend(); ++it) {
            Node wrap;
            wrap.kind = it->kind;
            wrap.start = it->start;
            wrap.end = t_.nodes[static_cast<std::size_t>(node)].end;
            wrap.children = {node};
            node = push(std::move(wrap));
        }
        return node;
    }

    // ---- commands ----

    int parse_command() {
        // Chooses the construct by its first plain word. Compound commands fall through to the
        // shared redirect step at the end. Functions, coprocs and simple commands return directly,
        // since their redirects are read while their own content is parsed.
        SYN_GUARD();
        skip_blanks();
        if (at_end()) SYN_FAIL(unexpected_end);
        std::size_t start = p_;
        std::string_view w = peek_token();
        int node;
        if (w == "if") {
            node = SYN_TRY(parse_if(start, 2));
        } else if (w == "while" || w == "until") {
            node = SYN_TRY(parse_while(start, w == "until"));
        } else if (w == "for" || w == "select") {
            node = SYN_TRY(parse_for(start, w == "select"));
        } else if (w == "case") {
            node = SYN_TRY(parse_case(start));
        } else if (w == "{") {
            ++p_;
            int body = SYN_TRY(parse_list(false));
            // The closing brace counts only where a command could start. In «{ a }» it is read as
            // an argument of a, so this rejects the text for a missing keyword; «{ a; }» passes.
            SYN_DO(expect_word("}"));
            node = make_compound(NodeKind::brace_group, start, {body});
        } else if (w == "[[") {
            node = SYN_TRY(parse_conditional(start));
        } else if (w == "function") {
            return parse_function_keyword(start);
        } else if (w == "coproc") {
            return parse_coproc(start);
        } else if (is_terminator_word(w)) {
            // Reached after a bar, for example, as in «a | fi», where no list check has looked at
            // the word.
            SYN_FAIL(unexpected_token);
        } else if (at_char('(')) {
            // «((» may open arithmetic or two nested subshells. Arithmetic is tried first by
            // lookahead; in «((a); b)» the first unmatched parenthesis is not followed by another
            // one, so it is read as a subshell.
            std::size_t arith = at(p_ + 1) == '(' ? arithmetic_end(p_ + 2) : npos;
            if (arith != npos) {
                p_ = arith;
                node = make_compound(NodeKind::arith_command, start, {});
            } else {
                ++p_;
                int body = SYN_TRY(parse_list(false));
                skip_linebreaks();
                if (at_end()) SYN_FAIL(unexpected_end);
                if (!at_char(')')) SYN_FAIL(unexpected_token);
                ++p_;
                node = make_compound(NodeKind::subshell, start, {body});
            }
        } else {
            return parse_simple();
        }
        // Has to come after the node is pushed, because the redirects are added to it and extend
        // its end.
        SYN_DO(parse_compound_redirects(node));
        return node;
    }

    // Takes the cursor as the end of the node, so it must be called right after the closing
    // keyword or parenthesis has been consumed.
    int make_compound(NodeKind kind, std::size_t start, std::vector<int> children) {
        Node n;
        n.kind = kind;
        n.start = start;
        n.end = p_;
        n.children = std::move(children);
        return push(std::move(n));
    }

    bool parse_compound_redirects(int node) {
        for (;;) {
            skip_blanks();
            if (!redirect_at(p_)) break;
            RedirectNode r = SYN_TRY(parse_redirect());
            // Taken only after parse_redirect, whose target can hold a substitution that pushes
            // nodes and moves the vector. It is taken afresh on each round for the same reason.
            Node& n = t_.nodes[static_cast<std::size_t>(node)];
            n.end = r.end;
            n.redirects.push_back(r);
        }
        if (!at_end() && !is_meta(cur())) SYN_FAIL(unexpected_token);  // no word may follow a compound
        return true;
    }

    // Children are the condition, the then branch and, if present, an else branch or a nested
    // if_clause for «elif». The keyword length lets the same code start after «if» (2) or «elif»
    // (4).
    int parse_if(std::size_t start, std::size_t keyword_length) {
        p_ += keyword_length;
        int condition = SYN_TRY(parse_list(false));
        SYN_DO(expect_word("then"));
        int then_branch = SYN_TRY(parse_list(false));
        skip_blanks();
        std::vector<int> children{condition, then_branch};
        std::string_view w = peek_token();
        if (w == "elif") {
            // parse_if calls itself here without passing through parse_command, so a long chain of
            // «elif» needs its own count.
            SYN_GUARD();
            // The nested call consumes the single «fi» that closes the whole chain, so this level
            // must not expect another one. Both nodes end at the same position.
            int nested = SYN_TRY(parse_if(p_, 4));
            children.push_back(nested);
        } else {
            if (w == "else") {
                p_ += 4;
                children.push_back(SYN_TRY(parse_list(false)));
            }
            SYN_DO(expect_word("fi"));
        }
        return make_compound(NodeKind::if_clause, start, std::move(children));
    }

    int parse_while(std::size_t start, bool until) {
        // Both «while» and «until» have five letters.
        p_ += 5;
        int condition = SYN_TRY(parse_list(false));
        SYN_DO(expect_word("do"));
        int body = SYN_TRY(parse_list(false));
        SYN_DO(expect_word("done"));
        return make_compound(until ? NodeKind::until_clause : NodeKind::while_clause, start, {condition, body});
    }

    int parse_for(std::size_t start, bool select) {
        p_ += select ? 6 : 3;
        skip_blanks();
        Node n;
        n.start = start;
        // The arithmetic form exists for «for» only. Its header is skipped as a whole by
        // arithmetic_end, with no look at the three expressions.
        if (!select && at_char('(') && at(p_ + 1) == '(') {
            std::size_t e = arithmetic_end(p_ + 2);
            if (e == npos) SYN_FAIL(unterminated_expansion);
            p_ = e;
            n.kind = NodeKind::arith_for;
            skip_blanks();
            if (at_char(';')) ++p_;
            skip_linebreaks();
        } else {
            n.kind = select ? NodeKind::select_clause : NodeKind::for_clause;
            if (!at_word_start()) SYN_FAIL(unexpected_token);
            // The loop variable is read to move past it and is not kept in the node.
            SYN_DO(read_word(false));
            skip_blanks();
            // «for x; do» has no word list, so has_word_list stays false. The same holds when «do»
            // follows directly or on a later line without «in».
            if (at_char(';')) {
                ++p_;
                skip_linebreaks();
            } else {
                skip_linebreaks();
                if (peek_token() == "in") {
                    p_ += 2;
                    // Set even when no words follow, which keeps «for x in; do» distinct from the
                    // form without «in».
                    n.has_word_list = true;
                    for (;;) {
                        skip_blanks();
                        if (at_end()) SYN_FAIL(unexpected_end);
                        if (at_char(';')) {
                            ++p_;
                            skip_linebreaks();
                            break;
                        }
                        if (at_char('\n')) {
                            skip_linebreaks();
                            break;
                        }
                        if (!at_word_start()) SYN_FAIL(unexpected_token);
                        // List words are checked for valid syntax but not stored; only the flag
                        // shows that they were there.
                        SYN_DO(read_word(false));
                    }
                }
            }
        }
        skip_blanks();
        if (peek_token() != "do") SYN_FAIL(missing_keyword);
        // The offset of the «do» keyword itself, not of the first command after it.
        n.body_start = p_;
        p_ += 2;
        int body = SYN_TRY(parse_list(false));
        SYN_DO(expect_word("done"));
        n.children = {body};
        n.end = p_;
        return push(std::move(n));
    }

    int parse_case(std::size_t start) {
        p_ += 4;
        skip_blanks();
        Node n;
        n.kind = NodeKind::case_clause;
        n.start = start;
        if (!at_word_start()) SYN_FAIL(unexpected_token);
        n.subject = SYN_TRY(read_word(false));
        skip_linebreaks();
        SYN_DO(expect_word("in"));
        for (;;) {
            skip_linebreaks();
            if (at_end()) SYN_FAIL(unexpected_end);
            // Tested before any pattern is read, so a case without items is accepted and «esac»
            // after a terminator ends the loop.
            if (peek_token() == "esac") {
                p_ += 4;
                break;
            }
            CaseItem item;
            // The opening parenthesis before a pattern is optional and leaves no trace in the
            // item.
            if (at_char('(')) ++p_;
            for (;;) {
                skip_blanks();
                if (!at_word_start()) SYN_FAIL(unexpected_token);
                item.patterns.push_back(SYN_TRY(read_word(false)));
                skip_blanks();
                if (at_char('|')) {
                    ++p_;
                    continue;
                }
                if (at_char(')')) {
                    ++p_;
                    break;
                }
                SYN_FAIL(unexpected_token);
            }
            skip_linebreaks();
            // An item such as «a) ;;» has an empty body, which parse_list would reject. So the
            // body is parsed only when neither a terminator nor «esac» comes next.
            bool terminator = at_char(';') && (at(p_ + 1) == ';' || at(p_ + 1) == '&');
            if (!terminator && peek_token() != "esac") item.body = SYN_TRY(parse_list(false));
            skip_linebreaks();
            n.items.push_back(std::move(item));
            if (at_char(';') && at(p_ + 1) == ';') {
                // «;;&» takes three characters and «;;» two. Which terminator ended an item is not
                // recorded.
                p_ += at(p_ + 2) == '&' ? 3 : 2;
                continue;
            }
            if (at_char(';') && at(p_ + 1) == '&') {
                p_ += 2;
                continue;
            }
            // The last item may leave out its terminator, in which case «esac» follows the body
            // directly.
            if (peek_token() == "esac") {
                p_ += 4;
                break;
            }
            SYN_FAIL(unexpected_token);
        }
        n.end = p_;
        return push(std::move(n));
    }

    int parse_conditional(std::size_t start) {
        p_ += 2;
        Node n;
        n.kind = NodeKind::cond_command;
        n.start = start;
        // The node keeps only the extent of the expression, not its structure. In «[[ -n x ]]»
        // first becomes 3 and last 7, so the blanks next to the brackets stay outside.
        std::size_t first = npos, last = 0;
        for (;;) {
            skip_linebreaks();
            if (at_end()) SYN_FAIL(unexpected_end);
            // The closing brackets count only as a whole token; in «x]]» they are part of the
            // word.
            if (peek_token() == "]]") {
                p_ += 2;
                break;
            }
            std::size_t token_start = p_;
            char c = cur(), d = at(p_ + 1);
            bool regex_follows = false;
            if ((c == '&' && d == '&') || (c == '|' && d == '|')) {
                p_ += 2;
            } else if (at_process_sub()) {
                SYN_DO(read_word(false));
            } else if (c == '(' || c == ')' || c == '<' || c == '>') {
                ++p_;
            } else if (is_meta(c)) {
                SYN_FAIL(unexpected_token);
            } else {
                WordNode w = SYN_TRY(read_word(false));
                // Compares the raw text, so a quoted «"=~"» is an ordinary operand. After the real
                // operator the next word needs regex rules, because «(» and «|» would otherwise
                // end it.
                regex_follows = s_.substr(w.start, w.end - w.start) == "=~";
            }
            if (first == npos) first = token_start;
            last = p_;
            if (regex_follows) {
                skip_blanks();
                if (at_end()) SYN_FAIL(unexpected_end);
                SYN_DO(read_regex_word());
                last = p_;
            }
        }
        if (first == npos) SYN_FAIL(unexpected_token);
        n.expr_start = first;
        n.expr_end = last;
        n.end = p_;
        return push(std::move(n));
    }

    // Reads the pattern after «=~». Parentheses are counted, so blanks and bars inside a group
    // stay in the pattern: «^(a b|c)$» is one word.
    bool read_regex_word() {
        int depth = 0;
        while (p_ < n_) {
            char c = s_[p_];
            if (depth == 0 && (is_blank(c) || c == '\n')) break;
            if (c == '\\') {
                p_ = std::min(p_ + 2, n_);
                continue;
            }
            if (c == '\'') {
                std::size_t q = s_.find('\'', p_ + 1);
                if (q == npos) SYN_FAIL(unterminated_quote);
                p_ = q + 1;
                continue;
            }
            // A sink without a word: the quotes and expansions are still checked for proper
            // closing, but no part kinds are recorded.
            Sink none;
            if (c == '"') {
                SYN_DO(double_quoted(none));
                continue;
            }
            if (c == '$') {
                SYN_DO(dollar(none, false));
                continue;
            }
            if (c == '(') {
                ++depth;
            } else if (c == ')') {
                // With no group open, this parenthesis closes one in the surrounding conditional,
                // so it is left for parse_conditional.
                if (depth == 0) break;
                --depth;
            }
            ++p_;
        }
        return true;
    }

    int parse_function_keyword(std::size_t start) {
        p_ += 8;
        skip_blanks();
        if (!at_word_start()) SYN_FAIL(unexpected_token);
        SYN_DO(read_word(false));
        skip_blanks();
        // After the «function» keyword the parentheses are optional, so their absence is no error.
        // Once opened they must be closed and empty.
        if (at_char('(')) {
            ++p_;
            skip_blanks();
            if (!at_char(')')) SYN_FAIL(unexpected_token);
            ++p_;
        }
        return parse_function_body(start);
    }

    // Shared by both ways of writing a function. The caller has consumed the name and any
    // parentheses, and passes the start so that the node covers them as well.
    int parse_function_body(std::size_t start) {
        skip_linebreaks();
        int body = SYN_TRY(parse_command());
        if (!is_compound(t_.nodes[static_cast<std::size_t>(body)].kind)) SYN_FAIL(unexpected_token);
        Node f;
        f.kind = NodeKind::function_def;
        f.start = start;
        // The body's end already includes redirects written after it, so those belong to the
        // function's extent too.
        f.end = t_.nodes[static_cast<std::size_t>(body)].end;
        f.children = {body};
        return push(std::move(f));
    }

    int parse_coproc(std::size_t start) {
        p_ += 6;
        skip_blanks();
        // A name is allowed only in front of a compound command, which cannot be known until the
        // word after it is seen. In «coproc W { a; }» W is skipped as the name; in «coproc cat f»
        // the cursor goes back and cat starts a simple command.
        if (!starts_compound() && at_word_start()) {
            std::size_t save = p_;
            SYN_DO(read_word(false));
            skip_blanks();
            if (!starts_compound()) p_ = save;
        }
        int body = SYN_TRY(parse_command());
        Node c;
        c.kind = NodeKind::coproc;
        c.start = start;
        c.end = t_.nodes[static_cast<std::size_t>(body)].end;
        c.children = {body};
        return push(std::move(c));
    }

    int parse_simple() {
        Node n;
        n.kind = NodeKind::simple;
        n.start = p_;
        for (;;) {
            skip_blanks();
            if (at_end()) break;
            // Tested before words, because the digits in «2>f» would otherwise be read as an
            // argument. In «echo 2 >f» the blank separates them, so 2 stays a word.
            if (redirect_at(p_)) {
                n.redirects.push_back(SYN_TRY(parse_redirect()));
                continue;
            }
            if (!at_word_start()) break;
            // Assignments count only before the first word: in «A=1 cmd B=2» the last one is an
            // argument. Redirects in between do not change this.
            bool assignment_position = n.words.empty();
            WordNode w = SYN_TRY(read_word(assignment_position));
            if (assignment_position && assignment_prefix_length(s_.substr(w.start, w.end - w.start)) > 0) {
                n.assignments.push_back(w);
                continue;
            }
            n.words.push_back(w);
            // Only the very first item of the command can be a function name, so «A=1 f ()» and
            // «>x f ()» are not taken as definitions.
            if (n.words.size() == 1 && n.assignments.empty() && n.redirects.empty()) {
                std::size_t save = p_;
                skip_blanks();
                if (at_char('(')) {  // «name ( )» defines a function
                    ++p_;
                    skip_blanks();
                    if (!at_char(')')) SYN_FAIL(unexpected_token);
                    ++p_;
                    // The node n is dropped without being pushed, since the word it holds was the
                    // function's name.
                    return parse_function_body(w.start);
                }
                p_ = save;
            }
        }
        // Rejects a command that turns out to hold nothing, such as the one after the bar in «a |
        // ;».
        if (n.assignments.empty() && n.words.empty() && n.redirects.empty()) SYN_FAIL(unexpected_token);
        std::size_t end = n.start;
        // The three kinds may be mixed in any order, so the last one in the text can be in any of
        // these vectors. The cursor is no substitute, as it may already be past trailing blanks.
        for (const auto& w : n.assignments) end = std::max(end, w.end);
        for (const auto& w : n.words) end = std::max(end, w.end);
        for (const auto& r : n.redirects) end = std::max(end, r.end);
        n.end = end;
        return push(std::move(n));
    }

    // ---- redirects ----

    std::optional<RedirectOp> redirect_at(std::size_t q) const {
        // Pure lookahead. The digits must touch the operator to be a descriptor number.
        std::size_t d = q;
        while (d < n_ && is_digit(s_[d])) ++d;
        char c = at(d);
        bool amp = c == '&' && at(d + 1) == '>';
        if (c != '<' && c != '>' && !amp) return std::nullopt;
        // «&>» takes no descriptor number, so the digits in «2&>f» are left to be read as a word.
        if (amp && d != q) return std::nullopt;
        if ((c == '<' || c == '>') && at(d + 1) == '(') return std::nullopt;  // process substitution
        // Eighteen digits always fit in 64 signed bits, so the conversion below cannot overflow or
        // throw. A longer run is read as a word instead.
        if (d - q > 18) return std::nullopt;
        RedirectOp op;
        op.fd_length = d - q;
        if (d > q) op.fd = std::stoll(std::string(s_.substr(q, d - q)));
        char c1 = at(d + 1), c2 = at(d + 2);
        if (c == '<') {
            // Longest match first: «<<<» and «<<-» take three characters, then «<<», «<>» and «<&»
            // two.
            if (c1 == '<' && (c2 == '<' || c2 == '-'))
                op.op_length = 3;
            else if (c1 == '<' || c1 == '>' || c1 == '&')
                op.op_length = 2;
            else
                op.op_length = 1;
        } else if (c == '>') {
            op.op_length = (c1 == '>' || c1 == '|' || c1 == '&') ? 2 : 1;
        } else {
            op.op_length = c2 == '>' ? 3 : 2;
        }
        return op;
    }

    RedirectNode parse_redirect() {
        RedirectNode r;
        r.start = p_;
        // Dereferenced without a check, so callers must have seen redirect_at succeed at this very
        // position.
        RedirectOp op = *redirect_at(p_);
        p_ += op.fd_length;
        r.fd = op.fd;
        r.op = s_.substr(p_, op.op_length);
        p_ += op.op_length;
        r.heredoc = r.op == "<<" || r.op == "<<-";
        skip_blanks();
        if (!at_word_start()) SYN_FAIL(unexpected_token);
        WordNode target = SYN_TRY(read_word(false));
        r.target_start = target.start;
        r.target_end = target.end;
        r.end = target.end;
        // Only the delimiter is queued now. The rest of the line is parsed first, and the body is
        // read when newline() passes the line break.
        if (r.heredoc) pending_.push_back({heredoc_delimiter(s_.substr(target.start, target.end - target.start)),
                                           r.op == "<<-"});
        return r;
    }

    // Removes quote marks and backslashes, because the closing line is written without them:
    // «'EOF'», «E"O"F» and «\EOF» all give EOF.
    static std::string heredoc_delimiter(std::string_view raw) {
        std::string d;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            char c = raw[i];
            if (c == '\\' && i + 1 < raw.size())
                d += raw[++i];
            else if (c != '\'' && c != '"')
                d += c;
        }
        return d;
    }

    // ---- words ----

    WordNode read_word(bool assignment_position) {
        // Moves over one whole word, which may mix quoted text, plain text and expansions, and
        // notes the kinds of its parts on the way. assignment_position permits an array value
        // after «NAME=».
        WordNode w;
        w.start = p_;
        Sink sink{&w};
        while (p_ < n_) {
            char c = s_[p_];
            if (c == '<' || c == '>') {
                // Without the parenthesis this is a redirect operator, which ends the word.
                if (at(p_ + 1) != '(') break;
                p_ += 2;
                SYN_DO(substitution_body());
                sink.part(PartKind::process_sub);
                continue;
            }
            if (c == '(') {
                // The text read so far must be exactly the prefix. In «a=(x y)» the prefix length
                // is 2 and the cursor stands at 2, so an array follows; in «a=b(» the cursor is at
                // 3 and the word ends.
                std::size_t prefix = assignment_prefix_length(s_.substr(w.start, p_ - w.start));
                if (!assignment_position || prefix == 0 || w.start + prefix != p_) break;
                sink.literal();
                SYN_DO(array_value());
                continue;
            }
            if (is_meta(c)) break;
            switch (c) {
                case '\\':
                    sink.literal();
                    // A backslash as the last character has nothing to escape, so the step is
                    // capped to keep the word's end inside the text.
                    p_ = std::min(p_ + 2, n_);
                    break;
                case '\'': {
                    sink.literal();
                    std::size_t q = s_.find('\'', p_ + 1);
                    if (q == npos) SYN_FAIL(unterminated_quote);
                    p_ = q + 1;
                    break;
                }
                case '"':
                    SYN_DO(double_quoted(sink));
                    break;
                case '$':
                    SYN_DO(dollar(sink, false));
                    break;
                case '`':
                    SYN_DO(backquoted());
                    sink.part(PartKind::command_sub);
                    break;
                default:
                    sink.literal();
                    ++p_;
            }
        }
        w.end = p_;
        // Callers read words in loops, so one that consumed nothing must be rejected or they would
        // never advance.
        if (w.end == w.start) SYN_FAIL(unexpected_token);
        return w;
    }

    // The cursor stands on the opening parenthesis. Elements may be spread over lines and
    // separated by comments, and are checked but not stored; the word being read counts the whole
    // array as literal text.
    bool array_value() {
        SYN_GUARD();
        ++p_;
        for (;;) {
            skip_linebreaks();
            if (at_end()) SYN_FAIL(unexpected_end);
            if (at_char(')')) {
                ++p_;
                return true;
            }
            if (!at_word_start()) SYN_FAIL(unexpected_token);
            SYN_DO(read_word(false));
        }
    }

    bool double_quoted(Sink& sink) {
        // Noting the quote mark itself gives «""» one literal part, so an empty quoted word is not
        // mistaken for one without parts.
        sink.literal();
        ++p_;
        while (p_ < n_) {
            char c = s_[p_];
            if (c == '"') {
                sink.literal();
                ++p_;
                return true;
            }
            if (c == '\\') {
                sink.literal();
                // May step beyond the end of the text after a final backslash. The loop then stops
                // and the quote is rejected as unterminated.
                p_ += 2;
            } else if (c == '$') {
                SYN_DO(dollar(sink, true));
            } else if (c == '`') {
                SYN_DO(backquoted());
                sink.part(PartKind::command_sub);
            } else {
                sink.literal();
                ++p_;
            }
        }
        SYN_FAIL(unterminated_quote);
    }

    // Finds the closing mark, stepping over escaped characters. The command inside is not parsed,
    // so its errors do not reject the text.
    bool backquoted() {
        std::size_t q = p_ + 1;
        while (q < n_ && s_[q] != '`') q += s_[q] == '\\' ? 2 : 1;
        if (q >= n_) SYN_FAIL(unterminated_quote);
        p_ = q + 1;
        return true;
    }

    // The cursor stands on the dollar sign. Quote state matters for «$'» and «$"»: within double
    // quotes they are a plain dollar sign, and in «"a$"» the last mark has to close the string.
    bool dollar(Sink& sink, bool in_double_quotes) {
        char d = at(p_ + 1);
        if (p_ + 1 >= n_) {
            sink.literal();
            ++p_;
            return true;
        }
        if (d == '(') {
            if (at(p_ + 2) == '(') {
                // The same choice as for «((» at the start of a command: when no matching «))» is
                // found, the text is read as a command substitution that begins with a subshell.
                std::size_t e = arithmetic_end(p_ + 3);
                if (e != npos) {
                    p_ = e;
                    sink.part(PartKind::arithmetic);
                    return true;
                }
            }
            p_ += 2;
            SYN_DO(substitution_body());
            sink.part(PartKind::command_sub);
        } else if (d == '{') {
            p_ += 2;
            SYN_DO(braced_parameter(in_double_quotes));
            sink.part(PartKind::parameter);
        } else if (d == '[') {
            std::size_t q = p_ + 2;
            // Counts inner brackets, so in «$[a[1]]» the first closing one ends the subscript and
            // the second one the expansion.
            int depth = 0;
            for (; q < n_; ++q) {
                if (s_[q] == '[') {
                    ++depth;
                } else if (s_[q] == ']') {
                    if (depth == 0) break;
                    --depth;
                }
            }
            if (q >= n_) SYN_FAIL(unterminated_expansion);
            p_ = q + 1;
            sink.part(PartKind::arithmetic);
        } else if (d == '\'' && !in_double_quotes) {
            std::size_t q = p_ + 2;
            while (q < n_ && s_[q] != '\'') q += s_[q] == '\\' ? 2 : 1;
            if (q >= n_) SYN_FAIL(unterminated_quote);
            p_ = q + 1;
            sink.part(PartKind::ansi_c);
        } else if (d == '"' && !in_double_quotes) {
            ++p_;
            // The text inside is checked without recording its parts, so the whole string counts
            // as one locale part even when it holds expansions.
            Sink none;
            SYN_DO(double_quoted(none));
            sink.part(PartKind::locale);
        } else if (is_name_start(d)) {
            p_ += 2;
            while (p_ < n_ && is_name_char(s_[p_])) ++p_;
            sink.part(PartKind::parameter);
        } else if (is_special_parameter(d)) {
            p_ += 2;
            sink.part(PartKind::parameter);
        } else {
            sink.literal();
            // Only the dollar sign is consumed; the next character may be a blank or a quote that
            // the caller has to handle itself.
            ++p_;
        }
        return true;
    }

    bool braced_parameter(bool in_double_quotes) {
        // dollar and double_quoted hold no guard of their own. Their mutual recursion can go
        // deeper only through here or substitution_body, so these two guards bound it.
        SYN_GUARD();
        // The cursor stands after «${», and only the matching brace is sought. Plain braces are
        // counted, so in «${x:-{a}}» the first closing one lowers depth to 0 and the second one
        // returns.
        int depth = 0;
        while (p_ < n_) {
            char c = s_[p_];
            Sink none;
            switch (c) {
                case '\\':
                    p_ += 2;
                    break;
                case '\'':
                    // Inside double quotes an apostrophe is ordinary text, as in «"${x:-it's}"»;
                    // seeking its partner there would run past the closing brace.
                    if (in_double_quotes) {
                        ++p_;
                    } else {
                        std::size_t q = s_.find('\'', p_ + 1);
                        if (q == npos) SYN_FAIL(unterminated_quote);
                        p_ = q + 1;
                    }
                    break;
                case '"':
                    SYN_DO(double_quoted(none));
                    break;
                case '$':
                    SYN_DO(dollar(none, in_double_quotes));
                    break;
                case '`':
                    SYN_DO(backquoted());
                    break;
                case '{':
                    ++depth;
                    ++p_;
                    break;
                case '}':
                    ++p_;
                    if (depth == 0) return true;
                    --depth;
                    break;
                default:
                    ++p_;
            }
        }
        SYN_FAIL(unterminated_expansion);
    }

    // The cursor stands just after an opening parenthesis.
    bool substitution_body() {
        SYN_GUARD();
        skip_linebreaks();
        // Handles «$()» and «<()» up front, since parse_list rejects an empty list.
        if (at_char(')')) {
            ++p_;
            return true;
        }
        // The index of the parsed list is dropped. Its nodes stay in the tree's vector, but no
        // parent refers to them; what the word keeps is the part kind its caller notes.
        SYN_DO(parse_list(false));
        skip_linebreaks();
        if (at_end()) SYN_FAIL(unexpected_end);
        if (!at_char(')')) SYN_FAIL(unexpected_token);
        ++p_;
        return true;
    }

    // From just inside «((» (or «$((»), the position after the closing «))», else npos.
    std::size_t arithmetic_end(std::size_t q) const {
        // Does not move the cursor, so a caller that gets npos can still read the text another
        // way. Quoted text and escaped characters are stepped over, so parentheses in them are not
        // counted.
        int depth = 0;
        while (q < n_) {
            char c = s_[q];
            if (c == '\\') {
                q += 2;
                continue;
            }
            if (c == '\'' || c == '"') {
                std::size_t e = q + 1;
                while (e < n_ && s_[e] != c) e += (c == '"' && s_[e] == '\\') ? 2 : 1;
                if (e >= n_) return npos;
                q = e + 1;
                continue;
            }
            if (c == '(') {
                ++depth;
            } else if (c == ')') {
                // The first unmatched parenthesis decides. In «((1+(2)))» the one at 6 closes the
                // group and the one at 7 is unmatched and followed by another, which gives 9, just
                // past the end.
                if (depth == 0) return at(q + 1) == ')' ? q + 2 : npos;
                --depth;
            }
            ++q;
        }
        return npos;
    }
};

}  // namespace

// The single entry point to the parser. The result is empty on success and the reason otherwise;
// the tree is filled only in the first case.
std::optional<Rejection> parse(std::string_view text, Tree& tree) {
    // Node indices are positions in this vector and top is only appended to, so leftovers of an
    // earlier parse would mix with the new tree.
    tree.nodes.clear();
    tree.top.clear();
    std::optional<Rejection> rejection = Parser(text, tree).program();
    if (rejection) {
        // A rejection leaves the nodes built so far without their parents, so they are dropped and
        // the caller gets an empty tree.
        tree.nodes.clear();
        tree.top.clear();
    }
    return rejection;
}

}  // namespace rz::core::shell::syntax
