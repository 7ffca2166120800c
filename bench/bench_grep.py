"""`tc-transcript grep` over a generated corpus (bench/gen_corpus.py: Torvane Code sessions
plus a few single files over 100 MB) against ripgrep over the same files, for a literal
and a regex pattern, on every processor and again on two (`taskset -c 0,1`), in one run:
grep cold (a fresh scan state directory: the first search, which builds the index of the
large sources), grep repeated (resumed from its checkpoints), `rg`, and different queries
in turn over one state directory. Targets: cold within 2x ripgrep; repeated within 0.5x
ripgrep on every processor, reading at most 1 % of the corpus bytes; a second query over
the indexed corpus no slower than the first search; a rare literal new to the state
directory within ripgrep's time, and its repeat within half of it; the search as a user types
it (the default cap of 20 matches) for a text with fewer hits than the cap within 1.1x the
same search with `--max-matches 0`. Each figure is the whole process,
best of --repeat runs (cold runs each start from an empty state directory), with its CPU
seconds (user + sys) and the CPU seconds stolen from the machine meanwhile, the peak resident
size of a cold run and the load average. `--floor BIN` (the bench_grep_floor
executable of a bench build) also prints the floor of each pattern's first search (every
byte read and digested, every line validated, walked or built and charged, the candidates
matched and rendered, the large sources' indexes worked out and written, every checkpoint
saved in source order with its sweep), run in turn with ripgrep and the cold grep round by
round, beside the cold grep, and the floor of the per-byte work alone beside ripgrep's time.

`--no-large` measures instead a corpus of the same total size in which no source is 8 MiB or
more (more sessions, each capped under it), so that no index is built and every source is a
small one; its figures are labelled as the no-large corpus. It has more sources than the
state directory keeps checkpoints for, so a repeated grep there resumes only some of them:
its target is the first search.

    PYTHONPATH=build/pkg .venv/bin/python bench/bench_grep.py [--total-mb 2048] [--big 3] [--repeat 3] [--cpus all --cpus 0,1] [--floor BIN] [--no-large]
"""

import argparse
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
# The no-large corpus: sessions capped under the 8 MiB from which a source is indexed.
SMALL_SESSIONS = 800
SMALL_CAP_MB = 7.5
# Capped sessions hold fewer of the multi-MB tool results that take a session past its
# budget, so the no-large corpus asks for more to come out at the default corpus's size
# (about 2.2 GB).
NO_LARGE_TOTAL_MB = 2400.0
PATTERNS = (("literal", "cargo test"), ("regex", r"git (status|diff) --\w+"))
# A literal the generated corpus holds nowhere: its query, new to a state directory, is
# answered by the small sources and the index blocks whose postings allow it.
RARE = "quokka sighting"


def package_parent() -> str:
    from re_zizavezozi import _native
    return os.path.dirname(os.path.dirname(os.path.abspath(_native.__file__)))


def corpus_for(total_mb: float, big: int, big_mb: float) -> pathlib.Path:
    out = pathlib.Path(tempfile.gettempdir()) / f"rz-bench-grep-{int(total_mb)}-{big}x{int(big_mb)}"
    # Fewer sources than the state directory keeps checkpoints for (256), so that a
    # repeated grep can resume every one of them.
    return generated(out, ["--sessions", "200", "--total-mb", str(total_mb), "--big-files", str(big),
                           "--big-mb", str(big_mb)])


def no_large_corpus_for(total_mb: float) -> pathlib.Path:
    out = pathlib.Path(tempfile.gettempdir()) / f"rz-bench-grep-{int(total_mb)}-nolarge{SMALL_CAP_MB:g}"
    return generated(out, ["--sessions", str(SMALL_SESSIONS), "--total-mb", str(total_mb),
                           "--max-session-mb", str(SMALL_CAP_MB)])


def generated(out: pathlib.Path, options: list) -> pathlib.Path:
    if not (out / "done").exists():
        shutil.rmtree(out, ignore_errors=True)
        subprocess.run([sys.executable, str(ROOT / "bench" / "gen_corpus.py"), "--out", str(out), "--projects", "16",
                        *options, "--codex-share", "0", "--subagent-share", "0", "--quiet"], check=True)
        (out / "done").write_text("")
    return out


