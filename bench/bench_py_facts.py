"""Tool facts and statistics from Python over the transcripts of a corpus: `tool_facts`
over every transcript path of the projects tree and `render_stats` over the same files'
bytes, each beside parsing the same files alone with `parse_bytes` (file reads included in
every figure). Best of --repeat runs; prints one JSON object per figure."""

import argparse
import json
import os
import pathlib
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run import best_seconds  # noqa: E402


def figure(name, value, unit, reference=None, reference_figure=None) -> dict:
    out = {"name": name, "figure": value, "unit": unit}
    if reference is not None:
        out["reference"] = reference
        out["reference_figure"] = reference_figure
    return out


def transcripts(corpus: str) -> list[str]:
    root = pathlib.Path(corpus) / "projects"
    return sorted(str(p) for p in root.rglob("*.jsonl"))


def benchmarks(corpus=None, repeat: int | None = None):
    from re_zizavezozi import _native

    if corpus is None:
        return
    if repeat is None:
        repeat = int(os.environ.get("RZ_BENCH_REPEAT", "3"))
    paths = transcripts(corpus)
    total_mb = sum(os.path.getsize(p) for p in paths) / 1e6
    yield figure("facts.files", len(paths), "files")
    yield figure("facts.corpus_mb", total_mb, "MB")

    def parse_alone():
        for p in paths:
            with open(p, "rb") as f:
                _native.parse_bytes(f.read())

    parse_s = best_seconds(parse_alone, repeat)
    parse_rate = total_mb / parse_s
    yield figure("facts.parse_bytes_files", parse_rate, "MB/s")

    facts_s = best_seconds(lambda: _native.tool_facts(paths, 2**64 - 1), repeat)
    yield figure("facts.tool_facts", total_mb / facts_s, "MB/s", "parse_bytes of the same files", parse_rate)

    def stats():
        raws = []
        for p in paths:
            with open(p, "rb") as f:
                raws.append(f.read())
        _native.render_stats(raws)

    stats_s = best_seconds(stats, repeat)
    yield figure("facts.render_stats", total_mb / stats_s, "MB/s", "parse_bytes of the same files", parse_rate)


def main(argv=None) -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--corpus", required=True, help="a corpus of bench/gen_corpus.py")
    p.add_argument("--repeat", type=int, default=3)
    args = p.parse_args(argv)
    for value in benchmarks(args.corpus, args.repeat):
        print(json.dumps(value), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
