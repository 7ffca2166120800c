"""The shell-command views of `re_zizavezozi.command`: words, redirects, commands, lines,
occurrences and predicates, with quoting and splicing checked against real shells."""

import copy
import shlex
import shutil
import subprocess

import pytest

import re_zizavezozi.command as command_module
from hypothesis import given, settings, strategies as st

from re_zizavezozi.command import Command, CommandLine, CommandLineQuery, Occurrence, Redirect, Word

BASH = shutil.which("bash")
SH = shutil.which("sh")

# Texts that a careless quoting would let a shell expand, split or run. Nothing here does
# harm when it does run: the marker shows up in the output instead.
HOSTILE = [
    "",
    "plain",
    "two words",
    "it's",
    "'",
    "''",
    '"',
    'say "hi"',
    "$HOME",
    "${PWD}",
    "$(echo PWNED)",
    "`echo PWNED`",
    "; echo PWNED",
    "a && echo PWNED",
    "| echo PWNED",
    "back\\slash",
    "trailing\\",
    "\\$x",
    "*",
    "?",
    "[ab]",
    "~",
    "~root",
    "{a,b}",
    "!!",
    "#comment",
    "-n",
    "--",
    "tab\there",
    "new\nline",
    "caf\u00e9 \u2603",
    "%s %d",
    "a=b",
    "'\"'\"'",
]


def shell_argv(shell, script, end="\0"):
    """The arguments a shell passes to printf for `script`, each printed before `end`."""
    out = subprocess.run([shell, "-c", script], capture_output=True, check=True, timeout=10).stdout
    return out.decode("utf-8").split(end)[:-1]


# ---- Word and Redirect -------------------------------------------------------------------


def test_word_defaults_repr_and_equality():
    w = Word("ls")
    assert (w.raw, w.value, w.span, w.expandable) == ("ls", None, None, False)
    assert repr(w) == "Word(raw='ls', value=None, span=None, expandable=False)"
    assert Word("ls", "ls", (0, 2)) != Word("ls", "ls", (1, 3))
    assert Word("ls", "ls", (5, 2)).span == (5, 2)
    assert Word("ls") != "ls"
    with pytest.raises(TypeError):
        Word("a") < Word("b")
    parsed = Command.parse("ls").words[0]
    assert parsed == Word(parsed.raw, parsed.value, parsed.span, parsed.expandable)
    assert hash(parsed) == hash(Word(parsed.raw, parsed.value, parsed.span, parsed.expandable))
    assert copy.copy(w) is w and copy.deepcopy(w) is w


def test_redirect_values():
    assert Redirect(">&", "1", 2).fd == 2
    assert Redirect(">", "f").fd is None
    assert Redirect(">", "f", -1).fd == -1
    assert Redirect(">", "f", True).fd == 1
    assert repr(Redirect(">&", "1", fd=2)) == "Redirect(op='>&', target='1', fd=2)"
    assert Command.parse("cmd 2>&1").redirects == (Redirect(">&", "1", 2),)


