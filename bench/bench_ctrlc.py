"""Ctrl-C latency of the command line: for `stats`, `show`, `tools`, `list`, `corpus` and
`digest` over about 640 MB of input, the time from SIGINT to the end of the process (target
at most 0.3 s), with its exit status. Each command first runs to its end once (its whole
time is printed beside); then it is started again and interrupted at half that time, best
of --repeat interrupted runs (RZ_BENCH_REPEAT, default 3). Runs alone or through run.py
(`--py bench/bench_ctrlc.py`):

    PYTHONPATH=build/pkg .venv/bin/python bench/bench_ctrlc.py [--corpus DIR] [--repeat 3]

Without --corpus (or with one that has no projects/) the input is generated once with
gen_corpus.py under the temporary directory: a projects root of 2,000 sessions (64 MiB) and
one single-session transcript of 576 MiB, which `show` reads; `digest` reads a JSON array of
tool calls of 640 MiB from standard input, generated beside it.

Then Ctrl-C during start-up: the console script (for the entry point the distribution
names; as pip writes it, and in the plain form other installers write) runs `digest` on a
standard input that never ends, and is sent SIGINT at --startup-runs delays
(RZ_BENCH_STARTUP_RUNS, default 80) spread evenly over the first --startup-ms milliseconds
(default 250). The figure is the number of runs whose traceback was raised while the package
or its entry module loaded; beside it every run with a traceback (most come from the
interpreter's own start, before any of the package runs) and the exit statuses.
`--startup-only` skips the timed commands.
"""

import argparse
import importlib.metadata
import json
import os
import pathlib
import random
import signal
import subprocess
import sys
import tempfile
import time

from bench_cli import ROOT, package_parent

MB = 1 << 20
BIG_MB = 576
DIGEST_MB = 640


def corpus_for() -> pathlib.Path:
    out = pathlib.Path(tempfile.gettempdir()) / "rz-bench-ctrlc-640mb"
    if not (out / ".complete").exists():
        subprocess.run([sys.executable, str(ROOT / "bench" / "gen_corpus.py"), "--out", str(out), "--projects", "8",
                        "--sessions", "2000", "--total-mb", "64", "--codex-share", "0", "--big-files", "1",
                        "--big-mb", str(BIG_MB), "--seed", "7", "--quiet"], check=True)
        (out / ".complete").write_text("")
    return out


def digest_input(corpus: pathlib.Path) -> pathlib.Path:
    """A JSON array of {"tool", "input"} rows, the shape `digest` reads from standard input."""
    path = corpus / "digest-input.json"
    if path.exists() and path.stat().st_size >= DIGEST_MB * MB:
        return path
    rng = random.Random(7)
    words = ["build", "test", "src", "lib", "café", "→", "naïve", "grep", "-rn", "TODO", "make", "\\n", "日本"]
    with open(path, "w", encoding="utf-8") as out:
        out.write("[")
        size, first = 0, True
        while size < DIGEST_MB * MB:
            rows = []
            for _ in range(2000):
                command = " ".join(rng.choices(words, k=rng.randint(20, 80)))
                if rng.random() < 0.5:
                    row = {"tool": "Bash", "input": {"command": command, "timeout": rng.randint(1, 600000)}}
                else:
                    row = {"tool": "Edit", "input": {"file_path": f"/w/src/{rng.randint(0, 9999)}.py",
                                                     "old_string": command[:60], "new_string": command[60:]}}
                rows.append(json.dumps(row, ensure_ascii=False))
            text = ("" if first else ",") + ",".join(rows)
            first = False
            out.write(text)
            size += len(text.encode("utf-8"))
        out.write("]\n")
    return path


