// The grep engine over events: compact projections of events for the scan index, pattern
// sets of 1 to 64 expressions compiled under a budget tied to the read limit, and the
// matching of events, projections and plain texts with the kind, tool and error filters,
// match caps and the scan-wide item limit. Haystacks agree byte for byte with rendering's
// `event_haystack`.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/model/entry.hpp"
#include "core/render/haystack.hpp"
#include "core/scan/engine/budget.hpp"
#include "core/scan/engine/line_parse.hpp"
#include "core/scan/index/format.hpp"
#include "core/support/regex.hpp"
#include "core/toolcall/names.hpp"
#include "core/toolcall/registry.hpp"

namespace rz::core::scan {

// ---- Projection ----

enum class ItemTag : std::uint8_t { text = 0, thinking = 1, tool = 2 };
struct ProjectedItem {
    ItemTag tag = ItemTag::text;
    std::string text;
    bool operator==(const ProjectedItem&) const = default;
};
struct ProjectedRecord {
    std::uint8_t kind = 0;  // TranscriptEvent's variant index
    std::vector<std::string> tool_use_names;
    std::vector<std::string> result_ids;
    std::vector<ProjectedItem> items;
    bool operator==(const ProjectedRecord&) const = default;
};

std::string_view event_kind_name(std::uint8_t kind) noexcept;

// Where a record's item text lies in its encoding.
struct TextSpan {
    std::size_t at = 0;
    std::size_t len = 0;
};
// Appends the event's projected record, encoded (its own u32 length first), to `out`, and
// where each of its item texts lies there to `texts`: the record decode_projected_records
// gives back is the event's projection (the haystack parts of render::event_haystack).
void encode_search_event(const model::TranscriptEvent& event, std::string& out, std::vector<TextSpan>& texts);
// The same record of a line that reads as a user or assistant entry, encoded straight from
// the line as the entry reader reads it (a value::TreeNode or value::DomNode of the whole
// line), without the entry being built; false, with nothing appended, for any other line,
// whose record comes from its event. The line must be one the entry reader accepts.
template <class N>
bool encode_search_json(N line, std::string& out, std::vector<TextSpan>& texts);
std::optional<std::vector<ProjectedRecord>> decode_projected_records(std::string_view bytes);
std::string projected_haystack(const ProjectedRecord& record, render::HaystackParts parts);
Result<std::uint64_t> projected_haystack_length(const ProjectedRecord& record, render::HaystackParts parts,
                                                        std::uint64_t budget);

// ---- Pattern sets ----

struct GrepPattern {
    std::uint64_t id = 0;
    std::string text;
    std::optional<std::uint64_t> max;
};

struct GrepOptions {
    std::vector<std::string> kinds;
    std::optional<std::string> tool;
    std::uint64_t context = 0;
    bool errors = false;
    render::HaystackParts where{true, true, true};
    bool with_result = false;
    bool ignore_case = false;
};

struct CompiledPattern {
    std::optional<std::uint64_t> max;
    support::Regex regex;
    std::uint64_t id = 0;
    // Texts one of which lies inside a single piece of every haystack the pattern matches
    // (they hold no byte that joins pieces); empty when the pattern promises none. A
    // haystack whose pieces hold none of them is not run through the expression.
    std::vector<std::string> piece_literals;
};

struct GrepQuery {
    std::vector<CompiledPattern> patterns;
    std::vector<std::uint64_t> counts;
    GrepOptions options;
    toolcall::ToolRegistryHandle registry;
    StagingReservation staging;
    std::optional<toolcall::NameSet> tool_names;
    std::uint64_t matched_items = 0;
    std::uint64_t examined = 0;
    std::uint64_t searched_sources = 0;
    bool coverage_complete = true;
};

Result<GrepQuery> compile_grep_patterns(std::vector<GrepPattern> patterns, GrepOptions options,
                                                ScanBudget& budget, const CancellationToken& cancel);


// ---- Matching ----

using MatchedFlags = std::vector<std::uint8_t>;
using ToolNamesMap = std::unordered_map<std::string, std::string>;
struct ToolResultInfo {
    std::string name;
    bool is_error = false;
    bool user_rejected = false;
    std::optional<std::int64_t> elapsed_micros;
    std::optional<std::int64_t> duration_ms;  // the same, in the rounding of the activity views
};
using ToolResultsMap = std::unordered_map<std::string, ToolResultInfo>;

using SearchEvent = std::variant<const model::TranscriptEvent*, const ProjectedRecord*>;

struct EventHit {
    MatchedFlags flags;
    StagingReservation reservation;
};

// The line's index line; `texts` is room for where the record's item texts lie (left
// telling that).
// `json`, when given, is the line's JSON, which the record is then encoded from.
IndexedLine indexed_line(const model::TranscriptEvent& e, std::string_view line, std::vector<TextSpan>& texts,
                         const LineJson* json = nullptr);
// The event's accounted size, both parts of record_accounted_bytes (saturating): what a
// window slot holding it is charged beside the slot itself.
std::uint64_t event_footprint(const model::TranscriptEvent& e);
// The facts of an event (see EventFacts) for the query's patterns and haystack parts, as
// deciding would find them; what the function is handed is copied out of the query. With
// `indexed`, also each line's index line.
std::shared_ptr<const EventFactsFn> event_facts_for(const GrepQuery& q, bool indexed = false);
// `facts`, when given, were worked out for this event by event_facts_for of this query.
// The holds deciding a walked line takes, in order (its event's, its flags', its haystack's),
// where the line's facts tell that deciding it goes the plain way to them: no filter that
// may pass it over first, its examination within the events left, its haystack's length
// within the read left. None otherwise.
std::optional<std::array<std::uint64_t, 3>> walked_line_holds(const GrepQuery& query, const EventFacts& facts,
                                                              std::uint64_t footprint, const ScanBudget& budget);
Result<std::optional<EventHit>> match_grep_event(GrepQuery& query, SearchEvent event, std::uint64_t footprint,
                                                         const ToolNamesMap& names, const ToolResultsMap& results,
                                                         ScanBudget& budget, const CancellationToken& cancel,
                                                         const EventFacts* facts = nullptr);
Result<std::vector<std::uint64_t>> collect_hit_patterns(GrepQuery& query, const MatchedFlags& flags,
                                                                StagingReservation& reservation, ScanBudget& budget,
                                                                const CancellationToken& cancel);
Result<Unit> match_patterns_on_text(const GrepQuery& query, std::string_view haystack, MatchedFlags& flags,
                                            std::uint64_t deadline_unix_ms, const CancellationToken& cancel);
// The literals of `piece_literals` for a pattern text: the longest run without a space or a
// line feed of each branch's leading literal; empty when some branch has none.
std::vector<std::string> pattern_piece_literals(std::string_view text, bool ignore_case);
// Whether `needle` occurs in `hay` as bytes.
bool contains_bytes(std::string_view hay, std::string_view needle) noexcept;
bool patterns_saturated(const GrepQuery& query) noexcept;
bool some_pattern_capped_full(const GrepQuery& query) noexcept;
bool tool_passes_filter(const GrepQuery& query, std::string_view name);

struct TextHit {
    std::vector<std::uint64_t> ids;
    StagingReservation reservation;
};
Result<TextHit> grep_event_text(GrepQuery& query, std::string_view text, ScanBudget& budget,
                                        const CancellationToken& cancel);

std::string search_haystack(SearchEvent event, render::HaystackParts parts);
Result<std::uint64_t> search_haystack_length(SearchEvent event, render::HaystackParts parts,
                                                     std::uint64_t budget);
// Inline: every staged, decided and walked line asks for its blocks several times.
inline std::span<const model::ContentBlock> event_content_blocks(const model::TranscriptEvent& event) {
    if (const auto* a = std::get_if<model::AssistantEntry>(&event)) return a->blocks;
    if (const auto* u = std::get_if<model::UserEntry>(&event))
        if (const auto* b = std::get_if<std::vector<model::ContentBlock>>(&u->content)) return *b;
    return {};
}

}  // namespace rz::core::scan
