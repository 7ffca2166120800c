// Tests of the command line's foundation: the argument tree and its reader, value
// quoting, path forms, time arguments, the list formats and the Ctrl-C scope.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <time.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <thread>

#include "cli/commands/list_format.hpp"
#include "cli/lib/args.hpp"
#include "cli/lib/ctrlc.hpp"
#include "cli/lib/tree.hpp"
#include "cli/output.hpp"
#include "cli/target/target.hpp"
#include "cli/timearg/timearg.hpp"
#include "core/codex/listing.hpp"
#include "core/discovery/select.hpp"

namespace rz::cli {
namespace {

// Exercises the command line from its words to its effects. `parse_words` builds the argument
// tree, parses the words and reads the matches into a typed command, and `record_of` unpacks the
// one expected variant; the later groups call the quoting, time, listing, discovery, loading,
// interrupt and output functions directly. Much of this touches state shared by the whole process:
// the time zone, environment variables, captured stderr and signal handlers. Tests that change the
// zone or a handler therefore put the earlier setting back before they end.
struct Parsed {
    args::Outcome::Kind kind;
    std::string text;
    std::optional<CliCommand> command;
};

// The words leave out the program name. `text` carries the help, version or error output, and
// `command` is filled only when the words matched. It can be empty even then, if no subcommand was
// given.
Parsed parse_words(std::vector<std::string> words) {
    args::Command tree = build_cli_command();
    // A fixed version keeps the expected output of the version test independent of the real one.
    tree.version = "9.9";
    args::Outcome o = args::parse(tree, "tc-transcript", words);
    Parsed p{o.kind, o.text, std::nullopt};
    if (o.kind == args::Outcome::Kind::matches) {
        auto cli = read_cli(o.matches);
        EXPECT_TRUE(cli.ok());
        if (cli.ok()) p.command = cli->command;
    }
    return p;
}

// On a mismatch this records a failure and returns a default record, so the caller's comparisons
// still run and `std::get` does not throw.
template <class T>
T record_of(std::vector<std::string> words) {
    Parsed p = parse_words(std::move(words));
    EXPECT_EQ(p.kind, args::Outcome::Kind::matches) << p.text;
    if (!p.command || !std::holds_alternative<T>(*p.command)) {
        ADD_FAILURE() << "not the expected variant";
        return T{};
    }
    return std::get<T>(*p.command);
}

// Single quotes are the default. A value with only a single quote inside switches to double
// quotes, and one with both kinds goes back to single quotes with the inner one escaped. Control
// characters are escaped, and valid UTF-8 passes through.
TEST(CliQuote, Cases) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "''"},
        {"abc", "'abc'"},
        {"it's", "\"it's\""},
        {"a'b\"c", "'a\\'b\"c'"},
        {"say \"hi\"", "'say \"hi\"'"},
        {"\x1b[0m", "'\\x1b[0m'"},
        {"\x7f", "'\\x7f'"},
        {"a\tb\nc\rd\\", "'a\\tb\\nc\\rd\\\\'"},
        {"caf\xc3\xa9", "'caf\xc3\xa9'"},
    };
    for (const auto& [value, quoted] : cases) EXPECT_EQ(quote_cli_value(value), quoted) << value;
}

TEST(CliTerminalText, ControlsAreShownEscaped) {
    const struct {
        // `shown` is the result for running text, which may keep tabs and line feeds. `as_name` is
        // the result for names, where a line feed is escaped too, so that a name stays on one
        // line, and invalid bytes become U+FFFD.
        std::string text, shown, as_name;
    } cases[] = {
        {"plain caf\xc3\xa9", "plain caf\xc3\xa9", "plain caf\xc3\xa9"},
        {"a\tb\nc", "a\tb\nc", "a\tb\\x0ac"},
        {"\x1b]0;t\x07\x1b[2J\r\x7f", "\\x1b]0;t\\x07\\x1b[2J\\x0d\\x7f", "\\x1b]0;t\\x07\\x1b[2J\\x0d\\x7f"},
        {std::string("nul\0", 4), "nul\\x00", "nul\\x00"},
        // C1 characters; U+00A0 and characters whose continuation bytes fall in 0x80-0x9f stay.
        {"\xc2\x9b" "31m \xc2\x85 \xc2\xa0 \xe2\x80\x9c\xe2\x80\x9d", "\\u009b31m \\u0085 \xc2\xa0 \xe2\x80\x9c\xe2\x80\x9d",
         "\\u009b31m \\u0085 \xc2\xa0 \xe2\x80\x9c\xe2\x80\x9d"},
        // Lone bytes: an 8-bit control is escaped, other invalid bytes stay (names replace them).
        {"x\x9by\xffz\xe2\x80", "x\\x9by\xffz\xe2\\x80", "x\xef\xbf\xbdy\xef\xbf\xbdz\xef\xbf\xbd"},
        {"\\x1b stays", "\\x1b stays", "\\x1b stays"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(terminal_text(c.text), c.shown) << c.text;
        EXPECT_EQ(terminal_name(c.text), c.as_name) << c.text;
        EXPECT_EQ(terminal_text(c.shown), c.shown) << c.text;  // nothing left to escape
    }
    // Only a text writer escapes; records go out byte for byte.
    int fds[2];
    // The few bytes written below fit in the pipe's buffer, so both writers can finish before
    // anything is read.
    ASSERT_EQ(pipe(fds), 0);
    {
        // Both writers live in an inner block, so they are gone before their descriptor is closed.
        CommandOutput text(fds[1], OutputForm::text);
        EXPECT_EQ(write_output_line(text, "\x1b[2J"), std::nullopt);
        EXPECT_EQ(finish_command_output(text), RunStatus::success());
        CommandOutput records(fds[1], OutputForm::records);
        EXPECT_EQ(write_output_line(records, "\x7f\xc2\x9b"), std::nullopt);
        EXPECT_EQ(finish_command_output(records), RunStatus::success());
    }
    // With the write end closed, the read below returns even if nothing was written, where it
    // would otherwise wait forever.
    close(fds[1]);
    char buf[64];
    const ssize_t n = read(fds[0], buf, sizeof buf);
    close(fds[0]);
    // `read` returns -1 on failure. Turning that into a length of 0 keeps it from becoming a huge
    // unsigned size.
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "\\x1b[2J\n\x7f\xc2\x9b\n");
}

