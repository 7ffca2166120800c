// Readers of raw message content: user content (text and tool results, the rest dropped)
// and assistant blocks (every block kept, known ones typed), and the AskUserQuestion
// rounds of a tool use's input.
#include <algorithm>
#include <array>
#include <string>

#include "core/parse/line_reader.hpp"
#include "core/parse/raw_readers.hpp"
#include "core/parse/result_content.hpp"
#include "core/value/simdjson_bridge.hpp"

namespace rz::core::parse {

using value::Value;

using namespace value;

namespace {

// The Python type name of a JSON value, for error messages. A number held as f64 but written
// without fraction or exponent is still an "int", for example an integer too large for 64 bits.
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

// Runs over the content twice: the first pass checks the shape and sums the sizes, the second
// appends into a string reserved at that size. The second result can be ignored because the same
// content has just been accepted.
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

// Facts of the whole line, handed to each tool result in it.
template <class N>
struct LineResultContext {
    N tool_use_result;  // absent when the line has no `toolUseResult`
    std::optional<std::string_view> denial_kind;
};

// The members of a user content element that its readers read, bound in one pass.
constexpr std::array<std::string_view, 5> kUserBlockKeys{"type", "text", "content", "is_error", "tool_use_id"};
// Members are reached by their position in kUserBlockKeys: 0 type, 1 text, 2 content, 3 is_error,
// 4 tool_use_id. A change in the order of the keys must be carried through to each index below.
template <class N>
using UserBlockMembers = ObjectMembers<N, kUserBlockKeys.size()>;

// Any missing or malformed required member fails the block, and content is checked before
// tool_use_id, which decides the error reported when both are bad.
template <class N>
Result<model::ToolResultBlock> read_tool_result(const UserBlockMembers<N>& element, const LineResultContext<N>& line,
                                                value::RawValueTally& tally) {
    N content = element[2];
    if (!content) return missing("content");
    model::ToolResultBlock block;
    block.content = RZ_TRY(flatten_result_content(content));
    block.is_error = flag(element[3]);
    // Needs is_error and the flattened content, so it must come after both are set.
    block.denial_kind = result_denial_kind(line.denial_kind, block.is_error, block.content);
    block.tool_use_id = std::string(RZ_TRY(required_str(element[4], "tool_use_id")));
    if (N r = line.tool_use_result) {
        N async = r.find("isAsync");
        // True only for a JSON true; an absent member or another type counts as false.
        block.is_async = async && async.is_bool() && async.as_bool();
        // Kept as written: repeated keys are not collapsed here.
        if (r.has_content()) tally.shares_content = true;
        // The member belongs to the line, so when a line has several tool results each block gets
        // its own copy.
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

// A string becomes the content directly; a list is read element by element. Elements of unknown
// type, without a string type, or of type "text" without a string text are dropped silently. A bad
// tool_result is not: it fails the whole content. A list with nothing kept gives an empty block
// list, not an error.
template <class N>
Result<model::UserContent> read_user_content(N content, N tool_use_result, std::optional<std::string_view> denial_kind,
                                             value::RawValueTally& tally) {
    if (content.is_string()) return model::UserContent(std::string(content.as_string()));
    auto elements = RZ_TRY(message_content_list(content));
    const LineResultContext<N> line{tool_use_result, denial_kind};
    std::vector<model::ContentBlock> blocks;
    for (N element : elements) {
        const UserBlockMembers<N> m(element, kUserBlockKeys);
        N type = m[0];
        if (!type || !type.is_string()) continue;
        std::string_view t = type.as_string();
        if (t == "text") {
            N text = m[1];
            if (text && text.is_string()) blocks.emplace_back(model::TextBlock{std::string(text.as_string())});
        } else if (t == "tool_result") {
            blocks.emplace_back(RZ_TRY(read_tool_result(m, line, tally)));
        }
    }
    return model::UserContent(std::move(blocks));
}

// A null tool_use_result stands for a line without that member.
Result<model::UserContent> read_raw_user_content(const Value& content, const Value* tool_use_result,
                                                 std::optional<std::string_view> denial_kind,
                                                 value::RawValueTally& tally) {
    return read_user_content(TreeNode(&content), TreeNode(tool_use_result), denial_kind, tally);
}

// Only the question text is required. A missing header or option list still gives a question, and
// an option without a string label is left out, so the labels may be fewer than the options and
// their indexes may differ.
std::optional<model::Question> read_ask_user_question(const Value& element) {
    const Value* q = element.find("question");
    if (!q || !q->is_string()) return std::nullopt;
    model::Question question;
    question.question = std::string(q->as_string());
    question.header = optional_str_member(element, "header");
    const Value* multi = element.find("multiSelect");
    // Single choice unless the member is exactly true.
    question.multi_select = multi && multi->is_bool() && multi->as_bool();
    if (const Value* options = element.find("options"); options && options->is_array()) {
        for (const Value& option : options->as_array()) {
            const Value* label = option.find("label");
            if (label && label->is_string()) question.labels.emplace_back(label->as_string());
        }
    }
    return question;
}

namespace {

// The AskUserQuestion rounds of a tool use's `questions` member (nullptr when absent).
std::optional<std::vector<model::Question>> read_question_list(const Value* questions) {
    // No result means there was no list at all; an empty vector means a list without a readable
    // question. Callers can tell the two apart.
    if (!questions || !questions->is_array()) return std::nullopt;
    std::vector<model::Question> out;
    for (const Value& element : questions->as_array()) {
        if (auto q = read_ask_user_question(element)) out.push_back(std::move(*q));
    }
    return out;
}

}  // namespace

std::optional<std::vector<model::Question>> read_questions(const Value& input) {
    return read_question_list(input.find("questions"));
}

namespace {

// Reads the model name out of the object under side, "from" or "to". An absent side is reported by
// its own name, an absent name inside it as "model".
template <class N>
Result<std::string> fallback_model(N block, std::string_view side) {
    N member = block.find(side);
    if (!member) return missing(side);
    return std::string(RZ_TRY(required_str(member.find("model"), "model")));
}

}  // namespace

namespace {

// The block of one element of an assistant's content, read into `out` where it is kept: a
// block is large, and moved out of a result and into its list it is written three times.
// On an error `out` holds a part of it.
template <class N>
support::Status<> read_content_block_into(N element, model::ContentBlock& out, value::RawValueTally& tally) {
    // The indexes below depend on the order of kAssistantBlockKeys: 0 type, 1 text, 2 thinking, 3
    // id, 4 name, 5 input.
    const ObjectMembers<N, kAssistantBlockKeys.size()> m(element, kAssistantBlockKeys);
    // Stricter than user content: an element without a string type is an error here, not skipped.
    std::string_view type = RZ_TRY(required_str(m[0], "type"));
    if (type == "text") {
        // The alternative is made in out first and filled in place, so a missing text leaves an
        // empty TextBlock behind along with the error.
        out.emplace<model::TextBlock>().text.assign(RZ_TRY(required_str(m[1], "text")));
        return support::ok_status();
    }
    if (type == "thinking") {
        out.emplace<model::ThinkingBlock>().thinking.assign(RZ_TRY(required_str(m[2], "thinking")));
        return support::ok_status();
    }
    if (type == "tool_use") {
        model::ToolUseBlock& block = out.emplace<model::ToolUseBlock>();
        block.id.assign(RZ_TRY(required_str(m[3], "id")));
        block.name.assign(RZ_TRY(required_str(m[4], "name")));
        N input = m[5];
        if (!input) return missing("input");
        block.input = input.keep(tally);
        // Derived from the kept input, as a stored entry records them, its members bound
        // in one pass.
        static constexpr std::array<std::string_view, 4> kDerivedKeys{"run_in_background", "subagent_type",
                                                                      "file_path", "questions"};
        // Bound to block.input, not to the source element, so it must follow the assignment above,
        // and the input must not change while these members are in use.
        const ObjectMembers<TreeNode, kDerivedKeys.size()> derived(TreeNode(&block.input), kDerivedKeys);
        // These four are optional: unlike id, name and input, their absence does not fail the
        // block.
        block.run_in_background = exact_bool(derived[0]);
        block.subagent_type = optional_str(derived[1]);
        block.file_path = optional_str(derived[2]);
        // value() is called only for a present member; an absent one is passed on as nullptr.
        block.questions = read_question_list(derived[3] ? &derived[3].value() : nullptr);
        return support::ok_status();
    }
    if (type == "fallback") {
        model::FallbackBlock& block = out.emplace<model::FallbackBlock>();
        block.from_model = RZ_TRY(fallback_model(element, "from"));
        block.to_model = RZ_TRY(fallback_model(element, "to"));
        return support::ok_status();
    }
    // A type not handled above is kept whole with its name, so new kinds of block survive reading
    // instead of being lost or refused.
    model::OtherBlock& block = out.emplace<model::OtherBlock>();
    block.ty.assign(type);
    block.raw = element.keep(tally);
    return support::ok_status();
}

}  // namespace

// For callers with a single element: the block is local, so a partly filled one is discarded on an
// error.
template <class N>
Result<model::ContentBlock> read_line_content_block(N element, value::RawValueTally& tally) {
    model::ContentBlock block;
    RZ_TRY(read_content_block_into(element, block, tally));
    return block;
}

// Accepts only a list; a plain string, which user content allows, is refused here. The blocks
// correspond one to one with the elements and keep their order.
template <class N>
Result<std::vector<model::ContentBlock>> read_assistant_blocks(N content, value::RawValueTally& tally) {
    auto elements = RZ_TRY(message_content_list(content));
    std::vector<model::ContentBlock> blocks;
    // Every element makes a block, and a block is large: moved once, not again as the list
    // grows. Bounded, so that a list refused at its first element reserved little.
    constexpr std::size_t kReservedBlocks = 4096;
    // A hint of 10 reserves 10 blocks; a hint of 1,000,000 reserves 4096, and the vector grows by
    // itself beyond that.
    blocks.reserve(std::min(elements.size_hint(), kReservedBlocks));
    // emplace_back adds an empty block and the reader fills it in place. On an error that block is
    // only partly filled, but the whole list is dropped with the return.
    for (N element : elements) RZ_TRY(read_content_block_into(element, blocks.emplace_back(), tally));
    return blocks;
}

Result<std::vector<model::ContentBlock>> read_assistant_content_blocks(const Value& content, value::RawValueTally& tally) {
    return read_assistant_blocks(TreeNode(&content), tally);
}

// The template bodies are in this source file, so other sources can link only to the node types
// instantiated here. A new node type needs its own line below, and a new template meant for
// outside use needs an entry in the macro.
#define RZ_INSTANTIATE(N)                                                                                  \
    template Result<model::UserContent> read_user_content(N, N, std::optional<std::string_view>,         \
                                                          value::RawValueTally&);                               \
    template Result<std::vector<model::ContentBlock>> read_assistant_blocks(N, value::RawValueTally&);          \
    template Result<model::ContentBlock> read_line_content_block(N, value::RawValueTally&);
RZ_INSTANTIATE(TreeNode)
RZ_INSTANTIATE(DomNode)
#undef RZ_INSTANTIATE

}  // namespace rz::core::parse
