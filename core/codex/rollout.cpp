// The Codex rollout reader and its lowering into transcript events. Each line is parsed on
// its own, so a bad line costs only itself; a member of the wrong type reads as absent.
#include "core/codex/rollout.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

#include "core/support/assert.hpp"
#include "core/support/hash.hpp"
#include "core/support/lines.hpp"
#include "core/support/unicode.hpp"
#include "core/support/utf8.hpp"
#include "core/value/helpers.hpp"

namespace rz::core::codex {

using value::Value;

namespace {

// ---- member readers (absent for a missing member, a wrong type, or a non-object) ----

// A payload being read. Values are moved out of it instead of copied when `steal` is set,
// which the line reader does only for kinds that can never keep their line object.
struct Src {
    // A reference into the line's parsed object, or into the null value that stands for a missing
    // payload, so a `Src` must not outlive the call that reads the line.
    Value& v;
    bool steal = false;
    const Value* find(std::string_view key) const { return v.find(key); }
    // With `steal` set the member stays in its parent but is left moved-from, so each reader takes
    // a key at most once and makes any whole copy before its first take.
    Value take(Value& member) const { return steal ? std::move(member) : member; }
};

// Declared ahead of its definition because `read_compacted` reads the items of a replacement
// history through it.
ResponseItem read_response_item(Src p);

// The whole payload: always a copy, since it may stand in the kept line object.
Value whole(Src p) { return p.v; }

// Reads without taking: the member stays intact even when `steal` is set, so a reader can first
// test a key and then read it, as is done for `call_id` and `name`.
OptText str_of(Src p, std::string_view key) { return value::optional_str_member(p.v, key); }

OptInt int_of(Src p, std::string_view key) { return value::optional_i64_member(p.v, key); }

OptBool bool_of(Src p, std::string_view key) { return value::exact_bool_member(p.v, key); }

// Any value, null reading as absent.
OptValue value_of(Src p, std::string_view key) {
    // The mutable lookup is needed for `take`, which may move the member out of the payload.
    Value* v = p.v.find_mut(key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    return p.take(*v);
}

// Any value, null when missing.
Value whole_of(Src p, std::string_view key) {
    Value* v = p.v.find_mut(key);
    return v ? p.take(*v) : Value();
}

// Missing and non-array members give nullopt, while an empty array gives an empty list, so callers
// can tell "no list" from "a list of nothing". Under `steal` the elements are moved out one by one
// and the array keeps its length with moved-from elements.
std::optional<Values> optional_list_of(Src p, std::string_view key) {
    Value* v = p.v.find_mut(key);
    if (v == nullptr || !v->is_array()) return std::nullopt;
    Values out;
    out.reserve(v->size());
    for (Value& element : v->as_array_mut()) out.push_back(p.take(element));
    return out;
}

// For callers that don't need that distinction: missing, wrongly typed and empty all come back as
// an empty list.
Values list_of(Src p, std::string_view key) {
    std::optional<Values> list = optional_list_of(p, key);
    return list ? std::move(*list) : Values();
}

// The gate for required strings. Readers dereference the result of `str_of` without a check only
// after this has returned true for the same key.
bool is_string_member(Src p, std::string_view key) {
    const Value* v = p.find(key);
    return v != nullptr && v->is_string();
}

// Only a missing or null member gives nullopt. A present value of another type, such as `{}` or a
// number, still gives a `TokenUsage` whose five counts are absent, and `rollout_token_counts` lets
// such a usage replace an earlier one.
std::optional<TokenUsage> read_token_usage(const Value& obj, std::string_view key) {
    const Value* v = obj.find(key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    using value::optional_i64_member;
    return TokenUsage{optional_i64_member(*v, "input_tokens"), optional_i64_member(*v, "cached_input_tokens"),
                      optional_i64_member(*v, "output_tokens"), optional_i64_member(*v, "reasoning_output_tokens"),
                      optional_i64_member(*v, "total_tokens")};
}

// The order is part of the meaning: a name's index is cast to `event::PayloadKind` when reading
// and back to the name in `payload_kind_name`. "mcp_tool_call_end" at index 1 must therefore match
// the enumerator with value 1, and a name inserted here needs its enumerator at the same position.
constexpr std::string_view kPayloadKindNames[] = {
    "exec_command_end",   "mcp_tool_call_end",  "web_search_end",         "image_generation_end",
    "thread_settings_applied", "item_completed", "thread_goal_updated",   "entered_review_mode",
    "exited_review_mode", "view_image_tool_call", "collab_agent_spawn_end", "collab_waiting_end",
    "collab_close_end",
};

// Kinds with their own struct keep just the members read here. Names in `kPayloadKindNames` and
// unrecognised types keep a copy of the whole payload instead. A kind that changes sides must also
// change in `never_kept`, which decides beforehand whether the payload may be moved from.
event::Body read_event_body(Src p) {
    using namespace event;
    const Value* type = p.find("type");
    // A missing payload ends here too, since the null value standing for it has no `type`; the
    // result has no type name and a null payload.
    if (type == nullptr || !type->is_string()) return Other{std::nullopt, whole(p)};
    // A view into the payload's own `type` member. That member is never taken, so the view stays
    // good while other members are moved out.
    const std::string_view t = type->as_string();
    if (t == "token_count") {
        TokenCount out;
        // A null or missing `info` leaves the field absent, but the event is still returned and
        // still counted by `rollout_token_counts`.
        if (const Value* info = p.find("info"); info && !info->is_null()) out.info = read_token_count_info(*info);
        out.rate_limits = value_of(p, "rate_limits");
        return out;
    }
    if (t == "agent_message") return AgentMessage{str_of(p, "message"), str_of(p, "phase"), value_of(p, "memory_citation")};
    if (t == "user_message") {
        return UserMessage{str_of(p, "message"), optional_list_of(p, "images"), value_of(p, "local_images"),
                           value_of(p, "text_elements")};
    }
    if (t == "agent_reasoning") return AgentReasoning{str_of(p, "text")};
    if (t == "agent_reasoning_raw_content") return AgentReasoningRawContent{str_of(p, "text")};
    if (t == "task_started") {
        return TaskStarted{str_of(p, "turn_id"), int_of(p, "started_at"), int_of(p, "model_context_window"),
                           str_of(p, "collaboration_mode_kind")};
    }
    if (t == "task_complete") {
        return TaskComplete{str_of(p, "turn_id"), str_of(p, "last_agent_message"), int_of(p, "completed_at"),
                            int_of(p, "duration_ms"), int_of(p, "time_to_first_token_ms")};
    }
    if (t == "turn_aborted") {
        return TurnAborted{str_of(p, "turn_id"), str_of(p, "reason"), int_of(p, "completed_at"),
                           int_of(p, "duration_ms")};
    }
    if (t == "patch_apply_end") {
        return PatchApplyEnd{str_of(p, "call_id"), str_of(p, "turn_id"), str_of(p, "status"), bool_of(p, "success"),
                             str_of(p, "stdout"), str_of(p, "stderr"), value_of(p, "changes")};
    }
    if (t == "context_compacted") return ContextCompacted{};
    if (t == "sub_agent_activity") {
        return SubAgentActivity{str_of(p, "event_id"), int_of(p, "occurred_at_ms"), str_of(p, "agent_thread_id"),
                                str_of(p, "agent_path"), str_of(p, "kind")};
    }
    if (t == "thread_rolled_back") return ThreadRolledBack{int_of(p, "num_turns")};
    // The position of the match is the kind. The full payload goes along because no members are
    // picked out for these kinds.
    for (std::size_t i = 0; i < std::size(kPayloadKindNames); ++i) {
        if (t == kPayloadKindNames[i]) return PayloadEvent{static_cast<PayloadKind>(i), whole(p)};
    }
    // The type name is copied into the result, so it doesn't depend on the payload's lifetime.
    return Other{std::string(t), whole(p)};
}

// Picks out the members used later and also keeps the full payload, which `retention_value`
// inspects and `lower_as_other_entry` hands on as the raw value.
SessionMeta read_session_meta(Src p) {
    SessionMeta m;
    m.id = str_of(p, "id");
    m.session_id = str_of(p, "session_id");
    m.parent_thread_id = str_of(p, "parent_thread_id");
    m.forked_from_id = str_of(p, "forked_from_id");
    m.thread_source = str_of(p, "thread_source");
    m.cwd = str_of(p, "cwd");
    m.originator = str_of(p, "originator");
    m.cli_version = str_of(p, "cli_version");
    m.model_provider = str_of(p, "model_provider");
    m.agent_path = str_of(p, "agent_path");
    m.agent_nickname = str_of(p, "agent_nickname");
    m.agent_role = str_of(p, "agent_role");
    m.instructions = str_of(p, "instructions");
    m.base_instructions = value_of(p, "base_instructions");
    m.source = value_of(p, "source");
    m.git = value_of(p, "git");
    // This copy comes after `value_of` has read three members, which is sound because `never_kept`
    // says no for session lines and those reads were copies.
    m.payload = whole(p);
    return m;
}

// An array, even an empty one, sets `replacement_history`; anything else leaves it absent. The
// history items are read by the same code as top-level response items.
Compacted read_compacted(Src p) {
    Compacted c;
    c.message = str_of(p, "message");
    if (Value* h = p.v.find_mut("replacement_history"); h && h->is_array()) {
        std::vector<ResponseItem> history;
        history.reserve(h->size());
        // Elements inherit `steal` whatever their own kind is, because a compacted line never
        // keeps its object. Kinds that need their whole payload are still complete, since
        // `read_response_item` copies it before taking any member.
        for (Value& element : h->as_array_mut()) history.push_back(read_response_item(Src{element, p.steal}));
        c.replacement_history = std::move(history);
    }
    c.window_number = int_of(p, "window_number");
    c.first_window_id = str_of(p, "first_window_id");
    c.previous_window_id = str_of(p, "previous_window_id");
    c.window_id = str_of(p, "window_id");
    return c;
}

// The value whose content decides whether an item keeps its line object; nullptr for kinds
// that never keep it.
const Value* retention_value(const RolloutBody& body) {
    // Each alternative of the body has its own overload, so a new line kind needs a decision here.
    // Returned pointers lead into the body itself, not into the parsed line, and are valid only as
    // long as the body is.
    struct Visitor {
        const Value* operator()(const SessionMeta& m) const { return &m.payload; }
        const Value* operator()(const TurnContext& t) const { return &t.payload; }
        const Value* operator()(const WorldState& w) const { return &w.state; }
        // Only events that carry their whole payload can keep the line. Those with their own
        // struct return nullptr, which is what allows `never_kept` to list them.
        const Value* operator()(const EventMsg& e) const {
            if (auto* p = std::get_if<event::PayloadEvent>(&e.body)) return &p->payload;
            if (auto* o = std::get_if<event::Other>(&e.body)) return &o->payload;
            return nullptr;
        }
        const Value* operator()(const ResponseItem& r) const {
            using namespace response;
            const Body& b = r.body;
            // An absent `action` leaves nothing to judge by, so such a call doesn't keep its line.
            if (auto* x = std::get_if<LocalShellCall>(&b)) return x->action ? &*x->action : nullptr;
            if (auto* x = std::get_if<WebSearchCall>(&b)) return x->action ? &*x->action : nullptr;
            // Tool outputs are judged by the output alone, whatever else the payload holds.
            if (auto* x = std::get_if<FunctionCallOutput>(&b)) return &x->output;
            if (auto* x = std::get_if<CustomToolCallOutput>(&b)) return &x->output;
            if (auto* x = std::get_if<ToolSearchCall>(&b)) return &x->arguments;
            if (auto* x = std::get_if<GhostSnapshot>(&b)) return &x->payload;
            if (auto* x = std::get_if<Other>(&b)) return &x->payload;
            return nullptr;
        }
        const Value* operator()(const Compacted&) const { return nullptr; }
        const Value* operator()(const InterAgentMetadata&) const { return nullptr; }
        const Value* operator()(const UnknownLine&) const { return nullptr; }
    };
    return std::visit(Visitor{}, body);
}

}  // namespace

// The inverse of the lookup in `read_event_body`. The index is not checked, so the kind must be
// one that has an entry in the table.
std::string_view event::payload_kind_name(event::PayloadKind kind) noexcept {
    return kPayloadKindNames[static_cast<std::size_t>(kind)];
}

// ---- reading -------------------------------------------------------------------------------

TokenCountInfo read_token_count_info(const Value& info) {
    return TokenCountInfo{value::optional_i64_member(info, "model_context_window"), read_token_usage(info, "total_token_usage"),
                          read_token_usage(info, "last_token_usage")};
}

namespace {

// Sorts a payload into its typed body by `type`. A kind whose required members are missing or
// wrongly typed becomes `Other` with its type name and a full copy of the payload, so a malformed
// item loses nothing. Serves both top-level items and those inside a replacement history.
ResponseItem read_response_item(Src p) {
    using namespace response;
    ResponseItem item;
    item.id = str_of(p, "id");
    // Read before the type is looked at, like `id`, so both are set for unrecognised items as
    // well.
    if (const Value* meta = p.find("internal_chat_message_metadata_passthrough"); meta && meta->is_object()) {
        item.turn_id = value::optional_str_member(*meta, "turn_id");
    }
    const Value* type = p.find("type");
    if (type == nullptr || !type->is_string()) {
        item.body = Other{std::nullopt, whole(p)};
        return item;
    }
    const std::string_view t = type->as_string();
    // Must run before any member is taken, since it copies the payload as it stands; the branches
    // below test their required members first for that reason.
    auto lacking = [&] { item.body = Other{std::string(t), whole(p)}; };
    if (t == "message") {
        const Value* content = p.find("content");
        // `never_kept` repeats this exact test. A message whose content is a plain string becomes
        // `Other` and may keep its line, so its payload must not be moved from.
        if (content == nullptr || !content->is_array()) {
            lacking();
        } else {
            item.body = Message{list_of(p, "content"), str_of(p, "role"), str_of(p, "phase")};
        }
    } else if (t == "agent_message") {
        // Unlike "message", a missing or wrongly typed `content` is accepted here and reads as an
        // empty list.
        item.body = AgentMessage{list_of(p, "content"), str_of(p, "author"), str_of(p, "recipient")};
    } else if (t == "reasoning") {
        // The summary falls back to an empty list, while `content` keeps the difference between
        // absent and empty.
        item.body = Reasoning{list_of(p, "summary"), optional_list_of(p, "content"), str_of(p, "encrypted_content")};
    } else if (t == "local_shell_call") {
        item.body = LocalShellCall{value_of(p, "action"), str_of(p, "call_id"), str_of(p, "status")};
    } else if (t == "function_call") {
        // Both members are dereferenced below without a further test, so this check has to cover
        // each of them.
        if (!is_string_member(p, "call_id") || !is_string_member(p, "name")) {
            lacking();
        } else {
            item.body = FunctionCall{*str_of(p, "name"), str_of(p, "namespace"), str_of(p, "arguments"),
                                     *str_of(p, "call_id")};
        }
    } else if (t == "function_call_output") {
        if (!is_string_member(p, "call_id")) {
            lacking();
        } else {
            // A missing `output` becomes null rather than making the item `Other`;
            // `lower_response` later turns a null output into a fallback entry.
            item.body = FunctionCallOutput{*str_of(p, "call_id"), whole_of(p, "output")};
        }
    } else if (t == "custom_tool_call") {
        if (!is_string_member(p, "call_id") || !is_string_member(p, "name")) {
            lacking();
        } else {
            item.body = CustomToolCall{*str_of(p, "name"), str_of(p, "namespace"), str_of(p, "input"),
                                       str_of(p, "status"), *str_of(p, "call_id")};
        }
    } else if (t == "custom_tool_call_output") {
        if (!is_string_member(p, "call_id")) {
            lacking();
        } else {
            item.body = CustomToolCallOutput{*str_of(p, "call_id"), str_of(p, "name"), whole_of(p, "output")};
        }
    } else if (t == "tool_search_call") {
        item.body = ToolSearchCall{str_of(p, "call_id"), str_of(p, "status"), str_of(p, "execution"),
                                   whole_of(p, "arguments")};
    } else if (t == "tool_search_output") {
        item.body = ToolSearchOutput{list_of(p, "tools"), str_of(p, "call_id"), str_of(p, "status"),
                                     str_of(p, "execution")};
    } else if (t == "web_search_call") {
        item.body = WebSearchCall{value_of(p, "action"), str_of(p, "status")};
    } else if (t == "image_generation_call") {
        item.body = ImageGenerationCall{str_of(p, "status"), str_of(p, "revised_prompt"), str_of(p, "result")};
    } else if (t == "compaction" || t == "compaction_summary") {
        item.body = Compaction{str_of(p, "encrypted_content")};
    } else if (t == "context_compaction") {
        item.body = ContextCompaction{str_of(p, "encrypted_content")};
    } else if (t == "ghost_snapshot") {
        item.body = GhostSnapshot{whole(p)};
    } else {
        item.body = Other{std::string(t), whole(p)};
    }
    return item;
}

// Whether a line of this kind can never keep its line object, so its payload may be
// moved from instead of copied. Must agree with `retention_value`; unsure kinds say no.
bool never_kept(std::string_view line_type, const Value& payload) {
    // Settled by the line type alone: `retention_value` returns nullptr for these two whatever the
    // payload holds.
    if (line_type == "compacted" || line_type == "inter_agent_communication_metadata") return true;
    const Value* type = payload.find("type");
    if (type == nullptr || !type->is_string()) return false;
    const std::string_view t = type->as_string();
    if (line_type == "event_msg") {
        // The same twelve names that `read_event_body` turns into their own structs. A name has to
        // be added to or removed from both together.
        static constexpr std::string_view kTyped[] = {
            "token_count",  "agent_message", "user_message",  "agent_reasoning", "agent_reasoning_raw_content",
            "task_started", "task_complete", "turn_aborted",  "patch_apply_end", "context_compacted",
            "sub_agent_activity", "thread_rolled_back"};
        return std::find(std::begin(kTyped), std::end(kTyped), t) != std::end(kTyped);
    }
    if (line_type == "response_item") {
        if (t == "message") {
            const Value* content = payload.find("content");
            return content != nullptr && content->is_array();
        }
        // Calls such as "function_call" are left out because they turn into `Other` when a
        // required member is missing. Nothing is lost by that, as their members are all strings
        // read by `str_of`, which doesn't use `steal`.
        return t == "agent_message" || t == "reasoning" || t == "tool_search_output" || t == "image_generation_call" ||
               t == "compaction" || t == "compaction_summary" || t == "context_compaction";
    }
    return false;
}

}  // namespace

// Appends one item for a line, or none when it is blank. Failures are not reported to the caller:
// a line that can't be parsed, or that has no string `type`, is appended as an `UnknownLine` with
// its text.
void read_rollout_line(std::string_view line, std::uint64_t line_number, std::vector<RolloutItem>& items) {
    if (value::is_json_blank(line)) return;
    std::optional<Value> parsed = value::parse_json_text(line);
    if (!parsed) {
        RolloutItem item;
        item.line = line_number;
        // The text is made valid UTF-8 here because the line failed to parse and its bytes can't
        // be relied on; the branches below store the line unchanged.
        item.body = UnknownLine{support::utf8_lossy(line), std::nullopt};
        items.push_back(std::move(item));
        return;
    }
    RolloutItem item;
    item.line = line_number;
    Value root;
    // When a collapsed value comes back it replaces the parsed one, and the recorded size is that
    // of its own text. Otherwise the size is the length of the line as read. Everything below
    // works on `root`, so the members read and the line object kept agree with each other.
    if (std::optional<value::CollapsedValue> collapsed = value::collapse_duplicate_keys(*parsed)) {
        root = std::move(collapsed->value);
        item.line_value_bytes = collapsed->text_bytes;
    } else {
        root = std::move(*parsed);
        item.line_value_bytes = line.size();
    }
    // An unreadable timestamp doesn't drop the item, it only leaves the field absent.
    // `lower_rollout_item` then gives a fallback entry, since a user or assistant entry needs a
    // time.
    if (const Value* ts = root.find("timestamp"); ts && ts->is_string()) {
        support::Result<support::Timestamp> read = support::read_timestamp(ts->as_string());
        if (read.ok()) item.timestamp = read.value();
    }
    const Value* type = root.find("type");
    if (type == nullptr || !type->is_string()) {
        item.body = UnknownLine{std::string(line), std::nullopt};
        items.push_back(std::move(item));
        return;
    }
    const std::string_view t = type->as_string();
    // Stands in for a missing payload so that the readers need no null check. Declared before
    // `payload`, which holds a reference to it.
    Value absent;
    Value* found = root.find_mut("payload");
    // Whether to move is decided before the body is read, because reading may consume the very
    // members, such as `content`, that the decision looks at.
    const Src payload{found ? *found : absent, found && never_kept(t, *found)};
    if (t == "session_meta") {
        item.body = read_session_meta(payload);
    } else if (t == "response_item") {
        item.body = read_response_item(payload);
    } else if (t == "event_msg") {
        item.body = EventMsg{read_event_body(payload)};
    } else if (t == "turn_context") {
        item.body = TurnContext{whole(payload)};
    } else if (t == "world_state") {
        // The state is a copy here, as `never_kept` says no for this line type, so `root` is still
        // complete if the line is kept.
        item.body = WorldState{bool_of(payload, "full"), whole_of(payload, "state")};
    } else if (t == "compacted") {
        item.body = read_compacted(payload);
    } else if (t == "inter_agent_communication_metadata") {
        item.body = InterAgentMetadata{bool_of(payload, "trigger_turn")};
    } else {
        // For unrecognised line types the raw text is stored and the payload is not read;
        // `lower_as_other_entry` parses the text again when it needs the value.
        item.body = UnknownLine{std::string(line), std::string(t)};
    }
    // `kept` points into `item.body`, which owns its values, so moving `root` away below doesn't
    // disturb it.
    if (const Value* kept = retention_value(item.body); kept && value::value_has_content(*kept)) {
        RZ_ASSERT(!payload.steal, "a rollout line whose payload was moved from keeps no line object");
        // Has to come after the last use of `t`, `type` and `payload`, all of which refer into
        // `root`.
        item.line_value = std::move(root);
    }
    items.push_back(std::move(item));
}

// The first session line with a non-empty id wins and later ones are ignored; session lines
// without an id are passed over. The pointer leads into `items` and is valid only while they are
// neither moved nor destroyed.
const SessionMeta* find_session_head(std::span<const RolloutItem> items) noexcept {
    for (const RolloutItem& item : items) {
        const auto* meta = std::get_if<SessionMeta>(&item.body);
        if (meta && meta->id && !meta->id->empty()) return meta;
    }
    return nullptr;
}

// Reads every line first and fills in the session's members afterwards from the head found among
// the items. Without a head those members stay absent and the items are still returned.
Rollout parse_rollout(std::string_view bytes) {
    Rollout out;
    // A capacity estimate only: 7,000 bytes reserve 11 places, and a rollout with shorter lines
    // simply grows past it.
    out.items.reserve(bytes.size() / 700 + 1);
    std::uint64_t number = 0;
    support::for_each_line(bytes, [&](std::string_view line) {
        // The number goes up for blank lines too, so it is a zero-based line position and not an
        // item index. Three lines with a blank one in the middle give two items, numbered 0 and 2.
        read_rollout_line(line, number++, out.items);
        return true;
    });
    if (const SessionMeta* head = find_session_head(out.items)) {
        out.id = head->id;
        // A head without its own `session_id` is taken to be identified by `id`, which
        // `find_session_head` has made sure is present.
        out.session_id = head->session_id ? head->session_id : head->id;
        out.parent_thread_id = head->parent_thread_id;
        out.forked_from_id = head->forked_from_id;
        out.cli_version = head->cli_version;
        out.originator = head->originator;
        out.cwd = head->cwd;
        out.instructions = head->instructions;
        out.base_instructions = head->base_instructions;
    }
    return out;
}

// Parses all of the bytes, not just the first line, as the head may stand further down. Returns
// nullopt both when there is no head and when the head names no parent.
std::optional<std::string> rollout_head_parent(std::string_view rollout_bytes) {
    return parse_rollout(rollout_bytes).parent_thread_id;
}

// ---- lowering ------------------------------------------------------------------------------

namespace {

using model::TranscriptEvent;

// Part of the text hashed by `codex_entry_uuid`, so changing it changes the uuid of every entry.
constexpr std::string_view kIdPrefix = "tc-transcript-codex:";

bool text_in(const TextSet& set, std::string_view text) { return set.find(text) != set.end(); }

// The item must have a timestamp, as `codex_entry_meta` asserts. The meta flag is set after the
// shared metadata is built, which leaves it to the caller.
model::UserEntry user_entry(const RolloutItem& item, const LoweringContext& ctx, model::UserContent content,
                            bool is_meta = false) {
    model::UserEntry e;
    e.meta = codex_entry_meta(item, ctx);
    e.meta.is_meta = is_meta;
    e.content = std::move(content);
    return e;
}

// Holds exactly one block. The model is the one in force at the item's index, so `ctx.index` must
// be set for the item being lowered.
model::AssistantEntry assistant_entry(const RolloutItem& item, const LoweringContext& ctx,
                                      model::ContentBlock block) {
    model::AssistantEntry e;
    e.meta = codex_entry_meta(item, ctx);
    e.model = std::string(model_at(ctx.models, ctx.index));
    e.blocks.push_back(std::move(block));
    return e;
}

// The input remains a string value even when its text is JSON; it is not parsed here.
model::TranscriptEvent tool_use_entry(const RolloutItem& item, const LoweringContext& ctx, std::string id,
                                      std::string name, std::string_view input) {
    model::ToolUseBlock block;
    block.id = std::move(id);
    block.name = std::move(name);
    block.input = Value::string(input);
    return assistant_entry(item, ctx, std::move(block));
}

// `metadata.exit_code` of a tool output value already parsed where it was a JSON text.
OptInt exit_code_of(const Value& v) {
    const Value* metadata = v.find("metadata");
    if (metadata == nullptr) return std::nullopt;
    const Value* code = metadata->find("exit_code");
    return code ? code->exact_i64() : std::nullopt;
}

// The output may be plain text, JSON text, an array of parts or some other value. The string
// `{"output":"done","metadata":{"exit_code":1}}` is parsed, gives the content "done" and is marked
// as an error. The string "done" doesn't parse, becomes the content itself and is no error.
model::TranscriptEvent tool_result_entry(const RolloutItem& item, const LoweringContext& ctx,
                                         const std::string& call_id, const Value& output) {
    model::ToolResultBlock block;
    block.tool_use_id = call_id;
    // A text output is parsed once, for both its `output` member and its exit code.
    std::optional<Value> parsed;
    if (output.is_string()) parsed = value::parse_json_text(output.as_string());
    const Value& v = parsed ? *parsed : output;
    // The order matters: a string `output` member wins over the text or object that holds it. Only
    // then come the text itself, the joined text parts of an array, and finally compact JSON for
    // everything else.
    if (const Value* out = v.find("output"); out && out->is_string()) {
        block.content = std::string(out->as_string());
    } else if (output.is_string()) {
        block.content = std::string(output.as_string());
    } else if (output.is_array()) {
        block.content = join_text_parts(output.as_array());
    } else {
        value::append_compact_json(output, block.content);
    }
    // Text that didn't parse has no metadata to look in. In the other cases the code is sought in
    // the parsed text or in the structured output.
    const OptInt exit_code = output.is_string() && !parsed ? std::nullopt : exit_code_of(v);
    block.is_error = exit_code && *exit_code != 0;
    block.is_async = false;
    // Set only for structured outputs. `tool_result_with_content` looks at this field, so a text
    // output never causes its line object to be paired with the event.
    if (!output.is_string()) block.tool_use_result = output;
    std::vector<model::ContentBlock> blocks;
    blocks.push_back(std::move(block));
    return user_entry(item, ctx, std::move(blocks));
}

// Each kind that has a counterpart in the transcript becomes a user or assistant entry. The rest,
// and items lacking what their entry needs, fall through to `lower_as_other_entry`, so there is
// one event whatever the item holds.
TranscriptEvent lower_response(const RolloutItem& item, const ResponseItem& r, const LoweringContext& ctx) {
    using namespace response;
    if (auto* m = std::get_if<Message>(&r.body)) {
        if (!m->role) return lower_as_other_entry(item);
        const std::string_view role = *m->role;
        if (role == "user") {
            std::string text = join_text_parts(m->content);
            // Must be computed before the text is moved into the entry. Text that opens with one
            // of the known context tags was not typed as a prompt and is flagged as meta.
            const bool meta = injected_context_tag(text).has_value();
            return user_entry(item, ctx, std::move(text), meta);
        }
        if (role == "assistant") return assistant_entry(item, ctx, model::TextBlock{join_text_parts(m->content)});
        // Developer messages become user entries that are flagged as meta without looking at their
        // text.
        if (role == "developer") return user_entry(item, ctx, join_text_parts(m->content), true);
        return lower_as_other_entry(item);
    }
    if (auto* a = std::get_if<AgentMessage>(&r.body)) {
        bool triggered = false;
        if (ctx.previous && ctx.previous->line + 1 == item.line) {
            // Only an explicit true counts; an absent `trigger_turn` leaves the message flagged as
            // meta, just like false.
            if (auto* ia = std::get_if<InterAgentMetadata>(&ctx.previous->body)) triggered = ia->trigger_turn == true;
        }
        return user_entry(item, ctx, join_text_parts(a->content), !triggered);
    }
    if (auto* rs = std::get_if<Reasoning>(&r.body)) {
        std::string text = join_text_parts(rs->summary);
        // Only the summary is shown. With nothing but whitespace in it the item gets a fallback
        // entry, even if `content` or `encrypted_content` is present.
        if (support::trim(text).empty()) return lower_as_other_entry(item);
        return assistant_entry(item, ctx, model::ThinkingBlock{std::move(text)});
    }
    if (auto* f = std::get_if<FunctionCall>(&r.body)) {
        if (!f->arguments) return lower_as_other_entry(item);
        std::optional<std::string_view> ns;
        if (f->name_space) ns = *f->name_space;
        // Without a namespace or an existing "mcp__" prefix there is no rewritten name, and the
        // call's own name is used.
        std::optional<std::string> name = codex_tool_name(f->name, ns);
        return tool_use_entry(item, ctx, f->call_id, name ? std::move(*name) : f->name, *f->arguments);
    }
    if (auto* c = std::get_if<CustomToolCall>(&r.body)) {
        if (!c->input) return lower_as_other_entry(item);
        return tool_use_entry(item, ctx, c->call_id, c->name, *c->input);
    }
    if (auto* o = std::get_if<FunctionCallOutput>(&r.body)) {
        // Null is how the reader records a missing `output`, so both cases get a fallback entry
        // instead of a result with the text "null".
        if (o->output.is_null()) return lower_as_other_entry(item);
        return tool_result_entry(item, ctx, o->call_id, o->output);
    }
    if (auto* o = std::get_if<CustomToolCallOutput>(&r.body)) {
        if (o->output.is_null()) return lower_as_other_entry(item);
        return tool_result_entry(item, ctx, o->call_id, o->output);
    }
    return lower_as_other_entry(item);
}

// The same message can appear both as a response item and as an event. When its text is among the
// response texts, the event becomes a fallback entry, so the message shows once: a user response
// "hi" gives the user entry, and a "user_message" event "hi" gives "codex-user_message". Otherwise
// the event itself supplies the entry.
TranscriptEvent lower_event(const RolloutItem& item, const EventMsg& e, const LoweringContext& ctx) {
    // Static so that the reference below has something to bind to when the context has no texts;
    // in that case no event counts as a repeat.
    static const MessageTexts kNoTexts;
    const MessageTexts& texts = ctx.texts ? *ctx.texts : kNoTexts;
    if (auto* a = std::get_if<event::AgentMessage>(&e.body)) {
        std::string text = a->message.value_or(std::string());
        if (text_in(texts.assistant, text)) return lower_as_other_entry(item);
        return assistant_entry(item, ctx, model::TextBlock{std::move(text)});
    }
    if (auto* u = std::get_if<event::UserMessage>(&e.body)) {
        std::string text = u->message.value_or(std::string());
        // The set covers the whole rollout, so an event is matched whether its response message
        // comes before or after it.
        if (text_in(texts.user, text)) return lower_as_other_entry(item);
        return user_entry(item, ctx, std::move(text));
    }
    if (auto* t = std::get_if<event::TurnAborted>(&e.body)) {
        model::UserEntry entry = user_entry(item, ctx, std::string());
        // Falls back to the entry's own uuid when the turn id is absent or empty, so the field has
        // a value for every aborted turn.
        entry.interrupted_message_id = t->turn_id && !t->turn_id->empty() ? *t->turn_id : entry.meta.uuid;
        return entry;
    }
    return lower_as_other_entry(item);
}

// A text part that only marks where an image stands: "<image>" (or an opening tag with
// attributes, "<image name=...>") and "</image>".
bool is_image_marker(std::string_view text) {
    if (text == "</image>") return true;
    if (!text.starts_with("<image") || !text.ends_with(">") || text.size() < 7) return false;
    // What stands between "<image" and the final ">". For "<image>" this is empty and for "<image
    // name=a>" it is " name=a", and both are markers. "<images>" leaves "s", which doesn't start
    // with a space, and "<image a><b>" leaves " a><b", whose brackets show more than one tag.
    const std::string_view rest = text.substr(6, text.size() - 7);
    return (rest.empty() || rest.front() == ' ') && rest.find_first_of("<>") == std::string_view::npos;
}

// Puts a newline between the texts it keeps. Parts without a string `text` and skipped markers add
// neither text nor newline.
std::string join_parts(std::span<const Value> parts, bool skip_image_markers) {
    std::string out;
    // A flag rather than a test for an empty `out`, so that an empty first part still counts: the
    // texts "" and "a" join to a newline followed by "a".
    bool first = true;
    for (const Value& part : parts) {
        const Value* text = part.find("text");
        if (text == nullptr || !text->is_string()) continue;
        if (skip_image_markers && is_image_marker(text->as_string())) continue;
        if (!first) out.push_back('\n');
        out.append(text->as_string());
        first = false;
    }
    return out;
}

// The joined text the event messages are compared with: the prompt as typed, so the image
// markers that the response message carries beside its image parts are left out.
std::string comparable_message_text(std::span<const Value> parts) { return join_parts(parts, true); }

}  // namespace

// Keeps the image markers, so the text of a lowered entry can differ from the one the events are
// compared with.
std::string join_text_parts(std::span<const Value> parts) { return join_parts(parts, false); }

// Returns the tag's name, or nullopt when the text doesn't open with a known one. The view leads
// to static storage and not into `text`, so it may outlive the argument. Leading whitespace is
// skipped: "  <user_instructions>..." matches.
std::optional<std::string_view> injected_context_tag(std::string_view text) noexcept {
    static constexpr std::string_view kTags[] = {"environment_context", "user_instructions",
                                                 "apps_instructions",   "skills_instructions",
                                                 "recommended_plugins", "plugins_instructions"};
    const std::string_view rest = support::trim_start(text);
    if (rest.empty() || rest.front() != '<') return std::nullopt;
    const std::string_view after = rest.substr(1);
    for (std::string_view tag : kTags) {
        // The bracket must follow the name directly, so "<user_instructions x>" and
        // "<user_instructionsx>" don't match. The strict size test comes first because it makes
        // the index valid.
        if (after.size() > tag.size() && after.starts_with(tag) && after[tag.size()] == '>') return tag;
    }
    return std::nullopt;
}

// Gives the name in "mcp__" form: "mcp__docs__search" is returned unchanged, and "search" in the
// namespace "docs" becomes "mcp__docs__search". Nullopt means that the name has no such form, and
// an empty namespace counts as none.
std::optional<std::string> codex_tool_name(std::string_view name, std::optional<std::string_view> name_space) {
    if (name.starts_with("mcp__")) return std::string(name);
    if (name_space && !name_space->empty()) {
        std::string out = "mcp__";
        out.append(*name_space).append("__").append(name);
        return out;
    }
    return std::nullopt;
}


std::string codex_entry_uuid(const RolloutItem& item, std::string_view session_id) {
    std::string name;
    name.reserve(kIdPrefix.size() + session_id.size() + 32);
    name.append(kIdPrefix).append(session_id);
    const auto* r = std::get_if<ResponseItem>(&item.body);
    // Tool outputs go by line number even when they carry an id, as do response items without an
    // id and all other line kinds.
    if (r && r->id && !std::holds_alternative<response::FunctionCallOutput>(r->body) &&
        !std::holds_alternative<response::CustomToolCallOutput>(r->body)) {
        name.push_back(':');
        name.append(*r->id);
    } else {
        // An unsigned 64-bit number has at most 20 decimal digits, so the conversion always fits
        // and its error code needs no check.
        char digits[24];
        auto end = std::to_chars(digits, digits + sizeof digits, item.line).ptr;
        name.append(":line:").append(digits, static_cast<std::size_t>(end - digits));
    }
    support::Sha256Digest d = support::sha256(name);
    // Writes the UUID version, 8, into the high half of byte 6 and the standard variant into the
    // top two bits of byte 8. A byte 6 of 0x5B becomes 0x8B, and a byte 8 of 0xFF becomes 0xBF.
    d[6] = static_cast<std::uint8_t>((d[6] & 0x0F) | 0x80);
    d[8] = static_cast<std::uint8_t>((d[8] & 0x3F) | 0x80);
    // Only the first 16 of the digest's 32 bytes are used, which gives 32 hex digits.
    const std::string hex = support::to_hex(std::span<const std::uint8_t>(d.data(), 16));
    std::string out;
    out.reserve(36);
    // Groups of 8, 4, 4, 4 and 12 digits with four hyphens make up the 36 characters reserved
    // above.
    out.append(hex, 0, 8).append("-").append(hex, 8, 4).append("-").append(hex, 12, 4).append("-");
    out.append(hex, 16, 4).append("-").append(hex, 20, 12);
    return out;
}

// `lower_rollout_item` turns away items without a timestamp before any entry is built, and other
// callers have to do the same. A context without a `cwd` leaves that field unset.
model::EntryMeta codex_entry_meta(const RolloutItem& item, const LoweringContext& context) {
    RZ_ASSERT(item.timestamp.has_value(), "a codex entry with an envelope has a timestamp");
    model::EntryMeta meta;
    meta.uuid = codex_entry_uuid(item, context.session_id);
    meta.session_id = std::string(context.session_id);
    meta.timestamp = *item.timestamp;
    if (context.cwd) meta.cwd = std::string(*context.cwd);
    return meta;
}

// Has to run over all items before the first is lowered, because an event may precede the response
// message it repeats. Messages with no role or a role other than user and assistant add nothing.
MessageTexts collect_message_texts(std::span<const RolloutItem> items) {
    MessageTexts out;
    for (const RolloutItem& item : items) {
        const auto* r = std::get_if<ResponseItem>(&item.body);
        if (r == nullptr) continue;
        const auto* m = std::get_if<response::Message>(&r->body);
        if (m == nullptr || !m->role) continue;
        if (*m->role == "user") {
            out.user.insert(comparable_message_text(m->content));
        } else if (*m->role == "assistant") {
            out.assistant.insert(comparable_message_text(m->content));
        }
    }
    return out;
}

// Positions are item indexes, not line numbers, and come out in ascending order, which the binary
// search in `model_at` depends on. A turn context without a string `model` adds no entry, so the
// previous model stays in force.
std::vector<ModelAt> collect_models(std::span<const RolloutItem> items) {
    std::vector<ModelAt> out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto* t = std::get_if<TurnContext>(&items[i].body);
        if (t == nullptr) continue;
        if (const Value* m = t->payload.find("model"); m && m->is_string()) {
            out.push_back(ModelAt{i, std::string(m->as_string())});
        }
    }
    return out;
}

// Finds the last model set at or before `position`. With "a" at 3 and "b" at 10, positions 3 to 9
// give "a" and 10 gives "b". Position 2 also gives "a", since items ahead of the first turn
// context take the first model. The view is valid only as long as `models`.
std::string_view model_at(std::span<const ModelAt> models, std::size_t position) noexcept {
    if (models.empty()) return "unknown";
    auto after = std::upper_bound(models.begin(), models.end(), position,
                                  [](std::size_t p, const ModelAt& m) { return p < m.position; });
    if (after == models.begin()) return models.front().model;
    return std::prev(after)->model;
}

// The timestamp is tested before anything else because every user and assistant entry built below
// needs one. Returns one event for any item, which keeps events and items in step.
model::TranscriptEvent lower_rollout_item(const RolloutItem& item, const LoweringContext& context) {
    if (!item.timestamp) return lower_as_other_entry(item);
    if (auto* r = std::get_if<ResponseItem>(&item.body)) return lower_response(item, *r, context);
    if (auto* e = std::get_if<EventMsg>(&item.body)) return lower_event(item, *e, context);
    if (auto* c = std::get_if<Compacted>(&item.body)) {
        model::UserEntry entry = user_entry(item, context, c->message.value_or(std::string()));
        entry.meta.is_compact_summary = true;
        return entry;
    }
    return lower_as_other_entry(item);
}

// Later values replace earlier ones and are not added up, and the usage and the window are tracked
// separately, so they may come from different events. Events without `info` are counted but change
// neither: a total A, an event without info and a total B give a count of 3 and the total B.
RolloutTokenCounts rollout_token_counts(std::span<const RolloutItem> items) {
    RolloutTokenCounts out;
    for (const RolloutItem& item : items) {
        const auto* e = std::get_if<EventMsg>(&item.body);
        const auto* tc = e ? std::get_if<event::TokenCount>(&e->body) : nullptr;
        if (tc == nullptr) continue;
        ++out.token_count_events;
        if (!tc->info) continue;
        if (tc->info->total_token_usage) out.total_token_usage = tc->info->total_token_usage;
        if (tc->info->model_context_window) out.model_context_window = tc->info->model_context_window;
    }
    return out;
}

// Gathers the texts, models and token counts of the whole rollout first, then lowers the items in
// order with one context that is updated along the way. The result has as many events as there are
// items, at the same indexes, as `pair_lowered_events` requires.
LoweredRollout lower_rollout(const Rollout& rollout) {
    LoweredRollout out;
    const std::span<const RolloutItem> items(rollout.items);
    const MessageTexts texts = collect_message_texts(items);
    const std::vector<ModelAt> models = collect_models(items);
    RolloutTokenCounts tokens = rollout_token_counts(items);
    out.total_token_usage = std::move(tokens.total_token_usage);
    out.model_context_window = tokens.model_context_window;
    out.token_count_events = tokens.token_count_events;
    LoweringContext ctx;
    // The context holds views and pointers into the rollout and into the locals above, so it must
    // not be kept beyond this call.
    ctx.session_id = rollout.id ? std::string_view(*rollout.id) : std::string_view();
    if (rollout.cwd) ctx.cwd = std::string_view(*rollout.cwd);
    ctx.models = models;
    ctx.texts = &texts;
    out.events.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        const RolloutItem& item = items[i];
        // Done before the item is lowered, so a new working directory holds from its own turn
        // context onwards. A turn context without a string `cwd` leaves the previous one in force.
        if (const auto* t = std::get_if<TurnContext>(&item.body)) {
            if (const Value* cwd = t->payload.find("cwd"); cwd && cwd->is_string()) ctx.cwd = cwd->as_string();
        }
        ctx.index = i;
        ctx.previous = i == 0 ? nullptr : &items[i - 1];
        out.events.push_back(lower_rollout_item(item, ctx));
    }
    return out;
}

// ---- fallback entries and pairing ----------------------------------------------------------------

namespace {

// The prefix marks the entry as a fallback and names the kind, for example "codex-token_count".
// The raw value decides in `pair_lowered_events` whether the event is paired with a line object.
model::OtherEntry other(std::string_view kind, Value raw) {
    std::string ty = "codex-";
    ty.append(kind);
    return model::OtherEntry{std::move(ty), std::move(raw)};
}

// Events with their own struct get a null raw value because their full payload was not retained.
// The others pass on the copy they carry.
model::OtherEntry other_of_event(const EventMsg& e) {
    using namespace event;
    struct Visitor {
        model::OtherEntry operator()(const TokenCount&) const { return other("token_count", Value()); }
        model::OtherEntry operator()(const AgentMessage&) const { return other("agent_message", Value()); }
        model::OtherEntry operator()(const UserMessage&) const { return other("user_message", Value()); }
        model::OtherEntry operator()(const AgentReasoning&) const { return other("agent_reasoning", Value()); }
        model::OtherEntry operator()(const AgentReasoningRawContent&) const {
            return other("agent_reasoning_raw_content", Value());
        }
        model::OtherEntry operator()(const TaskStarted&) const { return other("task_started", Value()); }
        model::OtherEntry operator()(const TaskComplete&) const { return other("task_complete", Value()); }
        model::OtherEntry operator()(const TurnAborted&) const { return other("turn_aborted", Value()); }
        model::OtherEntry operator()(const PatchApplyEnd&) const { return other("patch_apply_end", Value()); }
        model::OtherEntry operator()(const ContextCompacted&) const { return other("context_compacted", Value()); }
        model::OtherEntry operator()(const SubAgentActivity&) const { return other("sub_agent_activity", Value()); }
        model::OtherEntry operator()(const ThreadRolledBack&) const { return other("thread_rolled_back", Value()); }
        model::OtherEntry operator()(const PayloadEvent& p) const { return other(payload_kind_name(p.kind), p.payload); }
        model::OtherEntry operator()(const Other& o) const {
            // An event without a string `type` becomes "codex-other".
            return other(o.type_name ? std::string_view(*o.type_name) : "other", o.payload);
        }
    };
    return std::visit(Visitor{}, e.body);
}

// Serves items that have no transcript counterpart as well as those that `lower_response` or the
// timestamp test turned away. Only the kinds that kept a raw value of their own hand one on; the
// rest give null.
model::OtherEntry other_of_response(const ResponseItem& r) {
    using namespace response;
    struct Visitor {
        model::OtherEntry operator()(const Message&) const { return other("message", Value()); }
        model::OtherEntry operator()(const AgentMessage&) const { return other("agent_message", Value()); }
        model::OtherEntry operator()(const Reasoning&) const { return other("reasoning", Value()); }
        model::OtherEntry operator()(const LocalShellCall& x) const {
            // An absent action gives a null raw value.
            return other("local_shell_call", x.action.value_or(Value()));
        }
        model::OtherEntry operator()(const FunctionCall&) const { return other("function_call", Value()); }
        model::OtherEntry operator()(const FunctionCallOutput&) const { return other("function_call_output", Value()); }
        model::OtherEntry operator()(const CustomToolCall&) const { return other("custom_tool_call", Value()); }
        model::OtherEntry operator()(const CustomToolCallOutput&) const {
            return other("custom_tool_call_output", Value());
        }
        model::OtherEntry operator()(const ToolSearchCall& x) const { return other("tool_search_call", x.arguments); }
        model::OtherEntry operator()(const ToolSearchOutput&) const { return other("tool_search_output", Value()); }
        model::OtherEntry operator()(const WebSearchCall& x) const {
            return other("web_search_call", x.action.value_or(Value()));
        }
        model::OtherEntry operator()(const ImageGenerationCall&) const {
            return other("image_generation_call", Value());
        }
        model::OtherEntry operator()(const Compaction&) const { return other("compaction", Value()); }
        model::OtherEntry operator()(const ContextCompaction&) const { return other("context_compaction", Value()); }
        model::OtherEntry operator()(const GhostSnapshot& x) const { return other("ghost_snapshot", x.payload); }
        model::OtherEntry operator()(const Other& o) const {
            return other(o.type_name ? std::string_view(*o.type_name) : "other", o.payload);
        }
    };
    return std::visit(Visitor{}, r.body);
}

// Rebuilds a small object from the one member that was read, as the reader doesn't keep this
// payload. An absent flag is written as null, so the member is present either way.
Value inter_agent_raw(const InterAgentMetadata& m) {
    std::vector<value::Member> members;
    members.emplace_back("trigger_turn", m.trigger_turn ? Value::boolean(*m.trigger_turn) : Value());
    return Value::object(std::move(members));
}

// One result with content is enough. Results whose output was text have no `tool_use_result` and
// don't count.
bool tool_result_with_content(const std::vector<model::ContentBlock>& blocks) {
    for (const model::ContentBlock& block : blocks) {
        const auto* result = std::get_if<model::ToolResultBlock>(&block);
        if (result && result->tool_use_result && value::value_has_content(*result->tool_use_result)) return true;
    }
    return false;
}

}  // namespace

// Works for every kind of item and needs neither a context nor a timestamp, which is why items
// without a time can end here.
model::TranscriptEvent lower_as_other_entry(const RolloutItem& item) {
    struct Visitor {
        model::OtherEntry operator()(const SessionMeta& m) const { return other("session_meta", m.payload); }
        model::OtherEntry operator()(const ResponseItem& r) const { return other_of_response(r); }
        model::OtherEntry operator()(const EventMsg& e) const { return other_of_event(e); }
        model::OtherEntry operator()(const TurnContext& t) const { return other("turn_context", t.payload); }
        model::OtherEntry operator()(const WorldState& w) const { return other("world_state", w.state); }
        model::OtherEntry operator()(const Compacted&) const { return other("compacted", Value()); }
        model::OtherEntry operator()(const InterAgentMetadata& m) const {
            return other("inter_agent_communication_metadata", inter_agent_raw(m));
        }
        model::OtherEntry operator()(const UnknownLine& u) const {
            // Only the text of an unknown line was stored, so it is parsed here again. Text that
            // isn't valid JSON is wrapped as a string value, so the line's content is still passed
            // on.
            std::optional<Value> parsed = value::parse_json_text(u.text);
            return other(u.type_name ? std::string_view(*u.type_name) : "other",
                         parsed ? std::move(*parsed) : Value::string(u.text));
        }
    };
    return std::visit(Visitor{}, item.body);
}

// Gives the line values that go with the events, in ascending order of index and without entries
// for events that need none. The reader's decision to keep a line object is only a first filter:
// the event actually produced must also carry a value with content.
std::vector<EventLineValue> pair_lowered_events(std::span<const RolloutItem> items,
                                                std::span<const model::TranscriptEvent> events) {
    RZ_ASSERT(items.size() == events.size(), "codex events are paired with the items they were lowered from");
    std::vector<EventLineValue> out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const RolloutItem& item = items[i];
        const model::TranscriptEvent& event = events[i];
        const auto* entry = std::get_if<model::OtherEntry>(&event);
        // Unknown lines never have a `line_value`, so the entry's raw value takes its place, with
        // the length of the stored text as its size.
        if (const auto* unknown = std::get_if<UnknownLine>(&item.body); unknown && entry) {
            if (value::value_has_content(entry->raw)) out.push_back(EventLineValue{i, entry->raw, unknown->text.size()});
            continue;
        }
        if (!item.line_value) continue;
        bool keep = false;
        // The item kept its line on the strength of its body, but the fallback entry may have been
        // given a null raw value, so the entry itself is asked.
        if (entry) {
            keep = value::value_has_content(entry->raw);
        } else if (const auto* user = std::get_if<model::UserEntry>(&event)) {
            // User content that is plain text holds no blocks and keeps nothing. A tool output
            // given as an object with content is paired, while the same output given as a string
            // is not, even though the reader kept its line object.
            const auto* blocks = std::get_if<std::vector<model::ContentBlock>>(&user->content);
            keep = blocks && tool_result_with_content(*blocks);
        } else if (const auto* assistant = std::get_if<model::AssistantEntry>(&event)) {
            keep = tool_result_with_content(assistant->blocks);
        }
        // The line object is copied, as the items are only borrowed here and stay as they were.
        if (keep) out.push_back(EventLineValue{i, *item.line_value, item.line_value_bytes});
    }
    return out;
}

}  // namespace rz::core::codex
