// Stub declarations of the classes of re_zizavezozi.tools.
#include "py/stubs/records.hpp"

namespace rz::py::stubs {
namespace {
// One array serves all the classes here that record __match_args__: a block takes it as a span,
// which refers to the array without copying it, so a change to this entry reaches all of them. The
// type is the bare word tuple, so the record tells nothing of the field names or their number. The
// trailing braces give a doc of length 0, meaning that no docstring is recorded for the member.
constexpr MemberRecord kToolsModuleMatchArgs[] = {{"__match_args__", &written<"tuple">, {}}};

// A named array rather than a pointer, because Text takes its length from the array bound: N
// counts the closing null and Text stores N - 1. A const char pointer has no bound and would not
// convert. Adjacent literals join into one string, so the \n escapes are the only line breaks the
// docstring has.
constexpr char kToolResultBaseDoc[] =
    "Common shape of every typed tool result.\n"
    "\n"
    "Attributes:\n"
    "    name: The tool name exactly as invoked (aliases are not normalized).\n"
    "    raw: The verbatim ``toolUseResult`` payload — a mapping for structured\n"
    "        results, a plain string for denials, or None when the record carried\n"
    "        none. Excluded from equality and repr.";
// The values are positional: module path, name, docstring, bases, identity, subclassable. Empty
// braces for the bases record no base class. The final true is given to this class, TaskResultBase
// and ToolCallBase; the other classes here pass false. The identity must repeat the module and
// name given as text, since the compiler does not compare them.
constexpr ClassRecord kToolResultBase{"re_zizavezozi.tools", "ToolResultBase", kToolResultBaseDoc, {}, &class_identity<"re_zizavezozi.tools", "ToolResultBase">, true};
// The raw payload is recorded on this base and not again on the derived results, while their
// property lists do repeat name. In written<...> the first argument is the Python type text, and
// the arguments after it list the modules that text refers to, here collections.abc and typing.
constexpr MemberRecord kToolResultBaseProperties[] = {
    {"name", &result<Str>, {}},
    {"raw", &written<"collections.abc.Mapping[str, typing.Any] | str | None", "collections.abc", "typing">, {}},
};
// Fields in order: identity, class attributes, properties, settable properties, methods, location.
// The block is tied to its class only through the identity, so a wrong name in the template
// arguments would still compile but attach these members elsewhere or nowhere. __LINE__ gives the
// line of this declaration, and the column keeps its default of 1.
constexpr MemberBlock kToolResultBaseMembers{&class_identity<"re_zizavezozi.tools", "ToolResultBase">, kToolsModuleMatchArgs, kToolResultBaseProperties, {}, {}, {__FILE__, __LINE__}};

constexpr char kQuestionAnnotationDoc[] =
    "A reviewer's annotation on one answered AskUserQuestion round.\n"
    "\n"
    "Attributes:\n"
    "    preview: The short preview the picker rendered under the answer, if any.\n"
    "    notes: The free-text note the reviewer attached, if any.";
// No base is recorded: an annotation is a part held inside an AskUserQuestionResult, not a tool
// result, so it has neither name nor raw.
constexpr ClassRecord kQuestionAnnotation{"re_zizavezozi.tools", "QuestionAnnotation", kQuestionAnnotationDoc, {}, &class_identity<"re_zizavezozi.tools", "QuestionAnnotation">, false};
// Both notes are optional strings, so None (nothing attached) stays distinct from an empty string
// in the recorded type.
constexpr MemberRecord kQuestionAnnotationProperties[] = {
    {"preview", &result<Opt<Str>>, {}},
    {"notes", &result<Opt<Str>>, {}},
};
// The settable span is empty here and in every other block of these classes, so the records
// describe all their properties as read-only.
constexpr MemberBlock kQuestionAnnotationMembers{&class_identity<"re_zizavezozi.tools", "QuestionAnnotation">, {}, kQuestionAnnotationProperties, {}, {}, {__FILE__, __LINE__}};
// A second block with the same identity carries only __match_args__. One class may thus have
// several blocks, and both have to be listed in tool_records for the class to be described in
// full.
constexpr MemberBlock kQuestionAnnotationMatchArgs{&class_identity<"re_zizavezozi.tools", "QuestionAnnotation">, kToolsModuleMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};

// Bases are type providers that name the class by module and name, not pointers to its
// ClassRecord. Renaming ToolResultBase therefore means changing this string as well, and the
// compiler will not notice if it is missed. The array sits at namespace scope because the record's
// span only refers to it.
constexpr TypeProvider kAskUserQuestionResultBases[] = {&result<Cls<"re_zizavezozi.tools", "ToolResultBase">>};
constexpr char kAskUserQuestionResultDoc[] =
    "An AskUserQuestion result: the rounds, the answers, and any annotations.\n"
    "\n"
    "Attributes:\n"
    "    questions: The rounds echoed in the native result payload.\n"
    "    answers: A mapping from each round's question text to the chosen answer.\n"
    "        Non-string answer values are dropped, as the core result reader does.\n"
    "    annotations: A mapping from question text to the reviewer's\n"
    "        :class:`QuestionAnnotation`, present only for annotated rounds.\n"
    "        Non-string preview/notes leaves read as None, as the core result reader does.";
constexpr ClassRecord kAskUserQuestionResult{"re_zizavezozi.tools", "AskUserQuestionResult", kAskUserQuestionResultDoc, kAskUserQuestionResultBases, &class_identity<"re_zizavezozi.tools", "AskUserQuestionResult">, false};
// Most members pass an empty doc; this text exists because questions is one of the few whose own
// docstring is recorded.
constexpr char kAskUserQuestionResultQuestionsDoc[] =
    "The AskUserQuestion rounds echoed in the result payload.";
// The order is that of the records, not of the Attributes section in the class docstring, which
// names questions first. The annotations type refers to a class of this same module and still
// lists re_zizavezozi.tools among its modules, just as questions lists re_zizavezozi.models for a
// class described elsewhere.
constexpr MemberRecord kAskUserQuestionResultProperties[] = {
    {"name", &result<Str>, {}},
    {"answers", &written<"collections.abc.Mapping[str, str]", "collections.abc">, {}},
    {"annotations", &written<"collections.abc.Mapping[str, re_zizavezozi.tools.QuestionAnnotation]", "collections.abc", "re_zizavezozi.tools">, {}},
    {"questions", &written<"tuple[re_zizavezozi.models.Question, ...]", "re_zizavezozi.models">, kAskUserQuestionResultQuestionsDoc},
};
constexpr MemberBlock kAskUserQuestionResultMembers{&class_identity<"re_zizavezozi.tools", "AskUserQuestionResult">, {}, kAskUserQuestionResultProperties, {}, {}, {__FILE__, __LINE__}};
constexpr MemberBlock kAskUserQuestionResultMatchArgs{&class_identity<"re_zizavezozi.tools", "AskUserQuestionResult">, kToolsModuleMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};

constexpr TypeProvider kTextResultBases[] = {&result<Cls<"re_zizavezozi.tools", "ToolResultBase">>};
// Text sizes count UTF-8 bytes, not characters. This sentence has 69 characters, but its dash
// takes three bytes, so the array holds 72 with the closing null and Text stores a size of 71.
constexpr char kTextResultDoc[] =
    "A plain-string tool result — denials and other unstructured payloads.";
constexpr ClassRecord kTextResult{"re_zizavezozi.tools", "TextResult", kTextResultDoc, kTextResultBases, &class_identity<"re_zizavezozi.tools", "TextResult">, false};
// Here text is a plain string and cannot be None, whereas the inherited raw is typed to allow a
// mapping, a string or None.
constexpr MemberRecord kTextResultProperties[] = {
    {"name", &result<Str>, {}},
    {"text", &result<Str>, {}},
};
constexpr MemberBlock kTextResultMembers{&class_identity<"re_zizavezozi.tools", "TextResult">, {}, kTextResultProperties, {}, {}, {__FILE__, __LINE__}};
constexpr MemberBlock kTextResultMatchArgs{&class_identity<"re_zizavezozi.tools", "TextResult">, kToolsModuleMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};

constexpr TypeProvider kOtherResultBases[] = {&result<Cls<"re_zizavezozi.tools", "ToolResultBase">>};
// Two different cases end in this class: a tool without a typed result, and a typed tool whose
// payload had another shape. The class has no property that tells them apart.
constexpr char kOtherResultDoc[] =
    "A tool result the platform does not type: unknown tools, untyped tools\n"
    "(such as TodoWrite), and known tools whose payload shape did not match.";
constexpr ClassRecord kOtherResult{"re_zizavezozi.tools", "OtherResult", kOtherResultDoc, kOtherResultBases, &class_identity<"re_zizavezozi.tools", "OtherResult">, false};
// Only name is listed, so a caller who needs the payload has to read the raw property inherited
// from ToolResultBase and check its type.
constexpr MemberRecord kOtherResultProperties[] = {
    {"name", &result<Str>, {}},
};
constexpr MemberBlock kOtherResultMembers{&class_identity<"re_zizavezozi.tools", "OtherResult">, {}, kOtherResultProperties, {}, {}, {__FILE__, __LINE__}};
constexpr MemberBlock kOtherResultMatchArgs{&class_identity<"re_zizavezozi.tools", "OtherResult">, kToolsModuleMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};

constexpr TypeProvider kBashResultBases[] = {&result<Cls<"re_zizavezozi.tools", "ToolResultBase">>};
constexpr char kBashResultDoc[] =
    "A Bash/Execute execution result.";
constexpr ClassRecord kBashResult{"re_zizavezozi.tools", "BashResult", kBashResultDoc, kBashResultBases, &class_identity<"re_zizavezozi.tools", "BashResult">, false};
// The flags are plain bool while the texts around them allow None. A reader of the stub can thus
// test interrupted directly but has to handle a missing stdout or stderr, which is not the same as
// empty output.
constexpr MemberRecord kBashResultProperties[] = {
    {"name", &result<Str>, {}},
    {"stdout", &written<"str | None">, {}},
    {"stderr", &written<"str | None">, {}},
    {"interrupted", &written<"bool">, {}},
    {"is_image", &written<"bool">, {}},
    {"no_output_expected", &written<"bool">, {}},
    {"background_task_id", &written<"str | None">, {}},
    {"return_code_interpretation", &written<"str | None">, {}},
};
// The properties and the __match_args__ entry again go into two blocks that share one identity;
// the first leaves class attributes empty, the second leaves the properties empty.
constexpr MemberBlock kBashResultMembers{&class_identity<"re_zizavezozi.tools", "BashResult">, {}, kBashResultProperties, {}, {}, {__FILE__, __LINE__}};
constexpr MemberBlock kBashResultMatchArgs{&class_identity<"re_zizavezozi.tools", "BashResult">, kToolsModuleMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};

constexpr TypeProvider kTaskResultBaseBases[] = {&result<Cls<"re_zizavezozi.tools", "ToolResultBase">>};
// The docstring names from_raw, but no block here records that method: native methods are declared
// beside their bindings and reach the generator as method blocks. The rule it describes has three
// outcomes, and the last one, OtherResult, does not derive from this class.
constexpr char kTaskResultBaseDoc[] =
    "The Agent/Task result family head; :meth:`from_raw` picks the variant.\n"
    "\n"
    "A terminal run (``totalDurationMs``/``usage`` present) becomes a\n"
    ":class:`TaskResult`; an in-flight launch (``outputFile`` present) becomes a\n"
    ":class:`TaskLaunchResult`; a payload matching neither shape degrades to\n"
    ":class:`OtherResult` rather than an all-None variant.";
// Subclassable, because TaskResult and TaskLaunchResult both name it as their base. It has a class
// record but no member block here, so it adds no property of its own to what ToolResultBase
// records.
constexpr ClassRecord kTaskResultBase{"re_zizavezozi.tools", "TaskResultBase", kTaskResultBaseDoc, kTaskResultBaseBases, &class_identity<"re_zizavezozi.tools", "TaskResultBase">, true};

// The base is the family head, not ToolResultBase directly. The chain is TaskResult,
// TaskResultBase, ToolResultBase, so raw is reached over two steps, and an isinstance test against
// TaskResultBase accepts finished runs and launches alike.
constexpr TypeProvider kTaskResultBases[] = {&result<Cls<"re_zizavezozi.tools", "TaskResultBase">>};
constexpr char kTaskResultDoc[] =
    "A completed Agent/Task subagent run.\n"
    "\n"
    "``tool_stats``, ``usage``, and ``content`` are kept verbatim — the raw\n"
    "per-tool stats, usage mapping, and final content-block list the subagent\n"
    "returned.";
constexpr ClassRecord kTaskResult{"re_zizavezozi.tools", "TaskResult", kTaskResultDoc, kTaskResultBases, &class_identity<"re_zizavezozi.tools", "TaskResult">, false};
// Everything but name may be None, so a present object does not promise any particular figure. The
// three verbatim values keep open types: tool_stats and usage are mappings with Any values, and
// content is a list with Any elements, so the stub promises nothing about what is inside them.
constexpr MemberRecord kTaskResultProperties[] = {
    {"name", &result<Str>, {}},
    {"agent_id", &written<"str | None">, {}},
    {"agent_type", &written<"str | None">, {}},
    {"status", &written<"str | None">, {}},
    {"total_duration_ms", &written<"int | None">, {}},
    {"total_tokens", &written<"int | None">, {}},
    {"total_tool_use_count", &written<"int | None">, {}},
    {"tool_stats", &written<"collections.abc.Mapping[str, typing.Any] | None", "collections.abc", "typing">, {}},
    {"usage", &written<"collections.abc.Mapping[str, typing.Any] | None", "collections.abc", "typing">, {}},
    {"content", &written<"list[typing.Any] | None", "typing">, {}},
    {"prompt", &written<"str | None">, {}},
    {"resolved_model", &written<"str | None">, {}},
};
constexpr MemberBlock kTaskResultMembers{&class_identity<"re_zizavezozi.tools", "TaskResult">, {}, kTaskResultProperties, {}, {}, {__FILE__, __LINE__}};
constexpr MemberBlock kTaskResultMatchArgs{&class_identity<"re_zizavezozi.tools", "TaskResult">, kToolsModuleMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};

// Shares the family head with TaskResult but is a sibling, not a subclass of it: code that matches
// on TaskResult does not see launches.
constexpr TypeProvider kTaskLaunchResultBases[] = {&result<Cls<"re_zizavezozi.tools", "TaskResultBase">>};
constexpr char kTaskLaunchResultDoc[] =
    "An in-flight Agent/Task launch (async or backgrounded subagent).";
constexpr ClassRecord kTaskLaunchResult{"re_zizavezozi.tools", "TaskLaunchResult", kTaskLaunchResultDoc, kTaskLaunchResultBases, &class_identity<"re_zizavezozi.tools", "TaskLaunchResult">, false};
// There are no totals or content here, since the run is still in progress; output_file takes their
// place. It may be None by its type, and can_read_output_file is a separate flag, so a path alone
// does not say that the file can be read.
constexpr MemberRecord kTaskLaunchResultProperties[] = {
    {"name", &result<Str>, {}},
    {"agent_id", &written<"str | None">, {}},
    {"output_file", &written<"str | None">, {}},
    {"is_async", &written<"bool">, {}},
    {"can_read_output_file", &written<"bool">, {}},
    {"description", &written<"str | None">, {}},
    {"prompt", &written<"str | None">, {}},
    {"status", &written<"str | None">, {}},
    {"resolved_model", &written<"str | None">, {}},
};
constexpr MemberBlock kTaskLaunchResultMembers{&class_identity<"re_zizavezozi.tools", "TaskLaunchResult">, {}, kTaskLaunchResultProperties, {}, {}, {__FILE__, __LINE__}};
constexpr MemberBlock kTaskLaunchResultMatchArgs{&class_identity<"re_zizavezozi.tools", "TaskLaunchResult">, kToolsModuleMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};

constexpr TypeProvider kSkillResultBases[] = {&result<Cls<"re_zizavezozi.tools", "ToolResultBase">>};
constexpr char kSkillResultDoc[] =
    "A Skill invocation result.";
constexpr ClassRecord kSkillResult{"re_zizavezozi.tools", "SkillResult", kSkillResultDoc, kSkillResultBases, &class_identity<"re_zizavezozi.tools", "SkillResult">, false};
// The type of allowed_tools separates None from an empty tuple: the first gives no list at all,
// the second a list without entries. Testing only for truth would merge the two.
constexpr MemberRecord kSkillResultProperties[] = {
    {"name", &result<Str>, {}},
    {"command_name", &written<"str | None">, {}},
    {"success", &written<"bool">, {}},
    {"allowed_tools", &written<"tuple[str, ...] | None">, {}},
};
constexpr MemberBlock kSkillResultMembers{&class_identity<"re_zizavezozi.tools", "SkillResult">, {}, kSkillResultProperties, {}, {}, {__FILE__, __LINE__}};
constexpr MemberBlock kSkillResultMatchArgs{&class_identity<"re_zizavezozi.tools", "SkillResult">, kToolsModuleMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};

constexpr TypeProvider kEditResultBases[] = {&result<Cls<"re_zizavezozi.tools", "ToolResultBase">>};
// The two verbatim fields are named in the docstring because they are passed on in their raw form:
// a structured_patch holds the emitted hunk list, not the Hunk objects described further down.
constexpr char kEditResultDoc[] =
    "An Edit result: the applied replacement and its structured patch.\n"
    "\n"
    "``structured_patch`` and ``original_file`` are kept verbatim — the patch as\n"
    "the raw hunk list Torvane Code emits, the original file as its full text.";
constexpr ClassRecord kEditResult{"re_zizavezozi.tools", "EditResult", kEditResultDoc, kEditResultBases, &class_identity<"re_zizavezozi.tools", "EditResult">, false};
// The replaced and new texts are old_string and new_string here, but old and new on EditCall. Both
// are optional in the result and required in the call, so code that handles both classes cannot
// share the names or the None handling.
constexpr MemberRecord kEditResultProperties[] = {
    {"name", &result<Str>, {}},
    {"file_path", &written<"str | None">, {}},
    {"old_string", &written<"str | None">, {}},
    {"new_string", &written<"str | None">, {}},
    {"replace_all", &written<"bool">, {}},
    {"user_modified", &written<"bool">, {}},
    {"stale_recovered", &written<"bool">, {}},
    {"structured_patch", &written<"list[typing.Any] | None", "typing">, {}},
    {"original_file", &written<"str | None">, {}},
};
constexpr MemberBlock kEditResultMembers{&class_identity<"re_zizavezozi.tools", "EditResult">, {}, kEditResultProperties, {}, {}, {__FILE__, __LINE__}};
constexpr MemberBlock kEditResultMatchArgs{&class_identity<"re_zizavezozi.tools", "EditResult">, kToolsModuleMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};

constexpr TypeProvider kWriteResultBases[] = {&result<Cls<"re_zizavezozi.tools", "ToolResultBase">>};
constexpr char kWriteResultDoc[] =
    "A Write/Create result: the written content and its structured patch.";
constexpr ClassRecord kWriteResult{"re_zizavezozi.tools", "WriteResult", kWriteResultDoc, kWriteResultBases, &class_identity<"re_zizavezozi.tools", "WriteResult">, false};
// As with EditResult, original_file is optional. Its type lets a consumer tell None from an empty
// string, that is, no original text given from an original that was empty.
constexpr MemberRecord kWriteResultProperties[] = {
    {"name", &result<Str>, {}},
    {"content", &written<"str | None">, {}},
    {"file_path", &written<"str | None">, {}},
    {"original_file", &written<"str | None">, {}},
    {"structured_patch", &written<"list[typing.Any] | None", "typing">, {}},
    {"user_modified", &written<"bool">, {}},
};
constexpr MemberBlock kWriteResultMembers{&class_identity<"re_zizavezozi.tools", "WriteResult">, {}, kWriteResultProperties, {}, {}, {__FILE__, __LINE__}};
constexpr MemberBlock kWriteResultMatchArgs{&class_identity<"re_zizavezozi.tools", "WriteResult">, kToolsModuleMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};

constexpr TypeProvider kReadResultBases[] = {&result<Cls<"re_zizavezozi.tools", "ToolResultBase">>};
// The ellipsis inside the parentheses is part of the docstring text, a single character of three
// UTF-8 bytes. It has to stay as it is for the docstring to equal the one Python shows.
constexpr char kReadResultDoc[] =
    "A Read result: the file payload and its content type.\n"
    "\n"
    "``file`` is kept verbatim — the raw mapping (``filePath``, ``content``,\n"
    "``numLines``, …) Torvane Code emits for the read window.";
constexpr ClassRecord kReadResult{"re_zizavezozi.tools", "ReadResult", kReadResultDoc, kReadResultBases, &class_identity<"re_zizavezozi.tools", "ReadResult">, false};
// The payload stays one mapping under file and is not spread over properties, so a consumer looks
// up keys such as filePath or numLines itself, after ruling out None.
constexpr MemberRecord kReadResultProperties[] = {
    {"name", &result<Str>, {}},
    {"file", &written<"collections.abc.Mapping[str, typing.Any] | None", "collections.abc", "typing">, {}},
    {"type", &written<"str | None">, {}},
};
// The receiver is left out, so other is the only entry. Its default_text stays null, which marks
// the parameter as required, and its kind stays PositionalOrKeyword by default.
constexpr ParameterRecord kReadResultMethod1Params[] = {
    {"other", &param<Any>},
};
// These are methods that Python type slots serve and no binding declares, which is why they are
// recorded by hand. __eq__ returns Any rather than bool, which leaves room for the NotImplemented
// that Python's comparison protocol permits. The empty parameter spans mean no argument besides
// the receiver.
constexpr MethodRecord kReadResultMethods[] = {
    {"__repr__", {}, &result<Str>, {}, MethodKind::Instance},
    {"__eq__", kReadResultMethod1Params, &result<Any>, {}, MethodKind::Instance},
    {"__hash__", {}, &result<Int>, {}, MethodKind::Instance},
};
// The only block here with a non-empty methods span. The empty braces before it stand for the
// settable properties and cannot be dropped: the next span would move into their place, and its
// element type does not fit there.
constexpr MemberBlock kReadResultMembers{&class_identity<"re_zizavezozi.tools", "ReadResult">, {}, kReadResultProperties, {}, kReadResultMethods, {__FILE__, __LINE__}};
constexpr MemberBlock kReadResultMatchArgs{&class_identity<"re_zizavezozi.tools", "ReadResult">, kToolsModuleMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};

// The docstring states two rules for whoever changes the calls: the name is kept as invoked,
// because mapping an alias to another name would change the digest, and the digest takes the input
// from raw alone, not from the typed properties of a subclass.
constexpr char kToolCallBaseDoc[] =
    "Common shape of every typed tool call.\n"
    "\n"
    "Attributes:\n"
    "    name: The tool name exactly as invoked (aliases are not normalized —\n"
    "        the digest must match what the hook saw).\n"
    "    raw: The verbatim input value — a mapping for structured calls, a plain\n"
    "        string for Codex calls, or None when absent. The only digest substrate.";
// Root of the call classes, separate from ToolResultBase: the two share no recorded base, so a
// variable that may hold a call or a result needs both types.
constexpr ClassRecord kToolCallBase{"re_zizavezozi.tools", "ToolCallBase", kToolCallBaseDoc, {}, &class_identity<"re_zizavezozi.tools", "ToolCallBase">, true};
// The text tells why a matcher is offered besides name: holding the matcher does not keep the
// call's raw input alive, which holding the call itself would do.
constexpr char kToolCallBaseNameMatcherDoc[] =
    "A name matcher retaining registry metadata without retaining this call's raw input.";
constexpr char kToolCallBaseDigestDoc[] =
    "The cross-language content digest of this call.";
// Both name_matcher and digest carry their own docstrings; name and raw are explained in the class
// docstring instead. As with the results, raw and these two are recorded only on the base, and the
// derived calls inherit them.
constexpr MemberRecord kToolCallBaseProperties[] = {
    {"name_matcher", &written<"typing.Callable[[str], bool]", "typing">, kToolCallBaseNameMatcherDoc},
    {"name", &result<Str>, {}},
    {"raw", &written<"collections.abc.Mapping[str, typing.Any] | str | None", "collections.abc", "typing">, {}},
    {"digest", &written<"re_zizavezozi.ids.ToolDigest", "re_zizavezozi.ids">, kToolCallBaseDigestDoc},
};
// The base puts __match_args__ and its properties into one block, where the derived classes use
// two. Both forms describe the same thing, since blocks are joined by identity.
constexpr MemberBlock kToolCallBaseMembers{&class_identity<"re_zizavezozi.tools", "ToolCallBase">, kToolsModuleMatchArgs, kToolCallBaseProperties, {}, {}, {__FILE__, __LINE__}};

// The text in Cls has to equal the module and name in kToolCallBase. The same one-element array is
// declared anew for each call class, so a rename of the base touches all of them.
constexpr TypeProvider kGrepCallBases[] = {&result<Cls<"re_zizavezozi.tools", "ToolCallBase">>};
constexpr char kGrepCallDoc[] =
    "A Grep content search.";
constexpr ClassRecord kGrepCall{"re_zizavezozi.tools", "GrepCall", kGrepCallDoc, kGrepCallBases, &class_identity<"re_zizavezozi.tools", "GrepCall">, false};
// Only pattern is required besides name. A path of None means that the call gave none; the record
// does not say which directory is searched then.
constexpr MemberRecord kGrepCallProperties[] = {
    {"name", &result<Str>, {}},
    {"pattern", &result<Str>, {}},
    {"path", &written<"str | None">, {}},
    {"glob", &written<"str | None">, {}},
    {"file_type", &written<"str | None">, {}},
    {"output_mode", &written<"str | None">, {}},
};
constexpr MemberBlock kGrepCallMembers{&class_identity<"re_zizavezozi.tools", "GrepCall">, {}, kGrepCallProperties, {}, {}, {__FILE__, __LINE__}};
constexpr MemberBlock kGrepCallMatchArgs{&class_identity<"re_zizavezozi.tools", "GrepCall">, kToolsModuleMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};

constexpr TypeProvider kTaskCreateCallBases[] = {&result<Cls<"re_zizavezozi.tools", "ToolCallBase">>};
constexpr char kTaskCreateCallDoc[] =
    "A TaskCreate tracker entry.";
constexpr ClassRecord kTaskCreateCall{"re_zizavezozi.tools", "TaskCreateCall", kTaskCreateCallDoc, kTaskCreateCallBases, &class_identity<"re_zizavezozi.tools", "TaskCreateCall">, false};
// A new entry needs a subject, so it is a plain string; compare TaskUpdateCall, where the same
// property may be None.
constexpr MemberRecord kTaskCreateCallProperties[] = {
    {"name", &result<Str>, {}},
    {"subject", &result<Str>, {}},
    {"description", &written<"str | None">, {}},
};
constexpr MemberBlock kTaskCreateCallMembers{&class_identity<"re_zizavezozi.tools", "TaskCreateCall">, {}, kTaskCreateCallProperties, {}, {}, {__FILE__, __LINE__}};
constexpr MemberBlock kTaskCreateCallMatchArgs{&class_identity<"re_zizavezozi.tools", "TaskCreateCall">, kToolsModuleMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};

constexpr TypeProvider kTaskUpdateCallBases[] = {&result<Cls<"re_zizavezozi.tools", "ToolCallBase">>};
constexpr char kTaskUpdateCallDoc[] =
    "A TaskUpdate tracker change.";
constexpr ClassRecord kTaskUpdateCall{"re_zizavezozi.tools", "TaskUpdateCall", kTaskUpdateCallDoc, kTaskUpdateCallBases, &class_identity<"re_zizavezozi.tools", "TaskUpdateCall">, false};
// Only task_id is required, as it selects the entry. The other fields allow None, so a change of
// status alone would show a status such as "completed" with subject and description None, and a
// consumer must not take that None as a request to clear them.
constexpr MemberRecord kTaskUpdateCallProperties[] = {
    {"name", &result<Str>, {}},
    {"task_id", &result<Str>, {}},
    {"status", &written<"str | None">, {}},
    {"subject", &written<"str | None">, {}},
    {"description", &written<"str | None">, {}},
};
constexpr MemberBlock kTaskUpdateCallMembers{&class_identity<"re_zizavezozi.tools", "TaskUpdateCall">, {}, kTaskUpdateCallProperties, {}, {}, {__FILE__, __LINE__}};
constexpr MemberBlock kTaskUpdateCallMatchArgs{&class_identity<"re_zizavezozi.tools", "TaskUpdateCall">, kToolsModuleMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};

constexpr TypeProvider kExitPlanModeCallBases[] = {&result<Cls<"re_zizavezozi.tools", "ToolCallBase">>};
// Two tool names lead to this one class. As name is kept as invoked, a call made as ExitSpecMode
// still reports that name, and code should test the class rather than compare name with one
// spelling.
constexpr char kExitPlanModeCallDoc[] =
    "An ExitPlanMode/ExitSpecMode plan submission.";
constexpr ClassRecord kExitPlanModeCall{"re_zizavezozi.tools", "ExitPlanModeCall", kExitPlanModeCallDoc, kExitPlanModeCallBases, &class_identity<"re_zizavezozi.tools", "ExitPlanModeCall">, false};
// The plan is a required string here, unlike the plan of UpdatePlanCall, which is a list or None.
constexpr MemberRecord kExitPlanModeCallProperties[] = {
    {"name", &result<Str>, {}},
    {"plan", &result<Str>, {}},
};
constexpr MemberBlock kExitPlanModeCallMembers{&class_identity<"re_zizavezozi.tools", "ExitPlanModeCall">, {}, kExitPlanModeCallProperties, {}, {}, {__FILE__, __LINE__}};
constexpr MemberBlock kExitPlanModeCallMatchArgs{&class_identity<"re_zizavezozi.tools", "ExitPlanModeCall">, kToolsModuleMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};

constexpr TypeProvider kGlobCallBases[] = {&result<Cls<"re_zizavezozi.tools", "ToolCallBase">>};
constexpr char kGlobCallDoc[] =
    "A Glob file-pattern search.";
constexpr ClassRecord kGlobCall{"re_zizavezozi.tools", "GlobCall", kGlobCallDoc, kGlobCallBases, &class_identity<"re_zizavezozi.tools", "GlobCall">, false};
// The same pattern and path pair as on GrepCall, but here pattern is a file pattern and there a
// content search, so the two classes are not interchangeable although their shapes overlap.
constexpr MemberRecord kGlobCallProperties[] = {
    {"name", &result<Str>, {}},
    {"pattern", &result<Str>, {}},
    {"path", &written<"str | None">, {}},
};
constexpr MemberBlock kGlobCallMembers{&class_identity<"re_zizavezozi.tools", "GlobCall">, {}, kGlobCallProperties, {}, {}, {__FILE__, __LINE__}};
constexpr MemberBlock kGlobCallMatchArgs{&class_identity<"re_zizavezozi.tools", "GlobCall">, kToolsModuleMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};

constexpr TypeProvider kTaskCallBases[] = {&result<Cls<"re_zizavezozi.tools", "ToolCallBase">>};
constexpr char kTaskCallDoc[] =
    "An Agent/Task subagent dispatch.";
constexpr ClassRecord kTaskCall{"re_zizavezozi.tools", "TaskCall", kTaskCallDoc, kTaskCallBases, &class_identity<"re_zizavezozi.tools", "TaskCall">, false};
// Three names must be kept apart: name is the tool that was invoked, agent_type the kind of
// subagent, and agent_name the name given to it. The run_in_background flag is bool or None, so an
// omitted flag can be told from an explicit False.
constexpr MemberRecord kTaskCallProperties[] = {
    {"name", &result<Str>, {}},
    {"prompt", &result<Str>, {}},
    {"agent_type", &written<"str | None">, {}},
    {"model", &written<"str | None">, {}},
    {"agent_name", &written<"str | None">, {}},
    {"run_in_background", &written<"bool | None">, {}},
};
constexpr MemberBlock kTaskCallMembers{&class_identity<"re_zizavezozi.tools", "TaskCall">, {}, kTaskCallProperties, {}, {}, {__FILE__, __LINE__}};
constexpr MemberBlock kTaskCallMatchArgs{&class_identity<"re_zizavezozi.tools", "TaskCall">, kToolsModuleMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};

constexpr TypeProvider kWorkflowCallBases[] = {&result<Cls<"re_zizavezozi.tools", "ToolCallBase">>};
// The escaped quotes around name become plain quotes in the docstring. The passage matters because
// the input has a key called name as well: it is exposed as workflow_name, leaving name for the
// tool.
constexpr char kWorkflowCallDoc[] =
    "A Workflow dynamic-orchestration dispatch.\n"
    "\n"
    "Attributes:\n"
    "    script: The inline workflow script, when passed directly.\n"
    "    script_path: Path to a script file on disk, when passed instead of\n"
    "        ``script``.\n"
    "    workflow_name: A predefined workflow's name (``raw[\"name\"]`` — distinct\n"
    "        from :attr:`ToolCallBase.name`, the tool name).\n"
    "    args: The value exposed to the script as its ``args`` global.\n"
    "    resume_from_run_id: A prior run to resume from.";
constexpr ClassRecord kWorkflowCall{"re_zizavezozi.tools", "WorkflowCall", kWorkflowCallDoc, kWorkflowCallBases, &class_identity<"re_zizavezozi.tools", "WorkflowCall">, false};
// The properties script and script_path are alternatives, and both allow None, as a predefined
// workflow is chosen by workflow_name instead. The args type is Any, which already covers None, so
// no separate None alternative is written.
constexpr MemberRecord kWorkflowCallProperties[] = {
    {"name", &result<Str>, {}},
    {"script", &written<"str | None">, {}},
    {"script_path", &written<"str | None">, {}},
    {"workflow_name", &written<"str | None">, {}},
    {"args", &result<Any>, {}},
    {"resume_from_run_id", &written<"str | None">, {}},
};
constexpr MemberBlock kWorkflowCallMembers{&class_identity<"re_zizavezozi.tools", "WorkflowCall">, {}, kWorkflowCallProperties, {}, {}, {__FILE__, __LINE__}};
constexpr MemberBlock kWorkflowCallMatchArgs{&class_identity<"re_zizavezozi.tools", "WorkflowCall">, kToolsModuleMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};

constexpr TypeProvider kSkillCallBases[] = {&result<Cls<"re_zizavezozi.tools", "ToolCallBase">>};
constexpr char kSkillCallDoc[] =
    "A Skill invocation.";
constexpr ClassRecord kSkillCall{"re_zizavezozi.tools", "SkillCall", kSkillCallDoc, kSkillCallBases, &class_identity<"re_zizavezozi.tools", "SkillCall">, false};
// Here args is a string or None, not the open Any of WorkflowCall.args, although the two
// properties share a name.
constexpr MemberRecord kSkillCallProperties[] = {
    {"name", &result<Str>, {}},
    {"skill", &result<Str>, {}},
    {"args", &written<"str | None">, {}},
};
constexpr MemberBlock kSkillCallMembers{&class_identity<"re_zizavezozi.tools", "SkillCall">, {}, kSkillCallProperties, {}, {}, {__FILE__, __LINE__}};
constexpr MemberBlock kSkillCallMatchArgs{&class_identity<"re_zizavezozi.tools", "SkillCall">, kToolsModuleMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};

constexpr TypeProvider kOtherCallBases[] = {&result<Cls<"re_zizavezozi.tools", "ToolCallBase">>};
// Known tools arrive here only under on_error='other', when their input failed to parse. An
// OtherCall therefore does not prove that the tool is unknown; the error property tells the cases
// apart.
constexpr char kOtherCallDoc[] =
    "A tool the platform does not type: unknown names, MCP tools, and — under\n"
    "``on_error='other'`` — known tools whose input failed to parse.";
constexpr ClassRecord kOtherCall{"re_zizavezozi.tools", "OtherCall", kOtherCallDoc, kOtherCallBases, &class_identity<"re_zizavezozi.tools", "OtherCall">, false};
// One literal without a line break, since the docstring it records is a single line. It fixes the
// meaning of None: the payload was in order and the tool simply has no typed model.
constexpr char kOtherCallErrorDoc[] =
    "The strict-parse failure this call degraded from; None when the payload was well-formed but the tool has no typed model.";
// For an MCP tool without a model, error is None and the input is found in raw; for a known tool
// with a bad input, error holds the message of the failed parse.
constexpr MemberRecord kOtherCallProperties[] = {
    {"name", &result<Str>, {}},
    {"error", &result<Opt<Str>>, kOtherCallErrorDoc},
};
constexpr MemberBlock kOtherCallMembers{&class_identity<"re_zizavezozi.tools", "OtherCall">, {}, kOtherCallProperties, {}, {}, {__FILE__, __LINE__}};
constexpr MemberBlock kOtherCallMatchArgs{&class_identity<"re_zizavezozi.tools", "OtherCall">, kToolsModuleMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};

// Describes a part of an ApplyPatchCall. The hunks rule depends on the kind: a deletion has an
// empty tuple and an addition exactly one hunk, so code must not take the first hunk without
// checking.
constexpr char kPatchEditDoc[] =
    "One file's edit within a codex apply_patch envelope: its ``file_path``, ``kind``\n"
    "(``\"add\"``/``\"update\"``/``\"delete\"``), rename ``move_path``, and before/after\n"
    "``hunks`` (empty for a deletion, one addition hunk for an add).";
constexpr ClassRecord kPatchEdit{"re_zizavezozi.tools", "PatchEdit", kPatchEditDoc, {}, &class_identity<"re_zizavezozi.tools", "PatchEdit">, false};
// The escaped quotes in the Literal text yield "add", "update" and "delete" in the stub, so a type
// checker rejects other strings. The type of hunks names Hunk, whose record comes later; that
// works because the reference is text and not a C++ symbol. A move_path of None means no rename.
constexpr MemberRecord kPatchEditProperties[] = {
    {"file_path", &result<Str>, {}},
    {"kind", &written<"typing.Literal[\"add\", \"update\", \"delete\"]", "typing">, {}},
    {"move_path", &result<Opt<Str>>, {}},
    {"hunks", &written<"tuple[re_zizavezozi.tools.Hunk, ...]", "re_zizavezozi.tools">, {}},
};
constexpr MemberBlock kPatchEditMembers{&class_identity<"re_zizavezozi.tools", "PatchEdit">, {}, kPatchEditProperties, {}, {}, {__FILE__, __LINE__}};
constexpr MemberBlock kPatchEditMatchArgs{&class_identity<"re_zizavezozi.tools", "PatchEdit">, kToolsModuleMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};

constexpr TypeProvider kApplyPatchCallBases[] = {&result<Cls<"re_zizavezozi.tools", "ToolCallBase">>};
constexpr char kApplyPatchCallDoc[] =
    "A codex apply_patch call: one :class:`PatchEdit` per file in the envelope.";
constexpr ClassRecord kApplyPatchCall{"re_zizavezozi.tools", "ApplyPatchCall", kApplyPatchCallDoc, kApplyPatchCallBases, &class_identity<"re_zizavezozi.tools", "ApplyPatchCall">, false};
// The paths are found in the edits, not on the call: one envelope can touch several files, so
// there is no file_path here as there is on EditCall or WriteCall.
constexpr MemberRecord kApplyPatchCallProperties[] = {
    {"name", &result<Str>, {}},
    {"edits", &written<"tuple[re_zizavezozi.tools.PatchEdit, ...]", "re_zizavezozi.tools">, {}},
};
constexpr MemberBlock kApplyPatchCallMembers{&class_identity<"re_zizavezozi.tools", "ApplyPatchCall">, {}, kApplyPatchCallProperties, {}, {}, {__FILE__, __LINE__}};
constexpr MemberBlock kApplyPatchCallMatchArgs{&class_identity<"re_zizavezozi.tools", "ApplyPatchCall">, kToolsModuleMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};

constexpr TypeProvider kUpdatePlanCallBases[] = {&result<Cls<"re_zizavezozi.tools", "ToolCallBase">>};
constexpr char kUpdatePlanCallDoc[] =
    "A codex update_plan call: the plan-step array and its optional narration.";
constexpr ClassRecord kUpdatePlanCall{"re_zizavezozi.tools", "UpdatePlanCall", kUpdatePlanCallDoc, kUpdatePlanCallBases, &class_identity<"re_zizavezozi.tools", "UpdatePlanCall">, false};
// The steps stay an open list of Any, so their keys are not checked by the stub, and the list
// itself may be None. The explanation is optional narration and may be None too.
constexpr MemberRecord kUpdatePlanCallProperties[] = {
    {"name", &result<Str>, {}},
    {"plan", &written<"list[typing.Any] | None", "typing">, {}},
    {"explanation", &result<Opt<Str>>, {}},
};
constexpr MemberBlock kUpdatePlanCallMembers{&class_identity<"re_zizavezozi.tools", "UpdatePlanCall">, {}, kUpdatePlanCallProperties, {}, {}, {__FILE__, __LINE__}};
constexpr MemberBlock kUpdatePlanCallMatchArgs{&class_identity<"re_zizavezozi.tools", "UpdatePlanCall">, kToolsModuleMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};

constexpr TypeProvider kWriteStdinCallBases[] = {&result<Cls<"re_zizavezozi.tools", "ToolCallBase">>};
constexpr char kWriteStdinCallDoc[] =
    "A codex write_stdin call: the text written to a session's stdin and its target.";
constexpr ClassRecord kWriteStdinCall{"re_zizavezozi.tools", "WriteStdinCall", kWriteStdinCallDoc, kWriteStdinCallBases, &class_identity<"re_zizavezozi.tools", "WriteStdinCall">, false};
// The property session_id is a required integer because it names the target of the write. The
// chars type is Any or None, so the stub does not promise a string, and a caller has to check
// before using it as text. Both limits are optional integers.
constexpr MemberRecord kWriteStdinCallProperties[] = {
    {"name", &result<Str>, {}},
    {"chars", &written<"typing.Any | None", "typing">, {}},
    {"session_id", &result<Int>, {}},
    {"yield_time_ms", &result<Opt<Int>>, {}},
    {"max_output_tokens", &result<Opt<Int>>, {}},
};
constexpr MemberBlock kWriteStdinCallMembers{&class_identity<"re_zizavezozi.tools", "WriteStdinCall">, {}, kWriteStdinCallProperties, {}, {}, {__FILE__, __LINE__}};
constexpr MemberBlock kWriteStdinCallMatchArgs{&class_identity<"re_zizavezozi.tools", "WriteStdinCall">, kToolsModuleMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};

constexpr TypeProvider kSpanEditCallBases[] = {&result<Cls<"re_zizavezozi.tools", "ToolCallBase">>};
// Without a pre-image the replaced text is not known, so hunks_of has nothing to pair and yields
// no hunk. Code that finds edits by their hunks alone would therefore miss this call and needs
// file_path from here.
constexpr char kSpanEditCallDoc[] =
    "An in-place file edit addressed by an opaque locator.\n"
    "\n"
    "A registered MCP tool whose spec carries a span-edit lowering. The payload\n"
    "carries no pre-image, so :func:`hunks_of` yields no hunk; ``new`` is ``None``\n"
    "when the call deletes rather than writes. Registrations are process-local.\n"
    "\n"
    "Attributes:\n"
    "    file_path: The file the edit targets.\n"
    "    new: The written content, or ``None`` when the call is a deletion.";
constexpr ClassRecord kSpanEditCall{"re_zizavezozi.tools", "SpanEditCall", kSpanEditCallDoc, kSpanEditCallBases, &class_identity<"re_zizavezozi.tools", "SpanEditCall">, false};
// For new, None and the empty string differ: None means that the call deletes, while an empty
// string is still written content. A test for truth alone would confuse the two.
constexpr MemberRecord kSpanEditCallProperties[] = {
    {"name", &result<Str>, {}},
    {"file_path", &result<Str>, {}},
    {"new", &result<Opt<Str>>, {}},
};
constexpr MemberBlock kSpanEditCallMembers{&class_identity<"re_zizavezozi.tools", "SpanEditCall">, {}, kSpanEditCallProperties, {}, {}, {__FILE__, __LINE__}};
constexpr MemberBlock kSpanEditCallMatchArgs{&class_identity<"re_zizavezozi.tools", "SpanEditCall">, kToolsModuleMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};

// An addition has an empty old text, not None. A Write of "x" thus lowers to old "" and new "x".
constexpr char kHunkDoc[] =
    "A before/after content pair lowered from an edit-shaped tool call.\n"
    "\n"
    "Attributes:\n"
    "    old: The content replaced; empty for pure additions such as Write.\n"
    "    new: The content written.";
constexpr ClassRecord kHunk{"re_zizavezozi.tools", "Hunk", kHunkDoc, {}, &class_identity<"re_zizavezozi.tools", "Hunk">, false};
// Both sides are plain strings, so consumers can compare or measure them without a None check.
// Compare SpanEditCall, whose new may be None.
constexpr MemberRecord kHunkProperties[] = {
    {"old", &result<Str>, {}},
    {"new", &result<Str>, {}},
};
constexpr MemberBlock kHunkMembers{&class_identity<"re_zizavezozi.tools", "Hunk">, {}, kHunkProperties, {}, {}, {__FILE__, __LINE__}};
constexpr MemberBlock kHunkMatchArgs{&class_identity<"re_zizavezozi.tools", "Hunk">, kToolsModuleMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};

constexpr TypeProvider kCodeModeCallBases[] = {&result<Cls<"re_zizavezozi.tools", "ToolCallBase">>};
// The verbatim rule matters to consumers: even a source that looks like JSON remains program text
// and must not be expected as a decoded value.
constexpr char kCodeModeCallDoc[] =
    "A codex code-mode ``exec`` call whose ``source`` is a free-form program, kept\n"
    "verbatim — never JSON-decoded.";
constexpr ClassRecord kCodeModeCall{"re_zizavezozi.tools", "CodeModeCall", kCodeModeCallDoc, kCodeModeCallBases, &class_identity<"re_zizavezozi.tools", "CodeModeCall">, false};
// The program is a required string; what it does is not broken down into typed properties.
constexpr MemberRecord kCodeModeCallProperties[] = {
    {"name", &result<Str>, {}},
    {"source", &result<Str>, {}},
};
constexpr MemberBlock kCodeModeCallMembers{&class_identity<"re_zizavezozi.tools", "CodeModeCall">, {}, kCodeModeCallProperties, {}, {}, {__FILE__, __LINE__}};
constexpr MemberBlock kCodeModeCallMatchArgs{&class_identity<"re_zizavezozi.tools", "CodeModeCall">, kToolsModuleMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};

constexpr TypeProvider kBashCallBases[] = {&result<Cls<"re_zizavezozi.tools", "ToolCallBase">>};
constexpr char kBashCallDoc[] =
    "A Bash/Execute shell invocation.";
constexpr ClassRecord kBashCall{"re_zizavezozi.tools", "BashCall", kBashCallDoc, kBashCallBases, &class_identity<"re_zizavezozi.tools", "BashCall">, false};
// Recorded separately because command_line is the one property of BashCall that shows its own
// docstring in the stub. The cross-reference with the tilde is Sphinx markup and part of the text.
constexpr char kBashCallCommandLineDoc[] =
    "The command parsed into a :class:`~re_zizavezozi.command.CommandLine`.";
// The raw command string and its parsed form stand side by side: command is the text as given,
// command_line an object of re_zizavezozi.command, whose module is listed so that the type text
// can be resolved. The timeout is an integer or None and carries no unit here.
constexpr MemberRecord kBashCallProperties[] = {
    {"name", &result<Str>, {}},
    {"command", &result<Str>, {}},
    {"timeout", &written<"int | None">, {}},
    {"description", &written<"str | None">, {}},
    {"run_in_background", &written<"bool | None">, {}},
    {"command_line", &written<"re_zizavezozi.command.CommandLine", "re_zizavezozi.command">, kBashCallCommandLineDoc},
};
constexpr MemberBlock kBashCallMembers{&class_identity<"re_zizavezozi.tools", "BashCall">, {}, kBashCallProperties, {}, {}, {__FILE__, __LINE__}};
constexpr MemberBlock kBashCallMatchArgs{&class_identity<"re_zizavezozi.tools", "BashCall">, kToolsModuleMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};

constexpr TypeProvider kWriteCallBases[] = {&result<Cls<"re_zizavezozi.tools", "ToolCallBase">>};
constexpr char kWriteCallDoc[] =
    "A Write/Create of a whole file.";
constexpr ClassRecord kWriteCall{"re_zizavezozi.tools", "WriteCall", kWriteCallDoc, kWriteCallBases, &class_identity<"re_zizavezozi.tools", "WriteCall">, false};
// Both path and content are required, as the call replaces a whole file. WriteResult holds the
// same two as optional values, since a result payload may lack them.
constexpr MemberRecord kWriteCallProperties[] = {
    {"name", &result<Str>, {}},
    {"file_path", &result<Str>, {}},
    {"content", &result<Str>, {}},
};
constexpr MemberBlock kWriteCallMembers{&class_identity<"re_zizavezozi.tools", "WriteCall">, {}, kWriteCallProperties, {}, {}, {__FILE__, __LINE__}};
constexpr MemberBlock kWriteCallMatchArgs{&class_identity<"re_zizavezozi.tools", "WriteCall">, kToolsModuleMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};

constexpr TypeProvider kReadCallBases[] = {&result<Cls<"re_zizavezozi.tools", "ToolCallBase">>};
constexpr char kReadCallDoc[] =
    "A Read of a file, optionally windowed.";
constexpr ClassRecord kReadCall{"re_zizavezozi.tools", "ReadCall", kReadCallDoc, kReadCallBases, &class_identity<"re_zizavezozi.tools", "ReadCall">, false};
// The window is given by two independent optional integers: offset and limit can each be None on
// its own, so all four combinations fit the types and a reader has to handle them.
constexpr MemberRecord kReadCallProperties[] = {
    {"name", &result<Str>, {}},
    {"file_path", &result<Str>, {}},
    {"offset", &written<"int | None">, {}},
    {"limit", &written<"int | None">, {}},
};
constexpr MemberBlock kReadCallMembers{&class_identity<"re_zizavezozi.tools", "ReadCall">, {}, kReadCallProperties, {}, {}, {__FILE__, __LINE__}};
constexpr MemberBlock kReadCallMatchArgs{&class_identity<"re_zizavezozi.tools", "ReadCall">, kToolsModuleMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};

constexpr TypeProvider kNotebookEditCallBases[] = {&result<Cls<"re_zizavezozi.tools", "ToolCallBase">>};
constexpr char kNotebookEditCallDoc[] =
    "A NotebookEdit replacing a cell's source.";
constexpr ClassRecord kNotebookEditCall{"re_zizavezozi.tools", "NotebookEditCall", kNotebookEditCallDoc, kNotebookEditCallBases, &class_identity<"re_zizavezozi.tools", "NotebookEditCall">, false};
// The path is called notebook_path, not file_path, so code that collects the edited files has to
// treat this class on its own. Only the path and the new source are required; cell_id and
// edit_mode may be None.
constexpr MemberRecord kNotebookEditCallProperties[] = {
    {"name", &result<Str>, {}},
    {"notebook_path", &result<Str>, {}},
    {"new_source", &result<Str>, {}},
    {"cell_id", &written<"str | None">, {}},
    {"edit_mode", &written<"str | None">, {}},
};
constexpr MemberBlock kNotebookEditCallMembers{&class_identity<"re_zizavezozi.tools", "NotebookEditCall">, {}, kNotebookEditCallProperties, {}, {}, {__FILE__, __LINE__}};
constexpr MemberBlock kNotebookEditCallMatchArgs{&class_identity<"re_zizavezozi.tools", "NotebookEditCall">, kToolsModuleMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};

constexpr TypeProvider kEditCallBases[] = {&result<Cls<"re_zizavezozi.tools", "ToolCallBase">>};
constexpr char kEditCallDoc[] =
    "An Edit replacement of ``old`` with ``new`` in one file.";
constexpr ClassRecord kEditCall{"re_zizavezozi.tools", "EditCall", kEditCallDoc, kEditCallBases, &class_identity<"re_zizavezozi.tools", "EditCall">, false};
// The old text is required and so is the new one; a removal is therefore an empty new string, not
// None. The replace_all flag is a plain bool, so it has a value even when the call left it out.
constexpr MemberRecord kEditCallProperties[] = {
    {"name", &result<Str>, {}},
    {"file_path", &result<Str>, {}},
    {"old", &result<Str>, {}},
    {"new", &result<Str>, {}},
    {"replace_all", &written<"bool">, {}},
};
constexpr MemberBlock kEditCallMembers{&class_identity<"re_zizavezozi.tools", "EditCall">, {}, kEditCallProperties, {}, {}, {__FILE__, __LINE__}};
constexpr MemberBlock kEditCallMatchArgs{&class_identity<"re_zizavezozi.tools", "EditCall">, kToolsModuleMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};

// Not a tool call itself: there is no base, and the file path belongs to the MultiEditCall that
// holds the span.
constexpr char kEditSpanDoc[] =
    "One replacement within a MultiEdit call, in application order.";
constexpr ClassRecord kEditSpan{"re_zizavezozi.tools", "EditSpan", kEditSpanDoc, {}, &class_identity<"re_zizavezozi.tools", "EditSpan">, false};
// The same old, new and replace_all triple as on EditCall, but without name and file_path. Here
// the flag's type is given by the marker Bool instead of written text.
constexpr MemberRecord kEditSpanProperties[] = {
    {"old", &result<Str>, {}},
    {"new", &result<Str>, {}},
    {"replace_all", &result<Bool>, {}},
};
constexpr MemberBlock kEditSpanMembers{&class_identity<"re_zizavezozi.tools", "EditSpan">, {}, kEditSpanProperties, {}, {}, {__FILE__, __LINE__}};
constexpr MemberBlock kEditSpanMatchArgs{&class_identity<"re_zizavezozi.tools", "EditSpan">, kToolsModuleMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};

constexpr TypeProvider kMultiEditCallBases[] = {&result<Cls<"re_zizavezozi.tools", "ToolCallBase">>};
constexpr char kMultiEditCallDoc[] =
    "A MultiEdit applying ``edits`` to one file, in order.";
constexpr ClassRecord kMultiEditCall{"re_zizavezozi.tools", "MultiEditCall", kMultiEditCallDoc, kMultiEditCallBases, &class_identity<"re_zizavezozi.tools", "MultiEditCall">, false};
// The tuple keeps the order in which the edits apply, and that order can change the outcome. With
// "a" to "b" followed by "b" to "c", a file holding "a" ends as "c"; in the reverse order it ends
// as "b".
constexpr MemberRecord kMultiEditCallProperties[] = {
    {"name", &result<Str>, {}},
    {"file_path", &result<Str>, {}},
    {"edits", &written<"tuple[re_zizavezozi.tools.EditSpan, ...]", "re_zizavezozi.tools">, {}},
};
constexpr MemberBlock kMultiEditCallMembers{&class_identity<"re_zizavezozi.tools", "MultiEditCall">, {}, kMultiEditCallProperties, {}, {}, {__FILE__, __LINE__}};
constexpr MemberBlock kMultiEditCallMatchArgs{&class_identity<"re_zizavezozi.tools", "MultiEditCall">, kToolsModuleMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};
}  // namespace

// The records above have internal linkage, so this function is their only way out. A new class
// needs its record in the first array and its blocks in the second; leaving one out still
// compiles, but the generator would not receive it from here.
Records tool_records() {
    // Static, because the returned span refers to this array after the call has ended; a local
    // array would be gone by then. The pointers can be constant expressions because the records
    // they point to live at namespace scope.
    static constexpr const ClassRecord* classes[] = {
        &kToolResultBase,
        &kQuestionAnnotation,
        &kAskUserQuestionResult,
        &kTextResult,
        &kOtherResult,
        &kBashResult,
        &kTaskResultBase,
        &kTaskResult,
        &kTaskLaunchResult,
        &kSkillResult,
        &kEditResult,
        &kWriteResult,
        &kReadResult,
        &kToolCallBase,
        &kGrepCall,
        &kTaskCreateCall,
        &kTaskUpdateCall,
        &kExitPlanModeCall,
        &kGlobCall,
        &kTaskCall,
        &kWorkflowCall,
        &kSkillCall,
        &kOtherCall,
        &kPatchEdit,
        &kApplyPatchCall,
        &kUpdatePlanCall,
        &kWriteStdinCall,
        &kSpanEditCall,
        &kHunk,
        &kCodeModeCall,
        &kBashCall,
        &kWriteCall,
        &kReadCall,
        &kNotebookEditCall,
        &kEditCall,
        &kEditSpan,
        &kMultiEditCall,
    };
    // The count can be checked: of the 37 classes, 34 have a member block and a __match_args__
    // block, ToolResultBase and ToolCallBase have one block each, and TaskResultBase has none,
    // which makes 34 * 2 + 2 = 70 entries.
    static constexpr const MemberBlock* blocks[] = {
        &kToolResultBaseMembers,
        &kQuestionAnnotationMembers,
        &kQuestionAnnotationMatchArgs,
        &kAskUserQuestionResultMembers,
        &kAskUserQuestionResultMatchArgs,
        &kTextResultMembers,
        &kTextResultMatchArgs,
        &kOtherResultMembers,
        &kOtherResultMatchArgs,
        &kBashResultMembers,
        &kBashResultMatchArgs,
        &kTaskResultMembers,
        &kTaskResultMatchArgs,
        &kTaskLaunchResultMembers,
        &kTaskLaunchResultMatchArgs,
        &kSkillResultMembers,
        &kSkillResultMatchArgs,
        &kEditResultMembers,
        &kEditResultMatchArgs,
        &kWriteResultMembers,
        &kWriteResultMatchArgs,
        &kReadResultMembers,
        &kReadResultMatchArgs,
        &kToolCallBaseMembers,
        &kGrepCallMembers,
        &kGrepCallMatchArgs,
        &kTaskCreateCallMembers,
        &kTaskCreateCallMatchArgs,
        &kTaskUpdateCallMembers,
        &kTaskUpdateCallMatchArgs,
        &kExitPlanModeCallMembers,
        &kExitPlanModeCallMatchArgs,
        &kGlobCallMembers,
        &kGlobCallMatchArgs,
        &kTaskCallMembers,
        &kTaskCallMatchArgs,
        &kWorkflowCallMembers,
        &kWorkflowCallMatchArgs,
        &kSkillCallMembers,
        &kSkillCallMatchArgs,
        &kOtherCallMembers,
        &kOtherCallMatchArgs,
        &kPatchEditMembers,
        &kPatchEditMatchArgs,
        &kApplyPatchCallMembers,
        &kApplyPatchCallMatchArgs,
        &kUpdatePlanCallMembers,
        &kUpdatePlanCallMatchArgs,
        &kWriteStdinCallMembers,
        &kWriteStdinCallMatchArgs,
        &kSpanEditCallMembers,
        &kSpanEditCallMatchArgs,
        &kHunkMembers,
        &kHunkMatchArgs,
        &kCodeModeCallMembers,
        &kCodeModeCallMatchArgs,
        &kBashCallMembers,
        &kBashCallMatchArgs,
        &kWriteCallMembers,
        &kWriteCallMatchArgs,
        &kReadCallMembers,
        &kReadCallMatchArgs,
        &kNotebookEditCallMembers,
        &kNotebookEditCallMatchArgs,
        &kEditCallMembers,
        &kEditCallMatchArgs,
        &kEditSpanMembers,
        &kEditSpanMatchArgs,
        &kMultiEditCallMembers,
        &kMultiEditCallMatchArgs,
    };
    // Each array converts to a span that carries its length, so no end marker is needed and adding
    // an entry requires no other change.
    return {classes, blocks};
}

}  // namespace rz::py::stubs
