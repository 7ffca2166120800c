"""Identifier types of the event model. They are plain strings; the names say which
identifier a value holds."""

from typing import TypeAlias

EventUuid: TypeAlias = str
SessionId: TypeAlias = str
ToolUseId: TypeAlias = str
ToolDigest: TypeAlias = str

__all__ = ["EventUuid", "SessionId", "ToolDigest", "ToolUseId"]