TEST(CliLexicalPath, Cases) {
    // Bytes that are not UTF-8 stay as they are: the path is still to be opened.
    const std::pair<std::string, std::string> cases[] = {
        {"./a//b/.", "a/b"}, {"/", "/"}, {"./", "."}, {"", "."}, {"../x", "../x"},
        {"//a/./b//", "/a/b"}, {"a/../b", "a/../b"}, {"./x\xff//", "x\xff"},
    };
    // "." parts and doubled or trailing slashes go, but ".." stays: "a/../b" need not be "b" when
    // "a" is a symbolic link. An empty path becomes ".".
    for (const auto& [path, shown] : cases) EXPECT_EQ(lexical_path(path), shown) << path;
}

TEST(CliTree, SixteenSubcommandsInOrder) {
    args::Command tree = build_cli_command();
    std::vector<std::string> names;
    for (const auto& s : tree.subcommands) names.push_back(s.name);
    // The order is compared as well as the names, so a new subcommand has to be added here at its
    // place in the tree.
    EXPECT_EQ(names, (std::vector<std::string>{"list", "show", "grep", "corpus", "stats", "tools", "blame",
                                               "attribute", "commands", "permissions", "mcp", "slice", "scratchpad",
                                               "digest", "watch", "corrections"}));
    for (const auto& n : names) EXPECT_TRUE(is_cli_subcommand(n));
    EXPECT_FALSE(is_cli_subcommand("List"));
    EXPECT_FALSE(is_cli_subcommand("help"));
}

TEST(CliTree, ListDefaultsAndChoices) {
    List list = record_of<List>({"list"});
    // Comparing with a default `List` ties the member defaults of the record to those of the
    // argument tree. Change one and the other has to follow.
    EXPECT_EQ(list, List{});
    EXPECT_EQ(list.provider, "torvane");
    // A leading plus is accepted in a count, so "+7" reads as 7.
    List full = record_of<List>({"list", "--provider", "all", "--limit", "+7", "--all", "--codex-root", "c", "--json"});
    EXPECT_EQ(full.provider, "all");
    EXPECT_EQ(full.discovery.limit, 7u);
    EXPECT_TRUE(full.discovery.all);
    EXPECT_EQ(full.codex_root, "c");
    EXPECT_TRUE(full.json);
    // The choices are case sensitive, and the message lists them all.
    for (const char* bad : {"Codex", "CODEX", "x"}) {
        Parsed p = parse_words({"list", "--provider", bad});
        EXPECT_EQ(p.kind, args::Outcome::Kind::error);
        EXPECT_NE(p.text.find("[possible values: torvane, codex, all]"), std::string::npos) << p.text;
    }
}

// Usage errors of the parser: the argument words and a piece of the message.
TEST(CliTree, UsageErrors) {
    // Only a characteristic piece of each message is given. Note the two ways a negative number
    // fails: "--limit=-1" reaches the number reader, while "--width" followed by "-1" is reported
    // as a missing value. 18446744073709551616 is 2^64, one more than the limit can hold.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"help"}, "error: unrecognized subcommand 'help'"},
        {{"list", "--version"}, "unexpected argument '--version' found"},
        {{"list", "--limit=-1"}, "invalid value '-1' for '--limit <LIMIT>': invalid digit found in string"},
        {{"list", "--limit", "1e3"}, "invalid digit found in string"},
        {{"list", "--limit", ""}, "cannot parse integer from empty string"},
        {{"show"}, "the following required arguments were not provided:\n  <PATH>"},
        {{"show", "a", "b"}, "unexpected argument 'b' found"},
        {{"show", "p", "--width", "-1"}, "a value is required for '--width <WIDTH>' but none was supplied"},
        {{"show", "p", "--width", "1.5"}, "invalid digit found in string"},
        {{"show", "p", "--kind", "bot"}, "[possible values: user, assistant, system, mode, other, attachment]"},
        {{"grep", "--pattern", "x", "p"}, "required arguments were not provided:\n  --scan-json"},
        {{"grep", "--scan-json"}, "required arguments were not provided:\n  <PATTERN>"},
        {{"grep", "--scan-json", "--json", "p"}, "the argument '--scan-json' cannot be used with '--json'"},
        {{"grep", "--corpus", "c", "p", "path"}, "cannot be used with '[PATHS]...'"},
        {{"grep", "--corpus", "c", "-C", "3", "p"}, "cannot be used with '--context <CONTEXT>'"},
        {{"grep", "--corpus", "c", "--root", "r", "p"}, "cannot be used with '--root <ROOT>'"},
        {{"grep", "--where", "Text", "p"}, "invalid value 'Text' for '--where <WHERES>'"},
        {{"corpus", "p"}, "required arguments were not provided:\n  --out <OUT>"},
        {{"tools", "--tool", "a", "--tool", "b"}, "the argument '--tool <TOOL>' cannot be used multiple times"},
        {{"tools", "--json", "--json"}, "the argument '--json' cannot be used multiple times"},
        {{"tools", ""}, "a value is required for '[PATHS]...' but none was supplied"},
        {{"commands", "--tool", "Bash"}, "unexpected argument '--tool' found"},
        {{"blame", "f", "--limit", "18446744073709551616"}, "number too large to fit in target type"},
        {{"blame", "f", "--limit", "3.0"}, "invalid digit found in string"},
        {{"blame", "f", "--root="}, "a value is required for '--root <ROOT>' but none was supplied"},
        {{"attribute", "f", "--since", "2d"}, "unexpected argument '--since' found"},
        {{"slice", "--session", "s", "--since", "a"}, "required arguments were not provided:\n  --until <UNTIL>"},
        {{"digest", "x"}, "unexpected argument 'x' found"},
        {{"watch", "--root", "a", "b"}, "unexpected argument 'b' found"},
        {{"watch", "--poll", "1", "--poll", "2"}, "'--poll <POLL>' cannot be used multiple times"},
        {{"watch", "--json=1"}, "unexpected value '1' for '--json' found; no more were expected"},
        {{"corrections", "bogus"}, "unrecognized subcommand 'bogus'"},
        {{"corrections", "add", "--session", "s"}, "--source <SOURCE>\n  --anchor <ANCHOR>\n  --incorrect-file"},
        {{"corrections", "add", "--session", "s", "--source", "x", "--anchor", "a", "--incorrect-file", "f",
          "--origin", "Git"},
         "[possible values: session, git, review]"},
        {{"corrections", "add", "--session", "s", "--source", "x", "--anchor", "a", "--incorrect-file", "f",
          "--ts-ms", "1.5"},
         "invalid value '1.5' for '--ts-ms <TS_MS>'"},
        {{"corrections", "add", "--detail-json", "{}"}, "unexpected argument '--detail-json' found"},
        {{"corrections", "sql"}, "required arguments were not provided:\n  <STATEMENT>"},
        {{"list", "--jsn"}, "tip: a similar argument exists: '--json'"},
        {{"show", "p", "--text", "\xff"}, "unexpected argument '--text' found"},
        {{"tools", "--tool", "\xff"}, "invalid UTF-8 was detected in one or more arguments"},
    };
    for (const auto& [words, piece] : cases) {
        Parsed p = parse_words(words);
        EXPECT_EQ(p.kind, args::Outcome::Kind::error) << words.front() << " " << p.text;
        EXPECT_NE(p.text.find(piece), std::string::npos) << "wanted: " << piece << "\ngot: " << p.text;
        EXPECT_TRUE(p.text.starts_with("error: ") || p.text.find("Usage:") != std::string::npos) << p.text;
        // Every usage error ends with the pointer to the help, whatever its cause.
        EXPECT_TRUE(p.text.ends_with("For more information, try '--help'.\n")) << p.text;
    }
}

