// Views over a leased snapshot's rows: selectors, projection replies and pages, the text
// replies and the rendered view turns, checked against the parse and render of the same
// events.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/render/tool_text.hpp"
#include "core/snapshot/activity/activity.hpp"
#include "core/snapshot/projection/facts.hpp"
#include "core/snapshot/projection/operations.hpp"
#include "core/snapshot/projection/pages.hpp"
#include "core/snapshot/projection/text_queries.hpp"
#include "core/snapshot/projection/texts.hpp"
#include "core/snapshot/projection/views.hpp"
#include "core/support/unicode.hpp"
#include "core/toolcall/reader.hpp"
#include "core/toolcall/registry.hpp"
#include "core/value/value.hpp"
#include "tests/core/transcript_fixture.hpp"

namespace {

using namespace rz::core::snapshot_projection;
using namespace rz::core::test;
namespace model = rz::core::model;
namespace value = rz::core::value;
namespace sa = rz::core::snapshot_activity;
using rz::core::snapshot_budget::Limits;
using rz::core::status::ErrorKind;

// The reply's page as the tree its reply writes.
value::Value payload_of(const ProjectionReply& reply) {
    // Dereferences the payload without a check, so a reply that a read limit cut short, which has
    // none, must not be passed here. The page is taken by value: encode_reply gets a copy to move
    // from, and the reply can be read again.
    return std::visit([](auto page) { return rz::core::snapshot_records::encode_reply(std::move(page)); }, *reply.payload);
}

// Owns the rows and what is derived from them. The chunks are spans into events and bytes, so
// neither vector may be resized once chunks is filled, and a context made from a fixture must not
// be used after it is gone.
struct Fixture {
    std::vector<model::TranscriptEvent> events;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> bytes;
    sa::SnapshotActivity activity;
    std::vector<sa::RowChunk> chunks;
};

// The events cut into chunks of `chunk_size`; each costs 100 bytes.
std::unique_ptr<Fixture> fixture(const std::vector<std::string>& lines, std::size_t chunk_size = 3) {
    auto out = std::make_unique<Fixture>();
    out->events = parsed(lines).events;
    out->bytes.assign(out->events.size(), {1, 99});
    out->activity = sa::lift_snapshot_activity(sa::new_snapshot_activity(), out->events);
    const std::span<const model::TranscriptEvent> all(out->events);
    const std::span<const std::pair<std::uint64_t, std::uint64_t>> bytes(out->bytes);
    // Nine events in chunks of 3 start at 0, 3 and 6; 25 in chunks of 7 start at 0, 7, 14 and 21,
    // the last holding 4. No events give no chunk at all, which the empty-view tests use.
    for (std::size_t i = 0; i < all.size(); i += chunk_size) {
        const std::size_t n = std::min(chunk_size, all.size() - i);
        out->chunks.push_back({i, all.subspan(i, n), bytes.subspan(i, n)});
    }
    return out;
}

Limits big_limits() {
    Limits l;
    l.max_read_bytes = 1 << 24;
    l.max_source_read_bytes = 1 << 24;
    l.max_events = 10000;
    l.max_items = 10000;
    l.max_output_bytes = 1 << 20;
    return l;
}

// Each context starts with an unused budget and its own cancellation flag at 0. The counters live
// in the context, so tests that compare them take a new one.
ProjectionContext context(const Fixture& f, Limits limits = big_limits()) {
    return new_projection_context(f.chunks, f.activity, limits, std::make_shared<std::atomic<std::uint8_t>>(0));
}

// A parse failure is recorded and null returned, so the test goes on; the ASSERT macros cannot be
// used here because they return without a value.
value::Value view_json(const std::string& text) {
    auto v = value::parse_json_text(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? *v : value::Value();
}

// extra goes after the view object and before the closing brace, so it must be empty or begin with
// a comma: "[]" and ,"operation":"x" give
// {"view":{"attachments":[],"selectors":[]},"operation":"x"}.
value::Value view_request(const std::string& selectors, const std::string& extra = "") {
    return view_json(R"({"view":{"attachments":[],"selectors":)" + selectors + "}" + extra + "}");
}

// The window the request's view selects, its view read as the projection reads it.
Result<Window> select_view_events(ProjectionContext& ctx, const value::Value& request) {
    // The qualified name calls the library's function and not this wrapper. The ProjectionRequest
    // is a temporary that lives until the call returns, which is long enough since the result is a
    // window of its own.
    return rz::core::snapshot_projection::select_view_events(ctx, ProjectionRequest(request).view);
}

// Turn 0: events 0-4, turn 1: events 5-8.
std::vector<std::string> session_lines() {
    // Bash and Edit are both called in event 1 and Read in event 6; the results are events 2, 3
    // and 7. They are user rows but open no turn. Many expected windows rest on these positions,
    // so a line added in the middle shifts them.
    return {
        user("first prompt", sec(0)),
        assistant(text("looking") + "," + use("t1", "Bash", R"({"command":"ls"})") + "," +
                      use("t2", "Edit", R"({"file_path":"/src/a.py","old_string":"x","new_string":"y"})"),
                  sec(1)),
        user_blocks(result("t1", "one"), sec(2)),
        user_blocks(result("t2", "edited"), sec(3)),
        queued_command("later", sec(4)),
        user("second prompt", sec(5)),
        assistant(text("reading") + "," + use("t3", "Read", R"({"file_path":"/src/b.py"})"), sec(6)),
        user_blocks(result("t3", "contents"), sec(7)),
        assistant(text("done"), sec(8)),
    };
}

TEST(SnapshotViews, SelectorsNarrowTheWindow) {
    const auto f = fixture(session_lines());
    ASSERT_EQ(f->activity.turns->size(), 2u);
    ASSERT_EQ((*f->activity.turns)[1]->first_event, 5u);
    // What the tool cases rest on: a name may list alternatives with |, and the latest call of any
    // of them counts, so Read|Bash stops at event 6. The file a.py is met by /src/a.py. A null
    // file asks for no particular file, but an empty string is not the same: it still wants a call
    // that has a file, which Bash lacks.
    struct Case {
        std::string selectors;
        Window expected;
    };
    // Each selector narrows the half-open window the one before it left, and positions count from
    // that window's start: current_turn gives {5, 9}, then event_range 1 to 2 gives {6, 7}. Ranges
    // are clamped, so 2 to 50 ends at 9 and a stop before the start gives an empty window. When
    // the tool is not found, after_last_tool leaves an empty window at the start and
    // before_last_tool leaves the window whole. In the last case Read, at event 6, lies outside
    // {7, 9}, so the result is {7, 7}.
    const std::vector<Case> cases = {
        {"[]", {0, 9}},
        {R"([{"kind":"prior"}])", {0, 8}},
        {R"([{"kind":"prior"},{"kind":"prior"}])", {0, 7}},
        {R"([{"kind":"current_turn"}])", {5, 9}},
        {R"([{"kind":"recent_messages","count":0}])", {9, 9}},
        {R"([{"kind":"recent_messages","count":2}])", {7, 9}},
        {R"([{"kind":"recent_messages","count":6}])", {3, 9}},  // the queued command counts
        {R"([{"kind":"recent_messages","count":99}])", {0, 9}},
        {R"([{"kind":"recent_events","count":3}])", {6, 9}},
        {R"([{"kind":"recent_events","count":30}])", {0, 9}},
        {R"([{"kind":"event_range","start":5,"stop":3}])", {5, 5}},
        {R"([{"kind":"event_range","start":2,"stop":50}])", {2, 9}},
        {R"([{"kind":"current_turn"},{"kind":"event_range","start":1,"stop":2}])", {6, 7}},
        {R"([{"kind":"after_last_tool","name":"Bash"}])", {2, 9}},
        {R"([{"kind":"after_last_tool","name":"Edit","file":"a.py"}])", {2, 9}},
        {R"([{"kind":"after_last_tool","name":"Edit","file":"b.py"}])", {0, 0}},
        {R"([{"kind":"after_last_tool","name":"Read","file":null}])", {7, 9}},
        {R"([{"kind":"after_last_tool","name":"Bash","file":""}])", {0, 0}},  // ls targets no file
        {R"([{"kind":"after_last_tool","name":"Write"}])", {0, 0}},
        {R"([{"kind":"before_last_tool","name":"Read|Bash"}])", {0, 6}},
        {R"([{"kind":"before_last_tool","name":"Write"}])", {0, 9}},
        {R"([{"kind":"recent_events","count":2},{"kind":"after_last_tool","name":"Read"}])", {7, 7}},
    };
    for (const auto& c : cases) {
        ProjectionContext ctx = context(*f);
        auto w = select_view_events(ctx, view_request(c.selectors));
        ASSERT_TRUE(w.ok()) << c.selectors << ": " << w.error().message;
        EXPECT_EQ(*w, c.expected) << c.selectors;
    }
}

TEST(SnapshotViews, PriorSkipsQueuedCommandsThatRecentMessagesCounts) {
    // No event here is a user or assistant message. prior finds nothing to cut at and ends at 0,
    // while recent_messages takes the queued command in event 2.
    const auto f = fixture({kMode, queued_command("a", sec(1)), queued_command("b", sec(2))});
    ProjectionContext ctx = context(*f);
    EXPECT_EQ(*select_view_events(ctx, view_request(R"([{"kind":"prior"}])")), (Window{0, 0}));
    EXPECT_EQ(*select_view_events(ctx, view_request(R"([{"kind":"recent_messages","count":1}])")), (Window{2, 3}));
}

TEST(SnapshotViews, ViewErrorsInOrder) {
    const auto f = fixture(session_lines());
    struct Case {
        std::string request;
        std::string message;
    };
    // The attachments are checked before the selectors: a view with attachments [1] and no
    // selectors reports the attachments. Within a selector the kind comes first, then its own
    // members. Kinds are case-sensitive, a selector that is not an object reads as one without a
    // kind, and a count must be a whole number not below zero.
    const std::vector<Case> cases = {
        {R"({})", "missing view"},
        {R"({"view":{"selectors":[]}})", "missing attachments"},
        {R"({"view":{"attachments":{},"selectors":[]}})", "attachments must be an array"},
        {R"({"view":{"attachments":[1]}})", "attachments require host snapshot composition"},
        {R"({"view":{"attachments":[]}})", "missing selectors"},
        {R"({"view":{"attachments":[],"selectors":[5]}})", "missing kind"},
        {R"({"view":{"attachments":[],"selectors":[{"kind":"Prior"}]}})", "unsupported selector Prior"},
        {R"({"view":{"attachments":[],"selectors":[{"kind":3}]}})", "kind must be a string"},
        {R"({"view":{"attachments":[],"selectors":[{"kind":"recent_events","count":-1}]}})", "count must be a count"},
        {R"({"view":{"attachments":[],"selectors":[{"kind":"recent_events","count":1.5}]}})", "count must be a count"},
        {R"({"view":{"attachments":[],"selectors":[{"kind":"event_range","start":1}]}})", "missing stop"},
        {R"({"view":{"attachments":[],"selectors":[{"kind":"after_last_tool"}]}})", "missing name"},
    };
    for (const auto& c : cases) {
        ProjectionContext ctx = context(*f);
        auto w = select_view_events(ctx, view_json(c.request));
        ASSERT_FALSE(w.ok()) << c.request;
        EXPECT_EQ(w.error().message, c.message) << c.request;
        EXPECT_EQ(w.error().kind, ErrorKind::invalid_request);
    }
}

TEST(SnapshotViews, MessageSearchChargesWhatItVisitsAndStopsAtLimits) {
    const auto f = fixture(session_lines());
    ProjectionContext ctx = context(*f);
    // The search runs backwards from the end and finds its two messages in events 8 and 7, so it
    // pays for two events at 100 bytes and not for the whole window.
    ASSERT_TRUE(select_view_events(ctx, view_request(R"([{"kind":"recent_messages","count":2}])")).ok());
    EXPECT_EQ(ctx.budget.admitted_events, 2u);
    EXPECT_EQ(ctx.budget.read_bytes, 200u);

    Limits tight = big_limits();
    tight.max_events = 1;
    ProjectionContext short_ctx = context(*f, tight);
    auto w = select_view_events(short_ctx, view_request(R"([{"kind":"recent_messages","count":2}])"));
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().message, "event_limit");
    EXPECT_EQ(w.error().kind, ErrorKind::incomplete);

    // Cancelled between selectors: the second is never applied.
    ProjectionContext cancelled = context(*f);
    // Prior with a capital would be refused as invalid_request if it were looked at, so the
    // cancelled kind shows that the flag is read first.
    cancelled.budget.cancellation->store(1);
    EXPECT_EQ(select_view_events(cancelled, view_request(R"([{"kind":"Prior"}])")).error().kind,
              ErrorKind::cancelled);
}

TEST(SnapshotViews, ClipViewTurnsCutsToTheWindow) {
    // Three turns of 3, 4 and 5 events, the first opening at event 10.
    std::vector<std::string> lines;
    // The ten mode events push the first turn away from event 0, so an offset within a turn cannot
    // be mistaken for a position in the snapshot. The turns cover events 10-12, 13-16 and 17-21.
    for (int i = 0; i < 10; ++i) lines.push_back(kMode);
    for (int turn : {3, 4, 5}) {
        lines.push_back(user("p" + std::to_string(turn), sec(turn)));
        for (int k = 1; k < turn; ++k) lines.push_back(assistant(text("r"), sec(turn)));
    }
    const auto f = fixture(lines, 4);
    ProjectionContext ctx = context(*f);
    // This step picks the turns that overlap the window; clip_view_turns then cuts each to it.
    // first and last count from the turn's own first event, with last excluded: window 12 to 19
    // leaves 2 to 3 of the turn at 10, the whole of the one at 13, and 0 to 2 of the one at 17.
    const auto turns = project_window_turns(ctx, Window{12, 19}, std::nullopt);
    ASSERT_TRUE(turns.ok());
    ASSERT_EQ(turns->size(), 3u);
    ASSERT_EQ((*f->activity.turns)[turns->front().index]->first_event, 10u);
    const TurnSelection s = clip_view_turns(*turns, Window{12, 19}, f->activity);
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[0].first, 2u);
    EXPECT_EQ(s[0].last, 3u);
    EXPECT_EQ(s[1].first, 0u);
    EXPECT_EQ(s[1].last, 4u);
    EXPECT_EQ(s[2].first, 0u);
    EXPECT_EQ(s[2].last, 2u);
}