class Run:
    """One finished process: its wall seconds, its CPU seconds (user + sys), the CPU seconds the
    hypervisor stole from the whole machine meanwhile, its peak resident size in MiB and the
    completed process."""

    def __init__(self, seconds, cpu, steal, rss, completed):
        self.seconds, self.cpu, self.steal, self.rss, self.completed = seconds, cpu, steal, rss, completed

    def __str__(self):
        return f"{self.seconds:.2f} s (cpu {self.cpu:.2f} s, steal {self.steal:.2f} s)"


def stolen() -> float:
    """The CPU seconds stolen from every processor of the machine so far (/proc/stat)."""
    try:
        with open("/proc/stat") as f:
            fields = f.readline().split()
        return int(fields[8]) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
        return 0.0


def timed(argv, env=None) -> Run:
    steal = stolen()
    started = time.perf_counter()
    p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    out = p.stdout.read()
    _, status, usage = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    seconds = time.perf_counter() - started
    return Run(seconds, usage.ru_utime + usage.ru_stime, stolen() - steal, usage.ru_maxrss / 1024,
               subprocess.CompletedProcess(argv, p.returncode, out))


def floor_run(argv, repeat=1) -> dict:
    """The figures of one bench_grep_floor process, by name: each the best of `repeat` runs, with
    the CPU seconds that run took and the seconds stolen meanwhile, as the floor measures them
    itself (its figures leave out discovering the corpus once for the per-byte work)."""
    env = dict(os.environ, RZ_BENCH_REPEAT=str(repeat))
    out = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, check=True,
                         text=True).stdout
    figures = {d["name"].split(".", 1)[1]: d["figure"] for d in map(json.loads, out.splitlines())}
    return {name: Run(t, figures[name + "_cpu"], figures[name + "_steal"], 0, None) for name, t in figures.items()
            if not name.endswith(("_cpu", "_steal"))}


def best(runs) -> Run:
    return min(runs, key=lambda r: r.seconds)


def load() -> str:
    """The load average of the last minute, printed beside each figure: work elsewhere on the
    machine shows there."""
    return f"load {os.getloadavg()[0]:.2f}"


