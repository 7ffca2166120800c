// Corpus statistics over parsed transcripts: entries by kind, models, tools, text,
// thinking and tool traffic, sessions, interrupts, tool errors and the time span; and the
// counted lists and summaries the fact listings show.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/model/entry.hpp"
#include "core/support/timestamp.hpp"

namespace rz::core::stats {

using CountList = std::vector<std::pair<std::string, std::uint64_t>>;

struct McpServerSummary {
    std::string server;
    CountList tools;  // ranked by the caller
    std::uint64_t read = 0;
    std::uint64_t write = 0;
    std::uint64_t total = 0;
};

// Names in order of first appearance with their counts.
class NameCounter {
public:
    void count_name(std::string_view name, std::uint64_t n = 1);
    // Adds the counts of `later` as if its names had been counted after this one's.
    void merge(const NameCounter& later);
    // Highest count first; equal counts in order of first appearance.
    CountList counts_by_frequency() const;

private:
    std::vector<std::string> names_;
    std::unordered_map<std::string, std::size_t> index_;  // into counts_
    std::vector<std::uint64_t> counts_;
};

struct SlowTool {
    std::string tool;
    std::int64_t duration_ms = 0;
    bool is_error = false;
};

struct CorpusStats {
    std::uint64_t files = 0;
    std::uint64_t events = 0;
    CountList kinds;
    CountList models;
    CountList tools;
    CountList tool_errors_by_name;
    CountList attachment_types;
    std::uint64_t text_chars = 0;
    std::uint64_t thinking_chars = 0;
    std::uint64_t tool_io_chars = 0;
    std::uint64_t sessions = 0;
    std::optional<support::Timestamp> first_timestamp;
    std::optional<support::Timestamp> last_timestamp;
    std::uint64_t interrupts = 0;
    std::uint64_t tool_errors = 0;
    // Positions of the entries holding failing tool results; only for a single transcript.
    std::optional<std::vector<std::uint64_t>> error_events;
    std::vector<SlowTool> slowest_tools;  // filled by the caller
    std::uint64_t sidechain = 0;
};

// The statistics gathered one transcript at a time, so that a corpus never has to be held
// in memory at once: accumulators of consecutive runs of transcripts, built apart (on
// several threads), merged in transcript order give what one accumulator over all of them
// gives.
class StatsAccumulator {
public:
    void add_transcript(std::span<const model::TranscriptEvent> events);
    // Adds what `later` gathered over the transcripts that follow this one's.
    void merge(StatsAccumulator&& later);
    // The statistics so far; `error_events` only when exactly one transcript was added.
    CorpusStats finish() const;

private:
    CorpusStats s_;
    NameCounter kinds_, models_, tools_, errors_by_name_, attachments_;
    std::unordered_set<std::string> sessions_;
    std::vector<std::uint64_t> first_error_events_;  // of the first transcript added
};

CorpusStats aggregate_stats(std::span<const std::span<const model::TranscriptEvent>> transcripts);

// Merges `later` (calls that follow the kept ones) into `kept`, which then holds the
// `limit` longest, longest first; equal durations keep their call order.
void keep_slowest_tools(std::vector<SlowTool>& kept, std::span<const SlowTool> later, std::size_t limit = 5);

}  // namespace rz::core::stats
