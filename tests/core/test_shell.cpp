// Shell command model, parser, analysis, quoting and splicing. Quoting and word values
// are also checked against real bash and sh, with this binary as the argv printer.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/shell/shell.hpp"
#include "core/shell/syntax.hpp"

namespace {

using namespace rz::core::shell;

// Gives one letter per quote layer, outermost first. The `ls` in `bash -c 'bash -c "ls"'` would
// read `SD`: single quotes outside, double quotes inside. Any layer that is neither bare nor
// single prints as `D`, so a further enumerator would need its own letter here.
std::string layers_text(const std::vector<QuoteLayer>& layers) {
    std::string s;
    for (QuoteLayer l : layers) s += l == QuoteLayer::bare ? 'B' : l == QuoteLayer::single ? 'S' : 'D';
    return s;
}

// One part as a compact line: executable(args) and the fields that are not defaults.
std::string render(const Part& part, std::size_t index) {
    const Command& c = part.command;
    std::ostringstream o;
    o << c.executable << "(";
    for (std::size_t i = 0; i < c.args.size(); ++i) o << (i ? "," : "") << c.args[i];
    o << ")";
    // The operator belongs to the part it follows. `&`, `|&` and a newline separate parts without
    // setting op, so for `a & b` neither line shows one.
    if (part.op) o << " op=" << chain_op_text(*part.op);
    // A missing span is printed too, because losing it matters: a part without one cannot be
    // replaced by the splice.
    if (c.span)
        o << " span=" << c.span->start << ":" << c.span->end;
    else
        o << " nospan";
    // The cast makes the stream print a number even if nesting is held in a character-sized
    // integer.
    if (c.nesting) o << " nest=" << int(c.nesting);
    // host_distance counts backwards from this part, so the line shows the absolute index instead.
    // In `eval "ls $(date)"` the date part is at index 2 with distance 1, which prints host=1.
    if (c.host_distance) o << " host=" << (index - *c.host_distance);
    if (!c.quote_layers.empty()) o << " q=" << layers_text(c.quote_layers);
    if (c.piped) o << " piped";
    if (c.heredoc_compound) o << " heredoc";
    // The descriptor appears only when the text wrote one: `2>&1` is fd 2, operator `>&`, target
    // `1`, while `> out` prints as `redir=>out`.
    for (const Redirect& r : c.redirects)
        o << " redir=" << (r.fd ? std::to_string(*r.fd) : "") << r.op << r.target;
    for (const auto& [k, v] : c.env) o << " env=" << k << "=" << v;
    return o.str();
}

// Passes each part's own index along, which the other overload needs to turn a host distance into
// a host index.
std::vector<std::string> render(const CommandLine& line) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < line.parts.size(); ++i) out.push_back(render(line.parts[i], i));
    return out;
}

// An empty parts list covers two outcomes that the parts alone do not tell apart: a text with
// nothing to run and a text the parser rejects.
struct LineCase {
    std::string text;
    std::vector<std::string> parts;
};

// Spans are half-open byte ranges, not character counts: in `echo é && ls` the accented letter
// takes two bytes, so `ls` starts at 11. A syntax error anywhere drops the whole line, so `a &&`
// yields no part for `a`. A plain assignment yields none either, but a lone redirect gives a part
// with an empty executable.
TEST(CommandLineParse, PartsOpsSpansNestingAndLayers) {
    // A span needs the command to be one replaceable stretch of text. `echo > f hi` has a redirect
    // between its words and gets none, and neither does a command inside `$(...)` within an
    // argument. A `bash -c` payload keeps its span, a `fish -c` payload does not. In `FOO=$(date)`
    // the substitution has nesting 1 but no host, since the assignment makes no part of its own.
    const std::vector<LineCase> cases = {
        {"", {}},
        {"   \n\t", {}},
        {"echo 'unterminated", {}},
        {"echo \"unterminated", {}},
        {"echo $(date", {}},
        {"a &&", {}},
        {"| a", {}},
        {"fi", {}},
        {"a ;; b", {}},
        {"if a; then b", {}},
        {"FOO=bar", {}},
        {"> out.txt", {"() span=0:9 redir=>out.txt"}},
        {"a && b || c; d", {"a() op=&& span=0:1", "b() op=|| span=5:6", "c() op=; span=10:11", "d() span=13:14"}},
        {"echo $(date) && ls", {"echo() span=0:12", "date() op=&& nospan nest=1 host=0", "ls() span=16:18"}},
        {"a | b", {"a() op=| span=0:1 piped", "b() span=4:5 piped"}},
        {"a |& b", {"a() span=0:1 piped", "b() span=5:6 piped"}},
        {"a & b", {"a() span=0:1", "b() span=4:5"}},
        {"a\nb", {"a() span=0:1", "b() span=2:3"}},
        {"echo $(date)", {"echo() span=0:12", "date() nospan nest=1 host=0"}},
        {"bash -c 'ls -la'", {"bash(-c,ls -la) span=0:16", "ls(-la) span=9:15 nest=1 host=0 q=S"}},
        {"fish -c 'ls'", {"fish(-c,ls) span=0:12", "ls() nospan nest=1 host=0 q=S"}},
        {"eval echo hi", {"eval(echo,hi) span=0:12", "echo(hi) span=5:12 nest=1 host=0 q=B"}},
        {"eval \"$(ssh-agent -s)\"", {"eval($(ssh-agent -s)) span=0:22", "ssh-agent(-s) nospan nest=1 host=0"}},
        {"eval \"ls $(date)\"", {"eval(ls $(date)) span=0:17", "ls() nospan nest=1 host=0 q=D",
                                  "date() nospan nest=2 host=1 q=D"}},
        {"$(which python) -V", {"$(which python)(-V) span=0:18", "which(python) nospan nest=1 host=0"}},
        {"echo $((1+2)) $(date)", {"echo() span=0:21", "date() nospan nest=1 host=0"}},
        {"echo \"$(date)\"", {"echo($(date)) span=0:14", "date() nospan nest=1 host=0"}},
        {"diff <(ls a) <(ls b)", {"diff() span=0:20"}},
        {"FOO=$(date)", {"date() span=6:10 nest=1"}},
        {"FOO=1 BAR='x y' make -j4", {"make(-j4) span=0:24 env=FOO=1 env=BAR=x y"}},
        {"\"ls\" -la", {"\"ls\"(-la) span=0:8"}},
        {"{ a; b; } > out", {"a() op=; span=2:3 redir=>out", "b() op=; span=5:6 redir=>out"}},
        {"{ a; b; } <<EOF\nx\nEOF", {"a() op=; span=2:3 heredoc", "b() op=; span=5:6 heredoc"}},
        {"cat <<A <<B\na\nA\nb\nB", {"cat() nospan"}},
        {"cat <<'EOF' | grep x\n$(not run)\nEOF", {"cat() op=| span=0:3 piped", "grep(x) span=14:20 piped"}},
        {"echo > f hi", {"echo(hi) nospan redir=>f"}},
        {"ls 2>&1 >/dev/null", {"ls() span=0:2 redir=2>&1 redir=>/dev/null"}},
        {"for f in $(ls); do cat \"$f\"; done", {"ls() span=11:13 nest=1", "cat($f) op=; span=19:27"}},
        {"for ((i=0; i<$(n); i++)); do x; done", {"n() span=15:16 nest=1", "x() op=; span=29:30"}},
        {"while read l; do echo \"$l\"; done < <(ls)", {"read(l) op=; span=6:12 redir=<<(ls)",
                                                        "echo($l) op=; span=17:26 redir=<<(ls)"}},
        {"if [ -f x ]; then a; elif b; then c; else d; fi",
         {"[(-f,x,]) op=; span=3:11", "a() op=; span=18:19", "b() op=; span=26:27", "c() op=; span=34:35",
          "d() op=; span=42:43"}},
        {"case $(uname) in Linux) a;; *) b;; esac", {"uname() span=7:12 nest=1", "a() span=24:25", "b() span=31:32"}},
        {"[[ $(x) == y ]] && z", {"x() op=&& span=5:6 nest=1", "z() span=19:20"}},
        {"(( x++ )) > f", {"() span=0:13 redir=>f"}},
        {"f() { a; }; f", {"a() op=; span=6:7", "f() span=12:13"}},
        {"! a | b", {"a() op=| span=2:3 piped", "b() span=6:7 piped"}},
        {"time make -j", {"make(-j) span=5:12"}},
        {"sudo bash -c \"npm test\"", {"sudo(bash,-c,npm test) span=0:23", "npm(test) span=14:22 nest=1 host=0 q=D"}},
        {"a=(1 2 3) b", {"b() span=0:11 env=a=(1 2 3)"}},
        {"echo a\\\n b", {"echo(a\\\n,b) span=0:10"}},
        {"ls # comment $(x)", {"ls() span=0:2"}},
        {"echo `date`", {"echo() span=0:11", "date() nospan nest=1 host=0"}},
        {"echo \xc3\xa9 && ls", {"echo(\xc3\xa9) op=&& span=0:7", "ls() span=11:13"}},
        {std::string("echo \xff"), {}},
    };
    for (const LineCase& c : cases) {
        CommandLine line = build_command_line(c.text);
        // The original text is kept even when parsing fails, so a caller still has it when parts
        // is empty.
        EXPECT_EQ(line.raw, c.text);
        EXPECT_EQ(render(line), c.parts) << "text: " << c.text;
    }
}

