// The text of one tool call and of a turn's lines: prompt, assistant text, calls with
// their answers, diffs and results, each cut to its budget of characters.
#include "core/render/tool_text.hpp"

#include <optional>
#include <unordered_map>

#include "core/render/json_tree.hpp"
#include "core/render/text.hpp"
#include "core/support/assert.hpp"
#include "core/support/unicode.hpp"
#include "core/toolcall/result.hpp"

namespace rz::core::render {

namespace {

// Builds the readable transcript of one turn by walking its events in order and collecting lines
// that are joined at the end. Tool calls come from a separate list that is consumed in step with
// the tool-use blocks, and each call is remembered by id so that a later result can name it and
// repeat its position. Call bodies are cut to the tool budget; prompts, assistant texts and
// results are cut to the turn budget. Lines are cut before prefixes are added, so prefixes and
// headers do not count against a budget.
std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

// Moves the strings out of `more`, leaving its elements unspecified. The two vectors must be
// different objects, because `out` grows during the loop.
void append_all(std::vector<std::string>& out, std::vector<std::string>&& more) {
    for (std::string& s : more) out.push_back(std::move(s));
}

// The `tool` limit applies to each piece of text, not to the whole body: an edit may spend it once
// on the old text and again on the new, and a multi-edit does so for each of its edits. File paths
// and tool names are not cut.
std::string render_call_body(const toolcall::ToolCall& call, std::size_t tool, support::ControlForm form) {
    return std::visit(
        [&](const auto& c) -> std::string {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, toolcall::BashCall>) {
                return truncate_with_count(c.command, tool, form);
            } else if constexpr (std::is_same_v<T, toolcall::EditCall>) {
                std::vector<std::string> lines{"Edit " + support::text_in_form(c.file_path, form)};
                append_all(lines, diff_lines(c.old, c.new_, tool, form));
                return join_lines(lines);
            } else if constexpr (std::is_same_v<T, toolcall::MultiEditCall>) {
                std::vector<std::string> lines{"MultiEdit " + support::text_in_form(c.file_path, form)};
                const std::size_t n = c.edits.size();
                for (std::size_t k = 0; k < n; ++k) {
                    lines.push_back("edit " + std::to_string(k + 1) + "/" + std::to_string(n));
                    append_all(lines, diff_lines(c.edits[k].old, c.edits[k].new_, tool, form));
                }
                return join_lines(lines);
            } else if constexpr (std::is_same_v<T, toolcall::WriteCall>) {
                return "Write " + support::text_in_form(c.file_path, form) + "\n" +
                       truncate_with_count(c.content, tool, form);
            } else {
                // Every remaining alternative of the call variant lands here, so a new call type
                // must offer `name` and `raw` or get its own branch above.
                return support::text_in_form(c.name, form) + "(" +
                       truncate_with_count(model::parsed_json_string(c.raw), tool, form) + ")";
            }
        },
        call);
}

// What a result needs to know about its call. `name` is a view into the tool-use block, so the
// events must outlive this record.
struct ToolUseSeen {
    std::string_view name;
    std::size_t i = 0;  // 0: not numbered
    std::size_t n = 0;
};

// The first element of `array` whose string member `key` equals `want`.
const value::Value* find_by_string_member(const value::Value* array, std::string_view key, std::string_view want) {
    // Accepting null lets callers pass the result of a failed lookup straight in.
    if (array == nullptr || !array->is_array()) return nullptr;
    for (const value::Value& item : array->as_array()) {
        const value::Value* m = item.find(key);
        if (m != nullptr && m->is_string() && m->as_string() == want) return &item;
    }
    return nullptr;
}

// Writes a question's answers from the structured result when it parses as one, else from the
// block's plain content. Each answer gives one line, followed by the chosen option's description,
// a preview and notes where these exist.
void answer_lines(const model::ToolResultBlock& block, const Budgets& budgets, std::vector<std::string>& out) {
    std::optional<toolcall::ToolResult> typed;
    if (block.tool_use_result) typed = toolcall::parse_tool_result("AskUserQuestion", *block.tool_use_result);
    // `result` points into `typed`, and the questions and options found below point into `result`,
    // so `typed` has to live until the function returns.
    const auto* result = typed ? std::get_if<toolcall::AskUserQuestionResult>(&*typed) : nullptr;
    if (result == nullptr) {
        out.push_back("user answered: " + truncate_with_count(block.content, budgets.tool_chars));
        return;
    }
    const value::Value* questions = result->raw.find("questions");
    for (const auto& [q, a] : result->answers) {
        // Questions are matched by their full text and options by a label equal to the whole
        // answer. An answer that equals no label leaves `option` null and simply gets no
        // description line.
        const value::Value* question = find_by_string_member(questions, "question", q);
        const value::Value* option =
            question != nullptr ? find_by_string_member(question->find("options"), "label", a) : nullptr;
        const toolcall::QuestionAnnotation* note = nullptr;
        for (const auto& [text, annotation] : result->annotations)
            if (text == q) {
                note = &annotation;
                break;
            }
        out.push_back("user answered: " + truncate_with_count(q, budgets.turn_chars) + " -> " +
                      truncate_with_count(a, budgets.turn_chars));
        const value::Value* description = option != nullptr ? option->find("description") : nullptr;
        if (description != nullptr && description->is_string())
            out.push_back("  option: " + truncate_with_count(description->as_string(), budgets.turn_chars));
        // The annotation's preview takes precedence over the option's, even when it is empty; the
        // option is consulted only if the annotation has none.
        std::optional<std::string_view> preview;
        if (note != nullptr && note->preview) preview = *note->preview;
        else if (option != nullptr) {
            const value::Value* p = option->find("preview");
            if (p != nullptr && p->is_string()) preview = p->as_string();
        }
        if (preview) out.push_back("  preview: " + truncate_with_count(*preview, budgets.tool_chars));
        if (note != nullptr && note->notes)
            out.push_back("  notes: " + truncate_with_count(*note->notes, budgets.turn_chars));
    }
}

// A label is returned only when the prompt is present, which is what allows the caller to
// dereference the prompt after checking the label alone. Mode "prompt" also needs one of the
// listed origins.
std::optional<std::string_view> notification_label(const model::QueuedCommand& q) {
    if (!q.prompt || !q.command_mode) return std::nullopt;
    if (*q.command_mode == "task-notification") return "notification";
    if (*q.command_mode == "prompt" && q.origin) {
        if (*q.origin == "human") return "user";
        if (*q.origin == "channel") return "channel";
        if (*q.origin == "peer") return "peer";
    }
    return std::nullopt;
}

}  // namespace

