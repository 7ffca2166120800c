// The entry footprint estimate: walks the members the entry reader copies or keeps, in
// the reader's structure, and adds their texts, list slots and kept values. Every term
// takes the larger case where the reader's result could outgrow the plain length.
#include "core/parse/footprint.hpp"

#include <algorithm>
#include <initializer_list>

#include "core/agent_texts/agent_texts.hpp"
#include "core/parse/raw_readers.hpp"
#include "core/value/helpers.hpp"
#include "core/value/size_estimate.hpp"

namespace rz::core::footprint {

using parse::estimate_envelope_bytes;
using support::list_bytes;
using value::Value;

namespace {

// The denial kind the reader puts in for a recognised rejection banner.
constexpr std::string_view kDefaultDenialKind = agent_texts::kDenialKindUserRejected;

const Value kNull;

const Value& member_or_null(const Value* object, std::string_view key) {
    const Value* v = object ? object->find(key) : nullptr;
    return v ? *v : kNull;
}

// Byte length of member `key` (first occurrence, as the readers find it) when a string.
std::uint64_t str_len(const Value* object, std::string_view key) {
    const Value* v = object ? object->find(key) : nullptr;
    return v && v->is_string() ? v->as_string().size() : 0;
}

std::uint64_t str_len(const Value& object, std::string_view key) { return str_len(&object, key); }

// The value estimate saturates; a saturated count is an overflow here.
support::ByteEstimate value_bytes(const Value& v) {
    const std::uint64_t n = value::estimate_value_bytes(v);
    return n == support::kU64Max ? support::ByteEstimate::overflow() : support::ByteEstimate{true, n};
}

support::ByteEstimate value_bytes(const Value* v) { return v ? value_bytes(*v) : support::ByteEstimate{}; }

bool type_is(const Value* type, std::string_view name) {
    return type && type->is_string() && type->as_string() == name;
}

// The text a tool result's content flattens to; an array's pieces are appended to one
// growing text.
std::uint64_t result_text_bytes(const Value* content) {
    if (!content) return 0;
    if (content->is_string()) return content->as_string().size();
    if (!content->is_array()) return 0;
    std::uint64_t s = 0;
    for (const Value& item : content->as_array()) {
        const Value* text = item.find("text");
        if (type_is(item.find("type"), "text") && text && text->is_string()) s += text->as_string().size();
    }
    return support::joined_text_bytes_bound(s);
}

support::ByteEstimate user_content_bytes(const Value& record) {
    const Value* message = record.find("message");
    const Value* content = message ? message->find("content") : nullptr;
    if (!content) return {};
    if (content->is_string()) return support::ByteEstimate{true, content->as_string().size()};
    if (!content->is_array()) return {};
    std::uint64_t denial = str_len(record, "toolDenialKind");
    if (denial == 0) denial = kDefaultDenialKind.size();
    support::ByteEstimate e;
    std::uint64_t blocks = 0;
    std::uint64_t results = 0;
    for (const Value& item : content->as_array()) {
        const Value* type = item.find("type");
        if (!type || !type->is_string()) continue;
        if (type->as_string() == "text") {
            const Value* text = item.find("text");
            if (!text || !text->is_string()) continue;
            e.add(text->as_string().size());
            ++blocks;
        } else if (type->as_string() == "tool_result") {
            e.add(str_len(item, "tool_use_id")).add(result_text_bytes(item.find("content"))).add(denial);
            ++blocks;
            ++results;
        }
    }
    e.add(list_bytes(blocks, support::kContentBlockSlotBytes));
    if (results > 0) {
        // Each tool result block holds its own copy of the line's payload.
        const support::ByteEstimate payload = value_bytes(record.find("toolUseResult"));
        if (!payload.fits) return support::ByteEstimate::overflow();
        e.add_product(results, payload.bytes);
    }
    return e;
}

support::ByteEstimate image_paste_id_bytes(const Value& record) {
    const Value* ids = record.find("imagePasteIds");
    if (!ids || !ids->is_array()) return {};
    std::uint64_t k = 0;
    for (const Value& id : ids->as_array()) {
        if (id.exact_i64()) ++k;
    }
    return list_bytes(k, support::kImagePasteIdSlotBytes);
}

support::ByteEstimate user_bytes(const Value& record) {
    support::ByteEstimate e{true, estimate_envelope_bytes(record)};
    e.add(4).add(user_content_bytes(record));
    for (std::string_view key : {"promptId", "promptSource", "queuePriority"}) e.add(str_len(record, key));
    e.add(image_paste_id_bytes(record));
    e.add(str_len(record, "sourceToolUseID")).add(str_len(record, "sourceToolAssistantUUID"));
    e.add(estimate_raw_value_bytes(record.find("mcpMeta")));
    e.add(str_len(record, "permissionMode")).add(str_len(record, "interruptedMessageId"));
    return e;
}

support::ByteEstimate assistant_block_bytes(const Value& item) {
    const Value* type = item.find("type");
    if (!type || !type->is_string()) return {};
    const std::string_view t = type->as_string();
    if (t == "text") return support::ByteEstimate{true, str_len(item, "text")};
    if (t == "thinking") return support::ByteEstimate{true, str_len(item, "thinking")};
    if (t == "tool_use") {
        const Value& input = member_or_null(&item, "input");
        support::ByteEstimate e{true, str_len(item, "id")};
        e.add(str_len(item, "name")).add(estimate_raw_value_bytes(&input));
        e.add(max_member_text_len(input, "subagent_type")).add(max_member_text_len(input, "file_path"));
        return e.add(estimate_questions_bytes(input));
    }
    if (t == "fallback") {
        return support::ByteEstimate{true, str_len(item.find("from"), "model")}.add(str_len(item.find("to"), "model"));
    }
    return estimate_raw_value_bytes(&item).add(t.size());
}

support::ByteEstimate assistant_bytes(const Value& record) {
    const Value* m = record.find("message");
    support::ByteEstimate e{true, estimate_envelope_bytes(record)};
    e.add(9).add(str_len(m, "model"));
    if (const Value* content = m ? m->find("content") : nullptr; content && content->is_array()) {
        e.add(list_bytes(content->size(), support::kContentBlockSlotBytes));
        for (const Value& item : content->as_array()) {
            e.add(assistant_block_bytes(item));
            if (!e.fits) return e;
        }
    }
    e.add(str_len(m, "stop_reason"));
    if (const Value* usage = m ? m->find("usage") : nullptr; usage && value::json_truth_value(*usage)) {
        e.add(str_len(usage, "service_tier")).add(str_len(usage, "inference_geo"));
    }
    for (std::string_view key : {"requestId", "forkedFrom", "attributionPlugin", "attributionSkill",
                                 "attributionMcpServer", "attributionMcpTool"}) {
        e.add(str_len(record, key));
    }
    if (const Value* flag = record.find("isApiErrorMessage"); flag && value::json_truth_value(*flag)) {
        e.add(str_len(record, "error")).add(str_len(record, "errorDetails"));
    }
    return e;
}

support::ByteEstimate hook_info_bytes(const Value& record) {
    const Value* infos = record.find("hookInfos");
    if (!infos || !infos->is_array()) return {};
    std::uint64_t k = 0;
    support::ByteEstimate e;
    for (const Value& info : infos->as_array()) {
        const Value* command = info.find("command");
        if (!command || !command->is_string()) continue;
        e.add(command->as_string().size());
        ++k;
    }
    return e.add(list_bytes(k, support::kHookInfoSlotBytes));
}

support::ByteEstimate system_detail_bytes(const Value& record) {
    const Value* subtype = record.find("subtype");
    const std::string_view s = subtype && subtype->is_string() ? subtype->as_string() : std::string_view();
    const bool known = subtype && subtype->is_string();
    if (known && s == "turn_duration") return {};
    if (known && s == "stop_hook_summary") {
        support::ByteEstimate e = hook_info_bytes(record);
        e.add(estimate_text_list_bytes(record, "hookErrors"));
        e.add(estimate_text_list_bytes(record, "hookAdditionalContext"));
        return e.add(str_len(record, "stopReason")).add(str_len(record, "toolUseID"));
    }
    if (known && s == "compact_boundary") {
        const Value& c = member_or_null(&record, "compactMetadata");
        support::ByteEstimate e{true, str_len(c, "trigger")};
        e.add(estimate_text_list_bytes(c, "preCompactDiscoveredTools"));
        if (const Value* seg = c.find("preservedSegment"); seg && seg->is_object()) {
            e.add(str_len(*seg, "headUuid")).add(str_len(*seg, "anchorUuid")).add(str_len(*seg, "tailUuid"));
        }
        if (const Value* msgs = c.find("preservedMessages"); msgs && msgs->is_object()) {
            e.add(str_len(*msgs, "anchorUuid"));
            e.add(estimate_text_list_bytes(*msgs, "uuids")).add(estimate_text_list_bytes(*msgs, "allUuids"));
        }
        return e.add(str_len(record, "logicalParentUuid"));
    }
    if (known && s == "model_refusal_fallback") {
        support::ByteEstimate e;
        for (std::string_view key : {"apiRefusalCategory", "apiRefusalExplanation", "trigger", "direction",
                                     "originalModel", "fallbackModel"}) {
            e.add(str_len(record, key));
        }
        e.add(estimate_text_list_bytes(record, "retractedMessageUuids"));
        return e.add(str_len(record, "refusedUserMessageUuid"));
    }
    return value_bytes(record);
}

support::ByteEstimate system_bytes(const Value& record) {
    support::ByteEstimate e{true, estimate_envelope_bytes(record)};
    e.add(6).add(str_len(record, "subtype")).add(str_len(record, "content")).add(str_len(record, "level"));
    return e.add(system_detail_bytes(record));
}

support::ByteEstimate attachment_detail_bytes(const Value& record, const Value& a) {
    const Value* type = a.find("type");
    if (!type || !type->is_string()) return value_bytes(record);
    const std::string_view t = type->as_string();
    auto texts = [&a](std::initializer_list<std::string_view> keys) {
        support::ByteEstimate e;
        for (std::string_view key : keys) e.add(str_len(a, key));
        return e;
    };
    const support::ByteEstimate hook = texts({"hookName", "hookEvent", "toolUseID"});
    if (t == "hook_success") return texts({"command", "content", "stdout", "stderr"}).add(hook);
    if (t == "hook_cancelled") return texts({"command"}).add(hook);
    if (t == "hook_blocking_error") return estimate_raw_value_bytes(a.find("blockingError")).add(hook);
    if (t == "hook_non_blocking_error") return texts({"command", "stdout", "stderr"}).add(hook);
    if (t == "hook_additional_context") return estimate_text_list_bytes(a, "content").add(hook);
    if (t == "async_hook_response") {
        return texts({"hookName", "hookEvent", "processId", "stdout", "stderr"})
            .add(estimate_raw_value_bytes(a.find("response")));
    }
    if (t == "queued_command") return texts({"prompt", "commandMode"}).add(str_len(a.find("origin"), "kind"));
    if (t == "deferred_tools_delta") {
        return estimate_text_list_bytes(a, "addedNames")
            .add(estimate_text_list_bytes(a, "removedNames"))
            .add(value_bytes(record));
    }
    return value_bytes(record);
}

support::ByteEstimate attachment_bytes(const Value& record) {
    const Value& a = member_or_null(&record, "attachment");
    support::ByteEstimate e{true, estimate_envelope_bytes(record)};
    e.add(10).add(str_len(a, "type"));
    return e.add(attachment_detail_bytes(record, a));
}

}  // namespace

support::ByteEstimate estimate_entry_bytes(const Value& record) {
    const Value* type = record.find("type");
    if (type && type->is_string()) {
        const std::string_view t = type->as_string();
        if (t == "user") return user_bytes(record);
        if (t == "assistant") return assistant_bytes(record);
        if (t == "system") return system_bytes(record);
        if (t == "attachment") return attachment_bytes(record);
        if (t == "mode") return support::ByteEstimate{true, str_len(record, "sessionId")}.add(str_len(record, "mode")).add(4);
        if (t == "permission-mode") {
            return support::ByteEstimate{true, str_len(record, "sessionId")}.add(str_len(record, "permissionMode")).add(15);
        }
    }
    return estimate_raw_value_bytes(&record).add(str_len(record, "type"));
}

support::ByteEstimate estimate_raw_value_bytes(const Value* value) {
    if (!value) return {};
    support::ByteEstimate e = value_bytes(*value);
    e.add(value::duplicate_scan_scratch_bytes(*value));
    if (!e.fits || !value::has_duplicate_keys(*value)) return e;
    const support::ByteEstimate n = value::json_text_bound(*value);
    const support::ByteEstimate c = value::collapse_scratch_bytes(*value);
    if (!n.fits || !c.fits) return support::ByteEstimate::overflow();
    return e.add(detail::collapse_rebuild_bytes(n.bytes, c.bytes));
}

support::ByteEstimate estimate_text_list_bytes(const Value& object, std::string_view name) {
    const Value* list = object.find(name);
    if (!list || !list->is_array()) return {};
    std::uint64_t t = 0;
    support::ByteEstimate e;
    for (const Value& item : list->as_array()) {
        if (!item.is_string()) continue;
        e.add(item.as_string().size());
        ++t;
    }
    return e.add(list_bytes(t, support::kTextSlotBytes));
}

std::uint64_t max_member_text_len(const Value& object, std::string_view name) noexcept {
    std::uint64_t longest = 0;
    for (const Value& v : members_named(object, name)) {
        if (v.is_string()) longest = std::max<std::uint64_t>(longest, v.as_string().size());
    }
    return longest;
}

bool has_text_member(const Value& object, std::string_view name) noexcept {
    for (const Value& v : members_named(object, name)) {
        if (v.is_string()) return true;
    }
    return false;
}

support::ByteEstimate estimate_options_bytes(const Value& question) {
    support::ByteEstimate most;
    for (const Value& options : members_named(question, "options")) {
        if (!options.is_array()) continue;
        std::uint64_t p = 0;
        support::ByteEstimate e;
        for (const Value& option : options.as_array()) {
            if (!has_text_member(option, "label")) continue;
            e.add(max_member_text_len(option, "label"));
            ++p;
        }
        most.max_with(e.add(list_bytes(p, support::kTextSlotBytes)));
    }
    return most;
}

support::ByteEstimate estimate_questions_bytes(const Value& input) {
    support::ByteEstimate most;
    for (const Value& questions : members_named(input, "questions")) {
        if (!questions.is_array()) continue;
        std::uint64_t q = 0;
        support::ByteEstimate e;
        for (const Value& item : questions.as_array()) {
            if (!has_text_member(item, "question")) continue;
            e.add(max_member_text_len(item, "question")).add(max_member_text_len(item, "header"));
            e.add(estimate_options_bytes(item));
            ++q;
        }
        most.max_with(e.add(list_bytes(q, support::kQuestionSlotBytes)));
        if (!most.fits) return most;
    }
    return most;
}

namespace detail {

support::ByteEstimate collapse_rebuild_bytes(std::uint64_t n, std::uint64_t c) {
    support::ByteEstimate sixteen_n = support::ByteEstimate{}.add_product(n, 16);
    support::ByteEstimate twice_n = support::ByteEstimate{}.add_product(n, 2);
    if (!sixteen_n.fits || !twice_n.fits) return support::ByteEstimate::overflow();
    support::ByteEstimate e{true, n};
    e.add(std::max<std::uint64_t>(sixteen_n.bytes, 432)).add(4288);
    e.add_product(n & ~std::uint64_t{1}, 8).add(56);
    e.add(c);
    return e.add(n == 0 ? 0 : std::max<std::uint64_t>(twice_n.bytes, 8));
}

}  // namespace detail

}  // namespace rz::core::footprint