TEST(CommandLineParse, HostsAndPipedOccurrences) {
    // An Occurrence is built from a shared pointer to a const line plus a part index, which is why
    // the line is not a plain local here.
    auto line = std::make_shared<const CommandLine>(build_command_line("echo $(date) && ls"));
    Occurrence date(line, 1), ls(line, 2);
    EXPECT_EQ(date.host()->index(), 0u);
    // The `&&` is stored on date at index 1, the last part before the operator, and not on its
    // host echo. ls then finds the same operator by looking at the part before it.
    EXPECT_EQ(*date.next_op(), ChainOp::and_then);
    EXPECT_EQ(*ls.prev_op(), ChainOp::and_then);
    // The first part has nothing before it, so the result is empty rather than some default
    // operator.
    EXPECT_FALSE(Occurrence(line, 0).prev_op());
    EXPECT_FALSE(ls.host());
    auto payload = std::make_shared<const CommandLine>(build_command_line("bash -c 'bash -c \"ls\"'"));
    ASSERT_EQ(payload->parts.size(), 3u);
    Occurrence inner(payload, 2);
    EXPECT_EQ(inner.nesting(), 2);
    // Layers accumulate from the outside in: the single quote of the outer payload comes first,
    // then the double quote of the inner one.
    EXPECT_EQ(inner.quote_contexts(), (std::vector<std::string_view>{"'", "\""}));
    EXPECT_EQ(inner.host()->index(), 1u);
    // Offsets refer to the outermost text even two payloads down. `bash -c '` takes 9 bytes and
    // `bash -c "` another 9, so `ls` covers 18 to 20.
    EXPECT_EQ(inner.command().span, (Span{18, 20}));
}

TEST(CommandLineParse, NestedPayloadsStopAtTheDepthLimit) {
    // Each level is a bash -c whose single-quoted payload holds the next, escaped level.
    std::string text = "ls";
    // The first round gives `bash -c ls`, as a safe word needs no quotes. From the second round on
    // the payload contains blanks and is wrapped, and from the third its own quotes are escaped as
    // well. Five rounds make up to five payload levels available.
    for (int i = 0; i < 5; ++i) text = "bash -c " + shell_quote(text);
    CommandLine line = build_command_line(text);
    unsigned deepest = 0;
    for (const Part& p : line.parts) deepest = std::max<unsigned>(deepest, p.command.nesting);
    // Reaching the limit is not an error: the levels down to it are still reported, and the deeper
    // payload stays an ordinary argument of the last part.
    EXPECT_EQ(deepest, PAYLOAD_DEPTH_LIMIT);
    // There is one part per level, counting the outermost command at nesting 0, hence the limit
    // plus one.
    EXPECT_EQ(line.parts.size(), PAYLOAD_DEPTH_LIMIT + 1);
}

