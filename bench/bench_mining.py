"""Text analysis and mining speed from Python: `nlp_analyze` tokens per second over generated
English prose, and `mine_events` events per second over a generated session with every
detector enabled (best of --repeat runs). Prints one JSON object per figure."""

import argparse
import json
import os
import random
import sys
import time

WORDS = ("the parser does not handle tabs and the test fails again after the last fix but this one "
         "works fine now please rename the helper and keep the old name for callers it is not good "
         "enough yet").split()

SAID = "To tell you how to proceed, the user said:\n"


def figure(name, value, unit, target=None) -> dict:
    out = {"name": name, "figure": value, "unit": unit}
    if target is not None:
        out["target"] = target
    return out


def best_of(fn, repeat):
    best = None
    for _ in range(repeat):
        start = time.perf_counter()
        result = fn()
        took = time.perf_counter() - start
        best = took if best is None or took < best else best
    return best, result


def prose(rng: random.Random, sentences: int) -> str:
    out = []
    for _ in range(sentences):
        words = [rng.choice(WORDS) for _ in range(rng.randint(6, 18))]
        out.append(" ".join(words).capitalize() + rng.choice([".", "!", "?"]))
    return " ".join(out)


def session(rng: random.Random, turns: int) -> bytes:
    lines = []
    n = 0

    def envelope(kind, **extra):
        nonlocal n
        n += 1
        return {"type": kind, "uuid": f"u{n}", "sessionId": "bench", "timestamp": "2025-01-02T03:04:05Z",
                "version": "2.0.1", **extra}

    for t in range(turns):
        lines.append(envelope("user", message={"role": "user", "content": prose(rng, 2) + f"\nx.py:{t}: tidy"}))
        tool = rng.choice(["Edit", "Bash", "ExitPlanMode", "Task"])
        lines.append(envelope("assistant", message={"role": "assistant", "model": "m", "content": [
            {"type": "text", "text": prose(rng, 1)},
            {"type": "tool_use", "id": f"t{t}", "name": tool, "input": {"file_path": "/x.py"}}]}))
        if t % 5 == 0:
            lines.append(envelope("user", toolDenialKind="user-rejected", message={"role": "user", "content": [
                {"type": "tool_result", "tool_use_id": f"t{t}", "is_error": True,
                 "content": "rejected\n" + SAID + prose(rng, 1)}]}))
        else:
            lines.append(envelope("user", message={"role": "user", "content": [
                {"type": "tool_result", "tool_use_id": f"t{t}",
                 "content": json.dumps([{"path": "a.c", "line": "3-4", "body": prose(rng, 1)}])}]}))
        if t % 7 == 0:
            lines.append({"type": "mode", "sessionId": "bench", "mode": "plan"})
    return "\n".join(json.dumps(line) for line in lines).encode()


SPEC = json.dumps({
    "detectors": ["transcript_message", "exit_plan_rejection", "plan_reentry", "denial", "interrupt",
                  "review_comment", "ask_user_question"],
    "reentry_lookback": 6, "edit_tools": ["Edit"], "plan_tools": ["ExitPlanMode"], "denial_excluded_tools": [],
    "provenance": {"subagent_tools": ["Task"]},
    "user_message": {"stages": [{"kind": "Base", "band": 0.5, "reason": "base"},
                                {"kind": "DemoteIfHedged", "groups": [["h", "maybe|perhaps"]], "delta": -0.2,
                                 "reason": "hedged"}]},
    "calibrated": {"stages": [{"kind": "DemoteIfShort", "max_words": 3, "delta": -0.1, "reason": "short"}]},
    "review": {"regex_formats": [{"name": "colon", "groups": [["c", r"(\S+):(\d+): (.*)"]], "file_group": 1,
                                  "line_start_group": 2, "comment_groups": [3]}],
               "structured_formats": [{"name": "json", "file_keys": ["path"], "line_keys": ["line"],
                                       "comment_keys": ["body"]}],
               "surfaces": ["typed", "torvane", "surfaced"]},
})


def benchmarks(corpus=None, repeat: int | None = None, sentences: int = 2000, turns: int = 5000):
    from re_zizavezozi import _native

    if repeat is None:
        repeat = int(os.environ.get("RZ_BENCH_REPEAT", "3"))
    rng = random.Random(1)
    text = prose(rng, sentences)
    _native.nlp_analyze("Warm up the model.")
    took, tokens = best_of(lambda: _native.nlp_analyze(text), repeat)
    yield figure("nlp.analyze_tokens_per_s", len(tokens) / took, "tokens/s")
    yield figure("nlp.analyze_chars_per_s", len(text) / took, "chars/s")

    events = list(_native.parse_bytes(session(rng, turns)).events)
    took, samples = best_of(lambda: _native.mine_events(events, SPEC, []), repeat)
    yield figure("mining.mine_events_events_per_s", len(events) / took, "events/s")
    yield figure("mining.samples_per_run", len(samples), "samples")


def main(argv=None) -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--repeat", type=int, default=3)
    p.add_argument("--sentences", type=int, default=2000, help="sentences of prose for nlp_analyze")
    p.add_argument("--turns", type=int, default=5000, help="turns of the generated session for mine_events")
    args = p.parse_args(argv)
    for value in benchmarks(None, args.repeat, args.sentences, args.turns):
        print(json.dumps(value), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
