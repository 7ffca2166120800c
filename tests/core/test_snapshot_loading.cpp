// The snapshot service's reading of sources: the backward tail read against a forward
// parse of the same bytes, its budgets and stop points, and files that change under it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/parse/driver.hpp"
#include "core/snapshot/ledger/chunk.hpp"
#include "core/snapshot/records/encode.hpp"
#include "core/snapshot/service/loading/admitted_decode.hpp"
#include "core/snapshot/service/owner/build_size.hpp"
#include "core/snapshot/service/ops/envelope.hpp"
#include "core/snapshot/service/loading/loading.hpp"
#include "core/snapshot/service/ops/continuation_table.hpp"
#include "core/snapshot/service/owner/owner.hpp"
#include "core/snapshot/service/ops/tail.hpp"
#include "core/support/hash.hpp"
#include "core/value/size_estimate.hpp"
#include "core/support/lines.hpp"
#include "core/toolcall/registry.hpp"
#include "tests/core/tmpdir_fixture.hpp"
#include "tests/core/transcript_fixture.hpp"

namespace rz::core::snapshot_service {
namespace snapshot_loading_test {
namespace {

namespace stdfs = std::filesystem;
using test::assistant;
using test::sec;
using test::user;
using test::user_blocks;

// Owns a unique path under /tmp and at most one read descriptor on it. The descriptor that open()
// returns stays valid until the next open() or the destructor, and the path is removed with the
// object.
class TempFile {
public:
    TempFile() {
        // mkstemp writes the generated name over the six X characters, so the template has to be a
        // writable array, and path_ can be set only after the call.
        char tmpl[] = "/tmp/rz-load-XXXXXX";
        const int fd = ::mkstemp(tmpl);
        // A constructor cannot use the fatal gtest assertions, which return from the enclosing
        // function with a void expression, so a failure here is recorded and construction goes on.
        EXPECT_GE(fd, 0);
        ::close(fd);
        path_ = tmpl;
    }
    ~TempFile() {
        if (fd_ >= 0) ::close(fd_);
        // The error_code overload keeps the destructor from throwing when the file is already
        // gone.
        std::error_code ec;
        stdfs::remove(path_, ec);
    }
    // Truncates and rewrites the same path. The stream is a temporary, so it is flushed and closed
    // at the end of the statement and a stat on the next line sees the full size.
    void write(const std::string& bytes) const { std::ofstream(path_, std::ios::binary) << bytes; }
    void append(const std::string& bytes) const { std::ofstream(path_, std::ios::binary | std::ios::app) << bytes; }
    // Closes the earlier descriptor first, so repeated runs on one TempFile do not pile up
    // descriptors and each run starts on a newly opened one.
    int open() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        return fd_;
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    int fd_ = -1;
};

// Joins the entries with newlines: {"a", "", "b"} becomes "a\n\nb\n", so an empty entry is a blank
// line. With final_newline false the last entry stays unterminated, which is how a source looks
// when its writer has not finished. An empty list gives an empty string.
std::string lines(const std::vector<std::string>& entries, bool final_newline = true) {
    std::string out;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        out += entries[i];
        if (i + 1 < entries.size() || final_newline) out += '\n';
    }
    return out;
}

// Even indices are user lines and odd ones assistant lines, so conversation(3) is user, assistant,
// user. Tests count on one event per entry, for instance 12 events from conversation(12), and on
// the index in the text to tell the lines apart.
std::vector<std::string> conversation(int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
        if (i % 2 == 0) out.push_back(user("question " + std::to_string(i), sec(i)));
        else out.push_back(assistant(R"({"type":"text","text":"answer )" + std::to_string(i) + R"("})", sec(i)));
    }
    return out;
}

// A liveness check that lets the read go on. run_tail takes it as a parameter because tests also
// use this callback as a hook to change the file while a read is under way.
TailLiveness always_live() {
    return [] { return Result<support::Unit>(support::Unit{}); };
}

// Adds up what a tail read charges and refuses nothing. The closure captures this, so the object
// has to outlive the read that uses it.
struct Charged {
    std::uint64_t total = 0;
    TailCharge charge() {
        return [this](std::uint64_t n) {
            total += n;
            return Result<support::Unit>(support::Unit{});
        };
    }
};

// The defaults leave reading unbounded and allow long entries, so that count and step size alone
// shape the scan. A test that needs a tighter read_budget or max_entry_bytes overwrites that
// member on the returned value.
TailScanBudget budget(std::uint64_t count, std::uint64_t per_step = 1 << 16) {
    return TailScanBudget{count, support::kU64Max, per_step, 1 << 20};
}

// Keeps the result next to its counters and its total charge, so that a test can hold one against
// the other. A failed run yields just the error, without these.
struct TailRun {
    TailData data;
    snapshot_budget::OwnerCounters counters;
    std::uint64_t charged = 0;
};

// Runs one tail read the way a caller would: open, take the identity, then read against that
// identity. The first failing step ends it through RZ_TRY, so a test sees the service's own error.
Result<TailRun> run_tail(TempFile& file, const TailScanBudget& b, std::uint64_t output = kTailPageBound,
                                 TailLiveness live = always_live()) {
    const int fd = file.open();
    // The identity is taken before the read begins, which fixes the size the read works from.
    // Whatever the liveness callback does to the file later is therefore a change after the stat.
    const SourceIdentity identity = RZ_TRY(stat_tail_source(fd));
    TailRun run{};
    Charged charged;
    run.data = RZ_TRY(read_tail_events(fd, identity, b, output, run.counters, live, charged.charge()));
    run.charged = charged.total;
    return run;
}

// Returns a reference into the result, so it is good for as long as the run it came from. Callers
// that need the records longer copy them.
const std::vector<std::string>& records_of(const TailResult& data) { return data.records_json; }
// The same of a reply's data as the envelope wrote it.
std::vector<std::string> records_of(const value::Value& data) {
    // The reply must hold records_json as an array of strings. They are copied out so that the
    // outcome compares directly with the vector forward_last builds.
    std::vector<std::string> out;
    for (const value::Value& v : data.find("records_json")->as_array()) out.push_back(std::string(v.as_string()));
    return out;
}

// What a forward parse of the whole file gives for its last n events.
std::vector<std::string> forward_last(const std::string& bytes, std::size_t n) {
    auto parsed = parse::parse_transcript_bytes(bytes);
    EXPECT_TRUE(parsed.ok());
    const auto& events = parsed.value().events;
    // Clamped at zero because the subtraction is unsigned: 30 events with n = 12 start at index
    // 18, while 30 events with n = 40 start at 0 instead of wrapping.
    const std::size_t first = events.size() > n ? events.size() - n : 0;
    // The pointers lead into the events held by parsed, which therefore has to stay alive until
    // the records are written.
    std::vector<const model::TranscriptEvent*> refs;
    for (std::size_t i = first; i < events.size(); ++i) refs.push_back(&events[i]);
    // The expected records come from a record writer with the page bound run_tail uses by default,
    // so comparing strings compares the whole encoding and not just the choice of events.
    return snapshot_records::write_native_entry_records(refs, 0, kTailPageBound).value();
}

// The three odd lines end up at indices 10, 20 and 25 of 33. A count of 5 stays behind them, 12
// has to pass over indices 25 and 20, 30 passes over all three, and 40 asks for more than there
// is. A step of one byte puts a step boundary at every position inside the lines.
TEST(SnapshotTail, LastEventsEqualForwardParseAtEveryChunkSize) {
    std::vector<std::string> entries = conversation(30);
    entries.insert(entries.begin() + 10, "");             // a blank line
    entries.insert(entries.begin() + 20, "[1,2,3]");      // JSON that is no object
    entries.insert(entries.begin() + 25, "{\"type\":");   // invalid JSON
    const std::string bytes = lines(entries);
    TempFile file;
    file.write(bytes);
    for (std::uint64_t count : {1u, 5u, 12u, 30u, 40u}) {
        for (std::uint64_t per_step : {1u, 7u, 64u, 100000u}) {
            auto run = run_tail(file, budget(count, per_step));
            ASSERT_TRUE(run.ok()) << run.error().message;
            EXPECT_EQ(records_of(run.value().data.data), forward_last(bytes, count)) << count << " " << per_step;
            // Reaching the start of the file with fewer events than asked is a complete answer, so
            // even a count of 40 leaves no stop reason.
            EXPECT_FALSE(run.value().data.reason.has_value());
            // source_bytes is the size of the whole file, whatever part of it the window covers.
            EXPECT_EQ(run.value().data.data.source_bytes, bytes.size());
            // every byte read was charged six times, before it was read
            EXPECT_EQ(run.value().charged, 6 * run.value().counters.source_bytes_read);
        }
    }
}

// Checks that the cost of a tail follows the events asked for and not the file: three events out
// of 200 must come from a single step's worth of bytes.
TEST(SnapshotTail, ReadsOnlyTheEndItNeeds) {
    const std::vector<std::string> entries = conversation(200);
    const std::string bytes = lines(entries);
    TempFile file;
    file.write(bytes);
    auto run = run_tail(file, budget(3, 4096));
    ASSERT_TRUE(run.ok());
    const std::uint64_t window_start = run.value().data.data.window_start_byte;
    // The window begins at the first byte of the oldest served line. The 3 stands for the newlines
    // that end the last three lines.
    EXPECT_EQ(window_start, bytes.size() - (entries[197].size() + entries[198].size() + entries[199].size() + 3));
    EXPECT_LE(run.value().counters.source_bytes_read, 4096u);
    // A 4096-byte step may bring in earlier lines as well, but the scan stops parsing at the third
    // event.
    EXPECT_EQ(run.value().counters.events_parsed, 3u);
}

// Both cases run out of file before the count is met. Neither may be reported as a budget stop,
// since there is nothing more to read.
TEST(SnapshotTail, EmptyFileAndFewerEventsThanAsked) {
    TempFile file;
    file.write("");
    auto empty = run_tail(file, budget(5));
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(records_of(empty.value().data.data).empty());
    EXPECT_EQ(empty.value().data.data.source_bytes, 0u);
    EXPECT_EQ(empty.value().data.data.window_start_byte, 0u);
    EXPECT_FALSE(empty.value().data.reason);

    const std::string bytes = "\n\n" + lines(conversation(3));
    file.write(bytes);
    auto few = run_tail(file, budget(10, 5));
    ASSERT_TRUE(few.ok());
    EXPECT_EQ(records_of(few.value().data.data).size(), 3u);
    // Bytes 0 and 1 are the blank lines, so the oldest event starts at byte 2. The window start
    // names that event's first byte and not the start of the file.
    EXPECT_EQ(few.value().data.data.window_start_byte, 2u);
    EXPECT_FALSE(few.value().data.reason);
}

// A last line without its newline may be complete or cut short, and the bytes alone decide: if it
// parses it is the newest event, otherwise the scan goes on to the line before it.
TEST(SnapshotTail, LastLineWithoutNewlineAndHalfWrittenLine) {
    const std::vector<std::string> entries = conversation(4);
    TempFile file;
    file.write(lines(entries, false));
    auto whole = run_tail(file, budget(1));
    ASSERT_TRUE(whole.ok());
    // The expected value is taken from the terminated text, which shows that the lacking newline
    // changes nothing in the record.
    EXPECT_EQ(records_of(whole.value().data.data), forward_last(lines(entries), 1));

    // a writer caught mid-line: the partial line is invalid JSON, counted but no event
    file.write(lines(entries) + entries[0].substr(0, 30));
    auto half = run_tail(file, budget(1));
    ASSERT_TRUE(half.ok());
    EXPECT_EQ(records_of(half.value().data.data), forward_last(lines(entries), 1));
    // One event was asked for and two lines were parsed: the cut one, and the complete line before
    // it that supplied the event.
    EXPECT_EQ(half.value().counters.events_parsed, 2u);
}

// Running out of read budget is a partial success: the events already complete are returned
// together with a reason.
TEST(SnapshotTail, ReadBudgetRunsOut) {
    const std::vector<std::string> entries = conversation(20);
    const std::string bytes = lines(entries);
    TempFile file;
    file.write(bytes);
    TailScanBudget b = budget(10, 16);
    b.read_budget = entries[19].size() + entries[18].size() + 2 + 5;  // two lines and a piece of the third
    auto run = run_tail(file, b);
    ASSERT_TRUE(run.ok());
    EXPECT_EQ(run.value().data.reason, kTailReadBudgetExhausted);
    EXPECT_EQ(records_of(run.value().data.data), forward_last(bytes, 2));
    // The budget is used to the last byte even when it is no multiple of the 16-byte step, so the
    // final step must be cut to what is left.
    EXPECT_EQ(run.value().counters.source_bytes_read, b.read_budget);
    EXPECT_EQ(run.value().data.data.window_start_byte, bytes.size() - b.read_budget + 5);
}

// The output budget is met by dropping older events, so what is left is still an unbroken run up
// to the newest one.
TEST(SnapshotTail, OutputBudgetKeepsTheNewestThatFit) {
    const std::vector<std::string> entries = conversation(10);
    const std::string bytes = lines(entries);
    TempFile file;
    file.write(bytes);
    auto full = run_tail(file, budget(10));
    ASSERT_TRUE(full.ok());
    // The limits are taken from the measured size of the full encoded reply, so the test does not
    // depend on how long a record is. At full_size - 1 at least one record has to go.
    const std::uint64_t full_size = value::measure_json_value(encode_reply(full.value().data.data));
    for (std::uint64_t output : {full_size - 1, full_size / 2, full_size / 5}) {
        auto run = run_tail(file, budget(10), output);
        ASSERT_TRUE(run.ok()) << run.error().message;
        EXPECT_EQ(run.value().data.reason, kTailOutputBudgetExhausted);
        const auto records = records_of(run.value().data.data);
        EXPECT_LT(records.size(), 10u);
        EXPECT_GT(records.size(), 0u);
        // Comparing with a forward tail of the same length shows that nothing was left out in the
        // middle to make room.
        EXPECT_EQ(records, forward_last(bytes, records.size()));
        // The bound holds for the encoded reply data as a whole, with the fields around the
        // records, and not for the records alone.
        EXPECT_LE(value::measure_json_value(encode_reply(run.value().data.data)), output);
    }
    // not even the skeleton fits
    auto none = run_tail(file, budget(10), 20);
    ASSERT_FALSE(none.ok());
    // When even a reply without records is too large, the read fails with output_limit instead of
    // returning an empty page.
    EXPECT_EQ(none.error().kind, status::ErrorKind::output_limit);
}

// Entry length is checked on the lines the scan needs, while the kind of source and the kind of
// file are checked for the request as a whole.
TEST(SnapshotTail, RefusedLinesAndSources) {
    TempFile file;
    std::vector<std::string> entries = conversation(6);
    const std::string long_line = user(std::string(3000, 'x'));
    // a long line further back than the newest events is never read
    entries.insert(entries.begin(), long_line);
    file.write(lines(entries));
    TailScanBudget b = budget(3, 64);
    b.max_entry_bytes = 2000;
    EXPECT_TRUE(run_tail(file, b).ok());
    // There are six short lines behind the long one, so a count of 7 forces the scan into it. Its
    // 3000 characters exceed the 2000 allowed, and the whole read fails instead of skipping the
    // line.
    b.count = 7;
    auto refused = run_tail(file, b);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), (Error{"source entry exceeds owner bound", status::ErrorKind::entry_limit}));

    // A session_meta line marks the file as a rollout. A tail serves only the other format, so the
    // request is refused even though the file could be read.
    file.write(R"({"timestamp":"2025-01-01T00:00:00Z","type":"session_meta","payload":{"id":"x"}})"
               "\n\n");
    auto codex = run_tail(file, budget(1));
    ASSERT_FALSE(codex.ok());
    EXPECT_EQ(codex.error(), snapshot_budget::invalid_request_error("tail requires a Torvane source"));

    // A directory can be opened read-only, so a successful open does not prove a regular file and
    // stat_tail_source has to check the type itself.
    const int dir = ::open("/tmp", O_RDONLY | O_DIRECTORY);
    auto not_file = stat_tail_source(dir);
    ::close(dir);
    ASSERT_FALSE(not_file.ok());
    EXPECT_EQ(not_file.error(), snapshot_budget::invalid_request_error("source must be a regular file"));
}