// ---- Replies and pages ----

TEST(SnapshotViews, RecordPagesHoldAtMost256RecordsEachInTheBudget) {
    std::vector<std::string> paths;
    for (int i = 0; i < 300; ++i) paths.push_back("/p/" + std::to_string(i));
    auto token = std::make_shared<std::atomic<std::uint8_t>>(0);
    const Limits limits = big_limits();
    auto first = write_file_ref_page(paths, 0, false, limits, token);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first->item_count, 256u);
    EXPECT_TRUE(first->stopped_at_item_limit);
    EXPECT_EQ(first->next_cursor, 256u);
    EXPECT_EQ(first->reason, "item_limit");
    EXPECT_FALSE(first->complete);
    auto second = write_file_ref_page(paths, 256, false, limits, token);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second->item_count, 44u);
    EXPECT_TRUE(second->complete);
    EXPECT_EQ(payload_of(*second).find("records_json")->as_array()[0].as_string(), R"({"path":"/p/256"})");

    // In reverse the cursor counts from the end: 0 is /p/299, so 2 is /p/297.
    auto reversed = write_file_ref_page(paths, 2, true, limits, token);
    EXPECT_EQ(payload_of(*reversed).find("records_json")->as_array()[0].as_string(), R"({"path":"/p/297"})");

    auto end = write_file_ref_page(paths, 300, false, limits, token);
    EXPECT_EQ(end->item_count, 0u);
    EXPECT_TRUE(end->complete);
    EXPECT_EQ(write_file_ref_page(paths, 301, false, limits, token).error().message, "record cursor out of range");

    // A record whose JSON string form is exactly what remains is taken; the next one fails.
    const std::vector<std::string> texts = {"ab", "cd"};
    Limits exact = big_limits();
    exact.max_output_bytes = 4;  // the literal "ab" with its quotes
    auto page = write_ready_page("tc-transcript.predicate-inputs/1", {"ab"}, 0, exact, token);
    EXPECT_EQ(page.error().message, "projection exceeds serialized output limit");  // the payload passes 4
    const auto ready = write_ready_page("tc-transcript.predicate-inputs/1", texts, 0, exact, token);
    ASSERT_FALSE(ready.ok());
    EXPECT_EQ(ready.error().kind, ErrorKind::output_limit);

    // Every page stays within max_output_bytes as serialized. The record that no longer fits
    // is refused by its own bound, which is what the page has left once the records before
    // it took their quoted forms and commas.
    Limits small = big_limits();
    // Running out of output fails the page, where the item limit ends it with a cursor. Each
    // record costs its quoted form and a comma: 22 bytes for /p/0 to /p/9 and 23 for two-digit
    // ones. 10 * 22 + 77 * 23 = 1991, which leaves 9 of the 2000 bytes, while the next record,
    // /p/87, has 16 bytes even before quoting.
    small.max_output_bytes = 2000;
    auto bounded = write_file_ref_page(paths, 0, false, small, token);
    ASSERT_FALSE(bounded.ok());
    EXPECT_EQ(bounded.error().message, "snapshot record needs 16 bytes, over the 9-byte remaining output budget");
    EXPECT_EQ(bounded.error().kind, ErrorKind::output_limit);
    small.max_items = 10;
    auto fits = write_file_ref_page(paths, 0, false, small, token);
    ASSERT_TRUE(fits.ok());
    EXPECT_LE(check_projection_output_limit(payload_of(*fits), 1 << 20)->size(), 2000u);
}