TEST(CommandLineParse, DeepNestingIsRejectedNotOverflowed) {
    std::string deep;
    // A parser that recursed once per `$(` without a bound could exhaust the stack on this text,
    // so the depth has to be checked on the way down.
    for (int i = 0; i < 100000; ++i) deep += "$(";
    EXPECT_TRUE(build_command_line(deep).parts.empty());
    std::string balanced;
    // With as many closing parentheses as openings this is valid shell, so an empty result can
    // only come from the depth check and not from an unexpected end.
    for (int i = 0; i < 5000; ++i) balanced += "$(echo ";
    balanced += std::string(5000, ')');
    EXPECT_TRUE(build_command_line(balanced).parts.empty());
    std::string groups = std::string(3000, '(') + "a" + std::string(3000, ')');
    EXPECT_TRUE(build_command_line(groups).parts.empty());
    EXPECT_EQ(build_command_line("((((a))))").parts.size(), 0u);  // an arithmetic command
    // The blanks keep each parenthesis a subshell of its own. Written together, two opening
    // parentheses start an arithmetic command, which has no command word to report.
    EXPECT_EQ(build_command_line("( ( ( a ) ) )").parts.size(), 1u);
}

// Expected reading of one word placed after `echo `.
struct WordCase {
    std::string raw;
    // Empty when the value depends on an expansion such as `$HOME` or on `$'...'` quoting. A glob
    // still has its written text as value and is marked expandable instead.
    std::optional<std::string> value;
    std::optional<std::size_t> value_start;  // relative to the word's start
    // True for unquoted globs, tildes and brace lists or ranges, whose text the shell may replace
    // with other words. `{a}` has neither comma nor range and stays as it is.
    bool expandable;
    // The layer that encloses the word as a whole. `'a'b'c'` only has quoted pieces, so it counts
    // as bare.
    QuoteLayer quote;
};

TEST(CommandWords, ValuesLayersAndExpansion) {
    using Q = QuoteLayer;
    // Inside double quotes a backslash disappears only before certain characters. `"a\nb"`
    // therefore keeps it and its value is still a slice at offset 1, while `"a\"b"` drops it and
    // has no start. An empty quoted word has the value "" but no start.
    const std::vector<WordCase> cases = {
        {"plain", "plain", 0, false, Q::bare},
        {"'a b'", "a b", 1, false, Q::single},
        {"\"a b\"", "a b", 1, false, Q::double_quote},
        {"\"a\\\"b\"", "a\"b", std::nullopt, false, Q::double_quote},
        {"\"a\\nb\"", "a\\nb", 1, false, Q::double_quote},
        {"\"\"", "", std::nullopt, false, Q::double_quote},
        {"a\\ b", "a b", std::nullopt, false, Q::bare},
        {"'a'b'c'", "abc", std::nullopt, false, Q::bare},
        {"it\\'s", "it's", std::nullopt, false, Q::bare},
        {"a\\\nb", "ab", std::nullopt, false, Q::bare},
        {"$HOME", std::nullopt, std::nullopt, false, Q::bare},
        {"\"$HOME\"", std::nullopt, std::nullopt, false, Q::double_quote},
        {"$'x'", std::nullopt, std::nullopt, false, Q::bare},
        {"*.txt", "*.txt", 0, true, Q::bare},
        {"{a,b}", "{a,b}", 0, true, Q::bare},
        {"{1..3}", "{1..3}", 0, true, Q::bare},
        {"~/x", "~/x", 0, true, Q::bare},
        {"'*'", "*", 1, false, Q::single},
        {"{a}", "{a}", 0, false, Q::bare},
        {"\"{a,b}\"", "{a,b}", 1, false, Q::double_quote},
        {"x\\*", "x*", std::nullopt, false, Q::bare},
        {"a'*'b", "a*b", std::nullopt, false, Q::bare},
    };
    for (const WordCase& c : cases) {
        CommandLine line = build_command_line("echo " + c.raw);
        ASSERT_EQ(line.parts.size(), 1u) << c.raw;
        // words includes the executable as its first entry, so the word under test is at index 1.
        ASSERT_EQ(line.parts[0].command.words.size(), 2u) << c.raw;
        const Word& w = line.parts[0].command.words[1];
        EXPECT_EQ(w.raw, c.raw);
        EXPECT_EQ(w.value, c.value) << c.raw;
        std::optional<std::size_t> start;
        // `echo ` is five bytes long, which turns the table's word-relative start into an offset
        // in the line.
        if (c.value_start) start = 5 + *c.value_start;
        EXPECT_EQ(w.value_start, start) << c.raw;
        EXPECT_EQ(w.expandable, c.expandable) << c.raw;
        EXPECT_EQ(w.quote, c.quote) << c.raw;
        // The span covers the word with its quotes, unlike value_start, which points past an
        // opening quote.
        EXPECT_EQ(w.span, (Span{5, 5 + c.raw.size()}));
    }
}

TEST(CommandWords, QuoteLayerOfText) {
    EXPECT_EQ(word_quote_layer("'a b'"), QuoteLayer::single);
    EXPECT_EQ(word_quote_layer("\"a b\""), QuoteLayer::double_quote);
    // Starting and ending with the same quote is not enough: the opening quote already closes
    // after `a`.
    EXPECT_EQ(word_quote_layer("'a'b'"), QuoteLayer::bare);
    // A lone quote character cannot be both the opening and the closing one.
    EXPECT_EQ(word_quote_layer("\""), QuoteLayer::bare);
    // The last quote is escaped by the backslash before it, so the word never closes.
    EXPECT_EQ(word_quote_layer("\"a\\\""), QuoteLayer::bare);
    EXPECT_EQ(word_quote_layer(""), QuoteLayer::bare);
}

TEST(CommandWords, Redirects) {
    CommandLine line = build_command_line("cmd 2>&1 > /dev/null 3<in &>>log <<<word");
    ASSERT_EQ(line.parts.size(), 1u);
    const auto& r = line.parts[0].command.redirects;
    ASSERT_EQ(r.size(), 5u);
    // Digits directly before the operator are the descriptor, and the `1` after `>&` is the target
    // rather than a second descriptor.
    EXPECT_EQ(r[0], (Redirect{2, ">&", "1"}));
    EXPECT_EQ(r[1], (Redirect{std::nullopt, ">", "/dev/null"}));
    EXPECT_EQ(r[2], (Redirect{3, "<", "in"}));
    // `&>>` is one operator of its own, so its ampersand is neither a background separator nor a
    // descriptor.
    EXPECT_EQ(r[3], (Redirect{std::nullopt, "&>>", "log"}));
    EXPECT_EQ(r[4], (Redirect{std::nullopt, "<<<", "word"}));
    // Only the first two are judged: duplicating a descriptor and discarding into /dev/null write
    // no file. The next line shows that a real file as target is enough to fail.
    EXPECT_TRUE(redirects_are_benign(std::span(r).first(2)));
    EXPECT_FALSE(redirects_are_benign(build_command_line("x 2> err.log").parts[0].command.redirects));
    // No redirects at all also count as benign.
    EXPECT_TRUE(redirects_are_benign({}));
}