// The identity from before the read sets what is served. Growth beyond that size is harmless, but
// losing bytes inside it makes the answer impossible, and the read must then report a change.
TEST(SnapshotTail, AppendedFileIsServedAsItWasAndTruncatedFileFails) {
    const std::vector<std::string> entries = conversation(8);
    const std::string bytes = lines(entries);
    TempFile file;
    file.write(bytes);
    // The liveness callback can run more than once in a read. The flag makes the append happen on
    // its first call, after run_tail has taken the identity.
    bool appended = false;
    auto append_once = [&] {
        if (!appended) file.append(lines(conversation(2)));
        appended = true;
        return Result<support::Unit>(support::Unit{});
    };
    auto grown = run_tail(file, budget(2, 32), kTailPageBound, append_once);
    ASSERT_TRUE(grown.ok());
    EXPECT_EQ(records_of(grown.value().data.data), forward_last(bytes, 2));
    EXPECT_EQ(grown.value().data.data.source_bytes, bytes.size());

    file.write(bytes);
    int steps = 0;
    auto truncate_later = [&] {
        // The truncation waits for the third call so that the scan is already under way. The
        // 32-byte steps keep eight lines from being read before then, and a count of 8 needs the
        // bytes that were cut off.
        if (++steps == 3) {
            EXPECT_EQ(::truncate(file.path().c_str(), 10), 0);
        }
        return Result<support::Unit>(support::Unit{});
    };
    auto shrunk = run_tail(file, budget(8, 32), kTailPageBound, truncate_later);
    ASSERT_FALSE(shrunk.ok());
    // The error kind is changed, which tells a caller that the source moved underneath the read,
    // unlike a parse error or a short result.
    EXPECT_EQ(shrunk.error().kind, status::ErrorKind::changed);
}

