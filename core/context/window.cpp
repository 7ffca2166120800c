// Building the turns of a window, finding the anchor, capture and the preview text.
#include "core/context/window.hpp"

#include <algorithm>
#include <unordered_map>
#include <variant>

#include "core/context/record.hpp"
#include "core/canonical_json/canonical_json.hpp"
#include "core/parse/raw_readers.hpp"
#include "core/render/text.hpp"
#include "core/support/assert.hpp"
#include "core/support/unicode.hpp"
#include "core/toolcall/result.hpp"

namespace rz::core::context {

namespace {

// Turns the events around an anchor into a window of turns, and a window into a document or a
// readable text. capture_context_windows lifts the turns of a session and hands them to
// find_anchor, which locates the turn holding the anchor's event and runs build_context_turn on it
// and its neighbours. Within a turn, tool-use blocks are paired by position with the turn's
// tool_uses, so both must keep the same order. An error, such as a tool input without a digest,
// travels up through RZ_TRY and ends the capture with no partial result. render_context_preview
// works apart from that path, on a window already built.
support::Result<std::string> digest_of(const model::ToolUseBlock& use) {
    auto digest = canonical_json::tool_digest(use.name, use.input);
    if (!digest.ok()) return support::Error::value("tool input has no digest: " + digest.error().message);
    return std::move(digest).value();
}

// Questions come from the tool input, selections and notes from the result. A call without a
// result, or whose result parses as another type, still yields a preview, with its questions
// alone.
AskUserQuestionPreview ask_preview(const model::ToolUseBlock& block, const activity::ActivityToolUse& use) {
    AskUserQuestionPreview preview;
    if (auto questions = parse::read_questions(block.input)) preview.questions = std::move(*questions);
    if (use.result && use.result->tool_use_result) {
        const toolcall::ToolResult typed = toolcall::parse_tool_result("AskUserQuestion", *use.result->tool_use_result);
        if (const auto* answers = std::get_if<toolcall::AskUserQuestionResult>(&typed)) {
            for (const auto& [question, answer] : answers->answers) preview.selections.insert_or_assign(question, answer);
            for (const auto& [question, annotation] : answers->annotations)
                if (annotation.notes) preview.notes.insert_or_assign(question, *annotation.notes);
        }
    }
    return preview;
}

}  // namespace

// Walks the events twice: first for the references, then for the previews and digests, which come
// out in event and block order. The single preview text is rendered separately from the whole
// turn.
support::Result<ContextTurn> build_context_turn(const activity::ActivityTurn& turn, const render::Budgets& budget) {
    ContextTurn out;
    out.role = turn.prompt.empty() ? ContextRole::assistant : ContextRole::user;
    // Events without metadata give no reference, so refs can be shorter than turn.events and must
    // not be indexed in step with it.
    for (const model::TranscriptEvent& event : turn.events)
        if (const model::EntryMeta* meta = model::meta_of(event))
            out.refs.push_back(ContextRef{meta->session_id, meta->uuid, std::nullopt});

    // Holds pointers into turn.tool_uses, not copies; they stay valid because turn is const here
    // and outlives the render call.
    std::vector<const toolcall::ToolCall*> calls;
    calls.reserve(turn.tool_uses.size());
    for (const activity::ActivityToolUse& use : turn.tool_uses) calls.push_back(&use.call);
    out.preview = render::render_turn_text(turn.prompt, turn.events, calls, budget, false);

    std::vector<TurnPreview> previews;
    if (!turn.prompt.empty()) previews.push_back(TextPreview{render::truncate_with_count(turn.prompt, budget.turn_chars)});
    // Counts tool-use blocks across the whole turn, not per event; resetting it for each assistant
    // entry would pair later blocks with the wrong use.
    std::size_t next_use = 0;
    for (const model::TranscriptEvent& event : turn.events) {
        if (const auto* attachment = std::get_if<model::AttachmentEntry>(&event)) {
            const auto* queued = std::get_if<model::QueuedCommand>(&attachment->detail);
            // A prompt a human queued while the turn ran arrives as an attachment, not as
            // turn.prompt; it becomes a text preview at its place among the events.
            if (queued && queued->command_mode == "prompt" && queued->origin == "human" && queued->prompt)
                previews.push_back(TextPreview{render::truncate_with_count(*queued->prompt, budget.turn_chars)});
            continue;
        }
        const auto* assistant = std::get_if<model::AssistantEntry>(&event);
        if (!assistant) continue;
        for (const model::ContentBlock& block : assistant->blocks) {
            if (const auto* text = std::get_if<model::TextBlock>(&block)) {
                // Trimming decides only whether the block is blank; the text that is kept is cut
                // from the untrimmed original.
                if (!support::trim(text->text, support::SpaceSet::python).empty())
                    previews.push_back(TextPreview{render::truncate_with_count(text->text, budget.turn_chars)});
                continue;
            }
            const auto* tool_use = std::get_if<model::ToolUseBlock>(&block);
            if (!tool_use) continue;
            RZ_ASSERT(next_use < turn.tool_uses.size(), "tool_uses aligns with tool-use blocks");
            const activity::ActivityToolUse& use = turn.tool_uses[next_use++];
            // Taken before the branch on the tool name, so AskUserQuestion calls also get an entry
            // in tool_digests although their preview is given no digest here.
            std::string digest = RZ_TRY(digest_of(*tool_use));
            out.tool_digests.push_back(digest);
            if (tool_use->name == "AskUserQuestion") {
                previews.push_back(ask_preview(*tool_use, use));
            } else {
                // The digest can be moved because tool_digests already received its own copy
                // above.
                previews.push_back(ToolCallPreview{tool_use->name, std::move(digest),
                                                   render::render_tool_call_text(use.call, budget)});
            }
        }
    }
    // Set even when the list is empty, which keeps a turn that has no previews distinct from one
    // read without them.
    out.previews = std::move(previews);
    return out;
}

support::Result<ContextWindow> find_anchor(const activity::ActivityLift& lift, std::string_view session_id,
                                           const ContextRef& anchor, std::uint64_t before, std::uint64_t after,
                                           std::int64_t preview_chars) {
    std::optional<std::size_t> found;
    for (const activity::ActivityTurn& turn : lift.turns) {
        for (const model::TranscriptEvent& event : turn.events) {
            const model::EntryMeta* meta = model::meta_of(event);
            if (meta && meta->uuid == anchor.event_uuid) {  // user, assistant, system, attachment
                // The index is later used as a subscript into lift.turns, so each turn's index has
                // to equal its position in that vector.
                found = turn.index;
                break;
            }
        }
        if (found) break;
    }
    if (!found)
        return support::Error::value("anchor " + anchor.event_uuid + " not found in session " + std::string(session_id));

    // A negative limit becomes a budget of 0 instead of wrapping to a huge unsigned number; the
    // window still records the caller's own value.
    const std::uint64_t chars = preview_chars < 0 ? 0 : static_cast<std::uint64_t>(preview_chars);
    const render::Budgets budget{chars, chars};
    const std::size_t f = *found;
    const std::size_t n = lift.turns.size();
    ContextWindow window;
    window.anchor = anchor;
    window.fidelity = ContextFidelity::full;
    window.preview_chars = preview_chars;
    window.has_preview_schema = true;
    // Comparing first keeps the unsigned subtraction from wrapping. With f = 5, before = 2 starts
    // at turn 3, while before = 9 starts at turn 0.
    const std::size_t first = before >= f ? 0 : f - before;
    for (std::size_t t = first; t < f; ++t) window.before.push_back(RZ_TRY(build_context_turn(lift.turns[t], budget)));
    window.trigger = RZ_TRY(build_context_turn(lift.turns[f], budget));
    // f + 1 + after may pass the 64-bit range: then every following turn is taken.
    const std::uint64_t following = n - f - 1;
    // With n = 7 and f = 5 one turn follows, so any after of 1 or more gives last = 7, and after =
    // 0 gives last = 6, an empty loop.
    const std::size_t last = f + 1 + static_cast<std::size_t>(std::min<std::uint64_t>(after, following));
    for (std::size_t t = f + 1; t < last; ++t) window.after.push_back(RZ_TRY(build_context_turn(lift.turns[t], budget)));
    return window;
}

support::Result<std::vector<std::string>> capture_context_windows(activity::Events events,
                                                                  std::span<const ContextRef> anchors,
                                                                  std::uint64_t before, std::uint64_t after,
                                                                  std::int64_t preview_chars) {
    std::unordered_map<std::string, activity::ActivityLift> lifts;
    std::vector<std::string> documents;
    documents.reserve(anchors.size());
    for (const ContextRef& anchor : anchors) {
        auto it = lifts.find(anchor.session_id);
        // Anchors sharing a session reuse one lift, since lifting goes over the events again; a
        // new session's lift is stored before its window is built.
        if (it == lifts.end()) it = lifts.emplace(anchor.session_id, activity::lift_turns(events, anchor.session_id)).first;
        const ContextWindow window = RZ_TRY(find_anchor(it->second, anchor.session_id, anchor, before, after, preview_chars));
        auto document = write_context_window(window, support::kU64Max);
        RZ_ASSERT(document.ok(), "unlimited context writer");
        documents.push_back(std::move(document).value());
    }
    return documents;
}

// Previews were already cut when the window was built; turn_chars cuts them again, turn by turn,
// so it limits each part and not the joined text.
std::string render_context_preview(const ContextWindow& window, std::uint64_t turn_chars) {
    std::vector<std::string> parts;
    if (window.fidelity == ContextFidelity::summary) parts.emplace_back("[summary fidelity \xE2\x80\x94 transcript unavailable]");
    auto add = [&](const ContextTurn& turn) {
        if (!turn.preview.empty()) parts.push_back(render::truncate_with_count(turn.preview, turn_chars));
    };
    for (const ContextTurn& turn : window.before) add(turn);
    if (window.trigger) add(*window.trigger);
    for (const ContextTurn& turn : window.after) add(turn);
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // The separator goes before every part but the first, so the text neither starts nor ends
        // with a blank line, and no parts give an empty string.
        if (i) out += "\n\n";
        out += parts[i];
    }
    return out;
}

}  // namespace rz::core::context
