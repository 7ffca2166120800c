"""The discovery module functions over real trees, checked against `os.walk`."""

import os
import pathlib

import pytest

import re_zizavezozi._native as native


def _is_text(name: bytes) -> bool:
    try:
        name.decode("utf-8")
    except UnicodeDecodeError:
        return False
    return True


def walk_oracle(root: pathlib.Path) -> list[bytes]:
    """Every non-directory entry named like a transcript, never through a link, by path bytes."""
    found = []
    for dirpath, dirnames, filenames in os.walk(os.fsencode(root), followlinks=False):
        # os.walk counts a link to a directory among the directories; it is an entry all the same.
        links = [d for d in dirnames if os.path.islink(os.path.join(dirpath, d))]
        for name in filenames + links:
            if len(name) >= 6 and name.endswith(b".jsonl") and _is_text(name):
                found.append(os.path.join(dirpath, name))
    return sorted(found)


def as_bytes(paths) -> list[bytes]:
    assert all(isinstance(p, pathlib.Path) for p in paths)
    return [os.fsencode(p) for p in paths]


@pytest.fixture
def tree(tmp_path):
    """A projects root with links, a dangling link, odd names and an unreadable directory."""
    root = tmp_path / "projects"
    (root / "p1" / "sub" / "deep").mkdir(parents=True)
    (root / "p2").mkdir()
    (root / "p1" / "a.jsonl").write_text("{}\n")
    (root / "p1" / "b.txt").write_text("")
    (root / "p1" / ".jsonl").write_text("")
    (root / "p1" / "x.json").write_text("")
    (root / "p1" / "sub" / "deep" / "c.jsonl").write_text("")
    (root / "p2" / "agent-x.jsonl").write_text("")
    (root / "p2" / "link.jsonl").symlink_to(root / "p1" / "a.jsonl")
    (root / "p2" / "dangling.jsonl").symlink_to(root / "gone.jsonl")
    (root / "p2" / "dirlink").symlink_to(root / "p1", target_is_directory=True)
    odd_dir = os.path.join(os.fsencode(root), b"\xff-dir")
    os.mkdir(odd_dir)
    open(os.path.join(odd_dir, b"d.jsonl"), "w").close()
    open(os.path.join(os.fsencode(root), b"\xfe.jsonl"), "w").close()
    locked = root / "locked"
    locked.mkdir()
    (locked / "e.jsonl").write_text("")
    locked.chmod(0)
    yield root
    locked.chmod(0o700)


def test_find_transcripts_matches_os_walk(tree):
    got = native.discovery_find_transcripts(tree)
    expected = walk_oracle(tree)
    assert as_bytes(got) == expected
    names = {p.name for p in got}
    assert {".jsonl", "dangling.jsonl", "link.jsonl", "d.jsonl"} <= names
    assert "c.jsonl" in names and "x.json" not in names
    # Links are entries, never walked into.
    assert not any("dirlink" in p.parts for p in got)
    # str, bytes and os.PathLike roots are one and the same.
    assert native.discovery_find_transcripts(str(tree)) == got
    assert native.discovery_find_transcripts(os.fsencode(tree)) == got


def test_find_in_skips_dangling_links_and_filters(tree):
    got = native.discovery_find_in(tree)
    paths = [os.fsencode(p) for p, _ in got]
    expected = [p for p in walk_oracle(tree) if os.path.exists(p)]
    assert paths == expected
    for path, mtime in got:
        assert isinstance(mtime, float)
        assert mtime == pytest.approx(os.stat(path).st_mtime, abs=1e-6)
    named = native.discovery_find_in(tree, name_contains="agent")
    assert [p.name for p, _ in named] == ["agent-x.jsonl"]
    # The fragment is tested against the file name only, byte for byte.
    assert native.discovery_find_in(tree, name_contains="p1") == []
    assert native.discovery_find_in(tree, name_contains="AGENT") == []
    assert native.discovery_find_in(tree, name_contains="") == got


def test_find_in_limit_takes_the_first_paths_not_the_newest(tmp_path):
    for i, name in enumerate(["e", "d", "c", "b", "a"]):
        f = tmp_path / f"{name}.jsonl"
        f.write_text("")
        os.utime(f, (1000 + i, 1000 + i))
    got = native.discovery_find_in(tmp_path, limit=2)
    assert [p.name for p, _ in got] == ["a.jsonl", "b.jsonl"]
    assert native.discovery_find_in(tmp_path, limit=0) == []
    assert len(native.discovery_find_in(tmp_path, limit=99)) == 5


def test_find_in_known_mtimes(tmp_path):
    a, b = tmp_path / "a.jsonl", tmp_path / "b.jsonl"
    for f in (a, b):
        f.write_text("")
        os.utime(f, (2000, 2000))
    known = {str(a): 2000.0, str(b): 1999}  # ints are taken as floats
    assert [p for p, _ in native.discovery_find_in(tmp_path, known_mtimes=known)] == [b]
    os.utime(a, (2001, 2001))
    assert [p for p, _ in native.discovery_find_in(tmp_path, known_mtimes=known)] == [a, b]
    # A key no path text can equal is harmless.
    assert len(native.discovery_find_in(tmp_path, known_mtimes={"\udcff": 1.0})) == 2


