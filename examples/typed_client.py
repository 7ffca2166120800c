"""A typed client of the package: parses one sample transcript, walks its events and the tool
calls of its assistant turns, and prints a line for each. It type-checks under
`mypy --strict` (examples/mypy.ini) against the stubs the package ships.

Usage: python examples/typed_client.py [TRANSCRIPT] (default: a sample session)."""

import collections
import pathlib
import sys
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
    return 0


if __name__ == "__main__":
    sys.exit(main(pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else SAMPLE))
