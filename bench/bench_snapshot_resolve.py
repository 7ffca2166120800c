"""Times "resolve" of 256 session ids (the request's bound) over a generated projects root of
--sessions sessions, each with a sub-agent file, beside os.walk of the same tree from Python,
and one sub-agent graph query over a session with --agents sub-agents (few enough for one
graph step: "resume" does not continue graph cursors yet). Figures are the best of
--repeat runs, each on a fresh store (cold snapshots). Runs alone or through run.py
(`--py bench/bench_snapshot_resolve.py`):

    PYTHONPATH=build/pkg .venv/bin/python bench/bench_snapshot_resolve.py [--sessions 20000] [--repeat 3]
"""

import argparse
import json
import os
import pathlib
import tempfile
import time

from re_zizavezozi import _native

SCHEMA = "tc-transcript.snapshot/1"
LIMITS = {"max_read_bytes": 1 << 29, "max_source_read_bytes": 1 << 29, "max_events": 1_000_000,
          "max_items": 65536, "max_output_bytes": 1 << 24, "max_discovery_entries": 1_000_000,
          "max_sources": 65536}
NATIVE = {"id": "native", "version": "1"}


def line(session_id: str, i: int) -> str:
    return json.dumps({"type": "user", "uuid": f"u{i}", "sessionId": session_id,
                       "timestamp": "2025-01-01T00:00:00Z", "message": {"role": "user", "content": "hello"}})


def generate(root: pathlib.Path, sessions: int, agents: int) -> None:
    marker = root / f".generated-{sessions}-{agents}"
    if marker.exists():
        return
    for s in range(sessions):
        project = root / f"project-{s % 50}"
        sub = project / f"s{s}" / "subagents"
        sub.mkdir(parents=True, exist_ok=True)
        (project / f"s{s}.jsonl").write_text(line(f"s{s}", 0) + "\n")
        (sub / f"agent-a{s}.jsonl").write_text(line(f"s{s}-a", 0) + "\n")
    big = root / "graph" / "parent" / "subagents"
    big.mkdir(parents=True, exist_ok=True)
    (root / "graph" / "parent.jsonl").write_text(line("parent", 0) + "\n")
    for a in range(agents):
        (big / f"agent-{a:05d}.jsonl").write_text(line(f"parent-{a}", 0) + "\n")
    marker.write_text("")


def send(store, operation, **members):
    context = json.dumps({"claimant": "bench", "admission": "review",
                          "authority": {"kind": "user", "effective_uid": str(os.geteuid())},
                          "registry_generation": store.default_registry_generation()})
    request = {"schema": SCHEMA, "id": "b", "operation": operation, **members}
    if operation != "resume":
        request.update(limits=LIMITS, deadline_unix_ms=int(time.time() * 1000) + 600_000)
    return json.loads(store.request(json.dumps(request), context, _native.SnapshotCancellation()))


def best(fn, repeat: int) -> float:
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def benchmarks(corpus=None, sessions: int = 20_000, agents: int = 100, repeat: int = 3):
    root = pathlib.Path(tempfile.gettempdir()) / "rz-bench-resolve"
    root.mkdir(exist_ok=True)
    generate(root, sessions, agents)
    ids = [f"s{i * (sessions // 256)}" for i in range(256)]
    walk_s = best(lambda: sum(len(f) for _, _, f in os.walk(root)), repeat)

    def resolve():
        # 256 leases at once: more than the default lease bound leaves a caller that is no hook.
        store = _native.NativeSnapshotStore(json.dumps({"max_leases": 1024}))
        reply = send(store, "resolve", session_ids=ids, roots=[str(root)], classifier=NATIVE)
        while reply["status"] == "incomplete" and reply["cursor"]:
            reply = send(store, "resume", cursor=reply["cursor"])
        assert reply["status"] == "ok", reply["reason"]
        assert all(r["status"] == "ok" for r in reply["data"]["sessions"])

    def graph():
        store = _native.NativeSnapshotStore("{}")
        acquired = send(store, "acquire", path=str(root / "graph" / "parent.jsonl"), classifier=NATIVE)
        view = {"handle": acquired["data"]["description"]["handle"], "classifier": NATIVE, "selectors": [],
                "attachments": []}
        reply = send(store, "query", view=view, query={"kind": "sidechain_membership", "order": "forward"})
        assert reply["status"] == "ok", reply["reason"]
        assert len(reply["data"]["records_json"]) == agents

    resolve_s = best(resolve, repeat)
    yield {"name": f"resolve of 256 ids over {sessions} sessions", "figure": round(resolve_s, 3), "unit": "s",
           "reference": f"os.walk of the same {2 * sessions} transcripts", "reference_figure": round(walk_s, 3)}
    graph_s = best(graph, repeat)
    yield {"name": f"sub-agent graph of {agents} sidechains (acquire included)", "figure": round(graph_s, 3),
           "unit": "s"}


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--sessions", type=int, default=20_000)
    p.add_argument("--agents", type=int, default=100)
    p.add_argument("--repeat", type=int, default=3)
    args = p.parse_args()
    for row in benchmarks(None, args.sessions, args.agents, args.repeat):
        print(json.dumps(row))


if __name__ == "__main__":
    main()
