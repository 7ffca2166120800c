// Benchmark of bounded record encoding over the largest transcript of a generated corpus
// (argv[1] or RZ_BENCH_CORPUS; generate a 1 GB one with gen_corpus.py --big-mb 1100): the
// file's parse time beside the time to encode every event as a snapshot event record (one
// bounded record each, as the tail and label pages do), to measure them with the counting
// twin, and to encode the session's activity turns as turn records. Prints one JSON object
// a figure; asserts nothing.
#include <simdjson.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_report.hpp"
#include "core/activity/turns.hpp"
#include "core/parse/driver.hpp"
#include "core/snapshot/records/activity_views.hpp"
#include "core/snapshot/records/encode.hpp"

namespace {

using rz::bench::Clock;
using rz::bench::emit;
using rz::bench::seconds_since;
namespace fs = std::filesystem;
using namespace rz::core;

}  // namespace

int main(int argc, char** argv) {
    const char* root = argc > 1 ? argv[1] : std::getenv("RZ_BENCH_CORPUS");
    if (root == nullptr) {
        std::fprintf(stderr, "usage: bench_snapshot_records CORPUS_DIR\n");
        return 2;
    }
    const std::string largest = rz::bench::largest_transcript(root);
    if (largest.empty()) {
        std::fprintf(stderr, "no .jsonl files under %s\n", root);
        return 2;
    }
    simdjson::padded_string bytes;
    if (simdjson::padded_string::load(largest).get(bytes) != simdjson::SUCCESS) {
        std::fprintf(stderr, "cannot read %s\n", largest.c_str());
        return 2;
    }
    const std::string_view view(bytes.data(), bytes.size());
    const double file_mb = static_cast<double>(view.size()) / 1e6;

    auto start = Clock::now();
    auto parsed = parse::parse_transcript_bytes(view);
    const double parse_s = seconds_since(start);
    if (!parsed.ok()) {
        std::fprintf(stderr, "largest file does not parse: %s\n", parsed.error().message.c_str());
        return 1;
    }
    const std::vector<model::TranscriptEvent>& events = parsed->events;
    const double n = static_cast<double>(events.size());
    std::fprintf(stderr, "largest: %s, %.1f MB, %zu events\n", largest.c_str(), file_mb, events.size());
    emit("records.parse_s", parse_s, "s");
    emit("records.parse_mb_s", file_mb / parse_s, "MB/s");

    // Every event as one bounded record, the buffer handed over as the text.
    std::uint64_t out_bytes = 0, refused = 0;
    start = Clock::now();
    for (std::size_t i = 0; i < events.size(); ++i) {
        const snapshot_records::EventRecordView record{snapshot_records::kNativeEntryCodec, i, &events[i]};
        auto text = snapshot_records::write_snapshot_event_record(record, support::kU64Max);
        if (text.ok()) out_bytes += text->size();
        else ++refused;
    }
    const double encode_s = seconds_since(start);
    const double out_mb = static_cast<double>(out_bytes) / 1e6;
    std::fprintf(stderr, "%.1f MB of records, %llu events over the record bound\n", out_mb,
                 static_cast<unsigned long long>(refused));
    emit("records.encode_events_per_s", n / encode_s, "events/s");
    emit("records.encode_mb_s", out_mb / encode_s, "MB/s (records written)", "parse MB/s of the file",
         file_mb / parse_s);
    emit("records.encode_over_parse_time", encode_s / parse_s, "x parse time");

    // The counting twin: the same walk, nothing stored.
    std::uint64_t counted = 0;
    start = Clock::now();
    for (std::size_t i = 0; i < events.size(); ++i) {
        const snapshot_records::EventRecordView record{snapshot_records::kNativeEntryCodec, i, &events[i]};
        auto size = snapshot_records::measure_event_record(record, snapshot_records::RecordBudget{"event", support::kU64Max, false});
        if (size.ok()) counted += *size;
    }
    const double count_s = seconds_since(start);
    emit("records.measure_events_per_s", n / count_s, "events/s");
    emit("records.measure_mb_s", static_cast<double>(counted) / 1e6 / count_s, "MB/s (records counted)");

    // The session's activity turns as turn records with their events and tool uses.
    start = Clock::now();
    const activity::ActivityLift lift = activity::lift_turns(events, "bench");
    const double lift_s = seconds_since(start);
    std::uint64_t turn_bytes = 0, turn_refused = 0;
    std::size_t base = 0;
    start = Clock::now();
    for (const activity::ActivityTurn& turn : lift.turns) {
        // The turn as the service projects it: events and tool uses by reference, the texts
        // a tool use names kept beside it for as long as the views are.
        snapshot_activity::ViewTurn view{turn.prompt, {}, {}, turn.index, turn.started_at, turn.ended_at};
        std::deque<std::string> texts;
        const auto kept = [&](std::string_view text) { return &texts.emplace_back(text); };
        for (const model::TranscriptEvent& event : turn.events) view.events.push_back(&event);
        for (const activity::ActivityToolUse& use : turn.tool_uses) {
            view.tool_uses.push_back(snapshot_activity::ViewToolUse{
                use.call, use.edits, kept(use.event_uuid), kept(use.tool_use_id), kept(use.name), use.ts,
                use.cwd ? kept(*use.cwd) : nullptr, use.result, use.result_ts, use.turn_index});
        }
        const snapshot_records::ActivityTurnViews views = snapshot_records::activity_turn_views(view, base, "bench");
        base += turn.events.size();
        auto text = snapshot_records::write_bounded(
            snapshot_records::snapshot_record_budget(support::kU64Max),
            [&](auto& w) { return snapshot_records::write_turn_record(w, views.turn); });
        if (text.ok()) turn_bytes += text->size();
        else ++turn_refused;
    }
    const double turns_s = seconds_since(start);
    std::fprintf(stderr, "%zu turns, %llu over the record bound, lift %.3f s\n", lift.turns.size(),
                 static_cast<unsigned long long>(turn_refused), lift_s);
    emit("records.turn_records_per_s", static_cast<double>(lift.turns.size()) / turns_s, "turns/s");
    emit("records.turn_records_mb_s", static_cast<double>(turn_bytes) / 1e6 / turns_s, "MB/s (turn records written)");
    return 0;
}