// Absent and null both mean that no window was asked for. Zero is an error and not another
// spelling of the whole source, and the number must be written as an integer: 2e3 is refused
// although it equals 2000.
TEST(SnapshotTail, TailBytesMember) {
    struct Case {
        const char* json;
        std::optional<std::uint64_t> value;
        bool ok;
    };
    const Case cases[] = {
        {R"({})", std::nullopt, true},          {R"({"tail_bytes":null})", std::nullopt, true},
        {R"({"tail_bytes":4096})", 4096, true}, {R"({"tail_bytes":1})", 1, true},
        {R"({"tail_bytes":0})", {}, false},     {R"({"tail_bytes":-3})", {}, false},
        {R"({"tail_bytes":1.5})", {}, false},   {R"({"tail_bytes":"9"})", {}, false},
        {R"({"tail_bytes":2e3})", {}, false},
    };
    for (const Case& c : cases) {
        auto got = read_tail_bytes(*value::parse_json_text(c.json));
        // Fatal on purpose, because the lines below take the value or the error depending on the
        // expected outcome.
        ASSERT_EQ(got.ok(), c.ok) << c.json;
        if (c.ok) EXPECT_EQ(got.value(), c.value) << c.json;
        else EXPECT_EQ(got.error(), snapshot_budget::invalid_request_error("tail_bytes must be a positive integer"));
    }
}

// ---- The operation through the owner ----

class TailOperation : public ::testing::Test {
protected:
    // Puts an empty tool registry in scope before the service opens, then writes a twelve-event
    // transcript. A fatal failure here keeps the test body from running with no owner.
    void SetUp() override {
        scope_.emplace(std::make_shared<const toolcall::ToolRegistry>(toolcall::ToolDefinitions{}));
        auto opened = open_snapshot_service(*value::parse_json_text("{}"));
        ASSERT_TRUE(opened.ok()) << opened.error().message;
        owner_ = std::move(opened).value();
        transcript_ = dir_ + "/s.jsonl";
        bytes_ = lines(conversation(12));
        std::ofstream(transcript_, std::ios::binary) << bytes_;
    }
    // Releases in the reverse order of SetUp, so the owner is gone before the registry scope it
    // was opened under.
    void TearDown() override {
        owner_.reset();
        scope_.reset();
    }
    // Builds the caller's context. Without an argument the authority is the user running the test,
    // which can read the temporary files. A given authority is inserted as raw JSON, so it has to
    // be a complete object.
    value::Value context(const std::string& authority = "") const {
        const std::string uid = std::to_string(::geteuid());
        const std::string auth = authority.empty() ? R"({"kind":"user","effective_uid":")" + uid + "\"}" : authority;
        return *value::parse_json_text(R"({"claimant":"c1","admission":"review","authority":)" + auth +
                                       R"(,"registry_generation":")" + support::sha256_hex("{}") + "\"}");
    }
    // count and limits are spliced in as raw JSON text, which lets a test send 1.5 or leave the
    // member out with an empty string. The path is the one argument that gets quoted. The deadline
    // is the largest 64-bit value, so it does not expire during a test.
    value::Value tail_request(const std::string& path, const std::string& count, const std::string& limits = "") const {
        const std::string l = limits.empty() ? R"({"max_read_bytes":1000000,"max_source_read_bytes":1000000,"max_events":100,"max_items":100,"max_output_bytes":1000000,"max_discovery_entries":0,"max_sources":1})"
                                             : limits;
        return *value::parse_json_text(R"({"schema":"tc-transcript.snapshot/1","id":"t1","operation":"tail","path":)" +
                                       test::js(path) + (count.empty() ? "" : ",\"count\":" + count) +
                                       R"(,"deadline_unix_ms":18446744073709551615,"limits":)" + l + "}");
    }
    // Each request gets its own zeroed flag, so nothing set during one request can carry over to
    // the next.
    value::Value serve(const value::Value& request, const value::Value& ctx) {
        return serve_snapshot_request(*owner_, request, ctx, std::make_shared<std::atomic<std::uint8_t>>(0));
    }
    // Reads the gauges under the owner's state lock and returns a copy. The lock is released on
    // return, so the caller must not already hold it.
    snapshot_budget::Gauges gauges() {
        auto state = lock_snapshot_state(*owner_);
        return owner_gauges(*state);
    }

    // Declared before dir_ because members are initialised in declaration order and dir_ takes its
    // value from tmp_.path().
    test::PrivateTmpdir tmp_{"tail"};
    const std::string dir_ = tmp_.path();
    std::optional<toolcall::ScopedToolRegistry> scope_;
    OwnerHandle owner_;
    std::string transcript_;
    std::string bytes_;
};

// Sends a request through the owner and checks both the reply and what is left behind in the
// owner's accounting.
TEST_F(TailOperation, ServesTheLastEventsAndGivesItsBytesBack) {
    const snapshot_budget::Gauges before = gauges();
    const value::Value reply = serve(tail_request(transcript_, "4"), context());
    ASSERT_EQ(reply.find("status")->as_string(), "ok") << reply.find("reason")->as_string();
    const value::Value& data = *reply.find("data");
    EXPECT_EQ(data.find("kind")->as_string(), "tail");
    EXPECT_EQ(data.find("record_schema")->as_string(), "tc-transcript.event/1");
    EXPECT_EQ(records_of(data), forward_last(bytes_, 4));
    EXPECT_EQ(data.find("source_bytes")->as_u64(), bytes_.size());
    EXPECT_EQ(reply.find("usage")->find("source_opens")->as_u64(), 1u);
    EXPECT_EQ(reply.find("usage")->find("events_parsed")->as_u64(), 4u);
    // Compared while the reply is still alive: the owner has given back what it charged for the
    // request and does not go on counting the answer it handed out.
    EXPECT_EQ(gauges(), before);
}

// The parse buffer belongs to the thread and would outlive the request, so a single huge line
// could leave megabytes held by a calling thread that has moved on.
TEST_F(TailOperation, LeavesNoParseRoomOnTheCallingThread) {
    // A line of several MB grows the thread's tokeniser to its size while it is decoded.
    const std::string long_text(3 << 20, 'x');
    std::ofstream(transcript_, std::ios::binary | std::ios::app) << user(long_text, sec(100)) << '\n'
                                                                 << user("after", sec(101)) << '\n';
    // The usual limits of 1000000 bytes are smaller than the 3145728-character line. They are
    // raised to 8000000 so that the line is really read and returned.
    const value::Value request = tail_request(transcript_, "2", R"({"max_read_bytes":8000000,"max_source_read_bytes":8000000,"max_events":100,"max_items":100,"max_output_bytes":8000000,"max_discovery_entries":0,"max_sources":1})");
    const value::Value reply = serve(request, context());
    // Shows that the long line was decoded. Without this check the zero below could also mean that
    // the request stopped early.
    ASSERT_EQ(reply.find("usage")->find("events_parsed")->as_u64(), 2u);
    EXPECT_EQ(value::thread_parse_buffer_bytes(), 0u);
}

