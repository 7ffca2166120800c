"""A fork server for the tests' command-line runs: it imports the package, its command line
and importlib.metadata once, then forks a child per request that runs the console entry as
a fresh interpreter would run it (`python -c CODE ARGS...` or a `#!python` script), with
the request's argv, environment, working directory, umask and standard streams.

A fresh interpreter spends most of a short run importing; the child starts past that. It
keeps nothing else of the server: no other open file, no thread, the signal dispositions
the server was started with (it never changes one), the request's environment. The client
side is `cli_transcripts.ServedPopen`.

Protocol, over the SOCK_SEQPACKET socket given as argv[1]: each message is a pickled
request with four descriptors (the reply socket, stdin, stdout, stderr). The reply socket
gets the child's pid with a pidfd of it, then, when the child has ended, its wait status.
The server ends when the client's end closes."""

import gc
import io
import os
import pickle
import select
import socket
import struct
import sys

# What every run imports before its own work; the children start with these loaded.
import importlib.metadata  # noqa: F401
import re_zizavezozi  # noqa: F401
import re_zizavezozi.cli  # noqa: F401

STATUS = struct.Struct("=qi")


def _open_fds():
    """The open descriptors (less the one the listing itself had open)."""
    fds = set()
    for name in os.listdir("/proc/self/fd"):
        try:
            os.fstat(int(name))
        except OSError:
            continue
        fds.add(int(name))
    return fds


def _threads():
    return len(os.listdir("/proc/self/task"))


def serve(control):
    """Returns None when the client has gone and the last child has ended; in a forked
    child, its request, its descriptors and what the server held at the fork (to close)."""
    poller = select.poll()
    poller.register(control, select.POLLIN)
    running = {}  # pidfd -> (pid, reply socket)
    while True:
        for fd, _ in poller.poll():
            if fd == control.fileno():
                try:
                    data, fds, _, _ = socket.recv_fds(control, 1 << 20, 4)
                except OSError:
                    data, fds = b"", []
                if not data:
                    # The client has gone: the server ends with its last child.
                    poller.unregister(control)
                    control.close()
                    if not running:
                        return None
                    continue
                reply = socket.socket(fileno=fds[0])
                stdio = fds[1:]
                # A thread would not survive the fork, and what it held would stay held.
                if _threads() != 1:
                    reply.sendall(STATUS.pack(-1, 0))
                    reply.close()
                    for fd_ in stdio:
                        os.close(fd_)
                    continue
                pid = os.fork()
                if pid == 0:
                    return pickle.loads(data), reply, stdio, list(running), control, [r for _, r in running.values()]
                for fd_ in stdio:
                    os.close(fd_)
                pidfd = os.pidfd_open(pid)
                try:
                    socket.send_fds(reply, [STATUS.pack(pid, 0)], [pidfd])
                except OSError:
                    pass  # the client has gone; its child is still waited for
                running[pidfd] = (pid, reply)
                poller.register(pidfd, select.POLLIN)
            else:
                pid, reply = running.pop(fd)
                poller.unregister(fd)
                _, status = os.waitpid(pid, 0)
                os.close(fd)
                try:
                    reply.sendall(STATUS.pack(pid, status))
                except OSError:
                    pass
                reply.close()
                if not running and control.fileno() < 0:
                    return None


def _stdio(fd, name, writing, like, buffered):
    """The stream an interpreter makes for `fd` at start-up, as the server's own `like` was
    made (its encoding, its errors, buffered or not as PYTHONUNBUFFERED says)."""
    if writing and not buffered:
        binary = raw = os.fdopen(fd, "wb", 0, closefd=False)
    else:
        binary = os.fdopen(fd, "wb" if writing else "rb", -1, closefd=False)
        raw = binary.raw
    raw.name = name
    tty = raw.isatty()
    stream = io.TextIOWrapper(binary, like.encoding, like.errors, "\n", buffered and (tty or fd == 2), not buffered)
    stream.mode = "w" if writing else "r"
    return stream


def become(request, reply, stdio, pidfds, control, replies):
    """Turns the forked child into the requested run; returns its code and __main__."""
    import builtins
    import importlib.machinery
    import time
    import types

    control.close()
    for r in replies:
        r.close()
    reply.close()
    for fd in pidfds:
        os.close(fd)
    for target, fd in enumerate(stdio):
        os.dup2(fd, target)
    for fd in set(stdio) - {0, 1, 2}:
        os.close(fd)
    # Only the standard streams stay open (the imports left nothing else open).
    for fd in _open_fds() - {0, 1, 2} - KEPT_FDS:
        try:
            os.close(fd)
        except OSError:
            pass
    like = sys.__stdin__, sys.__stdout__, sys.__stderr__
    buffered = not isinstance(like[1].buffer, io.FileIO)
    sys.stdin = sys.__stdin__ = _stdio(0, "<stdin>", False, like[0], buffered)
    sys.stdout = sys.__stdout__ = _stdio(1, "<stdout>", True, like[1], buffered)
    sys.stderr = sys.__stderr__ = _stdio(2, "<stderr>", True, like[2], buffered)

    os.environ.clear()
    for key, value in request["env"].items():
        os.environb[key] = value
    time.tzset()
    os.umask(request["umask"])
    if request["cwd"] is not None:
        os.chdir(request["cwd"])

    main = types.ModuleType("__main__")
    main.__dict__.update(__builtins__=builtins, __annotations__={})
    argv = [os.fsdecode(a) for a in request["argv"]]
    if request["kind"] == "c":
        main.__loader__ = importlib.machinery.BuiltinImporter
        sys.path[0] = ""
        sys.argv = ["-c", *argv]
        code = compile(request["code"], "<string>", "exec")
    else:
        script = argv[0]
        main.__file__ = script
        main.__cached__ = None
        main.__loader__ = importlib.machinery.SourceFileLoader("__main__", script)
        sys.path[0] = os.path.dirname(os.path.realpath(script))
        sys.argv = argv
        with open(script, "rb") as source:
            code = compile(source.read(), script, "exec")
    sys.modules["__main__"] = main
    return code, main


def run(code, main):
    """Runs as the interpreter's top level does: SystemExit and KeyboardInterrupt leave
    through the interpreter itself; any other exception prints without this frame."""
    try:
        exec(code, main.__dict__)
    except (SystemExit, KeyboardInterrupt):
        raise
    except BaseException as error:  # noqa: B902
        error.__traceback__ = error.__traceback__.tb_next
        sys.excepthook(type(error), error, error.__traceback__)
        sys.exit(1)


if __name__ == "__main__":
    KEPT_FDS = _open_fds() - {0, 1, 2, int(sys.argv[1])}
    # What the imports made lives as long as any run: the children's collector, their exit's
    # above all, need not walk it again in each (over 30 ms of a short run's CPU). The
    # imports' garbage is collected first, so that only what lives is frozen.
    gc.collect()
    gc.freeze()
    forked = serve(socket.socket(fileno=int(sys.argv[1])))
    if forked is None:
        sys.exit(0)
    code, main = become(*forked)
    del forked
    run(code, main)
