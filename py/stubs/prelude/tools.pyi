import builtins
import typing

# Defined by the Python facade beside the native classes.
class ToolInputError(builtins.ValueError): ...

class FallbackCall:
    name: builtins.str
    raw: object
    def __init__(self, name: builtins.str, raw: object = None) -> None: ...

# Names for type checkers only: the unions of the typed tool calls and tool results.
ToolCall: typing.TypeAlias = (
    BashCall
    | EditCall
    | MultiEditCall
    | WriteCall
    | ReadCall
    | NotebookEditCall
    | GrepCall
    | GlobCall
    | TaskCall
    | WorkflowCall
    | SkillCall
    | TaskCreateCall
    | TaskUpdateCall
    | ExitPlanModeCall
    | CodeModeCall
    | ApplyPatchCall
    | UpdatePlanCall
    | WriteStdinCall
    | SpanEditCall
    | OtherCall
)
ToolResult: typing.TypeAlias = (
    BashResult
    | EditResult
    | WriteResult
    | ReadResult
    | TaskResult
    | TaskLaunchResult
    | SkillResult
    | AskUserQuestionResult
    | TextResult
    | OtherResult
)