// ---- analysis ----

Command first_command(const std::string& text) {
    CommandLine line = build_command_line(text);
    // The ASSERT macros return without a value and cannot be used in a function that returns one.
    // EXPECT records the failure and execution goes on, so the next line must not index an empty
    // list.
    EXPECT_FALSE(line.parts.empty()) << text;
    return line.parts.empty() ? Command{} : line.parts[0].command;
}

std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& e : v) s += (s.empty() ? "" : " ") + e;
    return s;
}

TEST(CommandAnalysis, UnwrapAndPrefix) {
    struct Case {
        // unwrapped is the argument vector joined with blanks after wrappers such as sudo, env and
        // timeout are removed; it is empty when no command remains.
        std::string text, unwrapped;
        // Empty, not "", when unwrapping leaves no program to name.
        std::optional<std::string> prefix;
    };
    // Wrappers are peeled repeatedly together with their own operands. In the first case `sudo -u
    // root`, `env FOO=1` and `nice -n 5` go in turn, which leaves git. timeout also gives up its
    // duration, after any `-s KILL`. `command -v git` stays whole, because with -v it looks a name
    // up instead of running it.
    const std::vector<Case> cases = {
        {"sudo -u root env FOO=1 nice -n 5 git commit -m x", "git commit -m x", "git commit"},
        {"timeout 30 pytest -q", "pytest -q", "pytest"},
        {"timeout -s KILL 1.5 make", "make", "make"},
        {"/usr/bin/sudo ls", "ls", "ls"},
        {"command -v git", "command -v git", "command"},
        {"command -v git >/dev/null 2>&1", "command -v git", "command"},
        {"command git status", "git status", "git status"},
        {"env", "", std::nullopt},
        {"sudo -u", "", std::nullopt},
        {"xargs -n 1 rm", "rm", "rm"},
        {"nohup ./run.sh", "./run.sh", "./run.sh"},
        {"git -C repo status", "git -C repo status", "git repo"},
        {"npm --silent", "npm --silent", "npm"},
        {"env \xc3\xa9t\xc3\xa9=1 ls", "ls", "ls"},
        {"\"sudo\" ls", "ls", "ls"},
    };
    for (const Case& c : cases) {
        Command cmd = first_command(c.text);
        EXPECT_EQ(joined(unwrap_argv(cmd, command_argv(cmd))), c.unwrapped) << c.text;
        EXPECT_EQ(command_prefix(cmd), c.prefix) << c.text;
        // The two ways to unwrap must agree: one works on a plain argument vector, the other
        // returns a reduced Command whose argument vector is taken afterwards.
        Command u = unwrap_command(cmd);
        EXPECT_EQ(joined(command_argv(u)), c.unwrapped) << c.text;
        // Unwrapping changes the words but keeps raw, so the text as written, wrappers included,
        // is still available from the result.
        EXPECT_EQ(u.raw, cmd.raw);
    }
    Command u = unwrap_command(first_command("sudo git push"));
    // The parsed words shrink along with the argument vector, so their quoting and values stay
    // matched to the remaining command.
    ASSERT_EQ(u.words.size(), 2u);
    EXPECT_EQ(u.words[0].raw, "git");
}

TEST(CommandAnalysis, RunsProgramAndOptions) {
    Command git = first_command("sudo git commit -m x");
    // The comparison is made after unwrapping, so the leading sudo does not hide `git commit`.
    EXPECT_TRUE(command_runs(git, std::vector<std::string>{"git", "commit"}));
    EXPECT_FALSE(command_runs(git, std::vector<std::string>{"git", "push"}));
    // An empty pattern matches nothing, although it is trivially a prefix of every command.
    EXPECT_FALSE(command_runs(git, std::vector<std::string>{}));
    // Launchers resolve to what they start: `-m pytest` names the module and `uv run` names its
    // command. A script file gives no such name, so python remains the program.
    EXPECT_EQ(command_program(first_command("python3 -m pytest -q")), "pytest");
    EXPECT_EQ(command_program(first_command("uv run ruff check")), "ruff");
    EXPECT_EQ(command_program(first_command("python script.py")), "python");
    // Lists the options that take a value. This is what puts `pat` next to `-e` among the options
    // instead of among the positionals.
    std::string_view flags[] = {"-e"};
    SplitOptions split = split_command_options(first_command("grep -n -e pat file -- -x"), flags);
    std::vector<std::string> options, positionals;
    for (const Word& w : split.options) options.push_back(w.raw);
    for (const Word& w : split.positionals) positionals.push_back(w.raw);
    EXPECT_EQ(options, (std::vector<std::string>{"-n", "-e", "pat"}));
    // `--` ends the options and is itself dropped, so the `-x` after it is a positional despite
    // its dash.
    EXPECT_EQ(positionals, (std::vector<std::string>{"file", "-x"}));
}

TEST(CommandAnalysis, PrefixesOfText) {
    // A second word is added only where it acts as a subcommand: `git status` and `npm run` get
    // one, while `cd repo` is reduced to `cd` and `head -5` to `head`.
    EXPECT_EQ(command_prefixes_of_text("cd repo && git status | head -5; npm run build"),
              (std::vector<std::string>{"cd", "git status", "head", "npm run"}));
    EXPECT_EQ(command_prefixes_of_text("FOO=1 > out"), (std::vector<std::string>{}));
    // The combined flag `-lc` is read as carrying a payload just like `-c`, so both the shell and
    // the command inside it are listed.
    EXPECT_EQ(command_prefixes_of_text("bash -lc 'cargo test --all'"),
              (std::vector<std::string>{"bash", "cargo test"}));
    EXPECT_TRUE(command_prefixes_of_text("echo 'oops").empty());
}