// The chunks of 7 make the ten-event page cross from the first chunk into the second. max_events
// is the tighter limit here, yet the page reports it as stopped_at_item_limit and gives a cursor,
// where the message search above ends in an event_limit error.
TEST(SnapshotViews, EventPagesAreBoundByEventsAndCharged) {
    std::vector<std::string> lines;
    for (int i = 0; i < 25; ++i) lines.push_back(user("m" + std::to_string(i), sec(i)));
    const auto f = fixture(lines, 7);
    Limits limits = big_limits();
    limits.max_events = 10;
    limits.max_items = 100;
    ProjectionContext ctx = context(*f, limits);
    auto page = write_event_page(ctx, Window{0, 25}, 0, false);
    ASSERT_TRUE(page.ok());
    EXPECT_EQ(page->item_count, 10u);
    EXPECT_EQ(page->next_cursor, 10u);
    EXPECT_TRUE(page->stopped_at_item_limit);
    EXPECT_EQ(ctx.budget.admitted_events, 10u);
    // Each record is itself JSON held in a string, so it is parsed once more. The tree from
    // payload_of is a temporary, so the string is copied out within the same expression. The
    // member i is the event's index, 9 for the tenth record.
    const auto record = view_json(std::string(payload_of(*page).find("records_json")->as_array()[9].as_string()));
    EXPECT_EQ(*record.find("i")->exact_i64(), 9);
    EXPECT_EQ(record.find("codec")->as_string(), "tc-transcript.native-entry/1");

    ProjectionContext rctx = context(*f, limits);
    auto reversed = write_event_page(rctx, Window{0, 25}, 0, true);
    const auto last = view_json(std::string(payload_of(*reversed).find("records_json")->as_array()[0].as_string()));
    EXPECT_EQ(*last.find("i")->exact_i64(), 24);
}

