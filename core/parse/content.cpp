// Readers of raw message content: user content (text and tool results, the rest dropped)
// and assistant blocks (every block kept, known ones typed), and the AskUserQuestion
// rounds of a tool use's input.
#include <string>

#include "core/parse/raw_readers.hpp"
#include "core/protocol/protocol.hpp"

namespace rz::core::parse {

using namespace value;

namespace {

using protocol::kDenialPrefix;

const char* python_kind_name(const Value& v) {
    switch (v.kind()) {
        case Kind::null: return "NoneType";
        case Kind::boolean: return "bool";
        case Kind::i64:
        case Kind::u64: return "int";
        case Kind::f64: return v.has_fraction_or_exponent() ? "float" : "int";
        case Kind::string: return "str";
        case Kind::array: return "list";
        case Kind::object: return "dict";
    }
    return "object";
}

Result<std::string> flatten_result_content(const Value& content) {
    if (content.is_string()) return std::string(content.as_string());
    if (content.is_array()) {
        std::size_t total = 0;
        for (const Value& e : content.as_array()) {
            const Value* t = e.find("type");
            const Value* text = e.find("text");
            if (t && t->is_string() && t->as_string() == "text" && text && text->is_string()) {
                total += text->as_string().size();
            }
        }
        std::string out;
        out.reserve(total);
        for (const Value& e : content.as_array()) {
            const Value* t = e.find("type");
            const Value* text = e.find("text");
            if (t && t->is_string() && t->as_string() == "text" && text && text->is_string()) {
                out += text->as_string();
            }
        }
        return out;
    }
    return CoreError::value(std::string("unexpected result content shape: ") +
                            python_kind_name(content));
}

struct LineResultContext {
    const Value* tool_use_result;
    std::optional<std::string_view> denial_kind;
};

Result<model::ToolResultBlock> read_tool_result(const Value& element, const LineResultContext& line,
                                                RawValueTally& tally) {
    const Value* content = element.find("content");
    if (!content) return missing("content");
    model::ToolResultBlock block;
    block.content = RZ_TRY(flatten_result_content(*content));
    block.is_error = flag_member(element, "is_error");
    if (line.denial_kind) {
        block.denial_kind = std::string(*line.denial_kind);
    } else if (block.is_error && block.content.starts_with(kDenialPrefix)) {
        block.denial_kind = std::string(protocol::kDenialKindUserRejected);
    }
    block.tool_use_id = std::string(RZ_TRY(required_str_member(element, "tool_use_id")));
    if (line.tool_use_result) {
        const Value& r = *line.tool_use_result;
        const Value* async = r.find("isAsync");
        block.is_async = async && async->is_bool() && async->as_bool();
        if (value_has_content(r)) tally.shares_content = true;
        block.tool_use_result = r;
    }
    return block;
}

}  // namespace

Result<std::span<const Value>> message_content_list(const Value& content) {
    if (!content.is_array()) {
        return CoreError::value("message content is neither a string nor a list");
    }
    return content.as_array();
}

Result<model::UserContent> read_raw_user_content(const Value& content, const Value* tool_use_result,
                                                 std::optional<std::string_view> denial_kind,
                                                 RawValueTally& tally) {
    if (content.is_string()) return model::UserContent(std::string(content.as_string()));
    std::span<const Value> elements = RZ_TRY(message_content_list(content));
    const LineResultContext line{tool_use_result, denial_kind};
    std::vector<model::ContentBlock> blocks;
    for (const Value& element : elements) {
        const Value* type = element.find("type");
        if (!type || !type->is_string()) continue;
        std::string_view t = type->as_string();
        if (t == "text") {
            const Value* text = element.find("text");
            if (text && text->is_string()) {
                blocks.emplace_back(model::TextBlock{std::string(text->as_string())});
            }
        } else if (t == "tool_result") {
            blocks.emplace_back(RZ_TRY(read_tool_result(element, line, tally)));
        }
    }
    return model::UserContent(std::move(blocks));
}

std::optional<model::Question> read_ask_user_question(const Value& element) {
    const Value* q = element.find("question");
    if (!q || !q->is_string()) return std::nullopt;
    model::Question question;
    question.question = std::string(q->as_string());
    question.header = optional_str_member(element, "header");
    const Value* multi = element.find("multiSelect");
    question.multi_select = multi && multi->is_bool() && multi->as_bool();
    if (const Value* options = element.find("options"); options && options->is_array()) {
        for (const Value& option : options->as_array()) {
            const Value* label = option.find("label");
            if (label && label->is_string()) question.labels.emplace_back(label->as_string());
        }
    }
    return question;
}

std::optional<std::vector<model::Question>> read_questions(const Value& input) {
    const Value* questions = input.find("questions");
    if (!questions || !questions->is_array()) return std::nullopt;
    std::vector<model::Question> out;
    for (const Value& element : questions->as_array()) {
        if (auto q = read_ask_user_question(element)) out.push_back(std::move(*q));
    }
    return out;
}

namespace {

Result<std::string> fallback_model(const Value& block, std::string_view side) {
    const Value* member = block.find(side);
    if (!member) return missing(side);
    return std::string(RZ_TRY(required_str_member(*member, "model")));
}

}  // namespace

Result<model::ContentBlock> read_line_content_block(const Value& element, RawValueTally& tally) {
    std::string_view type = RZ_TRY(required_str_member(element, "type"));
    if (type == "text") {
        return model::ContentBlock(
            model::TextBlock{std::string(RZ_TRY(required_str_member(element, "text")))});
    }
    if (type == "thinking") {
        return model::ContentBlock(
            model::ThinkingBlock{std::string(RZ_TRY(required_str_member(element, "thinking")))});
    }
    if (type == "tool_use") {
        model::ToolUseBlock block;
        block.id = std::string(RZ_TRY(required_str_member(element, "id")));
        block.name = std::string(RZ_TRY(required_str_member(element, "name")));
        const Value* input = element.find("input");
        if (!input) return missing("input");
        block.input = read_value_field(tally, *input);
        block.run_in_background = exact_bool_member(block.input, "run_in_background");
        block.subagent_type = optional_str_member(block.input, "subagent_type");
        block.file_path = optional_str_member(block.input, "file_path");
        block.questions = read_questions(block.input);
        return model::ContentBlock(std::move(block));
    }
    if (type == "fallback") {
        model::FallbackBlock block;
        block.from_model = RZ_TRY(fallback_model(element, "from"));
        block.to_model = RZ_TRY(fallback_model(element, "to"));
        return model::ContentBlock(std::move(block));
    }
    return model::ContentBlock(model::OtherBlock{std::string(type), read_value_field(tally, element)});
}

Result<std::vector<model::ContentBlock>> read_assistant_content_blocks(const Value& content,
                                                                       RawValueTally& tally) {
    std::span<const Value> elements = RZ_TRY(message_content_list(content));
    std::vector<model::ContentBlock> blocks;
    for (const Value& element : elements) blocks.push_back(RZ_TRY(read_line_content_block(element, tally)));
    return blocks;
}

}  // namespace rz::core::parse