def start(argv, env, stdin_path):
    stdin = open(stdin_path, "rb") if stdin_path else subprocess.DEVNULL
    try:
        return subprocess.Popen(argv, stdin=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    finally:
        if stdin_path:
            stdin.close()


def whole_run(argv, env, stdin_path) -> float:
    started = time.perf_counter()
    start(argv, env, stdin_path).wait()
    return time.perf_counter() - started


def interrupted_run(argv, env, stdin_path, after: float):
    """(seconds from SIGINT to exit, exit status), or None when the run ended first."""
    proc = start(argv, env, stdin_path)
    time.sleep(after)
    if proc.poll() is not None:
        return None
    sent = time.perf_counter()
    proc.send_signal(signal.SIGINT)
    status = proc.wait()
    return time.perf_counter() - sent, status


def benchmarks(corpus, repeat: int | None = None, startup_runs: int | None = None,
               startup_ms: float | None = None):
    repeat = repeat or int(os.environ.get("RZ_BENCH_REPEAT", "3"))
    corpus = pathlib.Path(corpus) if corpus and (pathlib.Path(corpus) / "projects").is_dir() else corpus_for()
    root = corpus / "projects"
    files = sorted(root.rglob("*.jsonl"), key=lambda p: p.stat().st_size)
    size = sum(p.stat().st_size for p in files)
    big = files[-1]
    digest_rows = digest_input(corpus)
    env = dict(os.environ, PYTHONPATH=package_parent())
    entry = [sys.executable, "-c",
             "import sys; sys.argv[0] = 'tc-transcript'; from re_zizavezozi.cli import main; sys.exit(main())"]
    out = pathlib.Path(tempfile.mkdtemp(prefix="rz-bench-ctrlc-")) / "extract.txt"
    runs = [
        ("stats", ["stats", "--all", "--root", str(root)], None, size),
        ("show", ["show", "--all", str(big)], None, big.stat().st_size),
        ("tools", ["tools", "--all", "--root", str(root)], None, size),
        ("list", ["list", "--all", "--root", str(root)], None, size),
        ("corpus", ["corpus", "--all", "--root", str(root), "--out", str(out), "error|fix"], None, size),
        ("digest", ["digest"], digest_rows, digest_rows.stat().st_size),
    ]
    for name, args, stdin_path, input_bytes in runs:
        argv = entry + args
        whole = whole_run(argv, env, stdin_path)
        results = [r for r in (interrupted_run(argv, env, stdin_path, whole / 2) for _ in range(repeat)) if r]
        row = {"name": f"{name}: SIGINT to exit, {input_bytes / 1e6:.0f} MB input, signal at {whole / 2:.2f} s "
                       f"of a {whole:.2f} s run",
               "unit": "s", "target": "<= 0.3 s"}
        if results:
            row["figure"] = round(min(r[0] for r in results), 3)
            row["runs"] = [round(r[0], 3) for r in results]
            row["status"] = sorted({r[1] for r in results})
        else:
            row["figure"] = None
            row["note"] = "every run ended before the signal"
        yield row
    yield from startup_interrupts(startup_runs, startup_ms)


def console_script(directory: pathlib.Path, form: str = "pip") -> pathlib.Path:
    """The `tc-transcript` console script for the entry point that the distribution's
    metadata names: as pip writes it ("pip", which imports re first), or with nothing before
    the entry's import ("plain", as other installers write it)."""
    (entry,) = importlib.metadata.entry_points(group="console_scripts", name="tc-transcript")
    script = directory / "tc-transcript"
    if form == "pip":
        body = (f"import re\nimport sys\nfrom {entry.module} import {entry.attr}\nif __name__ == '__main__':\n"
                "    sys.argv[0] = re.sub(r'(-script\\.pyw|\\.exe)?$', '', sys.argv[0])\n"
                f"    sys.exit({entry.attr}())\n")
    else:
        body = f"import sys\nfrom {entry.module} import {entry.attr}\nif __name__ == '__main__':\n    sys.exit({entry.attr}())\n"
    script.write_text(f"#!{sys.executable}\n# -*- coding: utf-8 -*-\n{body}")
    script.chmod(0o755)
    return script


def in_the_package(traceback: str) -> bool:
    """Whether the traceback was raised while the package or its entry module loaded."""
    return any(line.lstrip().startswith("File ") and ("re_zizavezozi" in line or "_tc_transcript" in line)
               for line in traceback.splitlines())


def startup_interrupts(runs: int | None = None, span_ms: float | None = None):
    """SIGINT at delays spread over the start of the program: the runs that print a traceback,
    and among them those raised while the package loaded, for each form of the script."""
    runs = runs or int(os.environ.get("RZ_BENCH_STARTUP_RUNS", "80"))
    span_ms = span_ms or 250.0
    for form in ("pip", "plain"):
        yield startup_row(form, runs, span_ms)


def startup_row(form: str, runs: int, span_ms: float) -> dict:
    script = console_script(pathlib.Path(tempfile.mkdtemp(prefix="rz-bench-ctrlc-bin-")), form)
    env = dict(os.environ, PYTHONPATH=package_parent(), HOME=tempfile.mkdtemp(prefix="rz-bench-ctrlc-home-"))
    statuses: dict[int, int] = {}
    traceback_ms, package_ms = [], []
    for i in range(runs):
        delay = span_ms * i / runs / 1000
        # SIGINT as a terminal gives it, whatever this process was started with.
        proc = subprocess.Popen([script, "digest"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, env=env,
                                preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        time.sleep(delay)
        proc.send_signal(signal.SIGINT)
        try:
            _, err = proc.communicate(timeout=30)
        finally:
            proc.kill()
            proc.wait()
        statuses[proc.returncode] = statuses.get(proc.returncode, 0) + 1
        text = err.decode(errors="replace")
        if "Traceback" in text:
            traceback_ms.append(round(delay * 1000))
            if in_the_package(text):
                package_ms.append(round(delay * 1000))
    return {"name": f"start-up ({form} script): SIGINT 0 to {span_ms:.0f} ms after start, runs with a traceback "
                    "raised while the package loads",
            "unit": "runs", "figure": len(package_ms), "runs": runs, "target": "0", "package_ms": package_ms,
            "all_tracebacks": len(traceback_ms), "traceback_ms": traceback_ms,
            "status": dict(sorted(statuses.items()))}


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--corpus", help="a corpus directory with projects/ (default: generated)")
    p.add_argument("--repeat", type=int)
    p.add_argument("--startup-runs", type=int)
    p.add_argument("--startup-ms", type=float)
    p.add_argument("--startup-only", action="store_true")
    args = p.parse_args()
    rows = (startup_interrupts(args.startup_runs, args.startup_ms) if args.startup_only
            else benchmarks(args.corpus, args.repeat, args.startup_runs, args.startup_ms))
    for row in rows:
        print(row, flush=True)


if __name__ == "__main__":
    main()
