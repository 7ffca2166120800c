// The corpus statistics accumulator, merged in run order, its name counts by frequency
// and the slowest tools kept across runs.
#include "core/stats/stats.hpp"

#include <algorithm>

#include "core/model/entry_text.hpp"
#include "core/model/parsed_json.hpp"
#include "core/value/value_writer.hpp"
#include "core/parse/driver.hpp"
#include "core/support/utf8.hpp"

namespace rz::core::stats {

// Gathers counts from transcripts into one running state and turns them into a CorpusStats on
// request. Each event passes through add_transcript, which adds to the plain totals in s_ and to
// the name counters and session set beside it; finish then ranks the counters and fills in the
// lists. Partial accumulators can be merged, but in transcript order, because first appearance
// settles ties between equal counts. A separate helper keeps a bounded list of the longest tool
// calls.
void NameCounter::count_name(std::string_view name, std::uint64_t n) {
    const auto it = index_.find(std::string(name));
    if (it != index_.end()) {
        counts_[it->second] += n;
        return;
    }
    // The index is the size before the push, and both vectors grow together, so one position
    // serves name and count alike.
    index_.emplace(std::string(name), names_.size());
    names_.emplace_back(name);
    counts_.push_back(n);
}

// Walks the names in their order of first appearance, so names new to this counter are appended in
// that order.
void NameCounter::merge(const NameCounter& later) {
    for (std::size_t i = 0; i < later.names_.size(); ++i) count_name(later.names_[i], later.counts_[i]);
}

CountList NameCounter::counts_by_frequency() const {
    CountList out;
    out.reserve(names_.size());
    for (std::size_t i = 0; i < names_.size(); ++i) out.emplace_back(names_[i], counts_[i]);
    // Stability keeps ties in order of first appearance: Read 2, Bash 5, Edit 2 becomes Bash,
    // Read, Edit.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    return out;
}

namespace {

// Strict comparisons keep the earlier-seen timestamp when two denote the same instant, so merging
// in order picks the same one as a single pass.
void widen_span(CorpusStats& s, const support::Timestamp& ts) {
    if (!s.first_timestamp || support::instant_order(ts, *s.first_timestamp) < 0) s.first_timestamp = ts;
    if (!s.last_timestamp || support::instant_order(ts, *s.last_timestamp) > 0) s.last_timestamp = ts;
}

}  // namespace

void StatsAccumulator::add_transcript(std::span<const model::TranscriptEvent> events) {
    CorpusStats& s = s_;
    // Read before the increment below; only the first transcript records error positions.
    const bool first = s.files == 0;
    ++s.files;
    // Tool name by call id, for this transcript only, so a result is never matched to a call in
    // another one. The views point into the events, which must outlive the call.
    std::unordered_map<std::string_view, std::string_view> tool_names;
    for (std::size_t p = 0; p < events.size(); ++p) {
        const model::TranscriptEvent& event = events[p];
        kinds_.count_name(model::event_kind_name(model::kind_of(event)));
        if (const model::EntryMeta* meta = model::meta_of(event)) {
            sessions_.insert(meta->session_id);
            widen_span(s, meta->timestamp);
            if (meta->is_sidechain) ++s.sidechain;
        }
        if (const auto* u = std::get_if<model::UserEntry>(&event)) {
            std::string scratch;
            s.text_chars += support::char_count(user_entry_text(*u, scratch));
            if (entry_is_interrupted(*u)) ++s.interrupts;
            if (const auto* blocks = std::get_if<std::vector<model::ContentBlock>>(&u->content)) {
                for (const auto& b : *blocks) {
                    const auto* r = std::get_if<model::ToolResultBlock>(&b);
                    if (r == nullptr) continue;
                    s.tool_io_chars += support::char_count(r->content);
                    if (!r->is_error) continue;
                    ++s.tool_errors;
                    // Positions only grow, so comparing with the last one is enough to list an
                    // entry once, even when it holds several failing results.
                    if (first && (first_error_events_.empty() || first_error_events_.back() != p))
                        first_error_events_.push_back(p);
                    // A failing result whose call has not appeared earlier in the transcript still
                    // counts in tool_errors but under no name, so the counts by name may add up to
                    // less than the total.
                    if (const auto it = tool_names.find(r->tool_use_id); it != tool_names.end())
                        errors_by_name_.count_name(it->second);
                }
            }
        } else if (const auto* a = std::get_if<model::AssistantEntry>(&event)) {
            s.text_chars += support::char_count(blocks_text(a->blocks));
            models_.count_name(a->model);
            for (const auto& b : a->blocks) {
                if (const auto* t = std::get_if<model::ThinkingBlock>(&b)) {
                    s.thinking_chars += support::char_count(t->thinking);
                } else if (const auto* use = std::get_if<model::ToolUseBlock>(&b)) {
                    tools_.count_name(use->name);
                    tool_names[use->id] = use->name;
                    s.tool_io_chars += value::measure_json_value(use->input, value::RepeatedKeys::collapse, value::NumberStyle::json);
                }
            }
        } else if (const auto* att = std::get_if<model::AttachmentEntry>(&event)) {
            attachments_.count_name(att->attachment_type);
        } else if (const auto* mode = std::get_if<model::ModeEntry>(&event)) {
            sessions_.insert(mode->session_id);
        }
        ++s.events;
    }
}

void StatsAccumulator::merge(StatsAccumulator&& later) {
    CorpusStats& s = s_;
    const CorpusStats& l = later.s_;
    // Must come before the file count is raised: only an accumulator without transcripts takes
    // over the later one's positions, as its first transcript then becomes the first overall.
    if (s.files == 0) first_error_events_ = std::move(later.first_error_events_);
    s.files += l.files;
    s.events += l.events;
    s.text_chars += l.text_chars;
    s.thinking_chars += l.thinking_chars;
    s.tool_io_chars += l.tool_io_chars;
    s.interrupts += l.interrupts;
    s.tool_errors += l.tool_errors;
    s.sidechain += l.sidechain;
    // Both ends go through the same widening, and an accumulator that saw no timestamps leaves the
    // span as it is.
    if (l.first_timestamp) widen_span(s, *l.first_timestamp);
    if (l.last_timestamp) widen_span(s, *l.last_timestamp);
    kinds_.merge(later.kinds_);
    models_.merge(later.models_);
    tools_.merge(later.tools_);
    errors_by_name_.merge(later.errors_by_name_);
    attachments_.merge(later.attachments_);
    // The set's merge moves over only the ids not yet present, so a session spread over several
    // runs counts once.
    if (sessions_.empty()) sessions_ = std::move(later.sessions_);
    else sessions_.merge(later.sessions_);
}

// Works on a copy, so more transcripts can be added afterwards and finish called again.
CorpusStats StatsAccumulator::finish() const {
    CorpusStats s = s_;
    // A single transcript without failures yields an empty list; zero or several transcripts leave
    // the field unset.
    if (s.files == 1) s.error_events = first_error_events_;
    s.kinds = kinds_.counts_by_frequency();
    s.models = models_.counts_by_frequency();
    s.tools = tools_.counts_by_frequency();
    s.tool_errors_by_name = errors_by_name_.counts_by_frequency();
    s.attachment_types = attachments_.counts_by_frequency();
    s.sessions = sessions_.size();
    return s;
}

CorpusStats aggregate_stats(std::span<const std::span<const model::TranscriptEvent>> transcripts) {
    StatsAccumulator acc;
    for (const auto& events : transcripts) acc.add_transcript(events);
    return acc.finish();
}

// Cutting after each merge loses nothing, since a dropped call already has `limit` calls ahead of
// it that later ones cannot put behind it. With a limit of 2, kept 90 and 40 plus later 40 and 70
// leave 90 and 70.
void keep_slowest_tools(std::vector<SlowTool>& kept, std::span<const SlowTool> later, std::size_t limit) {
    kept.insert(kept.end(), later.begin(), later.end());
    // Stable: of equal durations the earlier call stays ahead, whichever run it came from.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const SlowTool& a, const SlowTool& b) { return a.duration_ms > b.duration_ms; });
    if (kept.size() > limit) kept.resize(limit);
}

}  // namespace rz::core::stats