// Pairs each kind of bad request with the status and text it gets. Cases with more than one thing
// wrong also show which check comes first.
TEST_F(TailOperation, RefusesBadCountsPathsAndAuthority) {
    const std::string counts_text = "tail count must be positive and within the event, item, and page budgets";
    // max_events is 5 and max_items is 3, so a count of 4 passes the first limit and fails the
    // second. The smaller of the two decides.
    const std::string small = R"({"max_read_bytes":1,"max_source_read_bytes":1,"max_events":5,"max_items":3,"max_output_bytes":1,"max_discovery_entries":0,"max_sources":1})";
    struct Case {
        value::Value request;
        std::string status;
        std::string reason;
    };
    const std::string uid = std::to_string(::geteuid());
    const Case cases[] = {
        {tail_request(transcript_, "0"), "invalid_request", counts_text},
        {tail_request(transcript_, "257"), "invalid_request", counts_text},
        {tail_request(transcript_, "4", small), "invalid_request", counts_text},
        {tail_request(transcript_, "1.5"), "invalid_request", "missing count count"},
        {tail_request(transcript_, ""), "invalid_request", "missing count count"},
        {*value::parse_json_text(R"({"schema":"tc-transcript.snapshot/1","id":"t1","operation":"tail","count":1,"deadline_unix_ms":1,"limits":{"max_read_bytes":1,"max_source_read_bytes":1,"max_events":5,"max_items":3,"max_output_bytes":1,"max_discovery_entries":0,"max_sources":1}})"),
         "deadline", "request deadline expired"},
        {tail_request(dir_ + "/absent.jsonl", "1"), "missing", ""},
        {tail_request(dir_, "1"), "invalid_request", "source must be a regular file"},
    };
    for (const Case& c : cases) {
        const value::Value reply = serve(c.request, context());
        EXPECT_EQ(reply.find("status")->as_string(), c.status);
        // An empty expected reason means that the text is not compared, as for the absent file,
        // where the status alone is checked.
        if (!c.reason.empty()) {
            EXPECT_EQ(reply.find("reason")->as_string(), c.reason);
        }
    }
    // Like the deadline case above it has no path, but here the deadline is far off. Only then is
    // the path reported, so an expired deadline is answered before the path is looked for.
    const value::Value no_path = *value::parse_json_text(
        R"({"schema":"tc-transcript.snapshot/1","id":"t1","operation":"tail","count":1,"deadline_unix_ms":18446744073709551615,"limits":{"max_read_bytes":1,"max_source_read_bytes":1,"max_events":5,"max_items":3,"max_output_bytes":1,"max_discovery_entries":0,"max_sources":1}})");
    EXPECT_EQ(serve(no_path, context()).find("reason")->as_string(), "missing string path");
    // The effective uid is the same as in the requests that succeed. The refusal comes from the
    // roots alone, since the transcript does not lie under /proc.
    const value::Value outside = serve(tail_request(transcript_, "1"), context(R"({"kind":"restricted_roots","effective_uid":")" + uid + R"(","roots":["/proc"]})"));
    EXPECT_EQ(outside.find("status")->as_string(), "permission_denied");
}

// max_source_read_bytes of the request becomes the read budget of the scan. Ten events need more
// than 100 bytes, so the reply is incomplete, with the scan's own reason, and the usage shows
// exactly 100 bytes read.
TEST_F(TailOperation, ReadBudgetOfTheRequestStopsItIncomplete) {
    const std::string limits = R"({"max_read_bytes":1000000,"max_source_read_bytes":100,"max_events":100,"max_items":100,"max_output_bytes":1000000,"max_discovery_entries":0,"max_sources":1})";
    const value::Value reply = serve(tail_request(transcript_, "10", limits), context());
    EXPECT_EQ(reply.find("status")->as_string(), "incomplete");
    EXPECT_EQ(reply.find("reason")->as_string(), kTailReadBudgetExhausted);
    EXPECT_EQ(reply.find("usage")->find("source_bytes_read")->as_u64(), 100u);
}

// ---- The source loading step ----

class LoadingStep : public TailOperation {
protected:
    // Everything one load carries from step to step, apart from the owner. It closes a raw
    // descriptor in its destructor, so it must have a single holder; open_load hands it out in a
    // unique_ptr for that.
    struct Load {
        int fd = -1;
        snapshot_prepared::SourceIdentity identity;
        std::string path;
        SnapshotBuild build;
        ledger::PendingLoadAccounting staged;
        ~Load() {
            if (fd >= 0) ::close(fd);
        }
    };
    // A load of `path` as acquire opens it: the whole source, or its last `tail_bytes`.
    std::unique_ptr<Load> open_load(const std::string& path, std::uint64_t tail_bytes = 0) {
        auto load = std::make_unique<Load>();
        load->path = path;
        load->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(load->fd, 0);
        load->identity = stat_source(load->fd).value();
        // The nominal start of the window: a 1000-byte source with tail_bytes 300 starts at 700.
        // Zero, or a tail at least as long as the source, means the whole source, which also keeps
        // the unsigned subtraction from wrapping.
        load->identity.start_offset = tail_bytes == 0 || tail_bytes >= load->identity.size ? 0 : load->identity.size - tail_bytes;
        load->build = SnapshotBuild::for_window(tail_bytes);
        return load;
    }
    // Advances the load by one step. Progress lives in load.build and load.staged, and usage_ adds
    // up over the steps, so a test that checks exact usage resets it first.
    Result<support::Unit> step(Load& load, const LoadStepBudget& budget) {
        return load_source_step(*owner_, LoadSource{load.fd, load.identity, load.path, load.build, load.staged}, budget,
                                context(), std::make_shared<std::atomic<std::uint8_t>>(0), usage_, nullptr);
    }
    // Steps until published; the error of the first failing step otherwise.
    Result<int> drive(Load& load, const LoadStepBudget& budget, const std::function<void(int)>& between = {}) {
        // The cap turns a load that stops making progress into a test failure instead of a hang.
        // The result is the number of the step that published. between runs after each step that
        // succeeds without publishing, so it can change the file at a known point.
        for (int n = 1; n < 100000; ++n) {
            RZ_TRY(step(load, budget));
            if (load.build.published) return n;
            if (between) between(n);
        }
        ADD_FAILURE() << "the load never finished";
        return 0;
    }
    // Flattens the chunks in order into one list of records. The pointers lead into the snapshot's
    // rows, which have to stay alive until the writer is done.
    std::vector<std::string> records(const Snapshot& snapshot) {
        std::vector<const model::TranscriptEvent*> refs;
        for (const EventChunk& chunk : snapshot.chunks) {
            for (const model::TranscriptEvent& e : chunk.rows->rows) refs.push_back(&e);
        }
        return snapshot_records::write_native_entry_records(refs, 0, kTailPageBound).value();
    }
    std::uint64_t pending_input_bytes() { return lock_snapshot_state(*owner_)->pending_input_bytes; }

    // Wide enough that a small transcript takes one step for the fence and one for its lines. The
    // first number bounds the bytes a step may read; tests with lines of several MB raise it.
    static constexpr LoadStepBudget kWide{1 << 20, 4096, 1 << 30, status::kNoDeadline};
    snapshot_budget::OwnerCounters usage_;
};

// The published snapshot must not depend on where the steps happened to break. Seven bytes a step
// cuts through the lines, while the last budget lets a step do very little.
TEST_F(LoadingStep, PublishesWhatAForwardParseReadsAtAnyBudget) {
    for (const LoadStepBudget budget : {kWide, LoadStepBudget{7, 2, 1 << 30, status::kNoDeadline},
                                        LoadStepBudget{300, 1, 1, status::kNoDeadline}}) {
        // The counters add up over steps, so without this reset the second budget would report the
        // bytes and events of both loads.
        usage_ = {};
        const std::uint64_t pending_before = pending_input_bytes();
        auto load = open_load(transcript_);
        auto steps = drive(*load, budget);
        ASSERT_TRUE(steps.ok()) << steps.error().message;
        const Snapshot& snapshot = *load->build.published;
        // 1000 is more than the transcript holds, so this is a comparison with all of its events.
        EXPECT_EQ(records(snapshot), forward_last(bytes_, 1000));
        EXPECT_EQ(snapshot.event_count, 12u);
        EXPECT_EQ(snapshot.session_id, std::optional<std::string>("s"));
        EXPECT_EQ(snapshot.committed_bytes, bytes_.size());
        EXPECT_EQ(snapshot.window_start, 0u);
        EXPECT_FALSE(snapshot.provisional_tail);
        EXPECT_EQ(snapshot.activity.event_count, 12u);
        EXPECT_EQ(snapshot.snapshot_id.size(), 64u);
        // Bytes carried over from one step to the next are not counted again: the total equals the
        // file size at every budget.
        EXPECT_EQ(usage_.bytes_decoded, bytes_.size());
        EXPECT_EQ(usage_.events_parsed, 12u);
        // what the load admitted is its own count: no owner total moved
        EXPECT_EQ(pending_input_bytes(), pending_before);
        EXPECT_GT(load->staged.measured_bytes.load(), bytes_.size());
        // the buffers are gone once published
        EXPECT_TRUE(load->build.pending.empty());
        EXPECT_TRUE(load->build.fence.empty());
    }
}