TEST(CliTree, ShowGrepCorpusRecords) {
    Show show = record_of<Show>({"show", "t.jsonl", "--width", "+7", "--kind", "user", "--kind", "user", "--head",
                                 "5", "--tail", "5"});
    EXPECT_EQ(show.path, "t.jsonl");
    EXPECT_EQ(show.width, 7u);
    // Repeated kinds are kept as given, duplicates included. Giving `--head` and `--tail` together
    // is no usage error.
    EXPECT_EQ(show.kinds, (std::vector<std::string>{"user", "user"}));
    EXPECT_EQ(show.head, 5u);
    EXPECT_EQ(show.tail, 5u);
    // Zero is a value of its own and does not fall back to a default.
    EXPECT_EQ(record_of<Show>({"show", "p", "--width", "0"}).width, 0u);

    Grep plain = record_of<Grep>({"grep", "x"});
    EXPECT_EQ(plain.context, 0u);
    EXPECT_EQ(plain.width, 100u);
    // No limit and a limit of zero are different things: here the optional is empty, while
    // "--max-matches 0" below stores 0.
    EXPECT_FALSE(plain.max_matches.has_value());
    EXPECT_TRUE(plain.paths.empty());
    // The first free word is the pattern and the rest are paths, wherever the options stand
    // between them. "-iC3" bundles the flag -i with -C and its value 3.
    Grep g = record_of<Grep>({"grep", "--scan-json", "--pattern", "b", "a", "--pattern", "c", "-iC3", "--max-matches",
                              "0", "--max-events", "9", "p1", "p2"});
    EXPECT_EQ(g.pattern, "a");
    EXPECT_EQ(g.patterns, (std::vector<std::string>{"b", "c"}));
    EXPECT_TRUE(g.scan_json && g.ignore_case);
    EXPECT_EQ(g.context, 3u);
    EXPECT_EQ(g.max_matches, 0u);
    EXPECT_EQ(g.scan_options.max_events, 9u);
    EXPECT_EQ(g.paths, (std::vector<std::string>{"p1", "p2"}));
    // These options may accompany `--corpus`, while `--context`, `--root` and paths are refused
    // with it in the usage error cases.
    Grep c = record_of<Grep>({"grep", "p", "--corpus", "x", "-i", "--max-matches", "5", "--scan-json",
                              "--max-events", "1"});
    EXPECT_EQ(c.corpus, "x");

    Corpus corpus = record_of<Corpus>({"corpus", "-o", "out.txt", "pat"});
    EXPECT_EQ(corpus.window, 200u);
    EXPECT_EQ(corpus.out, "out.txt");
    EXPECT_TRUE(corpus.paths.empty());
    EXPECT_EQ(record_of<Corpus>({"corpus", "--out=o", "--window", "0", "p", "--where", "text", "--where", "tools"}).wheres,
              (std::vector<std::string>{"text", "tools"}));
}

TEST(CliTree, FactBlameSliceRecords) {
    // Paths and options may be mixed in any order. An empty `--file` is kept as an empty string,
    // which differs from leaving it out, and "yesterday" is stored unread: the parser does not
    // check time texts.
    Tools t = record_of<Tools>({"tools", "a.jsonl", "--json", "b.jsonl", "--file", "", "--since", "yesterday"});
    EXPECT_EQ(t.paths, (std::vector<std::string>{"a.jsonl", "b.jsonl"}));
    EXPECT_TRUE(t.json);
    EXPECT_EQ(t.file, "");
    EXPECT_EQ(t.since, "yesterday");
    EXPECT_FALSE(t.until.has_value());
    Mcp m = record_of<Mcp>({"mcp", "--limit", "0", "x"});
    EXPECT_EQ(m.discovery.limit, 0u);
    EXPECT_EQ(m.paths, (std::vector<std::string>{"x"}));
    Blame b = record_of<Blame>({"blame", "src/main.rs", "--limit", "18446744073709551615"});
    EXPECT_EQ(b.path, "src/main.rs");
    // This is 2^64 - 1, the largest accepted value; the usage error cases try the next one.
    EXPECT_EQ(b.limit, 18446744073709551615u);
    EXPECT_FALSE(b.root.has_value());
    Slice s = record_of<Slice>({"slice", "--session", "S", "--since", "A", "--until", "B"});
    // The last field is the optional left unset when the option is not given.
    EXPECT_EQ(s, (Slice{"S", "A", "B", std::nullopt}));
    EXPECT_FALSE(record_of<Digest>({"digest"}).check.has_value());
}

