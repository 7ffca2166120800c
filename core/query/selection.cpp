// Every call-selection filter keeps the order of its input; the terminal operations look
// only at the effective calls. Turn-selection narrowing works on flattened positions and
// re-expresses what it keeps as windows over the same turns.
#include "core/query/selection.hpp"

#include <algorithm>
#include <unordered_map>

#include "core/model/entry_text.hpp"
#include "core/shell/analysis.hpp"
#include "core/shell/parser.hpp"
#include "core/query/glob.hpp"
#include "core/render/json_tree.hpp"
#include "core/model/python_repr.hpp"
#include "core/support/assert.hpp"
#include "core/support/unicode.hpp"
#include "core/toolcall/lowering.hpp"
#include "core/toolcall/names.hpp"

namespace rz::core::query {

namespace {

using Calls = std::vector<const activity::ActivityToolUse*>;
using EventKey = const void*;

// The single error for a call whose event cannot be found by its key.
support::Error no_entry() { return support::Error::value(std::string(kNoEntryForKey)); }

// A call with no result is not failed, so the effective calls include it.
bool is_failed(const activity::ActivityToolUse& c) { return c.result != nullptr && c.result->is_error; }

bool is_effective(const CallSelection& s, const activity::ActivityToolUse& c) { return s.include_errors || !is_failed(c); }

// Carries include_errors over unchanged and does not drop failed calls itself. Whether they count
// is decided later, by the operation that reads the selection.
template <class Keep>
CallSelection filtered(const CallSelection& s, Keep&& keep) {
    CallSelection out{{}, s.include_errors};
    for (const activity::ActivityToolUse* c : s.calls)
        if (keep(*c)) out.calls.push_back(c);
    return out;
}

// The identity of an envelope event; nullptr for mode and other events.
EventKey event_key(const model::TranscriptEvent& e) {
    // The key is the address of the uuid's characters, not their text, so comparing and hashing
    // cost no string work.
    const model::EntryMeta* meta = model::meta_of(e);
    return meta != nullptr ? static_cast<EventKey>(meta->uuid.data()) : nullptr;
}
// Finds an event only when event_uuid points at the very characters the event's own uuid holds; an
// equal uuid stored elsewhere gives another key and ends in no_entry().
EventKey use_key(const activity::ActivityToolUse& use) { return use.event_uuid.data(); }

// Event identity to its last position in the selection.
std::unordered_map<EventKey, std::size_t> event_position_index(const TurnSelection& s) {
    std::unordered_map<EventKey, std::size_t> index;
    std::size_t pos = 0;
    for (const TurnWindow& w : s.windows)
        for (const auto& e : w.events()) {
            // A later event with the same key overwrites the earlier position. Events without a
            // key are not indexed but still advance `pos`, so positions agree with those that
            // narrowed() hands to its test.
            if (EventKey k = event_key(e)) index[k] = pos;
            ++pos;
        }
    return index;
}

// Keeps the positions p for which keep(p) holds; windows keep their order, empty ones go.
template <class Keep>
TurnSelection narrowed(const TurnSelection& s, Keep&& keep) {
    // Turns each run of kept events into a window of its own. For a window [2, 7) at offset 0,
    // dropping position 2 (event 4 of the turn) gives [2, 4) and [5, 7), both on the same turn.
    TurnSelection out;
    std::size_t offset = 0;
    for (const TurnWindow& w : s.windows) {
        std::size_t run_start = 0;
        bool in_run = false;
        for (std::size_t i = w.start; i < w.end; ++i) {
            // Called once per event in ascending order, with the position counted across the
            // windows and not within the turn.
            const bool k = keep(offset + (i - w.start));
            if (k && !in_run) {
                run_start = i;
                in_run = true;
            } else if (!k && in_run) {
                out.windows.push_back(TurnWindow{w.turn, run_start, i});
                in_run = false;
            }
        }
        // A run still open at the end of the window is closed here, so runs never cross from one
        // turn window into the next.
        if (in_run) out.windows.push_back(TurnWindow{w.turn, run_start, w.end});
        // Advances by the full length of the input window, kept or not; otherwise the positions of
        // later windows would shift.
        offset += w.end - w.start;
    }
    return out;
}

// The largest position of an event holding a call that passes `test`, errors included.
template <class Test>
support::Result<std::optional<std::size_t>> last_call_position(const TurnSelection& s, Test&& test) {
    // Reads calls.calls directly, without the effective-call test, which is how failed calls come
    // to be included.
    const CallSelection calls = RZ_TRY(calls_of_turns(s));
    std::optional<std::unordered_map<EventKey, std::size_t>> index;
    std::optional<std::size_t> best;
    for (const activity::ActivityToolUse* c : calls.calls) {
        if (!test(*c)) continue;
        // The index is built at the first call that passes, so a search without a hit does not pay
        // for it.
        if (!index) index = event_position_index(s);
        const auto it = index->find(use_key(*c));
        // A passing call whose event is not in the selection is an error, not a miss; a caller
        // could not otherwise tell it from "no such call".
        if (it == index->end()) return no_entry();
        // Takes the largest position, so the result does not depend on calls being listed in event
        // order.
        best = best ? std::max(*best, it->second) : it->second;
    }
    return best;
}

// An empty needle is found in any text.
bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

bool condition_holds(const InputCondition& condition, const value::Value& member) {
    if (const auto* p = std::get_if<InputPattern>(&condition.test)) {
        std::string scratch;
        std::string_view text;
        // A string is matched as it is, without a copy or quotes. Other values are first written
        // as text, by the pattern's own display function when it has one.
        if (member.is_string()) text = member.as_string();
        else {
            scratch = p->display != nullptr ? p->display(member) : model::value_display_text(member);
            // `text` views `scratch`, which is declared outside the branch so that it lives until
            // the match below.
            text = scratch;
        }
        // A match that ends in an engine error counts as not holding.
        auto r = p->regex.is_match(text);
        return r.ok() && *r;
    }
    if (const auto* e = std::get_if<InputEquals>(&condition.test)) return member == e->value;
    const auto& pred = std::get<InputPredicate>(condition.test);
    // A predicate without a function set holds for nothing.
    return pred.test && pred.test(member);
}

}  // namespace

// ---- selections ----

std::size_t TurnSelection::size() const {
    std::size_t n = 0;
    for (const TurnWindow& w : windows) n += w.end - w.start;
    return n;
}

TurnSelection::operator bool() const {
    // Differs from testing `windows` for emptiness: a selection of nothing but empty windows is
    // false.
    return std::any_of(windows.begin(), windows.end(), [](const TurnWindow& w) { return w.end > w.start; });
}

TurnWindow whole_turn(const activity::ActivityTurn& turn) { return TurnWindow{&turn, 0, turn.events.size()}; }

support::Result<TurnWindow> make_window(const activity::ActivityTurn& turn, std::size_t start, std::size_t end) {
    // An empty window (start equal to end) is allowed, also at the very end of the turn. Testing
    // start against end first means the second test bounds both.
    if (start > end || end > turn.events.size()) return support::Error::value("turn window lies inside its turn");
    return TurnWindow{&turn, start, end};
}

TurnSelection whole_turns(std::span<const activity::ActivityTurn> turns) {
    TurnSelection out;
    out.windows.reserve(turns.size());
    // Turns without events get a window too, so there is one per turn in the same order. The
    // windows point into `turns`, which must outlive them.
    for (const activity::ActivityTurn& t : turns) out.windows.push_back(whole_turn(t));
    return out;
}

// ---- call selections ----

std::vector<const activity::ActivityToolUse*> select_calls_without_errors(const CallSelection& s) {
    // With include_errors set the failed calls count as effective, and the list is returned as it
    // stands.
    if (s.include_errors) return s.calls;
    Calls out;
    for (const activity::ActivityToolUse* c : s.calls)
        if (!is_failed(*c)) out.push_back(c);
    return out;
}

CallSelection select_calls_with_errors(const CallSelection& s) {
    CallSelection out = filtered(s, [](const activity::ActivityToolUse& c) { return is_failed(c); });
    // Without this the later operations would skip exactly the calls chosen here: of three calls
    // with one failed, count_selected_calls would give 0 instead of 1.
    out.include_errors = true;
    return out;
}

CallSelection select_calls_named(const CallSelection& s, std::string_view tool_spec) {
    return filtered(s, [&](const activity::ActivityToolUse& c) {
        return toolcall::match_tool_name(toolcall::tool_call_name(c.call), tool_spec);
    });
}

CallSelection select_calls_under_dirs(const CallSelection& s, std::span<const std::string> names) {
    return filtered(s, [&](const activity::ActivityToolUse& c) {
        // One path under one of the names is enough; a call that names no files is dropped.
        for (std::string_view file : toolcall::call_file_paths(c.call))
            if (path_under_any(file, names)) return true;
        return false;
    });
}

CallSelection select_calls_in_turns(const CallSelection& s, std::span<const std::size_t> turn_indices) {
    return filtered(s, [&](const activity::ActivityToolUse& c) {
        // Compares with the turn index stored in the call, not with a place in the selection.
        return std::find(turn_indices.begin(), turn_indices.end(), c.turn_index) != turn_indices.end();
    });
}

CallSelection select_calls_touching_glob(const CallSelection& s, std::span<const std::string> globs) {
    // Compiled once before the filter runs, not once for each call and path. An empty list of
    // globs keeps no call.
    const std::vector<CompiledGlob> compiled = compile_globs(globs);
    return filtered(s, [&](const activity::ActivityToolUse& c) {
        for (std::string_view file : toolcall::call_file_paths(c.call))
            for (const CompiledGlob& g : compiled)
                if (path_matches_glob(file, g)) return true;
        return false;
    });
}

std::size_t count_selected_calls(const CallSelection& s) {
    return static_cast<std::size_t>(
        std::count_if(s.calls.begin(), s.calls.end(), [&](const activity::ActivityToolUse* c) { return is_effective(s, *c); }));
}

const activity::ActivityToolUse* first_selected_call(const CallSelection& s) {
    for (const activity::ActivityToolUse* c : s.calls)
        if (is_effective(s, *c)) return c;
    return nullptr;
}

const activity::ActivityToolUse* last_selected_call(const CallSelection& s) {
    // Walks from the back, so trailing failed calls are passed over until an effective one is met.
    for (auto it = s.calls.rbegin(); it != s.calls.rend(); ++it)
        if (is_effective(s, **it)) return *it;
    return nullptr;
}

std::vector<std::string> collect_edit_paths(const CallSelection& s) {
    std::vector<std::string> out;
    // One call may lower to several edits, and each adds its path. Repeated paths stay, in call
    // order.
    for (const activity::ActivityToolUse* c : select_calls_without_errors(s))
        for (const toolcall::FileEdit& edit : toolcall::lower_call_edits(c->call)) out.emplace_back(edit.file_path);
    return out;
}

std::vector<std::string> collect_target_paths(const CallSelection& s) {
    std::vector<std::string> out;
    for (const activity::ActivityToolUse* c : select_calls_without_errors(s))
        for (std::string_view file : toolcall::call_file_paths(c->call)) out.emplace_back(file);
    return out;
}

CallSelection select_calls_with_input(const CallSelection& s, std::span<const InputCondition> conditions) {
    return filtered(s, [&](const activity::ActivityToolUse& c) {
        const value::Value& input = toolcall::tool_call_raw(c.call);
        // The conditions are joined by "and": a missing member fails its condition, and an empty
        // list keeps every call.
        for (const InputCondition& condition : conditions) {
            const value::Value* member = input.find(condition.member);  // nullptr for a non-object
            if (member == nullptr || !condition_holds(condition, *member)) return false;
        }
        return true;
    });
}

// ---- turn selections ----

support::Result<std::vector<const activity::ActivityToolUse*>> calls_of_turn(const TurnWindow& w) {
    RZ_ASSERT(w.start <= w.end && w.end <= w.turn->events.size(), "a turn window lies inside its turn");
    Calls out;
    const activity::ActivityTurn& turn = *w.turn;
    // A whole window needs no lookup, so it returns the turn's calls even where a call's event
    // could not be found by key. Only partial windows can fail below.
    if (w.start == 0 && w.end == turn.events.size()) {
        out.reserve(turn.tool_uses.size());
        for (const activity::ActivityToolUse& u : turn.tool_uses) out.push_back(&u);
        return out;
    }
    // Indexes all events of the turn, not just those in the window. That tells a call outside the
    // window, which is skipped, from one whose event is unknown, which is an error.
    std::unordered_map<EventKey, std::size_t> index;
    for (std::size_t i = 0; i < turn.events.size(); ++i)
        if (EventKey k = event_key(turn.events[i])) index[k] = i;
    for (const activity::ActivityToolUse& u : turn.tool_uses) {
        const auto it = index.find(use_key(u));
        if (it == index.end()) return no_entry();
        // For the window [2, 5), a call made by event 2 is kept and one made by event 5 is not.
        if (it->second >= w.start && it->second < w.end) out.push_back(&u);
    }
    return out;
}

support::Result<CallSelection> calls_of_turns(const TurnSelection& s) {
    CallSelection out;
    for (const TurnWindow& w : s.windows) {
        // One window that fails makes the whole result an error; no partial list is returned.
        Calls calls = RZ_TRY(calls_of_turn(w));
        out.calls.insert(out.calls.end(), calls.begin(), calls.end());
    }
    return out;
}

std::vector<const model::TranscriptEvent*> events_of_turns(const TurnSelection& s) {
    std::vector<const model::TranscriptEvent*> out;
    // Sized in advance from the same windows that the loop walks. The pointers lead into the
    // turns, which must outlive the result.
    out.reserve(s.size());
    for (const TurnWindow& w : s.windows)
        for (const auto& e : w.events()) out.push_back(&e);
    return out;
}

TurnSelection last_events_of_turns(const TurnSelection& s, std::size_t n) {
    const std::size_t total = s.size();
    // Guards the unsigned subtraction, which would wrap if n exceeded the total. With 10 events
    // and n = 3, `from` is 7 and positions 7 to 9 stay.
    const std::size_t from = n >= total ? 0 : total - n;
    if (n == 0) return TurnSelection{};
    return narrowed(s, [&](std::size_t p) { return p >= from; });
}

TurnSelection last_turn_of(const TurnSelection& s) {
    if (s.windows.empty()) return TurnSelection{};
    // Takes the last window as it is, even if it covers part of a turn or no events.
    return TurnSelection{{s.windows.back()}};
}

TurnSelection events_before_last_message(const TurnSelection& s) {
    std::optional<std::size_t> last;
    std::size_t pos = 0;
    for (const TurnWindow& w : s.windows)
        for (const auto& e : w.events()) {
            const auto kind = model::kind_of(e);
            if (kind == model::EventKind::user || kind == model::EventKind::assistant) last = pos;
            ++pos;
        }
    // The last message itself is cut off too: for user, assistant, system the last message is at
    // position 1, so only position 0 stays. Without a message the cut is 0 and the result is
    // empty.
    const std::size_t cut = last.value_or(0);
    return narrowed(s, [&](std::size_t p) { return p < cut; });
}

support::Result<TurnSelection> events_before_last_call(const TurnSelection& s, std::string_view tool_spec) {
    const auto last = RZ_TRY(last_call_position(s, [&](const activity::ActivityToolUse& c) {
        return toolcall::match_tool_name(toolcall::tool_call_name(c.call), tool_spec);
    }));
    // With no matching call nothing needs cutting, so the whole selection comes back;
    // events_after_last_call gives an empty one in that case.
    if (!last) return s;
    // Strictly before: the event that holds the call goes as well, along with other calls it made.
    return narrowed(s, [&](std::size_t p) { return p < *last; });
}

support::Result<TurnSelection> events_after_last_call(const TurnSelection& s, std::string_view tool_spec,
                                             std::optional<std::string_view> path_fragment) {
    const auto last = RZ_TRY(last_call_position(s, [&](const activity::ActivityToolUse& c) {
        if (!toolcall::match_tool_name(toolcall::tool_call_name(c.call), tool_spec)) return false;
        // Without a fragment the tool name alone decides; with one, a call naming no files cannot
        // pass.
        if (!path_fragment) return true;
        for (std::string_view file : toolcall::call_file_paths(c.call))
            if (contains(file, *path_fragment)) return true;
        return false;
    }));
    if (!last) return TurnSelection{};
    // Strictly after, so the event holding the call is not part of the result.
    return narrowed(s, [&](std::size_t p) { return p > *last; });
}

std::optional<std::string_view> first_prompt(const TurnSelection& s) {
    // A window that starts past event 0 does not include its turn's prompt and is skipped, as are
    // turns with an empty prompt. The view borrows from the turn.
    for (const TurnWindow& w : s.windows)
        if (w.start == 0 && !w.turn->prompt.empty()) return std::string_view(w.turn->prompt);
    return std::nullopt;
}

std::string_view user_text(const TurnSelection& s) {
    // Looks at the last window only, and does not fall back to earlier turns when that one starts
    // past its prompt.
    if (s.windows.empty() || s.windows.back().start != 0) return {};
    return s.windows.back().turn->prompt;
}

support::Result<std::vector<std::string>> edit_paths_of_turns(const TurnSelection& s) {
    return collect_edit_paths(RZ_TRY(calls_of_turns(s)));
}

support::Result<std::vector<std::string>> target_paths_of_turns(const TurnSelection& s) {
    return collect_target_paths(RZ_TRY(calls_of_turns(s)));
}

support::Result<std::size_t> count_failed_calls(const TurnSelection& s) {
    // select_calls_with_errors also sets include_errors, and the count relies on it to see the
    // failed calls.
    return count_selected_calls(select_calls_with_errors(RZ_TRY(calls_of_turns(s))));
}

support::Result<std::vector<std::string_view>> bash_commands_of_turns(const TurnSelection& s) {
    const CallSelection calls = select_calls_named(RZ_TRY(calls_of_turns(s)), "Bash");
    std::vector<std::string_view> out;
    for (const activity::ActivityToolUse* c : select_calls_without_errors(calls))
        if (const auto* bash = std::get_if<toolcall::BashCall>(&c->call)) out.push_back(bash->command);
    return out;
}

support::Result<bool> bash_command_has_prefix(const TurnSelection& s, std::span<const std::string> words) {
    // Without this an empty word list would count as a prefix of any command.
    if (words.empty()) return false;
    for (std::string_view text : RZ_TRY(bash_commands_of_turns(s))) {
        const shell::CommandLine line = shell::build_command_line(text, 0);
        for (const shell::Part& part : line.parts) {
            // Each part of the command line is tested on its own, after unwrapping, so the words
            // may match a later part too.
            const std::vector<std::string> argv =
                shell::unwrap_argv(part.command, shell::command_argv(part.command));
            // Compares whole words: "git", "push" matches the arguments "git push origin" but not
            // "git pushx", nor "git" alone. The size test keeps std::equal within argv.
            if (argv.size() >= words.size() && std::equal(words.begin(), words.end(), argv.begin())) return true;
        }
    }
    return false;
}

support::Result<bool> has_edit_matching_glob(const TurnSelection& s, std::span<const std::string> globs) {
    // Returns before the calls are read, so with no globs a lookup error is not reported either.
    if (globs.empty()) return false;
    const std::vector<std::string> paths = RZ_TRY(edit_paths_of_turns(s));
    // Saves compiling the globs when there is nothing to match.
    if (paths.empty()) return false;
    const std::vector<CompiledGlob> compiled = compile_globs(globs);
    for (const std::string& path : paths)
        for (const CompiledGlob& g : compiled)
            if (path_matches_glob(path, g)) return true;
    return false;
}

support::Result<bool> has_read_containing(const TurnSelection& s, std::string_view fragment) {
    const CallSelection reads = select_calls_named(RZ_TRY(calls_of_turns(s)), "Read");
    for (const activity::ActivityToolUse* c : select_calls_without_errors(reads))
        for (std::string_view file : toolcall::call_file_paths(c->call))
            if (contains(file, fragment)) return true;
    return false;
}

support::Result<bool> has_successful_call_named(const TurnSelection& s, std::string_view tool_spec) {
    // A call that has no result yet is not failed, so it is enough to make this true.
    return first_selected_call(select_calls_named(RZ_TRY(calls_of_turns(s)), tool_spec)) != nullptr;
}

support::Result<bool> has_skill_in(const TurnSelection& s, std::span<const std::string> skills) {
    const CallSelection named = select_calls_named(RZ_TRY(calls_of_turns(s)), "Skill");
    for (const activity::ActivityToolUse* c : select_calls_without_errors(named))
        if (const auto* skill = std::get_if<toolcall::SkillCall>(&c->call))
            if (std::find(skills.begin(), skills.end(), skill->skill) != skills.end()) return true;
    return false;
}

support::Result<bool> marker_without_later_call(const TurnSelection& s, std::string_view marker,
                                       std::span<const std::string> tools) {
    std::optional<std::size_t> last_marker;
    std::size_t pos = 0;
    for (const TurnWindow& w : s.windows)
        for (const auto& e : w.events()) {
            // Overwritten at each hit, so the last event containing the marker remains.
            if (event_text_contains(marker, e)) last_marker = pos;
            ++pos;
        }
    // Without the marker the answer is false, whether or not one of the tools was called.
    if (!last_marker) return false;
    std::string spec;
    for (std::size_t i = 0; i < tools.size(); ++i) {
        if (i) spec += '|';
        spec += tools[i];
    }
    // The names are joined with "|" into one spec and expanded once, so each call needs only a set
    // lookup.
    const toolcall::NameSet names = toolcall::expand_tool_spec(spec);
    const auto later = RZ_TRY(last_call_position(s, [&](const activity::ActivityToolUse& c) {
        return toolcall::tool_name_in_set(toolcall::tool_call_name(c.call), names);
    }));
    // Only a strictly larger position counts as later: with the marker at 4, a call at 4 leaves
    // the answer true and a call at 5 makes it false. Failed calls count here as well.
    return !(later && *later > *last_marker);
}

bool prompt_contains_any(const TurnSelection& s, std::span<const std::string> phrases) {
    if (phrases.empty()) return false;
    std::vector<std::string> lowered;
    lowered.reserve(phrases.size());
    for (const std::string& p : phrases) lowered.push_back(support::to_lower(p));
    for (const TurnWindow& w : s.windows) {
        // Both sides are lowered, so case does not matter. A window that starts past its prompt is
        // tested as an empty text, which only an empty phrase matches.
        const std::string prompt = w.start == 0 ? support::to_lower(w.turn->prompt) : std::string();
        for (const std::string& p : lowered)
            if (contains(prompt, p)) return true;
    }
    return false;
}

std::string assistant_text_of_turns(const TurnSelection& s, std::size_t last_n, std::size_t max_chars) {
    std::vector<std::string> texts;
    for (const TurnWindow& w : s.windows)
        for (const auto& e : w.events())
            if (const auto* a = std::get_if<model::AssistantEntry>(&e))
                texts.emplace_back(support::trim(model::blocks_text(a->blocks), support::SpaceSet::python));
    std::size_t from = 0;
    // Empty texts still count towards last_n, since they are dropped only afterwards: from "a",
    // "", "b" with last_n 2 only "b" is returned. A last_n of 0 takes them all.
    if (last_n > 0 && texts.size() > last_n) from = texts.size() - last_n;
    std::string out;
    bool first = true;
    for (std::size_t i = from; i < texts.size(); ++i) {
        if (texts[i].empty()) continue;
        // The flag follows texts actually written, so skipped empty ones leave no leading or
        // doubled separator.
        if (!first) out += "\n---\n";
        first = false;
        // The limit applies to each text separately; the joined result can be longer than
        // max_chars.
        out += render::truncate_chars(texts[i], max_chars);
    }
    return out;
}

bool event_text_contains(std::string_view needle, const model::TranscriptEvent& event) {
    if (const auto* sys = std::get_if<model::SystemEntry>(&event))
        return sys->content && contains(*sys->content, needle);
    if (const auto* a = std::get_if<model::AssistantEntry>(&event)) return contains(model::blocks_text(a->blocks), needle);
    if (const auto* u = std::get_if<model::UserEntry>(&event)) {
        std::string scratch;
        // user_entry_text is given `scratch` as working room, so it stays alive until the search
        // is done.
        if (contains(model::user_entry_text(*u, scratch), needle)) return true;
        // Tool results are searched separately, one at a time, so a needle spanning two results is
        // not found.
        if (const auto* blocks = std::get_if<std::vector<model::ContentBlock>>(&u->content))
            for (const auto& b : *blocks)
                if (const auto* r = std::get_if<model::ToolResultBlock>(&b))
                    if (contains(r->content, needle)) return true;
    }
    return false;
}

support::Result<ProjectedWindow> project_window(const TurnWindow& w) {
    ProjectedWindow out;
    out.index = w.turn->index;
    // The prompt belongs to the start of the turn, so a window starting later leaves it unset,
    // while index still names the turn.
    if (w.start == 0) out.prompt = w.turn->prompt;
    out.events = w.events();
    out.calls = RZ_TRY(calls_of_turn(w));
    return out;
}

}  // namespace rz::core::query
