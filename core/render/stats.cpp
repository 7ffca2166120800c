#include "core/render/stats.hpp"

#include <algorithm>
#include <cstdio>

#include "core/render/entry_text.hpp"
#include "core/parse/driver.hpp"
#include "core/render/text.hpp"
#include "core/value/value_writer.hpp"

namespace rz::core::render {

void NameCounter::count_name(std::string_view name, std::uint64_t n) {
    const auto it = index_.find(std::string(name));
    if (it != index_.end()) {
        counts_[it->second] += n;
        return;
    }
    index_.emplace(std::string(name), names_.size());
    names_.emplace_back(name);
    counts_.push_back(n);
}

void NameCounter::merge(const NameCounter& later) {
    for (std::size_t i = 0; i < later.names_.size(); ++i) count_name(later.names_[i], later.counts_[i]);
}

CountList NameCounter::counts_by_frequency() const {
    CountList out;
    out.reserve(names_.size());
    for (std::size_t i = 0; i < names_.size(); ++i) out.emplace_back(names_[i], counts_[i]);
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    return out;
}

namespace {

void widen_span(CorpusStats& s, const support::Timestamp& ts) {
    if (!s.first_timestamp || support::instant_order(ts, *s.first_timestamp) < 0) s.first_timestamp = ts;
    if (!s.last_timestamp || support::instant_order(ts, *s.last_timestamp) > 0) s.last_timestamp = ts;
}

}  // namespace

void StatsAccumulator::add_transcript(std::span<const model::TranscriptEvent> events) {
    CorpusStats& s = s_;
    const bool first = s.files == 0;
    ++s.files;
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
            s.text_chars += char_count(user_entry_text(*u, scratch));
            if (entry_is_interrupted(*u)) ++s.interrupts;
            if (const auto* blocks = std::get_if<std::vector<model::ContentBlock>>(&u->content)) {
                for (const auto& b : *blocks) {
                    const auto* r = std::get_if<model::ToolResultBlock>(&b);
                    if (r == nullptr) continue;
                    s.tool_io_chars += char_count(r->content);
                    if (!r->is_error) continue;
                    ++s.tool_errors;
                    if (first && (first_error_events_.empty() || first_error_events_.back() != p))
                        first_error_events_.push_back(p);
                    if (const auto it = tool_names.find(r->tool_use_id); it != tool_names.end())
                        errors_by_name_.count_name(it->second);
                }
            }
        } else if (const auto* a = std::get_if<model::AssistantEntry>(&event)) {
            s.text_chars += char_count(blocks_text(a->blocks));
            models_.count_name(a->model);
            for (const auto& b : a->blocks) {
                if (const auto* t = std::get_if<model::ThinkingBlock>(&b)) {
                    s.thinking_chars += char_count(t->thinking);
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
    if (s.files == 0) first_error_events_ = std::move(later.first_error_events_);
    s.files += l.files;
    s.events += l.events;
    s.text_chars += l.text_chars;
    s.thinking_chars += l.thinking_chars;
    s.tool_io_chars += l.tool_io_chars;
    s.interrupts += l.interrupts;
    s.tool_errors += l.tool_errors;
    s.sidechain += l.sidechain;
    if (l.first_timestamp) widen_span(s, *l.first_timestamp);
    if (l.last_timestamp) widen_span(s, *l.last_timestamp);
    kinds_.merge(later.kinds_);
    models_.merge(later.models_);
    tools_.merge(later.tools_);
    errors_by_name_.merge(later.errors_by_name_);
    attachments_.merge(later.attachments_);
    if (sessions_.empty()) sessions_ = std::move(later.sessions_);
    else sessions_.merge(later.sessions_);
}

CorpusStats StatsAccumulator::finish() const {
    CorpusStats s = s_;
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

void keep_slowest_tools(std::vector<SlowTool>& kept, std::span<const SlowTool> later, std::size_t limit) {
    kept.insert(kept.end(), later.begin(), later.end());
    // Stable: of equal durations the earlier call stays ahead, whichever run it came from.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const SlowTool& a, const SlowTool& b) { return a.duration_ms > b.duration_ms; });
    if (kept.size() > limit) kept.resize(limit);
}

JsonTree counts_object(const CountList& counts) {
    JsonTree::Object members;
    members.reserve(counts.size());
    for (const auto& [name, n] : counts) members.emplace_back(name, JsonTree::u64(n));
    return JsonTree::object(std::move(members));
}

JsonTree render_stats_json(const CorpusStats& s) {
    using J = JsonTree;
    std::vector<JsonMember> pairs;
    pairs.emplace_back("files", J::u64(s.files));
    pairs.emplace_back("events", J::u64(s.events));
    pairs.emplace_back("kinds", counts_object(s.kinds));
    pairs.emplace_back("models", counts_object(s.models));
    pairs.emplace_back("tools", counts_object(s.tools));
    pairs.emplace_back("tool_errors_by_name", counts_object(s.tool_errors_by_name));
    pairs.emplace_back("attachment_types", counts_object(s.attachment_types));
    pairs.emplace_back("text_chars", J::u64(s.text_chars));
    pairs.emplace_back("thinking_chars", J::u64(s.thinking_chars));
    pairs.emplace_back("tool_io_chars", J::u64(s.tool_io_chars));
    pairs.emplace_back("sessions", J::u64(s.sessions));
    pairs.emplace_back("first_timestamp", s.first_timestamp ? J::timestamp(*s.first_timestamp) : J::null());
    pairs.emplace_back("last_timestamp", s.last_timestamp ? J::timestamp(*s.last_timestamp) : J::null());
    pairs.emplace_back("interrupts", J::u64(s.interrupts));
    pairs.emplace_back("tool_errors", J::u64(s.tool_errors));
    if (s.error_events) {
        J::Array items;
        for (std::uint64_t p : *s.error_events) items.push_back(J::u64(p));
        pairs.emplace_back("error_events", J::array(std::move(items)));
    }
    J::Array slow;
    for (const SlowTool& t : s.slowest_tools)
        slow.push_back(object_from_pairs(
            {{"tool", J::string(t.tool)}, {"duration_ms", J::i64(t.duration_ms)}, {"is_error", J::boolean(t.is_error)}}));
    pairs.emplace_back("slowest_tools", J::array(std::move(slow)));
    pairs.emplace_back("sidechain", J::u64(s.sidechain));
    return object_from_pairs(std::move(pairs));
}

std::string size_text(std::uint64_t n) {
    if (n < 1024) return std::to_string(n) + "B";
    const char* unit = "TB";
    double div = 1099511627776.0;
    if (n < 1048576ull) unit = "KB", div = 1024.0;
    else if (n < 1073741824ull) unit = "MB", div = 1048576.0;
    else if (n < 1099511627776ull) unit = "GB", div = 1073741824.0;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f%s", static_cast<double>(n) / div, unit);
    return buf;
}

std::string render_stats_text(const CorpusStats& s) {
    std::vector<std::string> lines;
    auto row = [&](std::string_view label, const std::string& value) {
        std::string line(label);
        if (line.size() < 12) line.append(12 - line.size(), ' ');
        line += ' ';
        line += value;
        lines.push_back(std::move(line));
    };
    row("files", std::to_string(s.files));
    row("events", std::to_string(s.events));
    row("kinds", count_list_text(s.kinds));
    row("models", count_list_text(s.models));
    row("tools", count_list_text(s.tools));
    row("tool errors", count_list_text(s.tool_errors_by_name));
    row("attachments", count_list_text(s.attachment_types));
    row("text", size_text(s.text_chars));
    row("thinking", size_text(s.thinking_chars));
    row("tool io", size_text(s.tool_io_chars));
    row("sessions", std::to_string(s.sessions));
    row("span", s.first_timestamp && s.last_timestamp
                    ? date_time_text(*s.first_timestamp) + " \u2192 " + date_time_text(*s.last_timestamp)
                    : std::string("-"));
    row("interrupts", std::to_string(s.interrupts));
    row("errors", std::to_string(s.tool_errors));
    if (s.error_events) {
        std::string v;
        for (std::size_t i = 0; i < s.error_events->size(); ++i) {
            if (i) v += " \u00b7 ";
            v += std::to_string((*s.error_events)[i]);
        }
        row("error events", v.empty() ? "-" : v);
    }
    std::string slow;
    for (std::size_t i = 0; i < s.slowest_tools.size(); ++i) {
        const SlowTool& t = s.slowest_tools[i];
        if (i) slow += " \u00b7 ";
        slow += t.tool + " " + std::to_string(t.duration_ms) + "ms" + (t.is_error ? " [err]" : "");
    }
    row("slowest tools", slow.empty() ? "-" : slow);
    row("sidechain", std::to_string(s.sidechain));
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

}  // namespace rz::core::render
