// Codex rollout files: the reader that turns rollout lines into typed items plus the
// session head, and the lowering of those items into the transcript entry model (one
// event per item, other entries for whatever has no typed counterpart). Nothing fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "core/model/entry.hpp"
#include "core/support/timestamp.hpp"
#include "core/value/value.hpp"

namespace rz::core::codex {

using OptText = std::optional<std::string>;
using OptInt = std::optional<std::int64_t>;
using OptBool = std::optional<bool>;
using OptValue = std::optional<value::Value>;
using Values = std::vector<value::Value>;

// ---- token counts -----------------------------------------------------------------------

struct TokenUsage {
    OptInt input_tokens;
    OptInt cached_input_tokens;
    OptInt output_tokens;
    OptInt reasoning_output_tokens;
    OptInt total_tokens;
    bool operator==(const TokenUsage&) const = default;
};

struct TokenCountInfo {
    OptInt model_context_window;
    std::optional<TokenUsage> total_token_usage;
    std::optional<TokenUsage> last_token_usage;
    bool operator==(const TokenCountInfo&) const = default;
};

// ---- event_msg lines ----------------------------------------------------------------------

namespace event {

struct TokenCount {
    std::optional<TokenCountInfo> info;
    OptValue rate_limits;
    bool operator==(const TokenCount&) const = default;
};
struct AgentMessage {
    OptText message;
    OptText phase;
    OptValue memory_citation;
    bool operator==(const AgentMessage&) const = default;
};
struct UserMessage {
    OptText message;
    std::optional<Values> images;
    OptValue local_images;
    OptValue text_elements;
    bool operator==(const UserMessage&) const = default;
};
struct AgentReasoning {
    OptText text;
    bool operator==(const AgentReasoning&) const = default;
};
struct AgentReasoningRawContent {
    OptText text;
    bool operator==(const AgentReasoningRawContent&) const = default;
};
struct TaskStarted {
    OptText turn_id;
    OptInt started_at;
    OptInt model_context_window;
    OptText collaboration_mode_kind;
    bool operator==(const TaskStarted&) const = default;
};
struct TaskComplete {
    OptText turn_id;
    OptText last_agent_message;
    OptInt completed_at;
    OptInt duration_ms;
    OptInt time_to_first_token_ms;
    bool operator==(const TaskComplete&) const = default;
};
struct TurnAborted {
    OptText turn_id;
    OptText reason;
    OptInt completed_at;
    OptInt duration_ms;
    bool operator==(const TurnAborted&) const = default;
};
struct PatchApplyEnd {
    OptText call_id;
    OptText turn_id;
    OptText status;
    OptBool success;
    OptText stdout_text;  // `stdout`
    OptText stderr_text;  // `stderr`
    OptValue changes;
    bool operator==(const PatchApplyEnd&) const = default;
};
struct ContextCompacted {
    bool operator==(const ContextCompacted&) const = default;
};
struct SubAgentActivity {
    OptText event_id;
    OptInt occurred_at_ms;
    OptText agent_thread_id;
    OptText agent_path;
    OptText kind;
    bool operator==(const SubAgentActivity&) const = default;
};
struct ThreadRolledBack {
    OptInt num_turns;
    bool operator==(const ThreadRolledBack&) const = default;
};

// The event kinds kept only as their whole payload, in variant order.
enum class PayloadKind : std::uint8_t {
    exec_command_end,
    mcp_tool_call_end,
    web_search_end,
    image_generation_end,
    thread_settings_applied,
    item_completed,
    thread_goal_updated,
    entered_review_mode,
    exited_review_mode,
    view_image_tool_call,
    collab_agent_spawn_end,
    collab_waiting_end,
    collab_close_end,
};
// The payload `type` text of a payload-only event kind.
std::string_view payload_kind_name(PayloadKind kind) noexcept;

struct PayloadEvent {
    PayloadKind kind = PayloadKind::exec_command_end;
    value::Value payload;
    bool operator==(const PayloadEvent&) const = default;
};
// A payload whose `type` is not a known event kind (or not a string).
struct Other {
    OptText type_name;
    value::Value payload;
    bool operator==(const Other&) const = default;
};

using Body = std::variant<TokenCount, AgentMessage, UserMessage, AgentReasoning, AgentReasoningRawContent,
                          TaskStarted, TaskComplete, TurnAborted, PatchApplyEnd, ContextCompacted,
                          SubAgentActivity, ThreadRolledBack, PayloadEvent, Other>;

}  // namespace event

struct EventMsg {
    event::Body body;
    bool operator==(const EventMsg&) const = default;
};

// ---- response_item lines -------------------------------------------------------------------

namespace response {

struct Message {
    Values content;
    OptText role;
    OptText phase;
    bool operator==(const Message&) const = default;
};
struct AgentMessage {
    Values content;
    OptText author;
    OptText recipient;
    bool operator==(const AgentMessage&) const = default;
};
struct Reasoning {
    Values summary;
    std::optional<Values> content;
    OptText encrypted_content;
    bool operator==(const Reasoning&) const = default;
};
struct LocalShellCall {
    OptValue action;
    OptText call_id;
    OptText status;
    bool operator==(const LocalShellCall&) const = default;
};
struct FunctionCall {
    std::string name;
    OptText name_space;  // `namespace`
    OptText arguments;   // kept as text, never parsed
    std::string call_id;
    bool operator==(const FunctionCall&) const = default;
};
struct FunctionCallOutput {
    std::string call_id;
    value::Value output;
    bool operator==(const FunctionCallOutput&) const = default;
};
struct CustomToolCall {
    std::string name;
    OptText name_space;
    OptText input;  // kept as text, never parsed
    OptText status;
    std::string call_id;
    bool operator==(const CustomToolCall&) const = default;
};
struct CustomToolCallOutput {
    std::string call_id;
    OptText name;
    value::Value output;
    bool operator==(const CustomToolCallOutput&) const = default;
};
struct ToolSearchCall {
    OptText call_id;
    OptText status;
    OptText execution;
    value::Value arguments;
    bool operator==(const ToolSearchCall&) const = default;
};
struct ToolSearchOutput {
    Values tools;
    OptText call_id;
    OptText status;
    OptText execution;
    bool operator==(const ToolSearchOutput&) const = default;
};
struct WebSearchCall {
    OptValue action;
    OptText status;
    bool operator==(const WebSearchCall&) const = default;
};
struct ImageGenerationCall {
    OptText status;
    OptText revised_prompt;
    OptText result;
    bool operator==(const ImageGenerationCall&) const = default;
};
// "compaction" and "compaction_summary".
struct Compaction {
    OptText encrypted_content;
    bool operator==(const Compaction&) const = default;
};
struct ContextCompaction {
    OptText encrypted_content;
    bool operator==(const ContextCompaction&) const = default;
};
struct GhostSnapshot {
    value::Value payload;
    bool operator==(const GhostSnapshot&) const = default;
};
// An unknown type, or a known one lacking a required member (then `type_name` names it).
struct Other {
    OptText type_name;
    value::Value payload;
    bool operator==(const Other&) const = default;
};

using Body = std::variant<Message, AgentMessage, Reasoning, LocalShellCall, FunctionCall, FunctionCallOutput,
                          CustomToolCall, CustomToolCallOutput, ToolSearchCall, ToolSearchOutput, WebSearchCall,
                          ImageGenerationCall, Compaction, ContextCompaction, GhostSnapshot, Other>;

}  // namespace response

struct ResponseItem {
    OptText id;
    OptText turn_id;  // from `internal_chat_message_metadata_passthrough`
    response::Body body;
    bool operator==(const ResponseItem&) const = default;
};

// ---- rollout lines -----------------------------------------------------------------------

struct SessionMeta {
    OptText id, session_id, parent_thread_id, forked_from_id, thread_source, cwd, originator, cli_version,
        model_provider, agent_path, agent_nickname, agent_role, instructions;
    OptValue base_instructions, source, git;
    value::Value payload;
    bool operator==(const SessionMeta&) const = default;
};
struct TurnContext {
    value::Value payload;
    bool operator==(const TurnContext&) const = default;
};
struct WorldState {
    OptBool full;
    value::Value state;
    bool operator==(const WorldState&) const = default;
};
struct Compacted {
    OptText message;
    std::optional<std::vector<ResponseItem>> replacement_history;
    OptInt window_number;
    OptText first_window_id, previous_window_id, window_id;
    bool operator==(const Compacted&) const = default;
};
struct InterAgentMetadata {
    OptBool trigger_turn;
    bool operator==(const InterAgentMetadata&) const = default;
};
// A line that is not JSON, not an object, or of no known `type`.
struct UnknownLine {
    std::string text;  // the whole line, invalid UTF-8 replaced by U+FFFD
    OptText type_name;
    bool operator==(const UnknownLine&) const = default;
};

using RolloutBody = std::variant<SessionMeta, ResponseItem, EventMsg, TurnContext, WorldState, Compacted,
                                 InterAgentMetadata, UnknownLine>;

struct RolloutItem {
    std::uint64_t line = 0;  // 0-based, counting every line of the input
    std::optional<support::Timestamp> timestamp;
    OptValue line_value;  // the whole line object, kept only when its data is worth keeping
    std::uint64_t line_value_bytes = 0;
    RolloutBody body;
    bool operator==(const RolloutItem&) const = default;
};

// A parsed rollout: its items in line order and the fields of its session head (the first
// session_meta line with a non-empty `id`); all absent without a head.
struct Rollout {
    std::vector<RolloutItem> items;
    OptText id;
    OptText session_id;  // the head's `session_id`, else a copy of its `id`
    OptText parent_thread_id;
    OptText forked_from_id;
    OptText cli_version;
    OptText originator;
    OptText cwd;
    OptText instructions;
    OptValue base_instructions;
    bool operator==(const Rollout&) const = default;
};
using ParsedRollout = Rollout;

// ---- reading -----------------------------------------------------------------------------

// Any run of whole lines; never fails.
Rollout parse_rollout(std::string_view bytes);

// One line without its line feed; appends zero or one item.
void read_rollout_line(std::string_view line, std::uint64_t line_number, std::vector<RolloutItem>& items);

TokenCountInfo read_token_count_info(const value::Value& info);

// The session head among the items, or nullptr.
const SessionMeta* find_session_head(std::span<const RolloutItem> items) noexcept;

// The head's `parent_thread_id` in rollout bytes (the shape Codex child discovery asks for).
std::optional<std::string> rollout_head_parent(std::string_view rollout_bytes);

// ---- lowering ------------------------------------------------------------------------------

// What the token-count events of a rollout report: the latest total usage and context
// window given, and how many such events there were.
struct RolloutTokenCounts {
    std::optional<TokenUsage> total_token_usage;
    OptInt model_context_window;
    std::uint64_t token_count_events = 0;
    bool operator==(const RolloutTokenCounts&) const = default;
};

RolloutTokenCounts rollout_token_counts(std::span<const RolloutItem> items);

struct LoweredRollout {
    std::vector<model::TranscriptEvent> events;  // one per item, in item order
    std::optional<TokenUsage> total_token_usage;
    OptInt model_context_window;
    std::uint64_t token_count_events = 0;
};

// A turn context's model and the position of its item.
struct ModelAt {
    std::size_t position = 0;
    std::string model;
    bool operator==(const ModelAt&) const = default;
};

struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

// Joined texts of the response messages, by role, image marker parts left out (the event
// messages that repeat them carry none).
struct MessageTexts {
    TextSet user;
    TextSet assistant;
};

// What lowering one item depends on besides the item.
struct LoweringContext {
    std::size_t index = 0;
    const RolloutItem* previous = nullptr;  // the item at index - 1
    std::string_view session_id;             // the head's `id`, or empty
    std::optional<std::string_view> cwd;
    std::span<const ModelAt> models;  // ascending positions
    const MessageTexts* texts = nullptr;
};

LoweredRollout lower_rollout(const Rollout& rollout);
model::TranscriptEvent lower_rollout_item(const RolloutItem& item, const LoweringContext& context);

MessageTexts collect_message_texts(std::span<const RolloutItem> items);
std::vector<ModelAt> collect_models(std::span<const RolloutItem> items);
// The model of the item at `position`: the latest turn-context model at or before it, else
// the first one, else "unknown".
std::string_view model_at(std::span<const ModelAt> models, std::size_t position) noexcept;

// The string `text` members of the elements, joined by line feeds.
std::string join_text_parts(std::span<const value::Value> parts);
std::optional<std::string_view> injected_context_tag(std::string_view text) noexcept;
std::optional<std::string> codex_tool_name(std::string_view name, std::optional<std::string_view> name_space);

std::string codex_entry_uuid(const RolloutItem& item, std::string_view session_id);
// Requires the item to have a timestamp.
model::EntryMeta codex_entry_meta(const RolloutItem& item, const LoweringContext& context);

// ---- fallback entries and line-value pairing -----------------------------------------------

// The "codex-" other entry of an item; independent of its line, timestamp and position.
model::TranscriptEvent lower_as_other_entry(const RolloutItem& item);

struct EventLineValue {
    std::size_t event_index = 0;
    value::Value value;
    std::uint64_t bytes = 0;
    bool operator==(const EventLineValue&) const = default;
};

// The events that carry data worth keeping, with the value backing each. The event list
// must be the one lowered from the item list.
std::vector<EventLineValue> pair_lowered_events(std::span<const RolloutItem> items,
                                                std::span<const model::TranscriptEvent> events);

}  // namespace rz::core::codex
