// The declarations of the snapshot classes' methods (see py/declare.hpp), which the
// binding of each class reads across the files that bind its methods.
#pragma once

#include "py/stubs/records.hpp"

namespace rz::py::stubs {

// How binding messages name the classes.
inline constexpr Lit kSnapshotStoreClass = "NativeSnapshotStore";
// This label is separate from the class name inside the result type of borrow, so renaming the
// class means changing both.
inline constexpr Lit kSnapshotScopeClass = "NativeSnapshotScope";

// SnapshotCancellation
inline constexpr MethodRecord kSnapshotCancellationNew{"__new__", {}, &result<Cls<"re_zizavezozi._native", "SnapshotCancellation">>, {}, MethodKind::Constructor};
// The same class is the declared type of each cancel parameter in this header.
inline constexpr MethodRecord kSnapshotCancellationCancel{"cancel", {}, &result<Nothing>, {}, MethodKind::Instance};

// NativeSnapshotStore
inline constexpr ParameterRecord kNativeSnapshotStoreNewParams[] = {
    {"config_json", &param<Str>},
};
// A record holds the Python name, the parameter array, the result type and the method kind, with
// {} where a method takes no parameters. Records are passed to bind_method as template arguments,
// as in prepare_classifier_call, so they must stay constant expressions.
inline constexpr MethodRecord kNativeSnapshotStoreNew{"__new__", kNativeSnapshotStoreNewParams, &result<Cls<"re_zizavezozi._native", "NativeSnapshotStore">>, {}, MethodKind::Constructor};
inline constexpr MethodRecord kNativeSnapshotStoreDefaultRegistryGeneration{"default_registry_generation", {}, &result<Str>, {}, MethodKind::Instance};
// The order of the entries is the positional order of the Python call, and their names are what
// keyword arguments go by. Neither entry has a default, so a caller must give both.
inline constexpr ParameterRecord kNativeSnapshotStoreRegisterToolRegistryParams[] = {
    {"specs_json", &param<Str>},
    {"context_json", &param<Str>},
};
inline constexpr MethodRecord kNativeSnapshotStoreRegisterToolRegistry{"register_tool_registry", kNativeSnapshotStoreRegisterToolRegistryParams, &result<Str>, {}, MethodKind::Instance};
inline constexpr MethodRecord kNativeSnapshotStoreOwnerEpoch{"owner_epoch", {}, &result<Str>, {}, MethodKind::Instance};
inline constexpr ParameterRecord kNativeSnapshotStoreRecordTransportParams[] = {
    {"bytes", &param<Int>},
};
inline constexpr MethodRecord kNativeSnapshotStoreRecordTransport{"record_transport", kNativeSnapshotStoreRecordTransportParams, &result<Nothing>, {}, MethodKind::Instance};
// The first three parameters of publish_projection repeat this order of request, context and
// token.
inline constexpr ParameterRecord kNativeSnapshotStoreRequestParams[] = {
    {"request_json", &param<Str>},
    {"context_json", &param<Str>},
    {"cancel", &param<Cls<"re_zizavezozi._native", "SnapshotCancellation">>},
};
inline constexpr MethodRecord kNativeSnapshotStoreRequest{"request", kNativeSnapshotStoreRequestParams, &result<Str>, {}, MethodKind::Instance};
// There is no cancel entry here, unlike in request, so a caller has no token to pass.
inline constexpr ParameterRecord kNativeSnapshotStoreDiscardResponseParams[] = {
    {"response_json", &param<Str>},
    {"context_json", &param<Str>},
};
inline constexpr MethodRecord kNativeSnapshotStoreDiscardResponse{"discard_response", kNativeSnapshotStoreDiscardResponseParams, &result<Nothing>, {}, MethodKind::Instance};
// publish_projection_call reads these by number, from 0 for request_json to 7 for work_json, with
// the list at 5. An entry added in the middle shifts the later ones, so the indices there must
// move with it. The list type says nothing of its items; the call itself requires each to be
// exactly a str.
inline constexpr ParameterRecord kNativeSnapshotStorePublishProjectionParams[] = {
    {"request_json", &param<Str>},
    {"context_json", &param<Str>},
    {"cancel", &param<Cls<"re_zizavezozi._native", "SnapshotCancellation">>},
    {"metadata_json", &param<Str>},
    {"field", &param<Str>},
    {"records_json", &param<Plain<"list">>},
    {"usage_json", &param<Str>},
    {"work_json", &param<Str>},
};
// Success is always a str, with no None case as in resume_projection.
inline constexpr MethodRecord kNativeSnapshotStorePublishProjection{"publish_projection", kNativeSnapshotStorePublishProjectionParams, &result<Plain<"str">>, {}, MethodKind::Instance};
// The type sets no length limit on the cursor; resume_projection_call compares it with
// kCursorBytes before it reads the context.
inline constexpr ParameterRecord kNativeSnapshotStoreResumeProjectionParams[] = {
    {"cursor", &param<Str>},
    {"context_json", &param<Str>},
    {"cancel", &param<Cls<"re_zizavezozi._native", "SnapshotCancellation">>},
};
// The optional result is the case where the resumed run succeeds but has no page to give: the call
// then returns None, which is not an error.
inline constexpr MethodRecord kNativeSnapshotStoreResumeProjection{"resume_projection", kNativeSnapshotStoreResumeProjectionParams, &result<Opt<Plain<"str">>>, {}, MethodKind::Instance};
// Here limits_json comes before cancel, while prepare_classifier takes cancel at index 3 and
// limits_json at index 4. Code copied between the two bindings has to swap the indices.
inline constexpr ParameterRecord kNativeSnapshotStoreBorrowParams[] = {
    {"handle_json", &param<Str>},
    {"context_json", &param<Str>},
    {"limits_json", &param<Str>},
    {"cancel", &param<Cls<"re_zizavezozi._native", "SnapshotCancellation">>},
};
// The result names the scope class, for which this header declares no constructor record.
inline constexpr MethodRecord kNativeSnapshotStoreBorrow{"borrow", kNativeSnapshotStoreBorrowParams, &result<Cls<"re_zizavezozi._native", "NativeSnapshotScope">>, {}, MethodKind::Instance};
// The names are written again in the arg_str and cancellation_arg calls of
// prepare_classifier_call, so a rename has to be made in both places.
inline constexpr ParameterRecord kNativeSnapshotStorePrepareClassifierParams[] = {
    {"handle_json", &param<Str>},
    {"classifier_json", &param<Str>},
    {"context_json", &param<Str>},
    {"cancel", &param<Cls<"re_zizavezozi._native", "SnapshotCancellation">>},
    {"limits_json", &param<Str>},
};
inline constexpr MethodRecord kNativeSnapshotStorePrepareClassifier{"prepare_classifier", kNativeSnapshotStorePrepareClassifierParams, &result<Str>, {}, MethodKind::Instance};
// The labels are declared as a bare list, so the item type is not part of the signature.
// submit_classifier_call enforces it and accepts only True and False themselves.
inline constexpr ParameterRecord kNativeSnapshotStoreSubmitClassifierParams[] = {
    {"cursor", &param<Str>},
    {"labels", &param<Plain<"list">>},
    {"context_json", &param<Str>},
    {"cancel", &param<Cls<"re_zizavezozi._native", "SnapshotCancellation">>},
};
inline constexpr MethodRecord kNativeSnapshotStoreSubmitClassifier{"submit_classifier", kNativeSnapshotStoreSubmitClassifierParams, &result<Str>, {}, MethodKind::Instance};
// Each format is a four-part tuple of a string, two values of any type and a bool. The two middle
// parts are unconstrained here, so whatever they must satisfy has to be checked by the code that
// uses them.
inline constexpr ParameterRecord kNativeSnapshotStoreRegisterMiningPolicyParams[] = {
    {"id", &param<Str>},
    {"version", &param<Str>},
    {"spec_json", &param<Str>},
    {"callable_formats", &param<Vec<Tup<Str, Any, Any, Bool>>>},
};
inline constexpr MethodRecord kNativeSnapshotStoreRegisterMiningPolicy{"register_mining_policy", kNativeSnapshotStoreRegisterMiningPolicyParams, &result<Nothing>, {}, MethodKind::Instance};
// Any puts no condition on the callback, so the signature does not promise that it can be called.
inline constexpr ParameterRecord kNativeSnapshotStoreRegisterClassifierParams[] = {
    {"id", &param<Str>},
    {"version", &param<Str>},
    {"callback", &param<Any>},
};
inline constexpr MethodRecord kNativeSnapshotStoreRegisterClassifier{"register_classifier", kNativeSnapshotStoreRegisterClassifierParams, &result<Nothing>, {}, MethodKind::Instance};

// NativeSnapshotScope
inline constexpr MethodRecord kNativeSnapshotScopeClose{"close", {}, &result<Nothing>, {}, MethodKind::Instance};
inline constexpr MethodRecord kNativeSnapshotScopeCheckpoint{"checkpoint", {}, &result<Nothing>, {}, MethodKind::Instance};
// None of the three counts has a default, so a caller with nothing to report for one of them still
// has to pass a number.
inline constexpr ParameterRecord kNativeSnapshotScopeConsumeParams[] = {
    {"events", &param<Int>},
    {"items", &param<Int>},
    {"output_bytes", &param<Int>},
};
inline constexpr MethodRecord kNativeSnapshotScopeConsume{"consume", kNativeSnapshotScopeConsumeParams, &result<Nothing>, {}, MethodKind::Instance};
inline constexpr MethodRecord kNativeSnapshotScopeUsage{"usage", {}, &result<Str>, {}, MethodKind::Instance};
inline constexpr MethodRecord kNativeSnapshotScopeWork{"work", {}, &result<Str>, {}, MethodKind::Instance};
inline constexpr MethodRecord kNativeSnapshotScopeDescription{"description", {}, &result<Str>, {}, MethodKind::Instance};
inline constexpr MethodRecord kNativeSnapshotScopeEventCount{"event_count", {}, &result<Int>, {}, MethodKind::Instance};
// The type is a plain string, not an optional one as anchors_json is in activity, so None is not
// among the declared values.
inline constexpr ParameterRecord kNativeSnapshotScopeSourceFactsParams[] = {
    {"first_user_contains", &param<Str>},
};
inline constexpr MethodRecord kNativeSnapshotScopeSourceFacts{"source_facts", kNativeSnapshotScopeSourceFactsParams, &result<Str>, {}, MethodKind::Instance};
inline constexpr ParameterRecord kNativeSnapshotScopeProsePageParams[] = {
    {"start", &param<Int>},
};
inline constexpr MethodRecord kNativeSnapshotScopeProsePage{"prose_page", kNativeSnapshotScopeProsePageParams, &result<Str>, {}, MethodKind::Instance};
inline constexpr ParameterRecord kNativeSnapshotScopeEventParams[] = {
    {"index", &param<Int>},
};
// The result is declared as Any, so the signature tells a Python caller nothing about the shape of
// the event.
inline constexpr MethodRecord kNativeSnapshotScopeEvent{"event", kNativeSnapshotScopeEventParams, &result<Any>, {}, MethodKind::Instance};
// A default comes as a pair, the value and the module of its type, and both have to be given.
// Leaving out event_limit means 50.
inline constexpr ParameterRecord kNativeSnapshotScopeClassifierFactsParams[] = {
    {"prefix", &param<Str>},
    {"event_limit", &param<Int>, &default_signed<50>, &default_type_module<Int>},
};
inline constexpr MethodRecord kNativeSnapshotScopeClassifierFacts{"classifier_facts", kNativeSnapshotScopeClassifierFactsParams, &result<Str>, {}, MethodKind::Instance};
// Only classifier_json is required. A call with it alone binds None, 40 and 120 for the rest; one
// that adds lookback=10 still gets 120 for lookahead. Entries with defaults must stay behind those
// without, as in a Python signature.
inline constexpr ParameterRecord kNativeSnapshotScopeActivityParams[] = {
    {"classifier_json", &param<Str>},
    {"anchors_json", &param<Opt<Str>>, &default_none, &default_type_module<Opt<Str>>},
    {"lookback", &param<Int>, &default_signed<40>, &default_type_module<Int>},
    {"lookahead", &param<Int>, &default_signed<120>, &default_type_module<Int>},
};
// The result is a dict, while usage, work and capture return text.
inline constexpr MethodRecord kNativeSnapshotScopeActivity{"activity", kNativeSnapshotScopeActivityParams, &result<Plain<"dict">>, {}, MethodKind::Instance};
// callable_formats has the same tuple shape as in register_mining_policy, so a change to one
// usually has to be made to the other.
inline constexpr ParameterRecord kNativeSnapshotScopeMineParams[] = {
    {"spec_json", &param<Str>},
    {"callable_formats", &param<Vec<Tup<Str, Any, Any, Bool>>>},
};
inline constexpr MethodRecord kNativeSnapshotScopeMine{"mine", kNativeSnapshotScopeMineParams, &result<Vec<Plain<"dict">>>, {}, MethodKind::Instance};
// With the anchors alone, before is 6, after is 2 and preview_chars is 200. A second positional
// argument replaces before only, so capture(a, 3) gives 3, 2 and 200.
inline constexpr ParameterRecord kNativeSnapshotScopeCaptureParams[] = {
    {"anchors_json", &param<Str>},
    {"before", &param<Int>, &default_signed<6>, &default_type_module<Int>},
    {"after", &param<Int>, &default_signed<2>, &default_type_module<Int>},
    {"preview_chars", &param<Int>, &default_signed<200>, &default_type_module<Int>},
};
inline constexpr MethodRecord kNativeSnapshotScopeCapture{"capture", kNativeSnapshotScopeCaptureParams, &result<Str>, {}, MethodKind::Instance};
// Both strings are required, unlike the settings of capture, which have defaults.
inline constexpr ParameterRecord kNativeSnapshotScopeHydrateParams[] = {
    {"windows_json", &param<Str>},
    {"render_json", &param<Str>},
};
inline constexpr MethodRecord kNativeSnapshotScopeHydrate{"hydrate", kNativeSnapshotScopeHydrateParams, &result<Str>, {}, MethodKind::Instance};

}  // namespace rz::py::stubs
