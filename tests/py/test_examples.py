"""Checks that the sample projects root and Codex sessions tree under examples/ have the
shape the raw readers expect, using only Python's json module, and that the benchmark
corpus generator writes the same shapes."""

import datetime
import json
import pathlib
import re
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
EXAMPLES = ROOT / "examples"
PROJECTS = EXAMPLES / "projects"
CODEX = EXAMPLES / "codex" / "sessions"

UUID = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\Z")
UUID7 = re.compile(r"[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-7[0-9a-fA-F]{3}-[89abAB][0-9a-fA-F]{3}-[0-9a-fA-F]{12}\Z")
RFC3339 = re.compile(r"\d{4}-\d{2}-\d{2}[Tt ]\d{2}:\d{2}:\d{2}(\.\d+)?([Zz]|[+-]\d{2}:[0-5]\d)\Z")
ROLLOUT_NAME = re.compile(r"rollout-(\d{4})-(\d{2})-(\d{2})T\d{2}-\d{2}-\d{2}-(.{36})\.jsonl\Z")
ENVELOPE_TYPES = {"user", "assistant", "system", "attachment"}
CODEX_TYPES = {"event_msg", "compacted", "world_state", "session_meta", "turn_context", "response_item",
               "inter_agent_communication_metadata"}
USAGE_COUNTS = ("input_tokens", "output_tokens", "cache_read_input_tokens", "cache_creation_input_tokens")


def read_jsonl(path: pathlib.Path) -> list[dict]:
    rows = []
    for number, line in enumerate(path.read_bytes().split(b"\n")):
        if not line.strip():
            continue
        value = json.loads(line.decode("utf-8"))
        assert isinstance(value, dict), f"{path}:{number} is not an object"
        rows.append(value)
    return rows


def is_int(value) -> bool:
    return isinstance(value, int) and not isinstance(value, bool)


def check_timestamp(text) -> None:
    assert isinstance(text, str) and RFC3339.match(text), text
    datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))


def check_torvane_entry(entry: dict, tool_ids: set[str]) -> None:
    kind = entry["type"]
    assert isinstance(kind, str)
    if kind == "mode":
        assert isinstance(entry["sessionId"], str) and isinstance(entry["mode"], str)
        return
    if kind == "permission-mode":
        assert isinstance(entry["sessionId"], str) and isinstance(entry["permissionMode"], str)
        return
    if kind not in ENVELOPE_TYPES:
        return  # an other entry: kept whole, nothing required
    assert UUID.match(entry["uuid"]), entry["uuid"]
    assert UUID.match(entry["sessionId"])
    check_timestamp(entry["timestamp"])
    assert entry.get("parentUuid") is None or UUID.match(entry["parentUuid"])
    if kind == "system":
        assert isinstance(entry["subtype"], str)
    elif kind == "attachment":
        assert isinstance(entry["attachment"], dict) and isinstance(entry["attachment"]["type"], str)
    elif kind == "assistant":
        message = entry["message"]
        assert isinstance(message["model"], str)
        assert isinstance(message["content"], list)
        for block in message["content"]:
            assert isinstance(block["type"], str)
            if block["type"] == "text":
                assert isinstance(block["text"], str)
            elif block["type"] == "thinking":
                assert isinstance(block["thinking"], str)
            elif block["type"] == "tool_use":
                assert isinstance(block["id"], str) and isinstance(block["name"], str) and "input" in block
                tool_ids.add(block["id"])
        usage = message.get("usage")
        if usage:
            for key in USAGE_COUNTS:
                assert is_int(usage[key]), key
            if "cache_creation" in usage:
                assert is_int(usage["cache_creation"]["ephemeral_5m_input_tokens"])
                assert is_int(usage["cache_creation"]["ephemeral_1h_input_tokens"])
    else:
        content = entry["message"]["content"]
        assert isinstance(content, (str, list))
        for block in content if isinstance(content, list) else ():
            if block.get("type") == "tool_result":
                assert block["tool_use_id"] in tool_ids, "tool result answers an earlier tool use"
                assert isinstance(block["content"], (str, list))


def check_torvane_file(path: pathlib.Path) -> list[dict]:
    rows = read_jsonl(path)
    assert rows
    tool_ids: set[str] = set()
    uuids = set()
    for entry in rows:
        check_torvane_entry(entry, tool_ids)
        if entry["type"] in ENVELOPE_TYPES:
            assert entry["uuid"] not in uuids
            parent = entry.get("parentUuid")
            assert parent is None or parent in uuids, "parent precedes its child"
            uuids.add(entry["uuid"])
    return rows


def check_rollout_file(path: pathlib.Path) -> list[dict]:
    match = ROLLOUT_NAME.match(path.name)
    assert match, path.name
    year, month, day, session_id = match.groups()
    assert UUID7.match(session_id)
    assert path.parent.parts[-3:] == (year, month, day)
    rows = read_jsonl(path)
    assert rows[0]["type"] == "session_meta" and rows[0]["payload"]["id"] == session_id
    for row in rows:
        assert row["type"] in CODEX_TYPES
        check_timestamp(row["timestamp"])
        assert isinstance(row["payload"], dict)
    return rows


def session_files(root: pathlib.Path) -> list[pathlib.Path]:
    return sorted(p for p in root.glob("*/*.jsonl"))


