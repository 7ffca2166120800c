"""Small Torvane transcripts written for command-line tests (whole sessions, or single
entries line by line), and the console script run as a subprocess, or as a child of the
fork server (cli_server.py) where that runs it exactly as a fresh interpreter would."""

import atexit
import datetime
import hashlib
import itertools
import json
import os
import pathlib
import pickle
import select
import signal
import site
import socket
import struct
import subprocess
import sys
import threading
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


# ---- the fork server: a run of the console entry without an interpreter's start-up each ----

SERVER = pathlib.Path(__file__).with_name("cli_server.py")
_STATUS = struct.Struct("=qi")
# What an interpreter or the C library reads from the environment before the entry runs (the
# module search path, the locale, the allocators' settings): a request that differs from the
# server's own there runs as a subprocess. HOME too where Python adds a user site directory.
_STARTUP_PREFIXES = (b"PYTHON", b"LC_", b"LD_", b"MALLOC_", b"MIMALLOC_")
_STARTUP_NAMES = {b"LANG", b"LANGUAGE", b"GLIBC_TUNABLES"} | ({b"HOME"} if site.ENABLE_USER_SITE else set())
# Popen gives these two their default action before the exec, and the new interpreter then
# ignores them itself: what this process does with them does not reach the child.
_RESTORED_SIGNALS = {signal.SIGPIPE, signal.SIGXFSZ}


# The environment before any test changed it: the server starts with it even where the
# test that makes the first request has changed this process's.
_ENVIRONMENT = dict(os.environ)


def _startup_environment(env):
    return {k: v for k, v in env.items() if k.startswith(_STARTUP_PREFIXES) or k in _STARTUP_NAMES}


def _inherited_signals():
    """What a child inherits of this process's signals: the ignored ones and the mask."""
    ignored = frozenset(s for s in signal.valid_signals()
                        if s not in _RESTORED_SIGNALS and signal.getsignal(s) is signal.SIG_IGN)
    return ignored, frozenset(signal.pthread_sigmask(signal.SIG_BLOCK, []))


def _umask():
    with open("/proc/self/status", encoding="ascii") as status:
        for line in status:
            if line.startswith("Umask:"):
                return int(line.split()[1], 8)
    raise RuntimeError("no umask in /proc/self/status")


class _Server:
    """The fork server of this process, started at its first request."""

    lock = threading.Lock()
    current = None

    def __init__(self):
        self.owner = os.getpid()
        self.control, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        env = {k: v for k, v in _ENVIRONMENT.items() if k != "TORVANE_CODE_SESSION_ID"}
        env.update(HOME=NO_HOME, TZ="UTC", PYTHONPATH=PACKAGE_PARENT)
        self.startup = _startup_environment({os.fsencode(k): os.fsencode(v) for k, v in env.items()})
        self.signals = _inherited_signals()
        try:
            self.process = subprocess.Popen([sys.executable, str(SERVER), str(theirs.fileno())],
                                            pass_fds=[theirs.fileno()], stdin=subprocess.DEVNULL,
                                            stdout=subprocess.DEVNULL, env=env)
        finally:
            theirs.close()
        atexit.register(self.stop)

    def stop(self):
        """Ends the server with its last child and waits for it (so that the CPU time of its
        children counts in this process's)."""
        self.control.close()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()

    @classmethod
    def stop_current(cls):
        with cls.lock:
            server, cls.current = cls.current, None
        if server is not None and server.owner == os.getpid():
            server.stop()

    @classmethod
    def get(cls):
        with cls.lock:
            server = cls.current
            if server is not None and server.owner != os.getpid():
                return None  # a forked copy of this process: its parent's server is not its own
            if server is None or server.process.poll() is not None:
                server = cls.current = cls()
            return server


def _request(args, executable, preexec_fn, close_fds, pass_fds, cwd, env, shell, restore_signals, gid, gids, uid,
             umask, start_new_session, process_group):
    """The fork server's request for this run, or None where only a subprocess runs it exactly."""
    if (executable is not None or preexec_fn is not None or not close_fds or pass_fds or shell or not restore_signals
            or gid is not None or gids is not None or uid is not None or umask >= 0 or start_new_session
            or process_group not in (None, -1) or isinstance(args, (str, bytes))):
        return None
    argv = [os.fsencode(a) for a in args]
    # Where Popen would refuse the arguments or the environment, it does so itself.
    if not argv or any(b"\0" in a for a in argv):
        return None
    python = os.fsencode(sys.executable)
    if argv[0] == python and len(argv) >= 3 and argv[1] == b"-c":
        request = {"kind": "c", "code": os.fsdecode(argv[2]), "argv": argv[3:]}
    elif argv[0].startswith(b"/") and os.path.isfile(argv[0]) and os.access(argv[0], os.X_OK):
        with open(argv[0], "rb") as script:
            if script.readline() != b"#!" + python + b"\n":
                return None
        request = {"kind": "script", "argv": argv}
    else:
        return None
    if env is None:
        env = os.environ
    request["env"] = {os.fsencode(k): os.fsencode(v) for k, v in env.items()}
    if any(not k or b"=" in k or b"\0" in k or b"\0" in v for k, v in request["env"].items()):
        return None
    if cwd is not None:
        cwd = os.fsencode(cwd)
        if not os.path.isdir(cwd):
            return None
    request["cwd"] = cwd
    request["umask"] = _umask()
    return request


