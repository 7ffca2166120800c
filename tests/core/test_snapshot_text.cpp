// Tests of the narrow-text records: prose pages (page bounds, rows, charges, early ends)
// and source facts (directories, the first user message), with their budget failures.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/snapshot/records/narrow_text.hpp"

namespace rz::core::snapshot_records {
namespace {

using status::ErrorKind;
constexpr std::uint64_t kMax = ~std::uint64_t{0};

// One fixed uuid and session serve every entry, as no test here tells entries apart by them. A cwd
// of nullopt means the entry names no directory.
model::EntryMeta meta(std::optional<std::string> cwd = std::nullopt, bool sidechain = false) {
    model::EntryMeta m;
    m.uuid = "u";
    m.session_id = "s";
    m.cwd = std::move(cwd);
    m.is_sidechain = sidechain;
    return m;
}

model::TranscriptEvent user(std::string text, std::optional<std::string> cwd = std::nullopt) {
    model::UserEntry u;
    u.meta = meta(std::move(cwd));
    u.content = std::move(text);
    return u;
}

model::TranscriptEvent user_blocks(std::vector<std::string> texts) {
    model::UserEntry u;
    u.meta = meta();
    std::vector<model::ContentBlock> blocks;
    for (auto& t : texts) blocks.push_back(model::TextBlock{std::move(t)});
    u.content = std::move(blocks);
    return u;
}

model::TranscriptEvent assistant(std::vector<model::ContentBlock> blocks) {
    model::AssistantEntry a;
    a.meta = meta(std::nullopt, true);
    a.blocks = std::move(blocks);
    return a;
}

// Has a directory but no prose: a prose page reads and charges it without writing a row, while the
// source facts list its "/sys".
model::TranscriptEvent system_entry() {
    model::SystemEntry s;
    s.meta = meta("/sys");
    s.detail = model::TurnDuration{};
    return s;
}

ScopeBudget unlimited() { return ScopeBudget{kMax, kMax, kMax, kMax, kMax, kMax, kMax, status::kNoDeadline}; }

struct Snapshot {
    std::vector<model::TranscriptEvent> rows;
    std::vector<SnapshotChunk> chunks;
    // The chunks are spans over rows, so rows must not grow while a view is in use; after a
    // push_back, call this again, as ProsePagesOf256Events does. Clearing first keeps a second
    // call from appending to the old chunks.
    SnapshotEvents view() {
        // Two chunks, so that lookups cross a chunk boundary.
        chunks.clear();
        // An odd count puts the extra event in the second chunk: 5 rows give events 0-1 and 2-4.
        // The number beside each span is the index of its first event in the whole snapshot.
        const std::size_t half = rows.size() / 2;
        chunks.push_back(SnapshotChunk{0, std::span(rows).first(half)});
        chunks.push_back(SnapshotChunk{half, std::span(rows).subspan(half)});
        return SnapshotEvents{rows.size(), chunks};
    }
};

// Five events are read but two rows come out: the system entry, the white-space-only user text and
// the lone tool use have no prose to show. The assistant's text blocks are joined with one space
// each, so "a", two spaces and "b" become a, four spaces, b; the thinking block is left out.
TEST(SnapshotText, ProsePageRowsAndBounds) {
    Snapshot s;
    s.rows = {user("hello"), assistant({model::TextBlock{"a"}, model::ThinkingBlock{"x"}, model::TextBlock{"  "},
                                        model::TextBlock{"b"}}),
              system_entry(), user(" \x1c\t"),
              assistant({model::ToolUseBlock{"t", "Bash", {}, {}, {}, {}, value::Value()}})};
    const SnapshotEvents view = s.view();
    ScopeCharge charge;
    auto page = write_prose_page(view, 0, unlimited(), nullptr, charge);
    ASSERT_TRUE(page.ok()) << page.error().message;
    EXPECT_EQ(*page, R"({"rows":[{"event_index":0,"role":"user","text":"hello","is_sidechain":false,"is_meta":false},)"
                     R"({"event_index":1,"role":"assistant","text":"a    b","is_sidechain":true,"is_meta":false}],)"
                     R"("next":null})");
    // 8 a event; plain content 10 + its bytes; blocks 8 each + 2 + the joined texts.
    const std::uint64_t reads = 5 * 8 + (10 + 5) + (8 * 4 + 2 + 6) + (10 + 3) + (8 + 2);
    // reads is 40 + 15 + 40 + 13 + 10 = 118, with the rowless events charged too; the other three
    // are events, items (one a row) and output bytes.
    EXPECT_EQ(charge, (ScopeCharge{reads, 5, 2, page->size()}));

    ScopeCharge at_end;
    EXPECT_EQ(*write_prose_page(view, 5, unlimited(), nullptr, at_end), R"({"rows":[],"next":null})");
    ScopeCharge past;
    auto outside = write_prose_page(view, 6, unlimited(), nullptr, past);
    EXPECT_EQ(outside.error(), status::Error::invalid_request("prose position outside snapshot"));
}

// The page bound counts events read, not rows written. From position 3, 259 events leave exactly
// 256 and the page reaches the end, so next is null; one more event makes it stop at 3 + 256 =
// 259.
TEST(SnapshotText, ProsePagesOf256Events) {
    Snapshot s;
    s.rows.assign(256 + 3, system_entry());
    ScopeCharge c1;
    EXPECT_EQ(*write_prose_page(s.view(), 3, unlimited(), nullptr, c1), R"({"rows":[],"next":null})");
    s.rows.push_back(system_entry());
    ScopeCharge c2;
    EXPECT_EQ(*write_prose_page(s.view(), 3, unlimited(), nullptr, c2), R"({"rows":[],"next":259})");
    EXPECT_EQ(c2.events, 256u);
}

TEST(SnapshotText, ProsePageEndsEarlyOrFails) {
    Snapshot s;
    s.rows = {user("one"), user("two"), user("three")};
    const SnapshotEvents view = s.view();
    ScopeBudget one_item = unlimited();
    one_item.items = 1;
    ScopeCharge charge;
    auto page = write_prose_page(view, 0, one_item, nullptr, charge);
    ASSERT_TRUE(page.ok());
    EXPECT_NE(page->find(R"("next":1})"), std::string::npos) << *page;

    // With no row written there is no progress to report, so the call fails where the one-item
    // page above ended with a next position.
    ScopeBudget no_item = unlimited();
    no_item.items = 0;
    ScopeCharge none;
    auto failed = write_prose_page(view, 0, no_item, nullptr, none);
    EXPECT_EQ(failed.error(), status::Error::output_limit("narrow text item budget exhausted"));
    // A failed call stays charged with what it took: the page frame (its 23 bytes + 20) and
    // the event it read.
    EXPECT_EQ(none, (ScopeCharge{8 + 10 + 3, 1, 0, 23 + 20}));

    // Output room for the frame and the first row only: the page ends before the second.
    ScopeBudget tight = unlimited();
    // 81 is the length of the first row's JSON; the second would need 81 more and only 1 is left.
    tight.output_bytes = 23 + 20 + 81 + 1;
    ScopeCharge tc;
    auto cut = write_prose_page(view, 0, tight, nullptr, tc);
    ASSERT_TRUE(cut.ok()) << cut.error().message;
    EXPECT_NE(cut->find(R"("text":"one")"), std::string::npos);
    EXPECT_NE(cut->find(R"("next":1})"), std::string::npos);

    ScopeBudget reads = unlimited();
    // One byte short of the 8 + 10 + 3 that "one" costs.
    reads.read_bytes = 8 + 10 + 2;
    ScopeCharge rc;
    EXPECT_EQ(write_prose_page(view, 0, reads, nullptr, rc).error().kind, ErrorKind::source_limit);
    ScopeBudget events = unlimited();
    events.events = 0;
    ScopeCharge ec;
    EXPECT_EQ(write_prose_page(view, 0, events, nullptr, ec).error().message, "narrow text event budget exceeded");
    ScopeBudget frame = unlimited();
    // One byte less than the 23 + 20 the frame takes.
    frame.output_bytes = 42;
    ScopeCharge fc;
    EXPECT_EQ(write_prose_page(view, 0, frame, nullptr, fc).error().message, "narrow text output budget exceeded");

    // A token holding 1 is a cancelled request; the deadline below, 1 ms after the Unix epoch, has
    // long passed.
    auto token = std::make_shared<std::atomic<std::uint8_t>>(1);
    ScopeCharge cc;
    EXPECT_EQ(write_prose_page(view, 0, unlimited(), token, cc).error(),
              (status::Error{"request cancelled", ErrorKind::cancelled}));
    ScopeBudget expired = unlimited();
    expired.deadline_unix_ms = 1;
    ScopeCharge dc;
    EXPECT_EQ(write_prose_page(view, 0, expired, nullptr, dc).error().kind, ErrorKind::deadline);
}

TEST(SnapshotText, SourceFacts) {
    Snapshot s;
    // The first user message contains "a b" only across its blocks, joined as "x a b y". "/w" is
    // met twice but listed once.
    s.rows = {system_entry(), user_blocks({"x a", "b y"}), user("a b later", "/w"), user("", "/w"),
              model::ModeEntry{"s", model::ModeChannel::mode, "plan"}};
    const SnapshotEvents view = s.view();
    ScopeCharge charge;
    auto facts = write_source_facts(view, "a b", unlimited(), nullptr, charge);
    ASSERT_TRUE(facts.ok()) << facts.error().message;
    EXPECT_EQ(*facts, R"({"cwds":["/sys","/w"],"first_user_contains":true})");
    // The needle, 8 an event, every directory met, and the first user message's blocks.
    EXPECT_EQ(charge.read_bytes, 3 + 5 * 8 + 4 + 2 + 2 + (8 * 2 + 7));
    EXPECT_EQ(charge.items, 1u);
    EXPECT_EQ(charge.output_bytes, facts->size());

    // "later" occurs only in the second user message, which is not searched; an empty needle
    // answers false rather than matching everything.
    ScopeCharge later;
    EXPECT_NE(write_source_facts(view, "later", unlimited(), nullptr, later)->find("false"), std::string::npos);
    ScopeCharge empty;
    EXPECT_NE(write_source_facts(view, "", unlimited(), nullptr, empty)->find("false"), std::string::npos);

    ScopeBudget small = unlimited();
    // After the frame and "/sys" 4 bytes are left, but "/w" needs 5 with its quotes and comma.
    small.output_bytes = 39 + 6 + 4;
    ScopeCharge sc;
    EXPECT_EQ(write_source_facts(view, "", small, nullptr, sc).error().message, "narrow text output budget exceeded");
    // The frame (39 bytes, one item) and the first directory ("/sys", 6) stay charged.
    EXPECT_EQ(sc.output_bytes, 39u + 6);
    EXPECT_EQ(sc.items, 1u);
}

}  // namespace
}  // namespace rz::core::snapshot_records
