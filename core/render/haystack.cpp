// The haystack of each entry kind: its text and, as asked, its tool inputs and results,
// one piece per line.
#include "core/render/haystack.hpp"

#include <vector>

#include "core/model/entry_text.hpp"
#include "core/render/event_line.hpp"
#include "core/render/json_tree.hpp"
#include "core/support/assert.hpp"
#include "core/support/unicode.hpp"
#include "core/value/helpers.hpp"

namespace rz::core::render {

namespace {

// The line break goes only between two non-empty pieces, so skipped ones leave no blank line and
// the end of one piece does not run into the start of the next.
void add_piece(std::string& out, std::string_view piece) {
    if (piece.empty()) return;
    if (!out.empty()) out += '\n';
    out += piece;
}

// Goes over the blocks once for each part asked for, so thinking comes before tools whatever the
// order of the blocks. Text blocks are left to the caller, which adds them under `parts.text`.
void add_block_pieces(std::string& out, std::span<const model::ContentBlock> blocks, HaystackParts parts) {
    if (parts.thinking)
        for (const auto& b : blocks)
            if (const auto* t = std::get_if<model::ThinkingBlock>(&b)) add_piece(out, t->thinking);
    // The type test is required: tool_haystack asserts on a block that is neither a tool use nor a
    // tool result.
    if (parts.tools)
        for (const auto& b : blocks)
            if (std::holds_alternative<model::ToolUseBlock>(b) || std::holds_alternative<model::ToolResultBlock>(b))
                add_piece(out, tool_haystack(b));
}

}  // namespace

// Unlike the display line, nothing is cut, collapsed or escaped here, so a pattern is matched
// against the full stored text.
std::string event_haystack(const model::TranscriptEvent& event, HaystackParts parts) {
    return std::visit(
        [&](const auto& e) -> std::string {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, model::UserEntry>) {
                std::string out;
                // Null when the content is not a block list; such an entry can then contribute
                // only its text.
                const auto* blocks = std::get_if<std::vector<model::ContentBlock>>(&e.content);
                if (parts.text) {
                    std::string scratch;
                    add_piece(out, model::user_entry_text(e, scratch));
                }
                if (blocks != nullptr) add_block_pieces(out, *blocks, parts);
                return out;
            } else if constexpr (std::is_same_v<T, model::AssistantEntry>) {
                std::string out;
                if (parts.text) add_piece(out, model::blocks_text(e.blocks));
                add_block_pieces(out, e.blocks, parts);
                return out;
            } else {
                // The remaining kinds offer only text, so a search limited to thinking or tools
                // gets an empty haystack from them.
                if (!parts.text) return {};
                if constexpr (std::is_same_v<T, model::SystemEntry>) {
                    // Same layout as the compact line, subtype then content, but with the content
                    // whole.
                    return e.content && !e.content->empty() ? e.subtype + ": " + *e.content : e.subtype;
                } else if constexpr (std::is_same_v<T, model::ModeEntry>) {
                    return std::string(e.channel == model::ModeChannel::mode ? "mode" : "permission-mode") + "=" +
                           e.value;
                } else if constexpr (std::is_same_v<T, model::OtherEntry>) {
                    return e.ty;
                } else {
                    return std::string(support::trim(e.attachment_type + " " + attachment_summary(e.detail),
                                                     support::SpaceSet::python));
                }
            }
        },
        event);
}

void append_tool_use_haystack(const model::ToolUseBlock& use, std::string& out) {
    support::PlainJsonWriter w(out);
    (void)write_tool_use_haystack(w, use);
}

// Both tool-use forms go through write_tool_use_haystack, so the string built here and one written
// piecewise agree: a tool Read with input {"a": 1} gives Read {"a":1}.
std::string tool_haystack(const model::ContentBlock& block) {
    if (const auto* u = std::get_if<model::ToolUseBlock>(&block)) {
        std::string out;
        append_tool_use_haystack(*u, out);
        return out;
    }
    const auto* r = std::get_if<model::ToolResultBlock>(&block);
    RZ_ASSERT(r != nullptr, "tool_haystack is called only on tool blocks");
    return r->content;
}

}  // namespace rz::core::render