TEST(SnapshotViews, TextCostsAndStringPages) {
    struct Cost {
        std::string text;
        std::uint64_t cost;
    };
    for (const auto& c : std::vector<Cost>{{"", 2}, {"abcd", 6}, {"\t", 4}, {"\x01", 8}, {"\xc3\xa9", 4},
                                           {"\"\\\n", 8}, {"\xe2\x82\xac", 5}}) {
        EXPECT_EQ(*projection_text_cost({c.text}, 100), c.cost) << c.text;
    }
    EXPECT_EQ(projection_text_cost({""}, 1).error().message, "projection text exceeds output budget");

    auto token = std::make_shared<std::atomic<std::uint8_t>>(0);
    Limits limits = big_limits();
    // The full reply takes 43 bytes, so 40 is too few and 60 enough. Too little room is an error
    // here, not a shorter page.
    limits.max_output_bytes = 40;
    const std::vector<TextParts> two = {{"abcd"}, {"efgh"}};
    auto failed = strings_page(two, 0, limits, token);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message, "projection text exceeds output budget");
    limits.max_output_bytes = 60;
    auto page = strings_page(two, 0, limits, token);
    ASSERT_TRUE(page.ok());
    EXPECT_EQ(*check_projection_output_limit(payload_of(*page), 100), R"({"kind":"strings","values":["abcd","efgh"]})");
    EXPECT_EQ(strings_page(two, 3, limits, token).error().message, "string cursor out of range");
    // A scalar reply spends 26 bytes besides its text's quoted form: "a" makes 29, over 25, and
    // "abc" 31, within 32. The two parts are joined without a separator.
    limits.max_output_bytes = 25;
    EXPECT_EQ(text_scalar_reply({"a"}, limits).error().message, "projection text exceeds output budget");
    limits.max_output_bytes = 32;
    auto scalar = text_scalar_reply({"ab", "c"}, limits);
    ASSERT_TRUE(scalar.ok());
    EXPECT_EQ(*check_projection_output_limit(payload_of(*scalar), 100), R"({"kind":"scalar","value":"abc"})");
}

// ---- Rendering, against the renderer over the parsed events ----

std::string parse_and_render(const std::vector<std::string>& lines, std::size_t first, std::size_t end,
                             const std::string& prompt, bool tool_results) {
    // transcript must stay alive until the end, because rows holds pointers to its events. The
    // calls are parsed again from the raw tool-use blocks, so the expected text does not depend on
    // the activity or the projection under test.
    const auto transcript = parsed(lines);
    std::vector<const model::TranscriptEvent*> rows;
    std::vector<rz::core::toolcall::ToolCall> calls;
    const auto registry = rz::core::toolcall::current_tool_registry();
    for (std::size_t i = first; i < end; ++i) {
        rows.push_back(&transcript.events[i]);
        if (const auto* a = std::get_if<model::AssistantEntry>(&transcript.events[i]))
            for (const auto& block : a->blocks)
                if (const auto* u = std::get_if<model::ToolUseBlock>(&block))
                    calls.push_back(rz::core::toolcall::parse_tool_call(*registry, u->name, u->input));
    }
    // The pointers are taken only after the loop has filled calls; taken earlier, they would
    // dangle once a push_back moved the elements.
    std::vector<const rz::core::toolcall::ToolCall*> refs;
    for (const auto& c : calls) refs.push_back(&c);
    // 400 and 200 must stay equal to turn_chars and tool_chars in the queries compared with this
    // text.
    return rz::core::render::render_turn_text(prompt, rows, refs, {400, 200}, tool_results);
}

TEST(SnapshotViews, RenderMatchesTheRendererOverTheSameEvents) {
    const auto lines = session_lines();
    const auto f = fixture(lines);
    const value::Value query = view_json(R"({"budget":{"turn_chars":400,"tool_chars":200},"tool_results":true})");
    ProjectionContext ctx = context(*f);
    auto reply = render_view_turns(ctx, Window{0, 9}, query);
    ASSERT_TRUE(reply.ok()) << reply.error().message;
    const std::string expected = parse_and_render(lines, 0, 5, "first prompt", true) + "\n\n" +
                                 parse_and_render(lines, 5, 9, "second prompt", true);
    EXPECT_EQ(payload_of(*reply).find("value")->as_string(), expected);

    // A window starting mid-turn renders that turn without its prompt.
    ProjectionContext mid = context(*f);
    auto cut = render_view_turns(mid, Window{6, 9}, query);
    ASSERT_TRUE(cut.ok());
    EXPECT_EQ(payload_of(*cut).find("value")->as_string(), parse_and_render(lines, 6, 9, "", true));
}

