// Readers of the element arrays a stored context window keeps per turn: its preview parts
// and its tool input digests. Strict and all-or-nothing: one element that does not fit
// makes the whole array give nothing, and the window reader refuses the window.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/model/entry.hpp"
#include "core/value/value.hpp"

namespace rz::core::context {

// Text to text, ordered by key.
using TextMap = std::map<std::string, std::string, std::less<>>;

struct TextPart {
    std::string text;
    bool operator==(const TextPart&) const = default;
};
struct ToolCallPart {
    std::string name;
    std::string digest;
    std::string summary;
    bool operator==(const ToolCallPart&) const = default;
};
struct AskUserQuestionPart {
    std::vector<model::Question> questions;
    TextMap selections;
    TextMap notes;
    bool operator==(const AskUserQuestionPart&) const = default;
};

// One preview part of a turn, told apart by its `kind` member: "text", "tool_call" or
// "ask_user_question" (exact bytes).
using PreviewPart = std::variant<TextPart, ToolCallPart, AskUserQuestionPart>;

// The string-valued members of an object, one entry per key (a repeated key takes its
// last value, as a JSON object does); members with other values are skipped. Nothing for
// a value that is not an object.
std::optional<TextMap> read_text_map(const value::Value& value);

// The parts of a `previews` array in order; nothing when the value is not an array or
// any element does not fit.
std::optional<std::vector<PreviewPart>> read_preview_parts(const value::Value& previews);

// One element of a `questions` array; nothing when it does not fit.
std::optional<model::Question> read_preview_question(const value::Value& element);

// The texts of an array whose elements are all strings, copied in order; nothing when
// the value is not an array or any element is not a string.
std::optional<std::vector<std::string>> read_string_elements(const value::Value& array);

}  // namespace rz::core::context