// ---- quoting and splicing ----

TEST(CommandQuote, ShellQuoteEmbeddableAndQuoteFor) {
    EXPECT_EQ(shell_quote("abc"), "abc");
    EXPECT_EQ(shell_quote("a b"), "'a b'");
    // A single quote cannot occur inside single quotes, so the quoted run is closed, an escaped
    // quote is added, and a new run is opened.
    EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
    // Without the quotes an empty argument would vanish from the command line.
    EXPECT_EQ(shell_quote(""), "''");
    using Q = QuoteLayer;
    using L = std::vector<QuoteLayer>;
    // With no layer around it the text is ordinary command text, so even blanks, `;` and `$` are
    // accepted.
    EXPECT_TRUE(text_embeddable(L{}, "a b; $x"));
    // Empty text in a bare position leaves no word at all, whereas between quotes it remains an
    // empty argument.
    EXPECT_FALSE(text_embeddable(L{Q::bare}, ""));
    EXPECT_TRUE(text_embeddable(L{Q::single}, ""));
    EXPECT_FALSE(text_embeddable(L{Q::bare}, "a b"));
    EXPECT_FALSE(text_embeddable(L{Q::single}, "it's"));
    EXPECT_FALSE(text_embeddable(L{Q::double_quote}, "$HOME"));
    EXPECT_FALSE(text_embeddable(L{Q::double_quote}, "a\\n"));
    // A trailing backslash would escape the closing quote of the layer.
    EXPECT_FALSE(text_embeddable(L{Q::double_quote}, "a\\"));
    // An already escaped quote is accepted, as the layer reduces the pair to a plain quote and
    // stays open.
    EXPECT_TRUE(text_embeddable(L{Q::double_quote}, "a\\\"b"));
    EXPECT_EQ(quote_for_layers(L{}, "a b"), "'a b'");
    // Single quotes would end the enclosing single-quote layer, so the double-quoted form is
    // chosen. Under a double-quote layer the choice is the reverse.
    EXPECT_EQ(quote_for_layers(L{Q::single}, "a b"), "\"a b\"");
    EXPECT_EQ(quote_for_layers(L{Q::double_quote}, "a b"), "'a b'");
    // The outer shell would strip any quotes in a bare position before the inner one reads the
    // text, so the blank cannot be protected.
    EXPECT_EQ(quote_for_layers(L{Q::bare}, "a b"), std::nullopt);
    EXPECT_EQ(quote_for_layers(L{Q::bare}, "ab"), "ab");
    // Under a double-quote layer a backslash pair collapses: no form keeps «a\\b» intact.
    EXPECT_EQ(quote_for_layers(L{Q::double_quote}, "a\\\\b"), std::nullopt);
    // The double-quoted form needed under single quotes must escape `$`, or the inner shell would
    // expand it.
    EXPECT_EQ(quote_for_layers(L{Q::single}, "$x y"), "\"\\$x y\"");
    // Both quoted forms still contain the apostrophe, which would end the outer single-quote
    // layer, so there is no answer.
    EXPECT_EQ(quote_for_layers(L{Q::single}, "it's $x"), std::nullopt);
}

TEST(CommandQuote, Splice) {
    // Here `echo hi` covers bytes 0 to 7 and `ls` covers 11 to 13; text between the spans is
    // copied unchanged.
    CommandLine line = build_command_line("echo hi && ls");
    using M = std::map<std::int64_t, std::string>;
    EXPECT_EQ(splice_command_line(line, M{{1, "ls -la"}}).value(), "echo hi && ls -la");
    // Negative keys count from the end: with two parts, -1 means index 1.
    EXPECT_EQ(splice_command_line(line, M{{-1, "ls -la"}}).value(), "echo hi && ls -la");
    EXPECT_EQ(splice_command_line(line, M{{0, "pwd"}, {1, "id"}}).value(), "pwd && id");
    EXPECT_EQ(splice_command_line(line, M{}).value(), "echo hi && ls");
    auto out_of_range = splice_command_line(line, M{{2, "x"}});
    EXPECT_EQ(display_command_line_error(out_of_range.error()), "tuple index out of range");
    // The map is ordered by key as written, so -1 comes before 0. Replacing `ls` moves the cursor
    // to 13, and the span of `echo hi` then lies behind it. Mixing negative and positive keys can
    // therefore fail even when the spans are disjoint.
    auto overlap = splice_command_line(line, M{{-1, "x"}, {0, "y"}});
    EXPECT_EQ(display_command_line_error(overlap.error()), "span (0, 7) at index 0 overlaps or precedes cursor 13");

    CommandLine nested = build_command_line("echo $(date)");
    EXPECT_EQ(display_command_line_error(splice_command_line(nested, M{{1, "x"}}).error()),
              "command at index 1 has no span");
    CommandLine fish = build_command_line("fish -c 'ls'");
    EXPECT_EQ(splice_command_line(fish, M{{1, "x"}}).error().kind, CommandLineError::Kind::no_span);

    CommandLine bash = build_command_line("bash -c 'ls'");
    EXPECT_EQ(splice_command_line(bash, M{{1, "ls -la"}}).value(), "bash -c 'ls -la'");
    // The apostrophe would close the payload's quote early and alter the outer command, so the
    // splice refuses it instead of escaping it.
    EXPECT_EQ(display_command_line_error(splice_command_line(bash, M{{1, "it's"}}).error()),
              "replacement at index 1 does not survive its enclosing quote layers");
    // The index error wins over everything after it.
    EXPECT_EQ(splice_command_line(bash, M{{-5, "x"}, {1, "'"}}).error().kind,
              CommandLineError::Kind::index_out_of_range);
}