@pytest.mark.parametrize(
    "make, error, message",
    [
        (lambda: Word(1), TypeError, "argument 'raw': 'int' object is not an instance of 'str'"),
        (lambda: Word("a", 1), TypeError, "argument 'value': "),
        (lambda: Word("a", span=[1, 2]), TypeError, "argument 'span': "),
        (lambda: Word("a", span=(1, 2, 3)), ValueError, "expected tuple of length 2, but got tuple of length 3"),
        (lambda: Word("a", span=(-1, 2)), OverflowError, ""),
        (lambda: Word("a", expandable=None), TypeError, "argument 'expandable': "),
        (lambda: Word("a", expandable=1), TypeError, "argument 'expandable': "),
        (lambda: Word(), TypeError, "Word.__new__() missing 1 required positional argument: 'raw'"),
        (lambda: Word("a", bogus=1), TypeError, "Word.__new__() got an unexpected keyword argument 'bogus'"),
        (lambda: Redirect(">", 1), TypeError, "argument 'target': "),
        (lambda: Redirect(">", "f", 1.5), TypeError, "argument 'fd': "),
        (lambda: Redirect(">", "f", 2**63), OverflowError, ""),
        (lambda: Command("ls", "ls", "ls"), TypeError, "argument 'args': "),
        (lambda: Command("ls", "ls", [1]), TypeError, "argument 'args': "),
        (lambda: Command("ls", "ls", [], env=[["A", "1"]]), TypeError, "argument 'env': "),
        (lambda: Command("ls", "ls", [], env=[("A",)]), ValueError,
         "expected tuple of length 2, but got tuple of length 1"),
        (lambda: Command("ls", "ls", [], redirects=[">"]), TypeError, "argument 'redirects': "),
        (lambda: Command("ls", "ls", [], span=(1,)), ValueError, "expected tuple of length 2"),
        (lambda: CommandLine("x", "x"), TypeError, "argument 'parts': "),
        (lambda: CommandLine("x", [Command("x", "x", [])]), TypeError, "argument 'parts': "),
        (lambda: CommandLine("x", [(Command("x", "x", []), 1)]), TypeError, "argument 'parts': "),
        # A part of the wrong length is a conversion failure of `parts`, not a bare ValueError.
        (lambda: CommandLine("x", [(Command("x", "x", []), None, None)]), TypeError,
         "argument 'parts': expected tuple of length 2, but got tuple of length 3"),
        (lambda: CommandLine("x", [()]), TypeError,
         "argument 'parts': expected tuple of length 2, but got tuple of length 0"),
        (lambda: Occurrence("x", 0), TypeError, "argument 'line': "),
        (lambda: Occurrence(CommandLine.parse("x"), -1), OverflowError, ""),
        (lambda: CommandLineQuery(None), TypeError, "argument 'line': 'None' is not an instance of 'CommandLine'"),
    ],
)
def test_constructor_binding_errors(make, error, message):
    with pytest.raises(error) as err:
        make()
    assert str(err.value).startswith(message)


# ---- Command -----------------------------------------------------------------------------


def test_command_parse_picks_the_final_top_level_command():
    assert Command.parse("") is None
    assert Command.parse("a; b").executable == "b"
    assert Command.parse("ls $(pwd)").executable == "ls"


def test_constructed_command():
    c = Command("ls -l", "ls", ["-l"])
    assert (c.env, c.redirects, c.span, c.words, c.argv, str(c)) == ((), (), None, (), ("ls", "-l"), "ls -l")
    assert c == Command.parse("ls -l") and hash(c) == hash(Command.parse("ls -l"))
    assert repr(c) == "Command(raw='ls -l', executable='ls', args=('-l',), env=(), redirects=())"
    empty = Command("x", "", ["x"])
    assert (empty.argv, bool(empty), str(empty), empty.program, empty.runs("x")) == ((), False, "x", "", False)
    assert "-l" in Command.parse("ls -la") and "" in Command.parse("ls -la")
    with pytest.raises(TypeError, match="argument 'item'"):
        1 in c


def test_env_and_env_dict():
    c = Command.parse("A=1 A=2 cmd")
    assert c.env == (("A", "1"), ("A", "2"))
    assert c.env_dict == {"A": "2"}


def test_has_arg_and_matches():
    assert Command.parse("ls x").has_arg() is False
    assert Command.parse("ls").has_arg("[") is False
    with pytest.raises(Exception) as err:
        Command.parse("ls x").has_arg("[")
    assert type(err.value).__module__ == "re"
    assert Command.parse("git commit -m fix").has_arg("^-m$")
    assert Command.parse("git commit -m fix").matches(r"commit\s+-m")
    with pytest.raises(TypeError, match="argument 'patterns'"):
        Command.parse("ls x").has_arg(1)


@pytest.mark.parametrize(
    "text, argv, expected",
    [
        ("git status", (), False),
        ("git status", ("git",), True),
        ("git status", ("git", "status", "extra"), False),
        ("sudo git commit -m x", ("git", "commit"), True),
        ("git status", ("git", "commit"), False),
        ("timeout 5 nice -n 3 make", ("make",), True),
    ],
)
def test_runs(text, argv, expected):
    assert Command.parse(text).runs(*argv) is expected


