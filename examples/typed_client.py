"""A typed client of the package: parses one sample transcript, walks its events and the tool
calls of its assistant turns, and prints a line for each; then opens a snapshot store and
tails the same transcript through it. It type-checks under
`mypy --strict` (examples/mypy.ini) against the stubs the package ships.

Usage: python examples/typed_client.py [TRANSCRIPT] (default: a sample session)."""

import collections
import json
import os
import pathlib
import sys
import time
import typing

from re_zizavezozi import _native
from re_zizavezozi.command import CommandLine
from re_zizavezozi.models import (
    AssistantEvent,
    AttachmentEvent,
    ModeEvent,
    OtherEvent,
    SystemEvent,
    ToolResultBlock,
    ToolUseBlock,
    UserEvent,
)
from re_zizavezozi.tools import BashCall, EditCall, ReadCall, WriteCall

if typing.TYPE_CHECKING:  # unions that exist for type checkers only
    from re_zizavezozi.models import TranscriptEvent
    from re_zizavezozi.tools import ToolCall

HERE = pathlib.Path(__file__).resolve().parent
SAMPLE = HERE / "projects" / "-home-dev-src-ledgerline" / "1296b8b1-1e2f-47b8-999e-522b8ea20c3d.jsonl"


def describe_call(call: "ToolCall") -> str:
    match call:
        case BashCall():
            line: CommandLine = call.command_line
            programs = ", ".join(c.program for c in line.commands) or "-"
            return f"runs {programs}"
        case EditCall() | WriteCall() | ReadCall():
            return f"{call.name.lower()} {call.file_path}"
        case _:
            return call.name


def describe_event(event: "TranscriptEvent") -> str:
    match event:
        case UserEvent():
            results = sum(isinstance(b, ToolResultBlock) for b in event.blocks)
            return f"user {event.meta.timestamp:%H:%M:%S} ({results} tool results)"
        case AssistantEvent():
            tokens = event.usage.output_tokens if event.usage else 0
            return f"assistant {event.model} ({tokens} output tokens)"
        case SystemEvent():
            return f"system {event.subtype}"
        case AttachmentEvent():
            return f"attachment {event.attachment_type}"
        case ModeEvent():
            return f"{event.channel} {event.value}"
        case OtherEvent():
            return f"other {event.type}"


def tail_through_store(path: pathlib.Path, count: int) -> list[str]:
    """The transcript's last events, as a snapshot store reads them."""
    store = _native.NativeSnapshotStore("{}")
    context = json.dumps({"claimant": "typed-client", "admission": "review",
                          "authority": {"kind": "user", "effective_uid": str(os.geteuid())},
                          "registry_generation": store.default_registry_generation()})
    limits = {"max_read_bytes": 1 << 24, "max_source_read_bytes": 1 << 24, "max_events": 10_000,
              "max_items": 256, "max_output_bytes": 1 << 20, "max_discovery_entries": 1000, "max_sources": 1}
    request = {"schema": "tc-transcript.snapshot/1", "id": "tail-1", "operation": "tail", "path": str(path),
               "count": count, "deadline_unix_ms": int(time.time() * 1000) + 10_000, "limits": limits}
    reply: dict[str, typing.Any] = json.loads(store.request(json.dumps(request), context,
                                                            _native.SnapshotCancellation()))
    if reply["status"] != "ok":
        raise RuntimeError(f"tail refused: {reply['status']}: {reply['reason']}")
    records: list[str] = reply["data"]["records_json"]
    return [describe_event(event) for event in _native.decode_snapshot_events(records, 1 << 20)]


def main(path: pathlib.Path) -> int:
    transcript = _native.parse_bytes(path.read_bytes())
    tools: collections.Counter[str] = collections.Counter()
    for event in transcript.events:
        print(describe_event(event))
        if isinstance(event, AssistantEvent):
            for block in event.blocks:
                if isinstance(block, ToolUseBlock):
                    tools[block.call.name] += 1
                    print(f"  tool call {block.id}: {describe_call(block.call)}")
    summary = ", ".join(f"{name} {n}" for name, n in tools.most_common()) or "none"
    print(f"{len(transcript.events)} events from {transcript.provider}; tool calls: {summary}")
    for line in tail_through_store(path, 3):
        print(f"tail: {line}")
    return 0


if __name__ == "__main__":
    sys.exit(main(pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else SAMPLE))