// The edges of a whole-source load: nothing to read, a last line that may still be growing, and no
// permission to read at all.
TEST_F(LoadingStep, EmptySourceUnterminatedLastLineAndNoReadBudget) {
    const std::string empty = dir_ + "/empty.jsonl";
    std::ofstream(empty, std::ios::binary) << "";
    auto e = open_load(empty);
    ASSERT_TRUE(drive(*e, kWide).ok());
    EXPECT_EQ(e->build.published->event_count, 0u);
    // No line can supply an id here, so it comes from the file name without its extension.
    EXPECT_EQ(e->build.published->session_id, std::optional<std::string>("empty"));

    const std::string open_ended = dir_ + "/open.jsonl";
    const std::vector<std::string> entries = conversation(3);
    std::ofstream(open_ended, std::ios::binary) << lines(entries, false);
    auto o = open_load(open_ended);
    ASSERT_TRUE(drive(*o, LoadStepBudget{16, 4096, 1 << 30, status::kNoDeadline}).ok());
    // The unterminated line is included as an event, but the snapshot is marked provisional.
    EXPECT_TRUE(o->build.published->provisional_tail);
    EXPECT_EQ(records(*o->build.published), forward_last(lines(entries), 3));

    auto z = open_load(transcript_);
    // A step that may read nothing could never advance, so it fails with the read limit error
    // instead of returning success and leaving its caller to loop.
    auto none = step(*z, LoadStepBudget{0, 4096, 1 << 30, status::kNoDeadline});
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error(), source_read_limit_error());
}

// Four ways a source can move under a load. Growth past the opened size is tolerated, and the
// other three each trip a different check. The file is rewritten between the blocks so that each
// starts from the same bytes.
TEST_F(LoadingStep, AppendsAreLeftOutAndChangesAreRefused) {
    {
        auto load = open_load(transcript_);
        // At 100 bytes a step the load is still in the middle of the file after step 2, so the
        // append falls between two reads. The size was fixed in open_load, and the new lines stay
        // outside it.
        auto steps = drive(*load, LoadStepBudget{100, 4096, 1 << 30, status::kNoDeadline}, [&](int n) {
            if (n == 2) std::ofstream(transcript_, std::ios::binary | std::ios::app) << lines(conversation(2));
        });
        ASSERT_TRUE(steps.ok()) << steps.error().message;
        EXPECT_EQ(records(*load->build.published), forward_last(bytes_, 1000));
        EXPECT_EQ(load->build.published->source_bytes, bytes_.size());
    }
    std::ofstream(transcript_, std::ios::binary) << bytes_;
    {
        auto load = open_load(transcript_);
        auto failed = drive(*load, LoadStepBudget{100, 4096, 1 << 30, status::kNoDeadline}, [&](int n) {
            if (n == 3) {
                EXPECT_EQ(::truncate(transcript_.c_str(), 20), 0);
            }
        });
        ASSERT_FALSE(failed.ok());
        EXPECT_EQ(failed.error().message, "open source changed during preparation");
    }
    std::ofstream(transcript_, std::ios::binary) << bytes_;
    {
        // the path now names another file while the open one is unchanged (moving a file
        // over it would change the open file's status too, which an earlier step catches)
        auto load = open_load(transcript_);
        const std::string other = dir_ + "/other.jsonl";
        std::ofstream(other, std::ios::binary) << bytes_;
        // Both files hold the same bytes, so a content check could not tell them apart. The
        // identity of the file the path leads to has to be compared with the open one.
        load->path = other;
        auto failed = drive(*load, kWide);
        ASSERT_FALSE(failed.ok());
        EXPECT_EQ(failed.error().message, "source changed before publication");
    }
    std::ofstream(transcript_, std::ios::binary) << bytes_;
    {
        // the last bytes rewritten in place without the status showing it (as within one
        // tick of the file clock): the fence catches it before publication
        auto load = open_load(transcript_);
        ASSERT_TRUE(step(*load, kWide).ok());
        ASSERT_TRUE(load->build.fence_pinned);
        std::string rewritten = bytes_;
        // Changes one byte near the end and keeps the length, so size comparisons see nothing.
        rewritten[rewritten.size() - 5] = 'Z';
        std::ofstream(transcript_, std::ios::binary) << rewritten;
        // Takes the new status as the load's own identity, which makes the status check pass and
        // leaves the pinned bytes as the one thing that can reveal the rewrite.
        load->identity = stat_source(load->fd).value();
        auto failed = drive(*load, kWide);
        ASSERT_FALSE(failed.ok());
        EXPECT_EQ(failed.error(), (Error{"pinned source prefix fence changed", status::ErrorKind::changed}));
    }
}

// Torvane lines and a lowered Codex rollout become chunks charged by the one chunk model:
// each chunk's bytes and per-event pairs are what the model gives for its rows and the
// values kept beside them, it counts its user and sidechain user events, and a rollout's
// lowering admits exactly what its chunk retains.
TEST_F(LoadingStep, ChunksAreChargedByTheChunkModel) {
    // A line of an unknown type. Its parsed value is kept beside the row, so its chunk is charged
    // for an indexed value as well as for the event.
    const std::string kept = R"({"type":"x-note","a":[1,2,3],"b":{"c":"d"}})";
    const std::string torvane = dir_ + "/model.jsonl";
    std::ofstream(torvane, std::ios::binary)
        << R"({"type":"user","sessionId":"s","uuid":"u1","timestamp":"2025-01-01T00:00:00Z","message":{"role":"user","content":"hi"}})" "\n"
        << kept << "\n"
        << R"({"type":"user","sessionId":"s","uuid":"u2","isSidechain":true,"timestamp":"2025-01-01T00:00:02Z","message":{"role":"user","content":"there"}})" "\n";
    const std::string rollout = dir_ + "/model-rollout.jsonl";
    std::ofstream(rollout, std::ios::binary)
        << R"({"timestamp":"2025-01-01T00:00:00Z","type":"session_meta","payload":{"id":"x"}})" "\n"
        << R"({"timestamp":"2025-01-01T00:00:01Z","type":"event_msg","payload":{"type":"user_message","message":"hi"}})" "\n";
    struct Indexed {
        std::uint64_t event_index;  // within the chunk
        value::Value value;
        std::uint64_t bytes;
    };
    struct Case {
        std::string path;
        std::vector<Indexed> indexed;
        std::uint64_t users, sidechain_users;
    };
    std::vector<Case> cases;
    cases.push_back(Case{torvane, {}, 2, 1});
    // The unknown line is the second of three, hence index 1. Its source length is passed along
    // because the charge takes both the line's bytes and the estimate for the parsed value.
    cases.back().indexed.push_back(Indexed{1, *value::parse_json_value(kept), kept.size()});
    cases.push_back(Case{rollout, {}, 1, 0});
    for (Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto load = open_load(c.path);
        std::uint64_t lowered_charge = 0;
        for (int n = 0; n < 100 && !load->build.published; ++n) {
            const std::uint64_t before = load->staged.measured_bytes.load();
            // True just before a step that can finish reading: the fence is pinned and the window
            // start is known, but the source is not read through. Together with the check after
            // the step it picks out the one step whose charge is wanted, since the total also
            // grows in others.
            const bool reading = !load->build.read_complete && load->build.fence_pinned && load->build.window_start;
            const auto stepped = step(*load, kWide);
            ASSERT_TRUE(stepped.ok()) << stepped.error().message;
            if (reading && load->build.read_complete) lowered_charge = load->staged.measured_bytes.load() - before;
        }
        const Snapshot& snapshot = *load->build.published;
        ASSERT_EQ(snapshot.chunks.size(), 1u);
        const EventChunk& chunk = snapshot.chunks.front();
        ledger::ChunkCharge charge;
        // Rebuilds the charge independently from the published rows, in row order, and then adds
        // the kept values by their event index. The chunk's stored numbers must agree with the
        // result in total and for each event.
        for (const model::TranscriptEvent& row : chunk.rows->rows) charge.add_event(row, parse::record_accounted_bytes(row));
        for (const Indexed& item : c.indexed)
            charge.add_indexed_value(item.event_index, item.bytes, value::estimate_owned_value_bytes(item.value));
        const ledger::ChunkPrice model = ledger::estimate_entries_retained_bytes(std::move(charge));
        EXPECT_EQ(chunk.rows->accounted_bytes(), model.accounted_bytes());
        ASSERT_EQ(chunk.event_bytes.size(), model.per_event.size());
        for (std::size_t k = 0; k < chunk.event_bytes.size(); ++k) {
            EXPECT_EQ(chunk.event_bytes[k], (EventBytes{model.per_event[k].bytes, model.per_event[k].json_bytes}));
        }
        EXPECT_EQ(chunk.user_events, c.users);
        EXPECT_EQ(chunk.sidechain_user_events, c.sidechain_users);
        if (snapshot.provider == SourceProvider::codex) {
            // the step reads the rollout and lowers it: the bytes read, the chunk it keeps and
            // the chunk list's first 4 slots of 8 bytes
            EXPECT_EQ(lowered_charge, snapshot.source_bytes + model.accounted_bytes() + 4 * 8);
        }
    }
}