def subagent_files(root: pathlib.Path) -> list[pathlib.Path]:
    return sorted(root.glob("*/*/subagents/*.jsonl"))


def test_examples_layout():
    projects = sorted(p.name for p in PROJECTS.iterdir() if p.is_dir())
    assert len(projects) >= 2
    assert all(name.startswith("-") and "/" not in name and "." not in name for name in projects)
    assert len(session_files(PROJECTS)) >= 4
    assert subagent_files(PROJECTS)
    assert len(list(CODEX.rglob("rollout-*.jsonl"))) == 1
    assert (EXAMPLES / "README.md").is_file()
    for path in EXAMPLES.rglob("*.jsonl"):
        assert path.stat().st_size < 24 * 1024, f"{path} stays a small example"


@pytest.mark.parametrize("path", session_files(PROJECTS), ids=lambda p: p.name)
def test_session_transcript(path):
    rows = check_torvane_file(path)
    for entry in rows:
        if "sessionId" in entry:
            assert entry["sessionId"] == path.stem, "a session file is named after its session id"
        assert entry.get("isSidechain") in (None, False)
        if entry["type"] in ENVELOPE_TYPES:
            assert entry["cwd"].replace("/", "-").replace(".", "-") == path.parent.name


@pytest.mark.parametrize("path", subagent_files(PROJECTS), ids=lambda p: p.name)
def test_subagent_transcript(path):
    assert path.name.startswith("agent-")
    session_dir = path.parent.parent
    assert (session_dir.parent / (session_dir.name + ".jsonl")).is_file(), "belongs to a session beside it"
    for entry in check_torvane_file(path):
        assert entry["isSidechain"] is True
        assert entry["sessionId"] == session_dir.name
        assert entry["agentId"] == path.stem.removeprefix("agent-")


def test_entry_mix_covers_the_readers():
    types, subtypes, attachments, tools, results = set(), set(), set(), set(), 0
    for path in PROJECTS.rglob("*.jsonl"):
        for entry in read_jsonl(path):
            types.add(entry["type"])
            subtypes.add(entry.get("subtype"))
            attachments.add((entry.get("attachment") or {}).get("type"))
            content = (entry.get("message") or {}).get("content")
            for block in content if isinstance(content, list) else ():
                tools.add(block.get("name"))
                results += "toolUseResult" in entry and block.get("type") == "tool_result"
    assert {"user", "assistant", "system", "attachment", "mode", "permission-mode"} <= types
    assert types - {"user", "assistant", "system", "attachment", "mode", "permission-mode"}, "an other entry"
    assert {"turn_duration", "stop_hook_summary", "compact_boundary"} <= subtypes
    assert {"hook_success", "queued_command"} <= attachments
    assert {"Bash", "Read", "Edit", "Write", "Grep", "Task"} <= tools
    assert results >= 10


def test_codex_rollout():
    (path,) = CODEX.rglob("rollout-*.jsonl")
    rows = check_rollout_file(path)
    kinds = {(r["type"], r["payload"].get("type")) for r in rows}
    assert ("response_item", "function_call") in kinds and ("response_item", "function_call_output") in kinds
    assert ("event_msg", "token_count") in kinds and ("turn_context", None) in kinds
    for row in rows:
        if row["payload"].get("type") == "function_call":
            json.loads(row["payload"]["arguments"])


def test_corpus_generator_writes_valid_shapes(tmp_path):
    out = tmp_path / "corpus"
    subprocess.run([sys.executable, str(ROOT / "bench" / "gen_corpus.py"), "--out", str(out), "--projects", "3",
                    "--sessions", "12", "--total-mb", "2", "--codex-share", "0.25", "--seed", "7", "--quiet"],
                   check=True)
    sessions = session_files(out / "projects")
    rollouts = list((out / "codex" / "sessions").rglob("rollout-*.jsonl"))
    assert sessions and rollouts
    for path in sessions + subagent_files(out / "projects"):
        check_torvane_file(path)
    for path in rollouts:
        check_rollout_file(path)
    total = sum(p.stat().st_size for p in out.rglob("*.jsonl"))
    assert 1.5e6 < total < 3e6


def test_corpus_generator_caps_each_file(tmp_path):
    """Sessions over the cap come out as more sessions, none of them over it."""
    out = tmp_path / "corpus"
    cap = 0.25 * (1 << 20)
    subprocess.run([sys.executable, str(ROOT / "bench" / "gen_corpus.py"), "--out", str(out), "--projects", "2",
                    "--sessions", "4", "--total-mb", "2", "--codex-share", "0.25", "--subagent-share", "0.5",
                    "--max-session-mb", "0.25", "--seed", "7", "--quiet"], check=True)
    files = list(out.rglob("*.jsonl"))
    assert all(0 < p.stat().st_size <= cap for p in files)
    assert len(session_files(out / "projects")) + len(list((out / "codex").rglob("*.jsonl"))) > 4
    for path in session_files(out / "projects") + subagent_files(out / "projects"):
        check_torvane_file(path)
    for path in (out / "codex" / "sessions").rglob("rollout-*.jsonl"):
        check_rollout_file(path)
    total = sum(p.stat().st_size for p in files)
    assert 1.5e6 < total < 3e6