TEST(SnapshotViews, RenderBudgetLeavesOlderEventsOut) {
    const auto f = fixture(session_lines());
    const value::Value query = view_json(R"({"budget":{"turn_chars":400,"tool_chars":200},"tool_results":false})");
    Limits limits = big_limits();
    // 63 is refused before an event is read, as the untouched counter shows; one byte more is
    // enough for an empty window. A window with events still fails at 64, since even the marker
    // that stands for omitted events has 50 characters before any JSON around it.
    limits.max_output_bytes = 63;
    ProjectionContext refused = context(*f, limits);
    EXPECT_EQ(render_view_turns(refused, Window{0, 9}, query).error().message, "projection text exceeds output budget");
    EXPECT_EQ(refused.budget.admitted_events, 0u);

    limits.max_output_bytes = 64;
    ProjectionContext empty = context(*f, limits);
    EXPECT_EQ(payload_of(*render_view_turns(empty, Window{9, 9}, query)).find("value")->as_string(), "");
    EXPECT_EQ(render_view_turns(empty, Window{0, 9}, query).error().message,
              "projection exceeds serialized output limit");

    // 200 bytes have room for the marker but not for any of the events, so all nine are counted as
    // omitted.
    limits.max_output_bytes = 200;
    ProjectionContext marker = context(*f, limits);
    EXPECT_EQ(payload_of(*render_view_turns(marker, Window{0, 9}, query)).find("value")->as_string(),
              "[9 earlier events omitted: over the render budget]");

    const value::Value bad = view_json(R"({"budget":{"turn_chars":1,"tool_chars":1},"tool_results":"true"})");
    ProjectionContext ctx = context(*f);
    EXPECT_EQ(render_view_turns(ctx, Window{0, 9}, bad).error().message, "tool_results must be boolean");
}

// ---- The operation entry and the activity probe ----

TEST(SnapshotViews, ProjectionOperationDispatchAndProbe) {
    const auto f = fixture(session_lines());
    auto token = std::make_shared<std::atomic<std::uint8_t>>(0);
    const Limits limits = big_limits();
    const auto run = [&](const value::Value& request) {
        return run_projection_operation(f->chunks, f->activity, request, limits, token, 0, {});
    };
    EXPECT_EQ(run(view_json(R"({"operation":"Query"})")).reply.error().message, "unsupported projection operation Query");
    EXPECT_EQ(run(view_json(R"({})")).reply.error().message, "missing operation");
    EXPECT_EQ(run(view_json(R"({"operation":1})")).reply.error().message, "operation must be a string");

    // Begins with a comma because view_request puts it straight after the view object.
    // waiting_tools is left out here, so that its absence can be tested first.
    const std::string probe_members = R"(,"operation":"activity_probe","tool_registry_generation":"g1")";
    auto missing = run(view_request("[]", probe_members));
    EXPECT_EQ(missing.reply.error().message, "missing waiting_tools");

    auto idle = run(view_request("[]", probe_members + R"(,"waiting_tools":[],"human_facing_tools":[])"));
    ASSERT_TRUE(idle.reply.ok()) << idle.reply.error().message;
    EXPECT_EQ(*check_projection_output_limit(payload_of(*idle.reply), 1000),
              R"({"kind":"activity_probe","waiting":false,"reason":"idle","tool_registry_generation":"g1"})");
    EXPECT_EQ(idle.events_read, 9u);
    EXPECT_EQ(idle.reply->events_read, 9u);
    EXPECT_EQ(idle.bytes_read, 900u);

    // A read limit inside the body is an incomplete reply with the counters so far.
    Limits tight = limits;
    // Five is fewer than the nine events of the window. The caller gets a reply that is ok yet has
    // no payload, so ok alone does not mean there is a page to read.
    tight.max_events = 5;
    auto cut = run_projection_operation(f->chunks, f->activity,
                                        view_request("[]", probe_members + R"(,"waiting_tools":[],"human_facing_tools":[])"),
                                        tight, token, 0, {});
    ASSERT_TRUE(cut.reply.ok());
    EXPECT_EQ(cut.reply->reason, "event_limit");
    EXPECT_FALSE(cut.reply->complete);
    EXPECT_FALSE(cut.reply->payload.has_value());

    // A pending call of a waiting tool makes the session wait.
    const std::vector<std::string> pending = {user("go", sec(0)), assistant(use("w1", "AskUserQuestion", "{}"), sec(1))};
    const auto g = fixture(pending);
    auto waiting = run_projection_operation(
        g->chunks, g->activity,
        view_request("[]", probe_members + R"(,"waiting_tools":["AskUserQuestion"],"human_facing_tools":[])"), limits,
        token, 0, {});
    ASSERT_TRUE(waiting.reply.ok());
    EXPECT_EQ(payload_of(*waiting.reply).find("reason")->as_string(), "pending_activity");
}

// ---- Predicate facts ----

// The white-space characters a user prefix skips, listed by hand.
const std::vector<std::pair<char32_t, char32_t>> kPythonSpaceRanges = {
    {0x09, 0x0D}, {0x1C, 0x1F}, {0x20, 0x20}, {0x85, 0x85}, {0xA0, 0xA0}, {0x1680, 0x1680}, {0x2000, 0x200A},
    {0x2028, 0x2029}, {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000},
};

TEST(SnapshotViews, PrefixWhiteSpaceIsTheListedSet) {
    for (char32_t c = 0; c < 0x11000; ++c) {
        const bool listed = std::any_of(kPythonSpaceRanges.begin(), kPythonSpaceRanges.end(),
                                        [c](const auto& r) { return c >= r.first && c <= r.second; });
        ASSERT_EQ(rz::core::support::is_python_space(c), listed) << std::hex << static_cast<std::uint32_t>(c);
    }
    // White space is dropped from both ends of the text but not from the prefix: "fix   " becomes
    // "fix", which no longer starts with "fix ". A prefix that ends in a space thus asks for
    // something after the word.
    EXPECT_TRUE(text_has_prefix("  fix the tests", "fix "));
    EXPECT_FALSE(text_has_prefix("fix", "fix "));
    EXPECT_FALSE(text_has_prefix("fix   ", "fix "));
    // The literal is split because f is a hexadecimal digit and would otherwise be read as part of
    // the \x80 escape.
    EXPECT_TRUE(text_has_prefix("\x1c\xe3\x80\x80" "fix", "fix"));  // U+001C and U+3000 skipped
    EXPECT_TRUE(text_has_prefix("anything", ""));
    EXPECT_FALSE(text_has_prefix("fi", "fix"));
}

