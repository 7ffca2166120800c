"""Builders of small Torvane Code transcripts for the command-line tests, and the run of
the real console script (`python -m re_zizavezozi.cli`, what `tc-transcript` calls) as a
subprocess with its own HOME."""

import datetime
import itertools
import json
import os
import pathlib
import subprocess
import sys

_ids = itertools.count(1)

BASE = datetime.datetime(2025, 1, 1, tzinfo=datetime.timezone.utc)


def at(ms: int) -> str:
    """The RFC 3339 text `ms` milliseconds after 2025-01-01T00:00:00Z."""
    t = BASE + datetime.timedelta(milliseconds=ms)
    return t.strftime("%Y-%m-%dT%H:%M:%S.") + f"{t.microsecond // 1000:03d}Z"


def envelope(kind: str, ts: str, session: str, uuid: str | None = None, **extra) -> dict:
    line = {"type": kind, "uuid": uuid or f"u{next(_ids)}", "sessionId": session, "timestamp": ts}
    line.update(extra)
    return line


def user(text, ts: str = at(0), session: str = "s1", **extra) -> dict:
    return {**envelope("user", ts, session, **extra), "message": {"role": "user", "content": text}}


def assistant(blocks: list, ts: str = at(0), session: str = "s1", model: str = "m", **extra) -> dict:
    return {**envelope("assistant", ts, session, **extra), "message": {"model": model, "content": blocks}}


def text(t: str) -> dict:
    return {"type": "text", "text": t}


def tool_use(use_id: str, name: str, tool_input) -> dict:
    return {"type": "tool_use", "id": use_id, "name": name, "input": tool_input}


def tool_result(use_id: str, content: str, is_error: bool = False) -> dict:
    return {"type": "tool_result", "tool_use_id": use_id, "content": content, "is_error": is_error}


def mode(session: str = "s1", value: str = "plan") -> dict:
    return {"type": "mode", "sessionId": session, "mode": value}


def write_transcript(path: pathlib.Path, lines: list, mtime: float | None = None) -> pathlib.Path:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("".join(json.dumps(line) + "\n" for line in lines), encoding="utf-8")
    if mtime is not None:
        os.utime(path, (mtime, mtime))
    return path


def canonical_digest(tool: str, tool_input) -> str:
    """The tool digest by its definition: SHA-256 of the canonical JSON of
    {"input": ..., "tool": ...} (sorted keys, no white space); exact for inputs without
    floats."""
    import hashlib

    text = json.dumps({"input": tool_input, "tool": tool}, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def cli_env(home: pathlib.Path) -> dict:
    env = dict(os.environ, HOME=str(home))
    env.pop("TORVANE_CODE_SESSION_ID", None)
    return env


def tc(home: pathlib.Path, *args, input: bytes | str | None = None, timeout: float = 60) -> subprocess.CompletedProcess:
    """Runs the console script; stdout and stderr as text."""
    data = input.encode("utf-8") if isinstance(input, str) else input
    done = subprocess.run([sys.executable, "-m", "re_zizavezozi.cli", *map(str, args)], input=data,
                          capture_output=True, env=cli_env(home), timeout=timeout)
    return subprocess.CompletedProcess(done.args, done.returncode, done.stdout.decode("utf-8"),
                                       done.stderr.decode("utf-8"))


def spawn(home: pathlib.Path, *args) -> subprocess.Popen:
    return subprocess.Popen([sys.executable, "-m", "re_zizavezozi.cli", *map(str, args)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=cli_env(home))


def usage_error(usage: str, command: str, message: str) -> str:
    return f"Usage: {usage}\nTry '{command} --help' for help.\n\nError: {message}\n"
