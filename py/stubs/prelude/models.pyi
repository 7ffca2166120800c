import builtins
import typing

# Defined by the Python facade beside the native classes.
class ReadOnlyDict(builtins.dict[typing.Any, typing.Any]):
    def __reduce__(self) -> tuple[typing.Any, ...]: ...

# Names for type checkers only: the unions the event model's values take, and the version
# text of an entry.
TranscriptEvent: typing.TypeAlias = UserEvent | AssistantEvent | SystemEvent | ModeEvent | OtherEvent | AttachmentEvent
ContentBlock: typing.TypeAlias = TextBlock | ThinkingBlock | ToolUseBlock | ToolResultBlock | FallbackBlock | OtherBlock
SystemDetail: typing.TypeAlias = StopHookSummary | CompactBoundary | TurnDuration | ModelRefusalFallback | OtherSystemDetail
AttachmentDetail: typing.TypeAlias = (
    HookSuccess
    | HookCancelled
    | HookBlockingError
    | HookNonBlockingError
    | HookAdditionalContext
    | AsyncHookResponse
    | QueuedCommand
    | DeferredToolsDelta
    | OtherAttachment
)
TcVersion: typing.TypeAlias = builtins.str