// A window in bytes rarely begins at a line's first byte. When it falls inside a line, the
// published start moves back to that line's first byte so that the line is served whole.
TEST_F(LoadingStep, TailWindowStartsAfterTheLineItFallsIn) {
    std::vector<std::string> entries;
    // Splits the fixture's bytes back into lines to get at their lengths. Returning true asks for
    // the next line.
    support::for_each_line(bytes_, [&](std::string_view line) {
        entries.emplace_back(line);
        return true;
    });
    const std::uint64_t last_three = entries[9].size() + entries[10].size() + entries[11].size() + 3;
    // the nominal start ten bytes before the end of the line before them: that whole line
    // is in the window
    auto load = open_load(transcript_, last_three + 10);
    // Eight bytes a step makes the search for the start of the line run over several steps.
    auto steps = drive(*load, LoadStepBudget{8, 4096, 1 << 30, status::kNoDeadline});
    ASSERT_TRUE(steps.ok()) << steps.error().message;
    EXPECT_EQ(load->build.published->window_start, bytes_.size() - last_three - entries[8].size() - 1);
    EXPECT_EQ(records(*load->build.published), forward_last(bytes_, 4));
    // a nominal start at a line's first byte keeps the lines from there
    auto exact = open_load(transcript_, last_three);
    ASSERT_TRUE(drive(*exact, kWide).ok());
    EXPECT_EQ(exact->build.published->window_start, bytes_.size() - last_three);
    EXPECT_EQ(records(*exact->build.published), forward_last(bytes_, 3));

    const std::string rollout = dir_ + "/rollout.jsonl";
    std::ofstream(rollout, std::ios::binary)
        << R"({"timestamp":"2025-01-01T00:00:00Z","type":"session_meta","payload":{"id":"x"}})" "\n"
        << R"({"timestamp":"2025-01-01T00:00:01Z","type":"event_msg","payload":{"type":"user_message","message":"hi"}})" "\n";
    // The last 30 bytes hold just a piece of the second line, so the session_meta line lies
    // outside the window. The rollout is still recognised and refused.
    auto codex = open_load(rollout, 30);
    auto refused = drive(*codex, kWide);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), snapshot_budget::invalid_request_error("tail_bytes requires a Torvane source"));
    auto whole = open_load(rollout);
    ASSERT_TRUE(drive(*whole, kWide).ok());
    EXPECT_EQ(whole->build.published->provider, SourceProvider::codex);
    EXPECT_TRUE(whole->build.published->raw_codex);
}

// The entry bound is applied to the lines a load has to decode, so the same file fails as a whole
// and loads as a window.
TEST_F(LoadingStep, LongLineIsRefusedWhereItIsNeeded) {
    // The fixture's owner is closed before another is opened with a bound of 1000 bytes, which the
    // 2000-character line exceeds.
    owner_.reset();
    owner_ = open_snapshot_service(*value::parse_json_text(R"({"max_entry_bytes":1000})")).value();
    std::vector<std::string> entries = conversation(4);
    entries.insert(entries.begin() + 1, user(std::string(2000, 'q')));
    std::ofstream(transcript_, std::ios::binary) << lines(entries);
    auto whole = open_load(transcript_);
    auto refused = drive(*whole, kWide);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, status::ErrorKind::entry_limit);
    // a window of the last lines never reads it
    auto window = open_load(transcript_, entries[4].size() + entries[3].size() + 2);
    EXPECT_TRUE(drive(*window, kWide).ok());
}

// Loading steps are held to the same rule as the tail operation: the calling thread keeps no parse
// buffer, however long the line was.
TEST_F(LoadingStep, LeavesNoParseRoomOnTheCallingThread) {
    // A line of several MB grows the thread's tokeniser to its size while its step decodes it.
    std::vector<std::string> entries = conversation(2);
    entries.insert(entries.begin() + 1, user(std::string(3 << 20, 'x')));
    std::ofstream(transcript_, std::ios::binary) << lines(entries);
    auto load = open_load(transcript_);
    ASSERT_TRUE(drive(*load, LoadStepBudget{8 << 20, 4096, 1 << 30, status::kNoDeadline}).ok());
    // Confirms that the long line was decoded and counted, so the empty buffer below is not the
    // result of skipping it.
    EXPECT_EQ(load->build.published->event_count, entries.size());
    EXPECT_EQ(value::thread_parse_buffer_bytes(), 0u);
}

// The text capacity of the tokeniser the owner keeps for its next loading step (0 without one).
std::size_t kept_tokeniser_bytes(SnapshotOwner& owner) {
    auto held = owner.line_tokeniser.lock();
    if (!*held) return 0;
    // The size can be asked only of the thread's current tokeniser, so the kept one is swapped in,
    // measured and swapped back. The second swap restores both sides and has to happen while the
    // lock is still held.
    value::swap_thread_line_tokeniser(**held);
    const std::size_t bytes = value::thread_parse_buffer_bytes();
    value::swap_thread_line_tokeniser(**held);
    return bytes;
}

// Reusing a small tokeniser spares the next step from growing one again, while the bound keeps one
// long line from holding its memory in the owner.
TEST_F(LoadingStep, HandsItsTokeniserOnOnlyWhileItIsSmall) {
    // Steps of ordinary lines leave their grown tokeniser with the owner, for the next step.
    std::ofstream(transcript_, std::ios::binary) << lines(conversation(6));
    auto load = open_load(transcript_);
    // The 3 keeps a step from taking all six lines, so the tokeniser passes through the owner
    // between steps.
    ASSERT_TRUE(drive(*load, LoadStepBudget{1 << 20, 3, 1 << 30, status::kNoDeadline}).ok());
    EXPECT_EQ(value::thread_parse_buffer_bytes(), 0u);
    const std::size_t kept = kept_tokeniser_bytes(*owner_);
    EXPECT_GT(kept, 0u);
    EXPECT_LE(kept, kHandedTokeniserBytes);
    // A step that decodes a line past the bound gives its tokeniser back instead.
    const std::string longer = dir_ + "/longer.jsonl";
    std::vector<std::string> entries = conversation(2);
    entries.insert(entries.begin() + 1, user(std::string(kHandedTokeniserBytes * 2, 'x')));
    std::ofstream(longer, std::ios::binary) << lines(entries);
    auto long_load = open_load(longer);
    ASSERT_TRUE(drive(*long_load, LoadStepBudget{8 << 20, 4096, 1 << 30, status::kNoDeadline}).ok());
    EXPECT_EQ(long_load->build.published->event_count, entries.size());
    EXPECT_EQ(value::thread_parse_buffer_bytes(), 0u);
    // The bound is checked and not zero, because the owner may hold either nothing or a small
    // tokeniser after the long line.
    EXPECT_LE(kept_tokeniser_bytes(*owner_), kHandedTokeniserBytes);
}

