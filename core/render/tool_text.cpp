// Tool-call text, line helpers and the turn text.
#include "core/render/tool_text.hpp"

#include <optional>
#include <unordered_map>
#include <variant>

#include "core/render/text.hpp"
#include "core/support/assert.hpp"
#include "core/support/unicode.hpp"
#include "core/toolcall/lowering.hpp"
#include "core/toolcall/result.hpp"
#include "core/value/value.hpp"

namespace rz::core::render {

namespace {

void append_lines(std::vector<std::string>& out, std::vector<std::string>&& more) {
    for (std::string& line : more) out.push_back(std::move(line));
}

std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out.push_back('\n');
        out += lines[i];
    }
    return out;
}

bool is_blank(std::string_view text) { return support::trim(text, support::SpaceSet::python).empty(); }

std::string call_with_input(const toolcall::ToolCall& call, std::uint64_t limit) {
    const toolcall::CallBase& base = toolcall::tool_call_base(call);
    std::string input;
    value::append_compact_json(base.raw, input, true);
    return base.name + "(" + truncate_with_count(input, limit) + ")";
}

}  // namespace

std::vector<std::string> prefix_lines(std::string_view prefix, std::string_view text) {
    std::vector<std::string> lines;
    for_each_text_line(text, true, [&](std::string_view line) {
        std::string out(prefix);
        out.append(line);
        lines.push_back(std::move(out));
    });
    if (text.empty())
        lines.push_back(std::string(support::trim_end(prefix, support::SpaceSet::python)));
    return lines;
}

std::vector<std::string> diff_lines(std::string_view old, std::string_view new_, std::uint64_t limit) {
    std::vector<std::string> lines = prefix_lines("- ", truncate_with_count(old, limit));
    append_lines(lines, prefix_lines("+ ", truncate_with_count(new_, limit)));
    return lines;
}

std::vector<std::string> tool_result_lines(std::string_view header, std::string_view content, std::uint64_t limit) {
    std::vector<std::string> lines{std::string(header)};
    if (!is_blank(content)) append_lines(lines, prefix_lines("> ", truncate_with_count(content, limit)));
    return lines;
}

std::string render_tool_call_text(const toolcall::ToolCall& call, const Budgets& budgets) {
    const std::uint64_t limit = budgets.tool_chars;
    if (const auto* bash = std::get_if<toolcall::BashCall>(&call)) return truncate_with_count(bash->command, limit);
    if (const auto* edit = std::get_if<toolcall::EditCall>(&call)) {
        std::vector<std::string> lines{"Edit " + edit->file_path};
        append_lines(lines, diff_lines(edit->old, edit->new_, limit));
        return join_lines(lines);
    }
    if (const auto* multi = std::get_if<toolcall::MultiEditCall>(&call)) {
        std::vector<std::string> lines{"MultiEdit " + multi->file_path};
        const std::size_t n = multi->edits.size();
        for (std::size_t k = 0; k < n; ++k) {
            lines.push_back("edit " + std::to_string(k + 1) + "/" + std::to_string(n));
            append_lines(lines, diff_lines(multi->edits[k].old, multi->edits[k].new_, limit));
        }
        return join_lines(lines);
    }
    if (const auto* write = std::get_if<toolcall::WriteCall>(&call))
        return "Write " + write->file_path + "\n" + truncate_with_count(write->content, limit);
    return call_with_input(call, limit);
}