@pytest.mark.parametrize(
    "text, prefix",
    [
        ("git push origin", "git push"),
        ("git --version", "git"),
        ("docker", "docker"),
        ("", None),
        ("git -C repo push", "git repo"),
        ("sudo npm install x", "npm install"),
        ("ls -la", "ls"),
    ],
)
def test_prefix(text, prefix):
    c = Command.parse(text) if text else Command("", "", [])
    assert c.prefix == prefix


@pytest.mark.parametrize(
    "text, program",
    [
        ("python -m pytest -q", "pytest"),
        ("python -m", "python"),
        ("uv run app", "app"),
        ("uv sync", "uv"),
        ("python3.12 -m x", "python3.12"),
    ],
)
def test_program(text, program):
    assert Command.parse(text).program == program


def test_unwrapped():
    ls = Command.parse("ls")
    assert ls.unwrapped is ls
    u = Command.parse("sudo ls -l").unwrapped
    assert (u.executable, u.args, u.raw) == ("ls", ("-l",), "sudo ls -l")
    assert u.words[0].raw == "ls"


def test_split_options():
    options, positionals = Command.parse("cmd -v -o out file -- -x").split_options(["-o"])
    assert [w.raw for w in options] == ["-v", "-o", "out"]
    assert [w.raw for w in positionals] == ["file", "-x"]
    options, positionals = Command.parse("cmd --name=v -").split_options([])
    assert ([w.raw for w in options], [w.raw for w in positionals]) == (["--name=v"], ["-"])
    with pytest.raises(TypeError, match="argument 'value_flags'"):
        Command.parse("cmd").split_options("-o")


def test_split_options_of_a_command_without_words_is_refused():
    with pytest.raises(ValueError, match="structural words"):
        Command("cmd -o x", "cmd", ["-o", "x"]).split_options(["-o"])
    assert Command("cmd", "cmd", []).split_options([]) == ((), ())


# ---- CommandLine -------------------------------------------------------------------------


def test_empty_line():
    line = CommandLine.parse("")
    assert (len(line), bool(line), line.head, line.primary, str(line)) == (0, False, None, None, "")
    assert line.parts == line.commands == line.prefixes == line.occurrences == ()
    assert "" in line


def test_parts_and_operators():
    line = CommandLine.parse("a && b | c")
    assert [op for _, op in line.parts] == ["&&", "|", None]
    assert [c.executable for c in line] == ["a", "b", "c"]
    assert [o.next_op for o in line.occurrences] == ["&&", "|", None]
    assert [o.prev_op for o in line.occurrences] == [None, "&&", "|"]
    assert [o.piped for o in line.occurrences] == [False, True, True]
    with pytest.raises(TypeError):
        Command.parse("a") in line
    rebuilt = CommandLine(line.raw, line.parts)
    assert rebuilt == line and hash(rebuilt) == hash(line)
    # A hand-built line keeps operators the parser never produces, on both sides of a part.
    a, b = line.commands[:2]
    odd = CommandLine("a & b", [(a, "&"), (b, "&&"), (b, "then")])
    assert [o.next_op for o in odd.occurrences] == ["&", "&&", "then"]
    assert [o.prev_op for o in odd.occurrences] == [None, "&", "&&"]


def test_all_nested_hand_built_line_has_no_head():
    nested = CommandLine.parse("x $(pwd)").commands[1]
    line = CommandLine("pwd", [(nested, None)])
    assert len(line) == 1 and line.head is None and line.primary is None


@pytest.mark.parametrize(
    "text, quoted",
    [("", "''"), ("src/a-b.c,d@e%f+g=h:i", "src/a-b.c,d@e%f+g=h:i"), ("a b", "'a b'"), ("it's", "'it'\\''s'")],
)
def test_quote(text, quoted):
    assert CommandLine.quote(text) == quoted