std::string render_tool_call_text(const toolcall::ToolCall& call, const Budgets& budgets, support::ControlForm form) {
    return render_call_body(call, budgets.tool_chars, form);
}

std::vector<std::string> prefix_lines(std::string_view prefix, std::string_view text) {
    std::vector<std::string> out;
    support::for_each_text_line(text, true, [&](std::string_view line) {
        std::string l(prefix);
        l += line;
        out.push_back(std::move(l));
    });
    // When no line was produced, the prefix stands alone without its trailing space, so "- "
    // becomes "-".
    if (out.empty()) out.emplace_back(support::trim_end(prefix, support::SpaceSet::python));
    return out;
}

// No line matching takes place: all old lines come first, then all new ones. Each side is cut
// before it is split, so with limit 5 the old text "abcdefgh" becomes "- abcde…(+3ch)".
std::vector<std::string> diff_lines(std::string_view old_text, std::string_view new_text, std::size_t limit,
                                    support::ControlForm form) {
    std::vector<std::string> out = prefix_lines("- ", truncate_with_count(old_text, limit, form));
    append_all(out, prefix_lines("+ ", truncate_with_count(new_text, limit, form)));
    return out;
}

// Content of white space alone leaves just the header. The trim serves only this test; other
// content keeps its outer white space.
std::vector<std::string> tool_result_lines(std::string_view header, std::string_view content, std::size_t limit) {
    std::vector<std::string> out{std::string(header)};
    if (!support::trim(content, support::SpaceSet::python).empty())
        append_all(out, prefix_lines("> ", truncate_with_count(content, limit)));
    return out;
}

