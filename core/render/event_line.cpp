// The compact text of each entry kind, cut to the line width after its control characters
// are escaped, and the tool names by use id that tool results are labelled with.
#include "core/render/event_line.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "core/model/entry_text.hpp"
#include "core/parse/driver.hpp"
#include "core/render/json_tree.hpp"
#include "core/render/text.hpp"
#include "core/model/python_repr.hpp"
#include "core/render/tool_text.hpp"
#include "core/support/assert.hpp"
#include "core/support/platform.hpp"
#include "core/support/unicode.hpp"
#include "core/toolcall/reader.hpp"

namespace rz::core::render {

namespace {

constexpr support::SpaceSet kSpace = support::SpaceSet::python;
using support::ControlForm;

// Empty pieces are dropped before the separator is added, so the result has no doubled, leading or
// trailing space from them: "[m]", "" and "x" give "[m] x".
std::string join_pieces(const std::vector<std::string>& pieces) {
    std::string out;
    for (const std::string& p : pieces) {
        if (p.empty()) continue;
        if (!out.empty()) out += ' ';
        out += p;
    }
    return out;
}

// Order in the list is order of preference, and a field that holds an empty string counts as
// missing. The view points into the chosen field, so it must not outlive the struct it came from.
std::string_view first_present(std::initializer_list<const std::optional<std::string>*> fields) {
    for (const auto* f : fields)
        if (*f && !(*f)->empty()) return **f;
    return {};
}

// Puts the entry's own text first and then one piece per tool result. The width limits the text
// inside each piece, not the line, so the labels and the number of results add to it.
std::string user_line(const model::UserEntry& e, const ToolNameMap& names, std::size_t width, ControlForm form) {
    // Declared before the view because user_entry_text may hand back a view into it.
    std::string scratch;
    const std::string_view base = model::user_entry_text(e, scratch);
    std::vector<std::string> pieces;
    // An entry without text would leave "[int] ", and the trim makes that "[int]". The trimmed
    // view looks into a temporary that lives until emplace_back has copied it.
    if (model::entry_is_interrupted(e))
        pieces.emplace_back(support::trim("[int] " + fit_line_width(base, width, form), kSpace));
    else
        pieces.push_back(fit_line_width(base, width, form));
    if (const auto* blocks = std::get_if<std::vector<model::ContentBlock>>(&e.content)) {
        for (const auto& b : *blocks) {
            const auto* r = std::get_if<model::ToolResultBlock>(&b);
            if (r == nullptr) continue;
            // A result whose call is not in the map is labelled "?", which happens when the map
            // was built from events that lack the call.
            const auto it = names.find(r->tool_use_id);
            std::string piece = "<-";
            support::append_in_form(piece, it == names.end() ? std::string_view("?") : it->second, form);
            if (r->is_error) piece += "[err]";
            // The count is taken from the stored content, before white space is collapsed or
            // anything is cut: "a  b" from the tool Read gives "<-Read (4ch) a b".
            piece += " (" + std::to_string(support::char_count(r->content)) + "ch) " + fit_line_width(r->content, width, form);
            // Empty content leaves a space after "(0ch)", which is cut here.
            pieces.emplace_back(support::trim_end(piece, kSpace));
        }
    }
    return join_pieces(pieces);
}

// Writes the model in brackets and then the blocks in their stored order. A block of a kind not
// tested below, such as a tool result, adds nothing.
std::string assistant_line(const model::AssistantEntry& e, std::size_t width, bool thinking, ControlForm form) {
    std::vector<std::string> pieces{"[" + support::text_in_form(e.model, form) + "]"};
    // Width 0 means no limit, which the tool budgets express as the largest size.
    const std::size_t budget = width == 0 ? SIZE_MAX : width;
    for (const auto& b : e.blocks) {
        if (const auto* t = std::get_if<model::TextBlock>(&b)) {
            // A blank block is skipped so that it does not show as an empty pair of quotes. The
            // quotes are added after the cut and are not counted in the width.
            if (!support::trim(t->text, kSpace).empty()) pieces.push_back("\"" + fit_line_width(t->text, width, form) + "\"");
        } else if (const auto* th = std::get_if<model::ThinkingBlock>(&b)) {
            // The length is shown even when the thinking text itself was not asked for.
            std::string piece = "th(" + std::to_string(support::char_count(th->thinking)) + "ch)";
            if (thinking) piece += " " + fit_line_width(th->thinking, width, form);
            pieces.push_back(std::move(piece));
        } else if (const auto* u = std::get_if<model::ToolUseBlock>(&b)) {
            const toolcall::ToolCall call = toolcall::parse_tool_call(u->name, u->input);
            // The budgets and the form have already gone to render_tool_call_text, so width 0 and
            // the default raw form leave this call only the collapsing of white space, which keeps
            // a tool text with line breaks on one line.
            pieces.push_back(fit_line_width(render_tool_call_text(call, Budgets{budget, budget}, form), 0));
        } else if (const auto* f = std::get_if<model::FallbackBlock>(&b)) {
            pieces.push_back("fallback " + support::text_in_form(f->from_model, form) + "->" +
                             support::text_in_form(f->to_model, form));
        } else if (const auto* o = std::get_if<model::OtherBlock>(&b)) {
            pieces.push_back(support::text_in_form(o->ty, form));
        }
    }
    return join_pieces(pieces);
}

// An unknown home directory becomes the empty string, which shorten_home_path takes as "shorten
// nothing".
std::string home_directory() { return support::home_directory().value_or(std::string()); }

}  // namespace

// Keys and values are views into the events, so these must stay alive and unchanged while the map
// is used.
ToolNameMap tool_name_map(std::span<const model::TranscriptEvent> events) {
    ToolNameMap names;
    auto add_uses = [&](const std::vector<model::ContentBlock>& blocks) {
        // Assignment through the index replaces the name of a repeated id but keeps the first key,
        // so such an entry views the earlier block's id and the later block's name.
        for (const auto& b : blocks)
            if (const auto* u = std::get_if<model::ToolUseBlock>(&b)) names[u->id] = u->name;
    };
    for (const auto& event : events) {
        if (const auto* a = std::get_if<model::AssistantEntry>(&event)) {
            add_uses(a->blocks);
        } else if (const auto* u = std::get_if<model::UserEntry>(&event)) {
            if (const auto* blocks = std::get_if<std::vector<model::ContentBlock>>(&u->content)) add_uses(*blocks);
        }
    }
    return names;
}

// The tags have at most five characters, the width that render_event_line pads its tag column to;
// a longer one would shift the columns after it.
std::string_view kind_tag(std::string_view kind) {
    if (kind == "user") return "user";
    if (kind == "assistant") return "asst";
    if (kind == "system") return "sys";
    if (kind == "mode") return "mode";
    if (kind == "other") return "other";
    if (kind == "attachment") return "att";
    RZ_ASSERT(false, "event_kind yields one of the six tags");
    return {};
}

std::string fit_line_width(std::string_view text, std::size_t width, ControlForm form) {
    // Collapsing comes before escaping so that line breaks and tabs turn into spaces instead of
    // being shown as escapes.
    std::string out = collapse_white_space(text);
    // Escaped before it is measured, so that the cut counts what a terminal shows.
    if (form == ControlForm::visible && !support::is_visible_text(out)) out = support::visible_text(out);
    // Width 0 has to leave here, since width - 1 below would wrap around to the largest size. A
    // text of exactly `width` characters is kept whole.
    if (width == 0 || support::char_count(out) <= width) return out;
    // One character is given up for the ellipsis: "hello world" at width 5 becomes "hell…".
    std::string cut(truncate_chars(out, width - 1));
    cut += "\u2026";
    return cut;
}

// Returns the text whole and unescaped, because event_haystack searches it as it is;
// render_compact_line does the cutting and escaping.
std::string attachment_summary(const model::AttachmentDetail& detail) {
    return std::visit(
        [](const auto& d) -> std::string {
            using T = std::decay_t<decltype(d)>;
            if constexpr (std::is_same_v<T, model::HookSuccess>) {
                return std::string(first_present({&d.content, &d.stdout_text, &d.command}));
            } else if constexpr (std::is_same_v<T, model::HookBlockingError>) {
                return d.blocking_error && model::json_truthy(*d.blocking_error) ? model::parsed_json_string(*d.blocking_error)
                                                                          : std::string();
            } else if constexpr (std::is_same_v<T, model::HookNonBlockingError>) {
                return std::string(first_present({&d.stderr_text, &d.stdout_text, &d.command}));
            } else if constexpr (std::is_same_v<T, model::HookCancelled>) {
                return d.command.value_or("");
            } else if constexpr (std::is_same_v<T, model::HookAdditionalContext>) {
                std::string out;
                // The separator goes by index, not by content, so an empty item still leaves its
                // space: "a", "" and "b" give two spaces in a row. The display collapses them, the
                // haystack keeps them.
                for (std::size_t i = 0; i < d.content.size(); ++i) {
                    if (i) out += ' ';
                    out += d.content[i];
                }
                return out;
            } else if constexpr (std::is_same_v<T, model::AsyncHookResponse>) {
                return std::string(first_present({&d.stdout_text, &d.stderr_text}));
            } else if constexpr (std::is_same_v<T, model::QueuedCommand>) {
                return d.prompt.value_or("");
            } else if constexpr (std::is_same_v<T, model::DeferredToolsDelta>) {
                // Three added and one removed name give "+3 −1". The minus is U+2212, not the
                // ASCII hyphen, so a search for this text has to use the same character.
                return "+" + std::to_string(d.added_names.size()) + " \u2212" + std::to_string(d.removed_names.size());
            } else {
                // Takes each alternative not named above, so a new one must either have a `raw`
                // member or get its own branch to compile.
                return model::parsed_json_string(d.raw);
            }
        },
        detail);
}

std::string render_compact_line(const model::TranscriptEvent& event, const ToolNameMap& names, std::size_t width,
                                bool thinking, ControlForm form) {
    const auto shown = [form](std::string_view text) { return support::text_in_form(text, form); };
    return std::visit(
        [&](const auto& e) -> std::string {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, model::UserEntry>) {
                return user_line(e, names, width, form);
            } else if constexpr (std::is_same_v<T, model::AssistantEntry>) {
                return assistant_line(e, width, thinking, form);
            } else if constexpr (std::is_same_v<T, model::SystemEntry>) {
                // Without content the colon is left out as well. The width covers the content
                // only, not the subtype before it.
                if (e.content && !e.content->empty())
                    return shown(e.subtype) + ": " + fit_line_width(*e.content, width, form);
                return shown(e.subtype);
            } else if constexpr (std::is_same_v<T, model::ModeEntry>) {
                return std::string(e.channel == model::ModeChannel::mode ? "mode" : "permission-mode") + "=" +
                       shown(e.value);
            } else if constexpr (std::is_same_v<T, model::OtherEntry>) {
                return shown(e.ty);
            } else {
                // The trim removes the joining space when the summary or the type is empty.
                return std::string(support::trim(
                    shown(e.attachment_type) + " " + fit_line_width(attachment_summary(e.detail), width, form),
                    kSpace));
            }
        },
        event);
}