@pytest.mark.parametrize(
    "text, out", [('"', '"'), ("\"a'", "\"a'"), ("x", "x"), ('""', ""), ("'a b'", "a b"), ("\"'x'\"", "'x'")]
)
def test_dequote(text, out):
    assert CommandLine.dequote(text) == out


@settings(max_examples=300, deadline=None)
@given(st.text())
def test_quote_agrees_with_shlex(text):
    if "\x00" in text:
        return
    quoted = CommandLine.quote(text)
    assert shlex.split(quoted) == [text]
    if "'" not in text:
        assert quoted == shlex.quote(text)


@pytest.mark.skipif(not (BASH and SH), reason="needs bash and sh")
@pytest.mark.parametrize("shell", ["bash", "sh"])
def test_quote_reads_back_in_real_shells(shell):
    words = [t for t in HOSTILE]
    script = "printf '%s\\0' " + " ".join(CommandLine.quote(w) for w in words)
    assert shell_argv(shutil.which(shell), script) == words


def splice_cases():
    # (line, index of the part to replace) with the quote layers the part sits in.
    return [
        ("echo hi", 0),
        ("sh -c 'echo hi'", 1),
        ('sh -c "echo hi"', 1),
        ("bash -c 'echo hi' && true", 1),
    ]


@pytest.mark.skipif(not (BASH and SH), reason="needs bash and sh")
@pytest.mark.parametrize("shell", ["bash", "sh"])
@pytest.mark.parametrize("text, index", splice_cases())
def test_quote_for_and_splice_survive_the_layers(shell, text, index):
    line = CommandLine.parse(text)
    occ = line.occurrences[index]
    for word in HOSTILE:
        spelled = occ.quote_for(word)
        if spelled is None:
            continue
        assert occ.embeddable(spelled)
        # The format word must itself pass the layer: single quotes where they may stand.
        replacement = "printf '%s:::' " + spelled
        if not occ.embeddable(replacement):
            replacement = 'printf "%s:::" ' + spelled
        assert occ.embeddable(replacement)
        new_text = line.splice({index: replacement})
        assert shell_argv(shutil.which(shell), new_text, ":::") == [word], (text, word, new_text)


def test_embeddable_and_quote_for_rules():
    top = CommandLine.parse("echo hi").occurrences[0]
    assert top.quote_contexts == () and top.nesting == 0 and top.host is None
    for text in ["", "a b", "it's", '"']:
        assert top.embeddable(text)
    assert top.quote_for("safe-1") == "safe-1"
    assert top.quote_for("a b") == "'a b'"
    assert top.quote_for("") == "''"
    assert top.quote_for("it's") == '"it\'s"'
    single = CommandLine.parse("sh -c 'echo hi'").occurrences[1]
    assert single.quote_contexts == ("'",)
    assert not single.embeddable("it's")
    assert single.quote_for("a b") == '"a b"'
    double = CommandLine.parse('sh -c "echo hi"').occurrences[1]
    assert double.quote_contexts == ('"',)
    for text in ["$x", "`x`", '"', "a\\b"]:
        assert not double.embeddable(text)
    assert double.quote_for("a b") == "'a b'"
    assert single.host == CommandLine.parse("sh -c 'echo hi'").occurrences[0]
    with pytest.raises(TypeError, match="argument 'text'"):
        top.quote_for(1)


def test_splice_errors():
    two = CommandLine.parse("a; b")
    assert two.splice({}) == "a; b"
    assert two.splice({-1: "c"}) == "a; c"
    with pytest.raises(ValueError, match=r"^span \(0, 1\) at index 0 overlaps or precedes cursor 4$"):
        two.splice({-1: "c", 0: "d"})
    with pytest.raises(IndexError, match="^tuple index out of range$"):
        two.splice({2: "x"})
    nested = CommandLine.parse("x $(pwd)")
    with pytest.raises(ValueError, match="^command at index 1 has no span$"):
        nested.splice({1: "ls"})
    payload = CommandLine.parse("sh -c 'echo hi'")
    assert payload.splice({1: "echo bye"}) == "sh -c 'echo bye'"
    with pytest.raises(ValueError, match="^replacement at index 1, does not survive its enclosing quote layers$"):
        payload.splice({1: "echo 'bye'"})
    with pytest.raises(TypeError):
        two.splice({"0": "x"})
    with pytest.raises(TypeError):
        two.splice({0: 1})
    with pytest.raises(OverflowError):
        two.splice({2**64: "x"})