TEST(SnapshotViews, UserPrefixFacts) {
    const auto f = fixture({kMode, user("  fix the tests", sec(1)),
                            user("side", sec(2), R"(,"isSidechain":true)")});
    auto token = std::make_shared<std::atomic<std::uint8_t>>(0);
    const auto facts = [&](std::string_view prefix, std::uint64_t limit) {
        auto out = user_prefix_facts(f->chunks, f->activity, prefix, limit, big_limits(), token);
        EXPECT_TRUE(out.facts.ok());
        return *check_projection_output_limit(*out.facts, 1000);
    };
    EXPECT_EQ(facts("fix ", 10), R"({"has_users":true,"all_users_sidechain":false,"has_user_prefix":true})");
    EXPECT_EQ(facts("side", 10), R"({"has_users":true,"all_users_sidechain":false,"has_user_prefix":true})");
    // A limit of 0 leaves no user text to compare, yet has_users is still answered.
    EXPECT_EQ(facts("fix ", 0), R"({"has_users":true,"all_users_sidechain":false,"has_user_prefix":false})");
    // The mode event costs a row; the user text in full.
    auto counted = user_prefix_facts(f->chunks, f->activity, "fix", 10, big_limits(), token);
    // Two of the three events are read: the search stops at the first match, so the sidechain
    // message costs nothing.
    EXPECT_EQ(counted.events_read, 2u);
    EXPECT_EQ(counted.bytes_read, 648u + 100u);

    Limits no_items = big_limits();
    no_items.max_items = 0;
    auto refused = user_prefix_facts(f->chunks, f->activity, "", 10, no_items, token);
    EXPECT_EQ(refused.facts.error().message, "item_limit");
}

TEST(SnapshotViews, Truthiness) {
    // Empty or zero values are false and the rest true, whatever they hold: the string "0" and the
    // array [0] are true because they are not empty.
    for (const char* falsy : {"null", "false", "0", "0.0", "\"\"", "[]", "{}"}) EXPECT_FALSE(value_is_truthy(view_json(falsy))) << falsy;
    for (const char* truthy : {"true", "\"0\"", "1", "-0.5", "[0]", "{\"a\":0}"}) EXPECT_TRUE(value_is_truthy(view_json(truthy))) << truthy;
}

// ---- Text queries ----

std::string reply_json(const ReplyResult& r) {
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    return r.ok() ? *check_projection_output_limit(payload_of(*r), 1 << 20) : "";
}

TEST(SnapshotViews, PromptQueries) {
    // The turns open at events 0, 2 and 4, and a prompt counts only when its own event is in the
    // window. {5, 6} holds just the answer to C, so current gives an empty string and first_prompt
    // null, and {1, 6} starts with B.
    const auto f = fixture({user("A", sec(0)), assistant(text("a"), sec(1)), user("B", sec(2)),
                            assistant(text("b"), sec(3)), user("C", sec(4)), assistant(text("c"), sec(5))});
    const auto ask = [&](Window w, const std::string& query) {
        ProjectionContext ctx = context(*f);
        return run_prompt_query(ctx, w, view_json(query), 0);
    };
    EXPECT_EQ(reply_json(ask({0, 6}, R"({"kind":"prompts","selection":"last","count":2})")),
              R"({"kind":"strings","values":["B","C"]})");
    EXPECT_EQ(reply_json(ask({0, 6}, R"({"kind":"prompts","selection":"first","count":2})")),
              R"({"kind":"strings","values":["A","B"]})");
    EXPECT_EQ(reply_json(ask({0, 6}, R"({"kind":"prompts","selection":"first","count":0})")),
              R"({"kind":"strings","values":[]})");
    EXPECT_EQ(reply_json(ask({5, 6}, R"({"kind":"prompts","selection":"current"})")),
              R"({"kind":"strings","values":[""]})");
    // An empty window is answered before the selection is checked, so the unknown name gives an
    // empty list here, while over {0, 6} it is an error.
    EXPECT_EQ(reply_json(ask({3, 3}, R"({"kind":"prompts","selection":"sideways"})")),
              R"({"kind":"strings","values":[]})");
    EXPECT_EQ(ask({0, 6}, R"({"kind":"prompts","selection":"sideways","count":1})").error().message,
              "invalid prompt selection");
    EXPECT_EQ(reply_json(ask({1, 6}, R"({"kind":"first_prompt"})")), R"({"kind":"scalar","value":"B"})");
    EXPECT_EQ(reply_json(ask({5, 6}, R"({"kind":"first_prompt"})")), R"({"kind":"scalar","value":null})");
    EXPECT_EQ(reply_json(ask({0, 6}, R"({"kind":"user_text"})")), R"({"kind":"scalar","value":"C"})");
}

