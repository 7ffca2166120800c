// Compiling filter-spec documents into clauses and evaluating them per event; the two
// built-in specs are kept as their JSON texts and compiled once on first use.
#include "core/filter/filter_spec.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "core/model/entry_text.hpp"
#include "core/support/assert.hpp"
#include "core/support/json_string.hpp"
#include "core/support/unicode.hpp"
#include "core/support/utf8.hpp"
#include "core/value/helpers.hpp"

namespace rz::core::filter {

using support::Error;
using support::Result;
using value::Value;

namespace {

Error fault(std::string message) { return Error::value(std::move(message)); }

// Anything but a literal JSON true counts as false, including a missing member, the number 1 and
// the text "true".
bool is_json_true(const Value* v) { return v != nullptr && v->is_bool() && v->as_bool(); }

// A missing key and a value that is not an object both give null, so callers need one check. The
// pointer refers into the document, which must outlive it.
const Value* member(const Value& object, std::string_view key) {
    return object.is_object() ? object.find(key) : nullptr;
}

// Maps the "kind" text to one alternative of FilterPredicate. Members a predicate cannot work
// without fail the compile, while missing lists of kinds, entrypoints, models or phrases are read
// as empty.
Result<FilterPredicate> read_predicate(const Value& predicate) {
    const Value* kind_value = member(predicate, "kind");
    if (kind_value == nullptr || !kind_value->is_string()) return fault("predicate missing 'kind'");
    const std::string_view kind = kind_value->as_string();
    if (kind == "KindIs") {
        // A missing "kinds" gives an empty list, which matches no event. This is the reverse of a
        // clause's empty applies_to, which admits every kind.
        auto kinds = read_kind_list(predicate, "kinds");
        if (!kinds) return std::move(kinds).error();
        return FilterPredicate{KindIs{std::move(kinds).value()}};
    }
    if (kind == "MetaFlag") {
        const Value* flag = member(predicate, "flag");
        if (flag == nullptr || !flag->is_string()) return fault("MetaFlag missing 'flag'");
        const std::string_view name = flag->as_string();
        static constexpr std::array<std::pair<std::string_view, MetaFlagName>, 4> kFlags{{
            {"is_meta", MetaFlagName::is_meta},
            {"is_sidechain", MetaFlagName::is_sidechain},
            {"is_compact_summary", MetaFlagName::is_compact_summary},
            {"is_visible_in_transcript_only", MetaFlagName::is_visible_in_transcript_only},
        }};
        for (const auto& [text, value] : kFlags) {
            if (text == name) return FilterPredicate{MetaFlag{value}};
        }
        return fault("unknown meta flag: " + std::string(name));
    }
    // A missing or malformed list becomes an empty set, so this predicate and ModelIs then hold
    // for no event; with negate set, the clause matches every event in its scope.
    if (kind == "EntrypointIn") return FilterPredicate{EntrypointIn{read_string_list(predicate, "entrypoints")}};
    if (kind == "ModelIs") return FilterPredicate{ModelIs{read_string_list(predicate, "models")}};
    if (kind == "TextEmpty") return FilterPredicate{TextEmpty{is_json_true(member(predicate, "consider_tool_use"))}};
    if (kind == "TextMatchesAny") {
        const Value* groups = member(predicate, "groups");
        if (groups == nullptr || !groups->is_array()) return fault("TextMatchesAny missing 'groups'");
        auto regex = compile_phrase_groups(*groups, is_json_true(member(predicate, "ignore_case")));
        if (!regex) return std::move(regex).error();
        return FilterPredicate{TextMatchesAny{std::move(regex).value()}};
    }
    if (kind == "TextInSet") {
        // Phrases are stored as written, while the event text is normalized before the lookup. A
        // phrase therefore has to be in normalized form to match: "thanks" can be found, "Thanks"
        // cannot.
        TextSet phrases = read_string_list(predicate, "phrases");
        const Value* strip = member(predicate, "strip_trailing");
        std::string strip_trailing = strip != nullptr && strip->is_string() ? std::string(strip->as_string()) : "";
        return FilterPredicate{TextInSet{std::move(strip_trailing), std::move(phrases)}};
    }
    if (kind == "WordCountAtMost") {
        const Value* n = member(predicate, "n");
        // The spelling counts, not just the value: 5 is accepted, while 5.0 and 5e0 are refused
        // although they are whole.
        if (n == nullptr || n->has_fraction_or_exponent()) return fault("WordCountAtMost missing 'n'");
        if (n->kind() == value::Kind::u64) return FilterPredicate{WordCountAtMost{n->as_u64()}};
        // A parsed integer may be held as signed or unsigned, so both are accepted. A negative one
        // falls through to the fault below instead of wrapping to a huge limit in the cast.
        if (n->kind() == value::Kind::i64 && n->as_i64() >= 0) {
            return FilterPredicate{WordCountAtMost{static_cast<std::uint64_t>(n->as_i64())}};
        }
        return fault("WordCountAtMost missing 'n'");
    }
    return fault("unknown predicate kind: " + std::string(kind));
}

// The event's text without a copy where the content is already one text.
struct EventText {
    // Points either into the event or into owned, so the event must outlive it. Do not copy or
    // move a filled EventText: the view would still refer to the old object's buffer.
    std::string_view view;
    std::string owned;
};

// Block text is appended to out.owned, so pass a fresh EventText. Events that are neither user nor
// assistant entries append nothing and end with an empty view.
void fill_event_text(const model::TranscriptEvent& event, EventText& out) {
    if (const auto* user = std::get_if<model::UserEntry>(&event)) {
        if (const auto* plain = std::get_if<model::Text>(&user->content)) {
            out.view = *plain;
            return;
        }
        model::append_blocks_text(std::get<std::vector<model::ContentBlock>>(user->content), out.owned);
    } else if (const auto* assistant = std::get_if<model::AssistantEntry>(&event)) {
        model::append_blocks_text(assistant->blocks, out.owned);
    }
    // Set only after the appending is done, because growing the string can move its buffer and
    // leave an earlier view dangling.
    out.view = out.owned;
}

std::size_t count_words(std::string_view text) { return support::count_words(text, support::SpaceSet::python); }

bool has_kind(const std::vector<model::EventKind>& kinds, model::EventKind kind) {
    return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

bool meta_flag(const model::EntryMeta& meta, MetaFlagName flag) {
    switch (flag) {
        case MetaFlagName::is_meta: return meta.is_meta;
        case MetaFlagName::is_sidechain: return meta.is_sidechain;
        case MetaFlagName::is_compact_summary: return meta.is_compact_summary;
        case MetaFlagName::is_visible_in_transcript_only: return meta.is_visible_in_transcript_only;
    }
    // Reached only by a value outside the four named flags.
    return false;
}

// Tests the bare predicate; scope and negation are left to clause_matches_event. The kind and text
// come from the caller, so a spec with many clauses works them out once per event.
bool predicate_holds(const FilterPredicate& predicate, const model::TranscriptEvent& event, model::EventKind kind,
                     std::string_view text) {
    struct Visitor {
        const model::TranscriptEvent& event;
        model::EventKind kind;
        std::string_view text;

        bool operator()(const KindIs& p) const { return has_kind(p.kinds, kind); }
        bool operator()(const MetaFlag& p) const {
            const model::EntryMeta* meta = model::meta_of(event);
            // An event without metadata has no flags set, so the predicate is false and a negated
            // clause matches it.
            return meta != nullptr && meta_flag(*meta, p.flag);
        }
        bool operator()(const EntrypointIn& p) const {
            const model::EntryMeta* meta = model::meta_of(event);
            return meta != nullptr && meta->entrypoint && p.entrypoints.find(std::string_view(*meta->entrypoint)) !=
                                                              p.entrypoints.end();
        }
        // False for everything but assistant entries, so a negated ModelIs matches user entries
        // too unless applies_to narrows it.
        bool operator()(const ModelIs& p) const {
            const auto* assistant = std::get_if<model::AssistantEntry>(&event);
            return assistant != nullptr && p.models.find(std::string_view(assistant->model)) != p.models.end();
        }
        // Whitespace-only text counts as empty. User entries are judged by text alone, assistant
        // entries may also be checked for tool use, and other kinds never count as empty, even
        // though their text always is.
        bool operator()(const TextEmpty& p) const {
            if (kind == model::EventKind::user) return support::trim(text, support::SpaceSet::python).empty();
            const auto* assistant = std::get_if<model::AssistantEntry>(&event);
            if (assistant == nullptr) return false;
            if (!support::trim(text, support::SpaceSet::python).empty()) return false;
            if (!p.consider_tool_use) return true;
            // An assistant entry holding only a tool call has no text, yet it is not empty when
            // consider_tool_use is set.
            return std::none_of(assistant->blocks.begin(), assistant->blocks.end(), [](const auto& block) {
                return std::holds_alternative<model::ToolUseBlock>(block);
            });
        }
        bool operator()(const TextMatchesAny& p) const {
            // A search that hits the engine's limits counts as no match: evaluation never fails.
            auto found = p.regex.is_match(text);
            return found.ok() && found.value();
        }
        bool operator()(const TextInSet& p) const {
            // An empty set can match nothing, so the normalizing work is skipped.
            if (p.phrases.empty()) return false;
            return p.phrases.find(normalize_phrase_text(text, p.strip_trailing)) != p.phrases.end();
        }
        // The bound is inclusive, and empty text has zero words. Events of kinds without text
        // therefore match for any n, and applies_to is what keeps them out.
        bool operator()(const WordCountAtMost& p) const { return count_words(text) <= p.n; }
    };
    // The braces fill the Visitor fields in declaration order. A new alternative in
    // FilterPredicate needs its own overload above, or this call does not compile.
    return std::visit(Visitor{event, kind, text}, predicate);
}

}  // namespace

// A missing or non-array member gives an empty list, not an error, and the caller decides what
// empty means. Repeated names stay in the list, harmlessly, since has_kind only tests presence.
Result<std::vector<model::EventKind>> read_kind_list(const Value& object, std::string_view key) {
    std::vector<model::EventKind> kinds;
    const Value* list = member(object, key);
    if (list == nullptr || !list->is_array()) return kinds;
    for (const Value& item : list->as_array()) {
        if (!item.is_string()) continue;
        auto kind = model::event_kind_from_name(item.as_string());
        if (!kind) return fault("unknown event kind: " + std::string(item.as_string()));
        kinds.push_back(*kind);
    }
    return kinds;
}

TextSet read_string_list(const Value& object, std::string_view key) {
    TextSet set;
    const Value* list = member(object, key);
    if (list == nullptr || !list->is_array()) return set;
    for (const Value& item : list->as_array()) {
        if (item.is_string()) set.emplace(item.as_string());
    }
    return set;
}

// Joins the patterns as alternatives, each in its own non-capturing group so that a | inside one
// stays there. With ignore_case, the patterns x|y and ^z become (?i)(?:x|y)|(?:^z).
Result<support::Regex> compile_phrase_groups(const Value& groups, bool ignore_case) {
    std::string pattern = ignore_case ? "(?i)" : "";
    bool first = true;
    if (groups.is_array()) {
        for (const Value& group : groups.as_array()) {
            // Malformed groups are skipped, not reported. The name at index 0 is never read; only
            // the pattern at index 1 matters.
            if (!group.is_array() || group.size() < 2) continue;
            const Value& text = group.as_array()[1];
            if (!text.is_string()) continue;
            // The flag tracks groups written, not groups seen. If the first one is skipped, no
            // leading | appears, which would add an empty alternative that matches any text.
            if (!first) pattern.push_back('|');
            pattern += "(?:";
            pattern += text.as_string();
            pattern += ")";
            first = false;
        }
    }
    auto compiled = support::Regex::compile(pattern);
    if (!compiled) return fault("invalid regex " + pattern + ": " + compiled.error().message);
    return std::move(compiled).value();
}

// With "!" and "." to strip, "  Thanks!! " is trimmed to "Thanks!!", loses both marks and becomes
// "thanks". Whitespace is not trimmed between marks, so "Done . !" loses only the "!" and ends as
// "done .".
std::string normalize_phrase_text(std::string_view text, std::string_view strip_trailing) {
    std::string_view rest = support::trim(text, support::SpaceSet::python);
    while (!rest.empty()) {
        const auto last = support::decode_utf8_before(rest, rest.size());
        const std::string_view tail = rest.substr(rest.size() - last.length);
        // A strip character matches by its whole encoding, so multi-byte characters work too.
        bool strip = false;
        for (std::size_t pos = 0; pos < strip_trailing.size() && !strip;) {
            const auto c = support::decode_utf8_at(strip_trailing, pos);
            strip = strip_trailing.substr(pos, c.length) == tail;
            pos += c.length;
        }
        if (!strip) break;
        rest.remove_suffix(last.length);
    }
    // Removing marks can expose whitespace that stood before them: "ok !" becomes "ok " and needs
    // this second trim.
    return support::to_lower(support::trim(rest, support::SpaceSet::python));
}

// Returns a copy because the view may point into the local EventText, which ends with this call.
std::string event_filter_text(const model::TranscriptEvent& event) {
    EventText text;
    fill_event_text(event, text);
    return std::string(text.view);
}

// Members are checked in the order predicate, applies_to, action, so a clause with several faults
// reports the first of these.
Result<FilterClause> read_filter_clause(const Value& clause) {
    const Value* predicate = member(clause, "predicate");
    if (predicate == nullptr) return fault("clause missing 'predicate'");
    auto read = read_predicate(*predicate);
    if (!read) return std::move(read).error();
    // The drop given here is only a placeholder: a clause must name its action, and a missing or
    // unknown one fails below.
    FilterClause out{std::move(read).value(), ClauseAction::drop, {}, false, std::nullopt};
    auto applies_to = read_kind_list(clause, "applies_to");
    if (!applies_to) return std::move(applies_to).error();
    out.applies_to = std::move(applies_to).value();
    out.negate = is_json_true(member(clause, "negate"));
    const Value* action = member(clause, "action");
    if (action == nullptr || !action->is_string()) return fault("clause missing 'action'");
    if (action->as_string() == "drop") {
        out.action = ClauseAction::drop;
    } else if (action->as_string() == "tag") {
        out.action = ClauseAction::tag;
    } else {
        return fault("unknown clause action: " + std::string(action->as_string()));
    }
    // A label is not required, even for a tag clause. A tag clause without one compiles but has no
    // effect in spec_labels_of_event.
    out.label = value::optional_str_member(clause, "label");
    return out;
}

// One bad clause fails the whole spec, so no partly compiled filter gets out. An empty "clauses"
// array is valid and gives a spec that keeps every event.
Result<FilterSpec> compile_filter_spec(std::string_view json_text) {
    auto document = value::parse_json_text_or_reason(json_text);
    if (!document.ok()) return fault("invalid filter spec json: " + document.error());
    const Value* clauses = member(*document, "clauses");
    if (clauses == nullptr || !clauses->is_array()) return fault("spec missing 'clauses' array");
    FilterSpec spec;
    spec.clauses.reserve(clauses->size());
    for (const Value& clause : clauses->as_array()) {
        auto read = read_filter_clause(clause);
        if (!read) return std::move(read).error();
        spec.clauses.push_back(std::move(read).value());
    }
    return spec;
}

// Scope is tested before negation, so a clause never matches a kind outside applies_to. A negated
// clause limited to user entries gives false for an assistant entry, not true.
bool clause_matches_event(const FilterClause& clause, const model::TranscriptEvent& event, model::EventKind kind,
                          std::string_view text) {
    if (!clause.applies_to.empty() && !has_kind(clause.applies_to, kind)) return false;
    // Comparing with != flips the answer exactly when negate is set.
    return predicate_holds(clause.predicate, event, kind, text) != clause.negate;
}

bool spec_keeps_event(const FilterSpec& spec, const model::TranscriptEvent& event) {
    // A spec with only tag clauses can drop nothing, so this check avoids building the event's
    // text.
    const bool any_drop = std::any_of(spec.clauses.begin(), spec.clauses.end(),
                                      [](const FilterClause& c) { return c.action == ClauseAction::drop; });
    if (!any_drop) return true;
    const model::EventKind kind = model::kind_of(event);
    EventText text;
    fill_event_text(event, text);
    for (const FilterClause& clause : spec.clauses) {
        // The first matching drop clause settles the answer. Clause order therefore affects the
        // cost but not the result.
        if (clause.action == ClauseAction::drop && clause_matches_event(clause, event, kind, text.view)) return false;
    }
    return true;
}

// The returned views point into the labels held by the spec, so the spec must outlive them.
std::vector<std::string_view> spec_labels_of_event(const FilterSpec& spec, const model::TranscriptEvent& event) {
    std::vector<std::string_view> labels;
    const model::EventKind kind = model::kind_of(event);
    EventText text;
    bool text_ready = false;
    for (const FilterClause& clause : spec.clauses) {
        if (clause.action != ClauseAction::tag || !clause.label) continue;
        // The text is built at most once, and only when a labelled tag clause is reached.
        if (!text_ready) {
            fill_event_text(event, text);
            text_ready = true;
        }
        if (clause_matches_event(clause, event, kind, text.view)) labels.push_back(*clause.label);
    }
    return labels;
}

namespace {

using Group = std::pair<std::string_view, std::string_view>;

// Keep the array size equal to the number of entries. A size set too large leaves empty pairs at
// the end, and their empty pattern would match every text. The names only label the groups, since
// compiling reads the patterns alone.
constexpr std::array<Group, 6> kNoiseGroups{{
    {"xml_tags",
     R"(<(?:system[_-](?:instruction|reminder)|local-command-(?:stdout|stderr|caveat)|command-(?:name|message|args)|task-notification|persisted-output|output-file)\b)"},
    {"local_command_caveat", R"(Caveat: The messages below were generated by the user while running local commands\.)"},
    {"remaining_tasks_ack", "REMAINING_TASKS_ACKNOWLEDGED"},
    {"angle_token", R"(<<[a-z][a-z0-9-]*>>)"},
    {"skill_base_dir", R"(^Base directory for this skill:)"},
    {"hash_banner", R"((?:###\s+[\w][\w \-]{0,30}\s+){3,}###)"},
}};

// Used by the signal spec on top of the noise groups. Each pattern is anchored with \A, so a
// mention later in a message does not match. The (?-i:[Ii]) parts switch case folding off for one
// letter and list its two accepted forms.
constexpr std::array<Group, 5> kSignalExtraGroups{{
    {"xml_tags_extra", R"(\A\s*<(?:teammate-message|scheduled-task|agent-message|cross-session-message)(?:[\s/>]|$))"},
    {"relay_preamble", R"(\A\s*Another Torvane sess(?-i:[Ii])on sent a message:)"},
    {"augment_agent", R"(\A\s*# Augment Agent(?:\s|$))"},
    {"role_reminder", R"(\A\s*\[Role Rem(?-i:[Ii])nder(?:[\s:\]]|$))"},
    {"command_echo", R"(\A\s*<bash-(?:input|stdout|stderr)\b)"},
}};

// The caller owns the first flag, so consecutive calls extend one comma-separated list. Names and
// patterns go through the JSON writer because raw backslashes and quotes would break the document.
void append_groups(std::string& out, std::span<const Group> groups, bool& first) {
    for (const auto& [name, pattern] : groups) {
        if (!first) out.push_back(',');
        first = false;
        out.push_back('[');
        support::write_json_string_plain(out, name, true);
        out.push_back(',');
        support::write_json_string_plain(out, pattern, true);
        out.push_back(']');
    }
}

// One clause in the built-ins' fixed key order; `predicate` is the predicate's members
// after "kind".
void append_clause(std::string& out, std::string_view predicate, std::string_view applies_to, bool negate) {
    // Both fragments are pasted in unescaped, so they must already be valid JSON. An applies_to of
    // "user", quotes included, gives ["user"]; an empty one gives [], meaning every kind.
    out += R"({"predicate":{)";
    out += predicate;
    out += R"(},"action":"drop","applies_to":[)";
    out += applies_to;
    out += R"(],"negate":)";
    out += negate ? "true" : "false";
    out += R"(,"label":null})";
}

// Returns the members without surrounding braces, as append_clause expects. Matching ignores case
// for all the groups because they share one expression.
std::string text_matches_any(bool with_signal_extras) {
    std::string predicate = R"("kind":"TextMatchesAny","groups":[)";
    bool first = true;
    append_groups(predicate, kNoiseGroups, first);
    if (with_signal_extras) append_groups(predicate, kSignalExtraGroups, first);
    predicate += R"(],"ignore_case":true)";
    return predicate;
}

}  // namespace

const std::string& noise_spec_json() {
    // A local static is built once, even if threads arrive together, and the returned reference
    // stays valid until the program's statics are destroyed.
    static const std::string text = [] {
        std::string out = R"({"clauses":[)";
        // The only clause is limited to user entries, so this spec keeps every other kind of
        // event.
        append_clause(out, text_matches_any(false), R"("user")", false);
        out += "]}";
        return out;
    }();
    return text;
}

const std::string& signal_spec_json() {
    static const std::string text = [] {
        std::string out = R"({"clauses":[)";
        // Negation turns the list into an allow list: a user entry gives true != true, so it
        // stays, while any kind not listed gives false != true and is dropped.
        append_clause(out, R"("kind":"KindIs","kinds":["assistant","user"])", "", true);
        out.push_back(',');
        append_clause(out, text_matches_any(true), R"("user")", false);
        out.push_back(',');
        // The model name is compared whole and case-sensitively, not as a pattern.
        append_clause(out, R"("kind":"ModelIs","models":["<synthetic>"])", R"("assistant")", false);
        out.push_back(',');
        // The empty scope covers every kind, but an event without metadata has no flag to test and
        // is not dropped here.
        append_clause(out, R"("kind":"MetaFlag","flag":"is_sidechain")", "", false);
        out.push_back(',');
        // A user entry whose blocks contribute no text is dropped as well, since its joined text
        // is empty.
        append_clause(out, R"("kind":"TextEmpty","consider_tool_use":false)", R"("user")", false);
        out.push_back(',');
        // Assistant entries need the tool-use check: one with no text but a tool call is kept, and
        // one with neither is dropped.
        append_clause(out, R"("kind":"TextEmpty","consider_tool_use":true)", R"("assistant")", false);
        out += "]}";
        return out;
    }();
    return text;
}

const FilterSpec& noise_spec() {
    static const FilterSpec spec = [] {
        auto compiled = compile_filter_spec(noise_spec_json());
        // The text is built in, so a failure here is a programming error, not bad input. The check
        // has to come before the value is taken.
        RZ_ASSERT(compiled.ok(), "NOISE_SPEC compiles");
        return std::move(compiled).value();
    }();
    return spec;
}

const FilterSpec& signal_spec() {
    // Building this calls signal_spec_json, whose own static is then finished first. Later calls
    // return the same compiled object.
    static const FilterSpec spec = [] {
        auto compiled = compile_filter_spec(signal_spec_json());
        RZ_ASSERT(compiled.ok(), "SIGNAL_SPEC compiles");
        return std::move(compiled).value();
    }();
    return spec;
}

}  // namespace rz::core::filter