// A hand-built line may carry spans a parse never gives; the splice refuses each where it
// meets it, in key order, instead of reading outside the text or inside a character.
TEST(CommandQuote, SpliceRefusesSpansOutsideTheText) {
    using M = std::map<std::int64_t, std::string>;
    // Builds a line straight from spans, bypassing the parser. The commands carry no quote layers,
    // so a refusal here can only come from the span checks.
    auto line_with = [](std::string raw, std::vector<Span> spans) {
        CommandLine line{std::move(raw), {}};
        for (Span s : spans) {
            Command command;
            command.span = s;
            line.parts.push_back(Part{std::move(command), std::nullopt});
        }
        return line;
    };
    struct Case {
        std::string raw;
        std::vector<Span> spans;
        std::string message;
    };
    // The accented letter occupies bytes 0 and 1, so offset 1 lies inside it; the two cases place
    // that offset at the start and at the end of a span. In the last case the span 3 to 9 is never
    // reached, as key 1 fails first.
    const Case cases[] = {
        {"abc", {{2, 1}}, "span (2, 1) at index 0 ends before it starts"},
        {"abc", {{1, 9}}, "span (1, 9) at index 0 reaches past the end of the line (3 bytes)"},
        {"\xc3\xa9x", {{1, 3}}, "span (1, 3) at index 0 does not fall on character boundaries of the line"},
        {"\xc3\xa9x", {{0, 1}}, "span (0, 1) at index 0 does not fall on character boundaries of the line"},
        // Keys are visited in order: an overlap at key 0 is met before the bad span of key 1.
        {"abcd", {{2, 4}, {0, 1}, {3, 9}}, "span (0, 1) at index 1 overlaps or precedes cursor 4"},
    };
    for (const Case& c : cases) {
        CommandLine line = line_with(c.raw, c.spans);
        M replacements;
        for (std::size_t i = 0; i < c.spans.size(); ++i) replacements[static_cast<std::int64_t>(i)] = "x";
        auto out = splice_command_line(line, replacements);
        // Must stop the test here, because error() is read on the next line.
        ASSERT_FALSE(out.ok()) << c.message;
        EXPECT_EQ(display_command_line_error(out.error()), c.message);
    }
    // The counterpart that succeeds: bytes 2 to 3 are exactly the `x` after the two-byte letter,
    // so non-ASCII text alone is no reason to refuse.
    EXPECT_EQ(splice_command_line(line_with("\xc3\xa9x", {{2, 3}}), M{{0, "y"}}).value(), "\xc3\xa9y");
}

TEST(CommandLineQueries, HeadPrimaryAndPredicates) {
    // Parses into git, echo, the nested date and tee, in that order. Head and primary are then the
    // first and the last of the top-level parts.
    CommandLine line = build_command_line("FOO=1 git commit -m msg > log && echo $(date) | tee out");
    ASSERT_NE(head_part(line), nullptr);
    EXPECT_EQ(head_part(line)->command.executable, "git");
    EXPECT_EQ(primary_part(line)->command.executable, "tee");
    EXPECT_TRUE(line_contains_token(line, "commit"));
    EXPECT_TRUE(line_contains_token(line, "date"));  // nested parts count
    // Leading assignments are kept in env and are not tokens of the command.
    EXPECT_FALSE(line_contains_token(line, "FOO=1"));
    EXPECT_TRUE(line_has_subcommand(line, "commit"));
    EXPECT_FALSE(line_has_subcommand(line, "git"));  // the executable is not an argument
    EXPECT_TRUE(line_uses_redirect(line));
    // A pipe counts as redirected output even though no redirect is written.
    EXPECT_TRUE(line_uses_redirect(build_command_line("ls | wc")));
    EXPECT_FALSE(line_uses_redirect(build_command_line("ls && wc")));
    // The command's text leaves out both the assignment before it and the redirect after it.
    EXPECT_EQ(command_text(line.parts[0].command), "git commit -m msg");

    CommandLine empty = build_command_line("");
    EXPECT_EQ(head_part(empty), nullptr);
    EXPECT_EQ(primary_part(empty), nullptr);
    // Neither lookup falls back to a nested part, so a line holding nothing else gives null and
    // callers have to check for it.
    Command inner;
    inner.nesting = 1;
    CommandLine nested{"x", {Part{inner, std::nullopt}}};
    EXPECT_EQ(head_part(nested), nullptr);
    EXPECT_EQ(primary_part(nested), nullptr);
    EXPECT_FALSE(line_contains_token(nested, ""));  // a part without an executable has no tokens
}

TEST(CommandLineQueries, ChainOpsAndDequote) {
    // Writing and reading must be inverse for the operators a part can carry. `&` and `|&` have no
    // ChainOp value, which matches their missing op in the parse cases.
    for (ChainOp op : {ChainOp::and_then, ChainOp::or_else, ChainOp::sequence, ChainOp::pipe})
        EXPECT_EQ(read_chain_op(chain_op_text(op)), op);
    EXPECT_EQ(read_chain_op("&"), std::nullopt);
    EXPECT_EQ(read_chain_op("|&"), std::nullopt);
    // One matching outer pair is removed and no more: `'"a"'` becomes `"a"`. A lone quote or a
    // mismatched pair is returned unchanged, and no escapes are processed.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"\"a b\"", "a b"}, {"'a'", "a"}, {"\"\"", ""}, {"\"", "\""}, {"x", "x"},
        {"\"a'", "\"a'"}, {"'\"a\"'", "\"a\""}, {"", ""},
    };
    for (auto [text, want] : cases) EXPECT_EQ(dequote(text), want) << text;
}

// ---- against real shells ----

