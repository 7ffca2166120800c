// Text queries over a view window: the prompts the user typed, the user text of the
// current turn, the first prompt, what the assistant said, and whether the message text
// of the window holds a substring or a pattern. What they read is charged to the context.
#pragma once

#include "core/snapshot/projection/texts.hpp"

namespace rz::core::snapshot_projection {

// The text parts of a message: a user's plain content; the text blocks of a user's block
// content or of an assistant's, with a part of one space between two text blocks.
TextParts message_text_parts(const model::TranscriptEvent& event);
// Leading and trailing parts that are all white space dropped, then the first part's start
// and the last part's end trimmed (Unicode White_Space).
TextParts trim_text_parts(TextParts parts);

// "prompts", "user_text" and "first_prompt".
ReplyResult run_prompt_query(ProjectionContext& ctx, Window w, const NativeQuery& query, std::uint64_t cursor);
ReplyResult assistant_text_query(ProjectionContext& ctx, Window w, const NativeQuery& query);
ReplyResult workflow_text_query(ProjectionContext& ctx, Window w, const NativeQuery& query);

// ---- Signal texts: messages, thinking, task subjects, todo items and findings ----

// a, " ", b when both are non-empty; the one that is; nothing for neither.
TextParts join_with_space(std::string_view a, std::string_view b);
// Absent or falsy: nothing; a string: its text; anything else "prose field must be a
// string" (invalid_request).
Result<std::string_view> prose_field_text(const value::Value* field);
// The parts' JSON cost checked against max_output_bytes, then the agent-injection test of
// their concatenation.
Result<bool> texts_agent_injected(const TextParts& parts, const snapshot_budget::Limits& limits);

Result<std::vector<TextParts>> event_signal_texts(ProjectionContext& ctx, std::uint64_t i, bool any_origin,
                                                          bool thinking);
ReplyResult signal_texts_query(ProjectionContext& ctx, Window w, const NativeQuery& query, std::uint64_t cursor);

}  // namespace rz::core::snapshot_projection