namespace {

struct UseEntry {
    std::string_view name;
    std::optional<std::pair<std::size_t, std::size_t>> position;  // (i, n) when numbered
};

const value::Value* member_of(const value::Value* object, std::string_view key) {
    return object && object->is_object() ? object->find(key) : nullptr;
}

// The option of the payload's questions whose label is the answer, if any.
const value::Value* answered_option(const value::Value& payload, std::string_view question, std::string_view answer) {
    const value::Value* questions = member_of(&payload, "questions");
    if (!questions || !questions->is_array()) return nullptr;
    for (const value::Value& q : questions->as_array()) {
        const value::Value* text = member_of(&q, "question");
        if (!text || !text->is_string() || text->as_string() != question) continue;
        const value::Value* options = member_of(&q, "options");
        if (!options || !options->is_array()) return nullptr;
        for (const value::Value& option : options->as_array()) {
            const value::Value* label = member_of(&option, "label");
            if (label && label->is_string() && label->as_string() == answer) return &option;
        }
        return nullptr;
    }
    return nullptr;
}

void append_answer_lines(const model::ToolResultBlock& block, const Budgets& budgets, std::vector<std::string>& lines) {
    std::optional<toolcall::ToolResult> typed;
    if (block.tool_use_result) typed = toolcall::parse_tool_result("AskUserQuestion", *block.tool_use_result);
    const auto* answers = typed ? std::get_if<toolcall::AskUserQuestionResult>(&*typed) : nullptr;
    if (!answers) {
        lines.push_back("user answered: " + truncate_with_count(block.content, budgets.tool_chars));
        return;
    }
    for (const auto& [question, answer] : answers->answers) {
        const value::Value* option = answered_option(answers->raw, question, answer);
        const toolcall::QuestionAnnotation* annotation = nullptr;
        for (const auto& [q, a] : answers->annotations)
            if (q == question) {
                annotation = &a;
                break;
            }
        lines.push_back("user answered: " + truncate_with_count(question, budgets.turn_chars) + " -> " +
                        truncate_with_count(answer, budgets.turn_chars));
        const value::Value* description = member_of(option, "description");
        if (description && description->is_string())
            lines.push_back("  option: " + truncate_with_count(description->as_string(), budgets.turn_chars));
        std::optional<std::string_view> preview;
        if (annotation && annotation->preview) preview = *annotation->preview;
        else if (const value::Value* p = member_of(option, "preview"); p && p->is_string()) preview = p->as_string();
        if (preview) lines.push_back("  preview: " + truncate_with_count(*preview, budgets.tool_chars));
        if (annotation && annotation->notes)
            lines.push_back("  notes: " + truncate_with_count(*annotation->notes, budgets.turn_chars));
    }
}

std::string position_text(const UseEntry& entry) {
    if (!entry.position) return {};
    return " " + std::to_string(entry.position->first) + "/" + std::to_string(entry.position->second);
}

std::optional<std::string_view> queued_label(const model::QueuedCommand& queued) {
    if (!queued.prompt || !queued.command_mode) return std::nullopt;
    if (*queued.command_mode == "task-notification") return "notification";
    if (*queued.command_mode == "prompt" && queued.origin) {
        if (*queued.origin == "human") return "user";
        if (*queued.origin == "channel") return "channel";
        if (*queued.origin == "peer") return "peer";
    }
    return std::nullopt;
}

}  // namespace

std::string render_turn_text(std::string_view prompt, std::span<const model::TranscriptEvent> events,
                             std::span<const toolcall::ToolCall* const> calls, const Budgets& budgets,
                             bool tool_results) {
    std::vector<std::string> lines;
    if (!prompt.empty()) lines.push_back("user: " + truncate_with_count(prompt, budgets.turn_chars));
    std::unordered_map<std::string_view, UseEntry> uses;
    std::size_t next_call = 0;
    for (const model::TranscriptEvent& event : events) {
        if (const auto* assistant = std::get_if<model::AssistantEntry>(&event)) {
            std::size_t n = 0;
            for (const auto& block : assistant->blocks) n += std::holds_alternative<model::ToolUseBlock>(block);
            const bool numbered = n >= 2 && tool_results;
            std::size_t i = 0;
            for (const auto& block : assistant->blocks) {
                if (const auto* text = std::get_if<model::TextBlock>(&block)) {
                    if (!is_blank(text->text))
                        lines.push_back("assistant: " + truncate_with_count(text->text, budgets.turn_chars));
                } else if (const auto* use = std::get_if<model::ToolUseBlock>(&block)) {
                    RZ_ASSERT(next_call < calls.size(), "lifted tool call");
                    const std::string text = render_tool_call_text(*calls[next_call++], budgets);
                    ++i;
                    UseEntry entry{use->name, std::nullopt};
                    if (numbered) {
                        entry.position = std::pair(i, n);
                        lines.push_back("call " + std::to_string(i) + "/" + std::to_string(n) + ": " + text);
                    } else {
                        lines.push_back(text);
                    }
                    uses.insert_or_assign(std::string_view(use->id), entry);
                }
            }
        } else if (const auto* user = std::get_if<model::UserEntry>(&event)) {
            const auto* blocks = std::get_if<std::vector<model::ContentBlock>>(&user->content);
            if (!blocks) continue;
            for (const auto& block : *blocks) {
                const auto* result = std::get_if<model::ToolResultBlock>(&block);
                if (!result) continue;
                auto it = uses.find(result->tool_use_id);
                if (it == uses.end()) continue;
                const UseEntry& entry = it->second;
                if (result->is_error) {
                    if (tool_results)
                        append_lines(lines, tool_result_lines("failed" + position_text(entry) + ": " +
                                                                  std::string(entry.name),
                                                              result->content, budgets.turn_chars));
                } else if (entry.name == "AskUserQuestion") {
                    append_answer_lines(*result, budgets, lines);
                } else if (tool_results) {
                    append_lines(lines, tool_result_lines("result" + position_text(entry) + ": " +
                                                              std::string(entry.name),
                                                          result->content, budgets.turn_chars));
                }
            }
        } else if (const auto* attachment = std::get_if<model::AttachmentEntry>(&event)) {
            const auto* queued = std::get_if<model::QueuedCommand>(&attachment->detail);
            if (!queued) continue;
            if (auto label = queued_label(*queued))
                lines.push_back(std::string(*label) + ": " + truncate_with_count(*queued->prompt, budgets.turn_chars));
        }
    }
    return join_lines(lines);
}

}  // namespace rz::core::render