def test_find_transcript_newest_copy_as_canonical_path(tmp_path):
    root = tmp_path / "root"
    for project, when in (("p1", 5000), ("p2", 6000), ("p3", 4000)):
        (root / project).mkdir(parents=True)
        f = root / project / "sess.jsonl"
        f.write_text("")
        os.utime(f, (when, when))
    (root / "p2" / "other.jsonl").write_text("")
    link = tmp_path / "via-link"
    link.symlink_to(root, target_is_directory=True)
    found = native.discovery_find_transcript(link, "sess")
    assert isinstance(found, pathlib.Path)
    assert found == (root / "p2" / "sess.jsonl").resolve()
    assert native.discovery_find_transcript(root, "missing") is None
    assert native.discovery_find_transcript(tmp_path / "nowhere", "sess") is None


def test_find_transcript_tie_keeps_the_first_met(tmp_path):
    for project in ("p1", "p2"):
        (tmp_path / project).mkdir()
        f = tmp_path / project / "s.jsonl"
        f.write_text("")
        os.utime(f, (7000, 7000))
    # The walk meets files in directory-listing order, as os.walk does.
    listing_order = []
    for dirpath, _, filenames in os.walk(tmp_path):
        listing_order += [os.path.join(dirpath, n) for n in filenames]
    assert str(native.discovery_find_transcript(tmp_path, "s")) == os.path.realpath(listing_order[0])


def test_missing_places_give_empty_results(tmp_path):
    missing = tmp_path / "nowhere"
    assert native.discovery_find_transcripts(missing) == []
    assert native.discovery_find_in(missing) == []
    assert native.discovery_subagent_paths(missing / "s.jsonl") == []
    assert native.discovery_subagent_transcripts(missing / "s.jsonl") == {}


def test_subagent_paths_and_transcripts(tmp_path):
    session = tmp_path / "s1.jsonl"
    session.write_text("")
    agents = tmp_path / "s1" / "subagents"
    agents.mkdir(parents=True)
    for name in ("agent-a.jsonl", "notes.jsonl", "._agent-a.jsonl", "agent-a.txt", "agent-.jsonl"):
        (agents / name).write_text("")
    (agents / "agent-dir.jsonl").mkdir()  # any kind of entry counts
    paths = native.discovery_subagent_paths(session)
    assert [p.name for p in paths] == ["agent-.jsonl", "agent-a.jsonl", "agent-dir.jsonl", "notes.jsonl"]
    assert all(p.parent == agents for p in paths)
    assert native.discovery_subagent_transcripts(str(session)) == {
        "": agents / "agent-.jsonl", "a": agents / "agent-a.jsonl", "dir": agents / "agent-dir.jsonl",
        "notes": agents / "notes.jsonl"}
    # Not recursive, and a transcript without a sub-agent directory has none.
    (agents / "nested").mkdir()
    (agents / "nested" / "agent-z.jsonl").write_text("")
    assert len(native.discovery_subagent_paths(session)) == 4
    assert native.discovery_subagent_paths(tmp_path / "other.jsonl") == []


@pytest.mark.parametrize("path, expected", [
    ("x/agent-1.jsonl", True),
    ("agent-1.jsonl", True),
    (pathlib.Path("/a/b/agent-abc.jsonl"), True),
    ("agent-1.json", False),
    ("xagent-1.jsonl", False),
    ("agent.jsonl", False),
    ("x/agent-1.jsonl.bak", False),
    ("..", False),
    ("", False),
])
def test_is_subagent_path(path, expected):
    assert native.discovery_is_subagent_path(path) is expected


@pytest.mark.parametrize("call, error, fragment", [
    (lambda: native.discovery_find_transcripts(5), TypeError, "argument 'root'"),
    (lambda: native.discovery_find_transcript(".", b"s"), TypeError, "argument 'session_id'"),
    (lambda: native.discovery_find_in(None), TypeError, "argument 'directory'"),
    (lambda: native.discovery_find_in(".", name_contains=b"x"), TypeError, "argument 'name_contains'"),
    (lambda: native.discovery_find_in(".", limit="2"), TypeError, "argument 'limit'"),
    (lambda: native.discovery_find_in(".", limit=1.0), TypeError, "argument 'limit'"),
    (lambda: native.discovery_find_in(".", limit=-1), OverflowError, "negative"),
    (lambda: native.discovery_find_in(".", known_mtimes=[]), TypeError, "argument 'known_mtimes'"),
    (lambda: native.discovery_find_in(".", known_mtimes={1: 1.0}), TypeError, "argument 'known_mtimes'"),
    (lambda: native.discovery_find_in(".", known_mtimes={"a": "x"}), TypeError, "argument 'known_mtimes'"),
    (lambda: native.discovery_subagent_paths(["x"]), TypeError, "argument 'path'"),
    (lambda: native.discovery_is_subagent_path("a\0b"), ValueError, "embedded null byte"),
])
def test_argument_errors(call, error, fragment):
    with pytest.raises(error, match=fragment):
        call()


def test_signatures():
    assert native.discovery_find_in.__text_signature__ == "(directory, name_contains=None, limit=None, known_mtimes=None)"
    assert native.discovery_find_transcript.__text_signature__ == "(root, session_id)"
    for name in ("discovery_find_transcripts", "discovery_subagent_paths", "discovery_subagent_transcripts",
                 "discovery_is_subagent_path"):
        assert getattr(native, name).__doc__ is None
