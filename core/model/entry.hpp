// The in-memory entry model: one parsed transcript line is a TranscriptEvent. The raw
// transcript readers and the Codex lowering build it; the stored-record codecs write it
// and read it back; the Python views present it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/support/instances.hpp"
#include "core/support/timestamp.hpp"
#include "core/value/value.hpp"

namespace rz::core::model {

using Text = std::string;
using OptText = std::optional<std::string>;
using OptInt = std::optional<std::int64_t>;
using OptBool = std::optional<bool>;
using OptJson = std::optional<value::Value>;
using Texts = std::vector<std::string>;

// The envelope every conversational entry carries.
struct EntryMeta {
    // Required texts such as this one have no absent state, so a missing value can only show as an
    // empty string. The OptText members keep absent and empty apart.
    Text uuid;
    OptText parent_uuid;
    Text session_id;
    support::Timestamp timestamp;
    OptText cwd;
    OptText git_branch;
    OptText version;
    // The flags are plain bools, so a flag missing from the source line cannot be told from one
    // that is false.
    bool is_sidechain = false;
    bool is_meta = false;
    OptText entrypoint;
    bool is_compact_summary = false;
    bool is_visible_in_transcript_only = false;
    OptText user_type;
    OptText slug;
    // Defaulted equality compares every member, so a field added to the envelope automatically
    // counts in comparisons of whole entries.
    bool operator==(const EntryMeta&) const = default;
};

// One AskUserQuestion round lifted from a tool use's input.
struct Question {
    // The same question text, header and multi_select appear in mining's OptionPick; labels holds
    // the options offered, in order, and may be empty.
    Text question;
    OptText header;
    bool multi_select = false;
    Texts labels;
    bool operator==(const Question&) const = default;
};

// Splits cache-write tokens by cache lifetime, five minutes or one hour. The counts default to 0,
// so absence of the whole breakdown is expressed by the optional around it in Usage.
struct CacheCreation {
    std::int64_t ephemeral_5m_input_tokens = 0;
    std::int64_t ephemeral_1h_input_tokens = 0;
    bool operator==(const CacheCreation&) const = default;
};

// Counts requests for tools run on the server side. As with CacheCreation, a zero count and a
// missing one look alike inside the struct.
struct ServerToolUse {
    std::int64_t web_search_requests = 0;
    std::int64_t web_fetch_requests = 0;
    bool operator==(const ServerToolUse&) const = default;
};

// Token counts of one assistant message. The four plain counts default to 0, while the nested
// structs are optional so that a breakdown that was never given differs from one full of zeros.
struct Usage {
    std::int64_t input_tokens = 0;
    std::int64_t output_tokens = 0;
    std::int64_t cache_read_input_tokens = 0;
    std::int64_t cache_creation_input_tokens = 0;
    // Held independently of cache_creation_input_tokens: nothing here derives one from the other
    // or checks that they add up.
    std::optional<CacheCreation> cache_creation;
    OptText service_tier;
    OptText inference_geo;
    std::optional<ServerToolUse> server_tool_use;
    bool operator==(const Usage&) const = default;
};

// All members are optional, so an Attribution with nothing set is still distinct from an
// AssistantEntry that has none.
struct Attribution {
    OptText plugin;
    OptText skill;
    OptText mcp_server;
    OptText mcp_tool;
    bool operator==(const Attribution&) const = default;
};

// Each part may be absent by itself, so a status can be present without an error text, or the
// reverse.
struct ApiError {
    OptText error;
    OptInt status;
    OptText details;
    bool operator==(const ApiError&) const = default;
};

// ---- content blocks -------------------------------------------------------------------

struct TextBlock {
    Text text;
    bool operator==(const TextBlock&) const = default;
};
// Kept as a type separate from TextBlock although both hold one string, so that code gathering
// visible text by type does not pick up thinking.
struct ThinkingBlock {
    Text thinking;
    bool operator==(const ThinkingBlock&) const = default;
};
// Holds the full input next to fields picked out for direct access. Nothing keeps them in step, so
// code that changes the input must also update the picked-out fields.
struct ToolUseBlock {
    // The id that a ToolResultBlock names in tool_use_id, which is how a call and its result are
    // paired.
    Text id;
    Text name;
    // Three states: unset, false and true. Testing the optional alone tells only whether a value
    // was given.
    OptBool run_in_background;
    OptText subagent_type;
    OptText file_path;
    // Unset and an empty list are different values here and compare unequal.
    std::optional<std::vector<Question>> questions;
    value::Value input;
    bool operator==(const ToolUseBlock&) const = default;
};
// The outcome of a tool call. It arrives in a later user message, so pairing it with its
// ToolUseBlock means matching tool_use_id across entries.
struct ToolResultBlock {
    Text tool_use_id;
    Text content;
    // A plain bool, so a result that does not state an error reads as a success.
    bool is_error = false;
    bool is_async = false;
    // Unset differs from a value that is JSON null; check the optional first and then the kind of
    // the value.
    OptJson tool_use_result;
    OptText denial_kind;
    bool operator==(const ToolResultBlock&) const = default;
};
// Both model names are required texts, unlike original_model and fallback_model in
// ModelRefusalFallback, which may be absent.
struct FallbackBlock {
    Text from_model;
    Text to_model;
    bool operator==(const FallbackBlock&) const = default;
};
// A block of a kind not modelled, kept whole (its `type` member included in `raw`).
struct OtherBlock {
    // Repeats the type that raw also contains, so the two must agree when a block is built by
    // hand.
    Text ty;
    value::Value raw;
    bool operator==(const OtherBlock&) const = default;
};

// Variant order is the stored variant index.
using ContentBlock =
    std::variant<TextBlock, ThinkingBlock, ToolUseBlock, ToolResultBlock, FallbackBlock, OtherBlock>;

// ---- system details -------------------------------------------------------------------

struct HookInfo {
    Text command;
    // Unset means no duration was given; it is not the same as 0 milliseconds.
    OptInt duration_ms;
    bool operator==(const HookInfo&) const = default;
};
// hook_count is stored as given and is not tied to the size of hook_infos, so use the vector's own
// size for indexing.
struct StopHookSummary {
    OptInt hook_count;
    std::vector<HookInfo> hook_infos;
    Texts hook_errors;
    Texts hook_additional_context;
    bool prevented_continuation = false;
    OptText stop_reason;
    bool has_output = false;
    OptText tool_use_id;
    bool operator==(const StopHookSummary&) const = default;
};
// Names a preserved stretch by its uuids alone; it holds no entries and any end may be absent.
struct PreservedSegment {
    OptText head_uuid;
    OptText anchor_uuid;
    OptText tail_uuid;
    bool operator==(const PreservedSegment&) const = default;
};
// Lists uuids explicitly where PreservedSegment gives only a head, an anchor and a tail. The two
// lists are independent members and nothing here makes one a subset of the other.
struct PreservedMessages {
    OptText anchor_uuid;
    Texts uuids;
    Texts all_uuids;
    bool operator==(const PreservedMessages&) const = default;
};
// Details of a context compaction. The token counts are optional, so a difference such as
// pre_tokens minus post_tokens may be taken only after both are checked.
struct CompactBoundary {
    OptText trigger;
    OptInt pre_tokens;
    OptInt post_tokens;
    OptInt duration_ms;
    OptInt cumulative_dropped_tokens;
    Texts pre_compact_discovered_tools;
    // This and preserved_messages are separate optionals: either, both or neither can be set.
    std::optional<PreservedSegment> preserved_segment;
    std::optional<PreservedMessages> preserved_messages;
    // Kept in the detail and apart from the envelope's parent_uuid, so code that follows parent
    // links through EntryMeta alone does not see it.
    OptText logical_parent_uuid;
    OptBool precomputed;
    bool operator==(const CompactBoundary&) const = default;
};
// Every number is optional; a count that is unset must not be read as zero pending work.
struct TurnDuration {
    OptInt duration_ms;
    OptInt message_count;
    OptInt pending_workflow_count;
    OptInt pending_background_agent_count;
    bool operator==(const TurnDuration&) const = default;
};
// retracted_message_uuids is a plain list, so no retractions and a missing list both read as
// empty, unlike the optional texts around it.
struct ModelRefusalFallback {
    OptText api_refusal_category;
    OptText api_refusal_explanation;
    OptText trigger;
    OptText direction;
    OptText original_model;
    OptText fallback_model;
    Texts retracted_message_uuids;
    OptText refused_user_message_uuid;
    bool operator==(const ModelRefusalFallback&) const = default;
};
// The whole raw system line, for subtypes not modelled.
struct OtherSystemDetail {
    value::Value raw;
    bool operator==(const OtherSystemDetail&) const = default;
};

using SystemDetail = std::variant<StopHookSummary, CompactBoundary, TurnDuration,
                                  ModelRefusalFallback, OtherSystemDetail>;

// ---- attachment details ---------------------------------------------------------------

struct HookSuccess {
    // The output members carry a _text suffix because stdout and stderr are macros in the C
    // standard library and cannot serve reliably as member names.
    OptText hook_name, hook_event, tool_use_id, command, content, stdout_text, stderr_text;
    // Unset differs from exit code 0, so a missing code must not be taken for a successful exit.
    OptInt exit_code, duration_ms;
    bool operator==(const HookSuccess&) const = default;
};
// blocking_error stays JSON because its shape is not fixed here; readers must check its kind
// before using it.
struct HookBlockingError {
    OptText hook_name, hook_event, tool_use_id;
    OptJson blocking_error;
    bool operator==(const HookBlockingError&) const = default;
};
// Has the members of HookSuccess except content. It is a separate type so that the variant
// alternative itself tells the outcome, without a look at exit_code.
struct HookNonBlockingError {
    OptText hook_name, hook_event, tool_use_id, command, stdout_text, stderr_text;
    OptInt exit_code, duration_ms;
    bool operator==(const HookNonBlockingError&) const = default;
};
// timed_out has three states, so a cancellation of unknown cause can be told from one known not to
// be a timeout.
struct HookCancelled {
    OptText hook_name, hook_event, tool_use_id, command;
    OptInt duration_ms;
    OptBool timed_out;
    OptInt timeout_ms;
    bool operator==(const HookCancelled&) const = default;
};
// content is a list of texts here, whereas HookSuccess has a single optional text under the same
// name.
struct HookAdditionalContext {
    OptText hook_name, hook_event, tool_use_id;
    Texts content;
    bool operator==(const HookAdditionalContext&) const = default;
};
// Identified by process_id rather than by a tool_use_id, so it cannot be matched to a tool call
// the way the other hook details can.
struct AsyncHookResponse {
    OptText hook_name, hook_event, process_id, stdout_text, stderr_text;
    OptInt exit_code;
    OptJson response;
    bool operator==(const AsyncHookResponse&) const = default;
};
struct QueuedCommand {
    OptText prompt, command_mode, origin;
    bool operator==(const QueuedCommand&) const = default;
};
// Keeps a JSON value beside the two name lists. Changing the lists does not change raw, and
// equality compares all three.
struct DeferredToolsDelta {
    Texts added_names;
    Texts removed_names;
    value::Value raw;
    bool operator==(const DeferredToolsDelta&) const = default;
};
// The whole raw attachment line, for attachment types not modelled.
struct OtherAttachment {
    value::Value raw;
    bool operator==(const OtherAttachment&) const = default;
};

using AttachmentDetail =
    std::variant<HookSuccess, HookBlockingError, HookNonBlockingError, HookCancelled,
                 HookAdditionalContext, AsyncHookResponse, QueuedCommand, DeferredToolsDelta,
                 OtherAttachment>;

// ---- entries --------------------------------------------------------------------------

// A user message's content: plain text, or blocks in message order (possibly none).
using UserContent = std::variant<Text, std::vector<ContentBlock>>;

// A user entry covers typed messages and tool results alike, because ToolResultBlock is one of the
// block types its content may hold.
struct UserEntry {
    EntryMeta meta;
    // A default-built entry holds empty text, the first alternative, not an empty block list. The
    // two compare unequal, so readers must handle both forms.
    UserContent content;
    OptText prompt_id;
    OptText prompt_source;
    OptText queue_priority;
    // An unset list and an empty one are distinct and compare unequal.
    std::optional<std::vector<std::int64_t>> image_paste_ids;
    OptText source_tool_use_id;
    OptText source_tool_assistant_uuid;
    OptJson mcp_meta;
    OptText permission_mode;
    OptText interrupted_message_id;
    bool operator==(const UserEntry&) const = default;
};

// Unlike a user entry, the content is always a block list, so a reply of plain text is one
// TextBlock.
struct AssistantEntry {
    EntryMeta meta;
    Text model;
    std::vector<ContentBlock> blocks;
    OptText stop_reason;
    // Unset when no usage was given, so totals over a session must skip such entries rather than
    // dereference them.
    std::optional<Usage> usage;
    OptText request_id;
    OptText forked_from;
    std::optional<Attribution> attribution;
    std::optional<ApiError> api_error;
    bool operator==(const AssistantEntry&) const = default;
};

// subtype is kept as text beside the typed detail. Nothing here ties them together, so the builder
// must choose the alternative that fits the subtype.
struct SystemEntry {
    EntryMeta meta;
    Text subtype;
    OptText content;
    OptText level;
    // Starts out as an empty StopHookSummary, the first alternative, not as OtherSystemDetail; a
    // builder that forgets to set it gives a wrong but valid detail.
    SystemDetail detail;
    bool operator==(const SystemEntry&) const = default;
};

// Tells the two kinds of change apart within ModeEntry, since both share one event kind and one
// text value.
enum class ModeChannel : std::uint8_t { mode, permission_mode };

// A change of mode or permission mode; carries no envelope.
struct ModeEntry {
    // Stored directly because there is no EntryMeta. meta_of returns nullptr for this entry, so
    // code that finds sessions through the envelope misses this id.
    Text session_id;
    ModeChannel channel = ModeChannel::mode;
    Text value;
    bool operator==(const ModeEntry&) const = default;
};

// An entry of a type not modelled, kept whole.
struct OtherEntry {
    // With no envelope of its own, any session id or uuid of such an entry can only be looked for
    // in raw.
    Text ty;
    value::Value raw;
    bool operator==(const OtherEntry&) const = default;
};

// Carries a full envelope, unlike the mode and other entries that precede it in the variant, so
// the position in the variant says nothing about having one.
struct AttachmentEntry {
    EntryMeta meta;
    Text attachment_type;
    // Starts out as an empty HookSuccess, the first alternative, so it must be set together with
    // attachment_type.
    AttachmentDetail detail;
    bool operator==(const AttachmentEntry&) const = default;
};

// Variant order is the stored variant index and the order of EventKind.
using TranscriptEvent =
    std::variant<UserEntry, AssistantEntry, SystemEntry, ModeEntry, OtherEntry, AttachmentEntry>;

// The values must follow the order of TranscriptEvent exactly, because kind_of casts the variant
// index: AttachmentEntry has index 5 and attachment is 5. Inserting a kind in the middle would
// also shift the stored indices.
enum class EventKind : std::uint8_t { user, assistant, system, mode, other, attachment };

// A plain cast without a lookup, correct only while the enum and the variant keep the same order.
inline EventKind kind_of(const TranscriptEvent& event) noexcept {
    return static_cast<EventKind>(event.index());
}

// The one table of event kind names, read both ways.
inline constexpr std::pair<EventKind, std::string_view> kEventKindNames[] = {
    {EventKind::user, "user"},   {EventKind::assistant, "assistant"}, {EventKind::system, "system"},
    {EventKind::mode, "mode"},   {EventKind::other, "other"},         {EventKind::attachment, "attachment"},
};

// A linear search of the table. A value outside it gets the name "other", so a kind added to the
// enum needs a table row or its name will be wrong.
constexpr std::string_view event_kind_name(EventKind kind) noexcept {
    for (const auto& [k, name] : kEventKindNames)
        if (k == kind) return name;
    return "other";
}

// Exact, case-sensitive match. An unknown name gives nullopt and not EventKind::other, so callers
// can tell a misspelt name from the real "other" and decide for themselves.
constexpr std::optional<EventKind> event_kind_from_name(std::string_view name) noexcept {
    for (const auto& [k, n] : kEventKindNames)
        if (n == name) return k;
    return std::nullopt;
}

// The envelope of an event, or nullptr for mode and other entries.
const EntryMeta* meta_of(const TranscriptEvent& event) noexcept;

// The session id of the first event that carries an envelope (empty ids kept); none when
// no event carries one.
std::optional<std::string> first_session_id(std::span<const TranscriptEvent> events);

}  // namespace rz::core::model

