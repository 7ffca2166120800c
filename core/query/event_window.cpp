// Event selection and windows of one transcript.
#include "core/query/event_window.hpp"

#include "core/parse/driver.hpp"
#include "core/support/unicode.hpp"

namespace rz::core::query {

namespace {

// Open for an empty part; else the trimmed part as a signed number; none when it is not one.
std::optional<std::optional<std::int64_t>> parse_range_bound(std::string_view part) {
    // The two optional levels keep two cases apart: an outer none means the text is not a number,
    // an inner none means the side is open. So "" reads as an open side, "-4" as the number -4 and
    // "x" as a failure.
    if (part.empty()) return std::optional<std::int64_t>();
    const std::optional<std::int64_t> n = support::parse_i64(support::trim(part));
    if (!n) return std::nullopt;
    return n;
}

}  // namespace

bool has_failing_result(const model::TranscriptEvent& event) {
    const auto* user = std::get_if<model::UserEntry>(&event);
    if (user == nullptr) return false;
    const auto* blocks = std::get_if<std::vector<model::ContentBlock>>(&user->content);
    // A user content that is not a list of blocks cannot carry a tool result.
    if (blocks == nullptr) return false;
    for (const auto& b : *blocks)
        if (const auto* r = std::get_if<model::ToolResultBlock>(&b); r != nullptr && r->is_error) return true;
    return false;
}

// Each kept item pairs the raw index with a pointer into `events`, so that vector must outlive the
// result and must not be resized meanwhile.
std::vector<SelectedEvent> select_events(const std::vector<model::TranscriptEvent>& events,
                                         const std::vector<std::string>& kinds, const filter::FilterSpec* spec,
                                         bool errors) {
    std::vector<SelectedEvent> out;
    for (std::size_t i = 0; i < events.size(); ++i) {
        const model::TranscriptEvent& event = events[i];
        if (!kinds.empty()) {
            const std::string_view kind = model::event_kind_name(model::kind_of(event));
            bool listed = false;
            for (const std::string& k : kinds) listed = listed || k == kind;
            if (!listed) continue;
        }
        if (spec != nullptr && !filter::spec_keeps_event(*spec, event)) continue;
        if (errors && !has_failing_result(event)) continue;
        out.emplace_back(i, &event);
    }
    return out;
}

std::optional<EventRange> read_event_range(std::string_view text) {
    const std::size_t colon = text.find(':');
    std::optional<std::optional<std::int64_t>> start, end;
    // Exactly one colon is accepted. "3:8" gives start 3 and end 8, while "3" and "1:2:3" leave
    // both bounds unset and fail at the check below.
    if (colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos) {
        start = parse_range_bound(text.substr(0, colon));
        end = parse_range_bound(text.substr(colon + 1));
    }
    if (!start || !end) return std::nullopt;
    return EventRange{*start, *end};
}

std::size_t apply_event_window(std::vector<SelectedEvent>& selected, const EventWindow& window) {
    if (window.head) {
        if (selected.size() > *window.head) selected.resize(*window.head);
    } else if (window.tail) {
        // A tail of 0 erases the whole selection. The size check keeps end() minus the tail from
        // pointing before begin().
        if (selected.size() > *window.tail)
            selected.erase(selected.begin(), selected.end() - std::ptrdiff_t(*window.tail));
    } else if (window.range) {
        const EventRange& range = *window.range;
        // The test is on the raw index, not on the place within the selection: with raw indexes 3,
        // 8 and 12 selected, the range 5:10 keeps only 8. A negative end removes everything, since
        // no index lies below it.
        std::erase_if(selected, [&](const SelectedEvent& e) {
            // Raw indexes fit a signed 64-bit number; a negative start bounds nothing.
            const auto i = static_cast<std::int64_t>(e.first);
            return (range.start && i < *range.start) || (range.end && i >= *range.end);
        });
    } else if (!window.all && selected.size() > window.cap) {
        // With 250 events selected and a cap of 200, the first 50 go and 50 is returned; the other
        // windows return 0 whatever they cut.
        const std::size_t hidden = selected.size() - window.cap;
        selected.erase(selected.begin(), selected.begin() + std::ptrdiff_t(hidden));
        return hidden;
    }
    return 0;
}

std::vector<AssistantToolUse> assistant_tool_uses_between(const std::vector<model::TranscriptEvent>& events,
                                                          const support::Timestamp& since,
                                                          const support::Timestamp& until) {
    std::vector<AssistantToolUse> out;
    for (const model::TranscriptEvent& event : events) {
        const auto* assistant = std::get_if<model::AssistantEntry>(&event);
        if (assistant == nullptr) continue;
        const support::Timestamp& ts = assistant->meta.timestamp;
        // The interval is half open, so an entry stamped exactly `until` is left out. The loop
        // skips instead of stopping, so entries out of time order are still found.
        if (support::instant_order(ts, since) < 0 || support::instant_order(ts, until) >= 0) continue;
        for (const model::ContentBlock& block : assistant->blocks)
            if (const auto* use = std::get_if<model::ToolUseBlock>(&block)) out.push_back({assistant, use});
    }
    return out;
}

}  // namespace rz::core::query