// A cached snapshot may be extended instead of read again, provided that the bytes kept from its
// end still stand at that place in the file. A mismatch costs a full parse but gives the same
// records.
TEST_F(LoadingStep, CachedParseIsAdoptedOnlyWhenItsBytesStillMatch) {
    auto first = open_load(transcript_);
    ASSERT_TRUE(drive(*first, kWide).ok());
    const SnapshotHandle base = first->build.published;
    // The last 64 bytes the base was built from, taken before the append, so in the grown file
    // they sit just ahead of the new lines.
    const std::string reference = bytes_.substr(bytes_.size() - 64);
    const std::string more = lines(conversation(4));
    std::ofstream(transcript_, std::ios::binary | std::ios::app) << more;

    usage_ = {};
    auto grown = open_load(transcript_);
    grown->build.cached = CachedSource{base, reference};
    ASSERT_TRUE(drive(*grown, kWide).ok());
    const Snapshot& extended = *grown->build.published;
    EXPECT_EQ(records(extended), forward_last(bytes_ + more, 1000));
    // Compares the row pointers and not their contents, since equal contents would also result
    // from decoding the lines a second time.
    EXPECT_EQ(extended.chunks.front().rows, base->chunks.front().rows);  // shared, not decoded again
    EXPECT_EQ(usage_.bytes_decoded, more.size());
    EXPECT_EQ(usage_.cold_parses, 0u);
    // nothing new is counted for what the build shares with its base
    EXPECT_LT(snapshot_build_bytes(grown->build), snapshot_build_bytes(first->build) + 1);

    // adopted with nothing new read: none of the base's chunks or activity parts count,
    // only the build's own buffers, chunk list and activity record
    auto same = open_load(transcript_);
    same->build.cached = CachedSource{base, reference};
    same->identity.size = bytes_.size();  // as if nothing had been appended
    // One step pins the fence and the next verifies the cached bytes. Driving to the end would
    // publish and drop the buffers whose sizes are added up below.
    ASSERT_TRUE(step(*same, kWide).ok());
    ASSERT_TRUE(step(*same, kWide).ok());
    ASSERT_TRUE(same->build.cached_verified);
    const SnapshotBuild& b = same->build;
    // The expected sum is the fixed activity record, the fence and tail buffers, the session id
    // and 8 bytes for each slot of the chunk list. A borrowed chunk counted by mistake would make
    // the build larger.
    EXPECT_EQ(snapshot_build_bytes(b), snapshot_activity::kActivityValueBytes + b.fence.size() + b.tail.size() +
                                           b.session_id->size() + 8 * b.chunk_slots);

    usage_ = {};
    auto stale = open_load(transcript_);
    // 64 bytes that do not match the file stand in for a source rewritten since it was cached.
    stale->build.cached = CachedSource{base, std::string(64, 'x')};
    ASSERT_TRUE(drive(*stale, kWide).ok());
    EXPECT_EQ(usage_.cold_parses, 1u);
    EXPECT_EQ(records(*stale->build.published), forward_last(bytes_ + more, 1000));
    EXPECT_NE(stale->build.published->chunks.front().rows, base->chunks.front().rows);
}

// Checks the build's reported size against a sum of its parts in the middle of a load, then
// restarts the build and checks that nothing of the first attempt is still counted.
TEST_F(LoadingStep, BuildSizeAndRestart) {
    auto load = open_load(transcript_);
    ASSERT_TRUE(step(*load, kWide).ok());  // the fence
    ASSERT_TRUE(step(*load, kWide).ok());  // the lines
    SnapshotBuild& b = load->build;
    ASSERT_EQ(b.events_total, 12u);
    std::uint64_t chunk_bytes = 0;
    for (const EventChunk& c : b.chunks) chunk_bytes += c.rows->accounted_bytes();
    std::uint64_t activity = 0;
    for (const auto& [id, bytes] : snapshot_activity::activity_ledger_items(b.activity)) activity += bytes;
    // Compared before publication, while pending bytes, fence and tail can still hold data. The
    // session id may not be known yet, in which case it adds nothing.
    EXPECT_EQ(snapshot_build_bytes(b), chunk_bytes + activity + b.pending_bytes().size() + b.fence.size() + b.tail.size() +
                                           (b.session_id ? b.session_id->size() : 0) + 8 * b.chunk_slots);
    EXPECT_EQ(snapshot_build_bytes(b), snapshot_build_bytes(b));

    // A restart with a tail window leaves window_start unset, because the line boundary has to be
    // searched for again. With 0 the window is the whole source, so its start is known at once to
    // be byte 0.
    restart_snapshot_build(4096, b);
    EXPECT_FALSE(b.window_start.has_value());
    EXPECT_TRUE(b.chunks.empty());
    std::uint64_t fresh = 0;
    for (const auto& [id, bytes] : snapshot_activity::activity_ledger_items(b.activity)) fresh += bytes;
    // Chunks, buffers and slots are gone, and what remains is the cost of an activity state with
    // no events.
    EXPECT_EQ(snapshot_build_bytes(b), fresh);
    restart_snapshot_build(0, b);
    EXPECT_EQ(b.window_start, std::optional<std::uint64_t>(0));
    // the restarted build reads the source again from its first byte
    ASSERT_TRUE(drive(*load, kWide).ok());
    EXPECT_EQ(records(*b.published), forward_last(bytes_, 1000));
}