// The containers of the model's types that most units hold, copy or destroy, compiled once
// in entry.cpp.
#define RZ_MODEL_ENTRY_INSTANCES(EXTERN)                                                                          \
    RZ_VECTOR_INSTANCE(EXTERN, rz::core::model::Question)                                                         \
    RZ_VECTOR_INSTANCE(EXTERN, rz::core::model::HookInfo)                                                         \
    RZ_VARIANT_INSTANCE(EXTERN, rz::core::model::TextBlock, rz::core::model::ThinkingBlock,                       \
                        rz::core::model::ToolUseBlock, rz::core::model::ToolResultBlock,                          \
                        rz::core::model::FallbackBlock, rz::core::model::OtherBlock)                              \
    RZ_VECTOR_INSTANCE(EXTERN, rz::core::model::ContentBlock)                                                     \
    RZ_VARIANT_INSTANCE(EXTERN, rz::core::model::StopHookSummary, rz::core::model::CompactBoundary,               \
                        rz::core::model::TurnDuration, rz::core::model::ModelRefusalFallback,                     \
                        rz::core::model::OtherSystemDetail)                                                       \
    RZ_VARIANT_INSTANCE(EXTERN, rz::core::model::HookSuccess, rz::core::model::HookBlockingError,                 \
                        rz::core::model::HookNonBlockingError, rz::core::model::HookCancelled,                    \
                        rz::core::model::HookAdditionalContext, rz::core::model::AsyncHookResponse,               \
                        rz::core::model::QueuedCommand, rz::core::model::DeferredToolsDelta,                      \
                        rz::core::model::OtherAttachment)                                                         \
    RZ_VARIANT_INSTANCE(EXTERN, rz::core::model::Text, std::vector<rz::core::model::ContentBlock>)                \
    RZ_VARIANT_INSTANCE(EXTERN, rz::core::model::UserEntry, rz::core::model::AssistantEntry,                      \
                        rz::core::model::SystemEntry, rz::core::model::ModeEntry, rz::core::model::OtherEntry,    \
                        rz::core::model::AttachmentEntry)                                                         \
    RZ_VECTOR_INSTANCE(EXTERN, rz::core::model::TranscriptEvent)
// Must come after all the types are complete. Every unit that includes the header sees the extern
// form, and the matching definitions come from the same list in entry.cpp, so a container added to
// the macro is declared and defined together.
RZ_MODEL_ENTRY_INSTANCES(extern)
