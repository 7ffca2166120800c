// The measure of what a read entry holds, by the accounting rule the estimates bound.
#include <type_traits>
#include <variant>

#include "core/footprint/footprint.hpp"
#include "core/model/entry.hpp"
#include "core/value/size_estimate.hpp"

namespace rz::core::footprint {

namespace {

// Walks one transcript entry and adds up what it holds, in two separate totals of `out`: `bytes`
// for text and list slots, `json_bytes` for raw JSON values. Each method only adds and none
// resets, so a Measure serves one entry, starting from a fresh `out`. Numbers, flags and the like
// inside the structs are not counted anywhere here.
struct Measure {
    EntryBytes out;

    // Counts the characters in use, not the string's capacity. The saturating sum keeps an
    // enormous total from wrapping round to a small one.
    void text(const std::string& t) { out.bytes = support::saturating_add(out.bytes, t.size()); }
    // An absent optional adds nothing, exactly like an empty string.
    void text(const std::optional<std::string>& t) {
        if (t) text(*t);
    }
    // Overload resolution runs for each argument on its own, so plain and optional strings can be
    // mixed freely in one call.
    template <class... T>
    void texts(const T&... t) {
        (text(t), ...);
    }
    // Charges a list's own element storage, apart from the text the elements own. The length goes
    // through `list_slots` first, so the number of slots charged need not equal `n`. The product
    // saturates before the sum does, so neither step can wrap.
    void slots(std::size_t n, std::uint64_t slot_bytes) {
        out.bytes = support::saturating_add(out.bytes, support::saturating_mul(support::list_slots(n), slot_bytes));
    }
    // Each string is paid for twice, once as a slot and once for its characters: strings of 2, 0
    // and 5 bytes add 7 bytes on top of the charge for three elements.
    void text_list(const std::vector<std::string>& list) {
        slots(list.size(), support::kTextSlotBytes);
        for (const auto& t : list) text(t);
    }
    // Estimates of JSON values go to `json_bytes` alone; adding them to `bytes` as well would
    // count them twice.
    void json(const value::Value& v) { out.json_bytes = support::saturating_add(out.json_bytes, value::estimate_value_bytes(v)); }
    void json(const std::optional<value::Value>& v) {
        if (v) json(*v);
    }