TEST(SnapshotViews, AssistantAndWorkflowText) {
    // The last assistant message has only a tool call. It still counts as a message, so count 1
    // gives an empty text, while count 0, which takes all, skips it and puts --- between the other
    // two. Blocks are joined with a space and the ends trimmed.
    const auto f = fixture({user("go", sec(0)), assistant(text("abcd") + "," + text("ef"), sec(1)),
                            assistant(text("  second  "), sec(2)), assistant(use("t1", "Bash", R"({"command":"ls"})"), sec(3))});
    const auto ask = [&](const std::string& query, auto body) {
        ProjectionContext ctx = context(*f);
        return body(ctx, Window{0, 4}, view_json(query));
    };
    EXPECT_EQ(reply_json(ask(R"({"count":1,"max_per_message":100})", assistant_text_query)),
              R"({"kind":"scalar","value":""})");
    EXPECT_EQ(reply_json(ask(R"({"count":0,"max_per_message":100})", assistant_text_query)),
              R"({"kind":"scalar","value":"abcd ef\n---\nsecond"})");
    ProjectionContext cut = context(*f);
    // The limit cuts the joined text of a message, "abcd ef", not each block.
    EXPECT_EQ(reply_json(assistant_text_query(cut, Window{0, 2}, view_json(R"({"count":0,"max_per_message":3})"))),
              R"({"kind":"scalar","value":"abc"})");

    // The searched text is the user and assistant prose with a newline between messages: "cd ef"
    // spans two blocks, and the regex spans the break between go and abcd. Tool input is not part
    // of it, so "ls" is not found.
    EXPECT_EQ(reply_json(ask(R"({"mode":"contains","pattern":"cd ef"})", workflow_text_query)),
              R"({"kind":"scalar","value":true})");
    EXPECT_EQ(reply_json(ask(R"({"mode":"regex","pattern":"^go\\nabcd"})", workflow_text_query)),
              R"({"kind":"scalar","value":true})");
    EXPECT_EQ(reply_json(ask(R"({"mode":"contains","pattern":"ls"})", workflow_text_query)),
              R"({"kind":"scalar","value":false})");
    auto invalid = ask(R"({"mode":"regex","pattern":"("})", workflow_text_query);
    ASSERT_FALSE(invalid.ok());
    EXPECT_EQ(invalid.error().kind, ErrorKind::invalid_request);
    EXPECT_EQ(ask(R"({"mode":"glob","pattern":"x"})", workflow_text_query).error().message, "invalid workflow text mode");

    // A pattern that backtracks catastrophically ends with its error instead of running on.
    const auto g = fixture({user(std::string(100000, 'a') + "!", sec(0))});
    ProjectionContext ctx = context(*g);
    auto runaway = workflow_text_query(ctx, Window{0, 1}, view_json(R"({"mode":"regex","pattern":"(a+)+$"})"));
    ASSERT_FALSE(runaway.ok());
    EXPECT_EQ(runaway.error().kind, ErrorKind::invalid_request);
}

TEST(SnapshotViews, SignalTexts) {
    const auto f = fixture({
        user("first ask", sec(0)),
        assistant(text("one") + R"(,{"type":"thinking","thinking":"hmm"},)" +
                      use("t1", "TaskCreate", R"({"subject":"Fix","description":"the tests"})"),
                  sec(1)),
        user("meta note", sec(2), R"(,"isMeta":true)"),
        assistant(use("t2", "TodoWrite", R"({"todos":[{"content":"a","subject":"b"},{"content":"","subject":""}]})"),
                  sec(3)),
        assistant(text("two") + "," + text("three"), sec(4)),
    });
    const auto ask = [&](const std::string& query) {
        ProjectionContext ctx = context(*f);
        return signal_texts_query(ctx, Window{0, 5}, view_json(query), 0);
    };
    EXPECT_EQ(reply_json(ask(R"({"origin":"any","thinking":true,"window":"current_turn"})")),
              R"({"kind":"strings","values":["first ask","one","hmm","Fix the tests","a b","two three"]})");
    EXPECT_EQ(reply_json(ask(R"({"origin":"assistant","thinking":false,"window":"current_turn"})")),
              R"({"kind":"strings","values":["one","Fix the tests","a b","two three"]})");
    EXPECT_EQ(reply_json(ask(R"({"origin":"any","thinking":false,"window":2})")),
              R"({"kind":"strings","values":["a b","two three"]})");
    EXPECT_EQ(ask(R"({"origin":"user","thinking":false,"window":2})").error().message, "invalid signal origin");
    EXPECT_EQ(ask(R"({"origin":"any","window":2})").error().message, "missing thinking");
    EXPECT_EQ(ask(R"({"origin":"any","thinking":"yes","window":2})").error().message, "thinking must be boolean");

    const auto bad = [](const std::string& input) {
        const auto g = fixture({assistant(use("t9", "TodoWrite", input), sec(0))});
        ProjectionContext ctx = context(*g);
        auto r = signal_texts_query(ctx, Window{0, 1}, view_json(R"({"origin":"any","thinking":false,"window":1})"), 0);
        return r.ok() ? std::string("ok") : r.error().message;
    };
    EXPECT_EQ(bad(R"({"todos":"x"})"), "prose tool entries must be an array");
    EXPECT_EQ(bad(R"({"todos":[{"content":5}]})"), "prose field must be a string");
    EXPECT_EQ(bad(R"({"todos":[3]})"), "prose tool entry must be an object");
    EXPECT_EQ(bad(R"({})"), "ok");
}

TEST(SnapshotViews, PredicateInputsOfAView) {
    // Of the five calls Write has a failed result and is left out of both calls and edited_files.
    // Read has no result yet and is still listed, so what excludes a call is a failure, not a
    // missing result.
    const auto f = fixture({
        user("go", sec(0)),
        assistant(use("t1", "Bash", R"({"command":"ls"})") + "," + use("t2", "Skill", R"({"skill":"pdf"})") + "," +
                      use("t3", "Edit", R"({"file_path":"/a","old_string":"x","new_string":"y"})") + "," +
                      use("t4", "Write", R"({"file_path":"/b","content":"z"})") + "," +
                      use("t5", "Read", R"({"file_path":"/c"})"),
                  sec(1)),
        user_blocks(result("t1") + "," + result("t2") + "," + result("t3") + "," + result("t4", "denied", true), sec(2)),
    });
    auto token = std::make_shared<std::atomic<std::uint8_t>>(0);
    auto out = view_predicate_inputs(f->chunks, f->activity, view_json("[]"), big_limits(), token);
    ASSERT_TRUE(out.records.ok()) << out.records.error().message;
    ASSERT_EQ(out.records->size(), 1u);
    EXPECT_EQ(view_json(out.records->front()),
              view_json(R"({"calls":[["Bash",[]],["Skill",[]],["Edit",["/a"]],["Read",["/c"]]],"commands":["ls"],)"
                   R"("edited_files":[{"path":"/a"}],"skills":["pdf"]})"));
    EXPECT_EQ(out.events_read, 3u);

    // Only the calls inside the window count.
    auto none = view_predicate_inputs(f->chunks, f->activity, view_json(R"([{"kind":"recent_events","count":1}])"),
                                      big_limits(), token);
    ASSERT_TRUE(none.records.ok());
    // The one event left holds results only; the calls lie in event 1, outside the window.
    EXPECT_EQ(view_json(none.records->front()), view_json(R"({"calls":[],"commands":[],"edited_files":[],"skills":[]})"));
}

TEST(SnapshotViews, PreparedFactsOfAView) {
    // The failed Write sets has_error and is missing from the inputs, yet its name still appears
    // in the override events. There is one override event for each row, so the mode event gives an
    // empty one. In "hello worldok" the text blocks are joined by a space and the result's text
    // follows directly.
    const auto f = fixture({
        user("go", sec(0)),
        assistant(text("a") + "," + text("b") + "," + use("t1", "Write", R"({"file_path":"/b","content":"z"})"), sec(1)),
        user_blocks(text("hello") + "," + result("t1", "ok", true) + "," + text("world"), sec(2)),
        kMode,
    });
    auto token = std::make_shared<std::atomic<std::uint8_t>>(0);
    auto out = collect_predicate_facts(f->chunks, f->activity, view_json("[]"), big_limits(), token);
    ASSERT_TRUE(out.facts.ok()) << out.facts.error().message;
    EXPECT_TRUE(out.facts->has_error);
    EXPECT_EQ(out.facts->inputs, view_json(R"({"calls":[],"commands":[],"edited_files":[],"skills":[]})"));
    ASSERT_TRUE(out.facts->override_events.has_value());
    const std::vector<rz::core::snapshot_records::OverrideEvent> expected = {
        {"go", {}}, {"a b", {"Write"}}, {"hello worldok", {}}, {"", {}}};
    EXPECT_EQ(*out.facts->override_events, expected);
    EXPECT_EQ(out.facts->accounted, rz::core::snapshot_records::measure_prepared_facts(*out.facts));

    const auto empty = fixture({});
    auto none = collect_predicate_facts(empty->chunks, empty->activity, view_json("[]"), big_limits(), token);
    ASSERT_TRUE(none.facts.ok());
    EXPECT_FALSE(none.facts->has_error);
    // An empty view gives a list without entries, which is not the same as having no list.
    ASSERT_TRUE(none.facts->override_events.has_value());
    EXPECT_TRUE(none.facts->override_events->empty());
}

TEST(SnapshotViews, PreparedFactsPredictionMatchesTheFactsWithoutFailures) {
    // Every call here has a successful result. A failed one drops out of the facts' inputs, as the
    // test above shows, so this exact match is checked only without failures.
    const auto f = fixture({
        user("go", sec(0)),
        assistant(text("a") + "," + text("b") + "," + use("t1", "Bash", R"({"command":"make test"})") + "," +
                      use("t2", "Skill", R"({"skill":"pdf"})") + "," +
                      use("t3", "Edit", R"({"file_path":"/src/a.py","old_string":"x","new_string":"y"})"),
                  sec(1)),
        user_blocks(text("hello") + "," + result("t1", "ok") + "," + result("t2", "done") + "," + result("t3", "fine"),
                    sec(2)),
        user("next", sec(3)),
        assistant(text("bye"), sec(4)),
    });
    auto token = std::make_shared<std::atomic<std::uint8_t>>(0);
    auto out = collect_predicate_facts(f->chunks, f->activity, view_json("[]"), big_limits(), token);
    ASSERT_TRUE(out.facts.ok());
    // The estimate takes just the rows and the activity, with no view, limits or token, so it is
    // compared with the facts of the whole snapshot, selectors [].
    EXPECT_EQ(estimate_prepared_facts_bytes(f->chunks, f->activity), out.facts->accounted);

    const auto empty = fixture({});
    auto none = collect_predicate_facts(empty->chunks, empty->activity, view_json("[]"), big_limits(), token);
    EXPECT_EQ(estimate_prepared_facts_bytes(empty->chunks, empty->activity), none.facts->accounted);
}

}  // namespace

