// Stub declarations of the classes of re_zizavezozi.models.
#include "py/stubs/records.hpp"

namespace rz::py::stubs {
namespace {
// Builds constant tables that describe the Python classes of one module: names, docstrings, bases,
// typed properties and a few methods. Each class has a class record, and its properties, methods
// and pattern-matching attribute sit in separate member blocks that name the same class_identity
// instantiation. Types are stored as pointers to provider functions, taken from a C++ type through
// result or from literal Python text through written. model_records() hands out one list of class
// records and one of member blocks, so an entry absent from those lists reaches no caller. The
// __match_args__ record here is shared, because a bare tuple names no fields and so fits different
// classes.
constexpr MemberRecord kModelsModuleMatchArgs[] = {{"__match_args__", &written<"tuple">, {}}};

// Adjacent literals are joined by the compiler with nothing between them, so each docstring line
// carries its own newline and the last one carries none. Dropping a newline would run two lines
// together in the Python help text. Attribute entries are indented by four spaces under their
// heading, and that layout has to be typed here by hand.
constexpr char kHookSuccessDoc[] =
    "A hook that fired and exited cleanly, attached to the turn it ran on.\n"
    "\n"
    "Attributes:\n"
    "    hook_name: The hook matcher that fired, e.g. ``PostToolUse:Bash``, or None.\n"
    "    hook_event: The lifecycle event that triggered it, e.g. ``PostToolUse``, or None.\n"
    "    tool_use_id: The tool-use the hook ran against, or None for lifecycle hooks.\n"
    "    command: The hook command line, or None.\n"
    "    content: The additional context the hook injected, or None.\n"
    "    stdout: The hook's captured stdout, or None.\n"
    "    stderr: The hook's captured stderr, or None.\n"
    "    exit_code: The hook's exit status, or None.\n"
    "    duration_ms: The hook's wall-clock duration in milliseconds, or None.";
// The order of the values matters: module, class name, docstring, base classes, identity function,
// flag. The empty braces mean that no base is listed. The module and class name appear twice, once
// as plain strings and once as template arguments, and nothing in this initialiser compares the
// two, so a rename has to change both.
constexpr ClassRecord kHookSuccess{"re_zizavezozi.models", "HookSuccess", kHookSuccessDoc, {}, &class_identity<"re_zizavezozi.models", "HookSuccess">, false};
// Each entry pairs a property name with a type provider and a property docstring, left empty here
// because the class docstring already covers the attributes. result works from C++ marker types
// such as Opt<Str>. written takes the finished annotation as text, followed by the modules its
// dotted names come from, here the ids module for ToolUseId. If the text gains a name from another
// module, that module has to be added too.
constexpr MemberRecord kHookSuccessProperties[] = {
    {"hook_name", &result<Opt<Str>>, {}},
    {"hook_event", &result<Opt<Str>>, {}},
    {"tool_use_id", &written<"re_zizavezozi.ids.ToolUseId | None", "re_zizavezozi.ids">, {}},
    {"command", &result<Opt<Str>>, {}},
    {"content", &result<Opt<Str>>, {}},
    {"stdout", &result<Opt<Str>>, {}},
    {"stderr", &result<Opt<Str>>, {}},
    {"exit_code", &result<Opt<Int>>, {}},
    {"duration_ms", &result<Opt<Int>>, {}},
};
// A block holds the class identity, then class-level attributes, properties, a slot that stays
// empty throughout these tables, methods, and the source position. The slots are positional, so a
// list put one place off would describe the members as something else. __LINE__ expands where the
// block is defined, so the recorded number shifts when lines are inserted above it.
constexpr MemberBlock kHookSuccessMembers{&class_identity<"re_zizavezozi.models", "HookSuccess">, {}, kHookSuccessProperties, {}, {}, {__FILE__, __LINE__}};
// This second block for the same class fills only the attribute slot. Python reads __match_args__
// to map positional patterns such as case HookSuccess(a, b) onto attributes. The declared type is
// just tuple, so the stub shows that positional matching exists but not which attribute comes
// first; keyword patterns do not depend on it.
constexpr MemberBlock kHookSuccessMatchArgs{&class_identity<"re_zizavezozi.models", "HookSuccess">, kModelsModuleMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};

constexpr char kOtherAttachmentDoc[] =
    "Any attachment whose type has no typed detail, carried verbatim.\n"
    "\n"
    "Covers the many informational attachment types (skill/tool/agent listings,\n"
    "reminders, plan-mode markers, file references, and anything future) whose\n"
    "shape is not further decomposed, mirroring :class:`OtherSystemDetail`.\n"
    "\n"
    "Attributes:\n"
    "    raw: The attachment entry's full decoded payload.";
// The closing flag is true here and false in the other class records. This is also the one class
// that another record, DeferredToolsDelta, names as its base, so the flag and that base list need
// to be looked at together when either changes.
constexpr ClassRecord kOtherAttachment{"re_zizavezozi.models", "OtherAttachment", kOtherAttachmentDoc, {}, &class_identity<"re_zizavezozi.models", "OtherAttachment">, true};
// The annotation uses names from two modules, so both collections.abc and typing follow the text.
// Mapping offers no item assignment, which means a type checker rejects writes to raw through this
// annotation, while the Any values leave nested content unchecked.
constexpr MemberRecord kOtherAttachmentProperties[] = {
    {"raw", &written<"collections.abc.Mapping[str, typing.Any]", "collections.abc", "typing">, {}},
};
// The match attribute and the properties share one block here, where classes such as HookSuccess
// spread them over two. The block list therefore has a single entry for this class, and there is
// no separate MatchArgs constant to register.
constexpr MemberBlock kOtherAttachmentMembers{&class_identity<"re_zizavezozi.models", "OtherAttachment">, kModelsModuleMatchArgs, kOtherAttachmentProperties, {}, {}, {__FILE__, __LINE__}};

constexpr char kHookBlockingErrorDoc[] =
    "A hook that blocked the turn, carrying the structured blocking payload.\n"
    "\n"
    "Attributes:\n"
    "    hook_name: The hook matcher that fired, or None.\n"
    "    hook_event: The lifecycle event that triggered it, or None.\n"
    "    tool_use_id: The tool-use the hook ran against, or None.\n"
    "    blocking_error: The verbatim ``blockingError`` payload, or None.";
constexpr ClassRecord kHookBlockingError{"re_zizavezozi.models", "HookBlockingError", kHookBlockingErrorDoc, {}, &class_identity<"re_zizavezozi.models", "HookBlockingError">, false};
// The set is narrower than that of HookSuccess: there is no command, output, exit code or
// duration, so code handling several hook classes cannot read those attributes from this one. The
// payload is a Mapping or None; an empty mapping is falsy in Python, so a test for absence has to
// be "is None" and not plain truth.
constexpr MemberRecord kHookBlockingErrorProperties[] = {
    {"hook_name", &result<Opt<Str>>, {}},
    {"hook_event", &result<Opt<Str>>, {}},
    {"tool_use_id", &written<"re_zizavezozi.ids.ToolUseId | None", "re_zizavezozi.ids">, {}},
    {"blocking_error", &written<"collections.abc.Mapping[str, typing.Any] | None", "collections.abc", "typing">, {}},
};
// The identity template arguments must match those in the class record letter for letter. A
// different spelling would still be a valid instantiation, only a different function, so the
// compiler would not report that the properties had been tied to another class name.
constexpr MemberBlock kHookBlockingErrorMembers{&class_identity<"re_zizavezozi.models", "HookBlockingError">, {}, kHookBlockingErrorProperties, {}, {}, {__FILE__, __LINE__}};
constexpr MemberBlock kHookBlockingErrorMatchArgs{&class_identity<"re_zizavezozi.models", "HookBlockingError">, kModelsModuleMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};

constexpr char kAsyncHookResponseDoc[] =
    "The result of an asynchronously-executed hook, matched back by process id.\n"
    "\n"
    "Attributes:\n"
    "    hook_name: The hook matcher that fired, or None.\n"
    "    hook_event: The lifecycle event that triggered it, or None.\n"
    "    process_id: The async execution's process id, or None.\n"
    "    stdout: The hook's captured stdout, or None.\n"
    "    stderr: The hook's captured stderr, or None.\n"
    "    exit_code: The hook's exit status, or None.\n"
    "    response: The verbatim ``response`` payload, or None.";
constexpr ClassRecord kAsyncHookResponse{"re_zizavezozi.models", "AsyncHookResponse", kAsyncHookResponseDoc, {}, &class_identity<"re_zizavezozi.models", "AsyncHookResponse">, false};
// The link back to the hook run is process_id, and there is no tool_use_id as in the other hook
// classes. It is declared as optional text and not as a number, so comparing it with an integer
// process id in Python is never equal: "123" == 123 is False.
constexpr MemberRecord kAsyncHookResponseProperties[] = {
    {"hook_name", &result<Opt<Str>>, {}},
    {"hook_event", &result<Opt<Str>>, {}},
    {"process_id", &result<Opt<Str>>, {}},
    {"stdout", &result<Opt<Str>>, {}},
    {"stderr", &result<Opt<Str>>, {}},
    {"exit_code", &result<Opt<Int>>, {}},
    {"response", &written<"collections.abc.Mapping[str, typing.Any] | None", "collections.abc", "typing">, {}},
};
// Only the property slot is filled, since the class declares no methods here. The match attribute
// comes from the block that follows, and both have to be registered for the description of the
// class to be whole.
constexpr MemberBlock kAsyncHookResponseMembers{&class_identity<"re_zizavezozi.models", "AsyncHookResponse">, {}, kAsyncHookResponseProperties, {}, {}, {__FILE__, __LINE__}};
constexpr MemberBlock kAsyncHookResponseMatchArgs{&class_identity<"re_zizavezozi.models", "AsyncHookResponse">, kModelsModuleMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};

// A description that runs past one line continues with eight spaces, four deeper than the
// attribute names. With only four, the continuation would line up with the names and read as a new
// attribute.
constexpr char kQueuedCommandDoc[] =
    "A user command queued for delivery to the agent, replayed as an attachment.\n"
    "\n"
    "Attributes:\n"
    "    prompt: The queued command's prompt text, or None when it carries no\n"
    "        plain-string prompt (e.g. an image-paste payload).\n"
    "    command_mode: How the command was queued, e.g. ``prompt`` or\n"
    "        ``task-notification``, or None.\n"
    "    origin: Who sent a ``prompt``-mode command: ``human`` for the user,\n"
    "        ``peer`` for another agent or session, ``channel`` for an MCP\n"
    "        channel event; None when the transcript does not record it.";
constexpr ClassRecord kQueuedCommand{"re_zizavezozi.models", "QueuedCommand", kQueuedCommandDoc, {}, &class_identity<"re_zizavezozi.models", "QueuedCommand">, false};
// All three values may be None, and for prompt that differs from an empty string: None says there
// was no plain text, while "" would be text of length zero. A truth test such as "if cmd.prompt"
// treats both alike. The types are open strings, so command_mode and origin may hold values beyond
// those the docstring gives.
constexpr MemberRecord kQueuedCommandProperties[] = {
    {"prompt", &result<Opt<Str>>, {}},
    {"command_mode", &result<Opt<Str>>, {}},
    {"origin", &result<Opt<Str>>, {}},
};
constexpr MemberBlock kQueuedCommandMembers{&class_identity<"re_zizavezozi.models", "QueuedCommand">, {}, kQueuedCommandProperties, {}, {}, {__FILE__, __LINE__}};
constexpr MemberBlock kQueuedCommandMatchArgs{&class_identity<"re_zizavezozi.models", "QueuedCommand">, kModelsModuleMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};

// Base classes are given by the same kind of provider that property types use. Cls names the base
// by module and class string, not by the C++ record constant, so this array compiles wherever it
// stands, and renaming OtherAttachment means editing the strings here as well.
constexpr TypeProvider kDeferredToolsDeltaBases[] = {&result<Cls<"re_zizavezozi.models", "OtherAttachment">>};
// The docstring covers just the four attributes this class adds. The raw payload comes from the
// base class, so a reader of the Python help finds it under OtherAttachment.
constexpr char kDeferredToolsDeltaDoc[] =
    "Tools added to and removed from the deferred tool inventory.\n"
    "\n"
    "Attributes:\n"
    "    added_count: Number of added tools.\n"
    "    removed_count: Number of removed tools.\n"
    "    added_names: Added tool names, in transcript order.\n"
    "    removed_names: Removed tool names, in transcript order.";
// This is the one class record here with a base list, passed where the others have empty braces.
// An instance is therefore also an OtherAttachment, so Python code that tests isinstance for both
// must test this class first or the general branch will take it.
constexpr ClassRecord kDeferredToolsDelta{"re_zizavezozi.models", "DeferredToolsDelta", kDeferredToolsDeltaDoc, kDeferredToolsDeltaBases, &class_identity<"re_zizavezozi.models", "DeferredToolsDelta">, false};
// Counts and name lists are separate values, and nothing in these records ties added_count to the
// length of added_names. In Python, tuple[str, ...] means a tuple of any length, including an
// empty one, whereas tuple[str] would mean exactly one string. It uses built-in names only, so
// written gets no module argument.
constexpr MemberRecord kDeferredToolsDeltaProperties[] = {
    {"added_count", &result<Int>, {}},
    {"removed_count", &result<Int>, {}},
    {"added_names", &written<"tuple[str, ...]">, {}},
    {"removed_names", &written<"tuple[str, ...]">, {}},
};
// Inherited members are not repeated: raw is declared in the block for OtherAttachment and reaches
// this class through its base. Adding it here would declare it a second time.
constexpr MemberBlock kDeferredToolsDeltaMembers{&class_identity<"re_zizavezozi.models", "DeferredToolsDelta">, {}, kDeferredToolsDeltaProperties, {}, {}, {__FILE__, __LINE__}};
constexpr MemberBlock kDeferredToolsDeltaMatchArgs{&class_identity<"re_zizavezozi.models", "DeferredToolsDelta">, kModelsModuleMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};

constexpr char kHookNonBlockingErrorDoc[] =
    "A hook that failed without blocking the turn.\n"
    "\n"
    "Attributes:\n"
    "    hook_name: The hook matcher that fired, or None.\n"
    "    hook_event: The lifecycle event that triggered it, or None.\n"
    "    tool_use_id: The tool-use the hook ran against, or None.\n"
    "    command: The hook command line, or None.\n"
    "    stdout: The hook's captured stdout, or None.\n"
    "    stderr: The hook's captured stderr, or None.\n"
    "    exit_code: The hook's exit status, or None.\n"
    "    duration_ms: The hook's wall-clock duration in milliseconds, or None.";
constexpr ClassRecord kHookNonBlockingError{"re_zizavezozi.models", "HookNonBlockingError", kHookNonBlockingErrorDoc, {}, &class_identity<"re_zizavezozi.models", "HookNonBlockingError">, false};
// These are the attributes of HookSuccess without content, in the same order. exit_code is
// optional, and 0 is falsy in Python, so "if hook.exit_code" puts a recorded 0 together with None;
// "is not None" tells a recorded status from a missing one.
constexpr MemberRecord kHookNonBlockingErrorProperties[] = {
    {"hook_name", &result<Opt<Str>>, {}},
    {"hook_event", &result<Opt<Str>>, {}},
    {"tool_use_id", &written<"re_zizavezozi.ids.ToolUseId | None", "re_zizavezozi.ids">, {}},
    {"command", &result<Opt<Str>>, {}},
    {"stdout", &result<Opt<Str>>, {}},
    {"stderr", &result<Opt<Str>>, {}},
    {"exit_code", &result<Opt<Int>>, {}},
    {"duration_ms", &result<Opt<Int>>, {}},
};
constexpr MemberBlock kHookNonBlockingErrorMembers{&class_identity<"re_zizavezozi.models", "HookNonBlockingError">, {}, kHookNonBlockingErrorProperties, {}, {}, {__FILE__, __LINE__}};
// This needs its own named constant even though its shared attribute array is the same as
// elsewhere, because the identity differs. Pointing two classes at one block is impossible: a
// block holds a single identity.
constexpr MemberBlock kHookNonBlockingErrorMatchArgs{&class_identity<"re_zizavezozi.models", "HookNonBlockingError">, kModelsModuleMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};

constexpr char kHookCancelledDoc[] =
    "A hook the harness cancelled, typically on timeout.\n"
    "\n"
    "Attributes:\n"
    "    hook_name: The hook matcher that fired, or None.\n"
    "    hook_event: The lifecycle event that triggered it, or None.\n"
    "    tool_use_id: The tool-use the hook ran against, or None.\n"
    "    command: The hook command line, or None.\n"
    "    duration_ms: How long it ran before cancellation, or None.\n"
    "    timed_out: Whether the cancellation was a timeout, or None.\n"
    "    timeout_ms: The configured timeout in milliseconds, or None.";
constexpr ClassRecord kHookCancelled{"re_zizavezozi.models", "HookCancelled", kHookCancelledDoc, {}, &class_identity<"re_zizavezozi.models", "HookCancelled">, false};
// timed_out has three states: True, False, and None when it is not known. "not hook.timed_out" is
// true for both False and None, so code that counts other cancellations must compare with "is
// False". duration_ms and timeout_ms are both in milliseconds and both optional, so each needs a
// None check before they are compared.
constexpr MemberRecord kHookCancelledProperties[] = {
    {"hook_name", &result<Opt<Str>>, {}},
    {"hook_event", &result<Opt<Str>>, {}},
    {"tool_use_id", &written<"re_zizavezozi.ids.ToolUseId | None", "re_zizavezozi.ids">, {}},
    {"command", &result<Opt<Str>>, {}},
    {"duration_ms", &result<Opt<Int>>, {}},
    {"timed_out", &result<Opt<Bool>>, {}},
    {"timeout_ms", &result<Opt<Int>>, {}},
};
constexpr MemberBlock kHookCancelledMembers{&class_identity<"re_zizavezozi.models", "HookCancelled">, {}, kHookCancelledProperties, {}, {}, {__FILE__, __LINE__}};
constexpr MemberBlock kHookCancelledMatchArgs{&class_identity<"re_zizavezozi.models", "HookCancelled">, kModelsModuleMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};

constexpr char kHookAdditionalContextDoc[] =
    "Context a hook injected into the turn without blocking it.\n"
    "\n"
    "Attributes:\n"
    "    hook_name: The hook matcher that fired, or None.\n"
    "    hook_event: The lifecycle event that triggered it, or None.\n"
    "    tool_use_id: The tool-use the hook ran against, or None.\n"
    "    content: The injected context lines, in order.";
constexpr ClassRecord kHookAdditionalContext{"re_zizavezozi.models", "HookAdditionalContext", kHookAdditionalContextDoc, {}, &class_identity<"re_zizavezozi.models", "HookAdditionalContext">, false};
// content is a tuple of strings here but an optional single string in HookSuccess. Code that joins
// the lines would split a HookSuccess value into characters, since a Python string also iterates:
// "ab" yields "a" and "b". The class therefore has to be checked before content is used.
constexpr MemberRecord kHookAdditionalContextProperties[] = {
    {"hook_name", &result<Opt<Str>>, {}},
    {"hook_event", &result<Opt<Str>>, {}},
    {"tool_use_id", &written<"re_zizavezozi.ids.ToolUseId | None", "re_zizavezozi.ids">, {}},
    {"content", &written<"tuple[str, ...]">, {}},
};
constexpr MemberBlock kHookAdditionalContextMembers{&class_identity<"re_zizavezozi.models", "HookAdditionalContext">, {}, kHookAdditionalContextProperties, {}, {}, {__FILE__, __LINE__}};
constexpr MemberBlock kHookAdditionalContextMatchArgs{&class_identity<"re_zizavezozi.models", "HookAdditionalContext">, kModelsModuleMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};

// Inner double quotes are escaped so that they end up in the docstring instead of closing the C++
// literal. The provider names given here are also spelled out in the Literal annotation of the
// provider property, so a new provider has to be added in both places.
constexpr char kTranscriptDoc[] =
    "The parsed events of a single transcript file, backed by the native parse\n"
    "output; ``events`` materializes lazy views on access.\n"
    "\n"
    "One parse owns one shared row store that every view made from it holds, so\n"
    "retaining any single view keeps the entries of the whole parse alive. The\n"
    "live events of the package's watch module are exempt: each holds a row\n"
    "store of its own entry only.\n"
    "\n"
    "Attributes:\n"
    "    path: The transcript's path on disk; None for a bytes parse.\n"
    "    mtime: The transcript's modification time when parsed.\n"
    "    provider: The transcript's source provider: \"torvane\" or \"codex\".\n"
    "    events: The parsed events, in file order.";
// The record carries only the name, docstring and identity. That the entries of a parse stay in
// memory while any view is held is stated in the docstring alone; the property types give no hint
// of it, so that paragraph must be kept in step with the implementation.
constexpr ClassRecord kTranscript{"re_zizavezozi.models", "Transcript", kTranscriptDoc, {}, &class_identity<"re_zizavezozi.models", "Transcript">, false};
// path is the one optional value. mtime is a plain float, while the timestamps in EntryMeta use
// the Timestamp type, so the two need converting before they can be compared. provider is limited
// to two exact strings, with quotes escaped so that the Python text reads Literal["torvane",
// "codex"]. events is an EventList and not a list, so list methods that modify in place are not
// promised.
constexpr MemberRecord kTranscriptProperties[] = {
    {"path", &result<Opt<Path>>, {}},
    {"mtime", &result<Float>, {}},
    {"provider", &written<"typing.Literal[\"torvane\", \"codex\"]", "typing">, {}},
    {"events", &result<Cls<"re_zizavezozi.models", "EventList">>, {}},
};
// No companion MatchArgs block exists for this class, so no __match_args__ is declared for it.
// Keyword patterns such as case Transcript(path=p) need only the attribute, but a positional
// pattern would rely on something the stub does not show.
constexpr MemberBlock kTranscriptMembers{&class_identity<"re_zizavezozi.models", "Transcript">, {}, kTranscriptProperties, {}, {}, {__FILE__, __LINE__}};

// The dashes in this text are not ASCII characters, so each takes several bytes in UTF-8. The
// source has to be read and compiled with a matching character set for them to come out intact,
// and a length taken from the array counts bytes, including the final zero, rather than
// characters.
constexpr char kEventListDoc[] =
    "A lazily-materializing sequence of transcript events over one parse output.\n"
    "\n"
    "Implements the immutable ``collections.abc.Sequence`` interface — indexing,\n"
    "slicing, iteration, ``len``, ``in``, :func:`reversed`, ``index``, and\n"
    "``count`` — and is registered as a virtual ``Sequence``. ``copy()`` returns a\n"
    "plain ``list``, and ``==`` is elementwise against any list, tuple, or\n"
    "``EventList`` (``list(events) == events``). Views materialize fresh on each\n"
    "access, so identity across accesses is not guaranteed by design\n"
    "(``events[0] is events[0]`` is False). ``copy.copy`` and ``copy.deepcopy``\n"
    "return the immutable list itself; pickle is unsupported. Like the\n"
    ":class:`Transcript` it comes from, retaining any event pins the whole parse.";
// This record is listed without any member block, so these tables contribute its name, docstring
// and identity. Transcript.events refers to it by the same module and class strings, which means
// that renaming it here alone would leave that annotation naming a different class.
constexpr ClassRecord kEventList{"re_zizavezozi.models", "EventList", kEventListDoc, {}, &class_identity<"re_zizavezozi.models", "EventList">, false};

constexpr char kEntryMetaDoc[] =
    "Envelope metadata shared by the conversational transcript events.\n"
    "\n"
    "Attributes:\n"
    "    uuid: The entry's unique identifier.\n"
    "    parent_uuid: The parent entry's id, or None for roots.\n"
    "    session_id: The session this entry belongs to.\n"
    "    timestamp: The entry's timezone-aware timestamp.\n"
    "    cwd: The working directory recorded for the entry.\n"
    "    git_branch: The git branch recorded for the entry.\n"
    "    tc_version: The Torvane Code version that wrote the entry.\n"
    "    is_sidechain: Whether the entry belongs to a subagent sidechain.\n"
    "    is_meta: Whether the entry is a meta entry injected by the client.\n"
    "    entrypoint: The entrypoint that produced the entry, e.g. ``cli``.\n"
    "    is_compact_summary: Whether the entry is a compaction summary.\n"
    "    is_visible_in_transcript_only: Whether the entry is transcript-only.\n"
    "    user_type: The ``userType`` recorded for the entry, e.g. ``external``, or None when absent.\n"
    "    slug: The session slug recorded for the entry, or None when absent.";
// Four event classes hold this one as their meta attribute: user, assistant, system and attachment
// events. A change to its properties therefore affects what can be read from each of them, while
// mode events and other events are untouched.
constexpr ClassRecord kEntryMeta{"re_zizavezozi.models", "EntryMeta", kEntryMetaDoc, {}, &class_identity<"re_zizavezozi.models", "EntryMeta">, false};
// Half of the fourteen values can be None: the parent id, cwd, git_branch, tc_version, entrypoint,
// user_type and slug. The docstring says so for some of them only, so the types are the better
// guide. The four flags are plain bools with no None, so they cannot report that a flag was not
// recorded. TcVersion is written as text with its module listed, although that is the module of
// this class as well.
constexpr MemberRecord kEntryMetaProperties[] = {
    {"uuid", &written<"re_zizavezozi.ids.EventUuid", "re_zizavezozi.ids">, {}},
    {"parent_uuid", &written<"re_zizavezozi.ids.EventUuid | None", "re_zizavezozi.ids">, {}},
    {"session_id", &written<"re_zizavezozi.ids.SessionId", "re_zizavezozi.ids">, {}},
    {"timestamp", &result<Timestamp>, {}},
    {"cwd", &result<Opt<Str>>, {}},
    {"git_branch", &result<Opt<Str>>, {}},
    {"tc_version", &written<"re_zizavezozi.models.TcVersion | None", "re_zizavezozi.models">, {}},
    {"is_sidechain", &result<Bool>, {}},
    {"is_meta", &result<Bool>, {}},
    {"entrypoint", &result<Opt<Str>>, {}},
    {"is_compact_summary", &result<Bool>, {}},
    {"is_visible_in_transcript_only", &result<Bool>, {}},
    {"user_type", &result<Opt<Str>>, {}},
    {"slug", &result<Opt<Str>>, {}},
};
// The order of the properties in the array is independent of __match_args__, which gives no order.
// Reordering entries here is therefore not a way to change how positional patterns bind.
constexpr MemberBlock kEntryMetaMembers{&class_identity<"re_zizavezozi.models", "EntryMeta">, {}, kEntryMetaProperties, {}, {}, {__FILE__, __LINE__}};
constexpr MemberBlock kEntryMetaMatchArgs{&class_identity<"re_zizavezozi.models", "EntryMeta">, kModelsModuleMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};

constexpr char kAttributionDoc[] =
    "The plugin, skill, or MCP tool an assistant turn is attributed to.\n"
    "\n"
    "Present on an :class:`AssistantEvent` only when the entry carries at least one\n"
    "of the four attribution fields; each component is independently optional.\n"
    "\n"
    "Attributes:\n"
    "    plugin: The plugin the turn is attributed to, or None.\n"
    "    skill: The skill the turn is attributed to, or None.\n"
    "    mcp_server: The MCP server the turn is attributed to, or None.\n"
    "    mcp_tool: The MCP tool the turn is attributed to, or None.";
constexpr ClassRecord kAttribution{"re_zizavezozi.models", "Attribution", kAttributionDoc, {}, &class_identity<"re_zizavezozi.models", "Attribution">, false};
// Each part is separately optional, so an Attribution may name a tool while its server is None,
// and code that builds a label such as server/tool must check both. The other level of absence is
// in AssistantEvent, where the whole attribution can be None.
constexpr MemberRecord kAttributionProperties[] = {
    {"plugin", &result<Opt<Str>>, {}},
    {"skill", &result<Opt<Str>>, {}},
    {"mcp_server", &result<Opt<Str>>, {}},
    {"mcp_tool", &result<Opt<Str>>, {}},
};
constexpr MemberBlock kAttributionMembers{&class_identity<"re_zizavezozi.models", "Attribution">, {}, kAttributionProperties, {}, {}, {__FILE__, __LINE__}};
constexpr MemberBlock kAttributionMatchArgs{&class_identity<"re_zizavezozi.models", "Attribution">, kModelsModuleMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};

constexpr char kServerToolUseDoc[] =
    "Server-side tool invocation counts billed within a turn.\n"
    "\n"
    "Attributes:\n"
    "    web_search_requests: The number of server-side web-search requests.\n"
    "    web_fetch_requests: The number of server-side web-fetch requests.";
constexpr ClassRecord kServerToolUse{"re_zizavezozi.models", "ServerToolUse", kServerToolUseDoc, {}, &class_identity<"re_zizavezozi.models", "ServerToolUse">, false};
// Both counts are plain integers, so 0 is the only way this class can express no requests. Missing
// data shows one level up, where Usage.server_tool_use may be None; reading a count from there
// needs that check first.
constexpr MemberRecord kServerToolUseProperties[] = {
    {"web_search_requests", &result<Int>, {}},
    {"web_fetch_requests", &result<Int>, {}},
};
constexpr MemberBlock kServerToolUseMembers{&class_identity<"re_zizavezozi.models", "ServerToolUse">, {}, kServerToolUseProperties, {}, {}, {__FILE__, __LINE__}};
constexpr MemberBlock kServerToolUseMatchArgs{&class_identity<"re_zizavezozi.models", "ServerToolUse">, kModelsModuleMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};

// The flat cache count and the split by lifetime are both kept. The text tells callers that
// neither is derived from the other or corrected to fit it, so a mismatch between the two in the
// source data would show up in both values unchanged.
constexpr char kUsageDoc[] =
    "Token usage and cache accounting for a single assistant turn or a -p (print mode) result.\n"
    "\n"
    "Exposes both the flat cache_creation_input_tokens and the per-TTL cache_creation\n"
    "split, faithfully and without opinion.\n"
    "\n"
    "Attributes:\n"
    "    input_tokens: The number of input tokens consumed by the turn.\n"
    "    output_tokens: The number of output tokens produced by the turn.\n"
    "    cache_read_input_tokens: The number of input tokens served from the cache.\n"
    "    cache_creation_input_tokens: The flat total of input tokens written to the cache.\n"
    "    cache_creation: The per-TTL split of cache-creation tokens, when present.\n"
    "    service_tier: The service tier that billed the turn, when present.\n"
    "    inference_geo: The inference geography that served the turn, when present.\n"
    "    server_tool_use: Server-side tool invocation counts, when present.";
constexpr ClassRecord kUsage{"re_zizavezozi.models", "Usage", kUsageDoc, {}, &class_identity<"re_zizavezozi.models", "Usage">, false};
// The first four counts are required integers, the rest may be None. cache_creation and
// server_tool_use nest other classes through Cls, which takes names as strings, so CacheCreation
// can be used here before its record is defined further down. Adding up the cache counts must not
// include both the flat total and the split: a flat 300 and buckets of 100 and 200 describe the
// same 300 tokens.
constexpr MemberRecord kUsageProperties[] = {
    {"input_tokens", &result<Int>, {}},
    {"output_tokens", &result<Int>, {}},
    {"cache_read_input_tokens", &result<Int>, {}},
    {"cache_creation_input_tokens", &result<Int>, {}},
    {"cache_creation", &result<Opt<Cls<"re_zizavezozi.models", "CacheCreation">>>, {}},
    {"service_tier", &result<Opt<Str>>, {}},
    {"inference_geo", &result<Opt<Str>>, {}},
    {"server_tool_use", &result<Opt<Cls<"re_zizavezozi.models", "ServerToolUse">>>, {}},
};
// The same class serves assistant turns, print messages and whole print results, so one property
// changed in this block changes the annotation that all three lead to.
constexpr MemberBlock kUsageMembers{&class_identity<"re_zizavezozi.models", "Usage">, {}, kUsageProperties, {}, {}, {__FILE__, __LINE__}};
constexpr MemberBlock kUsageMatchArgs{&class_identity<"re_zizavezozi.models", "Usage">, kModelsModuleMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};

constexpr char kApiErrorDoc[] =
    "The upstream API error an assistant turn failed with.\n"
    "\n"
    "Present on an :class:`AssistantEvent` only when the entry's\n"
    "``isApiErrorMessage`` flag is set; each component is independently optional.\n"
    "\n"
    "Attributes:\n"
    "    error: The error kind the API reported, e.g. ``rate_limit``, or None.\n"
    "    status: The HTTP status of the failed request, e.g. ``429``, or None.\n"
    "    details: The free-text error detail, or None.";
constexpr ClassRecord kApiError{"re_zizavezozi.models", "ApiError", kApiErrorDoc, {}, &class_identity<"re_zizavezozi.models", "ApiError">, false};
// status is an optional integer, so it compares with numbers such as 429 and not with "429". Since
// the three parts are independent, an ApiError may exist with all of them None; the presence of
// the object, not of a part, is what marks the failed turn.
constexpr MemberRecord kApiErrorProperties[] = {
    {"error", &result<Opt<Str>>, {}},
    {"status", &result<Opt<Int>>, {}},
    {"details", &result<Opt<Str>>, {}},
};
constexpr MemberBlock kApiErrorMembers{&class_identity<"re_zizavezozi.models", "ApiError">, {}, kApiErrorProperties, {}, {}, {__FILE__, __LINE__}};
constexpr MemberBlock kApiErrorMatchArgs{&class_identity<"re_zizavezozi.models", "ApiError">, kModelsModuleMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};

constexpr char kQuestionDoc[] =
    "One AskUserQuestion round lifted from a tool-use input's ``questions`` array.\n"
    "\n"
    "Attributes:\n"
    "    question: The prompt text shown to the user.\n"
    "    header: The round's short header, or None when the input omits one.\n"
    "    multi_select: Whether the round accepted more than one selection.\n"
    "    labels: The option labels offered, in presentation order.";
constexpr ClassRecord kQuestion{"re_zizavezozi.models", "Question", kQuestionDoc, {}, &class_identity<"re_zizavezozi.models", "Question">, false};
// labels holds just the option texts, so other details of an option are not reachable from here.
// It has no None in its type, so a loop over it needs no check, while header does before it is
// printed. multi_select concerns how many answers were allowed and says nothing about which were
// chosen.
constexpr MemberRecord kQuestionProperties[] = {
    {"question", &result<Str>, {}},
    {"header", &result<Opt<Str>>, {}},
    {"multi_select", &result<Bool>, {}},
    {"labels", &written<"tuple[str, ...]">, {}},
};
constexpr MemberBlock kQuestionMembers{&class_identity<"re_zizavezozi.models", "Question">, {}, kQuestionProperties, {}, {}, {__FILE__, __LINE__}};
constexpr MemberBlock kQuestionMatchArgs{&class_identity<"re_zizavezozi.models", "Question">, kModelsModuleMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};

constexpr char kCacheCreationDoc[] =
    "The split of cache-creation input tokens by TTL bucket.\n"
    "\n"
    "Attributes:\n"
    "    ephemeral_5m_input_tokens: Cache-creation tokens written to the 5-minute TTL bucket.\n"
    "    ephemeral_1h_input_tokens: Cache-creation tokens written to the 1-hour TTL bucket.";
constexpr ClassRecord kCacheCreation{"re_zizavezozi.models", "CacheCreation", kCacheCreationDoc, {}, &class_identity<"re_zizavezozi.models", "CacheCreation">, false};
// The lifetime is part of each name, 5m and 1h, so a further lifetime would need a further
// property. Both counts are required, which leaves Usage.cache_creation being None as the sign
// that no split was given.
constexpr MemberRecord kCacheCreationProperties[] = {
    {"ephemeral_5m_input_tokens", &result<Int>, {}},
    {"ephemeral_1h_input_tokens", &result<Int>, {}},
};
constexpr MemberBlock kCacheCreationMembers{&class_identity<"re_zizavezozi.models", "CacheCreation">, {}, kCacheCreationProperties, {}, {}, {__FILE__, __LINE__}};
constexpr MemberBlock kCacheCreationMatchArgs{&class_identity<"re_zizavezozi.models", "CacheCreation">, kModelsModuleMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};

constexpr char kModelUsageDoc[] =
    "Per-model token usage and cost from a -p (print mode) result's modelUsage map.\n"
    "\n"
    "Attributes:\n"
    "    input_tokens: The number of input tokens consumed by the model.\n"
    "    output_tokens: The number of output tokens produced by the model.\n"
    "    cache_read_input_tokens: The number of input tokens served from the cache.\n"
    "    cache_creation_input_tokens: The flat total of input tokens written to the cache.\n"
    "    web_search_requests: The number of server-side web-search requests billed to the model.\n"
    "    cost_usd: The cost in USD attributed to the model.\n"
    "    context_window: The model's context window size in tokens.\n"
    "    max_output_tokens: The model's maximum output token budget.";
constexpr ClassRecord kModelUsage{"re_zizavezozi.models", "ModelUsage", kModelUsageDoc, {}, &class_identity<"re_zizavezozi.models", "ModelUsage">, false};
// The four token counts have the same names as in Usage, but this is a separate class without the
// lifetime split, and it keeps web_search_requests at the top level where Usage nests it. cost_usd
// is a float, so sums across models should be compared with a tolerance: in floating point 0.1 +
// 0.2 is not exactly 0.3.
constexpr MemberRecord kModelUsageProperties[] = {
    {"input_tokens", &result<Int>, {}},
    {"output_tokens", &result<Int>, {}},
    {"cache_read_input_tokens", &result<Int>, {}},
    {"cache_creation_input_tokens", &result<Int>, {}},
    {"web_search_requests", &result<Int>, {}},
    {"cost_usd", &result<Float>, {}},
    {"context_window", &result<Int>, {}},
    {"max_output_tokens", &result<Int>, {}},
};
constexpr MemberBlock kModelUsageMembers{&class_identity<"re_zizavezozi.models", "ModelUsage">, {}, kModelUsageProperties, {}, {}, {__FILE__, __LINE__}};
constexpr MemberBlock kModelUsageMatchArgs{&class_identity<"re_zizavezozi.models", "ModelUsage">, kModelsModuleMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};

constexpr char kMcpServerDoc[] =
    "An MCP server entry from the -p init element.\n"
    "\n"
    "Attributes:\n"
    "    name: The configured name of the MCP server.\n"
    "    status: The connection status reported for the server.";
constexpr ClassRecord kMcpServer{"re_zizavezozi.models", "McpServer", kMcpServerDoc, {}, &class_identity<"re_zizavezozi.models", "McpServer">, false};
// Both values are required strings. status is not a Literal, so a type checker will not catch a
// misspelt comparison, and callers should expect values they do not know.
constexpr MemberRecord kMcpServerProperties[] = {
    {"name", &result<Str>, {}},
    {"status", &result<Str>, {}},
};
constexpr MemberBlock kMcpServerMembers{&class_identity<"re_zizavezozi.models", "McpServer">, {}, kMcpServerProperties, {}, {}, {__FILE__, __LINE__}};
constexpr MemberBlock kMcpServerMatchArgs{&class_identity<"re_zizavezozi.models", "McpServer">, kModelsModuleMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};

// Single quotes around the command need no escaping inside a C++ string, unlike the double quotes
// elsewhere. The text also says that the class is not one of the transcript events, which matters
// because it has messages but no meta.
constexpr char kPrintResultDoc[] =
    "A parsed 'torvane -p --output-format json' result.\n"
    "\n"
    "Holds the billing/usage/structured-output payload, the init snapshot, and the\n"
    "conversational messages. Reuses the shared Usage model; not a TranscriptEvent.\n"
    "\n"
    "Attributes:\n"
    "    total_cost_usd: The total cost in USD for the run.\n"
    "    model_usage: Per-model usage and cost, keyed by model name.\n"
    "    usage: The aggregate token usage for the run.\n"
    "    structured_output: The structured output payload, when present.\n"
    "    num_turns: The number of turns in the run.\n"
    "    is_error: Whether the run ended in an error.\n"
    "    result: The final result text, when present.\n"
    "    session_id: The session the run belongs to.\n"
    "    fast_mode_state: The fast-mode state reported for the run, when present.\n"
    "    stop_reason: The reason the run stopped, when present.\n"
    "    permission_denials: The permission denials recorded during the run.\n"
    "    init: The session init snapshot, when present.\n"
    "    messages: The conversational messages of the run.";
constexpr ClassRecord kPrintResult{"re_zizavezozi.models", "PrintResult", kPrintResultDoc, {}, &class_identity<"re_zizavezozi.models", "PrintResult">, false};
// usage is required here, whereas an assistant event or a print message may have none. init,
// structured_output and result can be None. model_usage names two modules after its text because
// it mixes Mapping with a class from this module. The last of the annotations is a tuple, so
// messages can be empty but never None, and the same holds for permission_denials, whose items are
// mappings with unchecked values.
constexpr MemberRecord kPrintResultProperties[] = {
    {"total_cost_usd", &result<Float>, {}},
    {"model_usage", &written<"collections.abc.Mapping[str, re_zizavezozi.models.ModelUsage]", "collections.abc", "re_zizavezozi.models">, {}},
    {"usage", &result<Cls<"re_zizavezozi.models", "Usage">>, {}},
    {"structured_output", &written<"collections.abc.Mapping[str, typing.Any] | None", "collections.abc", "typing">, {}},
    {"num_turns", &result<Int>, {}},
    {"is_error", &result<Bool>, {}},
    {"result", &result<Opt<Str>>, {}},
    {"session_id", &written<"re_zizavezozi.ids.SessionId", "re_zizavezozi.ids">, {}},
    {"fast_mode_state", &result<Opt<Str>>, {}},
    {"stop_reason", &result<Opt<Str>>, {}},
    {"permission_denials", &written<"tuple[collections.abc.Mapping[str, typing.Any], ...]", "collections.abc", "typing">, {}},
    {"init", &result<Opt<Cls<"re_zizavezozi.models", "InitInfo">>>, {}},
    {"messages", &written<"tuple[re_zizavezozi.models.PrintMessage, ...]", "re_zizavezozi.models">, {}},
};
// These properties lead on to ModelUsage, Usage, InitInfo and PrintMessage. The links are names in
// types only, so this block does not require those records to be listed before it, just that the
// names agree.
constexpr MemberBlock kPrintResultMembers{&class_identity<"re_zizavezozi.models", "PrintResult">, {}, kPrintResultProperties, {}, {}, {__FILE__, __LINE__}};
constexpr MemberBlock kPrintResultMatchArgs{&class_identity<"re_zizavezozi.models", "PrintResult">, kModelsModuleMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};

constexpr char kPluginDoc[] =
    "A plugin entry from the -p init element.\n"
    "\n"
    "Attributes:\n"
    "    name: The plugin's name.\n"
    "    path: The filesystem path the plugin was loaded from.\n"
    "    source: The source the plugin was installed from.";
constexpr ClassRecord kPlugin{"re_zizavezozi.models", "Plugin", kPluginDoc, {}, &class_identity<"re_zizavezozi.models", "Plugin">, false};
// path is a plain string here, while Transcript.path uses the Path type, so pathlib operations
// such as p / "x" need a conversion first. All three values are required.
constexpr MemberRecord kPluginProperties[] = {
    {"name", &result<Str>, {}},
    {"path", &result<Str>, {}},
    {"source", &result<Str>, {}},
};
constexpr MemberBlock kPluginMembers{&class_identity<"re_zizavezozi.models", "Plugin">, {}, kPluginProperties, {}, {}, {__FILE__, __LINE__}};
constexpr MemberBlock kPluginMatchArgs{&class_identity<"re_zizavezozi.models", "Plugin">, kModelsModuleMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};

constexpr char kInitInfoDoc[] =
    "The session init snapshot from a -p system/init element.\n"
    "\n"
    "Attributes:\n"
    "    mcp_servers: The MCP servers configured for the session.\n"
    "    plugins: The plugins loaded for the session.\n"
    "    tools: The tool names available to the session.\n"
    "    skills: The skill names available to the session.";
constexpr ClassRecord kInitInfo{"re_zizavezozi.models", "InitInfo", kInitInfoDoc, {}, &class_identity<"re_zizavezozi.models", "InitInfo">, false};
// Servers and plugins come as objects, tools and skills as bare names. A lookup such as "x in
// init.tools" works on text, but the same test on plugins would compare a string with Plugin
// objects, so it has to go through their name. Tuples keep order and allow duplicates, which makes
// repeated lookups linear in their length.
constexpr MemberRecord kInitInfoProperties[] = {
    {"mcp_servers", &written<"tuple[re_zizavezozi.models.McpServer, ...]", "re_zizavezozi.models">, {}},
    {"plugins", &written<"tuple[re_zizavezozi.models.Plugin, ...]", "re_zizavezozi.models">, {}},
    {"tools", &written<"tuple[str, ...]">, {}},
    {"skills", &written<"tuple[str, ...]">, {}},
};
constexpr MemberBlock kInitInfoMembers{&class_identity<"re_zizavezozi.models", "InitInfo">, {}, kInitInfoProperties, {}, {}, {__FILE__, __LINE__}};
constexpr MemberBlock kInitInfoMatchArgs{&class_identity<"re_zizavezozi.models", "InitInfo">, kModelsModuleMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};

// The docstring gives the reason this class stands apart from the event classes: the print format
// lacks the envelope fields. Code written for both kinds has to read session_id directly here, and
// through meta for an event that has one.
constexpr char kPrintMessageDoc[] =
    "A conversational message lifted from a -p (print mode) result.\n"
    "\n"
    "Unlike on-disk events it carries no EntryMeta — the -p element shape lacks\n"
    "timestamp/parentUuid — so it holds only role, model, text, blocks, and the ids\n"
    "that are present.\n"
    "\n"
    "Attributes:\n"
    "    role: The author of the message, either \"user\" or \"assistant\".\n"
    "    model: The model that produced the message, when present.\n"
    "    text: The flattened text of the message.\n"
    "    blocks: The structured content blocks of the message.\n"
    "    uuid: The message's event uuid, when present.\n"
    "    session_id: The session the message belongs to.\n"
    "    id: The API message id, when present (assistant messages carry one).\n"
    "    usage: The message's token usage, when present (assistant messages carry one).";
constexpr ClassRecord kPrintMessage{"re_zizavezozi.models", "PrintMessage", kPrintMessageDoc, {}, &class_identity<"re_zizavezozi.models", "PrintMessage">, false};
// role is limited to two exact strings, so one class covers both sides of a conversation and a
// caller branches on the value rather than on the type. uuid may be None, unlike EntryMeta.uuid,
// so it is no reliable dictionary key. id is a separate identifier, plain optional text, and must
// not be mixed up with uuid. blocks is written with ContentBlock by name and has no None.
constexpr MemberRecord kPrintMessageProperties[] = {
    {"role", &written<"typing.Literal[\"user\", \"assistant\"]", "typing">, {}},
    {"model", &result<Opt<Str>>, {}},
    {"text", &result<Str>, {}},
    {"blocks", &written<"tuple[re_zizavezozi.models.ContentBlock, ...]", "re_zizavezozi.models">, {}},
    {"uuid", &written<"re_zizavezozi.ids.EventUuid | None", "re_zizavezozi.ids">, {}},
    {"session_id", &written<"re_zizavezozi.ids.SessionId", "re_zizavezozi.ids">, {}},
    {"id", &result<Opt<Str>>, {}},
    {"usage", &result<Opt<Cls<"re_zizavezozi.models", "Usage">>>, {}},
};
constexpr MemberBlock kPrintMessageMembers{&class_identity<"re_zizavezozi.models", "PrintMessage">, {}, kPrintMessageProperties, {}, {}, {__FILE__, __LINE__}};
constexpr MemberBlock kPrintMessageMatchArgs{&class_identity<"re_zizavezozi.models", "PrintMessage">, kModelsModuleMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};

constexpr char kTextBlockDoc[] =
    "A text content block from a user or assistant message.\n"
    "\n"
    "Attributes:\n"
    "    text: The block's literal text.";
constexpr ClassRecord kTextBlock{"re_zizavezozi.models", "TextBlock", kTextBlockDoc, {}, &class_identity<"re_zizavezozi.models", "TextBlock">, false};
// One required string. The attribute is called text in this block class but thinking or content in
// others, so a loop over mixed blocks has to test the class before reading it.
constexpr MemberRecord kTextBlockProperties[] = {
    {"text", &result<Str>, {}},
};
constexpr MemberBlock kTextBlockMembers{&class_identity<"re_zizavezozi.models", "TextBlock">, {}, kTextBlockProperties, {}, {}, {__FILE__, __LINE__}};
constexpr MemberBlock kTextBlockMatchArgs{&class_identity<"re_zizavezozi.models", "TextBlock">, kModelsModuleMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};

constexpr char kThinkingBlockDoc[] =
    "An extended-thinking content block emitted by the assistant.\n"
    "\n"
    "Attributes:\n"
    "    thinking: The model's thinking text.";
constexpr ClassRecord kThinkingBlock{"re_zizavezozi.models", "ThinkingBlock", kThinkingBlockDoc, {}, &class_identity<"re_zizavezozi.models", "ThinkingBlock">, false};
// The attribute is named thinking, not text. Code that gathers every block having a text attribute
// will therefore pass over the reasoning, and code that wants it has to ask for this class by
// name.
constexpr MemberRecord kThinkingBlockProperties[] = {
    {"thinking", &result<Str>, {}},
};
constexpr MemberBlock kThinkingBlockMembers{&class_identity<"re_zizavezozi.models", "ThinkingBlock">, {}, kThinkingBlockProperties, {}, {}, {__FILE__, __LINE__}};
constexpr MemberBlock kThinkingBlockMatchArgs{&class_identity<"re_zizavezozi.models", "ThinkingBlock">, kModelsModuleMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};

// The text fixes an order of precedence for denial_kind: the recorded field first, then the older
// banner on an error block, then None. It also says that is_async and denial_kind are worked out
// while parsing, so they are stored values and do not follow later changes to anything else.
constexpr char kToolResultBlockDoc[] =
    "The result of a tool invocation, delivered in a user turn.\n"
    "\n"
    "Attributes:\n"
    "    tool_use_id: The id of the originating tool-use block.\n"
    "    content: The result text, flattened from string or block content.\n"
    "    is_error: Whether the tool reported a failure.\n"
    "    is_async: Whether the originating tool ran asynchronously — computed at\n"
    "        the parse layer from :attr:`tool_use_result`'s ``isAsync`` marker,\n"
    "        then stored (like :attr:`UserEvent.interrupted`).\n"
    "    tool_use_result: The record-level ``toolUseResult`` payload verbatim — a\n"
    "        mapping for structured results, a plain string for denials, or None\n"
    "        when the record carried none. Pass a tool name and this payload to\n"
    "        :func:`~re_zizavezozi.tools.parse_tool_result` for the typed result.\n"
    "        v14: a structured payload is a read-only\n"
    "        :class:`~re_zizavezozi.models.ReadOnlyDict`, like :attr:`ToolUseBlock.input`.\n"
    "    denial_kind: The tool-denial kind, computed at the parse layer — the\n"
    "        record-level ``toolDenialKind`` (``user-rejected`` for a human\n"
    "        rejection, ``permission-rule`` for a hook/guard block) when present,\n"
    "        else ``user-rejected`` when this error block carries the legacy denial\n"
    "        banner, else None.";
constexpr ClassRecord kToolResultBlock{"re_zizavezozi.models", "ToolResultBlock", kToolResultBlockDoc, {}, &class_identity<"re_zizavezozi.models", "ToolResultBlock">, false};
// tool_use_id is required, because a result answers a particular call; in the hook classes the
// same name is optional. tool_use_result has three shapes, so check None first, then str, then
// treat the rest as a mapping. Skipping the str check is risky because a key test on text still
// works as a substring test: "a" in "abc" is True.
constexpr MemberRecord kToolResultBlockProperties[] = {
    {"tool_use_id", &written<"re_zizavezozi.ids.ToolUseId", "re_zizavezozi.ids">, {}},
    {"content", &result<Str>, {}},
    {"is_error", &result<Bool>, {}},
    {"is_async", &result<Bool>, {}},
    {"tool_use_result", &written<"collections.abc.Mapping[str, typing.Any] | str | None", "collections.abc", "typing">, {}},
    {"denial_kind", &result<Opt<Str>>, {}},
};
// A method entry gives the name, the parameters, the return type provider, an empty slot and the
// kind. The parameter list is empty because self is not listed for instance methods. Declaring
// __hash__ as returning int tells type checkers that instances may be used in sets and as
// dictionary keys, even though one attribute may be a mapping, which Python dictionaries cannot be
// hashed as.
constexpr MethodRecord kToolResultBlockMethods[] = {
    {"__hash__", {}, &result<Int>, {}, MethodKind::Instance},
};
// The methods array goes in the slot after the one left empty. Most blocks have nothing there, so
// when a class gains its first method both the array and this argument have to be added; defining
// the array alone changes nothing.
constexpr MemberBlock kToolResultBlockMembers{&class_identity<"re_zizavezozi.models", "ToolResultBlock">, {}, kToolResultBlockProperties, {}, kToolResultBlockMethods, {__FILE__, __LINE__}};
constexpr MemberBlock kToolResultBlockMatchArgs{&class_identity<"re_zizavezozi.models", "ToolResultBlock">, kModelsModuleMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};

constexpr char kFallbackBlockDoc[] =
    "A marker that the assistant turn fell back from one model to another.\n"
    "\n"
    "Torvane Code records this when a turn switches models mid-stream; it carries\n"
    "no message content, only the two model names.\n"
    "\n"
    "Attributes:\n"
    "    from_model: The model the turn started on.\n"
    "    to_model: The model the turn fell back to.";
constexpr ClassRecord kFallbackBlock{"re_zizavezozi.models", "FallbackBlock", kFallbackBlockDoc, {}, &class_identity<"re_zizavezozi.models", "FallbackBlock">, false};
// Neither attribute is message text, and neither is optional. This class has no text or content at
// all, so a function that flattens blocks to a string has to skip it explicitly.
constexpr MemberRecord kFallbackBlockProperties[] = {
    {"from_model", &result<Str>, {}},
    {"to_model", &result<Str>, {}},
};
constexpr MemberBlock kFallbackBlockMembers{&class_identity<"re_zizavezozi.models", "FallbackBlock">, {}, kFallbackBlockProperties, {}, {}, {__FILE__, __LINE__}};
constexpr MemberBlock kFallbackBlockMatchArgs{&class_identity<"re_zizavezozi.models", "FallbackBlock">, kModelsModuleMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};

// The promise here is that an unknown kind of block is kept with its type and whole payload
// instead of failing the parse. A caller that switches on block classes therefore needs a branch
// for this one, and should expect kinds to leave it once they get a class of their own.
constexpr char kOtherBlockDoc[] =
    "Any assistant content block whose ``type`` is not yet modeled.\n"
    "\n"
    "The escape hatch that keeps an unrecognized block from crashing the parser\n"
    "as Torvane Code's transcript format evolves, mirroring :class:`OtherEvent`.\n"
    "\n"
    "Attributes:\n"
    "    type: The block's ``type`` field.\n"
    "    raw: The block's full decoded payload.";
constexpr ClassRecord kOtherBlock{"re_zizavezozi.models", "OtherBlock", kOtherBlockDoc, {}, &class_identity<"re_zizavezozi.models", "OtherBlock">, false};
// type repeats the payload's own type field as a plain string, so it can hold any value and is the
// key for telling unknown blocks apart. raw is a required mapping with unchecked values, so each
// lookup in it should allow for a missing key.
constexpr MemberRecord kOtherBlockProperties[] = {
    {"type", &result<Str>, {}},
    {"raw", &written<"collections.abc.Mapping[str, typing.Any]", "collections.abc", "typing">, {}},
};
// Any is the right width for the operand, since Python may compare an object with anything. A
// narrower type would clash with object.__eq__ in type checkers, because an override may not
// accept less than the method it replaces.
constexpr ParameterRecord kOtherBlockMethod1Params[] = {
    {"other", &param<Any>},
};
// Equality and hash are declared together. A Python class that defines __eq__ in its body without
// __hash__ becomes unhashable, so dropping the hash entry would change what the stub promises.
// __eq__ returns Any instead of bool, which leaves room for NotImplemented, the value Python's
// comparison protocol uses to let the other operand try.
constexpr MethodRecord kOtherBlockMethods[] = {
    {"__repr__", {}, &result<Str>, {}, MethodKind::Instance},
    {"__eq__", kOtherBlockMethod1Params, &result<Any>, {}, MethodKind::Instance},
    {"__hash__", {}, &result<Int>, {}, MethodKind::Instance},
};
// The block carries properties and methods in one go, and the match attribute follows separately.
// The member order in the methods array has its counterpart in the parameter array's name, where
// Method1 is the entry at index 1, counting from zero; inserting a method before __eq__ would make
// that name misleading.
constexpr MemberBlock kOtherBlockMembers{&class_identity<"re_zizavezozi.models", "OtherBlock">, {}, kOtherBlockProperties, {}, kOtherBlockMethods, {__FILE__, __LINE__}};
constexpr MemberBlock kOtherBlockMatchArgs{&class_identity<"re_zizavezozi.models", "OtherBlock">, kModelsModuleMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};

// The text explains why input is frozen: call and digest are derived from it, so a change would
// leave them disagreeing with the arguments. Only the top level is protected, so a nested list can
// still be altered through the view, and callers who need to edit should copy first.
constexpr char kToolUseBlockDoc[] =
    "An assistant request to invoke a tool.\n"
    "\n"
    "Attributes:\n"
    "    id: The tool-use identifier referenced by the matching result.\n"
    "    name: The tool's name.\n"
    "    input: The tool's input arguments, preserved verbatim. v14: a read-only\n"
    "        :class:`~re_zizavezozi.models.ReadOnlyDict` — the view is immutable, so\n"
    "        the input cannot be mutated out of step with :attr:`call`/:attr:`digest`.\n"
    "        It stays a ``dict`` (serializes and canonicalizes like one); only the top\n"
    "        level is frozen, so nested containers keep their plain-JSON types.";
constexpr ClassRecord kToolUseBlock{"re_zizavezozi.models", "ToolUseBlock", kToolUseBlockDoc, {}, &class_identity<"re_zizavezozi.models", "ToolUseBlock">, false};
// Unlike the other classes, this one gives some properties a docstring of their own. Part of it
// overlaps with the input entry in the class docstring, so a change in how the view behaves has to
// be written in both.
constexpr char kToolUseBlockInputDoc[] =
    "The tool's input arguments, as a read-only mapping (v14: immutable view).";
// The warning matters because call looks like a plain attribute but can raise when it is read. A
// loop over many blocks needs its handler around the attribute access itself, and generic tools
// that read every attribute of an object can trigger the error as well.
constexpr char kToolUseBlockCallDoc[] =
    "The block parsed into the typed tool-call hierarchy.\n"
    "\n"
    "Strict: a known tool whose input is malformed raises\n"
    ":class:`~re_zizavezozi.tools.ToolInputError`.";
// The digest is described as the same across languages, so it is an interface with other programs.
// A change in how it is computed would break comparison with digests they have already stored,
// even though the type stays the same.
constexpr char kToolUseBlockDigestDoc[] =
    "The cross-language content digest of this call.";
// By this description a string is returned as it stands and anything else gives None:
// {"file_path": "a.txt"} reads as "a.txt", while {"file_path": 5} and an input that is a list both
// read as None. It applies whatever the tool is, so a value here does not show that the tool works
// on files.
constexpr char kToolUseBlockFilePathDoc[] =
    "The raw ``file_path`` input argument when it is a string, else None.\n"
    "\n"
    "Mirrors the lift the parse layer makes in the core ``parse`` module, which is\n"
    "read verbatim from the input for every tool, and a non-object input or a\n"
    "non-string value reads as None. Mining denial evidence consumes this uniform\n"
    "lift rather than the type-dispatched :func:`~re_zizavezozi.tools.file_path_of`.";
// None and an empty tuple are different answers, so "is None" is the test for a block without
// question rounds. The text names the typed call as the source, which is worth knowing beside the
// call property, where malformed input raises.
constexpr char kToolUseBlockQuestionsDoc[] =
    "The AskUserQuestion rounds lifted from the ``questions`` input array, or None.\n"
    "\n"
    "The native getter reads the typed tool call's questions; a non-object input\n"
    "reads as None.";
// The third field is filled for five of the seven properties, those that are computed or need a
// caution, and left empty for id and name. input is annotated as Mapping although the class
// docstring calls the object a dict, so type checkers refuse assignment through it. id has the
// same ToolUseId type as ToolResultBlock.tool_use_id, which is how a call and its result are
// paired.
constexpr MemberRecord kToolUseBlockProperties[] = {
    {"id", &written<"re_zizavezozi.ids.ToolUseId", "re_zizavezozi.ids">, {}},
    {"name", &result<Str>, {}},
    {"input", &written<"collections.abc.Mapping[str, typing.Any]", "collections.abc", "typing">, kToolUseBlockInputDoc},
    {"call", &written<"re_zizavezozi.tools.ToolCall", "re_zizavezozi.tools">, kToolUseBlockCallDoc},
    {"digest", &written<"re_zizavezozi.ids.ToolDigest", "re_zizavezozi.ids">, kToolUseBlockDigestDoc},
    {"file_path", &result<Opt<Str>>, kToolUseBlockFilePathDoc},
    {"questions", &written<"tuple[re_zizavezozi.models.Question, ...] | None", "re_zizavezozi.models">, kToolUseBlockQuestionsDoc},
};
// The hash is declared although input is a mapping, so callers may keep these blocks in sets. The
// record states the signature only; it does not say which attributes the number is built from, so
// equal hashes must not be taken as equal calls. digest is the attribute meant for comparing
// content.
constexpr MethodRecord kToolUseBlockMethods[] = {
    {"__hash__", {}, &result<Int>, {}, MethodKind::Instance},
};
// Property docstrings travel inside the properties array, so this block needs no extra argument
// for them. Removing a docstring constant means replacing it with empty braces in that array.
constexpr MemberBlock kToolUseBlockMembers{&class_identity<"re_zizavezozi.models", "ToolUseBlock">, {}, kToolUseBlockProperties, {}, kToolUseBlockMethods, {__FILE__, __LINE__}};
constexpr MemberBlock kToolUseBlockMatchArgs{&class_identity<"re_zizavezozi.models", "ToolUseBlock">, kModelsModuleMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};

constexpr char kUserEventDoc[] =
    "A user turn.\n"
    "\n"
    "Attributes:\n"
    "    meta: The entry envelope metadata.\n"
    "    text: The joined text of the turn.\n"
    "    blocks: The parsed content blocks, including tool results.\n"
    "    interrupted: Whether the turn is a user interruption.\n"
    "    is_agent_injected: Whether the turn is an agent-injected relay banner —\n"
    "        a teammate-message digest, scheduled-task banner, or foreign-agent\n"
    "        header — rather than an authored prompt.\n"
    "    prompt_id: The client-assigned id of the prompt this turn belongs to, or None.\n"
    "    prompt_source: How the prompt was submitted, e.g. ``typed``, ``queued``,\n"
    "        ``system``, or ``sdk``, or None when absent.\n"
    "    queue_priority: The queue priority recorded for a queued prompt, or None.\n"
    "    image_paste_ids: The paste ids of images attached to the turn, or None when\n"
    "        the turn carries no image-paste marker.\n"
    "    source_tool_use_id: The id of the tool-use that produced this turn, when the\n"
    "        turn originates from a tool result, else None.\n"
    "    source_tool_assistant_uuid: The uuid of the assistant entry whose tool produced\n"
    "        this turn, else None.\n"
    "    mcp_meta: The verbatim ``mcpMeta`` payload attached to the turn, or None.\n"
    "    permission_mode: The permission mode in effect for the turn, or None.\n"
    "    interrupted_message_id: The API message id (``msg_...``) of the assistant\n"
    "        turn this interruption cut short, or None. Set from the raw\n"
    "        ``interruptedMessageId`` field; it names the interrupted assistant's\n"
    "        API message, not a transcript event uuid.";
constexpr ClassRecord kUserEvent{"re_zizavezozi.models", "UserEvent", kUserEventDoc, {}, &class_identity<"re_zizavezozi.models", "UserEvent">, false};
// meta, text, blocks and the two flags are required, the other nine values may be None.
// image_paste_ids is a tuple of integers or None, so an empty tuple and None are separate cases.
// Two ids look alike but differ: source_tool_assistant_uuid is an EventUuid, which can be matched
// with meta.uuid, whereas interrupted_message_id is plain text naming an API message, so looking
// it up among event uuids finds nothing.
constexpr MemberRecord kUserEventProperties[] = {
    {"meta", &result<Cls<"re_zizavezozi.models", "EntryMeta">>, {}},
    {"text", &result<Str>, {}},
    {"blocks", &written<"tuple[re_zizavezozi.models.ContentBlock, ...]", "re_zizavezozi.models">, {}},
    {"interrupted", &result<Bool>, {}},
    {"is_agent_injected", &result<Bool>, {}},
    {"prompt_id", &result<Opt<Str>>, {}},
    {"prompt_source", &result<Opt<Str>>, {}},
    {"queue_priority", &result<Opt<Str>>, {}},
    {"image_paste_ids", &written<"tuple[int, ...] | None">, {}},
    {"source_tool_use_id", &written<"re_zizavezozi.ids.ToolUseId | None", "re_zizavezozi.ids">, {}},
    {"source_tool_assistant_uuid", &written<"re_zizavezozi.ids.EventUuid | None", "re_zizavezozi.ids">, {}},
    {"mcp_meta", &written<"collections.abc.Mapping[str, typing.Any] | None", "collections.abc", "typing">, {}},
    {"permission_mode", &result<Opt<Str>>, {}},
    {"interrupted_message_id", &result<Opt<Str>>, {}},
};
// mcp_meta can be a mapping, and Python dictionaries have no hash, yet the event is declared
// hashable. Anyone adding a property with a mutable value should keep in mind that users may
// already hold these events in sets.
constexpr MethodRecord kUserEventMethods[] = {
    {"__hash__", {}, &result<Int>, {}, MethodKind::Instance},
};
// meta, the content blocks and the hash all come together in this one block. A tool result reaches
// the caller through blocks here, since results are delivered in user turns, and not through an
// assistant event.
constexpr MemberBlock kUserEventMembers{&class_identity<"re_zizavezozi.models", "UserEvent">, {}, kUserEventProperties, {}, kUserEventMethods, {__FILE__, __LINE__}};
constexpr MemberBlock kUserEventMatchArgs{&class_identity<"re_zizavezozi.models", "UserEvent">, kModelsModuleMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};

constexpr char kAssistantEventDoc[] =
    "An assistant turn.\n"
    "\n"
    "Attributes:\n"
    "    meta: The entry envelope metadata.\n"
    "    model: The model that produced the turn, e.g. ``<synthetic>``.\n"
    "    text: The joined text of the turn.\n"
    "    blocks: The parsed content blocks, including thinking and tool uses.\n"
    "    stop_reason: The model's stop reason, when present.\n"
    "    usage: Token usage for the turn, or None when the entry carries no usage\n"
    "        (older transcripts, API-error messages).\n"
    "    request_id: The API request id that produced the turn, or None.\n"
    "    forked_from: The id of the message this turn was forked from, or None.\n"
    "    attribution: The plugin/skill/MCP attribution for the turn, or None when the\n"
    "        entry carries no attribution field.\n"
    "    api_error: The upstream API error the turn failed with, or None when the\n"
    "        entry is not an API-error message.";
constexpr ClassRecord kAssistantEvent{"re_zizavezozi.models", "AssistantEvent", kAssistantEventDoc, {}, &class_identity<"re_zizavezozi.models", "AssistantEvent">, false};
// model is required text and may be a marker such as <synthetic>, so it is not certain to name a
// real model when usage is grouped by it. usage, attribution and api_error are optional objects,
// so each needs a None check before an attribute is read: event.usage.input_tokens fails on a turn
// without usage. forked_from and request_id are plain strings, not the id types used for event
// uuids.
constexpr MemberRecord kAssistantEventProperties[] = {
    {"meta", &result<Cls<"re_zizavezozi.models", "EntryMeta">>, {}},
    {"model", &result<Str>, {}},
    {"text", &result<Str>, {}},
    {"blocks", &written<"tuple[re_zizavezozi.models.ContentBlock, ...]", "re_zizavezozi.models">, {}},
    {"stop_reason", &result<Opt<Str>>, {}},
    {"usage", &result<Opt<Cls<"re_zizavezozi.models", "Usage">>>, {}},
    {"request_id", &result<Opt<Str>>, {}},
    {"forked_from", &result<Opt<Str>>, {}},
    {"attribution", &result<Opt<Cls<"re_zizavezozi.models", "Attribution">>>, {}},
    {"api_error", &result<Opt<Cls<"re_zizavezozi.models", "ApiError">>>, {}},
};
// This entry has the same form as in the user event, yet each class gets an array of its own.
// Editing one therefore leaves the others as they are, and a change of signature has to be
// repeated for each event class that declares a hash.
constexpr MethodRecord kAssistantEventMethods[] = {
    {"__hash__", {}, &result<Int>, {}, MethodKind::Instance},
};
constexpr MemberBlock kAssistantEventMembers{&class_identity<"re_zizavezozi.models", "AssistantEvent">, {}, kAssistantEventProperties, {}, kAssistantEventMethods, {__FILE__, __LINE__}};
constexpr MemberBlock kAssistantEventMatchArgs{&class_identity<"re_zizavezozi.models", "AssistantEvent">, kModelsModuleMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};

constexpr char kSystemEventDoc[] =
    "A system entry, such as a hook summary or notice.\n"
    "\n"
    "Attributes:\n"
    "    meta: The entry envelope metadata.\n"
    "    subtype: The system entry's subtype.\n"
    "    content: The entry's text content, when present.\n"
    "    level: The entry's severity level, when present.\n"
    "    detail: The typed detail for the subtype — a :class:`StopHookSummary`,\n"
    "        :class:`CompactBoundary`, :class:`TurnDuration`, or\n"
    "        :class:`ModelRefusalFallback` when recognized, else an\n"
    "        :class:`OtherSystemDetail` carrying the full payload. Always set.";
constexpr ClassRecord kSystemEvent{"re_zizavezozi.models", "SystemEvent", kSystemEventDoc, {}, &class_identity<"re_zizavezozi.models", "SystemEvent">, false};
// detail has no None in its type, so it can be passed to a chain of class tests without a check
// first, with OtherSystemDetail as the last case. content and level are optional. subtype is an
// open string, so testing the class of detail is firmer than comparing text, because a misspelt
// string goes unnoticed.
constexpr MemberRecord kSystemEventProperties[] = {
    {"meta", &result<Cls<"re_zizavezozi.models", "EntryMeta">>, {}},
    {"subtype", &result<Str>, {}},
    {"content", &result<Opt<Str>>, {}},
    {"level", &result<Opt<Str>>, {}},
    {"detail", &written<"re_zizavezozi.models.SystemDetail", "re_zizavezozi.models">, {}},
};
// The event can be a set member or key by this declaration, although detail may be an
// OtherSystemDetail that holds a mapping. The signature alone is given, with no statement about
// cost or about what goes into the number.
constexpr MethodRecord kSystemEventMethods[] = {
    {"__hash__", {}, &result<Int>, {}, MethodKind::Instance},
};
constexpr MemberBlock kSystemEventMembers{&class_identity<"re_zizavezozi.models", "SystemEvent">, {}, kSystemEventProperties, {}, kSystemEventMethods, {__FILE__, __LINE__}};
constexpr MemberBlock kSystemEventMatchArgs{&class_identity<"re_zizavezozi.models", "SystemEvent">, kModelsModuleMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};

constexpr char kModeEventDoc[] =
    "A mode or permission-mode change marker.\n"
    "\n"
    "These entries carry only a session id on disk — no uuid, timestamp, or\n"
    "other envelope fields — so they hold a :attr:`session_id` directly rather\n"
    "than an :class:`EntryMeta`.\n"
    "\n"
    "Attributes:\n"
    "    session_id: The session whose mode changed.\n"
    "    channel: Which mode channel changed.\n"
    "    value: The new mode value.";
constexpr ClassRecord kModeEvent{"re_zizavezozi.models", "ModeEvent", kModeEventDoc, {}, &class_identity<"re_zizavezozi.models", "ModeEvent">, false};
constexpr MemberRecord kModeEventProperties[] = {
    {"session_id", &written<"re_zizavezozi.ids.SessionId", "re_zizavezozi.ids">, {}},
    {"channel", &written<"typing.Literal[\"mode\", \"permission-mode\"]", "typing">, {}},
    {"value", &result<Str>, {}},
};
constexpr MemberBlock kModeEventMembers{&class_identity<"re_zizavezozi.models", "ModeEvent">, {}, kModeEventProperties, {}, {}, {__FILE__, __LINE__}};
constexpr MemberBlock kModeEventMatchArgs{&class_identity<"re_zizavezozi.models", "ModeEvent">, kModelsModuleMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};

constexpr char kOtherEventDoc[] =
    "Any recognized entry without a guaranteed conversational envelope.\n"
    "\n"
    "Covers ai-title, last-prompt, summary, queue-operation,\n"
    "file-history-snapshot, and similar entry types whose shape carries no\n"
    ":class:`EntryMeta`. Attachments are typed separately as\n"
    ":class:`AttachmentEvent`.\n"
    "\n"
    "Attributes:\n"
    "    type: The entry's ``type`` field.\n"
    "    raw: The entry's full decoded payload.";
constexpr ClassRecord kOtherEvent{"re_zizavezozi.models", "OtherEvent", kOtherEventDoc, {}, &class_identity<"re_zizavezozi.models", "OtherEvent">, false};
// As in OtherBlock, an open type string comes with the whole payload. There is no meta and, unlike
// ModeEvent, no session_id either, so anything of that kind has to be looked up in raw, where it
// may be missing.
constexpr MemberRecord kOtherEventProperties[] = {
    {"type", &result<Str>, {}},
    {"raw", &written<"collections.abc.Mapping[str, typing.Any]", "collections.abc", "typing">, {}},
};
// The single operand of the __eq__ entry below. It has its own array rather than sharing the
// identical one of OtherBlock, so the two signatures can change apart from each other.
constexpr ParameterRecord kOtherEventMethod1Params[] = {
    {"other", &param<Any>},
};
// The same three methods as OtherBlock, in the same order. Because __eq__ is declared on the
// class, two separately created views of one entry can be compared by value; that is useful since
// EventList makes fresh views on each access and an identity test between them would fail.
constexpr MethodRecord kOtherEventMethods[] = {
    {"__repr__", {}, &result<Str>, {}, MethodKind::Instance},
    {"__eq__", kOtherEventMethod1Params, &result<Any>, {}, MethodKind::Instance},
    {"__hash__", {}, &result<Int>, {}, MethodKind::Instance},
};
constexpr MemberBlock kOtherEventMembers{&class_identity<"re_zizavezozi.models", "OtherEvent">, {}, kOtherEventProperties, {}, kOtherEventMethods, {__FILE__, __LINE__}};
constexpr MemberBlock kOtherEventMatchArgs{&class_identity<"re_zizavezozi.models", "OtherEvent">, kModelsModuleMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};

constexpr char kAttachmentEventDoc[] =
    "A harness attachment record — a hook firing, a queued command, or an\n"
    "informational injection — carrying the full envelope it was written with.\n"
    "\n"
    "Recognized attachment types carry their typed :class:`AttachmentDetail`;\n"
    "every other type carries the full record verbatim under\n"
    ":class:`OtherAttachment`, so no attachment is lossy.\n"
    "\n"
    "Attributes:\n"
    "    meta: The entry envelope metadata.\n"
    "    attachment_type: The raw ``attachment.type`` string, e.g. ``hook_success``.\n"
    "    detail: The typed attachment payload.";
constexpr ClassRecord kAttachmentEvent{"re_zizavezozi.models", "AttachmentEvent", kAttachmentEventDoc, {}, &class_identity<"re_zizavezozi.models", "AttachmentEvent">, false};
// attachment_type keeps the raw string beside the typed detail, so an unknown kind can still be
// told apart when detail is the general OtherAttachment. The pair should be read in that order:
// class of detail first, then the string for what is left. detail is never None by its type.
constexpr MemberRecord kAttachmentEventProperties[] = {
    {"meta", &result<Cls<"re_zizavezozi.models", "EntryMeta">>, {}},
    {"attachment_type", &result<Str>, {}},
    {"detail", &written<"re_zizavezozi.models.AttachmentDetail", "re_zizavezozi.models">, {}},
};
// Declared for the same use as in the other events that hold meta. With it, the four event classes
// that have an envelope can share one set or dictionary.
constexpr MethodRecord kAttachmentEventMethods[] = {
    {"__hash__", {}, &result<Int>, {}, MethodKind::Instance},
};
constexpr MemberBlock kAttachmentEventMembers{&class_identity<"re_zizavezozi.models", "AttachmentEvent">, {}, kAttachmentEventProperties, {}, kAttachmentEventMethods, {__FILE__, __LINE__}};
constexpr MemberBlock kAttachmentEventMatchArgs{&class_identity<"re_zizavezozi.models", "AttachmentEvent">, kModelsModuleMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};

constexpr char kStopHookSummaryDoc[] =
    "The typed detail of a ``stop_hook_summary`` system entry.\n"
    "\n"
    "Attributes:\n"
    "    hook_count: The number of hooks that ran.\n"
    "    hook_infos: The per-hook command and duration records.\n"
    "    hook_errors: The error strings raised by hooks.\n"
    "    hook_additional_context: The extra context strings hooks contributed.\n"
    "    prevented_continuation: Whether a hook blocked the turn from continuing.\n"
    "    stop_reason: The reason the turn stopped, when recorded.\n"
    "    has_output: Whether the hooks produced output.\n"
    "    tool_use_id: The tool-use id the summary is tied to, when present.";
constexpr ClassRecord kStopHookSummary{"re_zizavezozi.models", "StopHookSummary", kStopHookSummaryDoc, {}, &class_identity<"re_zizavezozi.models", "StopHookSummary">, false};
// hook_count is optional although the lists beside it are not, so the number of hooks should not
// be assumed to equal len(hook_infos) without a None check. The two flags are plain bools, so
// False also has to stand for anything unrecorded. An empty hook_errors is falsy, which makes "if
// summary.hook_errors" a correct test for errors.
constexpr MemberRecord kStopHookSummaryProperties[] = {
    {"hook_count", &result<Opt<Int>>, {}},
    {"hook_infos", &written<"tuple[re_zizavezozi.models.HookInfo, ...]", "re_zizavezozi.models">, {}},
    {"hook_errors", &written<"tuple[str, ...]">, {}},
    {"hook_additional_context", &written<"tuple[str, ...]">, {}},
    {"prevented_continuation", &result<Bool>, {}},
    {"stop_reason", &result<Opt<Str>>, {}},
    {"has_output", &result<Bool>, {}},
    {"tool_use_id", &written<"re_zizavezozi.ids.ToolUseId | None", "re_zizavezozi.ids">, {}},
};
constexpr MemberBlock kStopHookSummaryMembers{&class_identity<"re_zizavezozi.models", "StopHookSummary">, {}, kStopHookSummaryProperties, {}, {}, {__FILE__, __LINE__}};
constexpr MemberBlock kStopHookSummaryMatchArgs{&class_identity<"re_zizavezozi.models", "StopHookSummary">, kModelsModuleMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};

constexpr char kHookInfoDoc[] =
    "One hook invocation recorded in a stop-hook summary.\n"
    "\n"
    "Attributes:\n"
    "    command: The hook command that ran.\n"
    "    duration_ms: The hook's wall-clock duration in milliseconds, when recorded.";
constexpr ClassRecord kHookInfo{"re_zizavezozi.models", "HookInfo", kHookInfoDoc, {}, &class_identity<"re_zizavezozi.models", "HookInfo">, false};
// command is required here but optional in the hook attachment classes, and there is no exit code,
// so this is a shorter record and not a replacement for them. duration_ms may be None, so a sum
// over hook_infos has to skip those: 120, None and 30 give 150 only if the middle one is left out.
constexpr MemberRecord kHookInfoProperties[] = {
    {"command", &result<Str>, {}},
    {"duration_ms", &result<Opt<Int>>, {}},
};
constexpr MemberBlock kHookInfoMembers{&class_identity<"re_zizavezozi.models", "HookInfo">, {}, kHookInfoProperties, {}, {}, {__FILE__, __LINE__}};
constexpr MemberBlock kHookInfoMatchArgs{&class_identity<"re_zizavezozi.models", "HookInfo">, kModelsModuleMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};

constexpr char kTurnDurationDoc[] =
    "The typed detail of a ``turn_duration`` system entry.\n"
    "\n"
    "Attributes:\n"
    "    duration_ms: The turn's wall-clock duration in milliseconds.\n"
    "    message_count: The number of messages in the turn.\n"
    "    pending_workflow_count: The workflows still pending, when recorded.\n"
    "    pending_background_agent_count: The background agents still pending, when\n"
    "        recorded.";
constexpr ClassRecord kTurnDuration{"re_zizavezozi.models", "TurnDuration", kTurnDurationDoc, {}, &class_identity<"re_zizavezozi.models", "TurnDuration">, false};
// All four numbers are optional, including duration_ms and message_count, for which the docstring
// does not mention None. Zero is a real value for the pending counts, so "is None" is needed to
// tell nothing pending from not recorded.
constexpr MemberRecord kTurnDurationProperties[] = {
    {"duration_ms", &result<Opt<Int>>, {}},
    {"message_count", &result<Opt<Int>>, {}},
    {"pending_workflow_count", &result<Opt<Int>>, {}},
    {"pending_background_agent_count", &result<Opt<Int>>, {}},
};
constexpr MemberBlock kTurnDurationMembers{&class_identity<"re_zizavezozi.models", "TurnDuration">, {}, kTurnDurationProperties, {}, {}, {__FILE__, __LINE__}};
constexpr MemberBlock kTurnDurationMatchArgs{&class_identity<"re_zizavezozi.models", "TurnDuration">, kModelsModuleMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};

constexpr char kModelRefusalFallbackDoc[] =
    "The typed detail of a ``model_refusal_fallback`` system entry.\n"
    "\n"
    "Attributes:\n"
    "    api_refusal_category: The refusal category the API reported, when present.\n"
    "    api_refusal_explanation: The refusal explanation the API reported, when present.\n"
    "    trigger: What triggered the fallback.\n"
    "    direction: The fallback direction.\n"
    "    original_model: The model that refused.\n"
    "    fallback_model: The model fallen back to.\n"
    "    retracted_message_uuids: The uuids of messages retracted by the fallback.\n"
    "    refused_user_message_uuid: The user message uuid that drew the refusal,\n"
    "        when present.";
constexpr ClassRecord kModelRefusalFallback{"re_zizavezozi.models", "ModelRefusalFallback", kModelRefusalFallbackDoc, {}, &class_identity<"re_zizavezozi.models", "ModelRefusalFallback">, false};
// retracted_message_uuids is the one value that cannot be None; it is an empty tuple when it has
// no items. Even original_model and fallback_model are optional, unlike the two names in
// FallbackBlock, which are required, so a report that covers both classes needs a check for this
// one. The uuids are of the EventUuid type and can be compared with meta.uuid.
constexpr MemberRecord kModelRefusalFallbackProperties[] = {
    {"api_refusal_category", &result<Opt<Str>>, {}},
    {"api_refusal_explanation", &result<Opt<Str>>, {}},
    {"trigger", &result<Opt<Str>>, {}},
    {"direction", &result<Opt<Str>>, {}},
    {"original_model", &result<Opt<Str>>, {}},
    {"fallback_model", &result<Opt<Str>>, {}},
    {"retracted_message_uuids", &written<"tuple[re_zizavezozi.ids.EventUuid, ...]", "re_zizavezozi.ids">, {}},
    {"refused_user_message_uuid", &written<"re_zizavezozi.ids.EventUuid | None", "re_zizavezozi.ids">, {}},
};
constexpr MemberBlock kModelRefusalFallbackMembers{&class_identity<"re_zizavezozi.models", "ModelRefusalFallback">, {}, kModelRefusalFallbackProperties, {}, {}, {__FILE__, __LINE__}};
constexpr MemberBlock kModelRefusalFallbackMatchArgs{&class_identity<"re_zizavezozi.models", "ModelRefusalFallback">, kModelsModuleMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};

constexpr char kOtherSystemDetailDoc[] =
    "The catch-all detail for a system entry without a typed subtype.\n"
    "\n"
    "Carries the entry's full decoded payload verbatim, so no system entry is\n"
    "lossy regardless of subtype.\n"
    "\n"
    "Attributes:\n"
    "    raw: The entry's full decoded payload.";
constexpr ClassRecord kOtherSystemDetail{"re_zizavezozi.models", "OtherSystemDetail", kOtherSystemDetailDoc, {}, &class_identity<"re_zizavezozi.models", "OtherSystemDetail">, false};
// raw is required, as in OtherAttachment, but there is no type property as OtherEvent has. The
// kind of entry is found in SystemEvent.subtype, so passing this detail on without its event loses
// the easy way to tell what it was, leaving only a lookup in raw.
constexpr MemberRecord kOtherSystemDetailProperties[] = {
    {"raw", &written<"collections.abc.Mapping[str, typing.Any]", "collections.abc", "typing">, {}},
};
constexpr MemberBlock kOtherSystemDetailMembers{&class_identity<"re_zizavezozi.models", "OtherSystemDetail">, {}, kOtherSystemDetailProperties, {}, {}, {__FILE__, __LINE__}};
constexpr MemberBlock kOtherSystemDetailMatchArgs{&class_identity<"re_zizavezozi.models", "OtherSystemDetail">, kModelsModuleMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};

constexpr char kPreservedSegmentDoc[] =
    "The head/anchor/tail uuids of the segment preserved across a compaction.\n"
    "\n"
    "Attributes:\n"
    "    head_uuid: The first preserved event's uuid.\n"
    "    anchor_uuid: The anchor event's uuid.\n"
    "    tail_uuid: The last preserved event's uuid.";
constexpr ClassRecord kPreservedSegment{"re_zizavezozi.models", "PreservedSegment", kPreservedSegmentDoc, {}, &class_identity<"re_zizavezozi.models", "PreservedSegment">, false};
// Each end may be None by itself, so a segment can be known in part. Code that walks from head to
// tail has to check both first, since a missing tail would otherwise let the walk run to the end
// of the transcript.
constexpr MemberRecord kPreservedSegmentProperties[] = {
    {"head_uuid", &written<"re_zizavezozi.ids.EventUuid | None", "re_zizavezozi.ids">, {}},
    {"anchor_uuid", &written<"re_zizavezozi.ids.EventUuid | None", "re_zizavezozi.ids">, {}},
    {"tail_uuid", &written<"re_zizavezozi.ids.EventUuid | None", "re_zizavezozi.ids">, {}},
};
constexpr MemberBlock kPreservedSegmentMembers{&class_identity<"re_zizavezozi.models", "PreservedSegment">, {}, kPreservedSegmentProperties, {}, {}, {__FILE__, __LINE__}};
constexpr MemberBlock kPreservedSegmentMatchArgs{&class_identity<"re_zizavezozi.models", "PreservedSegment">, kModelsModuleMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};

constexpr char kPreservedMessagesDoc[] =
    "The message uuids preserved across a compaction.\n"
    "\n"
    "Attributes:\n"
    "    anchor_uuid: The anchor event's uuid.\n"
    "    uuids: The uuids of the preserved messages, in order.\n"
    "    all_uuids: The uuids of every message considered for preservation,\n"
    "        in order.";
constexpr ClassRecord kPreservedMessages{"re_zizavezozi.models", "PreservedMessages", kPreservedMessagesDoc, {}, &class_identity<"re_zizavezozi.models", "PreservedMessages">, false};
// Two lists with the same type are easy to swap: uuids are the messages kept, all_uuids the ones
// considered. Both are tuples and never None, while the anchor may be None. A membership test on a
// tuple is linear, so a set is better for many lookups.
constexpr MemberRecord kPreservedMessagesProperties[] = {
    {"anchor_uuid", &written<"re_zizavezozi.ids.EventUuid | None", "re_zizavezozi.ids">, {}},
    {"uuids", &written<"tuple[re_zizavezozi.ids.EventUuid, ...]", "re_zizavezozi.ids">, {}},
    {"all_uuids", &written<"tuple[re_zizavezozi.ids.EventUuid, ...]", "re_zizavezozi.ids">, {}},
};
constexpr MemberBlock kPreservedMessagesMembers{&class_identity<"re_zizavezozi.models", "PreservedMessages">, {}, kPreservedMessagesProperties, {}, {}, {__FILE__, __LINE__}};
constexpr MemberBlock kPreservedMessagesMatchArgs{&class_identity<"re_zizavezozi.models", "PreservedMessages">, kModelsModuleMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};

constexpr char kCompactBoundaryDoc[] =
    "The typed detail of a ``compact_boundary`` system entry.\n"
    "\n"
    "Attributes:\n"
    "    trigger: What triggered the compaction, such as ``manual`` or ``auto``.\n"
    "    pre_tokens: The context token count before compaction.\n"
    "    post_tokens: The context token count after compaction.\n"
    "    duration_ms: The compaction's wall-clock duration in milliseconds.\n"
    "    cumulative_dropped_tokens: The session's running total of tokens dropped\n"
    "        by compactions.\n"
    "    pre_compact_discovered_tools: The tool names discovered before compaction.\n"
    "    preserved_segment: The head/anchor/tail segment preserved, when recorded.\n"
    "    preserved_messages: The preserved message uuids, when recorded.\n"
    "    logical_parent_uuid: The uuid the post-compaction thread logically\n"
    "        continues from.\n"
    "    precomputed: Whether the compaction was precomputed, when recorded.";
constexpr ClassRecord kCompactBoundary{"re_zizavezozi.models", "CompactBoundary", kCompactBoundaryDoc, {}, &class_identity<"re_zizavezozi.models", "CompactBoundary">, false};
// Only pre_compact_discovered_tools is free of None. The token counts are separate optional
// values, so a saving such as 1000 - 200 = 800 can be worked out only when both are present, and
// it covers this compaction alone, while cumulative_dropped_tokens runs over the session.
// precomputed has three states, so "is False" and not "not" finds the compactions recorded as not
// precomputed.
constexpr MemberRecord kCompactBoundaryProperties[] = {
    {"trigger", &result<Opt<Str>>, {}},
    {"pre_tokens", &result<Opt<Int>>, {}},
    {"post_tokens", &result<Opt<Int>>, {}},
    {"duration_ms", &result<Opt<Int>>, {}},
    {"cumulative_dropped_tokens", &result<Opt<Int>>, {}},
    {"pre_compact_discovered_tools", &written<"tuple[str, ...]">, {}},
    {"preserved_segment", &result<Opt<Cls<"re_zizavezozi.models", "PreservedSegment">>>, {}},
    {"preserved_messages", &result<Opt<Cls<"re_zizavezozi.models", "PreservedMessages">>>, {}},
    {"logical_parent_uuid", &written<"re_zizavezozi.ids.EventUuid | None", "re_zizavezozi.ids">, {}},
    {"precomputed", &result<Opt<Bool>>, {}},
};
constexpr MemberBlock kCompactBoundaryMembers{&class_identity<"re_zizavezozi.models", "CompactBoundary">, {}, kCompactBoundaryProperties, {}, {}, {__FILE__, __LINE__}};
constexpr MemberBlock kCompactBoundaryMatchArgs{&class_identity<"re_zizavezozi.models", "CompactBoundary">, kModelsModuleMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};
}  // namespace

// The one way into these tables from outside, since everything above has internal linkage. It does
// no work beyond wrapping two constant lists, so calling it again gives the same content. Adding a
// class means adding its record to the first list and each of its blocks to the second; forgetting
// either still compiles.
Records model_records() {
    // Static storage keeps the array alive after the function returns, so pointers to it stay good
    // in the result, and constexpr has it built without run-time work. It holds addresses, not
    // copies, so the records exist once. The list has 44 entries and its length is deduced, so
    // there is no count to update.
    static constexpr const ClassRecord* classes[] = {
        &kHookSuccess,
        &kOtherAttachment,
        &kHookBlockingError,
        &kAsyncHookResponse,
        &kQueuedCommand,
        &kDeferredToolsDelta,
        &kHookNonBlockingError,
        &kHookCancelled,
        &kHookAdditionalContext,
        &kTranscript,
        &kEventList,
        &kEntryMeta,
        &kAttribution,
        &kServerToolUse,
        &kUsage,
        &kApiError,
        &kQuestion,
        &kCacheCreation,
        &kModelUsage,
        &kMcpServer,
        &kPrintResult,
        &kPlugin,
        &kInitInfo,
        &kPrintMessage,
        &kTextBlock,
        &kThinkingBlock,
        &kToolResultBlock,
        &kFallbackBlock,
        &kOtherBlock,
        &kToolUseBlock,
        &kUserEvent,
        &kAssistantEvent,
        &kSystemEvent,
        &kModeEvent,
        &kOtherEvent,
        &kAttachmentEvent,
        &kStopHookSummary,
        &kHookInfo,
        &kTurnDuration,
        &kModelRefusalFallback,
        &kOtherSystemDetail,
        &kPreservedSegment,
        &kPreservedMessages,
        &kCompactBoundary,
    };
    // The blocks follow the order of the classes, with the Members block before the MatchArgs
    // block. There are 84 entries for 44 classes: 41 classes have two, Transcript and
    // OtherAttachment have one each, and EventList has none, so 82 + 2 = 84. Positions in the two
    // lists therefore do not line up, and a block has to be matched to its class through its
    // identity, not its index.
    static constexpr const MemberBlock* blocks[] = {
        &kHookSuccessMembers,
        &kHookSuccessMatchArgs,
        &kOtherAttachmentMembers,
        &kHookBlockingErrorMembers,
        &kHookBlockingErrorMatchArgs,
        &kAsyncHookResponseMembers,
        &kAsyncHookResponseMatchArgs,
        &kQueuedCommandMembers,
        &kQueuedCommandMatchArgs,
        &kDeferredToolsDeltaMembers,
        &kDeferredToolsDeltaMatchArgs,
        &kHookNonBlockingErrorMembers,
        &kHookNonBlockingErrorMatchArgs,
        &kHookCancelledMembers,
        &kHookCancelledMatchArgs,
        &kHookAdditionalContextMembers,
        &kHookAdditionalContextMatchArgs,
        &kTranscriptMembers,
        &kEntryMetaMembers,
        &kEntryMetaMatchArgs,
        &kAttributionMembers,
        &kAttributionMatchArgs,
        &kServerToolUseMembers,
        &kServerToolUseMatchArgs,
        &kUsageMembers,
        &kUsageMatchArgs,
        &kApiErrorMembers,
        &kApiErrorMatchArgs,
        &kQuestionMembers,
        &kQuestionMatchArgs,
        &kCacheCreationMembers,
        &kCacheCreationMatchArgs,
        &kModelUsageMembers,
        &kModelUsageMatchArgs,
        &kMcpServerMembers,
        &kMcpServerMatchArgs,
        &kPrintResultMembers,
        &kPrintResultMatchArgs,
        &kPluginMembers,
        &kPluginMatchArgs,
        &kInitInfoMembers,
        &kInitInfoMatchArgs,
        &kPrintMessageMembers,
        &kPrintMessageMatchArgs,
        &kTextBlockMembers,
        &kTextBlockMatchArgs,
        &kThinkingBlockMembers,
        &kThinkingBlockMatchArgs,
        &kToolResultBlockMembers,
        &kToolResultBlockMatchArgs,
        &kFallbackBlockMembers,
        &kFallbackBlockMatchArgs,
        &kOtherBlockMembers,
        &kOtherBlockMatchArgs,
        &kToolUseBlockMembers,
        &kToolUseBlockMatchArgs,
        &kUserEventMembers,
        &kUserEventMatchArgs,
        &kAssistantEventMembers,
        &kAssistantEventMatchArgs,
        &kSystemEventMembers,
        &kSystemEventMatchArgs,
        &kModeEventMembers,
        &kModeEventMatchArgs,
        &kOtherEventMembers,
        &kOtherEventMatchArgs,
        &kAttachmentEventMembers,
        &kAttachmentEventMatchArgs,
        &kStopHookSummaryMembers,
        &kStopHookSummaryMatchArgs,
        &kHookInfoMembers,
        &kHookInfoMatchArgs,
        &kTurnDurationMembers,
        &kTurnDurationMatchArgs,
        &kModelRefusalFallbackMembers,
        &kModelRefusalFallbackMatchArgs,
        &kOtherSystemDetailMembers,
        &kOtherSystemDetailMatchArgs,
        &kPreservedSegmentMembers,
        &kPreservedSegmentMatchArgs,
        &kPreservedMessagesMembers,
        &kPreservedMessagesMatchArgs,
        &kCompactBoundaryMembers,
        &kCompactBoundaryMatchArgs,
    };
    // The class list goes first and the block list second, matching the order in which Records is
    // filled. Both arrays are static, so nothing handed back refers to a local variable that ends
    // with the call.
    return {classes, blocks};
}

}  // namespace rz::py::stubs