// Builds fixed columns ahead of the compact text: position 42 of an assistant entry at 09:05:07
// starts "   42 asst  09:05:07 ".
std::string render_event_line(std::size_t position, const model::TranscriptEvent& event, const ToolNameMap& names,
                              std::size_t width, bool thinking, bool uuids, ControlForm form) {
    const model::EntryMeta* meta = model::meta_of(event);
    std::string tag(kind_tag(model::event_kind_name(model::kind_of(event))));
    if (meta != nullptr && meta->is_sidechain) tag += '*';
    std::string pos = std::to_string(position);
    std::string line;
    // The test keeps the unsigned subtraction from wrapping around; a position of six or more
    // digits simply widens the line.
    if (pos.size() < 5) line.append(5 - pos.size(), ' ');
    line += pos;
    line += ' ';
    line += tag;
    if (tag.size() < 5) line.append(5 - tag.size(), ' ');
    line += ' ';
    // Eight spaces match the length of "hh:mm:ss", so events without metadata stay aligned.
    line += meta != nullptr ? clock_text(meta->timestamp) : std::string(8, ' ');
    line += ' ';
    line += render_compact_line(event, names, width, thinking, form);
    // Trimming the end leaves a prefix of the line, so its size is enough to shorten in place.
    // This comes before the uuid, which would otherwise follow a run of blanks when the text is
    // empty.
    line.resize(support::trim_end(line, kSpace).size());
    if (uuids && meta != nullptr) {
        line += ' ';
        support::append_in_form(line, meta->uuid, form);
    }
    return line;
}

std::string shorten_home_path(std::string_view path) {
    const std::string home = home_directory();
    // The length test comes first because the last one reads the character just after the home
    // prefix. That character must be a slash: with home "/home/u", "/home/u/src" becomes "~/src",
    // while "/home/u2/src" and "/home/u" itself stay as they are.
    if (home.empty() || path.size() <= home.size() || path.substr(0, home.size()) != home || path[home.size()] != '/')
        return std::string(path);
    return "~/" + std::string(path.substr(home.size() + 1));
}

}  // namespace rz::core::render
