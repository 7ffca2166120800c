// The stored form of one transcript entry ("tc-transcript.native-entry/1"): snake_case
// records and one-member variant objects, declared once as codec tables, read strictly and
// written by one sink-generic writer in the capped, counting, budget and escaped flavours.
#pragma once

#include <string_view>
#include <type_traits>

#include "core/codec/reader.hpp"
#include "core/codec/record.hpp"
#include "core/codec/writer.hpp"
#include "core/model/entry.hpp"
#include "core/model/stored_details.hpp"
#include "core/support/json_writer.hpp"
#include "core/support/result.hpp"

namespace rz::core::model::stored {

// The text of a one-text record (a `Text` or `Thinking` block) as a field kind.
template <class T, Text T::*M>
struct TextMemberKind {
    using value_type = T;
    static constexpr bool kOptional = false;
    // The string is read straight into the member M points at, with no object around it: a Text
    // block is stored as {"Text":"hi"}, not as {"Text":{"text":"hi"}}. Adding a second member to
    // such a block would need a real record table and would change the stored form.
    support::Status<> read(codec::PullReader& r, const codec::Family& f, T& out) const {
        return codec::text.read(r, f, out.*M);
    }
    // Mirror of read: only the text behind M goes out, so both directions must keep using the same
    // codec::text kind.
    template <support::JsonOutput W>
    support::WriteStatus write(W& w, const T& v) const {
        return codec::text.write(w, v.*M);
    }
};

// ---- Small records ----

inline constexpr auto kQuestion = codec::record<Question>(
    "Question", codec::kStoredModelFamily, codec::field("question", &Question::question, codec::text),
    codec::field("header", &Question::header, codec::optional(codec::text)),
    codec::field("multi_select", &Question::multi_select, codec::boolean),
    codec::field("labels", &Question::labels, codec::list(codec::text)));

// The quoted strings are the stored keys and the member pointers are the C++ side. Renaming a C++
// member leaves stored entries readable, while changing a string changes the stored form. The same
// holds for the other tables here.
inline constexpr auto kCacheCreation = codec::record<CacheCreation>(
    "CacheCreation", codec::kStoredModelFamily,
    codec::field("ephemeral_5m_input_tokens", &CacheCreation::ephemeral_5m_input_tokens, codec::i64),
    codec::field("ephemeral_1h_input_tokens", &CacheCreation::ephemeral_1h_input_tokens, codec::i64));

// Both counts are plain i64 kinds, so a ServerToolUse has no null form for one count alone;
// absence is expressed one level up, where kUsage wraps the whole record in optional. It has to be
// declared before kUsage, which nests it.
inline constexpr auto kServerToolUse = codec::record<ServerToolUse>(
    "ServerToolUse", codec::kStoredModelFamily,
    codec::field("web_search_requests", &ServerToolUse::web_search_requests, codec::i64),
    codec::field("web_fetch_requests", &ServerToolUse::web_fetch_requests, codec::i64));

// The four token counts are plain integers, while the other four members may be absent and are
// then written as null. `cache_creation_input_tokens` is a single count and `cache_creation` a
// nested record with its own two counts; they are separate members, and this table does not derive
// one from the other.
inline constexpr auto kUsage = codec::record<Usage>(
    "Usage", codec::kStoredModelFamily, codec::field("input_tokens", &Usage::input_tokens, codec::i64),
    codec::field("output_tokens", &Usage::output_tokens, codec::i64),
    codec::field("cache_read_input_tokens", &Usage::cache_read_input_tokens, codec::i64),
    codec::field("cache_creation_input_tokens", &Usage::cache_creation_input_tokens, codec::i64),
    codec::field("cache_creation", &Usage::cache_creation, codec::optional(codec::nested(kCacheCreation))),
    codec::field("service_tier", &Usage::service_tier, codec::optional(codec::text)),
    codec::field("inference_geo", &Usage::inference_geo, codec::optional(codec::text)),
    codec::field("server_tool_use", &Usage::server_tool_use, codec::optional(codec::nested(kServerToolUse))));

// Every member is optional, so an Attribution with nothing set is still written as an object:
// {"plugin":null,"skill":null,"mcp_server":null,"mcp_tool":null}. That differs from an assistant
// entry without any attribution, where the member itself is null.
inline constexpr auto kAttribution = codec::record<Attribution>(
    "Attribution", codec::kStoredModelFamily,
    codec::field("plugin", &Attribution::plugin, codec::optional(codec::text)),
    codec::field("skill", &Attribution::skill, codec::optional(codec::text)),
    codec::field("mcp_server", &Attribution::mcp_server, codec::optional(codec::text)),
    codec::field("mcp_tool", &Attribution::mcp_tool, codec::optional(codec::text)));

// All three members are optional here as well, so an ApiError that is present but empty stays
// distinct from a null `api_error`. `status` is stored as a number, the other two as text.
inline constexpr auto kApiError = codec::record<ApiError>(
    "ApiError", codec::kStoredModelFamily, codec::field("error", &ApiError::error, codec::optional(codec::text)),
    codec::field("status", &ApiError::status, codec::optional(codec::i64)),
    codec::field("details", &ApiError::details, codec::optional(codec::text)));

// ---- Content blocks ----

inline constexpr auto kToolUseBlock = codec::record<ToolUseBlock>(
    "ToolUseBlock", codec::kStoredModelFamily, codec::field("id", &ToolUseBlock::id, codec::text),
    codec::field("name", &ToolUseBlock::name, codec::text),
    codec::field("run_in_background", &ToolUseBlock::run_in_background, codec::optional(codec::boolean)),
    codec::field("subagent_type", &ToolUseBlock::subagent_type, codec::optional(codec::text)),
    codec::field("file_path", &ToolUseBlock::file_path, codec::optional(codec::text)),
    codec::field("questions", &ToolUseBlock::questions, codec::optional(codec::list(codec::nested(kQuestion)))),
    codec::field("input", &ToolUseBlock::input, codec::raw));

// Used in two places: as the ToolResult alternative of a content block and on its own through
// read_tool_result_block and its writers, so a change here alters both stored forms. `content` is
// always a string, while `tool_use_result` is kept as raw JSON. A small block is written as
// {"tool_use_id":"t1","content":"ok","is_error":false,"is_async":false,"tool_use_result":null,"denial_kind":null}.
inline constexpr auto kToolResultBlock = codec::record<ToolResultBlock>(
    "ToolResultBlock", codec::kStoredModelFamily,
    codec::field("tool_use_id", &ToolResultBlock::tool_use_id, codec::text),
    codec::field("content", &ToolResultBlock::content, codec::text),
    codec::field("is_error", &ToolResultBlock::is_error, codec::boolean),
    codec::field("is_async", &ToolResultBlock::is_async, codec::boolean),
    codec::field("tool_use_result", &ToolResultBlock::tool_use_result, codec::optional(codec::raw)),
    codec::field("denial_kind", &ToolResultBlock::denial_kind, codec::optional(codec::text)));

// Neither model name is optional, so a fallback is stored with both ends of the switch.
inline constexpr auto kFallbackBlock = codec::record<FallbackBlock>(
    "FallbackBlock", codec::kStoredModelFamily, codec::field("from_model", &FallbackBlock::from_model, codec::text),
    codec::field("to_model", &FallbackBlock::to_model, codec::text));

// Holds a block as its type name plus its raw JSON, so its contents need no table of their own. It
// is built with struct_variant_record because it is used through struct_alt below, whereas
// kOtherEntry is a plain record nested in a newtype alternative.
inline constexpr auto kOtherBlock = codec::struct_variant_record<OtherBlock>(
    "ContentBlock::Other", codec::kStoredModelFamily, codec::field("ty", &OtherBlock::ty, codec::text),
    codec::field("raw", &OtherBlock::raw, codec::raw));

// The number in angle brackets ties a stored name to an alternative of ContentBlock by position.
// Reordering the alternatives of that type without changing the numbers here would pair names with
// the wrong payloads; the stored names themselves do not depend on the order.
inline constexpr auto kContentBlock = codec::variant<ContentBlock>(
    codec::newtype_alt<0>("Text", TextMemberKind<TextBlock, &TextBlock::text>{}),
    codec::newtype_alt<1>("Thinking", TextMemberKind<ThinkingBlock, &ThinkingBlock::thinking>{}),
    codec::newtype_alt<2>("ToolUse", codec::nested(kToolUseBlock)),
    codec::newtype_alt<3>("ToolResult", codec::nested(kToolResultBlock)),
    codec::newtype_alt<4>("Fallback", codec::nested(kFallbackBlock)), codec::struct_alt<5>("Other", kOtherBlock));

// Shared by user content and assistant entries, so a new kind of block added to kContentBlock
// becomes readable and writable in both at once.
inline constexpr auto kContentBlocks = codec::list(codec::tagged(kContentBlock));

// ---- Envelope and entries ----

inline constexpr auto kEntryMeta = codec::record<EntryMeta>(
    "EntryMeta", codec::kStoredModelFamily, codec::field("uuid", &EntryMeta::uuid, codec::text),
    codec::field("parent_uuid", &EntryMeta::parent_uuid, codec::optional(codec::text)),
    codec::field("session_id", &EntryMeta::session_id, codec::text),
    codec::field("timestamp", &EntryMeta::timestamp, codec::timestamp),
    codec::field("cwd", &EntryMeta::cwd, codec::optional(codec::text)),
    codec::field("git_branch", &EntryMeta::git_branch, codec::optional(codec::text)),
    codec::field("version", &EntryMeta::version, codec::optional(codec::text)),
    codec::field("is_sidechain", &EntryMeta::is_sidechain, codec::boolean),
    codec::field("is_meta", &EntryMeta::is_meta, codec::boolean),
    codec::field("entrypoint", &EntryMeta::entrypoint, codec::optional(codec::text)),
    codec::field("is_compact_summary", &EntryMeta::is_compact_summary, codec::boolean),
    codec::field("is_visible_in_transcript_only", &EntryMeta::is_visible_in_transcript_only, codec::boolean),
    codec::field("user_type", &EntryMeta::user_type, codec::optional(codec::text)),
    codec::field("slug", &EntryMeta::slug, codec::optional(codec::text)));

// The tag keeps the two shapes apart: plain text is stored as {"Plain":"hi"} and a block list as
// {"Blocks":[{"Text":"hi"}]}. An empty list, {"Blocks":[]}, is therefore not the same value as an
// empty plain text, {"Plain":""}.
inline constexpr auto kUserContent = codec::variant<UserContent>(codec::newtype_alt<0>("Plain", codec::text),
                                                                 codec::newtype_alt<1>("Blocks", kContentBlocks));

// `content` needs tagged because it is a variant, while `meta` needs nested because it is a
// record. For `image_paste_ids` the optional wraps the list, so an absent list is written as null
// and an empty one as []; callers that treat the two alike lose that difference on the next write.
inline constexpr auto kUserEntry = codec::record<UserEntry>(
    "UserEntry", codec::kStoredModelFamily, codec::field("meta", &UserEntry::meta, codec::nested(kEntryMeta)),
    codec::field("content", &UserEntry::content, codec::tagged(kUserContent)),
    codec::field("prompt_id", &UserEntry::prompt_id, codec::optional(codec::text)),
    codec::field("prompt_source", &UserEntry::prompt_source, codec::optional(codec::text)),
    codec::field("queue_priority", &UserEntry::queue_priority, codec::optional(codec::text)),
    codec::field("image_paste_ids", &UserEntry::image_paste_ids, codec::optional(codec::list(codec::i64))),
    codec::field("source_tool_use_id", &UserEntry::source_tool_use_id, codec::optional(codec::text)),
    codec::field("source_tool_assistant_uuid", &UserEntry::source_tool_assistant_uuid, codec::optional(codec::text)),
    codec::field("mcp_meta", &UserEntry::mcp_meta, codec::optional(codec::raw)),
    codec::field("permission_mode", &UserEntry::permission_mode, codec::optional(codec::text)),
    codec::field("interrupted_message_id", &UserEntry::interrupted_message_id, codec::optional(codec::text)));

// The blocks sit directly in the member, as in "blocks":[{"Text":"hi"}], without the "Blocks" tag
// that user content has. `usage`, `attribution` and `api_error` are optional as whole records, so
// absence is a single null rather than an object full of nulls.
inline constexpr auto kAssistantEntry = codec::record<AssistantEntry>(
    "AssistantEntry", codec::kStoredModelFamily,
    codec::field("meta", &AssistantEntry::meta, codec::nested(kEntryMeta)),
    codec::field("model", &AssistantEntry::model, codec::text),
    codec::field("blocks", &AssistantEntry::blocks, kContentBlocks),
    codec::field("stop_reason", &AssistantEntry::stop_reason, codec::optional(codec::text)),
    codec::field("usage", &AssistantEntry::usage, codec::optional(codec::nested(kUsage))),
    codec::field("request_id", &AssistantEntry::request_id, codec::optional(codec::text)),
    codec::field("forked_from", &AssistantEntry::forked_from, codec::optional(codec::text)),
    codec::field("attribution", &AssistantEntry::attribution, codec::optional(codec::nested(kAttribution))),
    codec::field("api_error", &AssistantEntry::api_error, codec::optional(codec::nested(kApiError))));

// kSystemDetailKind is already a field kind and is passed as it is, unlike kEntryMeta, which is a
// record table and needs nested around it.
inline constexpr auto kSystemEntry = codec::record<SystemEntry>(
    "SystemEntry", codec::kStoredModelFamily, codec::field("meta", &SystemEntry::meta, codec::nested(kEntryMeta)),
    codec::field("subtype", &SystemEntry::subtype, codec::text),
    codec::field("content", &SystemEntry::content, codec::optional(codec::text)),
    codec::field("level", &SystemEntry::level, codec::optional(codec::text)),
    codec::field("detail", &SystemEntry::detail, kSystemDetailKind));

// Unit cases carry no payload, so the channel is stored as a bare name: "channel":"Mode" or
// "channel":"PermissionMode". The alternatives of kTranscriptEvent below are the opposite case.
inline constexpr auto kModeChannel = codec::variant<ModeChannel>(
    codec::unit_case("Mode", ModeChannel::mode), codec::unit_case("PermissionMode", ModeChannel::permission_mode));

// Has no `meta`, only a session id of its own. Code that walks entries can't expect a uuid or a
// timestamp from this one.
inline constexpr auto kModeEntry = codec::record<ModeEntry>(
    "ModeEntry", codec::kStoredModelFamily, codec::field("session_id", &ModeEntry::session_id, codec::text),
    codec::field("channel", &ModeEntry::channel, codec::tagged(kModeChannel)),
    codec::field("value", &ModeEntry::value, codec::text));

// Like the mode entry it has no `meta`: what is known of the entry is its type name, and the rest
// stays in `raw` as JSON.
inline constexpr auto kOtherEntry =
    codec::record<OtherEntry>("OtherEntry", codec::kStoredModelFamily, codec::field("ty", &OtherEntry::ty, codec::text),
                              codec::field("raw", &OtherEntry::raw, codec::raw));

// The type name is stored as text next to the detail, and goes out before it because members are
// written in declared order.
inline constexpr auto kAttachmentEntry = codec::record<AttachmentEntry>(
    "AttachmentEntry", codec::kStoredModelFamily,
    codec::field("meta", &AttachmentEntry::meta, codec::nested(kEntryMeta)),
    codec::field("attachment_type", &AttachmentEntry::attachment_type, codec::text),
    codec::field("detail", &AttachmentEntry::detail, kAttachmentDetailKind));

// Every entry variant carries a payload, so a bare variant name never reads.
inline constexpr auto kTranscriptEvent = codec::variant<TranscriptEvent>(
    codec::newtype_alt<0>("User", codec::nested(kUserEntry)),
    codec::newtype_alt<1>("Assistant", codec::nested(kAssistantEntry)),
    codec::newtype_alt<2>("System", codec::nested(kSystemEntry)),
    codec::newtype_alt<3>("Mode", codec::nested(kModeEntry)),
    codec::newtype_alt<4>("Other", codec::nested(kOtherEntry)),
    codec::newtype_alt<5>("Attachment", codec::nested(kAttachmentEntry)));

// The entry and the tool-result block read and written by their tables above, compiled once
// in stored_entry.cpp over the two sinks every writer reduces to.
support::Status<> read_entry_into(codec::PullReader& r, const codec::Family& f, TranscriptEvent& out);
// This overload and the two below differ only in their sink. kEntryKind names &write_entry_any
// three times and each slot's pointer type picks its overload, so all three have to exist with
// exactly these parameters.
support::WriteStatus write_entry_any(support::LimitedJsonWriter<support::RecordBuffer>& w,
                                     const TranscriptEvent& event);
support::WriteStatus write_entry_any(support::LimitedJsonWriter<support::AnyBuffer>& w, const TranscriptEvent& event);
support::WriteStatus write_entry_any(support::LimitedJsonWriter<support::AnyCounter>& w, const TranscriptEvent& event);
// The family parameter is there for the shape kToolResultBlockKind needs; the definition ignores
// it, since the record table names its own family.
support::Status<> read_tool_result_block_into(codec::PullReader& r, const codec::Family& f, ToolResultBlock& out);
// The same arrangement as for entries: three overloads, one for each writer slot of
// kToolResultBlockKind.
support::WriteStatus write_tool_result_block_any(support::LimitedJsonWriter<support::RecordBuffer>& w,
                                                 const ToolResultBlock& block);
support::WriteStatus write_tool_result_block_any(support::LimitedJsonWriter<support::AnyBuffer>& w,
                                                 const ToolResultBlock& block);
support::WriteStatus write_tool_result_block_any(support::LimitedJsonWriter<support::AnyCounter>& w,
                                                 const ToolResultBlock& block);

// A stored entry as a field kind: the `event` member of snapshot records.
inline constexpr codec::OutOfLineKind<TranscriptEvent> kEntryKind{&read_entry_into, &write_entry_any,
                                                                  &write_entry_any, &write_entry_any};
// A stored tool-result block as a field kind: the `result` member of tool-use records.
inline constexpr codec::OutOfLineKind<ToolResultBlock> kToolResultBlockKind{
    &read_tool_result_block_into, &write_tool_result_block_any, &write_tool_result_block_any,
    &write_tool_result_block_any};

// ---- Reading ----

// One whole stored text as an entry: only blanks may follow it, and the text must be valid
// UTF-8. Errors carry the codec's messages and position suffix.
support::Result<TranscriptEvent> read_entry(std::string_view text);
// One stored entry at the reader's position (inside a larger record).
support::Result<TranscriptEvent> read_entry(codec::PullReader& r);
// One stored tool-result block at the reader's position (object or array form).
support::Result<ToolResultBlock> read_tool_result_block(codec::PullReader& r);

// ---- Writing ----
// Compact text, every member in declared order, absent values as null; the first piece a
// sink refuses ends the write with that refusal, leaving what the sink already took.

template <support::JsonOutput W>
support::WriteStatus write_entry(W& w, const TranscriptEvent& event) {
    // The call goes through the function pointers held in kEntryKind, so this template adds only
    // dispatch for a new sink type; the table walk itself stays in the overloads of
    // write_entry_any.
    return kEntryKind.write(w, event);
}

// Counterpart of write_entry for a lone block. The named flavours below call it, so they all
// produce the text laid down by kToolResultBlock.
template <support::JsonOutput W>
support::WriteStatus write_tool_result_block(W& w, const ToolResultBlock& block) {
    return kToolResultBlockKind.write(w, block);
}

// The flavours: a capped record buffer, its size pass, a projection's budget and the
// raw-and-escaped size of a record embedded in a JSON string.
support::WriteStatus write_entry_capped(const TranscriptEvent& event,
                                        support::LimitedJsonWriter<support::RecordBuffer>& w);
// The overloads of measure_entry are chosen by writer type alone. Each runs the full write against
// a counting sink, so measuring costs a complete walk of the entry, and the count matches the
// capped write because both follow the same tables.
support::WriteStatus measure_entry(const TranscriptEvent& event,
                                        support::LimitedJsonWriter<support::RecordCounter>& w);
// With a budget sink the result matters as much as the count: a refusal part way through comes
// back as the status, and the members after that point are not visited.
support::WriteStatus measure_entry(const TranscriptEvent& event,
                                        support::LimitedJsonWriter<support::OutputCountdown>& w);
// The two sizes differ because quotes and backslashes are escaped again inside a JSON string. The
// opening {"Mode": is 8 bytes raw, but its two quotes become \" when embedded, which makes 10.
support::WriteStatus measure_entry(const TranscriptEvent& event,
                                         support::LimitedJsonWriter<support::NestedJsonCounter>& w);
support::WriteStatus write_tool_result_block_capped(const ToolResultBlock& block,
                                                    support::LimitedJsonWriter<support::RecordBuffer>& w);
// The only measuring overload for a lone block. Budget and nested counters have no named flavour
// here, so ToolResultBlockWriters sends them to the template.
support::WriteStatus measure_tool_result_block(const ToolResultBlock& block,
                                                    support::LimitedJsonWriter<support::RecordCounter>& w);

// ---- The members other records hold ----
// Read by the readers above; written by the flavour of the sink where there is one, else
// by the table.

struct EntryWriters {
    // Picks the flavour at compile time from the exact writer type. Every branch ends in
    // write_entry, so the choice decides which function is called and not what text is written.
    template <support::JsonOutput W>
    support::WriteStatus operator()(W& w, const TranscriptEvent& event) const {
        // Tested by type because the capped flavour has a different name; no measure_entry
        // overload takes a RecordBuffer writer, so the check below would not catch it.
        if constexpr (std::is_same_v<W, support::LimitedJsonWriter<support::RecordBuffer>>) {
            return write_entry_capped(event, w);
        } else if constexpr (requires { measure_entry(event, w); }) {
            // Taken when some measure_entry overload accepts the writer: the record counter, the
            // output countdown and the nested counter. A further overload declared above is picked
            // up here without touching this struct.
            return measure_entry(event, w);
        } else {
            return write_entry(w, event);
        }
    }
};

// Same idea as EntryWriters, but the counting branch names its sink type instead of probing for an
// overload, so a new measure_tool_result_block flavour needs its own branch here.
struct ToolResultBlockWriters {
    template <support::JsonOutput W>
    support::WriteStatus operator()(W& w, const ToolResultBlock& block) const {
        if constexpr (std::is_same_v<W, support::LimitedJsonWriter<support::RecordBuffer>>) {
            return write_tool_result_block_capped(block, w);
        } else if constexpr (std::is_same_v<W, support::LimitedJsonWriter<support::RecordCounter>>) {
            return measure_tool_result_block(block, w);
        } else {
            // Reached by every other sink, among them the output countdown and the nested counter,
            // which entries send through measure_entry instead.
            return write_tool_result_block(w, block);
        }
    }
};

// The `event` member of snapshot records.
inline constexpr auto kEntryMember = codec::EntryPointKind<TranscriptEvent, &read_entry, EntryWriters>{};
// The `result` member of tool-use records.
inline constexpr auto kToolResultBlockMember =
    codec::EntryPointKind<ToolResultBlock, &read_tool_result_block, ToolResultBlockWriters>{};

}  // namespace rz::core::model::stored
