"""Small Torvane transcripts written for command-line tests (whole sessions, or single
entries line by line), and the console script run as a subprocess."""

import datetime
import hashlib
import itertools
import json
import os
import pathlib
import subprocess
import sys
import uuid

from re_zizavezozi import _native

REJECTED = ("The user doesn't want to proceed with this tool use. The tool use was rejected (eg. if it was a file "
            "edit, the new_string was NOT written to the file). To tell you how to proceed, the user said:\n")


# The package as the tests import it, so that a script run from another directory finds it.
PACKAGE_PARENT = os.path.dirname(os.path.dirname(os.path.abspath(_native.__file__)))
# An absolute HOME that does not exist: the default roots hold nothing.
NO_HOME = "/nonexistent/home"
# The first statement of every interpreter the tests start: Ctrl-C raises KeyboardInterrupt
# as in a terminal, also when the suite itself runs with SIGINT ignored (a background job
# of a non-interactive shell), which the child would otherwise inherit.
DEFAULT_SIGINT = "import signal; signal.signal(signal.SIGINT, signal.default_int_handler)"


def _command(args, home, env):
    full = {k: v for k, v in os.environ.items() if k != "TORVANE_CODE_SESSION_ID"}
    full.update(HOME=str(home or NO_HOME), TZ="UTC", PYTHONPATH=PACKAGE_PARENT)
    full.update(env or {})
    code = (f"{DEFAULT_SIGINT}; import sys; from re_zizavezozi.cli import main; sys.argv[0] = 'tc-transcript'; "
            "sys.exit(main())")
    return [sys.executable, "-c", code, *map(str, args)], full


def run_cli(*args, home=None, cwd=None, env=None):
    """The console script's entry point in a fresh interpreter, as `tc-transcript` runs it."""
    argv, full = _command(args, home, env)
    return subprocess.run(argv, capture_output=True, text=True, env=full, cwd=cwd, timeout=120)


def read_first_line_and_close(*args, home=None):
    """Runs the command line into a pipe whose reader leaves after one line: (status, stderr)."""
    argv, full = _command(args, home, None)
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=full)
    proc.stdout.readline()
    proc.stdout.close()
    status = proc.wait(timeout=60)
    return status, proc.stderr.read()


def json_lines(text):
    return [json.loads(line) for line in text.splitlines()]


def project_dir_name(cwd):
    return str(cwd).replace(".", "-").replace("/", "-")


class Session:
    """One session's entries, one second apart from `start`, each parented on the last."""

    def __init__(self, session_id=None, cwd="/w/app", start="2025-01-01T10:00:00"):
        self.session_id = session_id or str(uuid.uuid4())
        self.cwd = str(cwd)
        self.clock = datetime.datetime.fromisoformat(start).replace(tzinfo=datetime.timezone.utc)
        self.lines = []
        self.parent = None
        self.count = 0

    def _tick(self):
        self.clock += datetime.timedelta(seconds=1)
        return self.clock.strftime("%Y-%m-%dT%H:%M:%S.000Z")

    def _entry(self, kind, message, **extra):
        uid = str(uuid.uuid4())
        entry = {"parentUuid": self.parent, "isSidechain": False, "userType": "external", "cwd": self.cwd,
                 "sessionId": self.session_id, "version": "1.0.0", "type": kind, "message": message,
                 "uuid": uid, "timestamp": self._tick(), **extra}
        self.parent = uid
        self.lines.append(entry)
        return entry

    def prompt(self, text):
        self._entry("user", {"role": "user", "content": text})
        return self

    def call(self, name, tool_input, result="ok", is_error=False, said=None):
        """A tool use and its result; `said` makes it a refusal carrying the user's words."""
        self.count += 1
        tool_id = f"tu_{self.session_id[:8]}_{self.count}"
        self._entry("assistant", {"role": "assistant", "model": "torvane-test", "type": "message",
                                  "content": [{"type": "tool_use", "id": tool_id, "name": name, "input": tool_input}],
                                  "stop_reason": "tool_use", "usage": {"input_tokens": 1, "cache_creation_input_tokens": 0,
                                            "cache_read_input_tokens": 0, "output_tokens": 1}})
        if said is not None:
            result, is_error = REJECTED + said, True
        self._entry("user", {"role": "user", "content": [{"type": "tool_result", "tool_use_id": tool_id,
                                                          "content": result, "is_error": is_error}]})
        return self

    def bash(self, command, **kw):
        return self.call("Bash", {"command": command}, **kw)

    def edit(self, path, **kw):
        return self.call("Edit", {"file_path": str(path), "old_string": "a", "new_string": "b"}, **kw)

    def text(self):
        return "".join(json.dumps(e) + "\n" for e in self.lines)

    def save(self, directory, mtime=None):
        """Writes `<session id>.jsonl` into `directory`; `mtime` in seconds since the epoch."""
        directory = pathlib.Path(directory)
        directory.mkdir(parents=True, exist_ok=True)
        path = directory / f"{self.session_id}.jsonl"
        path.write_text(self.text())
        if mtime is not None:
            os.utime(path, (mtime, mtime))
        return path

    def save_project(self, root, mtime=None):
        return self.save(pathlib.Path(root) / project_dir_name(self.cwd), mtime)


# ---- entry builders of single lines, and runs with standard input or in the background ----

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
    text = json.dumps({"input": tool_input, "tool": tool}, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def cli_env(home: pathlib.Path) -> dict:
    return _command([], home, None)[1]


def tc(home: pathlib.Path, *args, input: bytes | str | None = None, timeout: float = 60) -> subprocess.CompletedProcess:
    """Runs the console script with `home` as HOME; stdin from `input`, stdout and stderr as text."""
    argv, env = _command(args, home, None)
    data = input.encode("utf-8") if isinstance(input, str) else input
    done = subprocess.run(argv, input=data, capture_output=True, env=env, timeout=timeout)
    return subprocess.CompletedProcess(done.args, done.returncode, done.stdout.decode("utf-8"),
                                       done.stderr.decode("utf-8"))


def spawn(home: pathlib.Path, *args) -> subprocess.Popen:
    """The console script running in the background (for watch)."""
    argv, env = _command(args, home, None)
    return subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)


def usage_error(usage: str, command: str, message: str) -> str:
    return f"Usage: {usage}\nTry '{command} --help' for help.\n\nError: {message}\n"