@pytest.mark.parametrize(
    "span, message",
    [
        ((0, 99), r"reaches past the end of the line"),
        ((5, 2), r"ends before it starts"),
        ((1, 2), r"does not fall on character boundaries"),
    ],
)
def test_splice_of_hand_built_spans_is_refused(span, message):
    line = CommandLine("\u00e9t\u00e9", [(Command("x", "x", [], span=span), None)])
    with pytest.raises(ValueError, match=message):
        line.splice({0: "y"})


def test_rewrite_occurrences():
    line = CommandLine.parse("a && b")
    assert line.rewrite_occurrences(lambda o: None) is None
    assert line.rewrite_occurrences(lambda o: "c" if o.index == 1 else None) == "a && c"
    with pytest.raises(TypeError):
        line.rewrite_occurrences(lambda o: 1)
    host_and_payload = CommandLine.parse("sh -c 'echo hi'")
    with pytest.raises(ValueError, match="overlaps or precedes cursor"):
        host_and_payload.rewrite_occurrences(lambda o: "true")


# ---- Occurrence and CommandLineQuery -----------------------------------------------------


def test_occurrence_identity_and_hand_built_index():
    a = Occurrence(CommandLine.parse("a; b"), 1)
    b = Occurrence(CommandLine.parse("a; b"), 1)
    assert a == b and hash(a) == hash(b)
    assert a.line == CommandLine.parse("a; b") and a.line is not a.line
    far = Occurrence(CommandLine.parse("a"), 5)
    assert far.index == 5
    for read in (lambda: far.command, lambda: far.next_op, lambda: far.host, lambda: far.quote_for("x")):
        with pytest.raises(IndexError, match="occurrence index 5 is past the 1 parts"):
            read()


def test_query_predicates():
    empty = CommandLine.parse("").q
    calls = []
    assert not empty.runs("x") and not empty.any_command(calls.append) and calls == []
    assert not empty.uses_redirect() and not empty.contains_token("x") and not empty.has_subcommand("x")
    q = CommandLine.parse("make build && git push origin").q
    assert q.runs("git", "push") and not q.runs("make") and not q.runs()
    assert q.contains_token("git") and not q.has_subcommand("git") and q.has_subcommand("origin")
    assert CommandLine.parse("a | b").q.uses_redirect()
    assert CommandLine.parse("a > f").q.uses_redirect()
    assert not CommandLine.parse("a && b").q.uses_redirect()
    nested = CommandLine.parse("echo $(whoami --all)").q
    assert nested.contains_token("whoami") and nested.has_subcommand("--all") and not nested.runs("whoami")
    seen = []
    assert q.any_command(lambda c: seen.append(c.executable) or 1) and seen == ["make"]
    assert q == CommandLine.parse("make build && git push origin").q
    assert hash(q) == hash(CommandLine.parse("make build && git push origin").q)
    with pytest.raises(TypeError, match="argument 'argv'"):
        q.runs(1)


def test_match_args_bind_in_field_order():
    match Word("ls", "ls", (0, 2), False):
        case Word(raw, value, span, expandable):
            assert (raw, value, span, expandable) == ("ls", "ls", (0, 2), False)
    match Redirect(">", "f", 1):
        case Redirect(op, target, fd):
            assert (op, target, fd) == (">", "f", 1)
    assert Command.__match_args__ == ("raw", "executable", "args", "env", "redirects")
    assert CommandLine.__match_args__ == ("raw", "parts")
    assert Occurrence.__match_args__ == ("line", "index")
    assert CommandLineQuery.__match_args__ == ("line",)


def test_parse_command_line_is_cached():
    assert command_module.parse_command_line("ls -l") is command_module.parse_command_line("ls -l")
    assert command_module.parse_command_line("ls -l") == CommandLine.parse("ls -l")
