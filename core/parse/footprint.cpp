// The entry footprint estimate: walks the members the entry reader copies or keeps, in
// the reader's structure, and adds their texts, list slots and kept values. Every term
// takes the larger case where the reader's result could outgrow the plain length.
#include "core/parse/footprint.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <type_traits>

#include "core/agent_texts/agent_texts.hpp"
#include "core/parse/line_reader.hpp"
#include "core/parse/raw_readers.hpp"
#include "core/parse/result_content.hpp"
#include "core/value/helpers.hpp"
#include "core/value/simdjson_bridge.hpp"
#include "core/value/size_estimate.hpp"

namespace rz::core::parse {

using support::list_bytes;
using value::Value;
using K = LineKey;

namespace {

// The denial kind the reader puts in for a recognised rejection banner.
constexpr std::string_view kDefaultDenialKind = agent_texts::kDenialKindUserRejected;

// The members the estimate reads of a user's content block, bound in one pass over the
// object (line_reader.hpp), as those of an assistant's content block and message are.
constexpr std::array<std::string_view, 4> kEstimatedUserBlockKeys = {"type", "text", "tool_use_id", "content"};

// The estimate is written once over a node (value/node.hpp): a built tree (TreeNode) or a
// line read in place from its tokens (DomNode); both give the same numbers, since a node
// reads as the tree built from the same line. An absent node stands for a missing member.
// A rule below that bears a public function's name (footprint.hpp, raw_readers.hpp) is
// that function's one body: its value-tree form reads through it.

// Byte length of a node when it is a string.
template <class N>
std::uint64_t text_len(N v) {
    return v && v.is_string() ? v.as_string().size() : 0;
}

// Byte length of member `key` (first occurrence, as the readers find it) when a string.
template <class N>
std::uint64_t str_len(N object, std::string_view key) {
    return text_len(object.find(key));
}

template <class N>
std::uint64_t element_count(N array) {
    std::uint64_t n = 0;
    for (N item : array.elements()) {
        (void)item;
        ++n;
    }
    return n;
}

// The value estimate saturates; a saturated count is an overflow here.
template <class N>
support::ByteEstimate value_bytes(N v) {
    if (!v) return {};
    std::uint64_t n = 0;
    if constexpr (std::is_same_v<N, value::TreeNode>) n = value::estimate_value_bytes(v.value());
    else n = value::estimate_value_bytes(v);
    return n == support::kU64Max ? support::ByteEstimate::overflow() : support::ByteEstimate{true, n};
}

// A value the entry keeps as its own tree (an unknown line, subtype or attachment, and the
// three payloads kept whole) is charged by the owned estimate, which outgrows the value
// estimate for values of many small containers: such a value takes the larger of the two.
template <class N>
support::ByteEstimate owned_tree_bytes(N v, support::ByteEstimate e) {
    if (!e.fits) return e;
    std::uint64_t owned = 0;
    if constexpr (std::is_same_v<N, value::TreeNode>) owned = value::estimate_owned_value_bytes(v.value());
    else owned = value::estimate_owned_value_bytes(v);
    if (owned == support::kU64Max) return support::ByteEstimate::overflow();
    return e.max_with(support::ByteEstimate{true, owned});
}
template <class N>
support::ByteEstimate owned_tree_bytes(N v) {
    return owned_tree_bytes(v, value_bytes(v));
}

template <bool Owned>
support::ByteEstimate raw_tree_bytes(const Value& value) {
    const value::TreeNode node(&value);
    support::ByteEstimate e = Owned ? owned_tree_bytes(node) : value_bytes(node);
    e.add(value::duplicate_scan_scratch_bytes(value));
    if (!e.fits || !value::has_duplicate_keys(value)) return e;
    const support::ByteEstimate n = value::json_text_bound(value);
    const support::ByteEstimate c = value::collapse_scratch_bytes(value);
    if (!n.fits || !c.fits) return support::ByteEstimate::overflow();
    return e.add(detail::collapse_rebuild_bytes(n.bytes, c.bytes));
}

// A value kept whole is priced as the tree the reader builds of it. Read in place, it is
// priced from its tokens, which give the tree's numbers; only a value with a repeated key
// (whose collapsed text is priced too) is built as a tree first.
template <bool Owned = false, class N>
support::ByteEstimate estimate_raw_value_bytes(N v) {
    if (!v) return {};
    if constexpr (std::is_same_v<N, value::TreeNode>) {
        return raw_tree_bytes<Owned>(v.value());
    } else {
        // The value estimate, the scan's scratch and the repeated-key test in one walk.
        const value::KeptValuePrice price = value::kept_value_price(v);
        if (price.repeats_key) return raw_tree_bytes<Owned>(v.copy());
        support::ByteEstimate e = price.value_bytes == support::kU64Max ? support::ByteEstimate::overflow()
                                                                        : support::ByteEstimate{true, price.value_bytes};
        return (Owned ? owned_tree_bytes(v, e) : e).add(price.scan_scratch);
    }
}

// A value kept whole as the entry's own tree, with the repeated-key terms of a raw value.
template <class N>
support::ByteEstimate estimate_owned_raw_bytes(N v) {
    return estimate_raw_value_bytes<true>(v);
}

template <class N>
bool type_is(N type, std::string_view name) {
    return type && type.is_string() && type.as_string() == name;
}

template <class N>
std::uint64_t max_member_text_len(N object, std::string_view name) {
    std::uint64_t longest = 0;
    if (!object || !object.is_object()) return 0;
    object.for_each_member([&](std::string_view key, N v) {
        if (key == name && v.is_string()) longest = std::max<std::uint64_t>(longest, v.as_string().size());
    });
    return longest;
}

template <class N>
bool has_text_member(N object, std::string_view name) {
    bool found = false;
    if (!object || !object.is_object()) return false;
    object.for_each_member([&](std::string_view key, N v) { found = found || (key == name && v.is_string()); });
    return found;
}

template <class N>
support::ByteEstimate estimate_text_list_bytes(N object, std::string_view name) {
    const N list = object.find(name);
    if (!list || !list.is_array()) return {};
    std::uint64_t t = 0;
    support::ByteEstimate e;
    for (N item : list.elements()) {
        if (!item.is_string()) continue;
        e.add(item.as_string().size());
        ++t;
    }
    return e.add(list_bytes(t, support::kTextSlotBytes));
}

template <class N>
support::ByteEstimate estimate_options_bytes(N question) {
    support::ByteEstimate most;
    if (!question || !question.is_object()) return most;
    question.for_each_member([&](std::string_view key, N options) {
        if (key != "options" || !options.is_array()) return;
        std::uint64_t p = 0;
        support::ByteEstimate e;
        for (N option : options.elements()) {
            if (!has_text_member(option, "label")) continue;
            e.add(max_member_text_len(option, "label"));
            ++p;
        }
        most.max_with(e.add(list_bytes(p, support::kTextSlotBytes)));
    });
    return most;
}

// One `questions` list of a tool input.
template <class N>
support::ByteEstimate question_list_bytes(N questions) {
    std::uint64_t q = 0;
    support::ByteEstimate e;
    for (N item : questions.elements()) {
        if (!has_text_member(item, "question")) continue;
        e.add(max_member_text_len(item, "question")).add(max_member_text_len(item, "header"));
        e.add(estimate_options_bytes(item));
        ++q;
    }
    return e.add(list_bytes(q, support::kQuestionSlotBytes));
}

template <class N>
support::ByteEstimate estimate_questions_bytes(N input) {
    support::ByteEstimate most;
    if (!input || !input.is_object()) return most;
    input.for_each_member([&](std::string_view key, N questions) {
        if (!most.fits || key != "questions" || !questions.is_array()) return;
        most.max_with(question_list_bytes(questions));
    });
    return most;
}

// The texts a tool use's typed reading takes from its input: the longest subagent type and
// file path, and the largest questions list, each over the members of that name, in one
// pass over the input's members (the sum of max_member_text_len of both names and
// estimate_questions_bytes).
template <class N>
support::ByteEstimate tool_input_text_bytes(N input) {
    if (!input || !input.is_object()) return {};
    std::uint64_t subagent_type = 0;
    std::uint64_t file_path = 0;
    support::ByteEstimate most;
    input.for_each_member([&](std::string_view key, N v) {
        if (key == "subagent_type") {
            if (v.is_string()) subagent_type = std::max<std::uint64_t>(subagent_type, v.as_string().size());
        } else if (key == "file_path") {
            if (v.is_string()) file_path = std::max<std::uint64_t>(file_path, v.as_string().size());
        } else if (key == "questions") {
            if (most.fits && v.is_array()) most.max_with(question_list_bytes(v));
        }
    });
    return support::ByteEstimate{true, subagent_type}.add(file_path).add(most);
}

// The texts read_line_envelope copies (each key's first occurrence, as LineFields binds it).
// The line's own members are read from its fields, bound once for the estimate and the read.
template <class N>
std::uint64_t estimate_envelope_bytes(const LineFields<N>& line) {
    std::uint64_t total = 0;
    for (K key : {K::uuid, K::parentUuid, K::sessionId, K::cwd, K::gitBranch, K::version, K::entrypoint, K::userType,
                  K::slug})
        total += text_len(line[key]);
    return total;
}

// The text a tool result's content flattens to; an array's pieces are appended to one
// growing text.
template <class N>
std::uint64_t result_text_bytes(N content) {
    if (!content) return 0;
    if (content.is_string()) return content.as_string().size();
    std::uint64_t s = 0;
    if (!for_each_result_text(content, [&](std::string_view t) { s += t.size(); })) return 0;
    return support::joined_text_bytes_bound(s);
}

template <class N>
support::ByteEstimate user_content_bytes(const LineFields<N>& record) {
    const N content = record[K::message].find("content");
    if (!content) return {};
    if (content.is_string()) return support::ByteEstimate{true, content.as_string().size()};
    if (!content.is_array()) return {};
    std::uint64_t denial = text_len(record[K::toolDenialKind]);
    if (denial == 0) denial = kDefaultDenialKind.size();
    support::ByteEstimate e;
    std::uint64_t blocks = 0;
    std::uint64_t results = 0;
    for (N item : content.elements()) {
        const ObjectMembers<N, 4> block(item, kEstimatedUserBlockKeys);
        const N type = block[0];
        if (!type || !type.is_string()) continue;
        if (type.as_string() == "text") {
            const N text = block[1];
            if (!text || !text.is_string()) continue;
            e.add(text.as_string().size());
            ++blocks;
        } else if (type.as_string() == "tool_result") {
            e.add(text_len(block[2])).add(result_text_bytes(block[3])).add(denial);
            ++blocks;
            ++results;
        }
    }
    e.add(list_bytes(blocks, support::kContentBlockSlotBytes));
    if (results > 0) {
        // Each tool result block holds its own copy of the line's payload.
        const support::ByteEstimate payload = value_bytes(record[K::toolUseResult]);
        if (!payload.fits) return support::ByteEstimate::overflow();
        e.add_product(results, payload.bytes);
    }
    return e;
}

template <class N>
support::ByteEstimate image_paste_id_bytes(const LineFields<N>& record) {
    const N ids = record[K::imagePasteIds];
    if (!ids || !ids.is_array()) return {};
    std::uint64_t k = 0;
    for (N id : ids.elements()) {
        if (id.exact_i64()) ++k;
    }
    return list_bytes(k, support::kImagePasteIdSlotBytes);
}

template <class N>
support::ByteEstimate user_bytes(const LineFields<N>& record) {
    support::ByteEstimate e{true, estimate_envelope_bytes(record)};
    e.add(4).add(user_content_bytes(record));
    for (K key : {K::promptId, K::promptSource, K::queuePriority}) e.add(text_len(record[key]));
    e.add(image_paste_id_bytes(record));
    e.add(text_len(record[K::sourceToolUseID])).add(text_len(record[K::sourceToolAssistantUUID]));
    e.add(estimate_raw_value_bytes(record[K::mcpMeta]));
    e.add(text_len(record[K::permissionMode])).add(text_len(record[K::interruptedMessageId]));
    return e;
}

template <class N>
support::ByteEstimate assistant_block_bytes(N item) {
    const ObjectMembers<N, kAssistantBlockKeys.size()> block(item, kAssistantBlockKeys);
    const N type = block[0];
    if (!type || !type.is_string()) return {};
    const std::string_view t = type.as_string();
    if (t == "text") return support::ByteEstimate{true, text_len(block[1])};
    if (t == "thinking") return support::ByteEstimate{true, text_len(block[2])};
    if (t == "tool_use") {
        // A missing input reads as null, which costs nothing.
        const N input = block[5];
        support::ByteEstimate e{true, text_len(block[3])};
        e.add(text_len(block[4])).add(estimate_raw_value_bytes(input));
        return e.add(tool_input_text_bytes(input));
    }
    if (t == "fallback") {
        return support::ByteEstimate{true, str_len(item.find("from"), "model")}.add(str_len(item.find("to"), "model"));
    }
    return estimate_raw_value_bytes(item).add(t.size());
}

template <class N>
support::ByteEstimate assistant_bytes(const LineFields<N>& record) {
    const ObjectMembers<N, kMessageKeys.size()> m(record[K::message], kMessageKeys);
    support::ByteEstimate e{true, estimate_envelope_bytes(record)};
    e.add(9).add(text_len(m[0]));
    if (const N content = m[1]; content && content.is_array()) {
        e.add(list_bytes(element_count(content), support::kContentBlockSlotBytes));
        for (N item : content.elements()) {
            e.add(assistant_block_bytes(item));
            if (!e.fits) return e;
        }
    }
    e.add(text_len(m[2]));
    if (const N usage = m[3]; usage && usage.truth()) {
        e.add(str_len(usage, "service_tier")).add(str_len(usage, "inference_geo"));
    }
    for (K key : {K::requestId, K::forkedFrom, K::attributionPlugin, K::attributionSkill, K::attributionMcpServer,
                  K::attributionMcpTool}) {
        e.add(text_len(record[key]));
    }
    if (const N flag = record[K::isApiErrorMessage]; flag && flag.truth()) {
        e.add(text_len(record[K::error])).add(text_len(record[K::errorDetails]));
    }
    return e;
}

template <class N>
support::ByteEstimate hook_info_bytes(N record) {
    const N infos = record.find("hookInfos");
    if (!infos || !infos.is_array()) return {};
    std::uint64_t k = 0;
    support::ByteEstimate e;
    for (N info : infos.elements()) {
        const N command = info.find("command");
        if (!command || !command.is_string()) continue;
        e.add(command.as_string().size());
        ++k;
    }
    return e.add(list_bytes(k, support::kHookInfoSlotBytes));
}

template <class N>
support::ByteEstimate system_detail_bytes(const LineFields<N>& fields) {
    const N record = fields.line();
    const N subtype = fields[K::subtype];
    const bool known = subtype && subtype.is_string();
    const std::string_view s = known ? subtype.as_string() : std::string_view();
    if (known && s == "turn_duration") return {};
    if (known && s == "stop_hook_summary") {
        support::ByteEstimate e = hook_info_bytes(record);
        e.add(estimate_text_list_bytes(record, "hookErrors"));
        e.add(estimate_text_list_bytes(record, "hookAdditionalContext"));
        return e.add(str_len(record, "stopReason")).add(str_len(record, "toolUseID"));
    }
    if (known && s == "compact_boundary") {
        const N c = record.find("compactMetadata");
        support::ByteEstimate e{true, str_len(c, "trigger")};
        e.add(estimate_text_list_bytes(c, "preCompactDiscoveredTools"));
        if (const N seg = c.find("preservedSegment"); seg && seg.is_object()) {
            e.add(str_len(seg, "headUuid")).add(str_len(seg, "anchorUuid")).add(str_len(seg, "tailUuid"));
        }
        if (const N msgs = c.find("preservedMessages"); msgs && msgs.is_object()) {
            e.add(str_len(msgs, "anchorUuid"));
            e.add(estimate_text_list_bytes(msgs, "uuids")).add(estimate_text_list_bytes(msgs, "allUuids"));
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
    return owned_tree_bytes(record);
}

template <class N>
support::ByteEstimate system_bytes(const LineFields<N>& record) {
    support::ByteEstimate e{true, estimate_envelope_bytes(record)};
    e.add(6).add(text_len(record[K::subtype])).add(text_len(record[K::content])).add(text_len(record[K::level]));
    return e.add(system_detail_bytes(record));
}

template <class N>
support::ByteEstimate attachment_detail_bytes(N record, N a) {
    const N type = a.find("type");
    if (!type || !type.is_string()) return owned_tree_bytes(record);
    const std::string_view t = type.as_string();
    auto texts = [&a](std::initializer_list<std::string_view> keys) {
        support::ByteEstimate e;
        for (std::string_view key : keys) e.add(str_len(a, key));
        return e;
    };
    const support::ByteEstimate hook = texts({"hookName", "hookEvent", "toolUseID"});
    if (t == "hook_success") return texts({"command", "content", "stdout", "stderr"}).add(hook);
    if (t == "hook_cancelled") return texts({"command"}).add(hook);
    if (t == "hook_blocking_error") return estimate_owned_raw_bytes(a.find("blockingError")).add(hook);
    if (t == "hook_non_blocking_error") return texts({"command", "stdout", "stderr"}).add(hook);
    if (t == "hook_additional_context") return estimate_text_list_bytes(a, "content").add(hook);
    if (t == "async_hook_response") {
        return texts({"hookName", "hookEvent", "processId", "stdout", "stderr"}).add(estimate_owned_raw_bytes(a.find("response")));
    }
    if (t == "queued_command") return texts({"prompt", "commandMode"}).add(str_len(a.find("origin"), "kind"));
    if (t == "deferred_tools_delta") {
        return estimate_text_list_bytes(a, "addedNames").add(estimate_text_list_bytes(a, "removedNames")).add(owned_tree_bytes(record));
    }
    return owned_tree_bytes(record);
}

template <class N>
support::ByteEstimate attachment_bytes(const LineFields<N>& record) {
    const N a = record[K::attachment];
    support::ByteEstimate e{true, estimate_envelope_bytes(record)};
    e.add(10).add(str_len(a, "type"));
    return e.add(attachment_detail_bytes(record.line(), a));
}

template <class N>
support::ByteEstimate entry_bytes(const LineFields<N>& record) {
    const N type = record[K::type];
    if (type && type.is_string()) {
        const std::string_view t = type.as_string();
        if (t == "user") return user_bytes(record);
        if (t == "assistant") return assistant_bytes(record);
        if (t == "system") return system_bytes(record);
        if (t == "attachment") return attachment_bytes(record);
        if (t == "mode") return support::ByteEstimate{true, text_len(record[K::sessionId])}.add(text_len(record[K::mode])).add(4);
        if (t == "permission-mode") {
            return support::ByteEstimate{true, text_len(record[K::sessionId])}.add(text_len(record[K::permissionMode])).add(15);
        }
    }
    return estimate_owned_raw_bytes(record.line()).add(text_len(type));
}

}  // namespace

support::ByteEstimate estimate_entry_bytes(const Value& record) {
    return entry_bytes(LineFields<value::TreeNode>(value::TreeNode(&record)));
}

support::ByteEstimate estimate_entry_bytes(const value::DomNode& record) { return entry_bytes(LineFields<value::DomNode>(record)); }

support::ByteEstimate estimate_entry_bytes(const LineFields<value::TreeNode>& record) { return entry_bytes(record); }

support::ByteEstimate estimate_entry_bytes(const LineFields<value::DomNode>& record) { return entry_bytes(record); }

std::uint64_t estimate_envelope_bytes(const Value& line) {
    return estimate_envelope_bytes(LineFields<value::TreeNode>(value::TreeNode(&line)));
}

support::ByteEstimate estimate_raw_value_bytes(const Value* value) { return estimate_raw_value_bytes(value::TreeNode(value)); }

support::ByteEstimate estimate_text_list_bytes(const Value& object, std::string_view name) {
    return estimate_text_list_bytes(value::TreeNode(&object), name);
}

std::uint64_t max_member_text_len(const Value& object, std::string_view name) noexcept {
    return max_member_text_len(value::TreeNode(&object), name);
}

bool has_text_member(const Value& object, std::string_view name) noexcept {
    return has_text_member(value::TreeNode(&object), name);
}

support::ByteEstimate estimate_options_bytes(const Value& question) { return estimate_options_bytes(value::TreeNode(&question)); }

support::ByteEstimate estimate_questions_bytes(const Value& input) { return estimate_questions_bytes(value::TreeNode(&input)); }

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

}  // namespace rz::core::parse