    void meta(const model::EntryMeta& m) {
        texts(m.uuid, m.parent_uuid, m.session_id, m.cwd, m.git_branch, m.version, m.entrypoint, m.user_type, m.slug);
    }
    // `if constexpr` compiles each branch only for its own alternative, which is what lets the
    // branches name different fields. The last branch takes every remaining alternative and reads
    // `ty` and `raw`, so a new block type without those two fails to compile, while one that has
    // them is counted by them alone.
    void block(const model::ContentBlock& b) {
        std::visit(
            [this](const auto& x) {
                using T = std::decay_t<decltype(x)>;
                if constexpr (std::is_same_v<T, model::TextBlock>) {
                    text(x.text);
                } else if constexpr (std::is_same_v<T, model::ThinkingBlock>) {
                    text(x.thinking);
                } else if constexpr (std::is_same_v<T, model::ToolUseBlock>) {
                    texts(x.id, x.name, x.subagent_type, x.file_path);
                    json(x.input);
                    // A question costs its slot, its two texts, and then a nested list of labels
                    // with slots of its own.
                    if (x.questions) {
                        slots(x.questions->size(), support::kQuestionSlotBytes);
                        for (const auto& q : *x.questions) {
                            texts(q.question, q.header);
                            text_list(q.labels);
                        }
                    }
                } else if constexpr (std::is_same_v<T, model::ToolResultBlock>) {
                    texts(x.tool_use_id, x.content, x.denial_kind);
                    json(x.tool_use_result);
                } else if constexpr (std::is_same_v<T, model::FallbackBlock>) {
                    texts(x.from_model, x.to_model);
                } else {
                    text(x.ty);
                    json(x.raw);
                }
            },
            b);
    }
    // The slot covers the block object itself; `block` then adds only what that block owns beyond
    // it.
    void blocks(const std::vector<model::ContentBlock>& list) {
        slots(list.size(), support::kContentBlockSlotBytes);
        for (const auto& b : list) block(b);
    }
    // There is no final `else` here: an alternative not named below adds nothing and raises no
    // error. A new detail type that holds text or JSON needs its own branch, or its bytes go
    // uncounted.
    void system_detail(const model::SystemDetail& d) {
        std::visit(
            [this](const auto& x) {
                using T = std::decay_t<decltype(x)>;
                if constexpr (std::is_same_v<T, model::StopHookSummary>) {
                    slots(x.hook_infos.size(), support::kHookInfoSlotBytes);
                    for (const auto& h : x.hook_infos) text(h.command);
                    text_list(x.hook_errors);
                    text_list(x.hook_additional_context);
                    texts(x.stop_reason, x.tool_use_id);
                } else if constexpr (std::is_same_v<T, model::CompactBoundary>) {
                    text(x.trigger);
                    text_list(x.pre_compact_discovered_tools);
                    if (x.preserved_segment) {
                        texts(x.preserved_segment->head_uuid, x.preserved_segment->anchor_uuid,
                              x.preserved_segment->tail_uuid);
                    }
                    if (x.preserved_messages) {
                        text(x.preserved_messages->anchor_uuid);
                        text_list(x.preserved_messages->uuids);
                        text_list(x.preserved_messages->all_uuids);
                    }
                    text(x.logical_parent_uuid);
                } else if constexpr (std::is_same_v<T, model::ModelRefusalFallback>) {
                    texts(x.api_refusal_category, x.api_refusal_explanation, x.trigger, x.direction, x.original_model,
                          x.fallback_model, x.refused_user_message_uuid);
                    text_list(x.retracted_message_uuids);
                } else if constexpr (std::is_same_v<T, model::OtherSystemDetail>) {
                    json(x.raw);
                }
            },
            d);
    }
    // Alternatives without a branch of their own are measured by `raw` alone, so any type reaching
    // the last branch must have that field.
    void attachment_detail(const model::AttachmentDetail& d) {
        std::visit(
            [this](const auto& x) {
                using T = std::decay_t<decltype(x)>;
                if constexpr (std::is_same_v<T, model::HookSuccess>) {
                    texts(x.hook_name, x.hook_event, x.tool_use_id, x.command, x.content, x.stdout_text, x.stderr_text);
                } else if constexpr (std::is_same_v<T, model::HookBlockingError>) {
                    texts(x.hook_name, x.hook_event, x.tool_use_id);
                    json(x.blocking_error);
                } else if constexpr (std::is_same_v<T, model::HookNonBlockingError>) {
                    texts(x.hook_name, x.hook_event, x.tool_use_id, x.command, x.stdout_text, x.stderr_text);
                } else if constexpr (std::is_same_v<T, model::HookCancelled>) {
                    texts(x.hook_name, x.hook_event, x.tool_use_id, x.command);
                } else if constexpr (std::is_same_v<T, model::HookAdditionalContext>) {
                    texts(x.hook_name, x.hook_event, x.tool_use_id);
                    text_list(x.content);
                } else if constexpr (std::is_same_v<T, model::AsyncHookResponse>) {
                    texts(x.hook_name, x.hook_event, x.process_id, x.stdout_text, x.stderr_text);
                    json(x.response);
                } else if constexpr (std::is_same_v<T, model::QueuedCommand>) {
                    texts(x.prompt, x.command_mode, x.origin);
                } else if constexpr (std::is_same_v<T, model::DeferredToolsDelta>) {
                    text_list(x.added_names);
                    text_list(x.removed_names);
                    // This type carries both the name lists and a raw value, so both are charged,
                    // each to its own total.
                    json(x.raw);
                } else {
                    json(x.raw);
                }
            },
            d);
    }
    // Entry point of the walk: picks the entry type, then hands the nested parts to `meta`,
    // `blocks`, `system_detail` or `attachment_detail`.
    void event(const model::TranscriptEvent& e) {
        std::visit(
            [this](const auto& x) {
                using T = std::decay_t<decltype(x)>;
                if constexpr (std::is_same_v<T, model::UserEntry>) {
                    meta(x.meta);
                    // User content is either one string or a list of blocks. `std::get` throws if
                    // the variant holds anything else, so a third form of content would need a
                    // case here.
                    if (const auto* t = std::get_if<std::string>(&x.content)) text(*t);
                    else blocks(std::get<std::vector<model::ContentBlock>>(x.content));
                    texts(x.prompt_id, x.prompt_source, x.queue_priority, x.source_tool_use_id,
                          x.source_tool_assistant_uuid, x.permission_mode, x.interrupted_message_id);
                    // The ids add no text, so only their slots are charged.
                    if (x.image_paste_ids) slots(x.image_paste_ids->size(), support::kImagePasteIdSlotBytes);
                    json(x.mcp_meta);
                } else if constexpr (std::is_same_v<T, model::AssistantEntry>) {
                    meta(x.meta);
                    texts(x.model, x.stop_reason, x.request_id, x.forked_from);
                    blocks(x.blocks);
                    if (x.usage) texts(x.usage->service_tier, x.usage->inference_geo);
                    if (x.attribution) {
                        texts(x.attribution->plugin, x.attribution->skill, x.attribution->mcp_server,
                              x.attribution->mcp_tool);
                    }
                    if (x.api_error) texts(x.api_error->error, x.api_error->details);
                } else if constexpr (std::is_same_v<T, model::SystemEntry>) {
                    meta(x.meta);
                    texts(x.subtype, x.content, x.level);
                    system_detail(x.detail);
                } else if constexpr (std::is_same_v<T, model::ModeEntry>) {
                    texts(x.session_id, x.value);
                } else if constexpr (std::is_same_v<T, model::OtherEntry>) {
                    text(x.ty);
                    json(x.raw);
                } else {
                    // Reached by every type not named above; it must offer `meta`,
                    // `attachment_type` and `detail` to compile.
                    meta(x.meta);
                    text(x.attachment_type);
                    attachment_detail(x.detail);
                }
            },
            e);
    }
};

}  // namespace

// Measures the entry itself first, then adds the values listed in `tally`, which the walk over the
// entry does not visit as part of `event`.
EntryBytes record_accounted_bytes(const model::TranscriptEvent& event, const value::RawValueTally& tally) {
    Measure m;
    m.event(event);
    // Each pair contributes the estimate of its value plus the text bytes noted beside it: an
    // estimate of 200 with 50 text bytes raises `json_bytes` by 250. Both sums saturate.
    for (const auto& [v, text_bytes] : tally.rebuilt) {
        m.out.json_bytes = support::saturating_add(m.out.json_bytes,
                                                   support::saturating_add(value::estimate_value_bytes(v), text_bytes));
    }
    return m.out;
}

}  // namespace rz::core::footprint
