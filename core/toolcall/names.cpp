// Alias tables, spec expansion and name matching. Matching is on hot paths: the tables are
// compared directly and the registry is reached only for MCP names.
#include "core/toolcall/names.hpp"

#include "core/support/unicode.hpp"

#include <array>
#include <utility>

namespace rz::core::toolcall {

namespace {

// Maps an alias to its canonical name; the k...Covers arrays below hold the way back. A new alias
// needs an entry in both, or a spec naming the canonical tool will not match the alias.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kToolAliases = {{
    {"Task", "Agent"},
    {"Create", "Write"},
    {"Execute", "Bash"},
    {"exec_command", "Bash"},
    {"FetchUrl", "WebFetch"},
    {"ExitSpecMode", "ExitPlanMode"},
}};

constexpr std::array<std::string_view, 2> kBashCovers = {"Execute", "exec_command"};
// One-way on purpose of the tables' shape: apply_patch has no row in kToolAliases, so the spec
// "Edit" covers apply_patch while the spec "apply_patch" does not cover Edit.
constexpr std::array<std::string_view, 1> kEditCovers = {"apply_patch"};
constexpr std::array<std::string_view, 1> kWriteCovers = {"Create"};
constexpr std::array<std::string_view, 1> kAgentCovers = {"Task"};
constexpr std::array<std::string_view, 1> kWebFetchCovers = {"FetchUrl"};
constexpr std::array<std::string_view, 1> kExitPlanCovers = {"ExitSpecMode"};

// Must stay lower case, since classify_mcp_access lowers the segment before comparing.
constexpr std::array<std::string_view, 10> kMcpReadVerbs = {"get",  "list",  "search",   "read", "view",
                                                            "fetch", "query", "describe", "show", "find"};

std::string lower_case(std::string_view s) { return support::to_lower(s); }

bool is_read_verb(std::string_view token) {
    for (auto verb : kMcpReadVerbs)
        if (token == verb) return true;
    return false;
}

}  // namespace

std::optional<std::string_view> canonical_tool_alias(std::string_view name) noexcept {
    for (const auto& [alias, canonical] : kToolAliases)
        if (name == alias) return canonical;
    return std::nullopt;
}

// The spans point into the constant arrays above, which live as long as the program, so callers
// may keep them. A name without expansions gives an empty span.
std::span<const std::string_view> tool_alias_expansions(std::string_view canonical) noexcept {
    if (canonical == "Bash") return kBashCovers;
    if (canonical == "Edit") return kEditCovers;
    if (canonical == "Write") return kWriteCovers;
    if (canonical == "Agent") return kAgentCovers;
    if (canonical == "WebFetch") return kWebFetchCovers;
    if (canonical == "ExitPlanMode") return kExitPlanCovers;
    return {};
}

// Collects the matches in a separate vector, which lets expand_tool_spec insert them into the very
// set that was searched.
std::vector<std::string> tools_behaving_like(const ToolDefinitions& definitions, const NameSet& set) {
    std::vector<std::string> out;
    for (const auto& [segment, body] : definitions)
        if (set.find(std::string_view(body.behaves_like)) != set.end()) out.push_back(segment);
    return out;
}

// Splits the spec at '|' and adds each part, its canonical name and everything that name covers.
// "Task|Edit" gives Task, Agent, Edit and apply_patch before the registry is consulted. Parts are
// taken literally, with spaces kept, and an empty part adds the empty name.
NameSet expand_tool_spec(const ToolRegistry& registry, std::string_view spec) {
    NameSet set;
    std::size_t start = 0;
    while (true) {
        std::size_t bar = spec.find('|', start);
        std::string_view part = spec.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start);
        set.emplace(part);
        // A part that is no alias stands as its own canonical name, so "Bash" and "Execute" both
        // reach the Bash expansions.
        std::string_view canonical = canonical_tool_alias(part).value_or(part);
        set.emplace(canonical);
        for (auto covered : tool_alias_expansions(canonical)) set.emplace(covered);
        if (bar == std::string_view::npos) break;
        start = bar + 1;
    }
    // Has to follow the loop, because a definition may behave like a name from any part of the
    // spec. It is a single pass: segments added here are not searched for in turn.
    for (auto& segment : tools_behaving_like(registry.definitions(), set)) set.insert(std::move(segment));
    return set;
}

