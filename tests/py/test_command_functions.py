"""`command_parse` and `command_prefixes`: the shell-command analysis as plain data."""

import pytest

import re_zizavezozi._native as native
from re_zizavezozi.command import CommandLine


def test_parse_of_a_chain():
    got = native.command_parse("git commit -m x && ls -la | head")
    assert list(got) == ["raw", "parts", "prefixes"]
    assert got["raw"] == "git commit -m x && ls -la | head"
    assert [p["op"] for p in got["parts"]] == ["&&", "|", None]
    assert got["prefixes"] == ["git commit", "ls", "head"]
    first = got["parts"][0]
    assert list(first) == ["op", "command"]
    assert list(first["command"]) == ["raw", "executable", "args", "env", "redirects", "program",
                                      "unwrapped_argv", "prefix"]
    assert first["command"]["executable"] == "git"
    assert first["command"]["args"] == ["commit", "-m", "x"]
    assert first["command"]["prefix"] == "git commit"


def test_parse_program_env_redirects_and_unwrapping():
    part = native.command_parse("FOO=1 BAR=two python3 -m pytest -q > out.txt 2>&1")["parts"][0]["command"]
    assert part["executable"] == "python3"
    assert part["program"] == "pytest"
    assert part["env"] == [["FOO", "1"], ["BAR", "two"]]
    assert part["redirects"][0] == {"op": ">", "target": "out.txt", "fd": None}
    assert [r["fd"] for r in part["redirects"]] == [None, 2]
    wrapped = native.command_parse("sudo env X=1 timeout 5 uv run pytest")["parts"][0]["command"]
    assert wrapped["unwrapped_argv"][:3] == ["uv", "run", "pytest"]
    assert wrapped["program"] == "sudo"
    assert wrapped["prefix"] == "uv run"


def test_parse_agrees_with_the_command_views():
    # The plain-data and view paths read one parser.
    for text in ["ls -la", "cd /x && make -j3 || echo failed", "echo $(date) > f", "a | b | c", ""]:
        plain = native.command_parse(text)
        line = CommandLine.parse(text)
        assert plain["raw"] == line.raw
        assert [p["command"]["executable"] for p in plain["parts"]] == [c.executable for c in line.commands]
        assert plain["prefixes"] == native.command_prefixes([text])[0]


def test_parse_of_text_bash_refuses_gives_what_it_recovers():
    got = native.command_parse("echo 'unterminated")
    assert got["raw"] == "echo 'unterminated"
    assert isinstance(got["parts"], list)


def test_prefixes_keep_input_order():
    assert native.command_prefixes([]) == []
    assert native.command_prefixes(["ls", "git push origin"]) == [["ls"], ["git push"]]
    texts = [f"git {verb} x; npm {verb}" if i % 2 else f"ls {i}" for i, verb in enumerate(["a", "b", "c"] * 200)]
    got = native.command_prefixes(tuple(texts))
    assert got == [native.command_parse(t)["prefixes"] for t in texts]


@pytest.mark.parametrize("call, fragment", [
    (lambda: native.command_parse(b"ls"), "argument 'command'"),
    (lambda: native.command_prefixes("ls"), "argument 'commands'"),
    (lambda: native.command_prefixes(["ls", 3]), "argument 'commands'"),
    (lambda: native.command_prefixes(5), "argument 'commands'"),
])
def test_argument_errors(call, fragment):
    with pytest.raises(TypeError, match=fragment):
        call()


def test_signatures():
    assert native.command_parse.__text_signature__ == "(command)"
    assert native.command_prefixes.__text_signature__ == "(commands)"