def few_hits_text(projects: pathlib.Path) -> str:
    """A text with fewer hits than the default cap, in a source halfway through the corpus: the
    last line's own id of the middle session (it also stands as the parent id of no later line),
    the question "where did I see X" that a capped search must answer by reading everything."""
    files = sorted(projects.rglob("*.jsonl"))
    for f in files[len(files) // 2:] + files[:len(files) // 2]:
        lines = f.read_bytes().rstrip(b"\n").rsplit(b"\n", 1)
        try:
            uuid = json.loads(lines[-1]).get("uuid")
        except ValueError:
            continue
        if isinstance(uuid, str) and uuid:
            return uuid
    raise SystemExit("no line with an id in the corpus")


def measure(args, rg: str, projects: pathlib.Path, total: int, pin: list, label: str) -> None:
    """Every figure with the processes run under `pin` (a taskset prefix, or nothing)."""
    # The console script's own entry, as the installed tc-transcript runs it (its exit too).
    script = pin + [sys.executable, "-c",
                    "import sys; sys.argv[0] = 'tc-transcript'; from _tc_transcript import main; sys.exit(main())"]
    # What every run pays before any work: the interpreter, the module and the version lookup.
    floor_env = dict(os.environ, PYTHONPATH=package_parent())
    floor = best(timed(script + ["--version"], floor_env) for _ in range(args.repeat))
    print(f"process floor (tc-transcript --version): {floor} | {load()}")
    rg_literal = None
    # State directories are removed only after the batch: on some file systems a file made
    # right after a mass deletion costs about half a millisecond, which would land on the
    # next cold run's saves.
    homes = []
    for k, (name, pattern) in enumerate(PATTERNS):
        grep = script + ["grep", pattern, "--root", str(projects), "--all", "--max-matches", "0", "--scan-json",
                         "--max-output-bytes", str(1 << 40), "--timeout-ms", str(3_600_000)]
        rg_count = timed([rg, "-c", "--no-filename", "-e", pattern, str(projects)]).completed.stdout.split()
        # ripgrep, the floor and the grep in turn, so that each round's three share the
        # machine's load.
        rgs, search_floors, colds, repeats = [], [], [], []
        read_share = 0.0
        hits = 0
        for _ in range(args.repeat):
            rgs.append(timed(pin + [rg, "-n", "--no-heading", "-e", pattern, str(projects)]))
            if args.floor:
                search_floors.append(floor_run(pin + [args.floor, str(projects), "--first-only", pattern])["first_search_1"])
            home = tempfile.mkdtemp(prefix="rz-bench-grep-home-")
            homes.append(home)
            env = dict(os.environ, HOME=home, PYTHONPATH=package_parent())
            r = timed(grep, env)
            colds.append(r)
            doc = json.loads(r.completed.stdout)
            hits = sum(doc["counts"])
            r = timed(grep, env)
            repeats.append(r)
            progress = json.loads(r.completed.stdout)["outcome"]["progress"]
            read_share = max(read_share, progress["source_bytes"] / total)
        rg_run, cold, repeated = best(rgs), best(colds), best(repeats)
        rg_best = rg_run.seconds
        cold_rss = max(r.rss for r in colds)
        lines = sum(int(c) for c in rg_count)
        rg_literal = rg_literal or rg_run
        at_floor = ""
        if search_floors:
            f = best(search_floors)
            # The floor is a program of its own: a grep also pays the process floor (the
            # interpreter, the import and the version lookup every run makes), so its ratio to
            # the two together is printed beside the ratio to the floor alone.
            at_floor = (f" | floor {f} ({f.seconds / rg_best:4.1f}x rg, cpu {f.cpu / max(rg_run.cpu, 1e-9):4.1f}x "
                        f"rg's; cold {cold.seconds / f.seconds:4.2f}x floor, cpu {cold.cpu / max(f.cpu, 1e-9):4.2f}x; "
                        f"{cold.seconds / (f.seconds + floor.seconds):4.2f}x floor + process floor, cpu "
                        f"{cold.cpu / max(f.cpu + floor.cpu, 1e-9):4.2f}x)")
        print(f"{label}{name:8s} {pattern!r}: rg {rg_run} ({lines} lines) | grep cold {cold} "
              f"({cold.seconds / rg_best:4.1f}x rg, cpu {cold.cpu / max(rg_run.cpu, 1e-9):4.1f}x rg's, {hits} events, "
              f"peak RSS {cold_rss:.0f} MiB) | repeated {repeated} ({repeated.seconds / rg_best:4.2f}x rg), read "
              f"{100 * read_share:.2f} % of the bytes{at_floor} | {load()}")

    # The search as a user types it, capped at the default 20 matches, for a text with fewer
    # hits than that, beside the same search uncapped: each cold, in turn with ripgrep.
    few = few_hits_text(projects)
    capped_argv = script + ["grep", few, "--root", str(projects), "--all"]
    rgs, capped, uncapped = [], [], []
    for _ in range(args.repeat):
        rgs.append(timed(pin + [rg, "-n", "--no-heading", "-F", "-e", few, str(projects)]))
        for runs, extra in ((capped, []), (uncapped, ["--max-matches", "0"])):
            home = tempfile.mkdtemp(prefix="rz-bench-grep-home-")
            homes.append(home)
            runs.append(timed(capped_argv + extra, dict(os.environ, HOME=home, PYTHONPATH=package_parent())))
    rg_run, cap_run, all_run = best(rgs), best(capped), best(uncapped)
    hits = sum(1 for line in all_run.completed.stdout.splitlines() if line.strip())
    print(f"{label}default cap, few hits {few!r} ({hits} output lines): rg {rg_run} | capped {cap_run} "
          f"({cap_run.seconds / rg_run.seconds:4.1f}x rg, peak RSS {max(r.rss for r in capped):.0f} MiB) | "
          f"--max-matches 0 {all_run} | capped {cap_run.seconds / all_run.seconds:4.2f}x uncapped, cpu "
          f"{cap_run.cpu / max(all_run.cpu, 1e-9):4.2f}x | {load()}")

    if args.floor:
        # The per-byte work alone: what any cold grep must do at the least.
        floors = floor_run(pin + [args.floor, str(projects), "--bytes-only"], args.repeat)
        print("floor of the per-byte work: " + " | ".join(
            f"{name} {t} ({t.seconds / rg_literal.seconds:.1f}x rg literal)" for name, t in floors.items())
              + f" | {load()}")

    # Different queries over the same files: the first builds the index of every large
    # source, the second and third are served from it (over the no-large corpus, where
    # nothing is indexed, each is a first search of its own).
    home = tempfile.mkdtemp(prefix="rz-bench-grep-home-")
    homes.append(home)
    env = dict(os.environ, HOME=home, PYTHONPATH=package_parent())
    figures = []
    for name, pattern in PATTERNS + (("third", r"TODO\s+src"),):
        grep = script + ["grep", pattern, "--root", str(projects), "--all", "--max-matches", "0", "--scan-json",
                         "--max-output-bytes", str(1 << 40), "--timeout-ms", str(3_600_000)]
        r = timed(grep, env)
        progress = json.loads(r.completed.stdout)["outcome"]["progress"]
        figures.append(f"{name} {r} ({100 * progress['source_bytes'] / total:.1f} % read)")
    print(f"{label}queries in turn, one state directory: " + " | ".join(figures) + f" | {load()}")
    # A rare literal new to the same state directory, beside ripgrep in the same minute: it
    # reads the small sources and only the index blocks of the large ones that may match;
    # then the same query again, resumed from its checkpoints.
    rare = script + ["grep", RARE, "--root", str(projects), "--all", "--max-matches", "0", "--scan-json",
                     "--max-output-bytes", str(1 << 40), "--timeout-ms", str(3_600_000)]
    rg_rare = timed(pin + [rg, "-n", "--no-heading", "-e", RARE, str(projects)])
    figures = []
    for name in ("new", "repeated"):
        r = timed(rare, env)
        progress = json.loads(r.completed.stdout)["outcome"]["progress"]
        figures.append(f"{name} {r} ({r.seconds / rg_rare.seconds:4.2f}x rg, "
                       f"{100 * progress['source_bytes'] / total:.2f} % read)")
    print(f"{label}a rare literal {RARE!r} new to the state: rg {rg_rare} | " + " | ".join(figures) + f" | {load()}")
    for home in homes:
        shutil.rmtree(home, ignore_errors=True)


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--total-mb", type=float,
                   help="size of the sessions, big files aside (default 1688; with --no-large "
                        f"{NO_LARGE_TOTAL_MB:g}, which comes out at the same corpus size)")
    p.add_argument("--big", type=int, default=3, help="single-session files over 100 MB")
    p.add_argument("--big-mb", type=float, default=120.0)
    p.add_argument("--repeat", type=int, default=3)
    p.add_argument("--cpus", action="append",
                   help="a processor set to measure on, 'all' or a taskset list; repeatable (default: all, then 0,1)")
    p.add_argument("--floor", help="the bench_grep_floor executable, to print the floor of the cold work")
    p.add_argument("--corpus", help="a corpus gen_corpus.py made (its projects root under it) instead of the "
                                    "generated default")
    p.add_argument("--no-large", action="store_true",
                   help=f"measure a corpus of the same size with no source of 8 MiB or more ({SMALL_SESSIONS} "
                        f"sessions capped at {SMALL_CAP_MB:g} MiB, no big files) instead")
    args = p.parse_args()
    rg = shutil.which("rg")
    if rg is None:
        sys.exit("ripgrep is needed (scripts/bootstrap installs it)")
    if args.corpus:
        corpus = pathlib.Path(args.corpus)
        label = "no-large " if args.no_large else ""
    elif args.no_large:
        corpus = no_large_corpus_for(args.total_mb or NO_LARGE_TOTAL_MB)
        label = "no-large "
    else:
        corpus = corpus_for(args.total_mb or 2048.0 - 3 * 120, args.big, args.big_mb)
        label = ""
    projects = corpus / "projects"
    files = [f for f in projects.rglob("*.jsonl")]
    total = sum(f.stat().st_size for f in files)
    print(f"{label}corpus: {len(files)} files, {total / (1 << 20):.0f} MiB, largest {max(f.stat().st_size for f in files) / (1 << 20):.0f} MiB")
    for cpus in args.cpus or ["all", "0,1"]:
        if cpus == "all":
            print(f"\n== every processor ({len(os.sched_getaffinity(0))})")
            measure(args, rg, projects, total, [], label)
        else:
            print(f"\n== taskset -c {cpus}")
            measure(args, rg, projects, total, ["taskset", "-c", cpus], label)


if __name__ == "__main__":
    main()
