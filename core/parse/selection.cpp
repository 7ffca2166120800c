// Tool-call selections: every filter keeps the order of its input and copies its
// keep_errors flag; the terminal operations look only at the effective calls.
#include "core/parse/selection.hpp"

#include <algorithm>

#include "core/support/assert.hpp"
#include "core/toolcall/lowering.hpp"
#include "core/toolcall/names.hpp"

namespace rz::core::parse {

namespace {

using Calls = std::vector<const TurnCall*>;

Calls reserved_list() {
    // Four is only the initial capacity; longer lists grow as usual.
    Calls out;
    out.reserve(4);
    return out;
}

// Copies pointers, not calls, so the output refers to the same TurnCall objects as the input and
// both need those to stay alive. The input selection is untouched and can be filtered again in
// another way.
template <class Keep>
CallSelection filtered(const CallSelection& selection, Keep&& keep) {
    CallSelection out{reserved_list(), selection.keep_errors};
    for (const TurnCall* c : selection.calls)
        if (keep(*c)) out.calls.push_back(c);
    return out;
}

// A call whose error flag is unset counts as not failed.
bool is_failed(const TurnCall& c) { return c.result_is_error.value_or(false); }

// The last non-empty "/" segment; empty when there is none.
std::string_view base_name(std::string_view path) {
    while (!path.empty()) {
        const std::size_t slash = path.rfind('/');
        const std::string_view segment = slash == std::string_view::npos ? path : path.substr(slash + 1);
        if (!segment.empty()) return segment;
        // Reached only when the path ends in a slash, which is cut off before the next try: "a/b/"
        // becomes "a/b" and gives "b", while "//" shrinks to nothing.
        path = path.substr(0, slash);
    }
    return {};
}

// Translates a glob into a regex that must cover the whole text: "a?*" becomes \A(?:a..*)\z. The
// star also crosses "/", so a pattern is not confined to one path segment.
std::string glob_pattern(std::string_view glob) {
    std::string out = "\\A(?:";
    for (std::size_t i = 0; i < glob.size();) {
        const char ch = glob[i];
        if (ch == '*') {
            out += ".*";
            ++i;
        } else if (ch == '?') {
            out += '.';
            ++i;
        } else if (ch == '[') {
            std::size_t j = i + 1;
            // Either "!" or "^" negates, so "[!ab]" and "[^ab]" both become [^ab].
            const bool negated = j < glob.size() && (glob[j] == '!' || glob[j] == '^');
            if (negated) ++j;
            const std::size_t body = j;
            if (j < glob.size() && glob[j] == ']') ++j;  // a leading "]" is a member
            // The search starts after a leading "]", so in "[]a]" the class closes at the last
            // bracket. In "[]" nothing is left to find, and the "[" is taken literally.
            const std::size_t close = glob.find(']', j);
            if (close == std::string_view::npos) {  // unclosed: a literal "["
                out += "\\[";
                // Only the bracket is consumed; what follows is read as ordinary glob text, so
                // "[a*" becomes \[a.* inside the anchors.
                ++i;
                continue;
            }
            out += negated ? "[^" : "[";
            for (char m : glob.substr(body, close - body)) {
                // Backslash and "[" are escaped to remain plain members of the class. A "-" passes
                // unchanged, so ranges such as "a-z" keep their meaning.
                if (m == '\\' || m == '[') out += '\\';
                out += m;
            }
            out += ']';
            i = close + 1;
        } else {
            // Whole UTF-8 sequences stay together; only ASCII needs escaping.
            std::size_t j = i + 1;
            while (j < glob.size() && (static_cast<unsigned char>(glob[j]) & 0xC0) == 0x80) ++j;
            support::append_regex_escaped(out, glob.substr(i, j - i));
            i = j;
        }
    }
    out += ")\\z";
    return out;
}

std::optional<support::Regex> compile_glob(std::string_view glob) {
    support::RegexOptions options;
    // Without this, "*" and "?" would not match a newline inside a file name.
    options.dot_matches_new_line = true;
    auto compiled = support::Regex::compile(glob_pattern(glob), options);
    // Invalid UTF-8 in a glob cannot compile; such a glob matches nothing.
    if (!compiled.ok()) return std::nullopt;
    return std::move(compiled).value();
}

bool regex_matches(const support::Regex& regex, std::string_view text) {
    auto r = regex.is_match(text);
    // A match attempt that ends in an error counts as no match.
    return r.ok() && *r;
}

// Tests one member according to the kind of condition: a pattern, equality with a value, or a
// predicate.
bool condition_holds(const InputCondition& condition, const value::Value& member) {
    if (const auto* p = std::get_if<InputPattern>(&condition.test)) {
        // A string is matched as it is; any other value is first turned into text by the
        // condition's display function, which must therefore be set.
        if (member.is_string()) return regex_matches(p->regex, member.as_string());
        RZ_ASSERT(p->display != nullptr, "a pattern condition has a display-text function");
        return regex_matches(p->regex, p->display(member));
    }
    if (const auto* e = std::get_if<InputEquals>(&condition.test)) return member == e->value;
    const auto& pred = std::get<InputPredicate>(condition.test);
    // A predicate with no function set holds for nothing.
    return pred.test && pred.test(member);
}

}  // namespace

std::vector<std::string_view> call_target_files(const toolcall::ToolCall& call) {
    return toolcall::call_file_paths(call);
}

// Compiles the glob on every call; select_calls_touching_glob compiles its globs once, which suits
// many files better.
bool glob_matches(std::string_view text, std::string_view glob) {
    const auto regex = compile_glob(glob);
    return regex && regex_matches(*regex, text);
}

// A fragment may match at the start of the path or just after any "/". "src" accepts "src/a.cpp"
// and "lib/src/a.cpp" but not "mysrc/x". The comparison is by prefix, so "srcgen/x" is accepted
// too, and an empty fragment accepts every path.
bool path_under_any(std::string_view path, std::span<const std::string> fragments) {
    for (const std::string& f : fragments) {
        if (path.substr(0, f.size()) == f) return true;
        for (std::size_t at = path.find('/'); at != std::string_view::npos; at = path.find('/', at + 1))
            if (path.substr(at + 1, f.size()) == f) return true;
    }
    return false;
}

// Starts with keep_errors set, so failed calls count as effective in selections filtered from this
// one.
CallSelection select_all_calls(std::span<const TurnCall* const> calls) {
    return CallSelection{Calls(calls.begin(), calls.end()), true};
}

// Gives the effective calls: with keep_errors set that is the full list, failed calls included,
// and otherwise the list without them.
std::vector<const TurnCall*> select_calls_without_errors(const CallSelection& selection) {
    if (selection.keep_errors) return selection.calls;
    Calls out = reserved_list();
    for (const TurnCall* c : selection.calls)
        if (!is_failed(*c)) out.push_back(c);
    return out;
}

// Applies the same rule as select_calls_without_errors without building the list; the two must
// stay in step.
std::size_t count_selected_calls(const CallSelection& selection) {
    if (selection.keep_errors) return selection.calls.size();
    return static_cast<std::size_t>(
        std::count_if(selection.calls.begin(), selection.calls.end(), [](const TurnCall* c) { return !is_failed(*c); }));
}

// With keep_errors set, a failed call is enough to make this true.
bool any_call_without_errors(const CallSelection& selection) { return first_selected_call(selection) != nullptr; }

const TurnCall* first_selected_call(const CallSelection& selection) {
    for (const TurnCall* c : selection.calls)
        if (selection.keep_errors || !is_failed(*c)) return c;
    return nullptr;
}

// Walks from the back, so it stops at the first effective call it meets; nullptr when there is
// none.
const TurnCall* last_selected_call(const CallSelection& selection) {
    for (auto it = selection.calls.rbegin(); it != selection.calls.rend(); ++it)
        if (selection.keep_errors || !is_failed(**it)) return *it;
    return nullptr;
}

CallSelection select_calls_with_errors(const CallSelection& selection) {
    CallSelection out = filtered(selection, [](const TurnCall& c) { return is_failed(c); });
    // Every call left here has failed, so with the flag copied as false the terminal operations
    // would see an empty selection.
    out.keep_errors = true;
    return out;
}

CallSelection select_calls_named(const CallSelection& selection, std::string_view tool_spec) {
    return filtered(selection, [&](const TurnCall& c) {
        return toolcall::match_tool_name(toolcall::tool_call_name(*c.call), tool_spec);
    });
}

// One matching file is enough; a call without target files is dropped.
CallSelection select_calls_under_paths(const CallSelection& selection, std::span<const std::string> fragments) {
    return filtered(selection, [&](const TurnCall& c) {
        for (std::string_view file : call_target_files(*c.call))
            if (path_under_any(file, fragments)) return true;
        return false;
    });
}

// Turns are compared by address, so an equal turn held in another object does not match. An empty
// list of turns keeps nothing.
CallSelection select_calls_in_turns(const CallSelection& selection, std::span<const void* const> turns) {
    return filtered(selection,
                    [&](const TurnCall& c) { return std::find(turns.begin(), turns.end(), c.turn) != turns.end(); });
}

CallSelection select_calls_touching_glob(const CallSelection& selection, std::span<const std::string> globs) {
    std::vector<std::optional<support::Regex>> compiled;
    compiled.reserve(globs.size());
    // Compiled once, before the loop over the calls. A glob that does not compile keeps an empty
    // slot and is skipped below, while the others still apply.
    for (const std::string& g : globs) compiled.push_back(compile_glob(g));
    return filtered(selection, [&](const TurnCall& c) {
        for (std::string_view file : call_target_files(*c.call)) {
            const std::string_view base = base_name(file);
            for (const auto& regex : compiled) {
                if (!regex) continue;
                // Trying the base name as well lets "main.?pp" match "src/main.cpp", which it does
                // not match as a whole path.
                if (regex_matches(*regex, file) || regex_matches(*regex, base)) return true;
            }
        }
        return false;
    });
}

// All conditions must hold, so an empty list keeps every call. A member that is absent fails its
// condition whatever the test is.
CallSelection select_calls_with_input(const CallSelection& selection, std::span<const InputCondition> conditions) {
    return filtered(selection, [&](const TurnCall& c) {
        const value::Value& input = toolcall::tool_call_raw(*c.call);
        for (const InputCondition& condition : conditions) {
            const value::Value* member = input.find(condition.member);  // nullptr for a non-object
            if (member == nullptr || !condition_holds(condition, *member)) return false;
        }
        return true;
    });
}

// Lists the paths of the edits each effective call lowers to, in call order. Repeats stay: a file
// edited by two calls appears twice.
std::vector<std::string> collect_touched_files(const CallSelection& selection) {
    std::vector<std::string> out;
    for (const TurnCall* c : select_calls_without_errors(selection))
        for (const toolcall::FileEdit& edit : toolcall::lower_call_edits(*c->call)) out.emplace_back(edit.file_path);
    return out;
}

// Takes the paths from call_target_files instead of the lowered edits, and also keeps repeats.
std::vector<std::string> collect_target_files(const CallSelection& selection) {
    std::vector<std::string> out;
    for (const TurnCall* c : select_calls_without_errors(selection))
        for (std::string_view file : call_target_files(*c->call)) out.emplace_back(file);
    return out;
}

}  // namespace rz::core::parse
