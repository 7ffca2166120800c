// The accounted size of what a read entry holds, by the one model the snapshot service
// charges: texts by their length, lists by their slots times the item charge, the JSON of
// content blocks and of a user's MCP metadata by the value estimate, every other value
// kept whole by the owned estimate. Never by what a container happens to have reserved.
#include <type_traits>
#include <variant>

#include "core/model/entry.hpp"
#include "core/parse/footprint.hpp"
#include "core/support/accounting.hpp"
#include "core/value/size_estimate.hpp"

namespace rz::core::parse {

namespace {

using support::ByteEstimate;
using support::text_bytes;

// An absent text costs 0, the same as a present but empty one, so callers can add optional fields
// without testing them first.
std::uint64_t opt_text_bytes(const model::OptText& text) { return text ? text_bytes(*text) : 0; }

// Charges the list in two layers: a slot for each question and each label, then the characters
// they hold. Two questions with 3 and 1 labels make 2 question slots and 4 text slots, plus the
// lengths of both questions, the four labels and whichever headers are set.
std::uint64_t questions_bytes(const std::vector<model::Question>& questions) {
    ByteEstimate e = support::list_bytes(questions.size(), support::kQuestionSlotBytes);
    for (const model::Question& q : questions) {
        e.add(text_bytes(q.question)).add(support::list_bytes(q.labels.size(), support::kTextSlotBytes));
        for (const std::string& label : q.labels) e.add(text_bytes(label));
        e.add(opt_text_bytes(q.header));
    }
    // An estimate that no longer fits is reported as the largest count, so the saturating sums of
    // the caller stay at the top instead of going on from a wrapped, small number.
    return e.fits ? e.bytes : support::kU64Max;
}

}  // namespace

// The pair keeps plain bytes (texts and list slots) apart from the JSON estimate, so the caller
// can add each to its own sum. The slot the block itself takes in its list is not in the result:
// Tally::blocks charges it, and a caller measuring a lone block has to allow for it.
BlockBytes content_block_bytes(const model::ContentBlock& block) {
    using support::saturating_add;
    return std::visit(
        [](const auto& b) -> BlockBytes {
            using B = std::decay_t<decltype(b)>;
            if constexpr (std::is_same_v<B, model::TextBlock>) {
                return {text_bytes(b.text), 0};
            } else if constexpr (std::is_same_v<B, model::ThinkingBlock>) {
                return {text_bytes(b.thinking), 0};
            } else if constexpr (std::is_same_v<B, model::ToolUseBlock>) {
                std::uint64_t n = saturating_add(text_bytes(b.id), text_bytes(b.name));
                n = saturating_add(n, saturating_add(opt_text_bytes(b.subagent_type), opt_text_bytes(b.file_path)));
                // An unset list adds nothing here, not even a slot charge.
                if (b.questions) n = saturating_add(n, questions_bytes(*b.questions));
                // The input counts in the JSON half only; the texts and questions beside it are
                // fields of their own and are charged in addition to it.
                return {n, value::estimate_value_bytes(b.input)};
            } else if constexpr (std::is_same_v<B, model::ToolResultBlock>) {
                std::uint64_t n = saturating_add(text_bytes(b.tool_use_id), text_bytes(b.content));
                n = saturating_add(n, opt_text_bytes(b.denial_kind));
                return {n, b.tool_use_result ? value::estimate_value_bytes(*b.tool_use_result) : 0};
            } else if constexpr (std::is_same_v<B, model::FallbackBlock>) {
                return {saturating_add(text_bytes(b.from_model), text_bytes(b.to_model)), 0};
            } else {
                // The last branch names its type so that a new kind of block stops the build here
                // instead of being measured as an unmodelled one.
                static_assert(std::is_same_v<B, model::OtherBlock>);
                return {text_bytes(b.ty), value::estimate_value_bytes(b.raw)};
            }
        },
        block);
}

namespace {

using support::saturating_add;

// A pair in the making; every step saturates.
struct Tally {
    // Two independent sums: one reaching its ceiling leaves the other exact.
    EntryBytes out;

