"""The Codex module functions over real sessions trees and rollout files."""

import json
import pathlib

import pytest

import re_zizavezozi._native as native

TS = "2025-01-01T00:00:00.900Z"
EPOCH = 1735689600


def uuid7(n: int) -> str:
    return f"0190a1b2-c3d4-7e5f-8a6b-{n:012x}"


def line(kind, payload, ts=TS):
    return json.dumps({"timestamp": ts, "type": kind, "payload": payload})


def head(session, **fields):
    return line("session_meta", {"id": session, **fields})


def write_rollout(root, day, stamp, session, lines, suffix=".jsonl"):
    directory = root / day
    directory.mkdir(parents=True, exist_ok=True)
    path = directory / f"rollout-{stamp}-{session}{suffix}"
    path.write_text("".join(x + "\n" for x in lines))
    return path


def test_discover_lists_rollouts_newest_first(tmp_path):
    older = write_rollout(tmp_path, "2025/01/01", "2025-01-01T10-00-00", uuid7(1), [head(uuid7(1))])
    newer = write_rollout(tmp_path, "2025/01/02", "2025-01-02T09-00-00", uuid7(2), [head(uuid7(2))])
    packed = write_rollout(tmp_path, "2025/01/01", "2025-01-01T11-00-00", uuid7(3), [], suffix=".jsonl.zst")
    for name in ("rollout-2025-02-30T10-00-00-" + uuid7(4) + ".jsonl",  # no such date
                 "rollout-2025-01-01T10-00-00-0190a1b2-c3d4-4e5f-8a6b-000000000005.jsonl",  # version 4
                 "rollout-2025-01-01T10-00-00-" + uuid7(6) + ".json",
                 "notes.jsonl"):
        (tmp_path / "2025/01/01" / name).write_text("")
    got = native.codex_discover(tmp_path)
    assert got == [(newer, uuid7(2), False), (packed, uuid7(3), True), (older, uuid7(1), False)]
    assert all(isinstance(p, pathlib.Path) for p, _, _ in got)
    assert native.codex_discover(str(tmp_path)) == got


def test_discover_of_empty_or_missing_root(tmp_path):
    assert native.codex_discover(tmp_path) == []
    assert native.codex_discover(tmp_path / "missing") == []


def test_default_root_is_under_home(tmp_path, monkeypatch):
    sessions = tmp_path / ".codex" / "sessions"
    path = write_rollout(sessions, "d", "2025-01-01T10-00-00", uuid7(1), [head(uuid7(1))])
    monkeypatch.setenv("HOME", str(tmp_path))
    assert native.codex_discover() == [(path, uuid7(1), False)]
    assert native.codex_resolve(uuid7(1)) == path.resolve()
    assert native.codex_children_of(uuid7(9)) == []


def test_resolve_gives_the_canonical_path(tmp_path):
    real = tmp_path / "real"
    a = write_rollout(real, "d1", "2025-01-01T10-00-00", uuid7(1), [head(uuid7(1))])
    b = write_rollout(real, "d2", "2025-01-03T10-00-00", uuid7(1), [head(uuid7(1))])
    write_rollout(real, "d3", "2025-01-04T10-00-00", uuid7(1), [], suffix=".jsonl.zst")
    link = tmp_path / "link"
    link.symlink_to(real, target_is_directory=True)
    # The newest uncompressed rollout of the id, links resolved.
    assert native.codex_resolve(uuid7(1), link) == b.resolve()
    assert native.codex_resolve(uuid7(1), root=str(real)) == b
    assert a != b
    assert native.codex_resolve(uuid7(7), real) is None


def test_children_of(tmp_path):
    parent = uuid7(1)
    write_rollout(tmp_path, "d", "2025-01-01T10-00-00", parent, [head(parent, parent_thread_id=parent)])
    child = write_rollout(tmp_path, "d", "2025-01-01T11-00-00", uuid7(2), [head(uuid7(2), parent_thread_id=parent)])
    write_rollout(tmp_path, "d", "2025-01-01T12-00-00", uuid7(3), [head(uuid7(3), parent_thread_id=uuid7(9))])
    write_rollout(tmp_path, "d", "2025-01-01T13-00-00", uuid7(4), [head(uuid7(4), parent_thread_id=parent)],
                  suffix=".jsonl.zst")
    # Its own rollout never counts, compressed ones are not opened.
    assert native.codex_children_of(parent, str(tmp_path)) == [(child, uuid7(2), False)]
    assert native.codex_children_of(uuid7(5), root=str(tmp_path)) == []
    with pytest.raises(TypeError, match="argument 'root'"):
        native.codex_children_of(parent, tmp_path)


