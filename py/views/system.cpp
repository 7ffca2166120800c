// System detail views: each re-checks the stored variant on every read.
#include "py/views/system.hpp"

#include "py/convert.hpp"
#include "py/module.hpp"

namespace rz::py::views {
namespace {

using R = const EntryRef&;

// Exposes the typed detail of a system entry as Python value classes that hold no detail data of
// their own. `new_system_detail` picks the class from the stored variant's index and gives the
// view a copy of the entry handle; a property read then goes from the handle through an accessor
// such as `stop_hook` to the stored variant and converts one member. Nested views carry the same
// entry handle, plus a position for a hook, and find their record anew. A handle whose detail is
// of another kind throws instead of reading the wrong type.
template <class D>
const D& system_detail_as(R r, std::string_view phrase) {
    const auto* d = std::get_if<D>(&system_entry(r).detail);
    if (!d) unreachable(phrase);
    return *d;
}

// This accessor and those below fix the variant type and the error phrase, so a getter names just
// the member it wants. The reference points into the parse's rows and is valid while the handle
// holds them.
const model::StopHookSummary& stop_hook(R r) {
    return system_detail_as<model::StopHookSummary>(
        r, "stop-hook-summary view over a non-stop-hook-summary system entry");
}
const model::CompactBoundary& boundary(R r) {
    return system_detail_as<model::CompactBoundary>(
        r, "compact-boundary view over a non-compact-boundary system entry");
}
// Makes two checks, since the segment is an optional member of a boundary: a wrong detail kind
// reports unreachable code, while a boundary without a segment reports the phrase alone.
const model::PreservedSegment& segment(R r) {
    const auto& b = system_detail_as<model::CompactBoundary>(
        r, "preserved-segment view over a non-compact-boundary system entry");
    if (!b.preserved_segment) broken("preserved-segment view over a boundary that has one");
    return *b.preserved_segment;
}
// Takes the same two steps as `segment`, for the optional message record.
const model::PreservedMessages& preserved(R r) {
    const auto& b = system_detail_as<model::CompactBoundary>(
        r, "preserved-messages view over a non-compact-boundary system entry");
    if (!b.preserved_messages) broken("preserved-messages view over a boundary that has one");
    return *b.preserved_messages;
}
const model::TurnDuration& turn(R r) {
    return system_detail_as<model::TurnDuration>(r, "turn-duration view over a non-turn-duration system entry");
}
const model::ModelRefusalFallback& refusal(R r) {
    return system_detail_as<model::ModelRefusalFallback>(
        r, "model-refusal-fallback view over a non-model-refusal-fallback system entry");
}
const model::OtherSystemDetail& other_detail(R r) {
    return system_detail_as<model::OtherSystemDetail>(
        r, "other-system-detail view over a modeled system detail");
}

// An entry handle cannot name one hook among several, so the position in `hook_infos` goes with
// it. The copied entry handle keeps the rows alive even after the summary view is gone.
struct HookRef {
    EntryRef entry;
    std::size_t position = 0;
};

const model::HookInfo& hook(const HookRef& h) {
    const auto& s = system_detail_as<model::StopHookSummary>(
        h.entry, "hook-info view over a non-stop-hook-summary system entry");
    // Position 2 of a summary with two hooks stops here, before the vector is indexed.
    RZ_ASSERT(h.position < s.hook_infos.size(), "a hook-info handle names a hook of its summary");
    return s.hook_infos[h.position];
}

// The order of the properties is also the order of the value fields and of the positional match
// arguments, so moving a row changes how Python code matches the class. The trampoline reads its
// closure as a pointer to one of these `Prop` rows, so the table has to keep its address.
const ViewSpec<HookRef> kHookInfo{
    "HookInfo",
    "One hook invocation recorded in a stop-hook summary.\n\n"
    "Attributes:\n"
    "    command: The hook command that ran.\n"
    "    duration_ms: The hook's wall-clock duration in milliseconds, when recorded.",
    {
        {"command", [](PyObject*, const HookRef& h) { return text_to_py(hook(h).command); }},
        {"duration_ms", [](PyObject*, const HookRef& h) { return opt_int_to_py(hook(h).duration_ms); }},
    }};

// Defined ahead of `kStopHookSummary`, whose `hook_infos` getter makes instances of this class.
// The spec is a template argument by reference, which requires an object with static storage.
ClassHandle hook_info_class(&describe_view<HookRef, kHookInfo>);

// Like the other specs here, this one passes no hash function, base or subclassable flag, so the
// `ViewSpec` defaults apply: the hash covers the whole field list and the class is not
// subclassable.
const ViewSpec<EntryRef> kStopHookSummary{
    "StopHookSummary",
    "The typed detail of a ``stop_hook_summary`` system entry.\n\n"
    "Attributes:\n"
    "    hook_count: The number of hooks that ran.\n"
    "    hook_infos: The per-hook command and duration records.\n"
    "    hook_errors: The error strings raised by hooks.\n"
    "    hook_additional_context: The extra context strings hooks contributed.\n"
    "    prevented_continuation: Whether a hook blocked the turn from continuing.\n"
    "    stop_reason: The reason the turn stopped, when recorded.\n"
    "    has_output: Whether the hooks produced output.\n"
    "    tool_use_id: The tool-use id the summary is tied to, when present.",
    {
        {"hook_count", [](PyObject*, R r) { return opt_int_to_py(stop_hook(r).hook_count); }},
        {"hook_infos",
         [](PyObject*, R r) {
             // Each read builds a new tuple of new views. A summary with three hooks gives handles
             // at positions 0, 1 and 2; one without hooks gives an empty tuple.
             return build_tuple(stop_hook(r).hook_infos.size(),
                                [&](std::size_t i) { return make_view(hook_info_class, HookRef{r, i}); });
         }},
        {"hook_errors", [](PyObject*, R r) { return texts_to_tuple(stop_hook(r).hook_errors); }},
        {"hook_additional_context",
         [](PyObject*, R r) { return texts_to_tuple(stop_hook(r).hook_additional_context); }},
        {"prevented_continuation", [](PyObject*, R r) { return bool_to_py(stop_hook(r).prevented_continuation); }},
        {"stop_reason", [](PyObject*, R r) { return opt_text_to_py(stop_hook(r).stop_reason); }},
        {"has_output", [](PyObject*, R r) { return bool_to_py(stop_hook(r).has_output); }},
        {"tool_use_id", [](PyObject*, R r) { return opt_text_to_py(stop_hook(r).tool_use_id); }},
    }};

// A view of this class carries the handle of the whole entry, not of the segment, so `segment`
// looks the record up again for each property.
const ViewSpec<EntryRef> kPreservedSegment{
    "PreservedSegment",
    "The head/anchor/tail uuids of the segment preserved across a compaction.\n\n"
    "Attributes:\n"
    "    head_uuid: The first preserved event's uuid.\n"
    "    anchor_uuid: The anchor event's uuid.\n"
    "    tail_uuid: The last preserved event's uuid.",
    {
        {"head_uuid", [](PyObject*, R r) { return opt_text_to_py(segment(r).head_uuid); }},
        {"anchor_uuid", [](PyObject*, R r) { return opt_text_to_py(segment(r).anchor_uuid); }},
        {"tail_uuid", [](PyObject*, R r) { return opt_text_to_py(segment(r).tail_uuid); }},
    }};

// Reads go through `preserved`, so this `anchor_uuid` is a separate member from the one in the
// segment, and a boundary may have either record without the other.
const ViewSpec<EntryRef> kPreservedMessages{
    "PreservedMessages",
    "The message uuids preserved across a compaction.\n\n"
    "Attributes:\n"
    "    anchor_uuid: The anchor event's uuid.\n"
    "    uuids: The uuids of the preserved messages, in order.\n"
    "    all_uuids: The uuids of every message considered for preservation,\n"
    "        in order.",
    {
        {"anchor_uuid", [](PyObject*, R r) { return opt_text_to_py(preserved(r).anchor_uuid); }},
        {"uuids", [](PyObject*, R r) { return texts_to_tuple(preserved(r).uuids); }},
        {"all_uuids", [](PyObject*, R r) { return texts_to_tuple(preserved(r).all_uuids); }},
    }};

// These handles come before `kCompactBoundary` because its getters refer to the two preserved
// classes. Each one stores the description function, not a finished class; `describe_view` fills
// the spec's tables once, under its `once_flag`.
ClassHandle stop_hook_summary_class(&describe_view<EntryRef, kStopHookSummary>);
ClassHandle preserved_segment_class(&describe_view<EntryRef, kPreservedSegment>);
ClassHandle preserved_messages_class(&describe_view<EntryRef, kPreservedMessages>);

// Two properties are views of nested optional records; the others convert a stored member
// directly.
const ViewSpec<EntryRef> kCompactBoundary{
    "CompactBoundary",
    "The typed detail of a ``compact_boundary`` system entry.\n\n"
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
    "    precomputed: Whether the compaction was precomputed, when recorded.",
    {
        {"trigger", [](PyObject*, R r) { return opt_text_to_py(boundary(r).trigger); }},
        {"pre_tokens", [](PyObject*, R r) { return opt_int_to_py(boundary(r).pre_tokens); }},
        {"post_tokens", [](PyObject*, R r) { return opt_int_to_py(boundary(r).post_tokens); }},
        {"duration_ms", [](PyObject*, R r) { return opt_int_to_py(boundary(r).duration_ms); }},
        {"cumulative_dropped_tokens",
         [](PyObject*, R r) { return opt_int_to_py(boundary(r).cumulative_dropped_tokens); }},
        {"pre_compact_discovered_tools",
         [](PyObject*, R r) { return texts_to_tuple(boundary(r).pre_compact_discovered_tools); }},
        {"preserved_segment",
         [](PyObject*, R r) -> PyObject* {
             // This test upholds the rule that `segment` enforces: a segment view is made over a
             // boundary that has a segment. Without it the view would be created and its first
             // property read would throw.
             if (!boundary(r).preserved_segment) Py_RETURN_NONE;
             return make_view(preserved_segment_class, r);
         }},
        {"preserved_messages",
         [](PyObject*, R r) -> PyObject* {
             // The same guard, for `preserved`. The entry handle itself becomes the state of the
             // new view, so parent and child share the same rows.
             if (!boundary(r).preserved_messages) Py_RETURN_NONE;
             return make_view(preserved_messages_class, r);
         }},
        {"logical_parent_uuid", [](PyObject*, R r) { return opt_text_to_py(boundary(r).logical_parent_uuid); }},
        {"precomputed", [](PyObject*, R r) { return opt_bool_to_py(boundary(r).precomputed); }},
    }};

// The four members go through the optional conversion, which keeps a count that was not recorded
// apart from a recorded count of 0.
const ViewSpec<EntryRef> kTurnDuration{
    "TurnDuration",
    "The typed detail of a ``turn_duration`` system entry.\n\n"
    "Attributes:\n"
    "    duration_ms: The turn's wall-clock duration in milliseconds.\n"
    "    message_count: The number of messages in the turn.\n"
    "    pending_workflow_count: The workflows still pending, when recorded.\n"
    "    pending_background_agent_count: The background agents still pending, when\n"
    "        recorded.",
    {
        {"duration_ms", [](PyObject*, R r) { return opt_int_to_py(turn(r).duration_ms); }},
        {"message_count", [](PyObject*, R r) { return opt_int_to_py(turn(r).message_count); }},
        {"pending_workflow_count", [](PyObject*, R r) { return opt_int_to_py(turn(r).pending_workflow_count); }},
        {"pending_background_agent_count",
         [](PyObject*, R r) { return opt_int_to_py(turn(r).pending_background_agent_count); }},
    }};

// The text members are read as optional, so one may be absent while the others are set. The
// retracted uuids are a list and always come back as a tuple.
const ViewSpec<EntryRef> kModelRefusalFallback{
    "ModelRefusalFallback",
    "The typed detail of a ``model_refusal_fallback`` system entry.\n\n"
    "Attributes:\n"
    "    api_refusal_category: The refusal category the API reported, when present.\n"
    "    api_refusal_explanation: The refusal explanation the API reported, when present.\n"
    "    trigger: What triggered the fallback.\n"
    "    direction: The fallback direction.\n"
    "    original_model: The model that refused.\n"
    "    fallback_model: The model fallen back to.\n"
    "    retracted_message_uuids: The uuids of messages retracted by the fallback.\n"
    "    refused_user_message_uuid: The user message uuid that drew the refusal,\n"
    "        when present.",
    {
        {"api_refusal_category", [](PyObject*, R r) { return opt_text_to_py(refusal(r).api_refusal_category); }},
        {"api_refusal_explanation",
         [](PyObject*, R r) { return opt_text_to_py(refusal(r).api_refusal_explanation); }},
        {"trigger", [](PyObject*, R r) { return opt_text_to_py(refusal(r).trigger); }},
        {"direction", [](PyObject*, R r) { return opt_text_to_py(refusal(r).direction); }},
        {"original_model", [](PyObject*, R r) { return opt_text_to_py(refusal(r).original_model); }},
        {"fallback_model", [](PyObject*, R r) { return opt_text_to_py(refusal(r).fallback_model); }},
        {"retracted_message_uuids",
         [](PyObject*, R r) { return texts_to_tuple(refusal(r).retracted_message_uuids); }},
        {"refused_user_message_uuid",
         [](PyObject*, R r) { return opt_text_to_py(refusal(r).refused_user_message_uuid); }},
    }};

// `other_detail` throws for an entry whose detail has a typed class, so `raw` is available for the
// catch-all alternative alone. The payload is converted on each read, so code that uses it often
// should keep the result.
const ViewSpec<EntryRef> kOtherSystemDetail{
    "OtherSystemDetail",
    "The catch-all detail for a system entry without a typed subtype.\n\n"
    "Carries the entry's full decoded payload verbatim, so no system entry is\n"
    "lossy regardless of subtype.\n\n"
    "Attributes:\n"
    "    raw: The entry's full decoded payload.",
    {
        {"raw", [](PyObject*, R r) { return json_value_to_py(other_detail(r).raw); }},
    }};

ClassHandle compact_boundary_class(&describe_view<EntryRef, kCompactBoundary>);
ClassHandle turn_duration_class(&describe_view<EntryRef, kTurnDuration>);
ClassHandle model_refusal_fallback_class(&describe_view<EntryRef, kModelRefusalFallback>);
ClassHandle other_system_detail_class(&describe_view<EntryRef, kOtherSystemDetail>);

// Indexed by the position of the stored alternative in the detail variant, so the order must
// follow that variant: index 0 gives StopHookSummary, index 2 gives TurnDuration. A new
// alternative needs an entry at its own position; without one the lookup would run past the array
// or pick a class whose getters throw. The three nested classes are absent because they are not
// details in themselves.
ClassHandle* const kSystemClassByVariant[] = {&stop_hook_summary_class, &compact_boundary_class,
                                        &turn_duration_class, &model_refusal_fallback_class,
                                        &other_system_detail_class};

}  // namespace

// `system_entry` throws for a row of another kind, so the array is indexed only for a real system
// entry. The view gets a copy of `ref`, including the captured registry.
PyObject* new_system_detail(const EntryRef& ref) {
    return make_view(*kSystemClassByVariant[system_entry(ref).detail.index()], ref);
}

// HookInfo and the two preserved classes are added too, although `new_system_detail` does not
// yield them, so that Python code can name the types of the nested values. The chain stops at the
// first class that cannot be added.
bool register_system_classes(PyObject* module) {
    return add_class(module, stop_hook_summary_class, "StopHookSummary") &&
           add_class(module, hook_info_class, "HookInfo") &&
           add_class(module, preserved_segment_class, "PreservedSegment") &&
           add_class(module, preserved_messages_class, "PreservedMessages") &&
           add_class(module, compact_boundary_class, "CompactBoundary") &&
           add_class(module, turn_duration_class, "TurnDuration") &&
           add_class(module, model_refusal_fallback_class, "ModelRefusalFallback") &&
           add_class(module, other_system_detail_class, "OtherSystemDetail");
}

}  // namespace rz::py::views