class RealShell : public ::testing::Test {
protected:
    // Runs once before the first test of the suite; the static directory and printer path it sets
    // are shared by all of them.
    static void SetUpTestSuite() {
        // mkdtemp writes the generated name over the X characters, so this has to be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/rz-command-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // Decoy files, so that an unquoted glob would visibly expand.
        for (const char* name : {"a", "b", "ab"}) std::ofstream(dir_ / name) << "";
        printer_ = RZ_ARGV_PRINTER;
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

    static bool have(const std::string& shell) { return access(shell.c_str(), X_OK) == 0; }

    // Runs `shell -c line` in the decoy directory and returns the NUL-separated argv the
    // printer saw.
    static std::vector<std::string> run(const std::string& shell, const std::string& line) {
        // The child writes its arguments into this pipe and the parent reads them back.
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        // The directory change applies to the child alone, so the test process keeps its own
        // working directory.
        posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
        std::string name = std::filesystem::path(shell).filename().string();
        const char* argv[] = {name.c_str(), "-c", line.c_str(), nullptr};
        // A fixed environment makes expansions predictable: an unquoted `$HOME` or `~` would show
        // up as /nonexistent-home whatever user runs the tests.
        const char* envp[] = {"PATH=/usr/bin:/bin", "HOME=/nonexistent-home", "LC_ALL=C.UTF-8", nullptr};
        pid_t pid = 0;
        // posix_spawn returns its error number directly rather than through errno, so rc is what
        // gets checked.
        int rc = posix_spawn(&pid, shell.c_str(), &actions, nullptr, const_cast<char* const*>(argv),
                             const_cast<char* const*>(envp));
        posix_spawn_file_actions_destroy(&actions);
        // The parent's copy of the write end must be closed before reading. While it is open, read
        // never reports the end of the stream and the loop below would hang.
        close(fds[1]);
        EXPECT_EQ(rc, 0);
        std::string out;
        char buf[4096];
        ssize_t got;
        while ((got = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(got));
        close(fds[0]);
        int status = 0;
        // Waiting comes after the pipe is drained, since a child blocked on a full pipe would
        // never exit. It also keeps finished children from piling up as zombies.
        waitpid(pid, &status, 0);
        std::vector<std::string> args;
        std::size_t i = 0;
        // Splitting on NUL keeps empty arguments and those with newlines intact: the bytes a, NUL,
        // NUL give `a` and an empty string. No output gives no arguments.
        while (i < out.size()) {
            std::size_t z = out.find('\0', i);
            // A last piece without its terminator is still kept, up to the end of the output.
            if (z == std::string::npos) z = out.size();
            args.push_back(out.substr(i, z - i));
            i = z + 1;
        }
        return args;
    }

    // Whether `bash -n` reads the text without a syntax error.
    static bool bash_accepts(const std::string& text) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Rejected texts make bash print syntax errors, which are expected here and would only
        // clutter the test output.
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        // With -n bash parses the text without executing it, so the commands in the cases have no
        // effect.
        const char* argv[] = {"bash", "-n", "-c", text.c_str(), nullptr};
        const char* envp[] = {"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8", nullptr};
        pid_t pid = 0;
        int rc = posix_spawn(&pid, "/bin/bash", &actions, nullptr, const_cast<char* const*>(argv),
                             const_cast<char* const*>(envp));
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(rc, 0);
        int status = 0;
        waitpid(pid, &status, 0);
        // A bash killed by a signal has no exit status to read and counts as not accepting the
        // text.
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    // Static because the suite set-up and the static helpers use them without a test object;
    // inline lets them be defined inside the class.
    static inline std::filesystem::path dir_;
    static inline std::string printer_;
};

// Texts that change visibly when quoting slips: an unquoted `*` becomes the decoy names, `a b`
// splits in two, "" disappears and `$HOME` expands. Others cover escapes, line breaks, option-like
// words, operators and multi-byte characters.
const std::vector<std::string> kHostile = {
    "", "a b", "it's", "'", "\"", "''", "$HOME", "${HOME}", "$(echo pwned)", "`echo pwned`", "a\nb", "\n",
    "*", "?", "[ab]", "a*", "~", "~/x", "{a,b}", "a\\b", "\\", "\\\\", "\\\"", "\\$x", "\t", "-n", "--", "a;b",
    "a|b", "a&b", "a&&b", "(x)", "!x", "#c", "a #c", "%@+=:,./-", "x=y", "'\"'\"", "$'x'", "$\"x\"", "\r",
    "}", "{", "\xc3\xa9 \xe4\xb8\xad\xe6\x96\x87", "\xf0\x9f\x99\x82", "a\\\nb", "<x", ">x", "$((1+1))",
    "\"$HOME\"", "'$HOME'", "ends\\",
};

TEST_F(RealShell, ShellQuoteReadsBackAsTheText) {
    for (const std::string shell : {"/bin/bash", "/bin/sh"}) {
        if (!have(shell)) continue;
        for (const std::string& text : kHostile) {
            // The printer's path is quoted as well, so a build directory with blanks does not
            // break the command.
            std::string line = shell_quote(printer_) + " " + shell_quote(text);
            // Comparing the whole vector also checks the count: the empty text must arrive as one
            // empty argument, not as none.
            EXPECT_EQ(run(shell, line), std::vector<std::string>{text}) << shell << " text: " << text;
        }
    }
}

// A text that a layer accepts stays inside it when placed verbatim: one word, no
// expansion; a double-quote layer only collapses the escape pairs it accepts.
TEST_F(RealShell, EmbeddableTextsStayInsideTheirLayer) {
    // Models what double quotes do to accepted escape pairs: the backslash goes and the next
    // character stays, so `a\"b` becomes `a"b`. The bounds check keeps a final lone backslash.
    auto collapse = [](const std::string& t) {
        std::string out;
        for (std::size_t i = 0; i < t.size(); ++i) {
            if (t[i] == '\\' && i + 1 < t.size()) ++i;
            out += t[i];
        }
        return out;
    };
    for (const std::string shell : {"/bin/bash", "/bin/sh"}) {
        if (!have(shell)) continue;
        for (const std::string& text : kHostile) {
            std::string exe = shell_quote(printer_) + " ";
            // Only accepted texts are run, each placed without further quoting. A refusal is not
            // tested here, so the check covers wrongly accepted texts but not needlessly refused
            // ones.
            if (text_embeddable(std::vector{QuoteLayer::bare}, text)) {
                EXPECT_EQ(run(shell, exe + text), std::vector<std::string>{text}) << text;
            }
            if (text_embeddable(std::vector{QuoteLayer::single}, text)) {
                EXPECT_EQ(run(shell, exe + "'" + text + "'"), std::vector<std::string>{text}) << text;
            }
            if (text_embeddable(std::vector{QuoteLayer::double_quote}, text)) {
                EXPECT_EQ(run(shell, exe + "\"" + text + "\""), std::vector<std::string>{collapse(text)}) << text;
            }
        }
    }
}

// A replacement built with quote_for_layers, spliced into a payload part, reaches the
// innermost shell as exactly the intended argument.
TEST_F(RealShell, QuoteForLayersSplicedIntoPayloads) {
    for (const std::string shell : {"/bin/bash", "/bin/sh"}) {
        if (!have(shell)) continue;
        const std::string sh = std::filesystem::path(shell).filename().string();
        const std::string exe = printer_;
        // The path is written unquoted inside several quote layers and compared with the parsed
        // executable, so a character that needs quoting would invalidate the templates themselves.
        if (!std::all_of(exe.begin(), exe.end(), is_safe_word_char)) GTEST_SKIP() << "printer path needs quoting";
        struct Template {
            std::string line;
            // Index of the innermost printer call; as each shell adds one part before it, this
            // equals the number of enclosing shells.
            std::size_t part;
        };
        // Covers no layer, each quote kind alone, and both nestings of the two.
        const std::vector<Template> templates = {
            {exe + " x", 0},
            {sh + " -c '" + exe + " x'", 1},
            {sh + " -c \"" + exe + " x\"", 1},
            {sh + " -c '" + sh + " -c \"" + exe + " x\"'", 2},
            {sh + " -c \"" + sh + " -c '" + exe + " x'\"", 2},
        };
        for (const Template& t : templates) {
            CommandLine line = build_command_line(t.line);
            ASSERT_GT(line.parts.size(), t.part) << t.line;
            const Command& target = line.parts[t.part].command;
            ASSERT_EQ(target.executable, exe) << t.line;
            // Counts the texts that have a usable form, as refusing some is legitimate.
            std::size_t accepted = 0;
            for (const std::string& text : kHostile) {
                // The layers come from the parsed line, so the loop exercises parsing, quoting and
                // splicing together before a real shell judges the result.
                auto form = quote_for_layers(target.quote_layers, text);
                if (!form) continue;
                ++accepted;
                // The splice replaces the whole command and not just its argument, so the
                // executable has to be repeated.
                std::map<std::int64_t, std::string> repl{{static_cast<std::int64_t>(t.part), exe + " " + *form}};
                auto spliced = splice_command_line(line, repl);
                ASSERT_TRUE(spliced.ok()) << t.line << " text: " << text;
                EXPECT_EQ(run(shell, spliced.value()), std::vector<std::string>{text})
                    << shell << " line: " << spliced.value();
            }
            // Without a lower bound the test would pass even if quote_for_layers refused every
            // text.
            EXPECT_GE(accepted, 4u) << t.line;
        }
    }
}

// Word values of texts without expansions are what bash hands the program.
TEST_F(RealShell, WordValuesMatchBash) {
    const std::vector<std::string> words = {
        "plain", "'a b'", "\"a b\"", "\"a\\\"b\"", "\"a\\nb\"", "\"a\\\\b\"", "\"a\\$b\"", "\"a\\`b\"", "a\\ b",
        "'a'\"b\"c", "it\\'s", "\\x", "a\\\nb", "\"a\\\nb\"", "'\\'", "\"'\"", "'\"'", "x\\*", "a'*'b",
        "\"\xc3\xa9\"", "''", "\"\"", "a\"\"b", "\"a\\\\\"", "%@+=:,./-", "--flag=\"a b\"",
    };
    for (const std::string& raw : words) {
        CommandLine line = build_command_line(shell_quote(printer_) + " " + raw);
        ASSERT_EQ(line.parts.size(), 1u) << raw;
        const Command& c = line.parts[0].command;
        ASSERT_EQ(c.words.size(), 2u) << raw;
        // Has to hold before the value is dereferenced in the comparison with bash.
        ASSERT_TRUE(c.words[1].value) << raw;
        EXPECT_FALSE(c.words[1].expandable) << raw;
        EXPECT_EQ(run("/bin/bash", line.raw), std::vector<std::string>{*c.words[1].value}) << raw;
    }
}

// A rejected text gives its reason as a value; bash agrees on what it refuses.
TEST_F(RealShell, RejectionReasonsAgreeWithBash) {
    using syntax::Rejection;
    struct Case {
        std::string text;
        std::optional<Rejection> rejection;
    };
    // The reason depends on which construct is open at the end. An open quote or backquote is an
    // unterminated quote, and `${` or `$[` an unterminated expansion. The body of `$(` is parsed
    // as commands, so running out of text there is an unexpected end. An open if, loop or brace
    // group reports its missing keyword.
    const Case cases[] = {
        {"ls -la | grep x && echo ok", std::nullopt},
        {"if true; then echo a; fi", std::nullopt},
        {"echo 'unterminated", Rejection::unterminated_quote},
        {"echo \"unterminated", Rejection::unterminated_quote},
        {"echo `date", Rejection::unterminated_quote},
        {"echo $'abc", Rejection::unterminated_quote},
        {"echo ${HOME", Rejection::unterminated_expansion},
        {"echo $[1 + 2", Rejection::unterminated_expansion},
        {"ls &&", Rejection::unexpected_end},
        {"ls |", Rejection::unexpected_end},
        {"if true; then echo a", Rejection::missing_keyword},
        {"while true; do echo a", Rejection::missing_keyword},
        {"for x in a b; echo", Rejection::missing_keyword},
        {"{ echo a", Rejection::missing_keyword},
        {"echo a; fi", Rejection::unexpected_token},
        {"&& ls", Rejection::unexpected_token},
        {"ls )", Rejection::unexpected_token},
        {"echo $(ls", Rejection::unexpected_end},
        {"( ls", Rejection::unexpected_end},
        {"echo $(ls ;; )", Rejection::unexpected_token},
    };
    for (const Case& c : cases) {
        syntax::Tree tree;
        const std::optional<Rejection> got = syntax::parse(c.text, tree);
        EXPECT_EQ(got, c.rejection) << c.text;
        if (got) {
            // On rejection the tree is left empty, so a caller cannot pick up a partial parse.
            EXPECT_TRUE(tree.nodes.empty() && tree.top.empty()) << c.text;
        }
        if (have("/bin/bash")) {
            // Only acceptance is compared, since bash's exit status does not say which kind of
            // error it found.
            EXPECT_EQ(bash_accepts(c.text), !c.rejection.has_value()) << c.text;
        }
    }
    std::string deep;
    for (int i = 0; i < 1000; ++i) deep += "$(";
    syntax::Tree tree;
    // The text is also unclosed, but the depth limit is hit before its end is reached, so that
    // reason is reported instead of an unexpected end.
    EXPECT_EQ(syntax::parse(deep, tree), Rejection::too_deep);
}

}  // namespace