std::optional<McpNameParts> mcp_name_parts(std::string_view name) noexcept {
    constexpr std::string_view prefix = "mcp__";
    if (!name.starts_with(prefix)) return std::nullopt;
    const std::string_view rest = name.substr(prefix.size());
    // The first "__" after the prefix separates the parts, so later ones stay in the second:
    // "mcp__git__list__all" splits into "git" and "list__all". A name such as "mcp__git" has no
    // second part and is rejected.
    const std::size_t sep = rest.find("__");
    if (sep == std::string_view::npos) return std::nullopt;
    return McpNameParts{rest.substr(0, sep), rest.substr(sep + 2)};
}

std::optional<std::string_view> mcp_tool_segment(std::string_view name) noexcept {
    if (auto parts = mcp_name_parts(name)) return parts->tool;
    return std::nullopt;
}

ToolNameSpellings tool_name_spellings(const ToolRegistry& registry, std::string_view name) {
    ToolNameSpellings out;
    out.names[out.count++] = name;
    auto segment = mcp_tool_segment(name);
    // Names outside the MCP form leave with one spelling, before any registry lookup.
    if (!segment) return out;
    out.names[out.count++] = *segment;
    // Third and last spelling, so `names` needs room for three. The view refers to the registry's
    // definition, which must outlive the result.
    if (const ToolDefinitionBody* def = registry.find(*segment)) out.names[out.count++] = def->behaves_like;
    return out;
}

bool tool_name_in_set(const ToolRegistry& registry, std::string_view name, const NameSet& set) {
    if (set.empty()) return false;
    // Aliases are not resolved at this point; "Task" matches a set for "Agent" only because
    // expand_tool_spec put both names into it.
    for (std::string_view spelling : tool_name_spellings(registry, name))
        if (set.find(spelling) != set.end()) return true;
    return false;
}

bool match_tool_name(const ToolRegistry& registry, std::string_view name, std::string_view spec) {
    // Expands the spec on each call. To test many names against one spec, expand it once and use
    // tool_name_in_set.
    return tool_name_in_set(registry, name, expand_tool_spec(registry, spec));
}

NameSet expand_tool_spec(std::string_view spec) { return expand_tool_spec(*current_tool_registry(), spec); }

bool tool_name_in_set(std::string_view name, const NameSet& set) {
    return tool_name_in_set(*current_tool_registry(), name, set);
}

bool match_tool_name(std::string_view name, std::string_view spec) {
    // Fetches the current registry once, so the expansion and the match work from the same
    // definitions.
    return match_tool_name(*current_tool_registry(), name, spec);
}

std::string_view classify_mcp_access(std::string_view segment) {
    std::string lowered = lower_case(segment);
    // `text` views `lowered`, which therefore has to remain a named local for the rest of the
    // function.
    std::string_view text = lowered;
    // A prefix needs no separator after it, so "getUser" counts as read.
    for (auto verb : kMcpReadVerbs)
        if (text.starts_with(verb)) return "read";
    std::size_t start = 0;
    while (true) {
        std::size_t us = text.find('_', start);
        // Beyond the start of the segment a verb must fill a whole piece between underscores:
        // "repo_search" is read through its second piece, while "repo_searching" is not.
        if (is_read_verb(text.substr(start, us == std::string_view::npos ? std::string_view::npos : us - start)))
            return "read";
        if (us == std::string_view::npos) break;
        start = us + 1;
    }
    // The fallback is the stricter answer: a segment with no known verb, the empty one included,
    // counts as write.
    return "write";
}

}  // namespace rz::core::toolcall
