// Element readers of a stored context window: preview parts, their question rounds and
// plain string arrays. A member is found by its first occurrence; unnamed members are ignored.
#include "core/context/elements.hpp"

#include <string_view>

#include "core/value/helpers.hpp"

namespace rz::core::context {

namespace {

using value::Value;

// Turns parsed JSON values into preview parts, questions, text maps and string lists.
// read_preview_parts hands each element to read_preview_part, which chooses by kind and, for a
// question round, goes on to read_preview_question and read_text_map; labels pass through
// read_string_elements. An empty optional from any of these nested readers is returned upward at
// once, dropping what was built so far.
std::optional<PreviewPart> read_preview_part(const Value& element) {
    const Value* kind = element.find("kind");
    if (kind == nullptr || !kind->is_string()) return std::nullopt;
    const std::string_view name = kind->as_string();

    if (name == "text") {
        auto text = value::optional_str_member(element, "text");
        if (!text) return std::nullopt;
        return TextPart{std::move(*text)};
    }
    if (name == "tool_call") {
        auto tool = value::optional_str_member(element, "name");
        if (!tool) return std::nullopt;
        auto digest = value::optional_str_member(element, "digest");
        if (!digest) return std::nullopt;
        auto summary = value::optional_str_member(element, "summary");
        if (!summary) return std::nullopt;
        return ToolCallPart{std::move(*tool), std::move(*digest), std::move(*summary)};
    }
    if (name == "ask_user_question") {
        const Value* questions = element.find("questions");
        if (questions == nullptr || !questions->is_array()) return std::nullopt;
        AskUserQuestionPart part;
        part.questions.reserve(questions->size());
        for (const Value& item : questions->as_array()) {
            auto question = read_preview_question(item);
            if (!question) return std::nullopt;
            part.questions.push_back(std::move(*question));
        }
        // Both maps must be present, though they may be empty: {} passes and a missing key refuses
        // the part. The null tests must come before the dereference.
        const Value* selections = element.find("selections");
        if (selections == nullptr) return std::nullopt;
        auto selection_map = read_text_map(*selections);
        if (!selection_map) return std::nullopt;
        const Value* notes = element.find("notes");
        if (notes == nullptr) return std::nullopt;
        auto note_map = read_text_map(*notes);
        if (!note_map) return std::nullopt;
        part.selections = std::move(*selection_map);
        part.notes = std::move(*note_map);
        return part;
    }
    // An unknown kind refuses the element, and with it the whole previews array.
    return std::nullopt;
}

}  // namespace

std::optional<TextMap> read_text_map(const Value& source) {
    if (!source.is_object()) return std::nullopt;
    TextMap map;
    // Repeated keys are settled before the type test, so {"a":"x","a":1} gives no entry for a: the
    // number replaces the text and is then skipped.
    for (const auto& [key, member] : value::deduplicated_members(source)) {
        if (member->is_string()) map.emplace(std::string(key), std::string(member->as_string()));
    }
    return map;
}

std::optional<std::vector<PreviewPart>> read_preview_parts(const Value& previews) {
    if (!previews.is_array()) return std::nullopt;
    // An empty array gives an empty list, which callers must keep apart from nothing.
    std::vector<PreviewPart> parts;
    parts.reserve(previews.size());
    for (const Value& element : previews.as_array()) {
        auto part = read_preview_part(element);
        if (!part) return std::nullopt;
        parts.push_back(std::move(*part));
    }
    return parts;
}

std::optional<model::Question> read_preview_question(const Value& element) {
    model::Question question;
    auto text = value::optional_str_member(element, "question");
    if (!text) return std::nullopt;
    question.question = std::move(*text);
    // Assigned without a test, unlike the question text: a question without a header is accepted.
    question.header = value::optional_str_member(element, "header");
    const Value* multi = element.find("multi_select");
    // A missing or non-boolean flag reads as false instead of refusing the question.
    question.multi_select = multi != nullptr && multi->is_bool() && multi->as_bool();
    const Value* labels = element.find("labels");
    // Labels are required, but the array may be empty.
    if (labels == nullptr) return std::nullopt;
    auto texts = read_string_elements(*labels);
    if (!texts) return std::nullopt;
    question.labels = std::move(*texts);
    return question;
}

std::optional<std::vector<std::string>> read_string_elements(const Value& array) {
    if (!array.is_array()) return std::nullopt;
    std::vector<std::string> texts;
    texts.reserve(array.size());
    for (const Value& element : array.as_array()) {
        // Skipping the element instead would shift the positions of those after it.
        if (!element.is_string()) return std::nullopt;
        texts.emplace_back(element.as_string());
    }
    return texts;
}

}  // namespace rz::core::context