// `calls` must hold one entry for each tool-use block in `events`, in the same order, because
// blocks and calls are paired by position and not by id.
std::string render_turn_text(std::string_view prompt, std::span<const model::TranscriptEvent* const> events,
                             std::span<const toolcall::ToolCall* const> calls, const Budgets& budgets,
                             bool tool_results) {
    std::vector<std::string> lines;
    if (!prompt.empty()) lines.push_back("user: " + truncate_with_count(prompt, budgets.turn_chars));
    // Keys are views of the ids inside the events, so nothing is copied. A repeated id overwrites
    // the earlier entry, and later results then refer to the newer call.
    std::unordered_map<std::string_view, ToolUseSeen> seen;
    std::size_t next_call = 0;
    for (const model::TranscriptEvent* event : events) {
        if (const auto* a = std::get_if<model::AssistantEntry>(event)) {
            std::size_t n = 0;
            for (const auto& b : a->blocks) n += std::holds_alternative<model::ToolUseBlock>(b);
            // Numbers exist to tie results to calls, so they appear only if results are shown and
            // the entry makes at least two calls.
            const bool numbered = n >= 2 && tool_results;
            std::size_t i = 0;
            for (const auto& b : a->blocks) {
                if (const auto* t = std::get_if<model::TextBlock>(&b)) {
                    if (!support::trim(t->text, support::SpaceSet::python).empty())
                        lines.push_back("assistant: " + truncate_with_count(t->text, budgets.turn_chars));
                } else if (const auto* u = std::get_if<model::ToolUseBlock>(&b)) {
                    RZ_ASSERT(next_call < calls.size(), "lifted tool call");
                    // Counts tool uses within this entry, while next_call runs on across the whole
                    // turn.
                    ++i;
                    std::string text = render_tool_call_text(*calls[next_call++], budgets);
                    if (numbered) text = "call " + std::to_string(i) + "/" + std::to_string(n) + ": " + text;
                    lines.push_back(std::move(text));
                    seen[u->id] = ToolUseSeen{u->name, numbered ? i : 0, numbered ? n : 0};
                }
            }
        } else if (const auto* user = std::get_if<model::UserEntry>(event)) {
            const auto* blocks = std::get_if<std::vector<model::ContentBlock>>(&user->content);
            if (blocks == nullptr) continue;
            for (const auto& b : *blocks) {
                const auto* r = std::get_if<model::ToolResultBlock>(&b);
                if (r == nullptr) continue;
                // A result is shown only if its call came earlier in these events; others are
                // skipped.
                const auto it = seen.find(r->tool_use_id);
                if (it == seen.end()) continue;
                const ToolUseSeen& use = it->second;
                // For the second of three calls this is " 2/3", giving a header such as "result
                // 2/3: " and the tool's name.
                const std::string position =
                    use.i != 0 ? " " + std::to_string(use.i) + "/" + std::to_string(use.n) : std::string();
                // Errors are tested first, so a failed question is reported as a failure and not
                // as an answer.
                if (r->is_error) {
                    if (tool_results)
                        append_all(lines, tool_result_lines("failed" + position + ": " + std::string(use.name),
                                                            r->content, budgets.turn_chars));
                } else if (use.name == "AskUserQuestion") {
                    // A user's answer is part of the conversation and is written even when tool
                    // results are turned off.
                    answer_lines(*r, budgets, lines);
                } else if (tool_results) {
                    append_all(lines, tool_result_lines("result" + position + ": " + std::string(use.name),
                                                        r->content, budgets.turn_chars));
                }
            }
        } else if (const auto* att = std::get_if<model::AttachmentEntry>(event)) {
            const auto* q = std::get_if<model::QueuedCommand>(&att->detail);
            if (q == nullptr) continue;
            if (const auto label = notification_label(*q))
                lines.push_back(std::string(*label) + ": " + truncate_with_count(*q->prompt, budgets.turn_chars));
        }
    }
    return join_lines(lines);
}

// Adapts a contiguous run of events to the pointer form. The pointers are needed only during the
// call, as the returned string owns its text.
std::string render_turn_text(std::string_view prompt, std::span<const model::TranscriptEvent> events,
                             std::span<const toolcall::ToolCall* const> calls, const Budgets& budgets,
                             bool tool_results) {
    std::vector<const model::TranscriptEvent*> refs;
    refs.reserve(events.size());
    for (const auto& e : events) refs.push_back(&e);
    return render_turn_text(prompt, refs, calls, budgets, tool_results);
}

std::string render_view_turn_text(const ViewTurn& turn, const Budgets& budgets, bool tool_results) {
    return render_turn_text(turn.prompt, turn.events, turn.calls, budgets, tool_results);
}

}  // namespace rz::core::render
