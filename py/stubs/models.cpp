// Stub declarations of the classes of re_zizavezozi.models.
#include "py/stubs/records.hpp"

namespace rz::py::stubs {
namespace {
constexpr MemberRecord kMatchArgs[] = {{"__match_args__", &written<"tuple">}};

constexpr ClassRecord kHookSuccess{"re_zizavezozi.models", "HookSuccess", {}, &class_identity<"re_zizavezozi.models", "HookSuccess">, false};
RZ_STUB_REGISTER(kHookSuccess);
constexpr MemberRecord kHookSuccessProperties[] = {
    {"hook_name", &result<Opt<Str>>},
    {"hook_event", &result<Opt<Str>>},
    {"tool_use_id", &written<"re_zizavezozi.ids.ToolUseId | None", "re_zizavezozi.ids">},
    {"command", &result<Opt<Str>>},
    {"content", &result<Opt<Str>>},
    {"stdout", &result<Opt<Str>>},
    {"stderr", &result<Opt<Str>>},
    {"exit_code", &result<Opt<Int>>},
    {"duration_ms", &result<Opt<Int>>},
};
constexpr MemberBlock kHookSuccessMembers{&class_identity<"re_zizavezozi.models", "HookSuccess">, {}, kHookSuccessProperties, {}, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kHookSuccessMembers);
constexpr MemberBlock kHookSuccessMatchArgs{&class_identity<"re_zizavezozi.models", "HookSuccess">, kMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kHookSuccessMatchArgs);

constexpr ClassRecord kOtherAttachment{"re_zizavezozi.models", "OtherAttachment", {}, &class_identity<"re_zizavezozi.models", "OtherAttachment">, true};
RZ_STUB_REGISTER(kOtherAttachment);
constexpr MemberRecord kOtherAttachmentProperties[] = {
    {"raw", &written<"collections.abc.Mapping[str, typing.Any]", "collections.abc", "typing">},
};
constexpr MemberBlock kOtherAttachmentMembers{&class_identity<"re_zizavezozi.models", "OtherAttachment">, {}, kOtherAttachmentProperties, {}, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kOtherAttachmentMembers);
constexpr MemberBlock kOtherAttachmentMatchArgs{&class_identity<"re_zizavezozi.models", "OtherAttachment">, kMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kOtherAttachmentMatchArgs);

constexpr ClassRecord kHookBlockingError{"re_zizavezozi.models", "HookBlockingError", {}, &class_identity<"re_zizavezozi.models", "HookBlockingError">, false};
RZ_STUB_REGISTER(kHookBlockingError);
constexpr MemberRecord kHookBlockingErrorProperties[] = {
    {"hook_name", &result<Opt<Str>>},
    {"hook_event", &result<Opt<Str>>},
    {"tool_use_id", &written<"re_zizavezozi.ids.ToolUseId | None", "re_zizavezozi.ids">},
    {"blocking_error", &written<"collections.abc.Mapping[str, typing.Any] | None", "collections.abc", "typing">},
};
constexpr MemberBlock kHookBlockingErrorMembers{&class_identity<"re_zizavezozi.models", "HookBlockingError">, {}, kHookBlockingErrorProperties, {}, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kHookBlockingErrorMembers);
constexpr MemberBlock kHookBlockingErrorMatchArgs{&class_identity<"re_zizavezozi.models", "HookBlockingError">, kMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kHookBlockingErrorMatchArgs);

constexpr ClassRecord kAsyncHookResponse{"re_zizavezozi.models", "AsyncHookResponse", {}, &class_identity<"re_zizavezozi.models", "AsyncHookResponse">, false};
RZ_STUB_REGISTER(kAsyncHookResponse);
constexpr MemberRecord kAsyncHookResponseProperties[] = {
    {"hook_name", &result<Opt<Str>>},
    {"hook_event", &result<Opt<Str>>},
    {"process_id", &result<Opt<Str>>},
    {"stdout", &result<Opt<Str>>},
    {"stderr", &result<Opt<Str>>},
    {"exit_code", &result<Opt<Int>>},
    {"response", &written<"collections.abc.Mapping[str, typing.Any] | None", "collections.abc", "typing">},
};
constexpr MemberBlock kAsyncHookResponseMembers{&class_identity<"re_zizavezozi.models", "AsyncHookResponse">, {}, kAsyncHookResponseProperties, {}, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kAsyncHookResponseMembers);
constexpr MemberBlock kAsyncHookResponseMatchArgs{&class_identity<"re_zizavezozi.models", "AsyncHookResponse">, kMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kAsyncHookResponseMatchArgs);

constexpr ClassRecord kQueuedCommand{"re_zizavezozi.models", "QueuedCommand", {}, &class_identity<"re_zizavezozi.models", "QueuedCommand">, false};
RZ_STUB_REGISTER(kQueuedCommand);
constexpr MemberRecord kQueuedCommandProperties[] = {
    {"prompt", &result<Opt<Str>>},
    {"command_mode", &result<Opt<Str>>},
    {"origin", &result<Opt<Str>>},
};
constexpr MemberBlock kQueuedCommandMembers{&class_identity<"re_zizavezozi.models", "QueuedCommand">, {}, kQueuedCommandProperties, {}, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kQueuedCommandMembers);
constexpr MemberBlock kQueuedCommandMatchArgs{&class_identity<"re_zizavezozi.models", "QueuedCommand">, kMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kQueuedCommandMatchArgs);

constexpr TypeProvider kDeferredToolsDeltaBases[] = {&result<Cls<"re_zizavezozi.models", "OtherAttachment">>};
constexpr ClassRecord kDeferredToolsDelta{"re_zizavezozi.models", "DeferredToolsDelta", kDeferredToolsDeltaBases, &class_identity<"re_zizavezozi.models", "DeferredToolsDelta">, false};
RZ_STUB_REGISTER(kDeferredToolsDelta);
constexpr MemberRecord kDeferredToolsDeltaProperties[] = {
    {"added_count", &result<Int>},
    {"removed_count", &result<Int>},
    {"added_names", &written<"tuple[str, ...]">},
    {"removed_names", &written<"tuple[str, ...]">},
};
constexpr MemberBlock kDeferredToolsDeltaMembers{&class_identity<"re_zizavezozi.models", "DeferredToolsDelta">, {}, kDeferredToolsDeltaProperties, {}, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kDeferredToolsDeltaMembers);
constexpr MemberBlock kDeferredToolsDeltaMatchArgs{&class_identity<"re_zizavezozi.models", "DeferredToolsDelta">, kMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kDeferredToolsDeltaMatchArgs);

constexpr ClassRecord kHookNonBlockingError{"re_zizavezozi.models", "HookNonBlockingError", {}, &class_identity<"re_zizavezozi.models", "HookNonBlockingError">, false};
RZ_STUB_REGISTER(kHookNonBlockingError);
constexpr MemberRecord kHookNonBlockingErrorProperties[] = {
    {"hook_name", &result<Opt<Str>>},
    {"hook_event", &result<Opt<Str>>},
    {"tool_use_id", &written<"re_zizavezozi.ids.ToolUseId | None", "re_zizavezozi.ids">},
    {"command", &result<Opt<Str>>},
    {"stdout", &result<Opt<Str>>},
    {"stderr", &result<Opt<Str>>},
    {"exit_code", &result<Opt<Int>>},
    {"duration_ms", &result<Opt<Int>>},
};
constexpr MemberBlock kHookNonBlockingErrorMembers{&class_identity<"re_zizavezozi.models", "HookNonBlockingError">, {}, kHookNonBlockingErrorProperties, {}, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kHookNonBlockingErrorMembers);
constexpr MemberBlock kHookNonBlockingErrorMatchArgs{&class_identity<"re_zizavezozi.models", "HookNonBlockingError">, kMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kHookNonBlockingErrorMatchArgs);

constexpr ClassRecord kHookCancelled{"re_zizavezozi.models", "HookCancelled", {}, &class_identity<"re_zizavezozi.models", "HookCancelled">, false};
RZ_STUB_REGISTER(kHookCancelled);
constexpr MemberRecord kHookCancelledProperties[] = {
    {"hook_name", &result<Opt<Str>>},
    {"hook_event", &result<Opt<Str>>},
    {"tool_use_id", &written<"re_zizavezozi.ids.ToolUseId | None", "re_zizavezozi.ids">},
    {"command", &result<Opt<Str>>},
    {"duration_ms", &result<Opt<Int>>},
    {"timed_out", &result<Opt<Bool>>},
    {"timeout_ms", &result<Opt<Int>>},
};
constexpr MemberBlock kHookCancelledMembers{&class_identity<"re_zizavezozi.models", "HookCancelled">, {}, kHookCancelledProperties, {}, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kHookCancelledMembers);
constexpr MemberBlock kHookCancelledMatchArgs{&class_identity<"re_zizavezozi.models", "HookCancelled">, kMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kHookCancelledMatchArgs);

constexpr ClassRecord kHookAdditionalContext{"re_zizavezozi.models", "HookAdditionalContext", {}, &class_identity<"re_zizavezozi.models", "HookAdditionalContext">, false};
RZ_STUB_REGISTER(kHookAdditionalContext);
constexpr MemberRecord kHookAdditionalContextProperties[] = {
    {"hook_name", &result<Opt<Str>>},
    {"hook_event", &result<Opt<Str>>},
    {"tool_use_id", &written<"re_zizavezozi.ids.ToolUseId | None", "re_zizavezozi.ids">},
    {"content", &written<"tuple[str, ...]">},
};
constexpr MemberBlock kHookAdditionalContextMembers{&class_identity<"re_zizavezozi.models", "HookAdditionalContext">, {}, kHookAdditionalContextProperties, {}, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kHookAdditionalContextMembers);
constexpr MemberBlock kHookAdditionalContextMatchArgs{&class_identity<"re_zizavezozi.models", "HookAdditionalContext">, kMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kHookAdditionalContextMatchArgs);

constexpr ClassRecord kTranscript{"re_zizavezozi.models", "Transcript", {}, &class_identity<"re_zizavezozi.models", "Transcript">, false};
RZ_STUB_REGISTER(kTranscript);
constexpr MemberRecord kTranscriptProperties[] = {
    {"path", &result<Opt<Path>>},
    {"mtime", &result<Float>},
    {"provider", &written<"typing.Literal[\"torvane\", \"codex\"]", "typing">},
    {"events", &result<Cls<"re_zizavezozi.models", "EventList">>},
};
constexpr MemberBlock kTranscriptMembers{&class_identity<"re_zizavezozi.models", "Transcript">, {}, kTranscriptProperties, {}, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kTranscriptMembers);

constexpr ClassRecord kEventList{"re_zizavezozi.models", "EventList", {}, &class_identity<"re_zizavezozi.models", "EventList">, false};
RZ_STUB_REGISTER(kEventList);
constexpr ParameterRecord kEventListMethod1Params[] = {
    {"index", &param<Any>},
};
constexpr ParameterRecord kEventListMethod3Params[] = {
    {"value", &written<"re_zizavezozi.models.TranscriptEvent", "re_zizavezozi.models">},
    {"start", &param<Int>, &default_signed<0>, &default_type_module<Int>},
    {"stop", &param<Opt<Int>>, &default_none, &default_type_module<Opt<Int>>},
};
constexpr ParameterRecord kEventListMethod4Params[] = {
    {"value", &written<"re_zizavezozi.models.TranscriptEvent", "re_zizavezozi.models">},
};
constexpr ParameterRecord kEventListMethod6Params[] = {
    {"other", &param<Any>},
};
constexpr MethodRecord kEventListMethods[] = {
    {"__len__", {}, &result<Int>, MethodKind::Instance},
    {"__getitem__", kEventListMethod1Params, &result<Any>, MethodKind::Instance},
    {"__reversed__", {}, &written<"collections.abc.Iterator[re_zizavezozi.models.TranscriptEvent]", "collections.abc", "re_zizavezozi.models">, MethodKind::Instance},
    // Iteration runs on __getitem__ at run time, a protocol type checkers do not follow.
    {"__iter__", {}, &written<"collections.abc.Iterator[re_zizavezozi.models.TranscriptEvent]", "collections.abc", "re_zizavezozi.models">, MethodKind::Instance},
    {"index", kEventListMethod3Params, &result<Int>, MethodKind::Instance},
    {"count", kEventListMethod4Params, &result<Int>, MethodKind::Instance},
    {"copy", {}, &written<"list[re_zizavezozi.models.TranscriptEvent]", "re_zizavezozi.models">, MethodKind::Instance},
    {"__eq__", kEventListMethod6Params, &result<Any>, MethodKind::Instance},
};
constexpr MemberBlock kEventListMembers{&class_identity<"re_zizavezozi.models", "EventList">, {}, {}, {}, kEventListMethods, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kEventListMembers);

constexpr ClassRecord kEntryMeta{"re_zizavezozi.models", "EntryMeta", {}, &class_identity<"re_zizavezozi.models", "EntryMeta">, false};
RZ_STUB_REGISTER(kEntryMeta);
constexpr MemberRecord kEntryMetaProperties[] = {
    {"uuid", &written<"re_zizavezozi.ids.EventUuid", "re_zizavezozi.ids">},
    {"parent_uuid", &written<"re_zizavezozi.ids.EventUuid | None", "re_zizavezozi.ids">},
    {"session_id", &written<"re_zizavezozi.ids.SessionId", "re_zizavezozi.ids">},
    {"timestamp", &result<Timestamp>},
    {"cwd", &result<Opt<Str>>},
    {"git_branch", &result<Opt<Str>>},
    {"tc_version", &written<"re_zizavezozi.models.TcVersion | None", "re_zizavezozi.models">},
    {"is_sidechain", &result<Bool>},
    {"is_meta", &result<Bool>},
    {"entrypoint", &result<Opt<Str>>},
    {"is_compact_summary", &result<Bool>},
    {"is_visible_in_transcript_only", &result<Bool>},
    {"user_type", &result<Opt<Str>>},
    {"slug", &result<Opt<Str>>},
};
constexpr MemberBlock kEntryMetaMembers{&class_identity<"re_zizavezozi.models", "EntryMeta">, {}, kEntryMetaProperties, {}, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kEntryMetaMembers);
constexpr MemberBlock kEntryMetaMatchArgs{&class_identity<"re_zizavezozi.models", "EntryMeta">, kMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kEntryMetaMatchArgs);

constexpr ClassRecord kAttribution{"re_zizavezozi.models", "Attribution", {}, &class_identity<"re_zizavezozi.models", "Attribution">, false};
RZ_STUB_REGISTER(kAttribution);
constexpr MemberRecord kAttributionProperties[] = {
    {"plugin", &result<Opt<Str>>},
    {"skill", &result<Opt<Str>>},
    {"mcp_server", &result<Opt<Str>>},
    {"mcp_tool", &result<Opt<Str>>},
};
constexpr MemberBlock kAttributionMembers{&class_identity<"re_zizavezozi.models", "Attribution">, {}, kAttributionProperties, {}, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kAttributionMembers);
constexpr MemberBlock kAttributionMatchArgs{&class_identity<"re_zizavezozi.models", "Attribution">, kMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kAttributionMatchArgs);

constexpr ClassRecord kServerToolUse{"re_zizavezozi.models", "ServerToolUse", {}, &class_identity<"re_zizavezozi.models", "ServerToolUse">, false};
RZ_STUB_REGISTER(kServerToolUse);
constexpr MemberRecord kServerToolUseProperties[] = {
    {"web_search_requests", &result<Int>},
    {"web_fetch_requests", &result<Int>},
};
constexpr MemberBlock kServerToolUseMembers{&class_identity<"re_zizavezozi.models", "ServerToolUse">, {}, kServerToolUseProperties, {}, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kServerToolUseMembers);
constexpr MemberBlock kServerToolUseMatchArgs{&class_identity<"re_zizavezozi.models", "ServerToolUse">, kMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kServerToolUseMatchArgs);

constexpr ClassRecord kUsage{"re_zizavezozi.models", "Usage", {}, &class_identity<"re_zizavezozi.models", "Usage">, false};
RZ_STUB_REGISTER(kUsage);
constexpr MemberRecord kUsageProperties[] = {
    {"input_tokens", &result<Int>},
    {"output_tokens", &result<Int>},
    {"cache_read_input_tokens", &result<Int>},
    {"cache_creation_input_tokens", &result<Int>},
    {"cache_creation", &result<Opt<Cls<"re_zizavezozi.models", "CacheCreation">>>},
    {"service_tier", &result<Opt<Str>>},
    {"inference_geo", &result<Opt<Str>>},
    {"server_tool_use", &result<Opt<Cls<"re_zizavezozi.models", "ServerToolUse">>>},
};
constexpr MemberBlock kUsageMembers{&class_identity<"re_zizavezozi.models", "Usage">, {}, kUsageProperties, {}, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kUsageMembers);
constexpr MemberBlock kUsageMatchArgs{&class_identity<"re_zizavezozi.models", "Usage">, kMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kUsageMatchArgs);

constexpr ClassRecord kApiError{"re_zizavezozi.models", "ApiError", {}, &class_identity<"re_zizavezozi.models", "ApiError">, false};
RZ_STUB_REGISTER(kApiError);
constexpr MemberRecord kApiErrorProperties[] = {
    {"error", &result<Opt<Str>>},
    {"status", &result<Opt<Int>>},
    {"details", &result<Opt<Str>>},
};
constexpr MemberBlock kApiErrorMembers{&class_identity<"re_zizavezozi.models", "ApiError">, {}, kApiErrorProperties, {}, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kApiErrorMembers);
constexpr MemberBlock kApiErrorMatchArgs{&class_identity<"re_zizavezozi.models", "ApiError">, kMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kApiErrorMatchArgs);

constexpr ClassRecord kQuestion{"re_zizavezozi.models", "Question", {}, &class_identity<"re_zizavezozi.models", "Question">, false};
RZ_STUB_REGISTER(kQuestion);
constexpr MemberRecord kQuestionProperties[] = {
    {"question", &result<Str>},
    {"header", &result<Opt<Str>>},
    {"multi_select", &result<Bool>},
    {"labels", &written<"tuple[str, ...]">},
};
constexpr ParameterRecord kQuestionMethod0Params[] = {
    {"question", &param<Str>},
    {"header", &param<Opt<Str>>},
    {"multi_select", &param<Bool>},
    {"labels", &param<Vec<Str>>},
};
constexpr MethodRecord kQuestionMethods[] = {
    {"__new__", kQuestionMethod0Params, &result<Cls<"re_zizavezozi.models", "Question">>, MethodKind::Constructor},
};
constexpr MemberBlock kQuestionMembers{&class_identity<"re_zizavezozi.models", "Question">, {}, kQuestionProperties, {}, kQuestionMethods, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kQuestionMembers);
constexpr MemberBlock kQuestionMatchArgs{&class_identity<"re_zizavezozi.models", "Question">, kMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kQuestionMatchArgs);

constexpr ClassRecord kCacheCreation{"re_zizavezozi.models", "CacheCreation", {}, &class_identity<"re_zizavezozi.models", "CacheCreation">, false};
RZ_STUB_REGISTER(kCacheCreation);
constexpr MemberRecord kCacheCreationProperties[] = {
    {"ephemeral_5m_input_tokens", &result<Int>},
    {"ephemeral_1h_input_tokens", &result<Int>},
};
constexpr MemberBlock kCacheCreationMembers{&class_identity<"re_zizavezozi.models", "CacheCreation">, {}, kCacheCreationProperties, {}, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kCacheCreationMembers);
constexpr MemberBlock kCacheCreationMatchArgs{&class_identity<"re_zizavezozi.models", "CacheCreation">, kMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kCacheCreationMatchArgs);

constexpr ClassRecord kModelUsage{"re_zizavezozi.models", "ModelUsage", {}, &class_identity<"re_zizavezozi.models", "ModelUsage">, false};
RZ_STUB_REGISTER(kModelUsage);
constexpr MemberRecord kModelUsageProperties[] = {
    {"input_tokens", &result<Int>},
    {"output_tokens", &result<Int>},
    {"cache_read_input_tokens", &result<Int>},
    {"cache_creation_input_tokens", &result<Int>},
    {"web_search_requests", &result<Int>},
    {"cost_usd", &result<Float>},
    {"context_window", &result<Int>},
    {"max_output_tokens", &result<Int>},
};
constexpr MemberBlock kModelUsageMembers{&class_identity<"re_zizavezozi.models", "ModelUsage">, {}, kModelUsageProperties, {}, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kModelUsageMembers);
constexpr MemberBlock kModelUsageMatchArgs{&class_identity<"re_zizavezozi.models", "ModelUsage">, kMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kModelUsageMatchArgs);

constexpr ClassRecord kMcpServer{"re_zizavezozi.models", "McpServer", {}, &class_identity<"re_zizavezozi.models", "McpServer">, false};
RZ_STUB_REGISTER(kMcpServer);
constexpr MemberRecord kMcpServerProperties[] = {
    {"name", &result<Str>},
    {"status", &result<Str>},
};
constexpr MemberBlock kMcpServerMembers{&class_identity<"re_zizavezozi.models", "McpServer">, {}, kMcpServerProperties, {}, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kMcpServerMembers);
constexpr MemberBlock kMcpServerMatchArgs{&class_identity<"re_zizavezozi.models", "McpServer">, kMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kMcpServerMatchArgs);

constexpr ClassRecord kPrintResult{"re_zizavezozi.models", "PrintResult", {}, &class_identity<"re_zizavezozi.models", "PrintResult">, false};
RZ_STUB_REGISTER(kPrintResult);
constexpr MemberRecord kPrintResultProperties[] = {
    {"total_cost_usd", &result<Float>},
    {"model_usage", &written<"collections.abc.Mapping[str, re_zizavezozi.models.ModelUsage]", "collections.abc", "re_zizavezozi.models">},
    {"usage", &result<Cls<"re_zizavezozi.models", "Usage">>},
    {"structured_output", &written<"collections.abc.Mapping[str, typing.Any] | None", "collections.abc", "typing">},
    {"num_turns", &result<Int>},
    {"is_error", &result<Bool>},
    {"result", &result<Opt<Str>>},
    {"session_id", &written<"re_zizavezozi.ids.SessionId", "re_zizavezozi.ids">},
    {"fast_mode_state", &result<Opt<Str>>},
    {"stop_reason", &result<Opt<Str>>},
    {"permission_denials", &written<"tuple[collections.abc.Mapping[str, typing.Any], ...]", "collections.abc", "typing">},
    {"init", &result<Opt<Cls<"re_zizavezozi.models", "InitInfo">>>},
    {"messages", &written<"tuple[re_zizavezozi.models.PrintMessage, ...]", "re_zizavezozi.models">},
};
constexpr MemberBlock kPrintResultMembers{&class_identity<"re_zizavezozi.models", "PrintResult">, {}, kPrintResultProperties, {}, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kPrintResultMembers);
constexpr MemberBlock kPrintResultMatchArgs{&class_identity<"re_zizavezozi.models", "PrintResult">, kMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kPrintResultMatchArgs);

constexpr ClassRecord kPlugin{"re_zizavezozi.models", "Plugin", {}, &class_identity<"re_zizavezozi.models", "Plugin">, false};
RZ_STUB_REGISTER(kPlugin);
constexpr MemberRecord kPluginProperties[] = {
    {"name", &result<Str>},
    {"path", &result<Str>},
    {"source", &result<Str>},
};
constexpr MemberBlock kPluginMembers{&class_identity<"re_zizavezozi.models", "Plugin">, {}, kPluginProperties, {}, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kPluginMembers);
constexpr MemberBlock kPluginMatchArgs{&class_identity<"re_zizavezozi.models", "Plugin">, kMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kPluginMatchArgs);

constexpr ClassRecord kInitInfo{"re_zizavezozi.models", "InitInfo", {}, &class_identity<"re_zizavezozi.models", "InitInfo">, false};
RZ_STUB_REGISTER(kInitInfo);
constexpr MemberRecord kInitInfoProperties[] = {
    {"mcp_servers", &written<"tuple[re_zizavezozi.models.McpServer, ...]", "re_zizavezozi.models">},
    {"plugins", &written<"tuple[re_zizavezozi.models.Plugin, ...]", "re_zizavezozi.models">},
    {"tools", &written<"tuple[str, ...]">},
    {"skills", &written<"tuple[str, ...]">},
};
constexpr MemberBlock kInitInfoMembers{&class_identity<"re_zizavezozi.models", "InitInfo">, {}, kInitInfoProperties, {}, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kInitInfoMembers);
constexpr MemberBlock kInitInfoMatchArgs{&class_identity<"re_zizavezozi.models", "InitInfo">, kMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kInitInfoMatchArgs);

constexpr ClassRecord kPrintMessage{"re_zizavezozi.models", "PrintMessage", {}, &class_identity<"re_zizavezozi.models", "PrintMessage">, false};
RZ_STUB_REGISTER(kPrintMessage);
constexpr MemberRecord kPrintMessageProperties[] = {
    {"role", &written<"typing.Literal[\"user\", \"assistant\"]", "typing">},
    {"model", &result<Opt<Str>>},
    {"text", &result<Str>},
    {"blocks", &written<"tuple[re_zizavezozi.models.ContentBlock, ...]", "re_zizavezozi.models">},
    {"uuid", &written<"re_zizavezozi.ids.EventUuid | None", "re_zizavezozi.ids">},
    {"session_id", &written<"re_zizavezozi.ids.SessionId", "re_zizavezozi.ids">},
    {"id", &result<Opt<Str>>},
    {"usage", &result<Opt<Cls<"re_zizavezozi.models", "Usage">>>},
};
constexpr MemberBlock kPrintMessageMembers{&class_identity<"re_zizavezozi.models", "PrintMessage">, {}, kPrintMessageProperties, {}, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kPrintMessageMembers);
constexpr MemberBlock kPrintMessageMatchArgs{&class_identity<"re_zizavezozi.models", "PrintMessage">, kMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kPrintMessageMatchArgs);

constexpr ClassRecord kTextBlock{"re_zizavezozi.models", "TextBlock", {}, &class_identity<"re_zizavezozi.models", "TextBlock">, false};
RZ_STUB_REGISTER(kTextBlock);
constexpr MemberRecord kTextBlockProperties[] = {
    {"text", &result<Str>},
};
constexpr MemberBlock kTextBlockMembers{&class_identity<"re_zizavezozi.models", "TextBlock">, {}, kTextBlockProperties, {}, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kTextBlockMembers);
constexpr MemberBlock kTextBlockMatchArgs{&class_identity<"re_zizavezozi.models", "TextBlock">, kMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kTextBlockMatchArgs);

constexpr ClassRecord kThinkingBlock{"re_zizavezozi.models", "ThinkingBlock", {}, &class_identity<"re_zizavezozi.models", "ThinkingBlock">, false};
RZ_STUB_REGISTER(kThinkingBlock);
constexpr MemberRecord kThinkingBlockProperties[] = {
    {"thinking", &result<Str>},
};
constexpr MemberBlock kThinkingBlockMembers{&class_identity<"re_zizavezozi.models", "ThinkingBlock">, {}, kThinkingBlockProperties, {}, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kThinkingBlockMembers);
constexpr MemberBlock kThinkingBlockMatchArgs{&class_identity<"re_zizavezozi.models", "ThinkingBlock">, kMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kThinkingBlockMatchArgs);

constexpr ClassRecord kToolResultBlock{"re_zizavezozi.models", "ToolResultBlock", {}, &class_identity<"re_zizavezozi.models", "ToolResultBlock">, false};
RZ_STUB_REGISTER(kToolResultBlock);
constexpr MemberRecord kToolResultBlockProperties[] = {
    {"tool_use_id", &written<"re_zizavezozi.ids.ToolUseId", "re_zizavezozi.ids">},
    {"content", &result<Str>},
    {"is_error", &result<Bool>},
    {"is_async", &result<Bool>},
    {"tool_use_result", &written<"collections.abc.Mapping[str, typing.Any] | str | None", "collections.abc", "typing">},
    {"denial_kind", &result<Opt<Str>>},
};
constexpr MethodRecord kToolResultBlockMethods[] = {
    {"__hash__", {}, &result<Int>, MethodKind::Instance},
};
constexpr MemberBlock kToolResultBlockMembers{&class_identity<"re_zizavezozi.models", "ToolResultBlock">, {}, kToolResultBlockProperties, {}, kToolResultBlockMethods, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kToolResultBlockMembers);
constexpr MemberBlock kToolResultBlockMatchArgs{&class_identity<"re_zizavezozi.models", "ToolResultBlock">, kMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kToolResultBlockMatchArgs);

constexpr ClassRecord kFallbackBlock{"re_zizavezozi.models", "FallbackBlock", {}, &class_identity<"re_zizavezozi.models", "FallbackBlock">, false};
RZ_STUB_REGISTER(kFallbackBlock);
constexpr MemberRecord kFallbackBlockProperties[] = {
    {"from_model", &result<Str>},
    {"to_model", &result<Str>},
};
constexpr MemberBlock kFallbackBlockMembers{&class_identity<"re_zizavezozi.models", "FallbackBlock">, {}, kFallbackBlockProperties, {}, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kFallbackBlockMembers);
constexpr MemberBlock kFallbackBlockMatchArgs{&class_identity<"re_zizavezozi.models", "FallbackBlock">, kMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kFallbackBlockMatchArgs);

constexpr ClassRecord kOtherBlock{"re_zizavezozi.models", "OtherBlock", {}, &class_identity<"re_zizavezozi.models", "OtherBlock">, false};
RZ_STUB_REGISTER(kOtherBlock);
constexpr MemberRecord kOtherBlockProperties[] = {
    {"type", &result<Str>},
    {"raw", &written<"collections.abc.Mapping[str, typing.Any]", "collections.abc", "typing">},
};
constexpr ParameterRecord kOtherBlockMethod1Params[] = {
    {"other", &param<Any>},
};
constexpr MethodRecord kOtherBlockMethods[] = {
    {"__repr__", {}, &result<Str>, MethodKind::Instance},
    {"__eq__", kOtherBlockMethod1Params, &result<Any>, MethodKind::Instance},
    {"__hash__", {}, &result<Int>, MethodKind::Instance},
};
constexpr MemberBlock kOtherBlockMembers{&class_identity<"re_zizavezozi.models", "OtherBlock">, {}, kOtherBlockProperties, {}, kOtherBlockMethods, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kOtherBlockMembers);
constexpr MemberBlock kOtherBlockMatchArgs{&class_identity<"re_zizavezozi.models", "OtherBlock">, kMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kOtherBlockMatchArgs);

constexpr ClassRecord kToolUseBlock{"re_zizavezozi.models", "ToolUseBlock", {}, &class_identity<"re_zizavezozi.models", "ToolUseBlock">, false};
RZ_STUB_REGISTER(kToolUseBlock);
constexpr MemberRecord kToolUseBlockProperties[] = {
    {"id", &written<"re_zizavezozi.ids.ToolUseId", "re_zizavezozi.ids">},
    {"name", &result<Str>},
    {"input", &written<"collections.abc.Mapping[str, typing.Any]", "collections.abc", "typing">},
    {"call", &written<"re_zizavezozi.tools.ToolCall", "re_zizavezozi.tools">},
    {"digest", &written<"re_zizavezozi.ids.ToolDigest", "re_zizavezozi.ids">},
    {"file_path", &result<Opt<Str>>},
    {"questions", &written<"tuple[re_zizavezozi.models.Question, ...] | None", "re_zizavezozi.models">},
};
constexpr MethodRecord kToolUseBlockMethods[] = {
    {"__hash__", {}, &result<Int>, MethodKind::Instance},
};
constexpr MemberBlock kToolUseBlockMembers{&class_identity<"re_zizavezozi.models", "ToolUseBlock">, {}, kToolUseBlockProperties, {}, kToolUseBlockMethods, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kToolUseBlockMembers);
constexpr MemberBlock kToolUseBlockMatchArgs{&class_identity<"re_zizavezozi.models", "ToolUseBlock">, kMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kToolUseBlockMatchArgs);

constexpr ClassRecord kUserEvent{"re_zizavezozi.models", "UserEvent", {}, &class_identity<"re_zizavezozi.models", "UserEvent">, false};
RZ_STUB_REGISTER(kUserEvent);
constexpr MemberRecord kUserEventProperties[] = {
    {"meta", &result<Cls<"re_zizavezozi.models", "EntryMeta">>},
    {"text", &result<Str>},
    {"blocks", &written<"tuple[re_zizavezozi.models.ContentBlock, ...]", "re_zizavezozi.models">},
    {"interrupted", &result<Bool>},
    {"is_agent_injected", &result<Bool>},
    {"prompt_id", &result<Opt<Str>>},
    {"prompt_source", &result<Opt<Str>>},
    {"queue_priority", &result<Opt<Str>>},
    {"image_paste_ids", &written<"tuple[int, ...] | None">},
    {"source_tool_use_id", &written<"re_zizavezozi.ids.ToolUseId | None", "re_zizavezozi.ids">},
    {"source_tool_assistant_uuid", &written<"re_zizavezozi.ids.EventUuid | None", "re_zizavezozi.ids">},
    {"mcp_meta", &written<"collections.abc.Mapping[str, typing.Any] | None", "collections.abc", "typing">},
    {"permission_mode", &result<Opt<Str>>},
    {"interrupted_message_id", &result<Opt<Str>>},
};
constexpr MethodRecord kUserEventMethods[] = {
    {"__hash__", {}, &result<Int>, MethodKind::Instance},
};
constexpr MemberBlock kUserEventMembers{&class_identity<"re_zizavezozi.models", "UserEvent">, {}, kUserEventProperties, {}, kUserEventMethods, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kUserEventMembers);
constexpr MemberBlock kUserEventMatchArgs{&class_identity<"re_zizavezozi.models", "UserEvent">, kMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kUserEventMatchArgs);

constexpr ClassRecord kAssistantEvent{"re_zizavezozi.models", "AssistantEvent", {}, &class_identity<"re_zizavezozi.models", "AssistantEvent">, false};
RZ_STUB_REGISTER(kAssistantEvent);
constexpr MemberRecord kAssistantEventProperties[] = {
    {"meta", &result<Cls<"re_zizavezozi.models", "EntryMeta">>},
    {"model", &result<Str>},
    {"text", &result<Str>},
    {"blocks", &written<"tuple[re_zizavezozi.models.ContentBlock, ...]", "re_zizavezozi.models">},
    {"stop_reason", &result<Opt<Str>>},
    {"usage", &result<Opt<Cls<"re_zizavezozi.models", "Usage">>>},
    {"request_id", &result<Opt<Str>>},
    {"forked_from", &result<Opt<Str>>},
    {"attribution", &result<Opt<Cls<"re_zizavezozi.models", "Attribution">>>},
    {"api_error", &result<Opt<Cls<"re_zizavezozi.models", "ApiError">>>},
};
constexpr MethodRecord kAssistantEventMethods[] = {
    {"__hash__", {}, &result<Int>, MethodKind::Instance},
};
constexpr MemberBlock kAssistantEventMembers{&class_identity<"re_zizavezozi.models", "AssistantEvent">, {}, kAssistantEventProperties, {}, kAssistantEventMethods, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kAssistantEventMembers);
constexpr MemberBlock kAssistantEventMatchArgs{&class_identity<"re_zizavezozi.models", "AssistantEvent">, kMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kAssistantEventMatchArgs);

constexpr ClassRecord kSystemEvent{"re_zizavezozi.models", "SystemEvent", {}, &class_identity<"re_zizavezozi.models", "SystemEvent">, false};
RZ_STUB_REGISTER(kSystemEvent);
constexpr MemberRecord kSystemEventProperties[] = {
    {"meta", &result<Cls<"re_zizavezozi.models", "EntryMeta">>},
    {"subtype", &result<Str>},
    {"content", &result<Opt<Str>>},
    {"level", &result<Opt<Str>>},
    {"detail", &written<"re_zizavezozi.models.SystemDetail", "re_zizavezozi.models">},
};
constexpr MethodRecord kSystemEventMethods[] = {
    {"__hash__", {}, &result<Int>, MethodKind::Instance},
};
constexpr MemberBlock kSystemEventMembers{&class_identity<"re_zizavezozi.models", "SystemEvent">, {}, kSystemEventProperties, {}, kSystemEventMethods, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kSystemEventMembers);
constexpr MemberBlock kSystemEventMatchArgs{&class_identity<"re_zizavezozi.models", "SystemEvent">, kMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kSystemEventMatchArgs);

constexpr ClassRecord kModeEvent{"re_zizavezozi.models", "ModeEvent", {}, &class_identity<"re_zizavezozi.models", "ModeEvent">, false};
RZ_STUB_REGISTER(kModeEvent);
constexpr MemberRecord kModeEventProperties[] = {
    {"session_id", &written<"re_zizavezozi.ids.SessionId", "re_zizavezozi.ids">},
    {"channel", &written<"typing.Literal[\"mode\", \"permission-mode\"]", "typing">},
    {"value", &result<Str>},
};
constexpr MemberBlock kModeEventMembers{&class_identity<"re_zizavezozi.models", "ModeEvent">, {}, kModeEventProperties, {}, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kModeEventMembers);
constexpr MemberBlock kModeEventMatchArgs{&class_identity<"re_zizavezozi.models", "ModeEvent">, kMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kModeEventMatchArgs);

constexpr ClassRecord kOtherEvent{"re_zizavezozi.models", "OtherEvent", {}, &class_identity<"re_zizavezozi.models", "OtherEvent">, false};
RZ_STUB_REGISTER(kOtherEvent);
constexpr MemberRecord kOtherEventProperties[] = {
    {"type", &result<Str>},
    {"raw", &written<"collections.abc.Mapping[str, typing.Any]", "collections.abc", "typing">},
};
constexpr ParameterRecord kOtherEventMethod1Params[] = {
    {"other", &param<Any>},
};
constexpr MethodRecord kOtherEventMethods[] = {
    {"__repr__", {}, &result<Str>, MethodKind::Instance},
    {"__eq__", kOtherEventMethod1Params, &result<Any>, MethodKind::Instance},
    {"__hash__", {}, &result<Int>, MethodKind::Instance},
};
constexpr MemberBlock kOtherEventMembers{&class_identity<"re_zizavezozi.models", "OtherEvent">, {}, kOtherEventProperties, {}, kOtherEventMethods, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kOtherEventMembers);
constexpr MemberBlock kOtherEventMatchArgs{&class_identity<"re_zizavezozi.models", "OtherEvent">, kMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kOtherEventMatchArgs);

constexpr ClassRecord kAttachmentEvent{"re_zizavezozi.models", "AttachmentEvent", {}, &class_identity<"re_zizavezozi.models", "AttachmentEvent">, false};
RZ_STUB_REGISTER(kAttachmentEvent);
constexpr MemberRecord kAttachmentEventProperties[] = {
    {"meta", &result<Cls<"re_zizavezozi.models", "EntryMeta">>},
    {"attachment_type", &result<Str>},
    {"detail", &written<"re_zizavezozi.models.AttachmentDetail", "re_zizavezozi.models">},
};
constexpr MethodRecord kAttachmentEventMethods[] = {
    {"__hash__", {}, &result<Int>, MethodKind::Instance},
};
constexpr MemberBlock kAttachmentEventMembers{&class_identity<"re_zizavezozi.models", "AttachmentEvent">, {}, kAttachmentEventProperties, {}, kAttachmentEventMethods, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kAttachmentEventMembers);
constexpr MemberBlock kAttachmentEventMatchArgs{&class_identity<"re_zizavezozi.models", "AttachmentEvent">, kMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kAttachmentEventMatchArgs);

constexpr ClassRecord kStopHookSummary{"re_zizavezozi.models", "StopHookSummary", {}, &class_identity<"re_zizavezozi.models", "StopHookSummary">, false};
RZ_STUB_REGISTER(kStopHookSummary);
constexpr MemberRecord kStopHookSummaryProperties[] = {
    {"hook_count", &result<Opt<Int>>},
    {"hook_infos", &written<"tuple[re_zizavezozi.models.HookInfo, ...]", "re_zizavezozi.models">},
    {"hook_errors", &written<"tuple[str, ...]">},
    {"hook_additional_context", &written<"tuple[str, ...]">},
    {"prevented_continuation", &result<Bool>},
    {"stop_reason", &result<Opt<Str>>},
    {"has_output", &result<Bool>},
    {"tool_use_id", &written<"re_zizavezozi.ids.ToolUseId | None", "re_zizavezozi.ids">},
};
constexpr MemberBlock kStopHookSummaryMembers{&class_identity<"re_zizavezozi.models", "StopHookSummary">, {}, kStopHookSummaryProperties, {}, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kStopHookSummaryMembers);
constexpr MemberBlock kStopHookSummaryMatchArgs{&class_identity<"re_zizavezozi.models", "StopHookSummary">, kMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kStopHookSummaryMatchArgs);

constexpr ClassRecord kHookInfo{"re_zizavezozi.models", "HookInfo", {}, &class_identity<"re_zizavezozi.models", "HookInfo">, false};
RZ_STUB_REGISTER(kHookInfo);
constexpr MemberRecord kHookInfoProperties[] = {
    {"command", &result<Str>},
    {"duration_ms", &result<Opt<Int>>},
};
constexpr MemberBlock kHookInfoMembers{&class_identity<"re_zizavezozi.models", "HookInfo">, {}, kHookInfoProperties, {}, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kHookInfoMembers);
constexpr MemberBlock kHookInfoMatchArgs{&class_identity<"re_zizavezozi.models", "HookInfo">, kMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kHookInfoMatchArgs);

constexpr ClassRecord kTurnDuration{"re_zizavezozi.models", "TurnDuration", {}, &class_identity<"re_zizavezozi.models", "TurnDuration">, false};
RZ_STUB_REGISTER(kTurnDuration);
constexpr MemberRecord kTurnDurationProperties[] = {
    {"duration_ms", &result<Opt<Int>>},
    {"message_count", &result<Opt<Int>>},
    {"pending_workflow_count", &result<Opt<Int>>},
    {"pending_background_agent_count", &result<Opt<Int>>},
};
constexpr MemberBlock kTurnDurationMembers{&class_identity<"re_zizavezozi.models", "TurnDuration">, {}, kTurnDurationProperties, {}, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kTurnDurationMembers);
constexpr MemberBlock kTurnDurationMatchArgs{&class_identity<"re_zizavezozi.models", "TurnDuration">, kMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kTurnDurationMatchArgs);

constexpr ClassRecord kModelRefusalFallback{"re_zizavezozi.models", "ModelRefusalFallback", {}, &class_identity<"re_zizavezozi.models", "ModelRefusalFallback">, false};
RZ_STUB_REGISTER(kModelRefusalFallback);
constexpr MemberRecord kModelRefusalFallbackProperties[] = {
    {"api_refusal_category", &result<Opt<Str>>},
    {"api_refusal_explanation", &result<Opt<Str>>},
    {"trigger", &result<Opt<Str>>},
    {"direction", &result<Opt<Str>>},
    {"original_model", &result<Opt<Str>>},
    {"fallback_model", &result<Opt<Str>>},
    {"retracted_message_uuids", &written<"tuple[re_zizavezozi.ids.EventUuid, ...]", "re_zizavezozi.ids">},
    {"refused_user_message_uuid", &written<"re_zizavezozi.ids.EventUuid | None", "re_zizavezozi.ids">},
};
constexpr MemberBlock kModelRefusalFallbackMembers{&class_identity<"re_zizavezozi.models", "ModelRefusalFallback">, {}, kModelRefusalFallbackProperties, {}, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kModelRefusalFallbackMembers);
constexpr MemberBlock kModelRefusalFallbackMatchArgs{&class_identity<"re_zizavezozi.models", "ModelRefusalFallback">, kMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kModelRefusalFallbackMatchArgs);

constexpr ClassRecord kOtherSystemDetail{"re_zizavezozi.models", "OtherSystemDetail", {}, &class_identity<"re_zizavezozi.models", "OtherSystemDetail">, false};
RZ_STUB_REGISTER(kOtherSystemDetail);
constexpr MemberRecord kOtherSystemDetailProperties[] = {
    {"raw", &written<"collections.abc.Mapping[str, typing.Any]", "collections.abc", "typing">},
};
constexpr MemberBlock kOtherSystemDetailMembers{&class_identity<"re_zizavezozi.models", "OtherSystemDetail">, {}, kOtherSystemDetailProperties, {}, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kOtherSystemDetailMembers);
constexpr MemberBlock kOtherSystemDetailMatchArgs{&class_identity<"re_zizavezozi.models", "OtherSystemDetail">, kMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kOtherSystemDetailMatchArgs);

constexpr ClassRecord kPreservedSegment{"re_zizavezozi.models", "PreservedSegment", {}, &class_identity<"re_zizavezozi.models", "PreservedSegment">, false};
RZ_STUB_REGISTER(kPreservedSegment);
constexpr MemberRecord kPreservedSegmentProperties[] = {
    {"head_uuid", &written<"re_zizavezozi.ids.EventUuid | None", "re_zizavezozi.ids">},
    {"anchor_uuid", &written<"re_zizavezozi.ids.EventUuid | None", "re_zizavezozi.ids">},
    {"tail_uuid", &written<"re_zizavezozi.ids.EventUuid | None", "re_zizavezozi.ids">},
};
constexpr MemberBlock kPreservedSegmentMembers{&class_identity<"re_zizavezozi.models", "PreservedSegment">, {}, kPreservedSegmentProperties, {}, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kPreservedSegmentMembers);
constexpr MemberBlock kPreservedSegmentMatchArgs{&class_identity<"re_zizavezozi.models", "PreservedSegment">, kMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kPreservedSegmentMatchArgs);

constexpr ClassRecord kPreservedMessages{"re_zizavezozi.models", "PreservedMessages", {}, &class_identity<"re_zizavezozi.models", "PreservedMessages">, false};
RZ_STUB_REGISTER(kPreservedMessages);
constexpr MemberRecord kPreservedMessagesProperties[] = {
    {"anchor_uuid", &written<"re_zizavezozi.ids.EventUuid | None", "re_zizavezozi.ids">},
    {"uuids", &written<"tuple[re_zizavezozi.ids.EventUuid, ...]", "re_zizavezozi.ids">},
    {"all_uuids", &written<"tuple[re_zizavezozi.ids.EventUuid, ...]", "re_zizavezozi.ids">},
};
constexpr MemberBlock kPreservedMessagesMembers{&class_identity<"re_zizavezozi.models", "PreservedMessages">, {}, kPreservedMessagesProperties, {}, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kPreservedMessagesMembers);
constexpr MemberBlock kPreservedMessagesMatchArgs{&class_identity<"re_zizavezozi.models", "PreservedMessages">, kMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kPreservedMessagesMatchArgs);

constexpr ClassRecord kCompactBoundary{"re_zizavezozi.models", "CompactBoundary", {}, &class_identity<"re_zizavezozi.models", "CompactBoundary">, false};
RZ_STUB_REGISTER(kCompactBoundary);
constexpr MemberRecord kCompactBoundaryProperties[] = {
    {"trigger", &result<Opt<Str>>},
    {"pre_tokens", &result<Opt<Int>>},
    {"post_tokens", &result<Opt<Int>>},
    {"duration_ms", &result<Opt<Int>>},
    {"cumulative_dropped_tokens", &result<Opt<Int>>},
    {"pre_compact_discovered_tools", &written<"tuple[str, ...]">},
    {"preserved_segment", &result<Opt<Cls<"re_zizavezozi.models", "PreservedSegment">>>},
    {"preserved_messages", &result<Opt<Cls<"re_zizavezozi.models", "PreservedMessages">>>},
    {"logical_parent_uuid", &written<"re_zizavezozi.ids.EventUuid | None", "re_zizavezozi.ids">},
    {"precomputed", &result<Opt<Bool>>},
};
constexpr MemberBlock kCompactBoundaryMembers{&class_identity<"re_zizavezozi.models", "CompactBoundary">, {}, kCompactBoundaryProperties, {}, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kCompactBoundaryMembers);
constexpr MemberBlock kCompactBoundaryMatchArgs{&class_identity<"re_zizavezozi.models", "CompactBoundary">, kMatchArgs, {}, {}, {}, {__FILE__, __LINE__}};
RZ_STUB_REGISTER(kCompactBoundaryMatchArgs);
}  // namespace
}  // namespace rz::py::stubs