namespace {

namespace sr = rz::core::snapshot_records;

TEST(SnapshotViews, PageRecordsWriteTheirReplyMembersInOrder) {
    using V = value::Value;
    // One page and what three functions must agree on: the exact compact JSON that is written, its
    // length as measured from the page, and the item count. A member added or moved in a reply
    // changes the expected text here too.
    struct Case {
        sr::ProjectionData page;
        std::uint64_t items;
        std::string text;
    };
    // A list page counts its entries, null windows included, hence 3 for the hydrated one; the
    // scalar and probe pages count 1. A missing rendered text is written as null with missing_ref,
    // and an absent window as a bare null.
    const std::vector<Case> cases = {
        {sr::ScalarData{V::from_u64(3)}, 1, R"({"kind":"scalar","value":3})"},
        {sr::RecordsData{"tc-transcript.event/1", {V::string("{}")}}, 1,
         R"({"kind":"records","record_schema":"tc-transcript.event/1","records_json":["{}"]})"},
        {sr::StringsData{{V::string("a"), V::string("b\"")}}, 2, R"({"kind":"strings","values":["a","b\""]})"},
        {sr::WaitingData{true, "pending_activity", "g"}, 1,
         R"({"kind":"activity_probe","waiting":true,"reason":"pending_activity","tool_registry_generation":"g"})"},
        {sr::CapturedData{{V::string("w")}}, 1, R"({"kind":"captured","windows_json":["w"]})"},
        {sr::HydratedData{{sr::HydratedItemRecord{0, "r"}, sr::HydratedItemRecord{1, std::nullopt}, std::nullopt}}, 3,
         R"({"kind":"hydrated","windows":[{"input_index":0,"availability":"full","rendered":"r"},)"
         R"({"input_index":1,"availability":"missing_ref","rendered":null},null]})"},
    };
    for (const Case& c : cases) {
        std::string text;
        // The copy made by the by-value parameter is what gets moved from, so c.page is whole for
        // the two checks after it.
        value::append_compact_json(std::visit([](auto page) { return sr::encode_reply(std::move(page)); }, c.page), text);
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(std::visit([](const auto& page) { return sr::measure_reply(page); }, c.page), c.text.size()) << c.text;
        EXPECT_EQ(sr::projection_data_items(c.page), c.items) << c.text;
    }
}

}  // namespace
