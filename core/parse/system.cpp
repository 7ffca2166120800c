// The typed detail of raw system lines, chosen by `subtype`; never fails, and an unknown
// subtype keeps the whole line.
#include <string>

#include "core/parse/raw_readers.hpp"

namespace rz::core::parse {

using namespace value;

namespace {

const Value& member_or_null(const Value& object, std::string_view key) {
    static const Value null_value;
    const Value* v = object.find(key);
    return v ? *v : null_value;
}

std::vector<model::HookInfo> read_hook_infos(const Value& line) {
    std::vector<model::HookInfo> infos;
    const Value* list = line.find("hookInfos");
    if (!list || !list->is_array()) return infos;
    for (const Value& element : list->as_array()) {
        const Value* command = element.find("command");
        if (!command || !command->is_string()) continue;
        infos.push_back({std::string(command->as_string()), optional_i64_member(element, "durationMs")});
    }
    return infos;
}

model::CompactBoundary read_compact_boundary(const Value& line) {
    const Value& m = member_or_null(line, "compactMetadata");
    model::CompactBoundary b;
    b.trigger = optional_str_member(m, "trigger");
    b.pre_tokens = optional_i64_member(m, "preTokens");
    b.post_tokens = optional_i64_member(m, "postTokens");
    b.duration_ms = optional_i64_member(m, "durationMs");
    b.cumulative_dropped_tokens = optional_i64_member(m, "cumulativeDroppedTokens");
    b.pre_compact_discovered_tools = member_string_list(m, "preCompactDiscoveredTools");
    if (const Value* seg = m.find("preservedSegment"); seg && seg->is_object()) {
        b.preserved_segment = model::PreservedSegment{optional_id_member(*seg, "headUuid"),
                                                      optional_id_member(*seg, "anchorUuid"),
                                                      optional_id_member(*seg, "tailUuid")};
    }
    if (const Value* msgs = m.find("preservedMessages"); msgs && msgs->is_object()) {
        b.preserved_messages = model::PreservedMessages{optional_id_member(*msgs, "anchorUuid"),
                                                        member_string_list(*msgs, "uuids"),
                                                        member_string_list(*msgs, "allUuids")};
    }
    b.logical_parent_uuid = optional_id_member(line, "logicalParentUuid");
    b.precomputed = exact_bool_member(m, "precomputed");
    return b;
}

}  // namespace

model::SystemDetail read_raw_system_detail(const Value& line, RawValueTally& tally) {
    const Value* subtype = line.find("subtype");
    std::string_view s = subtype && subtype->is_string() ? subtype->as_string() : std::string_view();
    if (s == "turn_duration") {
        return model::TurnDuration{optional_i64_member(line, "durationMs"),
                                   optional_i64_member(line, "messageCount"),
                                   optional_i64_member(line, "pendingWorkflowCount"),
                                   optional_i64_member(line, "pendingBackgroundAgentCount")};
    }
    if (s == "compact_boundary") return read_compact_boundary(line);
    if (s == "stop_hook_summary") {
        model::StopHookSummary h;
        h.hook_count = optional_i64_member(line, "hookCount");
        h.hook_infos = read_hook_infos(line);
        h.hook_errors = member_string_list(line, "hookErrors");
        h.hook_additional_context = member_string_list(line, "hookAdditionalContext");
        h.prevented_continuation = flag_member(line, "preventedContinuation");
        h.stop_reason = optional_str_member(line, "stopReason");
        h.has_output = flag_member(line, "hasOutput");
        h.tool_use_id = optional_id_member(line, "toolUseID");
        return h;
    }
    if (s == "model_refusal_fallback") {
        model::ModelRefusalFallback f;
        f.api_refusal_category = optional_str_member(line, "apiRefusalCategory");
        f.api_refusal_explanation = optional_str_member(line, "apiRefusalExplanation");
        f.trigger = optional_str_member(line, "trigger");
        f.direction = optional_str_member(line, "direction");
        f.original_model = optional_str_member(line, "originalModel");
        f.fallback_model = optional_str_member(line, "fallbackModel");
        f.retracted_message_uuids = member_string_list(line, "retractedMessageUuids");
        f.refused_user_message_uuid = optional_id_member(line, "refusedUserMessageUuid");
        return f;
    }
    if (value_has_content(line)) tally.shares_content = true;
    return model::OtherSystemDetail{line};
}

}  // namespace rz::core::parse
