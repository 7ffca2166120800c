// Readers of raw Torvane Code transcript lines (camelCase JSON objects) into the entry
// model. Lenient where a member is optional, strict on the few members an entry needs;
// the first support::Error of a line fails the entry.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "core/model/entry.hpp"
#include "core/value/helpers.hpp"

namespace rz::core::parse {

template <class T>
using Result = support::Result<T>;

// ---- envelope, usage, attribution, API error ----
// Bytes of the texts the envelope reader would copy from the same line.
std::uint64_t estimate_envelope_bytes(const value::Value& line);
Result<model::Usage> read_usage(const value::Value& usage);

// ---- message content ----
// `tool_use_result`: the line's `toolUseResult` member, or nullptr when the key is absent.
Result<model::UserContent> read_raw_user_content(const value::Value& content, const value::Value* tool_use_result,
                                                 std::optional<std::string_view> denial_kind,
                                                 value::RawValueTally& tally);
Result<std::vector<model::ContentBlock>> read_assistant_content_blocks(const value::Value& content,
                                                                       value::RawValueTally& tally);
std::optional<std::vector<model::Question>> read_questions(const value::Value& input);
std::optional<model::Question> read_ask_user_question(const value::Value& element);

// ---- whole entries ----
Result<model::TranscriptEvent> read_transcript_entry(const value::Value& line, value::RawValueTally& tally);
// For the live watcher: a fresh tally, no year rule.
Result<model::TranscriptEvent> read_watch_entry(const value::Value& line);

}  // namespace rz::core::parse