class ServedPopen(subprocess.Popen):
    """A Popen whose child, where it can, is a child of the fork server running the request
    as a fresh interpreter would; otherwise a subprocess as Popen starts one. Waiting,
    polling, signals and communicate() work on either."""

    _served = None

    def _execute_child(self, args, executable, preexec_fn, close_fds, pass_fds, cwd, env, startupinfo, creationflags,
                       shell, p2cread, p2cwrite, c2pread, c2pwrite, errread, errwrite, restore_signals, gid, gids,
                       uid, umask, start_new_session, process_group):
        request = _request(args, executable, preexec_fn, close_fds, pass_fds, cwd, env, shell, restore_signals, gid,
                           gids, uid, umask, start_new_session, process_group)
        server = _Server.get() if request is not None else None
        if (server is not None and _startup_environment(request["env"]) == server.startup
                and _inherited_signals() == server.signals):
            stdio = [p2cread if p2cread != -1 else 0, c2pwrite if c2pwrite != -1 else 1,
                     errwrite if errwrite != -1 else 2]
            ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
            try:
                socket.send_fds(server.control, [pickle.dumps(request)], [theirs.fileno(), *stdio])
            except OSError:
                ours.close()
                server = None
            finally:
                theirs.close()
            if server is not None:
                message, fds, _, _ = socket.recv_fds(ours, _STATUS.size, 1)
                if not message:
                    ours.close()
                    raise RuntimeError("the command-line fork server ended before it forked")
                if _STATUS.unpack(message)[0] < 0:
                    ours.close()
                    raise RuntimeError("the command-line fork server cannot fork: a thread runs in it")
                self.pid = _STATUS.unpack(message)[0]
                self._served = (ours, fds[0])
                self._child_created = True
                self._close_pipe_fds(p2cread, p2cwrite, c2pread, c2pwrite, errread, errwrite)
                return
        super()._execute_child(args, executable, preexec_fn, close_fds, pass_fds, cwd, env, startupinfo,
                               creationflags, shell, p2cread, p2cwrite, c2pread, c2pwrite, errread, errwrite,
                               restore_signals, gid, gids, uid, umask, start_new_session, process_group)

    def _try_wait(self, wait_flags):
        if self._served is None:
            return super()._try_wait(wait_flags)
        reply, pidfd = self._served
        if wait_flags & os.WNOHANG and not select.select([reply], [], [], 0)[0]:
            return 0, 0
        message = reply.recv(_STATUS.size)
        if not message:
            raise RuntimeError("the command-line fork server ended before its child")
        self._served = None
        reply.close()
        os.close(pidfd)
        return self.pid, _STATUS.unpack(message)[1]

    def _internal_poll(self, _deadstate=None, **kwargs):
        if self._served is None:
            return super()._internal_poll(_deadstate, **kwargs)
        if self.returncode is None:
            if not self._waitpid_lock.acquire(False):
                return None
            try:
                if self.returncode is None:
                    pid, status = self._try_wait(os.WNOHANG)
                    if pid == self.pid:
                        self._handle_exitstatus(status)
            finally:
                self._waitpid_lock.release()
        return self.returncode

    def send_signal(self, sig):
        served = self._served
        if served is None:
            return super().send_signal(sig)
        self.poll()
        if self.returncode is not None:
            return
        try:
            signal.pidfd_send_signal(served[1], sig)
        except OSError:
            pass  # it ended meanwhile


def stop_server():
    """Ends this process's fork server, if it has one."""
    _Server.stop_current()


def run(*popenargs, input=None, capture_output=False, timeout=None, check=False, **kwargs):
    """subprocess.run through ServedPopen: the same arguments, result and exceptions."""
    if input is not None:
        if kwargs.get("stdin") is not None:
            raise ValueError("stdin and input arguments may not both be used.")
        kwargs["stdin"] = subprocess.PIPE
    if capture_output:
        if kwargs.get("stdout") is not None or kwargs.get("stderr") is not None:
            raise ValueError("stdout and stderr arguments may not be used with capture_output.")
        kwargs["stdout"] = subprocess.PIPE
        kwargs["stderr"] = subprocess.PIPE
    with ServedPopen(*popenargs, **kwargs) as process:
        try:
            stdout, stderr = process.communicate(input, timeout=timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
            raise
        except:  # noqa: E722 (as subprocess.run: kill on any way out)
            process.kill()
            raise
        retcode = process.poll()
        if check and retcode:
            raise subprocess.CalledProcessError(retcode, process.args, output=stdout, stderr=stderr)
    return subprocess.CompletedProcess(process.args, retcode, stdout, stderr)


def run_cli(*args, home=None, cwd=None, env=None):
    """The console script's entry point as a fresh interpreter runs it, as `tc-transcript` does."""
    argv, full = _command(args, home, env)
    return run(argv, capture_output=True, text=True, env=full, cwd=cwd, timeout=120)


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
    done = run(argv, input=data, capture_output=True, env=env, timeout=timeout)
    return subprocess.CompletedProcess(done.args, done.returncode, done.stdout.decode("utf-8"),
                                       done.stderr.decode("utf-8"))


def spawn(home: pathlib.Path, *args) -> subprocess.Popen:
    """The console script running in the background (for watch)."""
    argv, env = _command(args, home, None)
    return subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)


def usage_error(usage: str, command: str, message: str) -> str:
    return f"Usage: {usage}\nTry '{command} --help' for help.\n\nError: {message}\n"