def test_session_info_of_an_open_turn(tmp_path):
    session = uuid7(1)
    path = write_rollout(tmp_path, "d", "2025-01-01T10-00-00", session, [
        head(session, session_id="S", parent_thread_id="P", cwd="/w", originator="cli", cli_version="1.2",
             model_provider="acme"),
        line("event_msg", {"type": "task_started", "turn_id": "t1"}),
        line("response_item", {"type": "function_call", "name": "shell", "arguments": "{}", "call_id": "c1"}),
        line("response_item", {"type": "function_call", "name": "wait", "arguments": "{}", "call_id": "c2"}),
        line("response_item", {"type": "function_call_output", "call_id": "c2", "output": "done"}),
        line("event_msg", {"type": "token_count", "info": {
            "total_token_usage": {"input_tokens": 10, "cached_input_tokens": 2, "output_tokens": 5,
                                  "total_tokens": 15},
            "model_context_window": 1000}}, ts="2025-01-01T00:00:01.100Z"),
        "not json",
    ])
    info = native.codex_session_info(str(path))
    assert list(info) == ["identity", "lifecycle", "pending", "last_event_epoch", "usage"]
    assert info["identity"] == {"rollout_thread_id": session, "session_id": "S", "parent_thread_id": "P",
                                "forked_from_id": None, "cwd": "/w", "originator": "cli", "cli_version": "1.2",
                                "model_provider": "acme"}
    assert list(info["identity"]) == ["rollout_thread_id", "session_id", "parent_thread_id", "forked_from_id",
                                      "cwd", "originator", "cli_version", "model_provider"]
    assert info["lifecycle"] == {"state": "open", "turn_id": "t1"}
    assert info["pending"] == [{"tool_use_id": "c1", "name": "shell", "kind": "mid_tool"}]
    assert info["last_event_epoch"] == EPOCH + 1
    assert info["usage"] == {"input_tokens": 10, "cached_input_tokens": 2, "output_tokens": 5,
                             "reasoning_output_tokens": None, "total_tokens": 15, "model_context_window": 1000,
                             "token_count_events": 1}
    assert list(info["usage"])[-1] == "token_count_events"


def test_session_info_of_a_completed_and_an_empty_rollout(tmp_path):
    done = tmp_path / "done.jsonl"
    done.write_text("\n".join([
        line("event_msg", {"type": "task_started", "turn_id": "t1"}),
        line("event_msg", {"type": "token_count", "info": None}),
        line("event_msg", {"type": "task_complete", "turn_id": "t1"}),
    ]))
    info = native.codex_session_info(str(done))
    assert info["lifecycle"] == {"state": "completed", "turn_id": "t1"}
    assert info["usage"]["token_count_events"] == 1 and info["usage"]["input_tokens"] is None
    assert info["identity"]["model_provider"] is None

    empty = tmp_path / "empty.jsonl"
    empty.write_bytes(b"")
    info = native.codex_session_info(str(empty))
    assert info == {"identity": dict.fromkeys(info["identity"]), "lifecycle": {"state": "uninitialized",
                                                                                "turn_id": None},
                    "pending": [], "last_event_epoch": None, "usage": None}

    loose = tmp_path / "loose.jsonl"
    loose.write_text(line("response_item", {"type": "function_call", "name": "n", "arguments": "", "call_id": "c"}))
    info = native.codex_session_info(str(loose))
    assert info["lifecycle"] == {"state": "no_instrumentation", "turn_id": None}
    assert info["pending"] == [{"tool_use_id": "c", "name": "n", "kind": "mid_tool"}]


def test_session_info_errors(tmp_path):
    with pytest.raises(FileNotFoundError):
        native.codex_session_info(str(tmp_path / "missing.jsonl"))
    with pytest.raises(IsADirectoryError):
        native.codex_session_info(str(tmp_path))
    with pytest.raises(TypeError, match="argument 'path'"):
        native.codex_session_info(tmp_path / "x.jsonl")
    with pytest.raises(TypeError, match="argument 'session_id'"):
        native.codex_resolve(1)
    with pytest.raises(TypeError, match="argument 'root'"):
        native.codex_discover(3.5)


def test_session_info_of_an_unreadable_file(tmp_path, ran_bound_by_file_modes):
    if ran_bound_by_file_modes:
        return
    path = tmp_path / "locked.jsonl"
    path.write_text("")
    path.chmod(0)
    with pytest.raises(PermissionError):
        native.codex_session_info(str(path))


def test_signatures():
    assert native.codex_resolve.__text_signature__ == "(session_id, root=None)"
    assert native.codex_discover.__text_signature__ == "(root=None)"
    assert native.codex_children_of.__text_signature__ == "(session_id, root=None)"
    assert native.codex_session_info.__text_signature__ == "(path)"