// Runs the step overload that works on a SourceLoad and its locked progress, as opposed to the
// loose parts the fixture's step() passes.
TEST_F(LoadingStep, PendingLoadAdvancesUnderItsLock) {
    const int fd = ::open(transcript_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    SourceLoad load(stat_source(fd).value(), mint_owner_token(*owner_, "load"), transcript_,
                    support::sha256_hex("{}"), "c1", nullptr, 0);
    {
        // The inner scope releases the progress lock before the loop takes it again. UniqueFd
        // becomes the owner of the descriptor here, so the test does not close it itself.
        auto progress = load.progress.lock();
        progress->source = support::UniqueFd(fd);
        progress->parse = SnapshotBuild::for_window(0);
    }
    for (int n = 0; n < 100; ++n) {
        // The lock is held for one step and released at the end of each pass, so after the break
        // it can be taken again to look at the result.
        auto progress = load.progress.lock();
        ASSERT_TRUE(load_source_step(*owner_, load, *progress, kWide, context(),
                                     std::make_shared<std::atomic<std::uint8_t>>(0), usage_)
                        .ok());
        if (progress->snapshot) break;
    }
    auto progress = load.progress.lock();
    ASSERT_TRUE(progress->snapshot);
    EXPECT_EQ(progress->source_kind, LoadSourceKind::torvane_code);
    EXPECT_EQ(records(*progress->snapshot), forward_last(bytes_, 1000));
    EXPECT_GT(load.accounting.measured_bytes.load(), 0u);
    // The charge is recorded in the load's own accounting, and the owner's pending total stays at
    // zero.
    EXPECT_EQ(lock_snapshot_state(*owner_)->pending_input_bytes, 0u);
}

// ---- Admitted line decoding ----

// A preparation's scope with a cap: every charge is recorded; one past the cap is refused.
struct Scope {
    std::uint64_t cap = support::kU64Max;
    std::uint64_t charged = 0;
    std::vector<std::uint64_t> charges;
    ScopeCharge charge() {
        return [this](std::uint64_t n) -> Result<support::Unit> {
            // Subtracting on this side avoids overflow in charged + n, and charged never exceeds
            // cap, so the difference cannot wrap. A refused charge leaves both the total and the
            // list untouched.
            if (n > cap - charged) {
                return Error{"accounted storage admission exhausted", status::ErrorKind::retained_limit};
            }
            charged += n;
            charges.push_back(n);
            return support::Unit{};
        };
    }
};

// The expected first admission for a line of l bytes. For l = 27, 16 * 27 is 432, just the floor,
// and l & ~1 is 26, so the sum is 27 + 432 + 4288 + 208 + 56 = 5011. From 28 on the factor of 16
// takes over: 28 + 448 + 4288 + 224 + 56 = 5044.
std::uint64_t length_bound(std::uint64_t l) { return l + std::max<std::uint64_t>(16 * l, 432) + 4288 + 8 * (l & ~1ull) + 56; }

// Memory is admitted from the length alone, before it is known whether the line holds an object.
// Text that is no object, or no valid JSON, is not an error: it gives no row and keeps just the
// caller's extra bytes.
TEST(AdmittedDecode, LengthBoundComesFirstAndNonObjectsDecodeToNothing) {
    for (std::string line : {"", "   ", "[1,2]", "42", "\"text\"", "{\"type\":"}) {
        Scope scope;
        std::uint64_t admitted = 0;
        std::vector<model::TranscriptEvent> rows;
        AdmittedLineInputs in;
        in.base_bound = 1000;
        in.extra_retained_bytes = 7;
        auto got = decode_admitted_line(scope.charge(), line, in, admitted, rows);
        ASSERT_TRUE(got.ok()) << line;
        const auto& decoded = std::get<DecodedLine>(got.value());
        EXPECT_FALSE(decoded.entry) << line;
        EXPECT_TRUE(rows.empty()) << line;
        EXPECT_EQ(decoded.retained_bytes, 7u);
        // A single admission, the length bound plus the caller's base. With no entry to measure,
        // no further charge follows.
        EXPECT_EQ(admitted, length_bound(line.size()) + 1000) << line;
        EXPECT_EQ(scope.charged, admitted);
    }
    EXPECT_EQ(length_bound(0), 4776u);
    EXPECT_EQ(length_bound(27), 27u + 432 + 4288 + 8 * 26 + 56);
    EXPECT_EQ(length_bound(28), 28u + 448 + 4288 + 8 * 28 + 56);
}

// Lines of different shapes go through both admissions, and what they keep afterwards must fit in
// the second one.
TEST(AdmittedDecode, MeasuredEntryStaysWithinWhatWasAdmitted) {
    const std::string lines_[] = {
        user("hello there"),
        assistant(R"({"type":"text","text":"hi"},{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls -la"}})"),
        user_blocks(R"({"type":"tool_result","tool_use_id":"t1","content":"a\nb"})", sec(1),
                    R"(,"toolUseResult":{"stdout":"a\nb","stderr":"","interrupted":false})"),
        R"({"type":"system","subtype":"weird","uuid":"x","sessionId":"s","timestamp":"2025-01-01T00:00:00Z","a":{"b":[1,2,3]}})",
        R"({"type":"mode","mode":"plan","sessionId":"s"})",
        R"({"type":"queue-operation","operation":"enqueue","content":"x","timestamp":"2025-01-01T00:00:00Z"})",
        test::queued_command("do it"),
    };
    for (const std::string& line : lines_) {
        for (bool pending : {false, true}) {
            Scope scope;
            std::uint64_t admitted = 0;
            std::vector<model::TranscriptEvent> rows;
            AdmittedLineInputs in;
            // The pairs give slots and slots in use. Rows and raw values are full here, so growing
            // both lists is part of what has to be admitted, while the chunk list still has room.
            in.chunk_rows = {4, 4};
            in.raw_values = {4, 4};
            in.chunk_list = {4, 1};
            in.session_id_pending = pending;
            in.extra_retained_bytes = 100;
            auto got = decode_admitted_line(scope.charge(), line, in, admitted, rows);
            ASSERT_TRUE(got.ok()) << got.error().message << line;
            const auto& decoded = std::get<DecodedLine>(got.value());
            ASSERT_TRUE(decoded.entry) << line;
            ASSERT_EQ(rows.size(), 1u) << line;
            EXPECT_EQ(decoded.entry, &rows.back()) << line;
            // what the entry keeps is within the second admission, and the admitted bound
            // is exactly what was charged
            EXPECT_LE(decoded.retained_bytes, admitted - length_bound(line.size())) << line;
            EXPECT_EQ(decoded.retained_bytes,
                      100 + decoded_line_retained_bytes(in, &*decoded.entry, decoded.entry_bytes, decoded.raw_values));
            EXPECT_EQ(scope.charged, admitted);
            EXPECT_EQ(decoded.entry_bytes, parse::record_accounted_bytes(*decoded.entry)) << line;
        }
    }
}

// Starts from a line that fits everywhere and fills one container at a time, so that each
// difference from the base is the price of that one growth.
TEST(AdmittedDecode, ChunkAndListGrowthAreAdmittedOnce) {
    const std::string line = user("growth");
    auto admitted_for = [&](AdmittedLineInputs in) {
        Scope scope;
        std::uint64_t admitted = 0;
        std::vector<model::TranscriptEvent> rows;
        EXPECT_TRUE(decode_admitted_line(scope.charge(), line, in, admitted, rows).ok());
        return admitted;
    };
    AdmittedLineInputs within;
    within.chunk_rows = {8, 1};
    within.raw_values = {8, 0};
    within.chunk_list = {4, 1};
    const std::uint64_t base = admitted_for(within);
    AdmittedLineInputs new_chunk = within;
    // No rows in use means that the line opens a new chunk, which costs 184. The change to
    // chunk_list below keeps this setting, so its four further list slots of 8 bytes come on top.
    new_chunk.chunk_rows = {8, 0};
    EXPECT_EQ(admitted_for(new_chunk), base + 184);
    new_chunk.chunk_list = {4, 4};
    EXPECT_EQ(admitted_for(new_chunk), base + 184 + 8 * 4);
    AdmittedLineInputs full_rows = within;
    // All eight rows are taken, so the next one doubles the array to 16: eight more slots of 648
    // bytes.
    full_rows.chunk_rows = {8, 8};
    EXPECT_EQ(admitted_for(full_rows), base + 8 * 648);
    AdmittedLineInputs full_raw = within;
    full_raw.raw_values = {8, 7};  // a user line may keep 2 items: 16 slots then
    EXPECT_EQ(admitted_for(full_raw), base + 8 * 32);
}

// admitted is carried from line to line as a high-water mark. A line is charged only for what
// exceeds it, and a refusal leaves it where it was.
TEST(AdmittedDecode, BoundOnlyGrowsByAdmission) {
    const std::string first = user("first line");
    const std::string second = user("second");
    Scope scope;
    std::uint64_t admitted = 0;
    std::vector<model::TranscriptEvent> rows;
    AdmittedLineInputs in;
    in.chunk_rows = {4, 1};
    in.raw_values = {4, 0};
    in.chunk_list = {4, 1};
    ASSERT_TRUE(decode_admitted_line(scope.charge(), first, in, admitted, rows).ok());
    const std::uint64_t after_first = admitted;
    const std::size_t charges = scope.charges.size();
    // a shorter line of the same shape fits in what is already admitted: nothing charged
    ASSERT_TRUE(decode_admitted_line(scope.charge(), second, in, admitted, rows).ok());
    EXPECT_EQ(admitted, after_first);
    EXPECT_EQ(scope.charges.size(), charges);

    // a full cap: soft refusal answers "not admitted", otherwise the charge's error; the
    // bound keeps what was admitted before
    const std::string big = user(std::string(5000, 'y'));
    // Sets the cap to what is already charged, so nothing is left and a charge of even one byte is
    // refused.
    scope.cap = scope.charged;
    in.soft_refusal = true;
    auto soft = decode_admitted_line(scope.charge(), big, in, admitted, rows);
    ASSERT_TRUE(soft.ok());
    EXPECT_TRUE(std::holds_alternative<LineNotAdmitted>(soft.value()));
    EXPECT_EQ(admitted, after_first);
    in.soft_refusal = false;
    auto hard = decode_admitted_line(scope.charge(), big, in, admitted, rows);
    ASSERT_FALSE(hard.ok());
    EXPECT_EQ(hard.error().message, "accounted storage admission exhausted");
    EXPECT_EQ(admitted, after_first);
    // Neither refusal was charged, so the scope's total still equals the mark from the first line.
    EXPECT_EQ(scope.charged, after_first);
}

// Two failures that must stay clean: an object the event reader rejects, and a bound that does not
// fit in 64 bits.
TEST(AdmittedDecode, ReaderErrorsAndOverflow) {
    Scope scope;
    std::uint64_t admitted = 0;
    std::vector<model::TranscriptEvent> rows;
    AdmittedLineInputs in;
    auto bad = decode_admitted_line(scope.charge(), R"({"type":"user","message":{"content":[{"type":"tool_result"}]}})", in,
                                    admitted, rows);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().kind, status::ErrorKind::parse_error);
    EXPECT_TRUE(rows.empty());  // a failed read leaves no part of a row behind

    // The line "{}" alone needs 2 + 432 + 4288 + 16 + 56 = 4794 bytes, more than the 100 left
    // below the maximum. The sum must be reported as an overflow, since a wrapped value would look
    // like a tiny admission.
    in.base_bound = support::kU64Max - 100;
    auto overflow = decode_admitted_line(scope.charge(), "{}", in, admitted, rows);
    ASSERT_FALSE(overflow.ok());
    EXPECT_EQ(overflow.error(), line_bound_overflow_error());
}

}  // namespace
}  // namespace snapshot_loading_test
}  // namespace rz::core::snapshot_service
