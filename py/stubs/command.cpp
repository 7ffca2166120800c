// Stub declarations of the classes of re_zizavezozi.command.
#include "py/stubs/records.hpp"

namespace rz::py::stubs {
namespace {
// Constant tables that declare the Python-visible classes of re_zizavezozi.command: their docs,
// property names and property types. Each class has a ClassRecord and two MemberBlocks, one for
// its properties and one for __match_args__, tied together by the same class_identity. The tables
// refer to each other by address and command_records gathers them into two arrays, so a new class
// must be added there as well as declared here. This one-entry table is shared by the match-args
// blocks of the six classes.
constexpr MemberRecord kCommandModuleMatchArgs[] = {{"__match_args__", &written<"tuple">, {}}};

// The adjacent literals join into one string, so each line break must be written as \n; the last
// line has none.
constexpr char kWordDoc[] =
    "One structural word of a parsed command (``Command.words``).\n"
    "Attributes:\n"
    "    raw: verbatim source text.\n"
    "    value: literal with quotes/escapes removed; None when an expansion taints it.\n"
    "    span: byte span in the owning ``CommandLine.raw``; None without verbatim source.\n"
    "    expandable: bash would glob/brace/tilde-expand despite the literal value.";
// The module and class names appear twice, as plain strings and as template arguments of
// class_identity. Both spellings must agree, and the blocks below must use the same pair.
constexpr ClassRecord kWord{"re_zizavezozi.command", "Word", kWordDoc, {}, &class_identity<"re_zizavezozi.command", "Word">, false};
// Each entry gives a name, a pointer to a function that yields the type, and a doc, empty here.
// result<> builds the type from C++ markers, so Opt<Tup<Int, Int>> stands for an optional pair of
// ints.
constexpr MemberRecord kWordProperties[] = {
    {"raw", &result<Str>, {}},
    {"value", &result<Opt<Str>>, {}},
    {"span", &result<Opt<Tup<Int, Int>>>, {}},
    {"expandable", &result<Bool>, {}},
};
// Properties go in the third field and the second stays empty. __FILE__ and __LINE__ record the
// place of this declaration, so they belong on the block itself rather than in a shared helper.
constexpr MemberBlock kWordMembers{&class_identity<"re_zizavezozi.command", "Word">, {}, kWordProperties, {}, {}, {__FILE__, __LINE__}};
// The reverse of the block above: the second field holds the shared __match_args__ table and the
// property field is empty.
constexpr MemberBlock kWordMatchArgs{&class_identity<"re_zizavezozi.command", "Word">, kCommandModuleMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};

constexpr char kCommandLineDoc[] =
    "A full parsed bash command line, potentially containing multiple commands joined by operators.\n"
    "\n"
    "Use ``CommandLine.parse(raw)`` to parse a line, or the cached ``parse_command_line`` of\n"
    "``re_zizavezozi.command`` to share one parse of a repeated command.";
constexpr ClassRecord kCommandLine{"re_zizavezozi.command", "CommandLine", kCommandLineDoc, {}, &class_identity<"re_zizavezozi.command", "CommandLine">, false};
// Tuples of any length are spelled out with written<>, followed by the module whose name the text
// uses; Tup serves for fixed pairs such as the span of Word. Classes are named by string, so
// Command and CommandLineQuery can be mentioned here before their own records are declared.
constexpr MemberRecord kCommandLineProperties[] = {
    {"raw", &result<Str>, {}},
    {"parts", &written<"tuple[tuple[re_zizavezozi.command.Command, str | None], ...]", "re_zizavezozi.command">, {}},
    {"commands", &written<"tuple[re_zizavezozi.command.Command, ...]", "re_zizavezozi.command">, {}},
    {"primary", &result<Opt<Cls<"re_zizavezozi.command", "Command">>>, {}},
    {"head", &result<Opt<Cls<"re_zizavezozi.command", "Command">>>, {}},
    {"prefixes", &written<"tuple[str, ...]">, {}},
    {"q", &result<Cls<"re_zizavezozi.command", "CommandLineQuery">>, {}},
    {"occurrences", &written<"tuple[re_zizavezozi.command.Occurrence, ...]", "re_zizavezozi.command">, {}},
};
constexpr MemberBlock kCommandLineMembers{&class_identity<"re_zizavezozi.command", "CommandLine">, {}, kCommandLineProperties, {}, {}, {__FILE__, __LINE__}};
constexpr MemberBlock kCommandLineMatchArgs{&class_identity<"re_zizavezozi.command", "CommandLine">, kCommandModuleMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};

constexpr char kRedirectDoc[] =
    "A shell redirect parsed from a bash command (e.g. ``> file.txt``, ``2>&1``).\n"
    "\n"
    "Attributes:\n"
    "    op: The redirect operator (``>``, ``>>``, ``2>&1`` yields ``>&``).\n"
    "    target: The redirect target word.\n"
    "    fd: The leading file descriptor number, or None when unspecified.";
// Redirect is named by hand in the redirects property of Command, as text the C++ compiler does
// not check, so a rename here must be repeated there.
constexpr ClassRecord kRedirect{"re_zizavezozi.command", "Redirect", kRedirectDoc, {}, &class_identity<"re_zizavezozi.command", "Redirect">, false};
// The target is text even when it names a descriptor: 2>&1 reads as fd 2, op ">&" and target "1".
// In > file.txt no descriptor is given, so fd is None.
constexpr MemberRecord kRedirectProperties[] = {
    {"op", &result<Str>, {}},
    {"target", &result<Str>, {}},
    {"fd", &result<Opt<Int>>, {}},
};
constexpr MemberBlock kRedirectMembers{&class_identity<"re_zizavezozi.command", "Redirect">, {}, kRedirectProperties, {}, {}, {__FILE__, __LINE__}};
constexpr MemberBlock kRedirectMatchArgs{&class_identity<"re_zizavezozi.command", "Redirect">, kCommandModuleMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};

// The quotes in the executable entry are escaped for C++ only; Python's doc shows a plain empty
// string.
constexpr char kCommandDoc[] =
    "A single parsed shell command with executable, arguments, env vars, and redirects.\n"
    "\n"
    "Use ``Command.parse(raw)`` to parse a command string, or access via ``CommandLine``.\n"
    "\n"
    "Attributes:\n"
    "    raw: The command's source text.\n"
    "    executable: The command name, or \"\" when nothing parsed.\n"
    "    args: The arguments after the executable.\n"
    "    env: The leading ``VAR=val`` assignments, as name/value pairs.\n"
    "    redirects: The command's file redirects.\n"
    "    span: The command's byte span in the line, or None when a redirect\n"
    "        absorbed a trailing word; excluded from equality and repr.";
constexpr ClassRecord kCommand{"re_zizavezozi.command", "Command", kCommandDoc, {}, &class_identity<"re_zizavezozi.command", "Command">, false};
// Kept apart from the class doc because it belongs to the words property alone. For ls -l /tmp,
// args has two entries and words has three, so args[i] pairs with words[i + 1].
constexpr char kCommandWordsDoc[] =
    "The structural words: ``words[0]`` is the executable, ``words[1:]`` parallel ``args``.";
// env is a tuple of pairs and can hold a name twice, while env_dict is a dict and holds it once.
// unwrapped is declared as a Command and not as optional, whereas prefix may be None.
constexpr MemberRecord kCommandProperties[] = {
    {"raw", &result<Str>, {}},
    {"executable", &result<Str>, {}},
    {"args", &written<"tuple[str, ...]">, {}},
    {"env", &written<"tuple[tuple[str, str], ...]">, {}},
    {"redirects", &written<"tuple[re_zizavezozi.command.Redirect, ...]", "re_zizavezozi.command">, {}},
    {"span", &result<Opt<Tup<Int, Int>>>, {}},
    {"words", &written<"tuple[re_zizavezozi.command.Word, ...]", "re_zizavezozi.command">, kCommandWordsDoc},
    {"argv", &written<"tuple[str, ...]">, {}},
    {"program", &result<Str>, {}},
    {"env_dict", &written<"dict[str, str]">, {}},
    {"unwrapped", &written<"re_zizavezozi.command.Command", "re_zizavezozi.command">, {}},
    {"prefix", &result<Opt<Str>>, {}},
};
constexpr MemberBlock kCommandMembers{&class_identity<"re_zizavezozi.command", "Command">, {}, kCommandProperties, {}, {}, {__FILE__, __LINE__}};
constexpr MemberBlock kCommandMatchArgs{&class_identity<"re_zizavezozi.command", "Command">, kCommandModuleMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};

constexpr char kOccurrenceDoc[] =
    "One command of a ``CommandLine`` seen in its place: its position and joining context.";
constexpr ClassRecord kOccurrence{"re_zizavezozi.command", "Occurrence", kOccurrenceDoc, {}, &class_identity<"re_zizavezozi.command", "Occurrence">, false};
// Read together with the host doc below: nesting 0 and a host of None both describe a top-level
// command.
constexpr char kOccurrenceNestingDoc[] =
    "Substitution/payload hops below top level; 0 for a top-level command.";
constexpr char kOccurrenceHostDoc[] =
    "The occurrence hosting this nested part, or None at top level.";
// prev_op and next_op are optional because a command may have no neighbour on that side; for a
// line with a single command both are None. Only nesting and host carry docs of their own.
constexpr MemberRecord kOccurrenceProperties[] = {
    {"line", &result<Cls<"re_zizavezozi.command", "CommandLine">>, {}},
    {"index", &result<Int>, {}},
    {"command", &result<Cls<"re_zizavezozi.command", "Command">>, {}},
    {"prev_op", &result<Opt<Str>>, {}},
    {"next_op", &result<Opt<Str>>, {}},
    {"piped", &result<Bool>, {}},
    {"nesting", &result<Int>, kOccurrenceNestingDoc},
    {"host", &written<"re_zizavezozi.command.Occurrence | None", "re_zizavezozi.command">, kOccurrenceHostDoc},
    {"quote_contexts", &written<"tuple[str, ...]">, {}},
};
constexpr MemberBlock kOccurrenceMembers{&class_identity<"re_zizavezozi.command", "Occurrence">, {}, kOccurrenceProperties, {}, {}, {__FILE__, __LINE__}};
constexpr MemberBlock kOccurrenceMatchArgs{&class_identity<"re_zizavezozi.command", "Occurrence">, kCommandModuleMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};

constexpr char kCommandLineQueryDoc[] =
    "Predicate helpers for inspecting a parsed ``CommandLine``.\n"
    "\n"
    "Obtain one through the ``q`` property of a ``CommandLine``.";
constexpr ClassRecord kCommandLineQuery{"re_zizavezozi.command", "CommandLineQuery", kCommandLineQueryDoc, {}, &class_identity<"re_zizavezozi.command", "CommandLineQuery">, false};
// line leads back to the CommandLine whose q property gives this object, so the two classes refer
// to each other by name.
constexpr MemberRecord kCommandLineQueryProperties[] = {
    {"line", &result<Cls<"re_zizavezozi.command", "CommandLine">>, {}},
};
constexpr MemberBlock kCommandLineQueryMembers{&class_identity<"re_zizavezozi.command", "CommandLineQuery">, {}, kCommandLineQueryProperties, {}, {}, {__FILE__, __LINE__}};
constexpr MemberBlock kCommandLineQueryMatchArgs{&class_identity<"re_zizavezozi.command", "CommandLineQuery">, kCommandModuleMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};
}  // namespace

Records command_records() {
    // Static, so the array outlives the call and the returned Records can point at it. A class
    // left out of this list is missing from the result, though its tables still compile.
    static constexpr const ClassRecord* classes[] = {
        &kWord,
        &kCommandLine,
        &kRedirect,
        &kCommand,
        &kOccurrence,
        &kCommandLineQuery,
    };
    // Two blocks per class, twelve for the six classes, in the same class order as above. Leaving
    // out one of a pair drops only the properties or only __match_args__ of that class.
    static constexpr const MemberBlock* blocks[] = {
        &kWordMembers,
        &kWordMatchArgs,
        &kCommandLineMembers,
        &kCommandLineMatchArgs,
        &kRedirectMembers,
        &kRedirectMatchArgs,
        &kCommandMembers,
        &kCommandMatchArgs,
        &kOccurrenceMembers,
        &kOccurrenceMatchArgs,
        &kCommandLineQueryMembers,
        &kCommandLineQueryMatchArgs,
    };
    return {classes, blocks};
}

}  // namespace rz::py::stubs