TEST(CliTree, WatchPoll) {
    EXPECT_EQ(record_of<Watch>({"watch"}), Watch{});
    EXPECT_EQ(record_of<Watch>({"watch"}).poll, 1.0);
    EXPECT_EQ(record_of<Watch>({"watch", "--root", "a", "--root", "b"}).roots, (std::vector<std::string>{"a", "b"}));
    // "-0" gets through because it equals zero, and zero itself is allowed.
    const std::pair<const char*, double> good[] = {{"0.25", 0.25}, {"0", 0.0}, {"1e-3", 0.001}, {"-0", -0.0}};
    for (const auto& [text, value] : good) EXPECT_EQ(record_of<Watch>({"watch", "--poll", text}).poll, value);
    // Unlike `--width`, this option takes a separate word with a leading minus as its value, so
    // "-1" reaches the range check and gets its own message. Infinity and NaN parse as numbers and
    // are refused by that same check.
    const std::pair<const char*, const char*> bad[] = {
        {"-1", "'-1' is not a non-negative number of seconds"},
        {"inf", "'inf' is not a non-negative number of seconds"},
        {"nan", "'nan' is not a non-negative number of seconds"},
        {"abc", "'abc' is not a number"},
        {"", "'' is not a number"},
    };
    for (const auto& [text, message] : bad) {
        Parsed p = parse_words({"watch", "--poll", text});
        EXPECT_EQ(p.kind, args::Outcome::Kind::error);
        EXPECT_NE(p.text.find(std::string("for '--poll <POLL>': ") + message), std::string::npos) << p.text;
    }
}

TEST(CliTree, Corrections) {
    // Without a nested subcommand the help text is printed, but the outcome still counts as an
    // error.
    Parsed alone = parse_words({"corrections"});
    EXPECT_EQ(alone.kind, args::Outcome::Kind::error);
    EXPECT_TRUE(alone.text.starts_with("Read and write the shared code-correction ledger\n\nUsage: tc-transcript corrections <COMMAND>"))
        << alone.text;
    // The outer record holds a second variant for the nested subcommand, so it is unpacked twice.
    // The negative numbers are attached with "=".
    auto add = std::get<Add>(record_of<Corrections>({"corrections", "add", "--session", "s", "--source", "x",
                                                     "--anchor", "a", "--incorrect-file", "f", "--ts-ms=-1",
                                                     "--overlap=-0.5", "--detail", "{}", "--origin", "git"})
                                 .command);
    EXPECT_EQ(add.session, "s");
    EXPECT_EQ(add.ts_ms, -1);
    EXPECT_EQ(add.overlap, -0.5);
    EXPECT_EQ(add.detail_json, "{}");
    EXPECT_EQ(add.origin, "git");
    EXPECT_EQ(add.incorrect_old, "");
    auto minimal = std::get<Add>(
        record_of<Corrections>({"corrections", "add", "--session", "s", "--source", "x", "--anchor", "a",
                                "--incorrect-file", "f"})
            .command);
    EXPECT_EQ(minimal.overlap, 0.0);
    // An omitted timestamp stays empty in the record, which keeps it apart from an explicit 0. The
    // help text calls the default "now".
    EXPECT_FALSE(minimal.ts_ms.has_value());
    EXPECT_EQ(std::get<Query>(record_of<Corrections>({"corrections", "query"}).command), Query{});
    EXPECT_EQ(std::get<Sql>(record_of<Corrections>({"corrections", "sql", "select 1, 2"}).command).statement,
              "select 1, 2");
    Parsed help = parse_words({"corrections", "add", "--help"});
    EXPECT_EQ(help.kind, args::Outcome::Kind::help);
    EXPECT_NE(help.text.find("Edit timestamp in ms [default: now]"), std::string::npos);
    // An empty default is still printed, as "[default: ]".
    EXPECT_NE(help.text.find("[default: ]"), std::string::npos);
    EXPECT_NE(help.text.find("[default: 0]"), std::string::npos);
}

TEST(CliTree, ScratchpadSessionFromEnvironment) {
    // The environment is read when the words are parsed, so the variable has to be set before each
    // call. An explicit `--session` wins over it.
    setenv("TORVANE_CODE_SESSION_ID", "from-env", 1);
    EXPECT_EQ(record_of<Scratchpad>({"scratchpad"}).session, "from-env");
    EXPECT_EQ(record_of<Scratchpad>({"scratchpad", "--session", "X"}).session, "X");
    // A variable that is set but empty still satisfies the required option, with an empty session.
    // Only removing it brings the usage error.
    setenv("TORVANE_CODE_SESSION_ID", "", 1);
    EXPECT_EQ(record_of<Scratchpad>({"scratchpad"}).session, "");
    unsetenv("TORVANE_CODE_SESSION_ID");
    Parsed p = parse_words({"scratchpad"});
    EXPECT_EQ(p.kind, args::Outcome::Kind::error);
    EXPECT_NE(p.text.find("--session <SESSION>"), std::string::npos);
}

TEST(CliTree, HelpAndVersion) {
    Parsed top = parse_words({"--help"});
    EXPECT_EQ(top.kind, args::Outcome::Kind::help);
    EXPECT_TRUE(top.text.starts_with("Investigate Torvane Code transcripts: list, show, grep, and stats.\n\n"
                                     "Usage: tc-transcript [COMMAND]\n\nCommands:\n  list         List discovered"));
    EXPECT_NE(top.text.find("  -V, --version  Print version\n"), std::string::npos);
    Parsed version = parse_words({"-V"});
    EXPECT_EQ(version.kind, args::Outcome::Kind::version);
    EXPECT_EQ(version.text, "tc-transcript 9.9\n");
    Parsed list = parse_words({"list", "-h"});
    EXPECT_EQ(list.kind, args::Outcome::Kind::help);
    EXPECT_NE(list.text.find("      --json                     Emit one JSON object per transcript\n"), std::string::npos)
        << list.text;
    // "--help" and "-h" differ where a command has a long description: the long form opens with
    // another text and puts each option's help on lines of its own.
    Parsed grep_long = parse_words({"grep", "--help"});
    EXPECT_TRUE(grep_long.text.starts_with("Search transcripts with finite read"));
    EXPECT_NE(grep_long.text.find("  -C, --context <CONTEXT>\n          Events of context around each hit\n\n          [default: 0]\n"),
              std::string::npos)
        << grep_long.text;
    Parsed grep_short = parse_words({"grep", "-h"});
    EXPECT_TRUE(grep_short.text.starts_with("Search transcript events for a regex pattern\n"));
    EXPECT_NE(grep_short.text.find("Print help (see more with '--help')"), std::string::npos);
}

