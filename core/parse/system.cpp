// The typed detail of raw system lines, chosen by `subtype`; never fails, and an unknown
// subtype keeps the whole line.
#include <string>

#include "core/parse/line_reader.hpp"
#include "core/parse/raw_readers.hpp"
#include "core/value/simdjson_bridge.hpp"

namespace rz::core::parse {

using value::Value;

using namespace value;

namespace {

// A missing or non-array `hookInfos` gives an empty list, the same as an array with no usable
// element.
template <class N>
std::vector<model::HookInfo> read_hook_infos(N line) {
    std::vector<model::HookInfo> infos;
    N list = line.find("hookInfos");
    if (!list || !list.is_array()) return infos;
    for (N element : list.elements()) {
        N command = element.find("command");
        // An element without a string `command` is skipped and the rest are still read, so the
        // list can be shorter than the array. The duration is not tested here: it never decides
        // whether a hook is kept.
        if (!command || !command.is_string()) continue;
        infos.push_back({std::string(command.as_string()), optional_i64(element.find("durationMs"))});
    }
    return infos;
}

template <class N>
model::CompactBoundary read_compact_boundary(N line) {
    // An absent compactMetadata reads as null: every member below is then absent.
    N m = line.find("compactMetadata");
    model::CompactBoundary b;
    b.trigger = optional_str(m.find("trigger"));
    b.pre_tokens = optional_i64(m.find("preTokens"));
    b.post_tokens = optional_i64(m.find("postTokens"));
    b.duration_ms = optional_i64(m.find("durationMs"));
    b.cumulative_dropped_tokens = optional_i64(m.find("cumulativeDroppedTokens"));
    b.pre_compact_discovered_tools = member_string_list(m, "preCompactDiscoveredTools");
    // The segment is set only when the member is an object; otherwise it stays unset. An object
    // that lacks some of the ids still sets it, so a set segment does not mean that all three ids
    // are there.
    if (N seg = m.find("preservedSegment"); seg && seg.is_object()) {
        b.preserved_segment = model::PreservedSegment{optional_id(seg.find("headUuid")),
                                                      optional_id(seg.find("anchorUuid")),
                                                      optional_id(seg.find("tailUuid"))};
    }
    // Same rule as for the segment: an object sets the member, whatever its own members hold.
    if (N msgs = m.find("preservedMessages"); msgs && msgs.is_object()) {
        b.preserved_messages = model::PreservedMessages{optional_id(msgs.find("anchorUuid")),
                                                        member_string_list(msgs, "uuids"),
                                                        member_string_list(msgs, "allUuids")};
    }
    // Read from the line itself, not from `compactMetadata`, so it can be present when the
    // metadata is absent.
    b.logical_parent_uuid = optional_id(line.find("logicalParentUuid"));
    b.precomputed = exact_bool(m.find("precomputed"));
    return b;
}

}  // namespace

// The branches compare `subtype` exactly, case included, and each returns its own alternative of
// the detail. `tally` is written only in the fallback at the end; the named subtypes leave it as
// it was.
template <class N>
model::SystemDetail read_raw_system_detail(N line, value::RawValueTally& tally) {
    N subtype = line.find("subtype");
    // A missing or non-string subtype becomes an empty text, which equals none of the names below,
    // so such a line ends in the fallback and is kept whole.
    std::string_view s = subtype && subtype.is_string() ? subtype.as_string() : std::string_view();
    if (s == "turn_duration") {
        return model::TurnDuration{optional_i64(line.find("durationMs")), optional_i64(line.find("messageCount")),
                                   optional_i64(line.find("pendingWorkflowCount")),
                                   optional_i64(line.find("pendingBackgroundAgentCount"))};
    }
    if (s == "compact_boundary") return read_compact_boundary(line);
    if (s == "stop_hook_summary") {
        model::StopHookSummary h;
        // The count is the one the line states, not the size of `hook_infos`. The two can differ,
        // because read_hook_infos skips elements without a string command.
        h.hook_count = optional_i64(line.find("hookCount"));
        h.hook_infos = read_hook_infos(line);
        h.hook_errors = member_string_list(line, "hookErrors");
        h.hook_additional_context = member_string_list(line, "hookAdditionalContext");
        h.prevented_continuation = flag(line.find("preventedContinuation"));
        h.stop_reason = optional_str(line.find("stopReason"));
        h.has_output = flag(line.find("hasOutput"));
        h.tool_use_id = optional_id(line.find("toolUseID"));
        return h;
    }
    if (s == "model_refusal_fallback") {
        model::ModelRefusalFallback f;
        f.api_refusal_category = optional_str(line.find("apiRefusalCategory"));
        f.api_refusal_explanation = optional_str(line.find("apiRefusalExplanation"));
        f.trigger = optional_str(line.find("trigger"));
        f.direction = optional_str(line.find("direction"));
        f.original_model = optional_str(line.find("originalModel"));
        f.fallback_model = optional_str(line.find("fallbackModel"));
        f.retracted_message_uuids = member_string_list(line, "retractedMessageUuids");
        f.refused_user_message_uuid = optional_id(line.find("refusedUserMessageUuid"));
        return f;
    }
    // The whole line as written: repeated keys are not collapsed here.
    if (line.has_content()) tally.shares_content = true;
    // A new subtype given its own branch above no longer reaches this copy, so members that branch
    // does not read are lost from the detail.
    return model::OtherSystemDetail{line.copy()};
}

// The template's body is in this source file, so other files can link only to the instantiations
// named here. A further node type needs its own line; the helpers above are instantiated along
// with it.
template model::SystemDetail read_raw_system_detail(TreeNode, value::RawValueTally&);
template model::SystemDetail read_raw_system_detail(DomNode, value::RawValueTally&);

}  // namespace rz::core::parse