    Tally& add(std::uint64_t n) {
        out.bytes = saturating_add(out.bytes, n);
        return *this;
    }
    Tally& text(const std::string& t) { return add(support::text_bytes(t)); }
    // An unset text leaves the sums as they are and still returns the tally, so a chain of calls
    // needs no tests between them.
    Tally& text(const model::OptText& t) { return t ? text(*t) : *this; }
    Tally& slots(std::uint64_t n, std::uint64_t slot_bytes) {
        const support::ByteEstimate e = support::list_bytes(n, slot_bytes);
        return add(e.fits ? e.bytes : support::kU64Max);
    }
    // For "ab" and "cde" this adds two text slots and 5 bytes: the slot charge covers the list,
    // the lengths cover what the strings hold.
    Tally& texts(const model::Texts& list) {
        slots(list.size(), support::kTextSlotBytes);
        for (const std::string& t : list) text(t);
        return *this;
    }
    // A value kept whole.
    Tally& owned_json(const value::Value& v) {
        // Goes to the JSON sum by the owned estimate, a different measure from the one
        // content_block_bytes uses; swapping the two would change the accounted size of a record.
        out.json_bytes = saturating_add(out.json_bytes, value::estimate_owned_value_bytes(v));
        return *this;
    }
    Tally& owned_json(const model::OptJson& v) { return v ? owned_json(*v) : *this; }
    // Charges the slots that content_block_bytes leaves out, then splits each block's pair over
    // the two sums, so a tool input never lands among the plain bytes.
    Tally& blocks(const std::vector<model::ContentBlock>& list) {
        slots(list.size(), support::kContentBlockSlotBytes);
        for (const model::ContentBlock& block : list) {
            const BlockBytes b = content_block_bytes(block);
            add(b.bytes);
            out.json_bytes = saturating_add(out.json_bytes, b.json_bytes);
        }
        return *this;
    }
    Tally& meta(const model::EntryMeta& m) {
        text(m.uuid).text(m.parent_uuid).text(m.session_id).text(m.cwd).text(m.git_branch).text(m.version);
        return text(m.entrypoint).text(m.user_type).text(m.slug);
    }
};

// Adds to the tally the caller has already begun, on top of the envelope. A turn duration adds
// nothing, yet needs its empty branch: without it the type would reach the last one and fail the
// assertion there.
void system_detail(Tally& t, const model::SystemDetail& detail) {
    std::visit(
        [&t](const auto& d) {
            using D = std::decay_t<decltype(d)>;
            if constexpr (std::is_same_v<D, model::StopHookSummary>) {
                // The slot charge stands for the fixed part of each hook info; only its command
                // adds a length.
                t.slots(d.hook_infos.size(), support::kHookInfoSlotBytes);
                for (const model::HookInfo& h : d.hook_infos) t.text(h.command);
                t.texts(d.hook_errors).texts(d.hook_additional_context).text(d.stop_reason).text(d.tool_use_id);
            } else if constexpr (std::is_same_v<D, model::CompactBoundary>) {
                t.text(d.trigger).texts(d.pre_compact_discovered_tools).text(d.logical_parent_uuid);
                // The segment and the messages are each optional and tested on their own, so a
                // boundary may charge for both, one or neither.
                if (d.preserved_segment)
                    t.text(d.preserved_segment->head_uuid).text(d.preserved_segment->anchor_uuid).text(d.preserved_segment->tail_uuid);
                if (d.preserved_messages)
                    t.text(d.preserved_messages->anchor_uuid).texts(d.preserved_messages->uuids).texts(d.preserved_messages->all_uuids);
            } else if constexpr (std::is_same_v<D, model::TurnDuration>) {
            } else if constexpr (std::is_same_v<D, model::ModelRefusalFallback>) {
                t.text(d.api_refusal_category).text(d.api_refusal_explanation).text(d.trigger).text(d.direction);
                t.text(d.original_model).text(d.fallback_model).texts(d.retracted_message_uuids).text(d.refused_user_message_uuid);
            } else {
                static_assert(std::is_same_v<D, model::OtherSystemDetail>);
                t.owned_json(d.raw);
            }
        },
        detail);
}

// Works as system_detail does, with one branch for each kind of attachment. A field added to one
// of these types is not counted until its branch names it, and nothing in the build points that
// out.
void attachment_detail(Tally& t, const model::AttachmentDetail& detail) {
    std::visit(
        [&t](const auto& d) {
            using D = std::decay_t<decltype(d)>;
            if constexpr (std::is_same_v<D, model::HookSuccess>) {
                t.text(d.hook_name).text(d.hook_event).text(d.tool_use_id).text(d.command).text(d.content);
                t.text(d.stdout_text).text(d.stderr_text);
            } else if constexpr (std::is_same_v<D, model::HookBlockingError>) {
                t.text(d.hook_name).text(d.hook_event).text(d.tool_use_id).owned_json(d.blocking_error);
            } else if constexpr (std::is_same_v<D, model::HookNonBlockingError>) {
                t.text(d.hook_name).text(d.hook_event).text(d.tool_use_id).text(d.command);
                t.text(d.stdout_text).text(d.stderr_text);
            } else if constexpr (std::is_same_v<D, model::HookCancelled>) {
                t.text(d.hook_name).text(d.hook_event).text(d.tool_use_id).text(d.command);
            } else if constexpr (std::is_same_v<D, model::HookAdditionalContext>) {
                t.text(d.hook_name).text(d.hook_event).text(d.tool_use_id).texts(d.content);
            } else if constexpr (std::is_same_v<D, model::AsyncHookResponse>) {
                t.text(d.hook_name).text(d.hook_event).text(d.process_id).text(d.stdout_text).text(d.stderr_text);
                t.owned_json(d.response);
            } else if constexpr (std::is_same_v<D, model::QueuedCommand>) {
                t.text(d.prompt).text(d.command_mode).text(d.origin);
            } else if constexpr (std::is_same_v<D, model::DeferredToolsDelta>) {
                // Both name lists are charged in addition to the raw value, since the record holds
                // all three.
                t.texts(d.added_names).texts(d.removed_names).owned_json(d.raw);
            } else {
                // A new kind of attachment must get a branch above before this compiles.
                static_assert(std::is_same_v<D, model::OtherAttachment>);
                t.owned_json(d.raw);
            }
        },
        detail);
}

}  // namespace

// Visits the entry for what its own fields hold, then adds the rebuilt values whatever the kind of
// entry. Everything in `tally` is charged to this record, so it must hold the values of this
// record's read alone: one shared between two records would charge the first one's values again to
// the second.
EntryBytes record_accounted_bytes(const model::TranscriptEvent& event, const value::RawValueTally& tally) {
    Tally t;
    std::visit(
        [&t](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, model::UserEntry>) {
                t.meta(e.meta);
                // Content is either one text, which takes no slot, or a list of blocks. The
                // std::get below relies on there being just these two: a third alternative would
                // throw std::bad_variant_access at run time, not fail the build.
                if (const auto* text = std::get_if<model::Text>(&e.content)) t.text(*text);
                else t.blocks(std::get<std::vector<model::ContentBlock>>(e.content));
                t.text(e.prompt_id).text(e.prompt_source).text(e.queue_priority);
                // The ids have no text behind them, so the slots are the whole charge: 3 ids cost
                // three times kImagePasteIdSlotBytes.
                if (e.image_paste_ids) t.slots(e.image_paste_ids->size(), support::kImagePasteIdSlotBytes);
                t.text(e.source_tool_use_id).text(e.source_tool_assistant_uuid);
                // Added by hand because owned_json would apply the owned estimate, while this
                // value goes by the same one as the JSON in content blocks.
                if (e.mcp_meta) t.out.json_bytes = saturating_add(t.out.json_bytes, value::estimate_value_bytes(*e.mcp_meta));
                t.text(e.permission_mode).text(e.interrupted_message_id);
            } else if constexpr (std::is_same_v<E, model::AssistantEntry>) {
                t.meta(e.meta).text(e.model).blocks(e.blocks).text(e.stop_reason);
                // Of the usage only these two texts add to the size.
                if (e.usage) t.text(e.usage->service_tier).text(e.usage->inference_geo);
                t.text(e.request_id).text(e.forked_from);
                if (e.attribution)
                    t.text(e.attribution->plugin).text(e.attribution->skill).text(e.attribution->mcp_server).text(e.attribution->mcp_tool);
                if (e.api_error) t.text(e.api_error->error).text(e.api_error->details);
            } else if constexpr (std::is_same_v<E, model::SystemEntry>) {
                t.meta(e.meta).text(e.subtype).text(e.content).text(e.level);
                system_detail(t, e.detail);
            } else if constexpr (std::is_same_v<E, model::ModeEntry>) {
                t.text(e.session_id).text(e.value);
            } else if constexpr (std::is_same_v<E, model::OtherEntry>) {
                // The type text is charged as well as the raw value, because the entry holds it as
                // a separate field.
                t.text(e.ty).owned_json(e.raw);
            } else {
                static_assert(std::is_same_v<E, model::AttachmentEntry>);
                t.meta(e.meta).text(e.attachment_type);
                attachment_detail(t, e.detail);
            }
        },
        event);
    // Values the reader rebuilt because their objects repeat a key, and their texts.
    for (const auto& [v, text_bytes] : tally.rebuilt)
        t.out.json_bytes = saturating_add(t.out.json_bytes, saturating_add(value::estimate_value_bytes(v), text_bytes));
    // Either sum may stand at its ceiling, so code that adds the two together has to saturate as
    // well.
    return t.out;
}

}  // namespace rz::core::parse
