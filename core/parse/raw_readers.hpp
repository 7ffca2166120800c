// Readers of raw Torvane Code transcript lines (camelCase JSON objects) into the entry
// model. Lenient where a member is optional, strict on the few members an entry needs;
// the first CoreError of a line fails the entry.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "core/model/entry.hpp"
#include "core/value/helpers.hpp"

namespace rz::core::parse {

using value::CoreError;
using value::RawValueTally;
using value::Value;
template <class T>
using Result = support::Result<T>;

// ---- envelope, usage, attribution, API error ----
Result<model::EntryMeta> read_line_envelope(const Value& line);
// Bytes of the texts read_line_envelope would copy from the same line.
std::uint64_t estimate_envelope_bytes(const Value& line);
Result<std::optional<model::Usage>> read_message_usage(const Value& message);
Result<model::Usage> read_usage(const Value& usage);
std::optional<model::Attribution> read_attribution(const Value& line);
std::optional<model::ApiError> read_api_error(const Value& line);

// ---- message content ----
// `tool_use_result`: the line's `toolUseResult` member, or nullptr when the key is absent.
Result<model::UserContent> read_raw_user_content(const Value& content, const Value* tool_use_result,
                                                 std::optional<std::string_view> denial_kind,
                                                 RawValueTally& tally);
Result<std::span<const Value>> message_content_list(const Value& content);
Result<std::vector<model::ContentBlock>> read_assistant_content_blocks(const Value& content,
                                                                       RawValueTally& tally);
Result<model::ContentBlock> read_line_content_block(const Value& element, RawValueTally& tally);
std::optional<std::vector<model::Question>> read_questions(const Value& input);
std::optional<model::Question> read_ask_user_question(const Value& element);

// ---- system details ----
model::SystemDetail read_raw_system_detail(const Value& line, RawValueTally& tally);

// ---- whole entries ----
Result<model::TranscriptEvent> read_transcript_entry(const Value& line, RawValueTally& tally);
// For the live watcher: a fresh tally, no year rule.
Result<model::TranscriptEvent> read_watch_entry(const Value& line);
std::optional<std::vector<std::int64_t>> read_image_paste_ids(const Value& line);
std::optional<std::int64_t> read_exit_code(const Value& object);
std::optional<std::string> read_optional_string(const Value& object, std::string_view key);

}  // namespace rz::core::parse