TEST(CliTree, ReaderWithoutSubcommand) {
    args::Matches empty;
    // `read_cli_command` demands a subcommand, while `read_cli` accepts the same empty matches and
    // leaves the command unset.
    auto r = read_cli_command(empty);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "a subcommand is required but one was not provided");
    auto cli = read_cli(empty);
    ASSERT_TRUE(cli.ok());
    EXPECT_FALSE(cli->command.has_value());
    // These matches are built by hand with a name that the tree does not have, so that the
    // reader's own check is reached and not the parser's.
    args::Matches odd;
    odd.subcommand_name = "bogus";
    odd.subcommand = std::make_unique<args::Matches>();
    auto bad = read_cli_command(odd);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message, "the subcommand 'bogus' wasn't recognized");
}

TEST(CliTree, JaroSimilarity) {
    // MARTHA and MARHTA share six letters with one transposition: (6/6 + 6/6 + 5/6) / 3 =
    // 0.944444. DIXON and DICKSONX share four in order: (4/5 + 4/8 + 4/4) / 3 = 0.766667.
    EXPECT_NEAR(args::jaro_similarity("MARTHA", "MARHTA"), 0.944444, 1e-6);
    EXPECT_NEAR(args::jaro_similarity("DIXON", "DICKSONX"), 0.766667, 1e-6);
    EXPECT_EQ(args::jaro_similarity("abc", ""), 0.0);
}

