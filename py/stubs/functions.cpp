// Stub declarations of the module functions, grouped as their bindings are.
#include "py/stubs/records.hpp"

namespace rz::py::stubs {
namespace {

// Each Python function is described by an array of parameter records (left out when it takes
// none), a constexpr function record that refers to the array, and a registration macro that names
// the record. A parameter entry gives the Python name and a pointer to its annotation; an optional
// one adds a pointer to its default and a fourth slot for the default's type module. These entries
// are written by hand, so a change of name, order, type or default in a binding must be repeated
// here, or the stub will describe a different call.
constexpr ParameterRecord kStreamParseParams[] = {
    {"paths", &param<Vec<Tup<Str, Float>>>},
    {"prefetch", &param<Int>},
    {"spec_json", &param<Opt<Str>>, &default_none, &default_type_module<Opt<Str>>},
};
// The class is named by a string literal used as a template argument, so no C++ declaration of it
// is needed, but the compiler cannot catch a misspelling either. __FILE__ and __LINE__ are
// expanded at the record itself, which is why they are spelled out here and not hidden in a shared
// constant: a constant would give every function the same position.
constexpr FunctionRecord kStreamParse{"stream_parse", kStreamParseParams, &result<DefaultCls<"ParseStream">>, {}, {__FILE__, __LINE__}};
// The macro takes the record by name, so it has to come after the definition. Defining a record
// does not register it; a new function needs both lines.
RZ_STUB_REGISTER(kStreamParse);

// Entries follow the order of the Python signature. Python does not allow a parameter without a
// default after one with a default, so entries with default_none or default_bool stay at the end
// of the array.
constexpr ParameterRecord kParseBytesParams[] = {
    {"raw", &written<"bytes">},
    {"spec_json", &param<Opt<Str>>, &default_none, &default_type_module<Opt<Str>>},
};
// With written<>, the annotation is literal Python text. The second argument names the module
// which that text mentions, so the two must be edited together: moving Transcript to another
// module means changing both strings.
constexpr FunctionRecord kParseBytes{"parse_bytes", kParseBytesParams, &written<"re_zizavezozi.models.Transcript", "re_zizavezozi.models">, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kParseBytes);

constexpr ParameterRecord kParsePrintResultParams[] = {
    {"raw", &written<"bytes">},
};
constexpr FunctionRecord kParsePrintResult{"parse_print_result", kParsePrintResultParams, &written<"re_zizavezozi.models.PrintResult", "re_zizavezozi.models">, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kParsePrintResult);

// The usage data is typed as a plain string holding JSON, so a type checker will reject a dict
// here; the caller has to serialise it first.
constexpr ParameterRecord kCostOfJsonParams[] = {
    {"usage_json", &param<Str>},
    {"model", &param<Str>},
};
// No module argument is given because dict, str and float are builtins and the text has no dotted
// name in it.
constexpr FunctionRecord kCostOfJson{"cost_of_json", kCostOfJsonParams, &written<"dict[str, float]">, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kCostOfJson);

// The list element is a class defined on the Python side, so the annotation is written out. The
// same text recurs in the other records that take events, and renaming the class means changing
// each of them.
constexpr ParameterRecord kBucketEventsFromEventsParams[] = {
    {"events", &written<"list[re_zizavezozi.models.TranscriptEvent]", "re_zizavezozi.models">},
};
constexpr FunctionRecord kBucketEventsFromEvents{"bucket_events_from_events", kBucketEventsFromEventsParams, &written<"list[dict[str, typing.Any]]", "typing">, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kBucketEventsFromEvents);

// The type given to default_type_module repeats the type given to param. When an annotation
// changes, for example from Opt<Vec<Bool>> to Opt<Vec<Int>>, both template arguments have to
// change.
constexpr ParameterRecord kActivityLiftFromEventsParams[] = {
    {"events", &written<"list[re_zizavezozi.models.TranscriptEvent]", "re_zizavezozi.models">},
    {"opener_flags", &param<Opt<Vec<Bool>>>, &default_none, &default_type_module<Opt<Vec<Bool>>>},
};
constexpr FunctionRecord kActivityLiftFromEvents{"activity_lift_from_events", kActivityLiftFromEventsParams, &written<"list[dict[str, typing.Any]]", "typing">, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kActivityLiftFromEvents);

// The default for open_turn is the template argument of default_bool, since the slot holds a plain
// pointer with no room for a value beside it. A default of True would be written
// default_bool<true>.
constexpr ParameterRecord kActivityLiftTailParams[] = {
    {"events", &written<"list[re_zizavezozi.models.TranscriptEvent]", "re_zizavezozi.models">},
    {"opener_flags", &param<Opt<Vec<Bool>>>, &default_none, &default_type_module<Opt<Vec<Bool>>>},
    {"open_turn", &param<Bool>, &default_bool<false>, &default_type_module<Bool>},
};
// The result is a single dict, while activity_lift_from_events, which takes the same first two
// parameters, returns a list of dicts. The two results are not interchangeable for a caller.
constexpr FunctionRecord kActivityLiftTail{"activity_lift_tail", kActivityLiftTailParams, &written<"dict[str, typing.Any]", "typing">, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kActivityLiftTail);

constexpr ParameterRecord kNotificationsFromEventsParams[] = {
    {"events", &written<"list[re_zizavezozi.models.TranscriptEvent]", "re_zizavezozi.models">},
};
// Every value is typed as a list of strings, so this result can be written without typing.Any and
// needs no module.
constexpr FunctionRecord kNotificationsFromEvents{"notifications_from_events", kNotificationsFromEventsParams, &written<"dict[str, list[str]]">, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kNotificationsFromEvents);

constexpr ParameterRecord kLexiconTokenizeParams[] = {
    {"text", &param<Str>},
};
constexpr FunctionRecord kLexiconTokenize{"lexicon_tokenize", kLexiconTokenizeParams, &result<Vec<Str>>, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kLexiconTokenize);

constexpr ParameterRecord kLexiconPolarityParams[] = {
    {"token", &param<Str>},
};
// The result is a plain integer and not an optional one, so by this signature a caller never has
// to handle None for a token.
constexpr FunctionRecord kLexiconPolarity{"lexicon_polarity", kLexiconPolarityParams, &result<Int>, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kLexiconPolarity);

// want_negative has no default, so callers must state which kind of hit they want.
constexpr ParameterRecord kLexiconHasHitParams[] = {
    {"text", &param<Str>},
    {"want_negative", &param<Bool>},
};
constexpr FunctionRecord kLexiconHasHit{"lexicon_has_hit", kLexiconHasHitParams, &result<Bool>, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kLexiconHasHit);

// A function without parameters passes {} and has no array, because C++ does not allow an array of
// zero length. If a parameter is added, an array has to be added with it.
constexpr FunctionRecord kLexiconOverrides{"lexicon_overrides", {}, &result<Vec<Tup<Str, Int>>>, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kLexiconOverrides);

// The values have four possible types, so the union is written out as text. A caller must narrow a
// value before use: a list[str] entry and a float entry share the same dict type.
constexpr FunctionRecord kEmbeddedLiterals{"embedded_literals", {}, &written<"dict[str, str | float | int | list[str]]">, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kEmbeddedLiterals);

constexpr ParameterRecord kScoreShortCircuitParams[] = {
    {"spec_json", &param<Str>},
    {"buckets", &param<Vec<Vec<Str>>>},
};
// Elements may be None, so [3, None] is a valid result. It is not a valid raw argument for
// score_post_process, which takes plain integers; the gaps have to be filled before the list is
// passed on.
constexpr FunctionRecord kScoreShortCircuit{"score_short_circuit", kScoreShortCircuitParams, &result<Vec<Opt<Int>>>, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kScoreShortCircuit);

// spec_json and buckets have the same names and types as in score_short_circuit, so a caller can
// hand the same two values to both functions.
constexpr ParameterRecord kScorePostProcessParams[] = {
    {"spec_json", &param<Str>},
    {"buckets", &param<Vec<Vec<Str>>>},
    {"raw", &param<Vec<Int>>},
};
constexpr FunctionRecord kScorePostProcess{"score_post_process", kScorePostProcessParams, &result<Vec<Int>>, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kScorePostProcess);

constexpr ParameterRecord kCommandPrefixesParams[] = {
    {"commands", &param<Vec<Str>>},
};
// The result is nested: a list that holds one list of strings per element, not a flat list of
// prefixes. Code that joins it directly as strings will fail.
constexpr FunctionRecord kCommandPrefixes{"command_prefixes", kCommandPrefixesParams, &result<Vec<Vec<Str>>>, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kCommandPrefixes);

constexpr ParameterRecord kCommandParseParams[] = {
    {"command", &param<Str>},
};
constexpr FunctionRecord kCommandParse{"command_parse", kCommandParseParams, &written<"dict[str, typing.Any]", "typing">, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kCommandParse);

// Where the annotation of an optional parameter is written text, the fourth slot is an explicit
// nullptr, because there is no C++ type to give to default_type_module. Keep this pairing when
// switching an entry between param and written.
constexpr ParameterRecord kSessionActivityProbeParams[] = {
    {"path", &param<Str>},
    {"waiting_tools", &written<"list[str] | None">, &default_none, nullptr},
    {"human_facing_tools", &written<"list[str] | None">, &default_none, nullptr},
};
constexpr FunctionRecord kSessionActivityProbe{"session_activity_probe", kSessionActivityProbeParams, &written<"dict[str, typing.Any]", "typing">, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kSessionActivityProbe);

// Each callable_formats entry is a triple whose first item is a string. The other two are Any, so
// a type checker accepts whatever is put there and errors show up only at run time.
constexpr ParameterRecord kMineEventsParams[] = {
    {"events", &written<"list[re_zizavezozi.models.TranscriptEvent]", "re_zizavezozi.models">},
    {"spec_json", &param<Str>},
    {"callable_formats", &param<Vec<Tup<Str, Any, Any>>>},
};
constexpr FunctionRecord kMineEvents{"mine_events", kMineEventsParams, &written<"list[dict[str, typing.Any]]", "typing">, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kMineEvents);

constexpr ParameterRecord kIdsCanonicalJsonParams[] = {
    {"value_json", &param<Str>},
};
// Both input and result are strings: the value goes in as JSON text and is not passed as a Python
// object.
constexpr FunctionRecord kIdsCanonicalJson{"ids_canonical_json", kIdsCanonicalJsonParams, &result<Str>, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kIdsCanonicalJson);

constexpr ParameterRecord kIdsToolDigestParams[] = {
    {"name", &param<Str>},
    {"input_json", &param<Str>},
};
constexpr FunctionRecord kIdsToolDigest{"ids_tool_digest", kIdsToolDigestParams, &result<Str>, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kIdsToolDigest);

// This variant takes a path and a required max_events, unlike activity_lift_from_events, which
// takes events already in memory. The result is one dict here and a list of dicts there.
constexpr ParameterRecord kActivityLiftParams[] = {
    {"path", &param<Str>},
    {"max_events", &param<Int>},
};
constexpr FunctionRecord kActivityLift{"activity_lift", kActivityLiftParams, &written<"dict[str, typing.Any]", "typing">, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kActivityLift);

constexpr ParameterRecord kQuerySessionParams[] = {
    {"path", &param<Str>},
    {"max_events", &param<Int>},
};
constexpr FunctionRecord kQuerySession{"query_session", kQuerySessionParams, &written<"dict[str, typing.Any]", "typing">, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kQuerySession);

// All four parameters are strings, so a type checker cannot notice swapped arguments. Their order,
// old then new for a and then for b, is part of the contract.
constexpr ParameterRecord kActivityHunkOverlapParams[] = {
    {"a_old", &param<Str>},
    {"a_new", &param<Str>},
    {"b_old", &param<Str>},
    {"b_new", &param<Str>},
};
constexpr FunctionRecord kActivityHunkOverlap{"activity_hunk_overlap", kActivityHunkOverlapParams, &result<Float>, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kActivityHunkOverlap);

// Both sides are lists of string pairs, the same shape that activity_parse_show_hunks returns, so
// its result can be passed for either one without conversion.
constexpr ParameterRecord kActivityOverlapBetweenParams[] = {
    {"incorrect", &param<Vec<Tup<Str, Str>>>},
    {"correction", &param<Vec<Tup<Str, Str>>>},
};
constexpr FunctionRecord kActivityOverlapBetween{"activity_overlap_between", kActivityOverlapBetweenParams, &result<Float>, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kActivityOverlapBetween);

constexpr ParameterRecord kActivityParseShowHunksParams[] = {
    {"diff", &param<Str>},
};
constexpr FunctionRecord kActivityParseShowHunks{"activity_parse_show_hunks", kActivityParseShowHunksParams, &result<Vec<Tup<Str, Str>>>, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kActivityParseShowHunks);

constexpr ParameterRecord kToolFactsParams[] = {
    {"paths", &param<Vec<Str>>},
    {"max_events", &param<Int>},
};
constexpr FunctionRecord kToolFacts{"tool_facts", kToolFactsParams, &written<"list[dict[str, typing.Any]]", "typing">, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kToolFacts);

// The text is one long literal without line breaks, so the docstring is a single line. It is a
// named array at namespace scope, which gives it static storage, so a constexpr record can refer
// to it.
constexpr char kCliMainDoc[] =
    "Console-script entry of tc-transcript: the full sys.argv goes to the argument tree, a native SIGINT handler is installed up front (for the length of the run; the previous one is restored after), the interpreter lock is released for the whole run, and the exit code is returned verbatim for the wrapper's sys.exit.";
// The integer result is the exit code mentioned in the docstring. The parameter list is empty
// because the arguments come from sys.argv and not from the caller.
constexpr FunctionRecord kCliMain{"cli_main", {}, &result<Int>, kCliMainDoc, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kCliMain);

constexpr FunctionRecord kNoiseSpecJson{"noise_spec_json", {}, &result<Str>, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kNoiseSpecJson);

constexpr ParameterRecord kCodexSessionInfoParams[] = {
    {"path", &param<Str>},
};
constexpr FunctionRecord kCodexSessionInfo{"codex_session_info", kCodexSessionInfoParams, &written<"dict[str, typing.Any]", "typing">, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kCodexSessionInfo);

constexpr ParameterRecord kCodexDiscoverParams[] = {
    {"root", &param<Opt<Path>>, &default_none, &default_type_module<Opt<Path>>},
};
// Each entry is a (path, string, bool) triple. codex_children_of has the same result type, so code
// that unpacks one list can unpack the other; a change to the tuple should be considered for both.
constexpr FunctionRecord kCodexDiscover{"codex_discover", kCodexDiscoverParams, &result<Vec<Tup<Path, Str, Bool>>>, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kCodexDiscover);

// root is an optional string here, while codex_discover and codex_resolve declare an optional
// path. Copying the entry from one of those would change the published signature.
constexpr ParameterRecord kCodexChildrenOfParams[] = {
    {"session_id", &param<Str>},
    {"root", &param<Opt<Str>>, &default_none, &default_type_module<Opt<Str>>},
};
constexpr FunctionRecord kCodexChildrenOf{"codex_children_of", kCodexChildrenOfParams, &result<Vec<Tup<Path, Str, Bool>>>, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kCodexChildrenOf);

constexpr ParameterRecord kCodexResolveParams[] = {
    {"session_id", &param<Str>},
    {"root", &param<Opt<Path>>, &default_none, &default_type_module<Opt<Path>>},
};
// The path is optional, so a caller has to check for None before using it.
constexpr FunctionRecord kCodexResolve{"codex_resolve", kCodexResolveParams, &result<Opt<Path>>, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kCodexResolve);

// The records are passed as strings and max_bytes has no default, so the caller must choose a
// limit on every call.
constexpr ParameterRecord kDecodeSnapshotEventsParams[] = {
    {"records", &param<Vec<Str>>},
    {"max_bytes", &param<Int>},
};
constexpr FunctionRecord kDecodeSnapshotEvents{"decode_snapshot_events", kDecodeSnapshotEventsParams, &written<"list[re_zizavezozi.models.TranscriptEvent]", "re_zizavezozi.models">, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kDecodeSnapshotEvents);

constexpr ParameterRecord kDecodeSnapshotProjectionParams[] = {
    {"record_schema", &param<Str>},
    {"records", &param<Vec<Str>>},
    {"max_bytes", &param<Int>},
    {"tool_registry_json", &param<Opt<Str>>, &default_none, &default_type_module<Opt<Str>>},
};
// The element type is Any, unlike the list of TranscriptEvent from decode_snapshot_events, so a
// type checker gives no help with the elements of this list.
constexpr FunctionRecord kDecodeSnapshotProjection{"decode_snapshot_projection", kDecodeSnapshotProjectionParams, &written<"list[typing.Any]", "typing">, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kDecodeSnapshotProjection);

constexpr ParameterRecord kDiscoveryFindTranscriptsParams[] = {
    {"root", &param<Path>},
};
constexpr FunctionRecord kDiscoveryFindTranscripts{"discovery_find_transcripts", kDiscoveryFindTranscriptsParams, &result<Vec<Path>>, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kDiscoveryFindTranscripts);

constexpr ParameterRecord kDiscoveryFindTranscriptParams[] = {
    {"root", &param<Path>},
    {"session_id", &param<Str>},
};
constexpr FunctionRecord kDiscoveryFindTranscript{"discovery_find_transcript", kDiscoveryFindTranscriptParams, &result<Opt<Path>>, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kDiscoveryFindTranscript);

// The result of this function is a list of (Path, float) pairs, while known_mtimes is a dict keyed
// by str. A caller who wants to feed earlier results back has to build that dict and turn each
// path into a string.
constexpr ParameterRecord kDiscoveryFindInParams[] = {
    {"directory", &param<Path>},
    {"name_contains", &param<Opt<Str>>, &default_none, &default_type_module<Opt<Str>>},
    {"limit", &param<Opt<Int>>, &default_none, &default_type_module<Opt<Int>>},
    {"known_mtimes", &written<"dict[str, float] | None">, &default_none, nullptr},
};
constexpr FunctionRecord kDiscoveryFindIn{"discovery_find_in", kDiscoveryFindInParams, &result<Vec<Tup<Path, Float>>>, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kDiscoveryFindIn);

constexpr ParameterRecord kDiscoverySubagentPathsParams[] = {
    {"path", &param<Path>},
};
constexpr FunctionRecord kDiscoverySubagentPaths{"discovery_subagent_paths", kDiscoverySubagentPathsParams, &result<Vec<Path>>, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kDiscoverySubagentPaths);

constexpr ParameterRecord kDiscoverySubagentTranscriptsParams[] = {
    {"path", &param<Path>},
};
// The dict is written as text, so pathlib has to be named by hand. Records that use the Path
// template type, such as discovery_subagent_paths, carry no module string of their own.
constexpr FunctionRecord kDiscoverySubagentTranscripts{"discovery_subagent_transcripts", kDiscoverySubagentTranscriptsParams, &written<"dict[str, pathlib.Path]", "pathlib">, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kDiscoverySubagentTranscripts);

constexpr ParameterRecord kDiscoveryIsSubagentPathParams[] = {
    {"path", &param<Path>},
};
constexpr FunctionRecord kDiscoveryIsSubagentPath{"discovery_is_subagent_path", kDiscoveryIsSubagentPathParams, &result<Bool>, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kDiscoveryIsSubagentPath);

// anchor_tool_use_id may be None but has no default, because required parameters follow it. A
// caller without such an id must still pass None in the fourth position.
constexpr ParameterRecord kContextCaptureWindowParams[] = {
    {"raw", &written<"bytes">},
    {"session_id", &param<Str>},
    {"anchor_uuid", &param<Str>},
    {"anchor_tool_use_id", &param<Opt<Str>>},
    {"before", &param<Int>},
    {"after", &param<Int>},
    {"preview_chars", &param<Int>},
};
constexpr FunctionRecord kContextCaptureWindow{"context_capture_window", kContextCaptureWindowParams, &result<Str>, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kContextCaptureWindow);

// An anchor is a (str, str, str or None) triple, the same types in the same order as the three
// separate anchor parameters of context_capture_window. raw and the three integer limits keep the
// same names, and the result becomes a list of strings instead of one.
constexpr ParameterRecord kContextCaptureWindowsParams[] = {
    {"raw", &written<"bytes">},
    {"anchors", &param<Vec<Tup<Str, Str, Opt<Str>>>>},
    {"before", &param<Int>},
    {"after", &param<Int>},
    {"preview_chars", &param<Int>},
};
constexpr FunctionRecord kContextCaptureWindows{"context_capture_windows", kContextCaptureWindowsParams, &result<Vec<Str>>, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kContextCaptureWindows);

constexpr ParameterRecord kContextRoundtripParams[] = {
    {"data", &param<Str>},
};
constexpr FunctionRecord kContextRoundtrip{"context_roundtrip", kContextRoundtripParams, &result<Str>, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kContextRoundtrip);

constexpr ParameterRecord kContextRenderPreviewParams[] = {
    {"data", &param<Str>},
    {"turn_chars", &param<Int>},
};
constexpr FunctionRecord kContextRenderPreview{"context_render_preview", kContextRenderPreviewParams, &result<Str>, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kContextRenderPreview);

constexpr ParameterRecord kRenderToolCallParams[] = {
    {"name", &param<Str>},
    {"input_json", &param<Str>},
    {"turn_chars", &param<Int>},
    {"tool_chars", &param<Int>},
};
constexpr FunctionRecord kRenderToolCall{"render_tool_call", kRenderToolCallParams, &result<Str>, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kRenderToolCall);

// This takes a parsed ToolCall, the type that toolcall_parse_view returns, where render_tool_call
// takes the name and the JSON text. FallbackCall is not in the annotation, although hunks_of and
// its neighbours do accept it.
constexpr ParameterRecord kRenderToolCallViewParams[] = {
    {"call", &written<"re_zizavezozi.tools.ToolCall", "re_zizavezozi.tools">},
    {"turn_chars", &param<Int>},
    {"tool_chars", &param<Int>},
};
constexpr FunctionRecord kRenderToolCallView{"render_tool_call_view", kRenderToolCallViewParams, &result<Str>, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kRenderToolCallView);

// None of the flags and limits has a default here, so every call must give all five arguments.
// Adding a default to one of them would require defaults on those after it.
constexpr ParameterRecord kRenderTurnFromEventsParams[] = {
    {"prompt", &param<Str>},
    {"events", &written<"list[re_zizavezozi.models.TranscriptEvent]", "re_zizavezozi.models">},
    {"turn_chars", &param<Int>},
    {"tool_chars", &param<Int>},
    {"tool_results", &param<Bool>},
};
constexpr FunctionRecord kRenderTurnFromEvents{"render_turn_from_events", kRenderTurnFromEventsParams, &result<Str>, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kRenderTurnFromEvents);

constexpr ParameterRecord kRenderCompactLinesParams[] = {
    {"raw", &written<"bytes">},
    {"width", &param<Int>},
    {"thinking", &param<Bool>},
    {"uuids", &param<Bool>},
};
constexpr FunctionRecord kRenderCompactLines{"render_compact_lines", kRenderCompactLinesParams, &result<Vec<Str>>, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kRenderCompactLines);

constexpr ParameterRecord kRenderHaystacksParams[] = {
    {"raw", &written<"bytes">},
    {"wheres", &param<Vec<Str>>},
};
constexpr FunctionRecord kRenderHaystacks{"render_haystacks", kRenderHaystacksParams, &result<Vec<Str>>, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kRenderHaystacks);

// The parameter is a list of byte strings, one level deeper than the raw parameter of the other
// render functions. A single transcript has to be wrapped in a list.
constexpr ParameterRecord kRenderStatsParams[] = {
    {"raws", &written<"list[bytes]">},
};
constexpr FunctionRecord kRenderStats{"render_stats", kRenderStatsParams, &result<Str>, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kRenderStats);

constexpr ParameterRecord kNlpAnalyzeParams[] = {
    {"text", &param<Str>},
};
// Adjacent literals are joined with nothing between them, so each line carries its own \n and the
// last one leaves it out. Offsets count codepoints, not bytes: in the text "é a" the second word
// starts at 2, although its UTF-8 byte offset is 3.
constexpr char kNlpAnalyzeDoc[] =
    "Analyze `text` with the embedded UDPipe model. Returns, per token,\n"
    "`(form, lower, lemma, upos, char_start, char_end, polarity, negated)` where\n"
    "polarity is the surface-keyed lexicon score and offsets are codepoint indices.";
// The tuple must match the field order in the docstring: four strings (form, lower, lemma, upos),
// three integers (char_start, char_end, polarity) and one bool (negated), which makes eight.
// Adding or moving a field means changing both places.
constexpr FunctionRecord kNlpAnalyze{"nlp_analyze", kNlpAnalyzeParams, &result<Vec<Tup<Str, Str, Str, Str, Int, Int, Int, Bool>>>, kNlpAnalyzeDoc, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kNlpAnalyze);

// quotas is a list of pairs and not a dict, so it has a definite order and its integer may be
// None. seed is a string, as it is in mining_sample_refs, so an integer seed has to be converted
// first.
constexpr ParameterRecord kJudgeSampleAuditParams[] = {
    {"rows", &param<Vec<Tup<Str, Str, Float, Bool>>>},
    {"accepts", &param<Int>},
    {"rejects", &param<Int>},
    {"seed", &param<Str>},
    {"quotas", &param<Vec<Tup<Str, Opt<Int>>>>},
    {"remainder_kind", &param<Str>},
    {"oversample_share", &param<Float>},
};
constexpr char kJudgeSampleAuditDoc[] =
    "The seeded stratified audit draw over pre-coerced judged rows\n"
    "(judge/verdicts sample_audit): returns `(core, oversample)` as row indexes\n"
    "into `rows`.";
// Both lists hold positions in rows, not the rows themselves. The caller must keep rows in the
// same order until the indexes have been resolved.
constexpr FunctionRecord kJudgeSampleAudit{"judge_sample_audit", kJudgeSampleAuditParams, &result<Tup<Vec<Int>, Vec<Int>>>, kJudgeSampleAuditDoc, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kJudgeSampleAudit);

constexpr ParameterRecord kJudgeExactUpperBoundParams[] = {
    {"hits", &param<Int>},
    {"n", &param<Int>},
    {"alpha", &param<Float>},
};
// For zero hits the one-sided bound has the closed form 1 - alpha^(1/n). With hits 0, n 10 and
// alpha 0.05 that is 1 - 0.741, or about 0.259, a handy value for checking a change.
constexpr char kJudgeExactUpperBoundDoc[] =
    "The exact (Clopper-Pearson) one-sided upper confidence bound\n"
    "(judge/verdicts exact_upper_bound).";
constexpr FunctionRecord kJudgeExactUpperBound{"judge_exact_upper_bound", kJudgeExactUpperBoundParams, &result<Float>, kJudgeExactUpperBoundDoc, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kJudgeExactUpperBound);

constexpr ParameterRecord kMiningSampleRefsParams[] = {
    {"data", &written<"bytes">},
    {"n", &param<Int>},
    {"exclude", &param<Vec<Tup<Str, Str>>>},
    {"exclusion_radius", &param<Int>},
    {"seed", &param<Str>},
};
constexpr char kMiningSampleRefsDoc[] =
    "The seeded negative-window draw over a transcript's completed turns\n"
    "(mining/sampling sample_windows candidate build + draw): returns each drawn\n"
    "anchor as `(turn_index, session_id, event_uuid)`, sorted by turn index.";
// The (int, str, str) tuple follows the docstring's order of turn_index, session_id and
// event_uuid. The two strings have the same type, so only this order tells them apart.
constexpr FunctionRecord kMiningSampleRefs{"mining_sample_refs", kMiningSampleRefsParams, &result<Vec<Tup<Int, Str, Str>>>, kMiningSampleRefsDoc, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kMiningSampleRefs);

constexpr ParameterRecord kToolcallParseViewParams[] = {
    {"name", &param<Str>},
    {"input_json", &param<Str>},
    {"on_error", &param<Opt<Str>>, &default_none, &default_type_module<Opt<Str>>},
};
constexpr char kToolcallParseViewDoc[] =
    "Parse a tool's name and raw input (as a JSON document) into the typed view\n"
    "hierarchy; the ``re_zizavezozi.tools`` facade owns the public signature.";
constexpr FunctionRecord kToolcallParseView{"toolcall_parse_view", kToolcallParseViewParams, &written<"re_zizavezozi.tools.ToolCall", "re_zizavezozi.tools">, kToolcallParseViewDoc, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kToolcallParseView);

constexpr ParameterRecord kHunksOfParams[] = {
    {"call", &written<"re_zizavezozi.tools.ToolCall | re_zizavezozi.tools.FallbackCall", "re_zizavezozi.tools">},
};
// An empty "\n" line makes the blank line that separates the summary from the body. The text
// contains a dash outside ASCII, so its bytes depend on the source and execution character sets
// used for the build.
constexpr char kHunksOfDoc[] =
    "Lower an edit-shaped call to before/after hunks; ``()`` for the rest.\n"
    "\n"
    "MultiEdit yields one hunk per span in application order — never just the\n"
    "first. Write and NotebookEdit are pure additions with an empty old side.\n"
    ":class:`~re_zizavezozi.tools.SpanEditCall` yields none: its payload carries no\n"
    "pre-image, so no honest hunk can be derived.";
// tuple[X, ...] means a tuple of any length, including none, which covers the empty () that the
// docstring promises for calls that are not edits.
constexpr FunctionRecord kHunksOf{"hunks_of", kHunksOfParams, &written<"tuple[re_zizavezozi.tools.Hunk, ...]", "re_zizavezozi.tools">, kHunksOfDoc, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kHunksOf);

constexpr ParameterRecord kFilePathOfParams[] = {
    {"call", &written<"re_zizavezozi.tools.ToolCall | re_zizavezozi.tools.FallbackCall", "re_zizavezozi.tools">},
};
constexpr char kFilePathOfDoc[] =
    "The file a call targets, when it targets one.";
constexpr FunctionRecord kFilePathOf{"file_path_of", kFilePathOfParams, &result<Opt<Str>>, kFilePathOfDoc, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kFilePathOf);

constexpr ParameterRecord kFilePathsOfParams[] = {
    {"call", &written<"re_zizavezozi.tools.ToolCall | re_zizavezozi.tools.FallbackCall", "re_zizavezozi.tools">},
};
constexpr char kFilePathsOfDoc[] =
    "Every file a call targets: one entry per patched file for apply_patch, else the\n"
    "singular projection as a 0/1-element tuple.";
// A call that targets nothing gives an empty tuple here, whereas file_path_of gives None, so code
// that loops over the result needs no None check.
constexpr FunctionRecord kFilePathsOf{"file_paths_of", kFilePathsOfParams, &written<"tuple[str, ...]">, kFilePathsOfDoc, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kFilePathsOf);

constexpr ParameterRecord kEditsOfParams[] = {
    {"call", &written<"re_zizavezozi.tools.ToolCall | re_zizavezozi.tools.FallbackCall", "re_zizavezozi.tools">},
};
constexpr char kEditsOfDoc[] =
    "Every ``(file_path, hunks)`` a call lowers to: one entry per patched file for\n"
    "apply_patch (empty hunks for a deletion), else the singular 0/1-element projection.";
// The outer tuple has one entry per file and the inner one holds that file's hunks. For a patch
// that edits one file and deletes another, the docstring's rule gives two entries, the second with
// an empty inner tuple.
constexpr FunctionRecord kEditsOf{"edits_of", kEditsOfParams, &written<"tuple[tuple[str, tuple[re_zizavezozi.tools.Hunk, ...]], ...]", "re_zizavezozi.tools">, kEditsOfDoc, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kEditsOf);

constexpr ParameterRecord kExpandToolNamesParams[] = {
    {"spec", &param<Str>},
};
constexpr char kExpandToolNamesDoc[] =
    "Expand a pipe-separated tool spec to include alias and MCP bare spellings.";
// The result is a frozenset, which satisfies the Container[str] annotation of names in
// matches_names, so it can be passed there directly.
constexpr FunctionRecord kExpandToolNames{"expand_tool_names", kExpandToolNamesParams, &written<"frozenset[str]">, kExpandToolNamesDoc, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kExpandToolNames);

// Container is the narrowest type that supports the in operator, so sets, tuples and dicts are all
// accepted, while one-shot iterators are not.
constexpr ParameterRecord kMatchesNamesParams[] = {
    {"actual", &param<Str>},
    {"names", &written<"collections.abc.Container[str]", "collections.abc">},
};
// Splitting on the first two separators leaves later ones in the tool part: mcp__a__b__c gives
// server a and tool b__c. The backslashes before the inner quotes belong to the C++ literal and do
// not appear in the stub.
constexpr char kMatchesNamesDoc[] =
    "Whether ``actual`` is one of ``names``, exactly or as an MCP tool suffix.\n"
    "\n"
    "True when ``actual`` is in ``names``, or when it splits as\n"
    "``mcp__<server>__<tool>`` on the first two ``__`` and ``<tool>`` — or the\n"
    "built-in gate its registered spec ``behaves_like`` — is in ``names``. That\n"
    "closure lets a registered MCP tool (e.g. one that gates as ``Edit``) match an\n"
    "``Edit`` gate even under a name no built-in gate would catch. Display-name\n"
    "aliases from :data:`~re_zizavezozi.tools.TOOL_ALIASES` are not closed over —\n"
    "``names`` is taken verbatim; pre-expand with :func:`expand_tool_names` for those.\n"
    "\n"
    "Example:\n"
    "    >>> matches_names(\"mcp__notes__Grep\", {\"Grep\"})\n"
    "    True\n"
    "    >>> matches_names(\"Execute\", {\"Bash\"})\n"
    "    False";
constexpr FunctionRecord kMatchesNames{"matches_names", kMatchesNamesParams, &result<Bool>, kMatchesNamesDoc, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kMatchesNames);

constexpr ParameterRecord kToolNameMatchesParams[] = {
    {"actual", &param<Str>},
    {"spec", &param<Str>},
};
// Execute matches here through its Bash alias, while matches_names gives False for Execute against
// {"Bash"}. The difference is that this function expands the spec and the other takes its names
// verbatim.
constexpr char kToolNameMatchesDoc[] =
    "Whether ``actual`` matches a pipe spec, honoring aliases and MCP suffixes.\n"
    "\n"
    "Example:\n"
    "    >>> tool_name_matches(\"Execute\", \"Bash|Grep\")\n"
    "    True\n"
    "    >>> tool_name_matches(\"mcp__notes__Grep\", \"Grep\")\n"
    "    True";
constexpr FunctionRecord kToolNameMatches{"tool_name_matches", kToolNameMatchesParams, &result<Bool>, kToolNameMatchesDoc, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kToolNameMatches);

constexpr ParameterRecord kMcpPartsParams[] = {
    {"name", &param<Str>},
};
constexpr char kMcpPartsDoc[] =
    "Split an ``mcp__server__tool`` name into ``(server, tool)``, else ``None``.\n"
    "\n"
    "Example:\n"
    "    >>> mcp_parts(\"mcp__notes__lookup\")\n"
    "    ('notes', 'lookup')\n"
    "    >>> mcp_parts(\"Bash\") is None\n"
    "    True";
constexpr FunctionRecord kMcpParts{"mcp_parts", kMcpPartsParams, &written<"tuple[str, str] | None">, kMcpPartsDoc, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kMcpParts);

constexpr ParameterRecord kMcpAccessParams[] = {
    {"tool", &param<Str>},
};
constexpr char kMcpAccessDoc[] =
    "Classify an MCP tool segment as ``\"read\"`` or ``\"write\"`` by its verbs.\n"
    "\n"
    "Returns ``\"read\"`` when ``tool`` starts with, or has an underscore-delimited\n"
    "token equal to, a read verb (``get``, ``list``, ``search``, …); otherwise\n"
    "``\"write\"``. The token check catches namespaced segments such as ``vault_read``.\n"
    "\n"
    "Example:\n"
    "    >>> mcp_access(\"search\")\n"
    "    'read'\n"
    "    >>> mcp_access(\"vault_read\")\n"
    "    'read'\n"
    "    >>> mcp_access(\"deploy\")\n"
    "    'write'";
// Literal needs the typing module, and the inner quotes are escaped because the annotation is
// itself a C++ string. The two values must stay the same as those named in the docstring.
constexpr FunctionRecord kMcpAccess{"mcp_access", kMcpAccessParams, &written<"typing.Literal[\"read\", \"write\"]", "typing">, kMcpAccessDoc, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kMcpAccess);

constexpr ParameterRecord kRegisterMcpToolParams[] = {
    {"tool", &param<Str>},
    {"behaves_like", &param<Str>},
    {"span_edit", &written<"collections.abc.Mapping[str, str] | None", "collections.abc">, &default_none, nullptr},
};
// The key is the bare segment without the server, so mcp__a__save and mcp__b__save share the entry
// save and the later registration replaces the earlier one. Because entries are local to a
// process, each worker process has to register its own.
constexpr char kRegisterMcpToolDoc[] =
    "Register an MCP tool spec, keyed by its bare segment; last write wins.\n"
    "\n"
    "``behaves_like`` names the built-in gate the tool matches. ``span_edit``, when\n"
    "given, maps the payload key names — ``path``, ``content``, and optionally\n"
    "``delete`` — the tool's :class:`~re_zizavezozi.tools.SpanEditCall` lowering\n"
    "reads. Registrations are process-local.";
// Nothing stands for a None result, so a caller gets no sign that an earlier registration was
// replaced.
constexpr FunctionRecord kRegisterMcpTool{"register_mcp_tool", kRegisterMcpToolParams, &result<Nothing>, kRegisterMcpToolDoc, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kRegisterMcpTool);

constexpr ParameterRecord kUnregisterMcpToolParams[] = {
    {"tool", &param<Str>},
};
constexpr char kUnregisterMcpToolDoc[] =
    "Unregister an MCP tool by its bare segment; returns whether it was registered.";
constexpr FunctionRecord kUnregisterMcpTool{"unregister_mcp_tool", kUnregisterMcpToolParams, &result<Bool>, kUnregisterMcpToolDoc, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kUnregisterMcpTool);

// Both parameters are required strings. Unlike toolcall_parse_view there is no on_error parameter,
// so the two calls cannot be swapped by changing the name alone.
constexpr ParameterRecord kToolresultParseViewParams[] = {
    {"name", &param<Str>},
    {"payload_json", &param<Str>},
};
constexpr char kToolresultParseViewDoc[] =
    "Parse a tool's name and ``toolUseResult`` payload (as a JSON document) into\n"
    "the typed view hierarchy; the ``re_zizavezozi.tools`` facade owns the public\n"
    "signature.";
constexpr FunctionRecord kToolresultParseView{"toolresult_parse_view", kToolresultParseViewParams, &written<"re_zizavezozi.tools.ToolResult", "re_zizavezozi.tools">, kToolresultParseViewDoc, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kToolresultParseView);
}  // namespace
}  // namespace rz::py::stubs
