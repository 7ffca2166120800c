// Statistics and the count summaries: aggregation over handmade transcripts, both
// renderings, sizes, padding and the one-line count lists.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/render/stats.hpp"
#include "core/render/summaries.hpp"
#include "test_render_fixture.hpp"

namespace {

using namespace rz::core;
using namespace rz::core::render;
using namespace rz::core::stats;
using namespace rz::core::test;
using Events = std::vector<model::TranscriptEvent>;

// Each span views a vector inside `files`, so no event is copied here; a braced argument such as
// `{one}` is a temporary that lives until the calling expression ends.
CorpusStats stats_of(const std::vector<Events>& files) {
    std::vector<std::span<const model::TranscriptEvent>> spans(files.begin(), files.end());
    return aggregate_stats(spans);
}

TEST(RenderStats, Aggregation) {
    // The first user line is dated after the assistant line, so the start of the span has to come
    // from comparing timestamps, not from position.
    const Events one = events_of({
        user("[Request interrupted by user]", "2025-01-02T00:00:00Z"),
        assistant(text("ab") + "," + text("cd") + "," + thinking_block("\u00e9t\u00e9") + "," +
                      use("t1", "Bash", R"({"command":"ls"})") + "," + use("t2", "Read", "{}"),
                  "2025-01-01T00:00:00Z", R"(,"isSidechain":true)"),
        user_blocks(result_block("t1", "x", true) + "," + result_block("t2", "yz", true) + "," +
                    result_block("t9", "w", true)),
        R"({"type":"mode","sessionId":"other-session","mode":"plan"})",
        line("attachment", "2025-01-03T00:00:00+02:00", R"(,"attachment":{"type":"hook_success"})"),
    });
    const CorpusStats s = stats_of({one});
    EXPECT_EQ(s.files, 1u);
    EXPECT_EQ(s.events, 5u);
    EXPECT_EQ(s.kinds, (CountList{{"user", 2}, {"assistant", 1}, {"mode", 1}, {"attachment", 1}}));
    EXPECT_EQ(s.models, (CountList{{"m", 1}}));
    EXPECT_EQ(s.tools, (CountList{{"Bash", 1}, {"Read", 1}}));
    EXPECT_EQ(s.tool_errors_by_name, (CountList{{"Bash", 1}, {"Read", 1}}));  // t9 was never seen
    EXPECT_EQ(s.text_chars, 29u + 5u);  // the joining space counts; tool results add nothing
    // Characters, not bytes: the two accented letters take two bytes each in UTF-8, so a byte
    // count would give 5.
    EXPECT_EQ(s.thinking_chars, 3u);
    // `{"command":"ls"}` is 16 bytes and `{}` is 2; the results x, yz and w give 1 + 2 + 1 = 4, so
    // the unmatched t9 still counts here.
    EXPECT_EQ(s.tool_io_chars, 16u + 2u + 4u);  // input bytes, result characters
    EXPECT_EQ(s.sessions, 3u);  // the messages', the attachment's and the mode entry's
    EXPECT_EQ(s.interrupts, 1u);
    // The failed t9 result counts here although it has no tool name to be listed under, hence one
    // more than the counts by name.
    EXPECT_EQ(s.tool_errors, 3u);
    // Positions count events from zero, and event 2 is listed once although it carries three
    // failed results.
    EXPECT_EQ(s.error_events, (std::vector<std::uint64_t>{2}));
    EXPECT_EQ(s.sidechain, 1u);
    EXPECT_EQ(date_time_text(*s.first_timestamp), "2025-01-01 00:00:00");
    // The clock time is printed as written, with its +02:00 offset not applied; in UTC it would
    // read 2025-01-02 22:00:00.
    EXPECT_EQ(date_time_text(*s.last_timestamp), "2025-01-03 00:00:00");

    const std::string json = json_tree_to_string(render_stats_json(s));
    EXPECT_NE(json.find(R"("error_events":[2],"slowest_tools":[],"sidechain":1})"), std::string::npos) << json;
    EXPECT_NE(json.find(R"("kinds":{"user":2,"assistant":1,"mode":1,"attachment":1})"), std::string::npos);
    const std::string text = render_stats_text(s);
    // Labels are padded to 13 columns: `tool errors` gets two spaces, `span` nine. `slowest tools`
    // fills all 13 itself, so its value starts one column later.
    EXPECT_NE(text.find("\ntool errors  Bash 1 \u00b7 Read 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nspan         2025-01-01 00:00:00 \u2192 2025-01-03 00:00:00\n"), std::string::npos);
    EXPECT_NE(text.find("\nerror events 2\n"), std::string::npos);
    EXPECT_NE(text.find("\nslowest tools -\nsidechain    1"), std::string::npos);
    EXPECT_EQ(text.substr(0, 14), "files        1");

    CorpusStats slow = s;
    slow.slowest_tools = {{"Bash", 1200, true}, {"Read", 5, false}};
    EXPECT_NE(render_stats_text(slow).find("slowest tools Bash 1200ms [err] \u00b7 Read 5ms"), std::string::npos);
}

TEST(RenderStats, FileCounts) {
    const CorpusStats none = stats_of({});
    EXPECT_EQ(none.files, 0u);
    // With no transcript the positions are absent, not empty, and both renderings drop the entry;
    // a lone transcript without errors has an empty list, shown as `[]` and `-`.
    EXPECT_FALSE(none.error_events.has_value());
    EXPECT_EQ(render_stats_text(none).find("error events"), std::string::npos);
    EXPECT_EQ(json_tree_to_string(render_stats_json(none)).find("error_events"), std::string::npos);
    EXPECT_NE(render_stats_text(none).find("\nspan         -\n"), std::string::npos);

    const CorpusStats empty = stats_of({Events{}});
    EXPECT_EQ(empty.files, 1u);
    EXPECT_NE(json_tree_to_string(render_stats_json(empty)).find(R"("error_events":[])"), std::string::npos);
    EXPECT_NE(render_stats_text(empty).find("\nerror events -\n"), std::string::npos);

    const Events failing = events_of({assistant(use("t1", "Bash")), user_blocks(result_block("t1", "x", true))});
    // An event position has meaning within one transcript, so two of them sum their errors but
    // report no positions.
    const CorpusStats two = stats_of({failing, failing});
    EXPECT_EQ(two.tool_errors, 2u);
    EXPECT_FALSE(two.error_events.has_value());
}

// Accumulators over consecutive runs of transcripts, merged in order, give the statistics
// of one pass over all of them: counts, first-appearance order of equal counts, sessions
// seen in both runs once, the time span, and error positions only for a lone transcript.
TEST(RenderStats, MergedRunsEqualOnePass) {
    const Events a = events_of({
        assistant(use("t1", "Bash") + "," + use("t2", "Read"), "2025-01-05T00:00:00Z"),
        user_blocks(result_block("t1", "x", true)),
        line("attachment", "2025-01-03T00:00:00Z", R"(,"attachment":{"type":"hook_success"})"),
    });
    const Events b = events_of({
        R"({"type":"mode","sessionId":"s","mode":"plan"})",
        assistant(use("t3", "Grep") + "," + use("t4", "Read"), "2025-01-01T00:00:00Z", R"(,"isSidechain":true)"),
        user("[Request interrupted by user]", "2025-01-09T00:00:00Z"),
    });
    const Events c = events_of({assistant(use("t5", "Grep"), "2025-01-04T00:00:00Z")});
    const std::string whole = json_tree_to_string(render_stats_json(stats_of({a, b, c})));
    // Cut 0 merges everything into an empty accumulator and cut 3 merges an empty one in. The
    // earliest and latest timestamps are both in b, so at cut 1 they come from the merged side and
    // at cut 2 from the receiving one.
    for (std::size_t cut = 0; cut <= 3; ++cut) {
        const std::vector<Events> all{a, b, c};
        StatsAccumulator first, second;
        for (std::size_t i = 0; i < 3; ++i) (i < cut ? first : second).add_transcript(all[i]);
        first.merge(std::move(second));
        EXPECT_EQ(json_tree_to_string(render_stats_json(first.finish())), whole) << cut;
    }
    // Read and Grep tie at 2, and Read leads because a holds it. At cut 1 the second accumulator
    // meets Grep before Read, so the merge has to keep the first one's order.
    EXPECT_NE(whole.find(R"("tools":{"Read":2,"Grep":2,"Bash":1})"), std::string::npos) << whole;

    // One transcript merged into an empty accumulator keeps its error positions.
    StatsAccumulator lone, empty;
    lone.add_transcript(a);
    empty.merge(std::move(lone));
    EXPECT_EQ(empty.finish().error_events, (std::vector<std::uint64_t>{1}));
}

TEST(RenderStats, SlowestTools) {
    // Durations 5, 9, 9, 1, 7, 3, 2 in call order, merged in every split of the calls.
    const std::vector<SlowTool> calls{{"a", 5}, {"b", 9}, {"c", 9, true}, {"d", 1}, {"e", 7}, {"f", 3}, {"g", 2}};
    for (std::size_t cut = 0; cut <= calls.size(); ++cut) {
        std::vector<SlowTool> kept;
        // At cut 3 the first call leaves b, c, a; the second then puts e (7) before a (5), adds f
        // (3) and drops g (2) and d (1).
        keep_slowest_tools(kept, std::span(calls).first(cut));
        keep_slowest_tools(kept, std::span(calls).subspan(cut));
        std::string order;
        for (const SlowTool& t : kept) order += t.tool;
        // Five calls are kept, longest first, and the tie at 9 stays in call order, b before c.
        EXPECT_EQ(order, "bcea" "f") << cut;
    }
}

TEST(RenderStats, SizesAndCounters) {
    // Below 1024 the size is in whole bytes; from there each unit is 1024 of the one before, with
    // one decimal, so 1536 / 1024 gives 1.5KB.
    const std::pair<std::uint64_t, const char*> sizes[] = {
        {0, "0B"}, {1023, "1023B"}, {1024, "1.0KB"}, {1536, "1.5KB"}, {1048576, "1.0MB"},
        {1073741824ull * 3 / 2, "1.5GB"}, {1099511627776ull, "1.0TB"},
    };
    for (const auto& [n, text] : sizes) EXPECT_EQ(size_text(n), text);
    NameCounter c;
    for (const char* n : {"b", "a", "b", "c", "a"}) c.count_name(n);
    EXPECT_EQ(c.counts_by_frequency(), (CountList{{"b", 2}, {"a", 2}, {"c", 1}}));
}

TEST(RenderSummaries, CountsAndServers) {
    EXPECT_EQ(count_list_text({}), "-");
    EXPECT_EQ(count_list_text({{"a", 1}, {"b", 2}}), "a 1 \u00b7 b 2");
    // Counts are sorted downwards and right-aligned in four columns, followed by two spaces and
    // the name.
    EXPECT_EQ(render_command_counts_text({{"b", 3}, {"a", 12}, {"c", 3}}),
              (std::vector<std::string>{"  12  a", "   3  b", "   3  c"}));
    EXPECT_TRUE(render_command_counts_text({}).empty());

    std::vector<McpServerSummary> servers{{"fs", {{"read", 2}}, 2, 0, 2},
                                          {"notes", {}, 0, 1, 1},
                                          {"big", {{"a", 7}, {"b", 6}, {"c", 5}, {"d", 4}, {"e", 3}, {"f", 2}, {"g", 1}}, 28, 0, 28}};
    const auto lines = render_mcp_summary_text(servers);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "fs     read 2 \u00b7 write 0 \u00b7 total 2  read 2");
    EXPECT_EQ(lines[1], "notes  read 0 \u00b7 write 1 \u00b7 total 1  -");
    // Names are padded to the longest, `notes`. The tool list stops after five entries, while the
    // total stays 28, the sum of all seven counts.
    EXPECT_EQ(lines[2], "big    read 28 \u00b7 write 0 \u00b7 total 28  a 7 \u00b7 b 6 \u00b7 c 5 \u00b7 d 4 \u00b7 e 3");
    EXPECT_TRUE(render_mcp_summary_text({}).empty());
}

}  // namespace