// Sets TZ for one test and puts the previous value back.
class LocalZone {
public:
    // The old value is copied into a string before `setenv` runs, because the pointer from
    // `getenv` may not survive the change. `tzset` then makes the C library take up the new zone.
    explicit LocalZone(const char* zone) {
        if (const char* old = getenv("TZ")) previous_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    // A variable that did not exist before is removed again, because an empty TZ is not the same
    // as none.
    ~LocalZone() {
        if (previous_)
            setenv("TZ", previous_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    // Empty when TZ was not set at all.
    std::optional<std::string> previous_;
};

// On a bad value `parse_time_bound` prints its message to stderr, so the output is captured on
// each call. The capture is closed before returning, whatever the result, because googletest
// allows one at a time.
CliResult<Timestamp> bound(std::string_view value, const Timestamp& now, std::string* err = nullptr) {
    testing::internal::CaptureStderr();
    auto r = parse_time_bound("--since", value, now, "tc-transcript tools", "tc-transcript tools");
    std::string text = testing::internal::GetCapturedStderr();
    if (err) *err = text;
    return r;
}

TEST(CliTime, DurationsCountBackFromNow) {
    LocalZone zone("UTC");
    // The odd 123 ns show that going back by a duration moves only the whole seconds.
    const Timestamp now{1'700'000'000, 123, 0};
    const std::pair<const char*, std::int64_t> cases[] = {{"2d", 172'800}, {"0s", 0}, {"90m", 5'400}, {"1w", 604'800}, {"3h", 10'800}};
    for (const auto& [text, back] : cases) {
        auto r = bound(text, now);
        ASSERT_TRUE(r.ok()) << text;
        EXPECT_EQ(r->unix_seconds, now.unix_seconds - back) << text;
        EXPECT_EQ(r->nanos, 123u);
    }
    // Units are lower case, single letters and directly after whole digits. The two long numbers
    // have the right shape but reach too far: 99999999999999 weeks is about 6e19 seconds, more
    // than 64 bits can hold.
    for (const char* bad : {"2D", "2 d", "2days", "-2d", "1.5h", "10000000000000000s", "99999999999999w", "d", ""}) {
        std::string err;
        auto r = bound(bad, now, &err);
        EXPECT_FALSE(r.ok()) << bad;
        if (!r.ok()) {
            // Status 2 is the one for usage errors; a missing transcript further down gives 1.
            EXPECT_EQ(r.error().status, 2);
        }
        EXPECT_NE(err.find("; expected an RFC 3339 timestamp, a YYYY-MM-DD date, or a relative duration like 2d"),
                  std::string::npos)
            << err;
    }
}

TEST(CliTime, TimestampsAndDates) {
    LocalZone zone("America/Sao_Paulo");
    const Timestamp now{1'700'000'000, 0, 0};
    auto z = bound("2024-03-01T10:00:00Z", now);
    auto plus = bound("2024-03-01T12:00:00+02:00", now);
    ASSERT_TRUE(z.ok() && plus.ok());
    // The two stamps name the same instant, and the comparison looks past their offsets. The
    // offset itself is kept as written, +02:00 being 7200 seconds.
    EXPECT_EQ(instant_order(*z, *plus), std::strong_ordering::equal);
    EXPECT_EQ(plus->offset_seconds, 7200);
    // Local midnight, at the zone's offset that day (-03:00).
    auto date = bound("2024-03-01", now);
    ASSERT_TRUE(date.ok());
    EXPECT_EQ(date->unix_seconds, 1'709'262'000);  // 2024-03-01T03:00:00Z
    EXPECT_EQ(date->offset_seconds, -10'800);
    // 2018-11-04 began at 01:00 (clocks went forward at midnight): no local midnight.
    EXPECT_FALSE(bound("2018-11-04", now).ok());
    // "2024-02-30" has the shape of a date but names no day. The last value is a full local time
    // without an offset, which is not accepted either.
    for (const char* bad : {"2024-02-30", "2024-3-1", "yesterday", "2024-03-01T10:00:00"}) {
        std::string err;
        EXPECT_FALSE(bound(bad, now, &err).ok()) << bad;
        EXPECT_NE(err.find("invalid --since '"), std::string::npos) << err;
    }
    std::string quoted;
    EXPECT_FALSE(bound("it's", now, &quoted).ok());
    // A value with an apostrophe appears in double quotes, following the same rule as
    // `quote_cli_value`.
    EXPECT_NE(quoted.find("invalid --since \"it's\"; expected"), std::string::npos) << quoted;
}

TEST(CliTime, DoubledMidnightTakesTheEarlier) {
    LocalZone zone("America/Havana");  // 2023-11-05: 01:00 daylight time went back to 00:00
    auto date = bound("2023-11-05", Timestamp{1'700'000'000, 0, 0});
    ASSERT_TRUE(date.ok());
    EXPECT_EQ(date->unix_seconds, 1'699'156'800);  // 04:00Z, the first of the two
    // This is -04:00, daylight time. The second midnight would be at -05:00, one hour later.
    EXPECT_EQ(date->offset_seconds, -14'400);
}

TEST(CliTime, Rfc3339Argument) {
    // Unlike `bound`, this helper always writes the captured text, so `err` must not be null.
    auto arg = [](std::string_view value, std::string* err) {
        testing::internal::CaptureStderr();
        auto r = parse_rfc3339_arg("--since", value, "tc-transcript slice [OPTIONS]", "tc-transcript slice");
        *err = testing::internal::GetCapturedStderr();
        return r;
    };
    std::string err;
    auto ok = arg("2024-03-01T10:00:00.5-05:00", &err);
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->offset_seconds, -18'000);
    EXPECT_EQ(ok->nanos, 500'000'000u);
    // The message depends on what is wrong. A valid date or time that merely lacks its offset is
    // told so, while anything else, the impossible 30 February included, gets the general text.
    const std::pair<const char*, const char*> cases[] = {
        {"2024-03-01T10:00:00", "RFC 3339 requires a UTC offset"},
        {"2024-03-01 10:00:00.25", "RFC 3339 requires a UTC offset"},
        {"2024-03-01", "RFC 3339 requires a UTC offset"},
        {"yesterday", "expected an RFC 3339 timestamp"},
        {"2024-02-30", "expected an RFC 3339 timestamp"},
    };
    for (const auto& [value, tail] : cases) {
        auto r = arg(value, &err);
        EXPECT_FALSE(r.ok()) << value;
        // The whole stderr text is compared here, so the usage line, the hint and the blank line
        // are fixed as well.
        EXPECT_EQ(err, "Usage: tc-transcript slice [OPTIONS]\nTry 'tc-transcript slice --help' for help.\n\nError: "
                       "invalid --since '" +
                           std::string(value) + "'; " + tail + "\n");
    }
}

TEST(CliTime, Patterns) {
    core::support::RegexCaptures groups;
    ASSERT_TRUE(duration_pattern().captures("10m", 0, groups).value());
    // A group holds positions and not text, so it must be read against the same string that was
    // searched.
    EXPECT_EQ(groups.group(1)->in("10m"), "10");
    EXPECT_EQ(groups.group(2)->in("10m"), "m");
    for (const char* no : {"10M", "10 m", "m", "1.5h"}) EXPECT_FALSE(duration_pattern().is_match(no).value()) << no;
    EXPECT_TRUE(date_pattern().is_match("2024-01-31").value());
    // The date pattern covers the whole value: a time after the date is no match.
    for (const char* no : {"2024-1-31", "2024-01-31T00:00"}) EXPECT_FALSE(date_pattern().is_match(no).value()) << no;
}

TEST(CliList, SizesAndOrder) {
    // Units step by 1024, and one decimal appears from KB upward: 1536 / 1024 = 1.5.
    const std::pair<std::uint64_t, const char*> sizes[] = {
        {0, "0B"}, {512, "512B"}, {1023, "1023B"}, {1024, "1.0KB"}, {1536, "1.5KB"}, {1048576, "1.0MB"},
        {1073741824, "1.0GB"}, {1099511627776ull * 3, "3.0TB"}};
    for (const auto& [n, text] : sizes) EXPECT_EQ(format_list_size(n), text) << n;
    LocalZone zone("UTC");
    EXPECT_EQ(format_local_minute(1'700'000'030.9), "2023-11-14 22:13");  // 30 s past the minute stays
    // Half a second before the epoch rounds down to the last second of 1969. Cutting toward zero
    // would give 1970-01-01 00:00.
    EXPECT_EQ(format_local_minute(-0.5), "1969-12-31 23:59");
    std::vector<core::codex::ListedFile> rows;
    // Three rows share the time 5.0, so their order has to come from the path: "a", "a/y", "b/x".
    for (auto [path, mtime] : {std::pair{"b/x", 5.0}, {"a/y", 5.0}, {"a", 5.0}, {"c", 9.0}, {"a/x", 1.0}}) {
        core::codex::ListedFile row;
        row.path = path;
        row.mtime = mtime;
        rows.push_back(row);
    }
    core::codex::keep_newest_listed(rows, std::nullopt);
    std::vector<std::string> order;
    for (const auto& r : rows) order.push_back(r.path);
    EXPECT_EQ(order, (std::vector<std::string>{"c", "a", "a/y", "b/x", "a/x"}));
    // The input is turned round before the second call, so the result cannot lean on rows that
    // were already in order.
    std::reverse(rows.begin(), rows.end());
    // The return value counts the rows before the cut. Of five rows two stay, and the caller can
    // still report the full number.
    EXPECT_EQ(core::codex::keep_newest_listed(rows, 2), 5u);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].path, "c");
    EXPECT_EQ(rows[1].path, "a");
}

// A fresh directory under the temporary directory, removed with its contents afterwards.
class TempTree {
public:
    TempTree() {
        // `mkdtemp` fills in the six X characters in place, so the pattern has to be a writable
        // string.
        std::string pattern = (std::filesystem::temp_directory_path() / "rz-cli-XXXXXX").string();
        root_ = mkdtemp(pattern.data());
    }
    // `remove_all` deletes a symbolic link itself and does not follow it, so the link made below
    // cannot lead the cleanup elsewhere.
    ~TempTree() { std::filesystem::remove_all(root_); }
    std::string path(std::string_view rel) const { return root_ + "/" + std::string(rel); }
    // Creates missing parent directories, writes the bytes and sets access and modification time
    // to `mtime`, cut to whole seconds.
    std::string write(std::string_view rel, std::string_view bytes, double mtime) const {
        std::string p = path(rel);
        std::filesystem::create_directories(std::filesystem::path(p).parent_path());
        // The stream is a temporary and closes at the end of this statement. The times must be set
        // after that, or the final write would replace them with the current time.
        std::ofstream(p, std::ios::binary) << bytes;
        struct timespec times[2];
        times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(mtime);
        times[0].tv_nsec = times[1].tv_nsec = 0;
        utimensat(AT_FDCWD, p.c_str(), times, 0);
        return p;
    }
    const std::string& root() const { return root_; }

private:
    std::string root_;
};

// One complete entry with its line feed, so repeating it gives a transcript of two events. Its
// session id "s-1" is checked by the loading test.
constexpr std::string_view kLine =
    R"({"type":"user","uuid":"u1","sessionId":"s-1","timestamp":"2025-01-01T00:00:00Z","message":{"role":"user","content":"hi"}})"
    "\n";

TEST(CliTarget, DiscoveryOrderCapsAndSince) {
    TempTree t;
    std::string a = t.write("-p-one/a.jsonl", kLine, 100);
    std::string b = t.write("-p-one/b.jsonl", kLine, 300);
    std::string c = t.write("-p-two/c.jsonl", kLine, 200);
    // The newest file of all, but it has no .jsonl name and so must not show up among the
    // candidates.
    t.write("-p-two/notes.txt", "x", 400);
    std::filesystem::create_directory_symlink(t.path("-p-one"), t.path("-p-link"));
    // The root is reached through "-p-one/..", which has to lead to the same projects as the plain
    // path.
    auto all = discover_transcripts_or_exit({}, t.path("-p-one") + "/..", std::nullopt, std::nullopt, std::nullopt,
                                            std::nullopt);
    ASSERT_TRUE(all.ok());
    EXPECT_EQ(all->candidates, 3u);  // the link to a project is not walked into
    ASSERT_EQ(all->files.size(), 3u);
    // Files come newest first, with times 300, 200 and 100.
    EXPECT_EQ(all->files[0].mtime, 300);
    EXPECT_EQ(all->files[2].mtime, 100);
    // With `since` at 200 the files b and c remain, and the cap of 1 then keeps only b.
    // `candidates` is counted between the two steps.
    auto capped = discover_transcripts_or_exit({}, t.root(), std::nullopt, std::nullopt, 1, 200.0);
    ASSERT_TRUE(capped.ok());
    EXPECT_EQ(capped->candidates, 2u);  // the file at exactly `since` stays
    ASSERT_EQ(capped->files.size(), 1u);
    EXPECT_EQ(capped->files[0].path, b);
    // "one" matches part of the directory name "-p-one". A cap of 0 empties the list but still
    // reports how many files there were.
    auto none = discover_transcripts_or_exit({}, t.root(), std::string_view("one"), std::nullopt, 0, std::nullopt);
    EXPECT_EQ(none->candidates, 2u);
    EXPECT_TRUE(none->files.empty());
    // The only directory that matches "link" is the symbolic link, so nothing is collected.
    EXPECT_TRUE(core::discovery::collect_transcript_files(t.root(), std::string_view("link"), std::nullopt).empty());
    EXPECT_TRUE(core::discovery::collect_transcript_files(t.root(), std::string_view("nothing"), std::nullopt).empty());
    // An empty project filter lets every project through, and "c." then selects c.jsonl by part of
    // its name.
    EXPECT_EQ(core::discovery::collect_transcript_files(t.root(), std::string_view(""), std::string_view("c.")).size(), 1u);
    // Named paths are kept as given; a missing one fails with status 1 and one error line.
    auto named = discover_transcripts_or_exit({c, a}, t.root(), std::nullopt, std::nullopt, 0, std::nullopt);
    ASSERT_TRUE(named.ok());
    // The cap of 0 does not touch paths named by the user, and they are not sorted: c stays in
    // front of a as given.
    EXPECT_EQ(named->files.size(), 2u);
    EXPECT_EQ(named->files[0].path, c);
    testing::internal::CaptureStderr();
    auto missing = discover_transcripts_or_exit({t.path("gone.jsonl")}, t.root(), std::nullopt, std::nullopt,
                                                std::nullopt, std::nullopt);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().status, 1);
    EXPECT_EQ(err, "Error: " + t.path("gone.jsonl") + ": No such file or directory (os error 2)\n");
}

TEST(CliTarget, PathArgumentChecks) {
    TempTree t;
    std::string f = t.write("f.jsonl", kLine, 1);
    // One capture spans all five calls. The text expected at the end has room for two messages
    // only, so the accepted calls must print nothing.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(validate_file_arg({f}, "'[PATHS]...'", "u", "c").ok());
    EXPECT_TRUE(validate_file_arg({}, "'[PATHS]...'", "u", "c").ok());
    // The directory is refused before the missing file matters. A missing path alone is no usage
    // error at this stage, as the `--root` check below shows for directories.
    auto dir_first = validate_file_arg({t.root(), t.path("missing")}, "'[PATHS]...'", "tc-transcript stats [OPTIONS] [PATHS]...",
                                       "tc-transcript stats");
    EXPECT_TRUE(validate_directory_arg(t.path("missing"), "'--root'", "u", "c").ok());
    EXPECT_TRUE(validate_directory_arg(t.root(), "'--root'", "u", "c").ok());
    auto file_root = validate_directory_arg(f, "'--root'", "u", "c");
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(dir_first.ok());
    EXPECT_EQ(dir_first.error().status, 2);
    ASSERT_FALSE(file_root.ok());
    EXPECT_EQ(err, "Usage: tc-transcript stats [OPTIONS] [PATHS]...\nTry 'tc-transcript stats --help' for help.\n\n"
                   "Error: Invalid value for '[PATHS]...': File '" + t.root() + "' is a directory.\n"
                   "Usage: u\nTry 'c --help' for help.\n\nError: Invalid value for '--root': Directory '" + f +
                       "' is a file.\n");
}

TEST(CliTarget, LoadingKeepsOrderAndNamesTheSkipped) {
    TempTree t;
    // The second file is valid JSON but lacks the other fields of an entry, so it cannot be
    // loaded. The third holds the same entry twice and must give two events.
    std::vector<TranscriptFile> files{{t.write("a.jsonl", kLine, 1), 1},
                                      {t.write("bad.jsonl", "{\"type\":\"user\"}\n", 1), 1},
                                      {t.write("c.jsonl", std::string(kLine) + std::string(kLine), 1), 1}};
    testing::internal::CaptureStderr();
    auto loaded = load_transcripts_parallel(files);
    std::string err = testing::internal::GetCapturedStderr();
    // The skipped file leaves no gap: results keep the input order, so the second result comes
    // from the third file.
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded[0].path, files[0].path);
    EXPECT_EQ(loaded[1].events.size(), 2u);
    EXPECT_EQ(loaded[0].session_id, "s-1");
    EXPECT_EQ(err, "warning: skipped 1 unparseable transcript(s): " + files[1].path + "\n");
    std::vector<std::string> seen;
    testing::internal::CaptureStderr();
    // The callback's return value decides whether loading goes on. True here walks through all
    // files and gives the same single warning as the call above.
    for_each_loaded_transcript(files, [&](LoadedTranscript&& one) {
        seen.push_back(one.path);
        return true;
    });
    EXPECT_EQ(testing::internal::GetCapturedStderr(), err);
    EXPECT_EQ(seen, (std::vector<std::string>{files[0].path, files[2].path}));
    seen.clear();
    for_each_loaded_transcript(files, [&](LoadedTranscript&& one) {
        seen.push_back(one.path);
        // Returning false stops after the first transcript, so the third file is never handed
        // over.
        return false;
    });
    EXPECT_EQ(seen.size(), 1u);
}

// Does nothing. Its address serves as a mark by which the test recognises that the host's handler
// is back.
void remember_sigint(int) {}

// Each interrupt that ends the process runs in a process of its own: a fork would have no
// Ctrl-C thread.
class CliCtrlcExit : public testing::Test {
protected:
    // In this style the child starts the test program afresh and runs the test up to the exit
    // check, so statements before that check run in the child too. googletest restores its flags
    // after each test.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(CliCtrlcExit, InterruptEndsTheProcessWith130) {
    // The process is ended by the Ctrl-C thread, so the raising thread has to wait for it. `pause`
    // returns after any handled signal, hence the loop.
    EXPECT_EXIT(
        {
            CtrlcScope scope;
            raise(SIGINT);
            for (;;) pause();
        },
        testing::ExitedWithCode(kExitInterrupted), "");
    // Once the scan has cleared its token, Ctrl-C ends the process again.
    EXPECT_EXIT(
        {
            CtrlcScope scope;
            register_scan_cancellation(std::make_shared<std::atomic<std::uint8_t>>(0));
            clear_scan_cancellation();
            raise(SIGINT);
            for (;;) pause();
        },
        testing::ExitedWithCode(kExitInterrupted), "");
}

TEST_F(CliCtrlcExit, AnInterruptAtTheEndOfARunStillEndsIt) {
    // The signal arrives just before the scope closes. If closing the scope dropped it, the
    // process would reach `_Exit(0)` and report success.
    EXPECT_EXIT(
        {
            {
                CtrlcScope scope;
                raise(SIGINT);
            }
            std::_Exit(0);
        },
        testing::ExitedWithCode(kExitInterrupted), "");
}

TEST_F(CliCtrlcExit, ARegisteredFileIsRemovedFirst) {
    const std::string path = testing::TempDir() + "rz-ctrlc-" + std::to_string(getpid()) + ".tmp";
    // The inner block puts both the creation of the file and its registration under one hold, and
    // the hold ends before the signal is raised.
    EXPECT_EXIT(
        {
            CtrlcScope scope;
            {
                CtrlcExitHold hold;
                close(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
                remove_on_ctrlc(path);
            }
            raise(SIGINT);
            for (;;) pause();
        },
        testing::ExitedWithCode(kExitInterrupted), "");
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(CliCtrlc, WatchAndScanTakeTheInterruptAndTheHostHandlerReturns) {
    struct sigaction host {}, seen {};
    host.sa_handler = remember_sigint;
    sigemptyset(&host.sa_mask);
    struct sigaction before {};
    // The handler found here is kept in `before` and put back on the last line of the test.
    ASSERT_EQ(sigaction(SIGINT, &host, &before), 0);
    {
        CtrlcScope watch;
        EXPECT_FALSE(watch_interrupted.load());
        // With a watch active the interrupt only sets `watch_interrupted` and the process lives
        // on, in contrast to the exit tests above.
        watch_active = true;
        raise(SIGINT);
        // The flag is set by another thread, so the test polls for it, up to about two seconds,
        // and does not expect it right after `raise`.
        for (int i = 0; i < 2000 && !watch_interrupted.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(watch_interrupted.load());
    }
    // A null new action only reads the current one. Leaving the scope must have put the host's
    // handler back by now.
    ASSERT_EQ(sigaction(SIGINT, nullptr, &seen), 0);
    EXPECT_EQ(seen.sa_handler, remember_sigint);
    {
        CtrlcScope scan;  // a new run starts clear
        // The first run left this flag set to true, so a leftover would show here and make the
        // next interrupt go to a watch that no longer exists.
        EXPECT_FALSE(watch_active.load());
        EXPECT_FALSE(watch_interrupted.load());
        CancellationToken token = std::make_shared<std::atomic<std::uint8_t>>(0);
        register_scan_cancellation(token);
        raise(SIGINT);
        for (int i = 0; i < 2000 && token->load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // A registered token takes the interrupt in place of the process: it goes from 0 to 1 and
        // the scan is expected to look at it.
        EXPECT_EQ(token->load(), 1);
        clear_scan_cancellation();
    }
    sigaction(SIGINT, &before, nullptr);
}

TEST(CliOutput, ClosedPipeIsQuietSuccess) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // With no reader left, writes to the pipe fail with EPIPE.
    close(fds[0]);
    struct sigaction ignore {}, before {};
    // By default SIGPIPE would kill the process before the write could return its error.
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &before);
    CommandOutput out(fds[1]);
    std::optional<std::int32_t> stop;
    // A line may wait in a buffer and reach the pipe only later, so the loop writes up to 10,000
    // lines, about 1 MB, until one reports the stop.
    for (int i = 0; i < 10'000 && !stop; ++i) stop = write_output_line(out, std::string(100, 'x'));
    // A reader that goes away, such as `head`, ends the command early but with the status of
    // success.
    EXPECT_EQ(stop, kExitOk);
    close(fds[1]);
    // The descriptor itself is closed now, which is a different error from a departed reader and
    // must be reported as a failure.
    CommandOutput closed(fds[1]);
    closed.write("x");
    EXPECT_EQ(finish_command_output(closed), RunStatus::failure(kExitFailure));
    sigaction(SIGPIPE, &before, nullptr);
}

}  // namespace
}  // namespace rz::cli
