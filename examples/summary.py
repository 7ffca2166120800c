"""Parses every sample transcript under examples/ (sessions, sub-agent transcripts and the
Codex rollout) with `parse_bytes` and prints each one's event count by kind."""

import collections
import pathlib
import sys

from re_zizavezozi import _native

HERE = pathlib.Path(__file__).resolve().parent
KINDS = ("user", "assistant", "system", "attachment", "mode", "other")


def kind_of(event) -> str:
    return type(event).__name__.removesuffix("Event").lower()


def describe(path: pathlib.Path) -> str:
    if path.name.startswith("rollout-"):
        return "codex rollout"
    if path.parent.name == "subagents":
        return f"sub-agent of session {path.parent.parent.name}"
    return f"session {path.stem} of project {path.parent.name}"


def main(root: pathlib.Path) -> int:
    paths = sorted(root.rglob("*.jsonl"))
    if not paths:
        print(f"no transcripts under {root}", file=sys.stderr)
        return 1
    totals = collections.Counter()
    for path in paths:
        transcript = _native.parse_bytes(path.read_bytes())
        counts = collections.Counter(kind_of(event) for event in transcript.events)
        totals.update(counts)
        by_kind = " · ".join(f"{kind} {counts[kind]}" for kind in KINDS if counts[kind])
        print(f"{path.relative_to(root)}")
        print(f"  {describe(path)}, {transcript.provider}: {len(transcript.events)} events ({by_kind or '-'})")
    overall = " · ".join(f"{kind} {totals[kind]}" for kind in KINDS if totals[kind])
    print(f"{len(paths)} transcripts, {sum(totals.values())} events ({overall})")
    return 0


if __name__ == "__main__":
    sys.exit(main(pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else HERE))
