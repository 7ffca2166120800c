// Event filter specs: a JSON document of ordered clauses, compiled once into an immutable
// FilterSpec, then evaluated per event to keep or drop it and to collect tag labels.
// The built-in NOISE_SPEC and SIGNAL_SPEC are compiled on first use.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "core/model/entry.hpp"
#include "core/support/regex.hpp"
#include "core/support/result.hpp"
#include "core/value/value.hpp"

namespace rz::core::filter {

// Hash set of texts that can be probed with a string_view.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

enum class ClauseAction : std::uint8_t { drop, tag };
enum class MetaFlagName : std::uint8_t { is_meta, is_sidechain, is_compact_summary, is_visible_in_transcript_only };

struct KindIs {
    std::vector<model::EventKind> kinds;
};
struct MetaFlag {
    MetaFlagName flag = MetaFlagName::is_meta;
};
struct EntrypointIn {
    TextSet entrypoints;
};
struct ModelIs {
    TextSet models;
};
struct TextEmpty {
    bool consider_tool_use = false;
};
struct TextMatchesAny {
    support::Regex regex;  // every group combined into one expression
};
struct TextInSet {
    std::string strip_trailing;
    TextSet phrases;
};
struct WordCountAtMost {
    std::uint64_t n = 0;
};

using FilterPredicate =
    std::variant<KindIs, MetaFlag, EntrypointIn, ModelIs, TextEmpty, TextMatchesAny, TextInSet, WordCountAtMost>;

struct FilterClause {
    FilterPredicate predicate;
    ClauseAction action = ClauseAction::drop;
    std::vector<model::EventKind> applies_to;  // empty: every kind
    bool negate = false;
    std::optional<std::string> label;
};

// Immutable once compiled; read concurrently without locking.
struct FilterSpec {
    std::vector<FilterClause> clauses;
};

// Compiles a FilterSpec JSON document; the error is the first fault's message.
support::Result<FilterSpec> compile_filter_spec(std::string_view json_text);

// One clause object of a spec's "clauses" array.
support::Result<FilterClause> read_filter_clause(const value::Value& clause);

// The optional array member as kinds: non-strings skipped, unknown names fail.
support::Result<std::vector<model::EventKind>> read_kind_list(const value::Value& object, std::string_view key);
// The optional array member as a set of its string elements.
TextSet read_string_list(const value::Value& object, std::string_view key);

// The [name, pattern] groups combined into one expression ("(?i)" first when asked).
support::Result<support::Regex> compile_phrase_groups(const value::Value& groups, bool ignore_case);

// Trimmed, trailing `strip_trailing` characters removed, trimmed again, lower-cased.
std::string normalize_phrase_text(std::string_view text, std::string_view strip_trailing);

// The text the predicates test: a user's plain content or its text blocks joined with one
// space, an assistant's text blocks joined likewise, empty for every other kind.
std::string event_filter_text(const model::TranscriptEvent& event);

bool clause_matches_event(const FilterClause& clause, const model::TranscriptEvent& event, model::EventKind kind,
                          std::string_view text);
// No drop clause matches.
bool spec_keeps_event(const FilterSpec& spec, const model::TranscriptEvent& event);
// Labels of the matching labelled tag clauses, in clause order, repeats kept.
std::vector<std::string_view> spec_labels_of_event(const FilterSpec& spec, const model::TranscriptEvent& event);

// The built-in specs, compiled once per process.
const FilterSpec& noise_spec();
const FilterSpec& signal_spec();
// Their compact JSON texts.
const std::string& noise_spec_json();
const std::string& signal_spec_json();

}  // namespace rz::core::filter
