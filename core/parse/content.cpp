// Readers of raw message content: user content (text and tool results, the rest dropped)
// and assistant blocks (every block kept, known ones typed), and the AskUserQuestion
// rounds of a tool use's input.
#include <string>

#include "core/parse/line_reader.hpp"
#include "core/parse/raw_readers.hpp"
#include "core/parse/result_content.hpp"
#include "core/value/simdjson_bridge.hpp"

namespace rz::core::parse {

using value::Value;

using namespace value;

namespace {

template <class N>
const char* python_kind_name(N v) {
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

template <class N>
Result<std::string> flatten_result_content(N content) {
    std::size_t total = 0;
    if (!for_each_result_text(content, [&](std::string_view t) { total += t.size(); }))
        return support::Error::value(std::string("unexpected result content shape: ") + python_kind_name(content));
    std::string out;
    out.reserve(total);
    for_each_result_text(content, [&](std::string_view t) { out += t; });
    return out;
}

template <class N>
struct LineResultContext {
    N tool_use_result;  // absent when the line has no `toolUseResult`
    std::optional<std::string_view> denial_kind;
};

template <class N>
Result<model::ToolResultBlock> read_tool_result(N element, const LineResultContext<N>& line, value::RawValueTally& tally) {
    N content = element.find("content");
    if (!content) return missing("content");
    model::ToolResultBlock block;
    block.content = RZ_TRY(flatten_result_content(content));
    block.is_error = flag(element.find("is_error"));
    block.denial_kind = result_denial_kind(line.denial_kind, block.is_error, block.content);
    block.tool_use_id = std::string(RZ_TRY(required_str(element.find("tool_use_id"), "tool_use_id")));
    if (N r = line.tool_use_result) {
        N async = r.find("isAsync");
        block.is_async = async && async.is_bool() && async.as_bool();
        // Kept as written: repeated keys are not collapsed here.
        if (r.has_content()) tally.shares_content = true;
        block.tool_use_result = r.copy();
    }
    return block;
}

template <class N>
Result<typename N::Elements> message_content_list(N content) {
    if (!content.is_array()) return support::Error::value("message content is neither a string nor a list");
    return content.elements();
}

}  // namespace

template <class N>
Result<model::UserContent> read_user_content(N content, N tool_use_result, std::optional<std::string_view> denial_kind,
                                             value::RawValueTally& tally) {
    if (content.is_string()) return model::UserContent(std::string(content.as_string()));
    auto elements = RZ_TRY(message_content_list(content));
    const LineResultContext<N> line{tool_use_result, denial_kind};
    std::vector<model::ContentBlock> blocks;
    for (N element : elements) {
        N type = element.find("type");
        if (!type || !type.is_string()) continue;
        std::string_view t = type.as_string();
        if (t == "text") {
            N text = element.find("text");
            if (text && text.is_string()) blocks.emplace_back(model::TextBlock{std::string(text.as_string())});
        } else if (t == "tool_result") {
            blocks.emplace_back(RZ_TRY(read_tool_result(element, line, tally)));
        }
    }
    return model::UserContent(std::move(blocks));
}

Result<model::UserContent> read_raw_user_content(const Value& content, const Value* tool_use_result,
                                                 std::optional<std::string_view> denial_kind,
                                                 value::RawValueTally& tally) {
    return read_user_content(TreeNode(&content), TreeNode(tool_use_result), denial_kind, tally);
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

template <class N>
Result<std::string> fallback_model(N block, std::string_view side) {
    N member = block.find(side);
    if (!member) return missing(side);
    return std::string(RZ_TRY(required_str(member.find("model"), "model")));
}

}  // namespace

template <class N>
Result<model::ContentBlock> read_line_content_block(N element, value::RawValueTally& tally) {
    std::string_view type = RZ_TRY(required_str(element.find("type"), "type"));
    if (type == "text") {
        return model::ContentBlock(model::TextBlock{std::string(RZ_TRY(required_str(element.find("text"), "text")))});
    }
    if (type == "thinking") {
        return model::ContentBlock(
            model::ThinkingBlock{std::string(RZ_TRY(required_str(element.find("thinking"), "thinking")))});
    }
    if (type == "tool_use") {
        model::ToolUseBlock block;
        block.id = std::string(RZ_TRY(required_str(element.find("id"), "id")));
        block.name = std::string(RZ_TRY(required_str(element.find("name"), "name")));
        N input = element.find("input");
        if (!input) return missing("input");
        block.input = input.keep(tally);
        // Derived from the kept input, as a stored entry records them.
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
    return model::ContentBlock(model::OtherBlock{std::string(type), element.keep(tally)});
}

template <class N>
Result<std::vector<model::ContentBlock>> read_assistant_blocks(N content, value::RawValueTally& tally) {
    auto elements = RZ_TRY(message_content_list(content));
    std::vector<model::ContentBlock> blocks;
    for (N element : elements) blocks.push_back(RZ_TRY(read_line_content_block(element, tally)));
    return blocks;
}

Result<std::vector<model::ContentBlock>> read_assistant_content_blocks(const Value& content, value::RawValueTally& tally) {
    return read_assistant_blocks(TreeNode(&content), tally);
}

#define RZ_INSTANTIATE(N)                                                                                  \
    template Result<model::UserContent> read_user_content(N, N, std::optional<std::string_view>,         \
                                                          value::RawValueTally&);                               \
    template Result<std::vector<model::ContentBlock>> read_assistant_blocks(N, value::RawValueTally&);          \
    template Result<model::ContentBlock> read_line_content_block(N, value::RawValueTally&);
RZ_INSTANTIATE(TreeNode)
RZ_INSTANTIATE(DomNode)
#undef RZ_INSTANTIATE

}  // namespace rz::core::parse
