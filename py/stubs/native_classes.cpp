// Stub declarations of the classes of the default module.
#include "py/stubs/records.hpp"

namespace rz::py::stubs {
namespace {

constexpr ClassRecord kNativeCorrectionLog{"", "NativeCorrectionLog", {}, {}, &class_identity<"", "NativeCorrectionLog">, false};
constexpr ParameterRecord kNativeCorrectionLogMethod0Params[] = {
    {"path", &param<Str>},
};
constexpr ParameterRecord kNativeCorrectionLogMethod3Params[] = {
    {"ts_ms", &param<Int>},
    {"session_id", &param<Str>},
    {"source", &param<Str>},
    {"anchor_uuid", &param<Str>},
    {"incorrect_digest", &param<Opt<Str>>},
    {"incorrect_file", &param<Str>},
    {"incorrect_old", &param<Str>},
    {"incorrect_new", &param<Str>},
    {"correction_origin", &param<Opt<Str>>},
    {"correction_file", &param<Opt<Str>>},
    {"correction_old", &param<Opt<Str>>},
    {"correction_new", &param<Opt<Str>>},
    {"correction_commit", &param<Opt<Str>>},
    {"correction_text", &param<Opt<Str>>},
    {"overlap", &param<Float>},
    {"detail", &param<Any>},
};
constexpr ParameterRecord kNativeCorrectionLogMethod4Params[] = {
    {"session_id", &param<Str>},
};
constexpr ParameterRecord kNativeCorrectionLogMethod5Params[] = {
    {"repo", &param<Str>},
};
constexpr ParameterRecord kNativeCorrectionLogMethod6Params[] = {
    {"ts_ms", &param<Int>},
    {"source", &param<Opt<Str>>, &default_none, &default_type_module<Opt<Str>>},
};
constexpr ParameterRecord kNativeCorrectionLogMethod7Params[] = {
    {"session_id", &param<Str>},
    {"anchor_uuid", &param<Str>},
};
constexpr ParameterRecord kNativeCorrectionLogMethod8Params[] = {
    {"session_id", &param<Str>},
    {"incorrect_digest", &param<Str>},
};
constexpr ParameterRecord kNativeCorrectionLogMethod9Params[] = {
    {"statement", &param<Str>},
};
constexpr MethodRecord kNativeCorrectionLogMethods[] = {
    {"__new__", kNativeCorrectionLogMethod0Params, &result<DefaultCls<"NativeCorrectionLog">>, {}, MethodKind::Constructor},
    {"open", {}, &written<"asyncio.Future[None]", "asyncio">, {}, MethodKind::Instance},
    {"close", {}, &written<"asyncio.Future[None]", "asyncio">, {}, MethodKind::Instance},
    {"append", kNativeCorrectionLogMethod3Params, &written<"asyncio.Future[None]", "asyncio">, {}, MethodKind::Instance},
    {"for_session", kNativeCorrectionLogMethod4Params, &written<"asyncio.Future[list[dict[str, typing.Any]]]", "asyncio", "typing">, {}, MethodKind::Instance},
    {"for_repo", kNativeCorrectionLogMethod5Params, &written<"asyncio.Future[list[dict[str, typing.Any]]]", "asyncio", "typing">, {}, MethodKind::Instance},
    {"since", kNativeCorrectionLogMethod6Params, &written<"asyncio.Future[list[dict[str, typing.Any]]]", "asyncio", "typing">, {}, MethodKind::Instance},
    {"for_anchor", kNativeCorrectionLogMethod7Params, &written<"asyncio.Future[list[dict[str, typing.Any]]]", "asyncio", "typing">, {}, MethodKind::Instance},
    {"by_digest", kNativeCorrectionLogMethod8Params, &written<"asyncio.Future[list[dict[str, typing.Any]]]", "asyncio", "typing">, {}, MethodKind::Instance},
    {"sql", kNativeCorrectionLogMethod9Params, &written<"asyncio.Future[list[dict[str, typing.Any]]]", "asyncio", "typing">, {}, MethodKind::Instance},
};
constexpr MemberBlock kNativeCorrectionLogMembers{&class_identity<"", "NativeCorrectionLog">, {}, {}, {}, kNativeCorrectionLogMethods, {__FILE__, __LINE__}};

constexpr char kWatchTailerDoc[] =
    "A stateful tail over the transcript tree: one `tick` per poll, holding the\n"
    "per-file cursors between calls. The Python facade wraps it in the async\n"
    "poll-forever loop.";
constexpr ClassRecord kWatchTailer{"", "WatchTailer", kWatchTailerDoc, {}, &class_identity<"", "WatchTailer">, false};
constexpr ParameterRecord kWatchTailerMethod1Params[] = {
    {"roots", &param<Vec<Str>>},
    {"from_start", &param<Bool>, &default_bool<false>, &default_type_module<Bool>},
};
constexpr char kWatchTailerTickDoc[] =
    "Run one poll step over `roots`, returning `(path, session_id,\n"
    "is_sidechain, event)` tuples for each freshly appended entry.";
constexpr char kWatchTailerSnapshotDoc[] =
    "The Python `TailState` projection of the follower: a dict with \"primed\" (bool) and\n"
    "\"cursors\", mapping each followed path to a dict with \"offset\" (int), \"size\" (int),\n"
    "\"mtime\" (float), \"session_id\" (str or None) and \"seen\" (list of str, oldest first).";
constexpr MethodRecord kWatchTailerMethods[] = {
    {"__new__", {}, &result<DefaultCls<"WatchTailer">>, {}, MethodKind::Constructor},
    {"tick", kWatchTailerMethod1Params, &written<"list[tuple[str, str, bool, re_zizavezozi.models.TranscriptEvent]]", "re_zizavezozi.models">, kWatchTailerTickDoc, MethodKind::Instance},
    {"snapshot", {}, &written<"dict[str, typing.Any]", "typing">, kWatchTailerSnapshotDoc, MethodKind::Instance},
};
constexpr MemberBlock kWatchTailerMembers{&class_identity<"", "WatchTailer">, {}, {}, {}, kWatchTailerMethods, {__FILE__, __LINE__}};

constexpr ClassRecord kParseStream{"", "ParseStream", {}, {}, &class_identity<"", "ParseStream">, false};
constexpr ParameterRecord kParseStreamMethod1Params[] = {
    {"max", &param<Int>},
};
constexpr MethodRecord kParseStreamMethods[] = {
    {"recv", {}, &written<"re_zizavezozi.models.Transcript | None", "re_zizavezozi.models">, {}, MethodKind::Instance},
    {"recv_many", kParseStreamMethod1Params, &written<"list[re_zizavezozi.models.Transcript]", "re_zizavezozi.models">, {}, MethodKind::Instance},
};
constexpr MemberBlock kParseStreamMembers{&class_identity<"", "ParseStream">, {}, {}, {}, kParseStreamMethods, {__FILE__, __LINE__}};

constexpr ClassRecord kSpecMatcher{"", "SpecMatcher", {}, {}, &class_identity<"", "SpecMatcher">, false};
constexpr ParameterRecord kSpecMatcherMethod0Params[] = {
    {"spec_json", &param<Str>},
};
constexpr ParameterRecord kSpecMatcherMethod1Params[] = {
    {"event", &written<"re_zizavezozi.models.TranscriptEvent", "re_zizavezozi.models">},
};
constexpr ParameterRecord kSpecMatcherMethod2Params[] = {
    {"event", &written<"re_zizavezozi.models.TranscriptEvent", "re_zizavezozi.models">},
};
constexpr MethodRecord kSpecMatcherMethods[] = {
    {"__new__", kSpecMatcherMethod0Params, &result<DefaultCls<"SpecMatcher">>, {}, MethodKind::Constructor},
    {"keep", kSpecMatcherMethod1Params, &result<Bool>, {}, MethodKind::Instance},
    {"labels", kSpecMatcherMethod2Params, &result<Vec<Str>>, {}, MethodKind::Instance},
};
constexpr MemberBlock kSpecMatcherMembers{&class_identity<"", "SpecMatcher">, {}, {}, {}, kSpecMatcherMethods, {__FILE__, __LINE__}};

constexpr ClassRecord kNativeFeedbackStore{"", "NativeFeedbackStore", {}, {}, &class_identity<"", "NativeFeedbackStore">, false};
constexpr ParameterRecord kNativeFeedbackStoreMethod0Params[] = {
    {"path", &param<Str>},
    {"schema_identity", &param<Str>},
    {"schema_ddl", &param<Str>},
    {"event_columns", &param<Vec<Str>>},
    {"extension_paths", &param<Vec<Str>>},
    {"verdict_table", &param<Str>},
    {"accepted_column", &param<Str>},
    {"summary_column", &param<Str>},
    {"event_filter", &param<Opt<Str>>},
    {"readonly", &param<Bool>, &default_bool<false>, &default_type_module<Bool>},
    {"busy_timeout_ms", &param<Opt<Int>>, &default_none, &default_type_module<Opt<Int>>},
};
constexpr ParameterRecord kNativeFeedbackStoreMethod3Params[] = {
    {"statement", &param<Str>},
    {"params", &param<Opt<Vec<Any>>>, &default_none, &default_type_module<Opt<Vec<Any>>>},
};
constexpr ParameterRecord kNativeFeedbackStoreMethod4Params[] = {
    {"statement", &param<Str>},
    {"params", &param<Opt<Vec<Any>>>, &default_none, &default_type_module<Opt<Vec<Any>>>},
};
constexpr ParameterRecord kNativeFeedbackStoreMethod5Params[] = {
    {"statement", &param<Str>},
    {"seq", &param<Vec<Vec<Any>>>},
};
constexpr ParameterRecord kNativeFeedbackStoreMethod6Params[] = {
    {"script", &param<Str>},
};
constexpr ParameterRecord kNativeFeedbackStoreMethod11Params[] = {
    {"rows", &param<Vec<Vec<Any>>>},
    {"extras", &param<Opt<Vec<Vec<Any>>>>, &default_none, &default_type_module<Opt<Vec<Vec<Any>>>>},
};
constexpr ParameterRecord kNativeFeedbackStoreMethod12Params[] = {
    {"path", &param<Str>},
    {"mtime", &param<Float>},
};
constexpr ParameterRecord kNativeFeedbackStoreMethod15Params[] = {
    {"source_kind", &param<Opt<Str>>, &default_none, &default_type_module<Opt<Str>>},
    {"limit", &param<Int>, &default_signed<20>, &default_type_module<Int>},
};
constexpr ParameterRecord kNativeFeedbackStoreMethod16Params[] = {
    {"source_kind", &param<Opt<Str>>, &default_none, &default_type_module<Opt<Str>>},
};
constexpr ParameterRecord kNativeFeedbackStoreMethod18Params[] = {
    {"dedup_key", &param<Str>},
    {"role", &param<Str>},
    {"prompt_version", &param<Int>},
    {"model", &param<Str>},
    {"category", &param<Str>},
    {"accepted", &param<Bool>},
    {"summary", &param<Str>},
    {"confidence", &param<Float>},
    {"rationale", &param<Str>},
    {"canonical_key", &param<Opt<Str>>},
    {"fidelity", &param<Str>},
    {"judged_at", &param<Str>},
};
constexpr ParameterRecord kNativeFeedbackStoreMethod19Params[] = {
    {"role", &param<Str>},
    {"prompt_version", &param<Int>},
    {"refresh_summary", &param<Bool>, &default_bool<false>, &default_type_module<Bool>},
    {"limit", &param<Opt<Int>>, &default_none, &default_type_module<Opt<Int>>},
    {"offset", &param<Opt<Int>>, &default_none, &default_type_module<Opt<Int>>},
};
constexpr ParameterRecord kNativeFeedbackStoreMethod20Params[] = {
    {"role", &param<Str>},
    {"prompt_version", &param<Int>},
};
constexpr ParameterRecord kNativeFeedbackStoreMethod21Params[] = {
    {"query", &param<Vec<Int>>},
    {"prompt_version", &param<Int>},
    {"k", &param<Int>},
};
constexpr ParameterRecord kNativeFeedbackStoreMethod22Params[] = {
    {"prompt_version", &param<Int>},
    {"threshold", &param<Float>},
};
constexpr MethodRecord kNativeFeedbackStoreMethods[] = {
    {"__new__", kNativeFeedbackStoreMethod0Params, &result<DefaultCls<"NativeFeedbackStore">>, {}, MethodKind::Constructor},
    {"open", {}, &written<"asyncio.Future[None]", "asyncio">, {}, MethodKind::Instance},
    {"close", {}, &written<"asyncio.Future[None]", "asyncio">, {}, MethodKind::Instance},
    {"sql", kNativeFeedbackStoreMethod3Params, &written<"asyncio.Future[list[dict[str, typing.Any]]]", "asyncio", "typing">, {}, MethodKind::Instance},
    {"execute", kNativeFeedbackStoreMethod4Params, &written<"asyncio.Future[int]", "asyncio">, {}, MethodKind::Instance},
    {"executemany", kNativeFeedbackStoreMethod5Params, &written<"asyncio.Future[int]", "asyncio">, {}, MethodKind::Instance},
    {"executescript", kNativeFeedbackStoreMethod6Params, &written<"asyncio.Future[None]", "asyncio">, {}, MethodKind::Instance},
    {"last_insert_rowid", {}, &written<"asyncio.Future[int]", "asyncio">, {}, MethodKind::Instance},
    {"begin_immediate", {}, &written<"asyncio.Future[None]", "asyncio">, {}, MethodKind::Instance},
    {"commit", {}, &written<"asyncio.Future[None]", "asyncio">, {}, MethodKind::Instance},
    {"rollback", {}, &written<"asyncio.Future[None]", "asyncio">, {}, MethodKind::Instance},
    {"insert_candidates", kNativeFeedbackStoreMethod11Params, &written<"asyncio.Future[list[str]]", "asyncio">, {}, MethodKind::Instance},
    {"record_file", kNativeFeedbackStoreMethod12Params, &written<"asyncio.Future[None]", "asyncio">, {}, MethodKind::Instance},
    {"file_mtimes", {}, &written<"asyncio.Future[list[dict[str, typing.Any]]]", "asyncio", "typing">, {}, MethodKind::Instance},
    {"stats", {}, &written<"asyncio.Future[tuple[int, int, list[dict[str, typing.Any]]]]", "asyncio", "typing">, {}, MethodKind::Instance},
    {"recent", kNativeFeedbackStoreMethod15Params, &written<"asyncio.Future[list[dict[str, typing.Any]]]", "asyncio", "typing">, {}, MethodKind::Instance},
    {"events", kNativeFeedbackStoreMethod16Params, &written<"asyncio.Future[list[dict[str, typing.Any]]]", "asyncio", "typing">, {}, MethodKind::Instance},
    {"dedup_keys", {}, &written<"asyncio.Future[list[str]]", "asyncio">, {}, MethodKind::Instance},
    {"record_verdict", kNativeFeedbackStoreMethod18Params, &written<"asyncio.Future[bool]", "asyncio">, {}, MethodKind::Instance},
    {"unjudged", kNativeFeedbackStoreMethod19Params, &written<"asyncio.Future[list[dict[str, typing.Any]]]", "asyncio", "typing">, {}, MethodKind::Instance},
    {"judged", kNativeFeedbackStoreMethod20Params, &written<"asyncio.Future[list[dict[str, typing.Any]]]", "asyncio", "typing">, {}, MethodKind::Instance},
    {"suggest_canonical_keys", kNativeFeedbackStoreMethod21Params, &written<"asyncio.Future[list[tuple[str, float, list[str]]]]", "asyncio">, {}, MethodKind::Instance},
    {"near_duplicate_keys", kNativeFeedbackStoreMethod22Params, &written<"asyncio.Future[list[tuple[str, str, float]]]", "asyncio">, {}, MethodKind::Instance},
};
constexpr MemberBlock kNativeFeedbackStoreMembers{&class_identity<"", "NativeFeedbackStore">, {}, {}, {}, kNativeFeedbackStoreMethods, {__FILE__, __LINE__}};

constexpr ClassRecord kNativeSnapshotStore{"re_zizavezozi._native", "NativeSnapshotStore", {}, {}, &class_identity<"re_zizavezozi._native", "NativeSnapshotStore">, false};
constexpr ParameterRecord kNativeSnapshotStoreMethod0Params[] = {
    {"config_json", &param<Str>},
};
constexpr ParameterRecord kNativeSnapshotStoreMethod1Params[] = {
    {"request_json", &param<Str>},
    {"context_json", &param<Str>},
    {"cancel", &param<Cls<"re_zizavezozi._native", "SnapshotCancellation">>},
};
constexpr ParameterRecord kNativeSnapshotStoreMethod2Params[] = {
    {"response_json", &param<Str>},
    {"context_json", &param<Str>},
};
constexpr ParameterRecord kNativeSnapshotStoreMethod3Params[] = {
    {"bytes", &param<Int>},
};
constexpr ParameterRecord kNativeSnapshotStoreMethod4Params[] = {
    {"specs_json", &param<Str>},
    {"context_json", &param<Str>},
};
constexpr ParameterRecord kNativeSnapshotStoreMethod5Params[] = {
    {"id", &param<Str>},
    {"version", &param<Str>},
    {"callback", &param<Any>},
};
constexpr ParameterRecord kNativeSnapshotStoreRegisterMiningPolicyParams[] = {
    {"id", &param<Str>},
    {"version", &param<Str>},
    {"spec_json", &param<Str>},
    {"callable_formats", &param<Vec<Tup<Str, Any, Any, Bool>>>},
};
constexpr ParameterRecord kNativeSnapshotStoreBorrowParams[] = {
    {"handle_json", &param<Str>},
    {"context_json", &param<Str>},
    {"limits_json", &param<Str>},
    {"cancel", &param<Cls<"re_zizavezozi._native", "SnapshotCancellation">>},
};
constexpr ParameterRecord kNativeSnapshotStorePublishParams[] = {
    {"request_json", &param<Str>},
    {"context_json", &param<Str>},
    {"cancel", &param<Cls<"re_zizavezozi._native", "SnapshotCancellation">>},
    {"metadata_json", &param<Str>},
    {"field", &param<Str>},
    {"records_json", &param<Plain<"list">>},
    {"usage_json", &param<Str>},
    {"work_json", &param<Str>},
};
constexpr ParameterRecord kNativeSnapshotStoreResumeParams[] = {
    {"cursor", &param<Str>},
    {"context_json", &param<Str>},
    {"cancel", &param<Cls<"re_zizavezozi._native", "SnapshotCancellation">>},
};
constexpr ParameterRecord kNativeSnapshotStorePrepareClassifierParams[] = {
    {"handle_json", &param<Str>},
    {"classifier_json", &param<Str>},
    {"context_json", &param<Str>},
    {"cancel", &param<Cls<"re_zizavezozi._native", "SnapshotCancellation">>},
    {"limits_json", &param<Str>},
};
constexpr ParameterRecord kNativeSnapshotStoreSubmitClassifierParams[] = {
    {"cursor", &param<Str>},
    {"labels", &param<Plain<"list">>},
    {"context_json", &param<Str>},
    {"cancel", &param<Cls<"re_zizavezozi._native", "SnapshotCancellation">>},
};
constexpr MethodRecord kNativeSnapshotStoreMethods[] = {
    {"__new__", kNativeSnapshotStoreMethod0Params, &result<Cls<"re_zizavezozi._native", "NativeSnapshotStore">>, {}, MethodKind::Constructor},
    {"default_registry_generation", {}, &result<Str>, {}, MethodKind::Instance},
    {"register_tool_registry", kNativeSnapshotStoreMethod4Params, &result<Str>, {}, MethodKind::Instance},
    {"owner_epoch", {}, &result<Str>, {}, MethodKind::Instance},
    {"record_transport", kNativeSnapshotStoreMethod3Params, &result<Nothing>, {}, MethodKind::Instance},
    {"request", kNativeSnapshotStoreMethod1Params, &result<Str>, {}, MethodKind::Instance},
    {"discard_response", kNativeSnapshotStoreMethod2Params, &result<Nothing>, {}, MethodKind::Instance},
    {"publish_projection", kNativeSnapshotStorePublishParams, &result<Plain<"str">>, {}, MethodKind::Instance},
    {"resume_projection", kNativeSnapshotStoreResumeParams, &result<Opt<Plain<"str">>>, {}, MethodKind::Instance},
    {"borrow", kNativeSnapshotStoreBorrowParams, &result<Cls<"re_zizavezozi._native", "NativeSnapshotScope">>, {}, MethodKind::Instance},
    {"prepare_classifier", kNativeSnapshotStorePrepareClassifierParams, &result<Str>, {}, MethodKind::Instance},
    {"submit_classifier", kNativeSnapshotStoreSubmitClassifierParams, &result<Str>, {}, MethodKind::Instance},
    {"register_mining_policy", kNativeSnapshotStoreRegisterMiningPolicyParams, &result<Nothing>, {}, MethodKind::Instance},
    {"register_classifier", kNativeSnapshotStoreMethod5Params, &result<Nothing>, {}, MethodKind::Instance},
};
constexpr MemberBlock kNativeSnapshotStoreMembers{&class_identity<"re_zizavezozi._native", "NativeSnapshotStore">, {}, {}, {}, kNativeSnapshotStoreMethods, {__FILE__, __LINE__}};

constexpr ClassRecord kNativeSnapshotScope{"re_zizavezozi._native", "NativeSnapshotScope", {}, {}, &class_identity<"re_zizavezozi._native", "NativeSnapshotScope">, false};
constexpr ParameterRecord kNativeSnapshotScopeConsumeParams[] = {
    {"events", &param<Int>},
    {"items", &param<Int>},
    {"output_bytes", &param<Int>},
};
constexpr ParameterRecord kNativeSnapshotScopeEventParams[] = {
    {"index", &param<Int>},
};
constexpr ParameterRecord kNativeSnapshotScopeProsePageParams[] = {
    {"start", &param<Int>},
};
constexpr ParameterRecord kNativeSnapshotScopeSourceFactsParams[] = {
    {"first_user_contains", &param<Str>},
};
constexpr ParameterRecord kNativeSnapshotScopeClassifierFactsParams[] = {
    {"prefix", &param<Str>},
    {"event_limit", &param<Int>, &default_signed<50>, &default_type_module<Int>},
};
constexpr ParameterRecord kNativeSnapshotScopeActivityParams[] = {
    {"classifier_json", &param<Str>},
    {"anchors_json", &param<Opt<Str>>, &default_none, &default_type_module<Opt<Str>>},
    {"lookback", &param<Int>, &default_signed<40>, &default_type_module<Int>},
    {"lookahead", &param<Int>, &default_signed<120>, &default_type_module<Int>},
};
constexpr ParameterRecord kNativeSnapshotScopeCaptureParams[] = {
    {"anchors_json", &param<Str>},
    {"before", &param<Int>, &default_signed<6>, &default_type_module<Int>},
    {"after", &param<Int>, &default_signed<2>, &default_type_module<Int>},
    {"preview_chars", &param<Int>, &default_signed<200>, &default_type_module<Int>},
};
constexpr ParameterRecord kNativeSnapshotScopeHydrateParams[] = {
    {"windows_json", &param<Str>},
    {"render_json", &param<Str>},
};
constexpr ParameterRecord kNativeSnapshotScopeMineParams[] = {
    {"spec_json", &param<Str>},
    {"callable_formats", &param<Vec<Tup<Str, Any, Any, Bool>>>},
};
constexpr MethodRecord kNativeSnapshotScopeMethods[] = {
    {"close", {}, &result<Nothing>, {}, MethodKind::Instance},
    {"checkpoint", {}, &result<Nothing>, {}, MethodKind::Instance},
    {"consume", kNativeSnapshotScopeConsumeParams, &result<Nothing>, {}, MethodKind::Instance},
    {"usage", {}, &result<Str>, {}, MethodKind::Instance},
    {"work", {}, &result<Str>, {}, MethodKind::Instance},
    {"description", {}, &result<Str>, {}, MethodKind::Instance},
    {"event_count", {}, &result<Int>, {}, MethodKind::Instance},
    {"source_facts", kNativeSnapshotScopeSourceFactsParams, &result<Str>, {}, MethodKind::Instance},
    {"prose_page", kNativeSnapshotScopeProsePageParams, &result<Str>, {}, MethodKind::Instance},
    {"event", kNativeSnapshotScopeEventParams, &result<Any>, {}, MethodKind::Instance},
    {"classifier_facts", kNativeSnapshotScopeClassifierFactsParams, &result<Str>, {}, MethodKind::Instance},
    {"activity", kNativeSnapshotScopeActivityParams, &result<Plain<"dict">>, {}, MethodKind::Instance},
    {"mine", kNativeSnapshotScopeMineParams, &result<Vec<Plain<"dict">>>, {}, MethodKind::Instance},
    {"capture", kNativeSnapshotScopeCaptureParams, &result<Str>, {}, MethodKind::Instance},
    {"hydrate", kNativeSnapshotScopeHydrateParams, &result<Str>, {}, MethodKind::Instance},
};
constexpr MemberBlock kNativeSnapshotScopeMembers{&class_identity<"re_zizavezozi._native", "NativeSnapshotScope">, {}, {}, {}, kNativeSnapshotScopeMethods, {__FILE__, __LINE__}};

constexpr ClassRecord kSnapshotCancellation{"re_zizavezozi._native", "SnapshotCancellation", {}, {}, &class_identity<"re_zizavezozi._native", "SnapshotCancellation">, false};
constexpr MethodRecord kSnapshotCancellationMethods[] = {
    {"__new__", {}, &result<Cls<"re_zizavezozi._native", "SnapshotCancellation">>, {}, MethodKind::Constructor},
    {"cancel", {}, &result<Nothing>, {}, MethodKind::Instance},
};
constexpr MemberBlock kSnapshotCancellationMembers{&class_identity<"re_zizavezozi._native", "SnapshotCancellation">, {}, {}, {}, kSnapshotCancellationMethods, {__FILE__, __LINE__}};
}  // namespace

Records native_class_records() {
    static constexpr const ClassRecord* classes[] = {
        &kNativeCorrectionLog,
        &kWatchTailer,
        &kParseStream,
        &kSpecMatcher,
        &kNativeFeedbackStore,
        &kNativeSnapshotStore,
        &kNativeSnapshotScope,
        &kSnapshotCancellation,
    };
    static constexpr const MemberBlock* blocks[] = {
        &kNativeCorrectionLogMembers,
        &kWatchTailerMembers,
        &kParseStreamMembers,
        &kSpecMatcherMembers,
        &kNativeFeedbackStoreMembers,
        &kNativeSnapshotStoreMembers,
        &kNativeSnapshotScopeMembers,
        &kSnapshotCancellationMembers,
    };
    return {classes, blocks};
}

}  // namespace rz::py::stubs
