// The snapshot service's lease side: reply exposure keys and the lease ids a reply hands
// out, load and reservation records, handles and their validation, borrowing and renewal,
// descriptions, chunked event access, cursor release and the take-back of replies.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <random>
#include <thread>

#include <filesystem>

#include "core/snapshot/service/ops/dispatch.hpp"
#include "core/jsonschema/validator.hpp"
#include "core/parse/driver.hpp"
#include "core/snapshot/ledger/leases.hpp"
#include "core/snapshot/protocol/snapshot_schemas.hpp"
#include "core/snapshot/service/owner/admission.hpp"
#include "core/snapshot/service/loading/chunks.hpp"
#include "core/snapshot/service/owner/continuations.hpp"
#include "core/snapshot/service/ops/cursor_release.hpp"
#include "core/snapshot/service/owner/describe.hpp"
#include "core/snapshot/service/ops/envelope.hpp"
#include "core/snapshot/service/ops/exposure.hpp"
#include "core/snapshot/service/owner/handles.hpp"
#include "core/snapshot/service/owner/leases.hpp"
#include "core/snapshot/service/owner/load_records.hpp"
#include "core/snapshot/service/owner/operations.hpp"
#include "core/snapshot/service/ops/continuation_table.hpp"
#include "core/snapshot/service/owner/owner.hpp"
#include "core/snapshot/service/ops/resolve.hpp"
#include "core/snapshot/service/ops/subagent_graph.hpp"
#include "core/snapshot/service/ops/window.hpp"
#include "core/support/assert.hpp"
#include "core/support/hash.hpp"
#include "core/toolcall/registry.hpp"
#include "tests/core/json_fixture.hpp"
#include "tests/core/tmpdir_fixture.hpp"
#include "tests/core/transcript_fixture.hpp"

namespace snapshot_leases_test {
namespace {

using namespace rz::core;
using namespace rz::core::snapshot_service;
using status::ErrorKind;
using test::json;

// The bytes run 0, 1, 2 up to 31, so the owner key is the same on every run. The digests written
// out in the key and minting tests were computed over exactly these bytes; changing the pattern
// invalidates those expected strings and the owner epoch that the fixture derives from it.
std::array<std::uint8_t, 32> counting_key() {
    std::array<std::uint8_t, 32> key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
    return key;
}

// ---- Reply data and exposure keys ----

TEST(ReplyExposureTest, LeaseIdsOfEachReplyShape) {
    // One reply text and the lease ids that must come out of it, in the order in which the reply
    // names them. An empty list means the reply is readable but hands out no lease, which is a
    // success and not an error.
    struct Case {
        const char* reply;
        std::vector<std::string> ids;
    };
    // The rows fix how the shape is chosen. A missing kind, or one that is not a string such as 7,
    // still has its description read; "resolved" walks the sessions and passes over one without a
    // description; sidechain records are JSON texts that are parsed in turn, while records of
    // another schema are not looked into. A reply without "data" is read as if it were the data
    // itself, and a lease id that is a number yields no id.
    const Case cases[] = {
        {R"({"data":{"kind":"acquired","description":{"handle":{"lease_id":"L1"}}}})", {"L1"}},
        {R"({"data":{"description":{"handle":{"lease_id":"L2"}}}})", {"L2"}},
        {R"({"data":{"kind":7,"description":{"handle":{"lease_id":"L2"}}}})", {"L2"}},
        {R"({"data":{"kind":"resolved","sessions":[{"description":{"handle":{"lease_id":"a"}}},{"x":1},)"
         R"({"description":{"handle":{"lease_id":"b"}}}]}})",
         {"a", "b"}},
        {R"({"data":{"kind":"records","record_schema":"tc-transcript.sidechain/1","records_json":)"
         R"(["{\"description\":{\"handle\":{\"lease_id\":\"s1\"}}}","{}"]}})",
         {"s1"}},
        {R"({"data":{"kind":"records","record_schema":"other/1","records_json":[1]}})", {}},
        {R"({"data":{"kind":"stats"}})", {}},
        {R"({"data":null,"status":"stale_handle"})", {}},
        {R"({"kind":"acquired","description":{"handle":{"lease_id":"top"}}})", {"top"}},
        {R"({"data":{"kind":"acquired","description":{"handle":{"lease_id":5}}}})", {}},
    };
    for (const Case& c : cases) {
        // The reader returns a result because a sidechain text can fail to parse. The assertion on
        // ok() has to come before the dereference on the comparison line, and it prints the reply
        // text so that a failing row can be told apart.
        auto ids = read_reply_data(json(c.reply));
        ASSERT_TRUE(ids.ok()) << c.reply;
        EXPECT_EQ(*ids, c.ids) << c.reply;
    }
}

// Two ways for a sidechain record to be bad: an element that is not a string at all, and a string
// whose content is not JSON. Both are invalid requests, but only the first has its message pinned,
// since the text of the second comes from the parse that failed.
TEST(ReplyExposureTest, SidechainRecordsThatAreNotJsonTextsFail) {
    auto number = read_reply_data(json(
        R"({"data":{"kind":"records","record_schema":"tc-transcript.sidechain/1","records_json":[1]}})"));
    ASSERT_FALSE(number.ok());
    EXPECT_EQ(number.error().message, "invalid sidechain record");
    EXPECT_EQ(number.error().kind, ErrorKind::invalid_request);
    auto broken = read_reply_data(json(
        R"({"data":{"kind":"records","record_schema":"tc-transcript.sidechain/1","records_json":["{"]}})"));
    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(broken.error().kind, ErrorKind::invalid_request);
}

// What exposure files for a reply it hands out, read from the reply's records, is what it
// reads from the same reply given back as its tree: the id, status and cursor, the snapshot
// of the description and the leases, or the same refusal of a sidechain text.
TEST(ReplyExposureTest, ServedFactsAreTheFactsOfTheReplyGivenBack) {
    namespace sr = snapshot_records;
    // The description carries a full handle with a snapshot id starting "labels:", so that the
    // comparison covers the description's snapshot id as well as the lease id L1.
    sr::AcquiredData acquired;
    acquired.description.handle = sr::HandleRecord{"epoch", "labels:s1", "g1", "L1"};
    ResolvedData resolved;
    resolved.sessions.push_back(ResolutionRecord{"a", "ok", acquired.description});
    // A session without a description takes part in the reply but contributes no lease, so both
    // readers have to skip it and still keep what session "a" hands out.
    resolved.sessions.push_back(ResolutionRecord{"b", "missing", std::nullopt});
    const sr::RecordsData sidechain{
        sr::kSidechainSchema,
        {value::Value::string(R"({"description":{"handle":{"lease_id":"s1"}}})"), value::Value::string("{}")}};
    // The record is a string but holds an unfinished JSON object, so both paths must refuse it,
    // and with equal errors. The next value has the same broken text under another schema, where
    // it must go unread and cause no error.
    const sr::RecordsData broken{sr::kSidechainSchema, {value::Value::string("{")}};
    const sr::RecordsData other{"other/1", {value::Value::string("{")}};
    const std::optional<std::string> cursor = std::string("cursor-1");
    // Each kind of data is paired with a cursor or with none, so that the absent cursor, written
    // as null in the tree, is compared too. The last pair is a reply with no data at all.
    const std::pair<ReplyData, std::optional<std::string>> cases[] = {
        {acquired, std::nullopt}, {resolved, cursor}, {sidechain, std::nullopt},
        {broken, cursor},         {other, std::nullopt}, {ReplyData(), std::nullopt},
    };
    for (const auto& [data, given_cursor] : cases) {
        sr::ReplyHandout handout;
        // The served path collects its facts straight from the typed records through the handout,
        // while the other path encodes the same records to a tree and reads that. Both start from
        // the same `data`, so a difference can only come from the two ways of reading.
        data.handout(handout);
        const ReplyFacts served = served_reply_facts(value::Value::string("r1"), "incomplete", given_cursor, handout);
        const value::Value tree = value::Value::object(
            {{"id", value::Value::string("r1")}, {"status", value::Value::string("incomplete")}, {"data", data.encode()},
             {"cursor", given_cursor ? value::Value::string(*given_cursor) : value::Value::null()}});
        const ReplyFacts given = read_reply_facts(tree);
        std::string text;
        value::append_compact_json(tree, text);
        SCOPED_TRACE(text);
        EXPECT_EQ(served.id, given.id);
        EXPECT_EQ(served.status, given.status);
        EXPECT_EQ(served.cursor, given.cursor);
        EXPECT_EQ(served.description_snapshot_id, given.description_snapshot_id);
        // Agreement on success or failure is asserted first, because the branches below
        // dereference both results or read both errors on the strength of the served side alone.
        ASSERT_EQ(served.lease_ids.ok(), given.lease_ids.ok());
        if (served.lease_ids.ok()) {
            EXPECT_EQ(*served.lease_ids, *given.lease_ids);
        } else {
            // Whole errors are compared, so a refusal on the served path has to match the one
            // given for the returned tree in everything that error equality covers, not just in
            // being a refusal.
            EXPECT_EQ(served.lease_ids.error(), given.lease_ids.error());
        }
    }
}

// The cursor at the top wins over the one in the data. A null at the top counts as absent, so "b"
// is taken from the data, whereas a number in a reply without data gives no cursor and no error.
TEST(ReplyExposureTest, CursorComesFromTheTopThenTheData) {
    EXPECT_EQ(reply_cursor(json(R"({"cursor":"a","data":{"cursor":"b"}})")), "a");
    EXPECT_EQ(reply_cursor(json(R"({"cursor":null,"data":{"cursor":"b"}})")), "b");
    EXPECT_EQ(reply_cursor(json(R"({"cursor":3})")), std::nullopt);
}

// Expected digests computed with Python's hashlib over the same bytes.
TEST(ReplyExposureTest, KeyMatchesAnOutsideDigest) {
    const auto key = counting_key();
    const value::Value context = json(R"({"claimant":"alice"})");
    const std::vector<std::string> ids = {"L1", "L2"};
    // The plain case: no owned cursor and no labels snapshot, so the id, the status and both lease
    // ids are part of what is hashed. The two cases below each drop some of these parts, as their
    // comments say.
    auto plain = reply_exposure_key(key, json(R"({"id":"r1","status":"ok","cursor":null})"), context, ids);
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(*plain, "ff8435467cee477fdefa27ed36772feac79a19f1487aa617c3434e4f9bb234df");

    // An owned cursor leaves out id, status and lease ids.
    auto owned = reply_exposure_key(key, json(R"({"id":"r2","status":"incomplete","cursor":"domain-projection:abc:3"})"),
                                    context, ids);
    ASSERT_TRUE(owned.ok());
    EXPECT_EQ(*owned, "9676c575c2c55da4457fca00822b99ba862b40e07a2fbbfa150716ebbbf999ce");

    // A labels reply keeps its lease ids but not its id and status.
    const std::vector<std::string> label_ids = {"L9"};
    auto labels = reply_exposure_key(
        key, json(R"({"id":"r3","status":"ok","data":{"description":{"handle":{"snapshot_id":"labels:x"}}}})"), context,
        label_ids);
    ASSERT_TRUE(labels.ok());
    EXPECT_EQ(*labels, "54465e8d3500519db2a76dd4b806c8300a1c5b46bf74742be4944a8b591a46a0");
}

// The claimant is part of the hashed bytes, so two claimants who present the same reply get
// different keys. The take-back relies on this: with another claimant's key no record is found. A
// context without a claimant gives an error and not a key over an empty name.
TEST(ReplyExposureTest, KeyNeedsAClaimantAndDependsOnIt) {
    const auto key = counting_key();
    const value::Value reply = json(R"({"id":"r1","status":"ok"})");
    auto missing = reply_exposure_key(key, reply, json("{}"), {});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message, "missing string claimant");
    auto a = reply_exposure_key(key, reply, json(R"({"claimant":"a"})"), {});
    auto b = reply_exposure_key(key, reply, json(R"({"claimant":"b"})"), {});
    // Both results are asserted together before either is dereferenced, since reading the value of
    // a failed result is not allowed.
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_NE(*a, *b);
}

// ---- Load and reservation records ----

TEST(LoadRecordsTest, ClassifierKeyIsCompactJsonOfThePair) {
    // The key is a JSON array, so quotes and control characters inside an id or version are
    // escaped and cannot blur the border between the two. The pair is written as id and then
    // version, whatever the order in the source object: below, a document that spells the version
    // first still gives ["x","2"].
    EXPECT_EQ(classifier_key("native", "1"), R"(["native","1"])");
    EXPECT_EQ(classifier_key("a\"b", "\n"), R"(["a\"b","\n"])");
    auto spelled = classifier_key_of(json(R"({ "version" : "2", "id" : "x" })"));
    ASSERT_TRUE(spelled.ok());
    EXPECT_EQ(*spelled, R"(["x","2"])");
    // The id is present here, so the failure shows that the version is required as well and is
    // reported by name.
    auto missing = classifier_key_of(json(R"({"id":"x"})"));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message, "missing string version");
}

TEST(LoadRecordsTest, RemainingWorkSubtractsWhatThePreparationUsed) {
    ReservationEntry entry;
    // The list follows the declaration order of the limits: read bytes 1000, source read bytes 50,
    // events 10, items 4, output bytes 900, discovery entries 7, sources 3, and an eighth value.
    // The written form has seven members, so the eighth, 123, must not show up in it.
    entry.limits = {1000, 50, 10, 4, 900, 7, 3, 123};
    EXPECT_EQ(snapshot_budget::write_scan_limits(remaining_work(entry)),
              json(R"({"max_read_bytes":1000,"max_source_read_bytes":50,"max_events":10,"max_items":4,)"
                   R"("max_output_bytes":900,"max_discovery_entries":7,"max_sources":3})"));
    // Subtraction stops at zero. Read bytes leave 1000 - 100 = 900 and events 10 - 10 = 0, while
    // source reads used 80 of 50 and leave 0, where an unsigned difference would have wrapped to a
    // huge allowance. Items and output bytes have no use recorded here and stay at 4 and 900.
    entry.used_read_bytes = 100;
    entry.used_source_read_bytes = 80;
    entry.used_events = 10;
    const snapshot_budget::Limits left = remaining_work(entry);
    EXPECT_EQ(left.max_read_bytes, 900u);
    EXPECT_EQ(left.max_source_read_bytes, 0u);
    EXPECT_EQ(left.max_events, 0u);
    EXPECT_EQ(left.max_items, 4u);
    EXPECT_EQ(left.max_output_bytes, 900u);
}

TEST(LoadRecordsTest, LoadingDataCarriesTheReservationInOrder) {
    ReservationEntry entry;
    // Distinct small numbers make a swapped or repeated member visible in the text below. The
    // eighth limit, 8, must not appear there, since the remaining work is written with seven
    // members.
    entry.limits = {1, 2, 3, 4, 5, 6, 7, 8};
    entry.created_unix_ms = 10;
    entry.expires_unix_ms = 20;
    entry.absolute_deadline_unix_ms = 30;
    const value::Value data = encode_reply(loading_data("E", "R", "L", entry));
    std::string text;
    value::append_compact_json(data, text);
    // The comparison is on the text and not on a tree, so the order of the members is part of what
    // is checked.
    EXPECT_EQ(text,
              R"({"kind":"loading","reservation":{"owner_epoch":"E","reservation_id":"R","load_id":"L",)"
              R"("created_unix_ms":10,"expires_unix_ms":20,"absolute_deadline_unix_ms":30,"remaining_work":)"
              R"({"max_read_bytes":1,"max_source_read_bytes":2,"max_events":3,"max_items":4,"max_output_bytes":5,)"
              R"("max_discovery_entries":6,"max_sources":7}}})");
}

// ---- An owner with snapshots and leases made directly through its state ----

constexpr std::string_view kGeneration = "gen-1";

// The authority in a context names the user the test process really runs as, so the contexts work
// under whatever account runs the tests.
std::string effective_uid() { return std::to_string(::geteuid()); }

// A complete context: claimant, registry generation, admission and a user authority. The text is
// put together without escaping, so claimants and generations passed in must be plain strings with
// no quotes or backslashes. The generation defaults to the one the directly built owner uses;
// tests on an opened owner pass their own.
value::Value context_of(std::string_view claimant, std::string_view generation = kGeneration) {
    return json(R"({"claimant":")" + std::string(claimant) + R"(","registry_generation":")" + std::string(generation) +
                R"(","admission":"interactive","authority":{"effective_uid":")" + effective_uid() +
                R"(","kind":"user"}})");
}

// An owner together with the means to fill it by hand. Snapshots and leases are put into its state
// directly, so a test can choose expiries, chunk borders and totals without loading a file. The
// helpers that touch the state take its lock for themselves, so tests let go of their own
// StateLock before calling them.
struct OwnerFixture {
    // An owner opened from its configuration, whose default registry its leases name.
    explicit OwnerFixture(OwnerHandle opened)
        : owner(std::move(opened)), generation(owner->default_registry_generation) {}
    explicit OwnerFixture(OwnerSettings settings = {}) {
        const auto key = counting_key();
        // The owner epoch is the SHA-256 of the key in hex, 64 characters long. As the key is
        // fixed, so is the epoch, and handles built with it match this owner.
        const std::string epoch =
            support::sha256_hex(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
        owner = std::make_shared<SnapshotOwner>(settings, key, epoch, std::string(kGeneration),
                                                snapshot_continuation_table());
    }

    // A published snapshot of the transcript's lines, its rows cut into chunks of the
    // given sizes (the rest in a last chunk).
    SnapshotHandle publish(const std::vector<std::string>& lines, std::uint64_t window_start = 0,
                           std::vector<std::size_t> cuts = {}) {
        // Any lines will do, including none: an empty list gives a snapshot with zero events whose
        // chunks are all empty, which the chunk test uses.
        parse::ParsedTranscript parsed = test::parsed(lines);
        auto snapshot = std::make_shared<Snapshot>();
        // The counter goes up before it is used, so the first snapshot of a fixture is "snap-1".
        // The description test spells that id out and depends on being the first to publish.
        snapshot->snapshot_id = "snap-" + std::to_string(++published);
        snapshot->canonical_path = "/projects/p/s.jsonl";
        snapshot->identity.device = 7;
        snapshot->identity.inode = 42;
        snapshot->identity.mtime_ns = 1'700'000'000'123'456'789;
        snapshot->identity.ctime_ns = 1'600'000'000'000'000'000;
        snapshot->source_bytes = 1000;
        snapshot->window_start = window_start;
        snapshot->committed_bytes = 900;
        // The count is that of the whole transcript, whatever the cuts. The loop below moves the
        // elements out of the vector but leaves its size alone, so the size stays valid as the
        // loop's bound.
        snapshot->event_count = parsed.events.size();
        std::uint64_t first = 0;
        std::size_t at = 0;
        // A last cut as large as the whole transcript collects whatever the given cuts left over.
        // With three events and cuts {2} the chunks hold 2 and 1 rows and start at indices 0 and
        // 2; with no cuts there is a single chunk of 3. Cuts that use up all rows leave an empty
        // chunk at the end.
        cuts.push_back(parsed.events.size());
        for (std::size_t cut : cuts) {
            std::vector<model::TranscriptEvent> rows;
            // `at` carries on from one chunk to the next, so rows are handed out once and in
            // order. The check against the end makes a cut larger than what is left simply stop
            // early.
            for (; at < parsed.events.size() && rows.size() < cut; ++at) rows.push_back(std::move(parsed.events[at]));
            EventChunk chunk;
            chunk.first_index = first;
            // The start of the next chunk is advanced before the rows are moved into the shared
            // chunk on the line below; after the move their size could no longer be relied on.
            first += rows.size();
            chunk.rows = std::make_shared<const ChunkRows>(std::move(rows), 0);
            snapshot->chunks.push_back(std::move(chunk));
        }
        return snapshot;
    }

    // A lease granted to the claimant through the state.
    std::string grant(const SnapshotHandle& snapshot, std::string_view claimant = "alice",
                      std::uint64_t expires = 0, std::uint64_t ceiling = 0) {
        // A zero expiry or ceiling stands for the default, 30 seconds and 120 seconds from now, so
        // a test cannot ask for a lease that ends at time 0. One reading of the clock serves both,
        // which keeps the default expiry below the default ceiling.
        const std::uint64_t now = now_unix_ms();
        Lease lease;
        lease.claimant = std::string(claimant);
        lease.registry_generation = generation;
        lease.snapshot = snapshot;
        lease.registry = toolcall::current_tool_registry();
        lease.classifier = json(R"({"id":"native","version":"1"})");
        lease.expires_unix_ms = expires != 0 ? expires : now + 30'000;
        lease.deadline_unix_ms = ceiling != 0 ? ceiling : now + 120'000;
        // The id is minted before the state lock is taken, as in the load helper, so the minting
        // call runs without the lock held.
        std::string id = mint_owner_token(*owner, "lease");
        StateLock state = lock_snapshot_state(*owner);
        // The lease goes straight into the table without passing an admission check. This is why a
        // test can hold more leases than the owner's max_leases, as the one on four records per
        // lease does.
        insert_granted_lease(*state, id, std::move(lease));
        return id;
    }

    // A handle as a client would send it back. The generation repeats the snapshot id, and
    // validation compares both members, so replacing either one makes the handle stale.
    value::Value handle(const std::string& lease_id, const SnapshotHandle& snapshot) const {
        return json(R"({"owner_epoch":")" + owner->owner_epoch + R"(","snapshot_id":")" + snapshot->snapshot_id +
                    R"(","generation":")" + snapshot->snapshot_id + R"(","lease_id":")" + lease_id + R"("})");
    }

    // Builds the members shared by the operations: schema, id "r1" and the operation name. With a
    // null pointer the handle is left out altogether and not written as null, which is how the
    // test for "missing handle" is made.
    value::Value request(std::string_view operation, const value::Value* handle = nullptr) const {
        std::vector<value::Member> members;
        members.emplace_back("schema", value::Value::string(kSnapshotSchema));
        members.emplace_back("id", value::Value::string("r1"));
        members.emplace_back("operation", value::Value::string(operation));
        if (handle) members.emplace_back("handle", *handle);
        return value::Value::object(std::move(members));
    }

    // A handler run on a request document, which it is handed as its operation's record.
    template <class Handler>
    OperationOutcome run(Handler handler, const value::Value& request, const value::Value& context) {
        // Usage counters are fresh for each run and thrown away, so no budget use carries over
        // from one handler call to the next. The handler is called directly: the operation name in
        // the request does not choose it, and nothing is checked by the request path first.
        snapshot_budget::OwnerCounters usage;
        return handler(*owner, request, context, cancel, usage);
    }

    // Every table total equals the sum of its entries, and the load slots counted.
    void expect_balanced() {
        // The lock is taken here and held over all the comparisons, so they see one state of the
        // tables even when other threads have been at work. Callers have released their own lock
        // by the time they call this.
        StateLock state = lock_snapshot_state(*owner);
        EXPECT_EQ(state->leases.total(), state->leases.recount());
        EXPECT_EQ(state->reservations.total(), state->reservations.recount());
        EXPECT_EQ(state->exposed_leases.table().total(), state->exposed_leases.table().recount());
        EXPECT_EQ(state->exposed_leases.size(), state->exposed_leases.index_entries());
        std::uint64_t loads = 0;
        state->sources.pending_loads.for_each([&](const ledger::SourceKey&, const std::shared_ptr<SourceLoad>& load) {
            // Only loads marked as counted are summed, because the running gauge covers a load
            // from the moment it enters the table until it is taken out.
            if (load->pending_accounting().counted) loads += load_slot_bytes(*load);
        });
        // The running gauge is compared with a sum made here by hand, and the ledger's own recount
        // with the same sum, so a mistake shared by the gauge and the recount would still show.
        EXPECT_EQ(state->sources.pending_load_bytes, loads);
        EXPECT_EQ(ledger::recount_pending_load_bytes(state->sources), loads);
    }

    // Declared before `generation`, and this matters: members are initialised in declaration
    // order, and the first constructor reads the generation out of the owner it has just stored.
    std::shared_ptr<SnapshotOwner> owner;
    // Granted leases carry this value, and validation compares it with the context's registry
    // generation. The default suits the directly built owner; for an opened service the
    // constructor replaces it with the service's own generation.
    std::string generation = std::string(kGeneration);
    // One token shared by the handler runs of a fixture. It starts at 0 and no test here changes
    // it.
    status::CancellationToken cancel = std::make_shared<std::atomic<std::uint8_t>>(0);
    int published = 0;
};

// Takes any result type. If the result is unexpectedly a success, the expectation records a
// failure and a default error is returned, so the caller's comparisons fail as well without
// reading an error that is not there.
status::Error error_of(const auto& result) {
    EXPECT_FALSE(result.ok());
    return result.ok() ? status::Error{} : result.error();
}

// Three events. Other tests rely on that number: the description expects an event_count of 3, and
// the chunk test expects index 2 to be the last valid one and index 3 to be refused.
const std::vector<std::string> kTranscript = {
    test::user("hello", test::sec(1, 999)),
    test::assistant(test::text("hi"), test::sec(2)),
    test::user("more", test::sec(3)),
};

// ---- Minting ----

TEST(OwnerTokensTest, MintsAreDistinctAndMatchAnOutsideDigest) {
    OwnerFixture f;
    // The first mint hashes counter 1: SHA-256 of the key, "lease" and 01 00 .. 00 (hashlib).
    EXPECT_EQ(mint_owner_token(*f.owner, "lease"), "376026eaf7da5adfc07eaefb558adfdc00c6b53f9307537455d81d6af494d21e");
    // Both mints use the same purpose word, so what makes them differ is the owner's counter,
    // which moves on with each mint.
    EXPECT_NE(mint_owner_token(*f.owner, "lease"), mint_owner_token(*f.owner, "lease"));
}

// ---- Validation ----

TEST(LeaseValidationTest, EveryMismatchIsTheSameStaleHandle) {
    OwnerFixture f;
    const SnapshotHandle snapshot = f.publish(kTranscript);
    const std::string id = f.grant(snapshot);
    // A valid lease of the same claimant on a second snapshot. Paired with the first snapshot's
    // ids it must still be refused, which shows that the snapshot in the handle is compared with
    // the one the lease holds.
    const std::string other = f.grant(f.publish(kTranscript));
    const value::Value alice = context_of("alice");
    const std::string epoch = f.owner->owner_epoch;
    const std::string sid = snapshot->snapshot_id;
    // The four handle members can be set one by one here, which the fixture's own helper does not
    // allow, so a row can be wrong in a single member while the rest stay valid.
    auto handle = [&](std::string_view e, std::string_view s, std::string_view g, std::string_view l) {
        return json(R"({"owner_epoch":")" + std::string(e) + R"(","snapshot_id":")" + std::string(s) +
                    R"(","generation":")" + std::string(g) + R"(","lease_id":")" + std::string(l) + R"("})");
    };
    struct Case {
        value::Value handle;
        value::Value context;
    };
    // Each row spoils the check at a different point, yet all get the same error, so the answer
    // does not tell which part was wrong. In the last row the context has no claimant; the result
    // is still a stale handle, because the unknown lease is noticed before the claimant is read.
    const Case stale[] = {
        {handle(std::string(64, 'a'), sid, sid, id), alice},  // another owner
        {handle(epoch, sid, sid, "unknown"), alice},
        {handle(epoch, sid, sid, id), context_of("bob")},
        {handle(epoch, sid, sid, id), context_of("alice", "gen-2")},
        {handle(epoch, "snap-x", sid, id), alice},
        {handle(epoch, sid, "snap-x", id), alice},
        {handle(epoch, sid, sid, other), alice},  // a lease of another snapshot
        {handle(epoch, sid, sid, "unknown"), json("{}")},  // the claimant is read only once the lease is found
    };
    // validate_lease works on the state it is given, so the lock is held by the caller. It also
    // has to cover the use of the returned lease at the end of the test, which refers to an entry
    // in the table.
    StateLock state = lock_snapshot_state(*f.owner);
    for (const Case& c : stale) {
        const auto error = error_of(validate_lease(*f.owner, *state, c.handle, c.context));
        EXPECT_EQ(error, lease_claimant_mismatch_text());
        EXPECT_EQ(error.message, "lease does not belong to this claimant or generation");
        EXPECT_EQ(error.kind, ErrorKind::stale_handle);
    }
    // The same handle with nothing spoiled must pass. Without this, a check that refused
    // everything would satisfy the rows above.
    auto ok = validate_lease(*f.owner, *state, handle(epoch, sid, sid, id), alice);
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ((*ok)->claimant, "alice");
}

TEST(LeaseValidationTest, MembersAreReadInCheckOrder) {
    OwnerFixture f;
    const SnapshotHandle snapshot = f.publish(kTranscript);
    const std::string id = f.grant(snapshot);
    StateLock state = lock_snapshot_state(*f.owner);
    const value::Value alice = context_of("alice");
    // The epoch is right, so reading goes on to the lease id, whose absence is a malformed request
    // with its own message and not a stale handle.
    auto no_lease = json(R"({"owner_epoch":")" + f.owner->owner_epoch + R"("})");
    EXPECT_EQ(error_of(validate_lease(*f.owner, *state, no_lease, alice)).message, "missing string lease_id");
    // A wrong epoch is stale before the missing lease id is read.
    auto wrong_epoch = json(R"({"owner_epoch":"x"})");
    EXPECT_EQ(error_of(validate_lease(*f.owner, *state, wrong_epoch, alice)).kind, ErrorKind::stale_handle);
    // Everything up to the snapshot id is present and correct, so the check gets as far as the
    // generation. A member that is missing gives invalid_request, while one that is present but
    // wrong gives stale_handle.
    auto no_generation = json(R"({"owner_epoch":")" + f.owner->owner_epoch + R"(","lease_id":")" + id +
                              R"(","snapshot_id":")" + snapshot->snapshot_id + R"("})");
    const auto missing = error_of(validate_lease(*f.owner, *state, no_generation, alice));
    EXPECT_EQ(missing.message, "missing string generation");
    EXPECT_EQ(missing.kind, ErrorKind::invalid_request);
    // The claimant matches the lease here, so the missing registry generation in the context is
    // what stops the check.
    EXPECT_EQ(error_of(validate_lease(*f.owner, *state, f.handle(id, snapshot), json(R"({"claimant":"alice"})")))
                  .message,
              "missing string registry_generation");
}

// The expiry is exclusive: at expiry - 1 the lease still validates, at the expiry itself it no
// longer does. The time is passed in as an argument, so the border can be tested to the
// millisecond without waiting.
TEST(LeaseValidationTest, ALeaseIsDeadFromItsExpiryMillisecond) {
    OwnerFixture f;
    const SnapshotHandle snapshot = f.publish(kTranscript);
    const std::uint64_t expiry = now_unix_ms() + 10'000;
    const std::string id = f.grant(snapshot, "alice", expiry);
    const value::Value handle = f.handle(id, snapshot);
    StateLock state = lock_snapshot_state(*f.owner);
    EXPECT_TRUE(validate_lease_at(*f.owner, *state, handle, context_of("alice"), expiry - 1).ok());
    EXPECT_EQ(error_of(validate_lease_at(*f.owner, *state, handle, context_of("alice"), expiry)).kind,
              ErrorKind::stale_handle);
}

TEST(LeaseValidationTest, TheHousekeepingPassTakesLapsedLeases) {
    OwnerFixture f;
    const SnapshotHandle snapshot = f.publish(kTranscript);
    const std::uint64_t now = now_unix_ms();
    const std::string lapsed = f.grant(snapshot, "alice", now + 5);
    const std::string live = f.grant(snapshot, "alice", now + 60'000);
    StateLock state = lock_snapshot_state(*f.owner);
    // The pass runs at the exact expiry of the first lease, now + 5, and takes it, which agrees
    // with the rule that a lease is dead from its expiry millisecond on. The second has 60 seconds
    // and stays. The recount then shows that the removal was also taken off the table's total.
    maintain_retained_ledger(*state, now + 5);
    EXPECT_FALSE(state->leases.contains(lapsed));
    EXPECT_TRUE(state->leases.contains(live));
    EXPECT_EQ(state->leases.total(), state->leases.recount());
}

TEST(LeaseValidationTest, ClassifierIdentity) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    // Ids are compared first, and a difference there settles the answer. In the last row the first
    // classifier has no version, which would be an error if it were read, yet the result is a
    // plain false.
    const Case cases[] = {
        {R"({"id":"x","version":"1"})", R"({"id":"x","version":"1"})", true},
        {R"({"id":"x","version":"1"})", R"({"id":"x","version":"2"})", false},
        {R"({"id":"x"})", R"({"id":"y","version":"2"})", false},  // versions not read
    };
    for (const Case& c : cases) {
        auto same = same_classifier_identity(json(c.a), json(c.b));
        ASSERT_TRUE(same.ok()) << c.a;
        EXPECT_EQ(*same, c.same) << c.a << " " << c.b;
    }
    // With equal ids the versions have to be read, so the same missing version is now an error.
    EXPECT_EQ(error_of(same_classifier_identity(json(R"({"id":"x"})"), json(R"({"id":"x","version":"1"})"))).message,
              "missing string version");
}

// Resolving a handle does more than validate the lease: the authority in the context is also
// checked against the path of the leased source. The lease stays valid throughout, so the refusals
// below come from the authority alone.
TEST(LeaseValidationTest, ResolutionChecksTheAuthorityOverTheSource) {
    OwnerFixture f;
    const SnapshotHandle snapshot = f.publish(kTranscript);
    const std::string id = f.grant(snapshot);
    auto resolved = resolve_handle_lease(*f.owner, f.handle(id, snapshot), context_of("alice"));
    ASSERT_TRUE(resolved.ok());
    // The two are shared pointers, so equality means that the resolved lease gives back the
    // published snapshot itself and not a copy.
    EXPECT_EQ(resolved->snapshot, snapshot);
    EXPECT_EQ(value::Value::string(resolved->description.handle.lease_id), value::Value::string(id));

    value::Value restricted = context_of("alice");
    *restricted.find_mut("authority") =
        json(R"({"effective_uid":")" + effective_uid() + R"(","kind":"restricted_roots","roots":["/"]})");
    // A root of "/" contains the snapshot's path, /projects/p/s.jsonl, so restricted_roots as such
    // is no reason for refusal. The next authority names the source directory of this project,
    // which does not contain that path.
    EXPECT_TRUE(resolve_handle_lease(*f.owner, f.handle(id, snapshot), restricted).ok());
    *restricted.find_mut("authority") = json(R"({"effective_uid":")" + effective_uid() +
                                             R"(","kind":"restricted_roots","roots":[")" + RZ_SOURCE_DIR + R"("]})");
    // Counted just before the failing call. The earlier successful result still holds a reference
    // and is part of the number, so the later comparison shows only what the failed resolution
    // left behind.
    const long holders = snapshot.use_count();
    const auto outside = error_of(resolve_handle_lease(*f.owner, f.handle(id, snapshot), restricted));
    EXPECT_EQ(outside.message, "source is outside authorized roots");
    EXPECT_EQ(outside.kind, ErrorKind::permission_denied);
    EXPECT_EQ(snapshot.use_count(), holders) << "a failed resolution keeps no reference";
    EXPECT_EQ(error_of(resolve_handle_lease(*f.owner, f.handle(id, snapshot), json(R"({"claimant":"alice"})"))).message,
              "missing authority");
}

// ---- Borrowing and renewal ----

std::uint64_t lease_expiry(OwnerFixture& f, const std::string& id) {
    StateLock state = lock_snapshot_state(*f.owner);
    const Lease* lease = state->leases.find(id);
    return lease ? lease->expires_unix_ms : 0;
}

TEST(LeaseBorrowTest, BorrowRaisesTheExpiryUpToTheCeiling) {
    OwnerFixture f;
    const SnapshotHandle snapshot = f.publish(kTranscript);
    const std::uint64_t now = now_unix_ms();
    // The lease runs for 10 seconds and may be raised to at most 50. The borrows that follow ask
    // for 5, 20 and practically unlimited seconds and get 10, 20 and 50.
    const std::string id = f.grant(snapshot, "alice", now + 10'000, now + 50'000);
    const value::Value handle = f.handle(id, snapshot);
    const value::Value alice = context_of("alice");

    auto early = borrow_lease(*f.owner, handle, alice, now + 5'000);
    ASSERT_TRUE(early.ok());
    EXPECT_EQ(early->expires_unix_ms, now + 10'000) << "a borrow never shortens";
    auto later = borrow_leased_snapshot(*f.owner, handle, alice, now + 20'000);
    ASSERT_TRUE(later.ok());
    EXPECT_EQ(value::Value::from_u64(later->description.lease_expires_unix_ms), value::Value::from_u64(now + 20'000));
    // The largest 64-bit number as a deadline is cut to the lease's own ceiling, now + 50'000. The
    // stored expiry is read back afterwards, to show that the value returned is also the one the
    // table keeps.
    auto forever = borrow_lease(*f.owner, handle, alice, ~std::uint64_t{0});
    ASSERT_TRUE(forever.ok());
    EXPECT_EQ(forever->expires_unix_ms, now + 50'000);
    EXPECT_EQ(lease_expiry(f, id), now + 50'000);

    // The clock is read before the call, so the deadline has been reached by the time it is
    // checked. A borrow up to a moment that is not in the future is refused with its own error
    // kind, although the lease itself is valid.
    const auto past = error_of(borrow_lease(*f.owner, handle, alice, now_unix_ms()));
    EXPECT_EQ(past.message, "borrow deadline expired");
    EXPECT_EQ(past.kind, ErrorKind::deadline);
    EXPECT_EQ(error_of(borrow_lease(*f.owner, handle, context_of("bob"), now + 60'000)).kind,
              ErrorKind::stale_handle);
    f.expect_balanced();
}

TEST(LeaseBorrowTest, BorrowingTwiceLeavesTheTableTotal) {
    OwnerFixture f;
    const SnapshotHandle snapshot = f.publish(kTranscript);
    const std::string id = f.grant(snapshot);
    // The temporary lock lives until the end of the expression, so it is released before the
    // borrowing calls, which need the state themselves.
    auto total = [&] { return lock_snapshot_state(*f.owner)->leases.total(); };
    const std::uint64_t before = total();
    // The default lease runs for 30 seconds, so a borrow to 40 really changes its expiry. The
    // total measures stored bytes and must not move, neither on the first borrow nor on the
    // second.
    ASSERT_TRUE(borrow_lease(*f.owner, f.handle(id, snapshot), context_of("alice"), now_unix_ms() + 40'000).ok());
    ASSERT_TRUE(borrow_lease(*f.owner, f.handle(id, snapshot), context_of("alice"), now_unix_ms() + 40'000).ok());
    EXPECT_EQ(total(), before);
    f.expect_balanced();
}

TEST(LeaseBorrowTest, EarliestExpiryOverHandles) {
    OwnerFixture f;
    const SnapshotHandle snapshot = f.publish(kTranscript);
    const std::uint64_t now = now_unix_ms();
    const std::string a = f.grant(snapshot, "alice", now + 9'000);
    const std::string b = f.grant(snapshot, "alice", now + 7'000);
    const value::Value alice = context_of("alice");
    const std::uint64_t far = now + 1'000'000;

    // With no handles the answer is 30 seconds from the moment of the call. That moment is not
    // known exactly, so the result is bracketed by a clock reading made before the call and one
    // made after it.
    auto none = resolve_handle_leases(*f.owner, {}, alice, far);
    ASSERT_TRUE(none.ok());
    EXPECT_GE(*none, now + 30'000);
    EXPECT_LE(*none, now_unix_ms() + 30'000);
    // A limit given by the caller that comes before the 30 seconds is used as it is.
    auto near = resolve_handle_leases(*f.owner, {}, alice, now + 5);
    ASSERT_TRUE(near.ok());
    EXPECT_EQ(*near, now + 5);

    const std::vector<value::Value> handles = {f.handle(a, snapshot), f.handle(b, snapshot)};
    auto both = resolve_handle_leases(*f.owner, handles, alice, far);
    ASSERT_TRUE(both.ok());
    // The earliest of all bounds wins: 9 and 7 seconds from the leases, 30 from the default, and a
    // far limit of 1000 seconds give 7.
    EXPECT_EQ(*both, now + 7'000);
    // One bad handle fails the whole call, even though the first handle in the list is valid.
    const std::vector<value::Value> bad = {f.handle(a, snapshot), json(R"({"owner_epoch":"x"})")};
    EXPECT_EQ(error_of(resolve_handle_leases(*f.owner, bad, alice, far)).kind, ErrorKind::stale_handle);
}

TEST(LeaseBorrowTest, ToolRegistryOfTheLease) {
    OwnerFixture f;
    const SnapshotHandle snapshot = f.publish(kTranscript);
    const std::string id = f.grant(snapshot);
    auto registry = lease_tool_registry(*f.owner, f.handle(id, snapshot), context_of("alice"));
    ASSERT_TRUE(registry.ok());
    // The lease keeps the tool registry it was granted with. The fixture granted it with the
    // current one, so the same registry has to come back.
    EXPECT_EQ(*registry, toolcall::current_tool_registry());
    // This variant is called without the state lock held, unlike validate_lease, which works on a
    // state passed in by the caller.
    EXPECT_TRUE(validate_lease_locked(*f.owner, f.handle(id, snapshot), context_of("alice")).ok());
    EXPECT_FALSE(validate_lease_locked(*f.owner, f.handle(id, snapshot), context_of("bob")).ok());
}

TEST(RenewOperationTest, RenewNeverShortensAndStopsAtTheLimit) {
    OwnerFixture f;
    const SnapshotHandle snapshot = f.publish(kTranscript);
    const std::uint64_t now = now_unix_ms();
    // One second left and a ceiling of ten. A renewal would extend to 30 seconds from now, so the
    // ceiling cuts it to now + 10'000; a second renewal finds the lease already there and must
    // give the same value and not a later one.
    const std::string id = f.grant(snapshot, "alice", now + 1'000, now + 10'000);
    const value::Value handle = f.handle(id, snapshot);
    auto renewed = f.run(&run_renew, f.request("renew", &handle), context_of("alice"));
    ASSERT_TRUE(renewed.ok());
    EXPECT_EQ(*renewed->data.encode().find("kind"), value::Value::string("renewed"));
    EXPECT_EQ(*renewed->data.encode().find("expires_unix_ms"), value::Value::from_u64(now + 10'000));
    auto again = f.run(&run_renew, f.request("renew", &handle), context_of("alice"));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again->data.encode().find("expires_unix_ms"), value::Value::from_u64(now + 10'000));

    // Here the ceiling is far away, so the renewal reaches its full 30 seconds counted from the
    // time of the call. The expected value is again bracketed by two readings of the clock.
    const std::string young = f.grant(snapshot, "alice", now + 1'000, now + 1'000'000);
    const value::Value young_handle = f.handle(young, snapshot);
    auto extended = f.run(&run_renew, f.request("renew", &young_handle), context_of("alice"));
    ASSERT_TRUE(extended.ok());
    const std::uint64_t expiry = extended->data.encode().find("expires_unix_ms")->as_u64();
    EXPECT_GE(expiry, now + 30'000);
    EXPECT_LE(expiry, now_unix_ms() + 30'000);

    // The request without a handle is refused as malformed. The following one has a valid handle
    // but bob's context, and is refused as stale.
    EXPECT_EQ(error_of(f.run(&run_renew, f.request("renew"), context_of("alice"))).message, "missing handle");
    EXPECT_EQ(error_of(f.run(&run_renew, f.request("renew", &handle), context_of("bob"))).kind,
              ErrorKind::stale_handle);
}

TEST(RenewOperationTest, ExpiredAndForgedLeasesAreRefused) {
    OwnerFixture f;
    const SnapshotHandle snapshot = f.publish(kTranscript);
    const std::uint64_t now = now_unix_ms();
    const std::string lapsing = f.grant(snapshot, "alice", now + 30);
    const value::Value lapsing_handle = f.handle(lapsing, snapshot);
    // The lease ends 30 milliseconds after `now`. Sleeping for 60 puts the clock past that point,
    // since the handlers read the time themselves and cannot be given one.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    const value::Value forged = f.handle(std::string(64, 'f'), snapshot);
    for (const value::Value* handle : {&lapsing_handle, &forged}) {
        // Both handlers get a request whose operation says "renew". That does not matter here, as
        // the handler is called directly. An expired lease and an id that was not minted by this
        // owner must give the same message and kind.
        for (auto* handler : {&run_renew, &run_describe}) {
            const auto error = error_of(f.run(handler, f.request("renew", handle), context_of("alice")));
            EXPECT_EQ(error.message, "lease does not belong to this claimant or generation");
            EXPECT_EQ(error.kind, ErrorKind::stale_handle);
        }
    }
}

// ---- Description ----

TEST(DescriptionTest, MembersInOrder) {
    OwnerFixture f;
    // The snapshot was created as a non-const object and only handed out as const, so taking the
    // const away and changing it is allowed. The change is made before anything else uses the
    // snapshot.
    auto snapshot = std::const_pointer_cast<Snapshot>(f.publish(kTranscript));
    snapshot->identity.ctime_ns = -5;  // written with its sign
    const value::Value classifier = json(R"({"id":"native","version":"1"})");
    // No lease "L" exists in the table. The description is built from the arguments alone, and the
    // expiry 77 is written as it was passed in.
    const value::Value d = snapshot_records::encode_description(describe_snapshot(*f.owner, *snapshot, classifier, "L", 77));
    std::string text;
    value::append_compact_json(d, text);
    // The text pins the order and the form of the members. Device, inode and the two times are
    // written as strings, the source id joins device and inode as "7:42", and byte and event
    // counts are numbers. As the window starts at 0, its start time is null.
    EXPECT_EQ(text, R"({"handle":{"owner_epoch":")" + f.owner->owner_epoch +
                        R"(","snapshot_id":"snap-1","generation":"snap-1","lease_id":"L"},)"
                        R"("canonical_path":"/projects/p/s.jsonl","source_id":"7:42","device":"7","inode":"42",)"
                        R"("mtime_ns":"1700000000123456789","ctime_ns":"-5","provider":"torvane",)"
                        R"("parser_version":"tc-transcript.snapshot/1","source_bytes":1000,"window_start":0,)"
                        R"("window_started_unix_ms":null,"model":"m","committed_bytes":900,"event_count":3,)"
                        R"("turn_count":0,"classifier":{"id":"native","version":"1"},"provisional_tail":false,)"
                        R"("lease_expires_unix_ms":77})");
}

TEST(DescriptionTest, WindowStartAndModel) {
    OwnerFixture f;
    // Builds an assistant line with a chosen model and timestamp. Both also go into the uuid, so
    // lines that differ in either one have different uuids.
    auto assistant_of = [](const std::string& model, const std::string& ts) {
        return R"({"type":"assistant","uuid":"a)" + model + ts + R"(","sessionId":"s","timestamp":")" + ts +
               R"(","message":{"model":")" + model + R"(","content":[]}})";
    };
    // 00:00:01.000999 floors to the millisecond.
    const std::string fine = "2025-01-01T00:00:01.000999Z";
    // The window starts at byte 100, so a start time is wanted. The first line offers no time, and
    // the cut after one event spreads the rows over two chunks. The last line carries the model
    // "<synthetic>", which must not be reported, so the answer has to be the "real" one before it.
    const SnapshotHandle windowed =
        f.publish({test::kMode, assistant_of("real", fine), assistant_of("<synthetic>", test::sec(5))}, 100, {1});
    // 1'735'689'600 seconds is the start of 2025 in UTC. One more second and 0.000999 of another
    // give ...601'000 milliseconds once the fraction below a millisecond is dropped.
    EXPECT_EQ(window_started_unix_ms(*windowed), std::optional<std::int64_t>(1'735'689'601'000));
    EXPECT_EQ(description_model(*windowed), std::optional<std::string_view>("real"));

    // A window that starts at 0 covers the file from its beginning and has no start time, even
    // though its events carry timestamps.
    const SnapshotHandle whole = f.publish(kTranscript, 0);
    EXPECT_EQ(window_started_unix_ms(*whole), std::nullopt);
    const SnapshotHandle envelope_free = f.publish({test::kMode, test::kOther}, 100);
    EXPECT_EQ(window_started_unix_ms(*envelope_free), std::nullopt);
    EXPECT_EQ(description_model(*envelope_free), std::nullopt);
    // The only model is "<synthetic>", so there is no model to describe. The result is empty and
    // does not fall back to that name.
    const SnapshotHandle synthetic = f.publish({assistant_of("<synthetic>", test::sec(5))});
    EXPECT_EQ(description_model(*synthetic), std::nullopt);
}

TEST(DescriptionTest, CodexProviderAndLossyPath) {
    OwnerFixture f;
    auto snapshot = std::const_pointer_cast<Snapshot>(f.publish(kTranscript));
    snapshot->provider = SourceProvider::codex;
    // The byte 0xff cannot occur in UTF-8. Paths are byte strings, but a JSON text is not, so the
    // byte is written as the replacement character U+FFFD, which is EF BF BD in UTF-8.
    snapshot->canonical_path = "/p/\xff.jsonl";
    const value::Value d = snapshot_records::encode_description(describe_snapshot(*f.owner, *snapshot, json("{}"), "L", 1));
    EXPECT_EQ(*d.find("provider"), value::Value::string("codex"));
    EXPECT_EQ(*d.find("canonical_path"), value::Value::string("/p/\xef\xbf\xbd.jsonl"));
}

// Describing is a pure read: the expiry of 9 seconds, which is below the 30 a renewal would give,
// must be reported and also stay in the table. The answer has the same kind as an acquire,
// "acquired", and returns the caller's handle unchanged.
TEST(DescribeOperationTest, DescribesWithoutChangingTheExpiry) {
    OwnerFixture f;
    const SnapshotHandle snapshot = f.publish(kTranscript);
    const std::uint64_t expiry = now_unix_ms() + 9'000;
    const std::string id = f.grant(snapshot, "alice", expiry);
    const value::Value handle = f.handle(id, snapshot);
    auto described = f.run(&run_describe, f.request("describe", &handle), context_of("alice"));
    ASSERT_TRUE(described.ok());
    EXPECT_EQ(*described->data.encode().find("kind"), value::Value::string("acquired"));
    // The description is copied out at once, because encode() returns a temporary tree and a
    // pointer into it would dangle after this statement.
    const value::Value d = *described->data.encode().find("description");
    EXPECT_EQ(*d.find("lease_expires_unix_ms"), value::Value::from_u64(expiry));
    EXPECT_EQ(*d.find("handle"), handle);
    EXPECT_EQ(lease_expiry(f, id), expiry);
}

// ---- Chunked event access ----

TEST(ChunkedEventsTest, IndicesResolveToTheirChunk) {
    OwnerFixture f;
    // Three events cut after two: the first chunk holds indices 0 and 1, the second index 2. This
    // puts a chunk border inside the ranges read below.
    const SnapshotHandle snapshot = f.publish(kTranscript, 0, {2});
    ASSERT_EQ(snapshot->chunks.size(), 2u);
    // Addresses are compared, so event_at has to return a reference to the row inside its chunk
    // and not to a copy. Index 2 is row 0 of the second chunk, as the chunk's first index is
    // subtracted.
    EXPECT_EQ(&event_at(*snapshot, 2), &snapshot->chunks[1].rows->rows[0]);
    EXPECT_EQ(&event_at(*snapshot, 1), &snapshot->chunks[0].rows->rows[1]);
    // Index 3 equals the event count and is the first one out of range. It must throw, whether the
    // rows are in two chunks or, as below, in one.
    EXPECT_THROW(event_at(*snapshot, 3), support::InvariantViolation);
    const SnapshotHandle one = f.publish(kTranscript);
    EXPECT_THROW(event_at(*one, 3), support::InvariantViolation);
    const SnapshotRows rows = snapshot_rows(*snapshot);
    // A range whose start lies after its end, 2 to 1, gives nothing and does not fail.
    EXPECT_EQ(snapshot_activity::collect_event_refs(rows.chunks, 2, 1).size(), 0u);
    // The end is exclusive: 1 to 3 covers events 1 and 2, one from each chunk, and the second
    // reference points at the row that event_at finds.
    const auto refs = snapshot_activity::collect_event_refs(rows.chunks, 1, 3);
    ASSERT_EQ(refs.size(), 2u);
    EXPECT_EQ(&refs[1].get(), &event_at(*snapshot, 2));
    EXPECT_EQ(copy_event_refs_for_grep(*snapshot).size(), 3u);
    // No events and two cuts of zero make three empty chunks. The lookups must cope with chunks
    // that hold no rows, and index 0 is already out of range.
    const SnapshotHandle empty = f.publish({}, 0, {0, 0});
    EXPECT_TRUE(copy_event_refs_for_grep(*empty).empty());
    EXPECT_THROW(event_at(*empty, 0), support::InvariantViolation);
}

// ---- Pending work in the state: reservations and loads ----

void add_reservation(OwnerFixture& f, const std::string& token, std::string_view claimant, std::uint64_t pledge = 0) {
    ReservationEntry entry;
    entry.claimant = std::string(claimant);
    entry.classifier = json(R"({"id":"native","version":"1"})");
    entry.context = context_of(claimant);
    entry.limits.max_output_bytes = 10;
    StateLock state = lock_snapshot_state(*f.owner);
    ledger::insert_reservation(state->reservations, token, std::move(entry));
    // The pledge is attached by token and so needs the entry to be in the table already. Zero
    // means no pledge at all.
    if (pledge != 0) state->reservations.pledge(token, pledge);
}

// The table receives the only reference to the load, and just the id is returned. Nothing else
// keeps the load alive, so the next housekeeping pass drops it; tests that need it to survive hold
// a reference of their own.
std::string add_load(OwnerFixture& f, std::string_view claimant, std::uint64_t inode) {
    snapshot_prepared::SourceIdentity identity;
    identity.inode = inode;
    std::string id = mint_owner_token(*f.owner, "load");
    auto load = std::make_shared<SourceLoad>(identity, id, "/projects/p/s.jsonl", std::string(kGeneration),
                                             std::string(claimant), toolcall::current_tool_registry(), 0);
    StateLock state = lock_snapshot_state(*f.owner);
    // Loads are keyed by source, and with the other parts fixed at 0 the inode alone tells them
    // apart. Callers therefore pass a different inode for each load that is to be in the table at
    // the same time.
    enter_pending_load(*state, ledger::SourceKey{0, inode, 0}, std::move(load));
    return id;
}

// `epoch_json` is raw JSON: a quoted string, the word null, or a null pointer to leave the member
// out. The three cases differ for the release operation, so the caller has to supply the quotes
// itself.
value::Value release_request(std::string_view kind, std::string_view token, const char* epoch_json) {
    std::string text = R"({"schema":"tc-transcript.snapshot/1","id":"r","operation":"release","kind":")" +
                       std::string(kind) + R"(","token":")" + std::string(token) + R"(")";
    if (epoch_json) text += std::string(R"(,"owner_epoch":)") + epoch_json;
    return json(text + "}");
}

// A failed outcome gives an empty optional, which equals neither true nor false. An expectation of
// either value therefore fails without a separate check that the call succeeded.
std::optional<bool> released_of(const OperationOutcome& outcome) {
    if (!outcome.ok()) return std::nullopt;
    EXPECT_EQ(*outcome->data.encode().find("kind"), value::Value::string("released"));
    return outcome->data.encode().find("released")->as_bool();
}

// Two reservations can wait for the same load. Each reply names its own token as the cursor, res-a
// and res-b, but both show the one load id. The entries are passed in directly and are not in the
// table.
TEST(LoadRecordsTest, ReservationsOfOneLoadShowItsLoadId) {
    OwnerFixture f;
    auto load = std::make_shared<SourceLoad>(snapshot_prepared::SourceIdentity{},
                                             mint_owner_token(*f.owner, "load"), "/p/s.jsonl",
                                             std::string(kGeneration), "alice", toolcall::current_tool_registry(), 0);
    ReservationEntry a;
    a.load = load;
    ReservationEntry b;
    b.load = load;
    const OperationResult first = write_reservation(*f.owner, "res-a", a, "source loading incomplete");
    const OperationResult second = write_reservation(*f.owner, "res-b", b, "source loading incomplete");
    EXPECT_EQ(first.cursor, std::optional<std::string>("res-a"));
    EXPECT_EQ(first.reason, std::optional<std::string>("source loading incomplete"));
    const value::Value ra = *first.data.encode().find("reservation");
    const value::Value rb = *second.data.encode().find("reservation");
    EXPECT_EQ(*ra.find("load_id"), value::Value::string(load->load_id));
    EXPECT_EQ(*rb.find("load_id"), value::Value::string(load->load_id));
    EXPECT_EQ(*ra.find("owner_epoch"), value::Value::string(f.owner->owner_epoch));
}

TEST(CursorReleaseTest, ReleasesWhatATableHoldsForItsClaimant) {
    OwnerFixture f;
    const value::Value alice = context_of("alice");
    // A token that no table knows is answered with false and is not an error, which makes
    // releasing something a second time harmless.
    auto none = release_cursor(*f.owner, "nothing", alice);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(*none);

    add_reservation(f, "res-1", "alice");
    const std::string load = add_load(f, "alice", 1);
    EXPECT_GT(lock_snapshot_state(*f.owner)->sources.pending_load_bytes, 0u);
    // The load first: the pass that follows any release drops a load nothing else holds.
    EXPECT_EQ(*release_cursor(*f.owner, load, alice), true);
    EXPECT_EQ(*release_cursor(*f.owner, load, alice), false);
    EXPECT_EQ(*release_cursor(*f.owner, "res-1", alice), true);
    EXPECT_EQ(*release_cursor(*f.owner, "res-1", alice), false);
    {
        // After both releases the four numbers must be exactly zero, and not just consistent with
        // each other, as the balance check further down would be content with.
        StateLock state = lock_snapshot_state(*f.owner);
        EXPECT_EQ(state->pending_input_bytes, 0u);
        EXPECT_EQ(state->sources.pending_load_bytes, 0u);
        EXPECT_EQ(state->reservations.total(), 0u);
        EXPECT_EQ(state->sources.pending_loads.size(), 0u);
    }
    f.expect_balanced();
}

TEST(CursorReleaseTest, AnotherClaimantsTokenStaysWhereItIs) {
    OwnerFixture f;
    add_reservation(f, "res-b", "bob");
    const std::string load = add_load(f, "bob", 2);
    // One token is found in the reservations and the other among the loads. In either place a
    // different claimant gets the same error, and the checks below show that the refusal removed
    // nothing.
    for (const std::string& token : {std::string("res-b"), load}) {
        const auto error = error_of(release_cursor(*f.owner, token, context_of("alice")));
        EXPECT_EQ(error.message, "cursor claimant differs");
        EXPECT_EQ(error.kind, ErrorKind::stale_cursor);
    }
    StateLock state = lock_snapshot_state(*f.owner);
    EXPECT_TRUE(state->reservations.contains("res-b"));
    EXPECT_EQ(state->sources.pending_loads.size(), 1u);
    // The token is unknown, which would be a plain false for a proper context. The missing
    // claimant is reported instead.
    EXPECT_EQ(error_of(release_cursor(*f.owner, "x", json("{}"))).message, "missing string claimant");
}

TEST(ReleaseOperationTest, LeasesReservationsAndCursors) {
    OwnerFixture f;
    const SnapshotHandle snapshot = f.publish(kTranscript);
    const std::string lease = f.grant(snapshot);
    const std::string bobs = f.grant(snapshot, "bob");
    add_reservation(f, "res-1", "alice");
    add_reservation(f, "res-b", "bob");
    const value::Value alice = context_of("alice");
    // The quotes are part of the string, because release_request inserts the epoch as raw JSON.
    const std::string epoch = "\"" + f.owner->owner_epoch + "\"";

    // An unknown lease is false, while a known lease of another claimant is an error. Releasing
    // alice's own lease gives true once and then false, as by then it is unknown.
    EXPECT_EQ(released_of(f.run(&run_release, release_request("lease", "unknown", epoch.c_str()), alice)), false);
    const auto other = error_of(f.run(&run_release, release_request("lease", bobs, epoch.c_str()), alice));
    EXPECT_EQ(other.message, "lease claimant differs");
    EXPECT_EQ(other.kind, ErrorKind::stale_handle);
    EXPECT_EQ(released_of(f.run(&run_release, release_request("lease", lease, epoch.c_str()), alice)), true);
    EXPECT_EQ(released_of(f.run(&run_release, release_request("lease", lease, epoch.c_str()), alice)), false);

    // A reservation held by someone else is refused with stale_cursor, whereas a lease is refused
    // with stale_handle, so the kind of the error follows the kind of the token.
    const auto reservation = error_of(f.run(&run_release, release_request("reservation", "res-b", epoch.c_str()), alice));
    EXPECT_EQ(reservation.message, "reservation claimant differs");
    EXPECT_EQ(reservation.kind, ErrorKind::stale_cursor);
    EXPECT_EQ(released_of(f.run(&run_release, release_request("reservation", "res-1", epoch.c_str()), alice)), true);

    // The cursor kind also accepts a reservation's token. It needs no owner epoch, either absent
    // or null, but the first refusal below shows that an epoch which is present must match.
    EXPECT_EQ(released_of(f.run(&run_release, release_request("cursor", "res-b", nullptr), context_of("bob"))), true);
    EXPECT_EQ(released_of(f.run(&run_release, release_request("cursor", "x", "null"), alice)), false);
    EXPECT_EQ(released_of(f.run(&run_release, release_request("graph", "g", epoch.c_str()), alice)), false);

    struct Refusal {
        value::Value request;
        value::Value context;
        const char* message;
        ErrorKind kind;
    };
    // For a lease the epoch is required, unlike for a cursor. An unknown kind is refused even with
    // the right epoch. The last row has a claimant but no admission, so the context is checked as
    // a whole and not only for the member a release needs.
    const Refusal refusals[] = {
        {release_request("cursor", "x", "\"wrong\""), alice, "owner epoch differs", ErrorKind::stale_handle},
        {release_request("lease", "x", nullptr), alice, "missing string owner_epoch", ErrorKind::invalid_request},
        {release_request("bogus", "x", epoch.c_str()), alice, "unknown release kind", ErrorKind::invalid_request},
        {release_request("cursor", "x", nullptr), json(R"({"claimant":"alice"})"), "missing string admission",
         ErrorKind::invalid_request},
    };
    for (const Refusal& r : refusals) {
        const auto error = error_of(f.run(&run_release, r.request, r.context));
        EXPECT_EQ(error.message, r.message);
        EXPECT_EQ(error.kind, r.kind);
    }
    f.expect_balanced();
}

// ---- Exposure and take-back ----

value::Value acquired_reply(const value::Value& handle, std::string_view id = "r1") {
    std::vector<value::Member> description;
    description.emplace_back("handle", handle);
    std::vector<value::Member> data;
    data.emplace_back("kind", value::Value::string("acquired"));
    data.emplace_back("description", value::Value::object(std::move(description)));
    std::vector<value::Member> reply;
    reply.emplace_back("id", value::Value::string(id));
    reply.emplace_back("status", value::Value::string("ok"));
    reply.emplace_back("data", value::Value::object(std::move(data)));
    reply.emplace_back("cursor", value::Value::null());
    return value::Value::object(std::move(reply));
}

// Replaces the value of the cursor member, so the reply must already have one. It is taken by
// value, and the caller's own reply stays as it was.
value::Value with_cursor(value::Value reply, std::string_view cursor) {
    *reply.find_mut("cursor") = value::Value::string(cursor);
    return reply;
}

// A lease that is gone counts as not exposed. Tests that have to tell the two apart use is_leased
// as well.
bool is_exposed(OwnerFixture& f, const std::string& lease_id) {
    StateLock state = lock_snapshot_state(*f.owner);
    const Lease* lease = state->leases.find(lease_id);
    return lease != nullptr && lease->exposed;
}

bool is_leased(OwnerFixture& f, const std::string& lease_id) {
    return lock_snapshot_state(*f.owner)->leases.contains(lease_id);
}

std::uint64_t exposure_count(OwnerFixture& f) { return lock_snapshot_state(*f.owner)->exposed_leases.size(); }

TEST(ReplyExposureStateTest, ALeaseMovesItsFixedBytesIntoTheRecord) {
    OwnerFixture f;
    const SnapshotHandle snapshot = f.publish(kTranscript);
    const std::string id = f.grant(snapshot);
    const value::Value reply = acquired_reply(f.handle(id, snapshot));
    const value::Value alice = context_of("alice");
    // Read before the exposure, so the next block can show how much left the lease table and not
    // merely that the tables agree with themselves.
    const std::uint64_t lease_total = lock_snapshot_state(*f.owner)->leases.total();

    ASSERT_TRUE(expose_reply_leases(*f.owner, reply, alice, true).ok());
    EXPECT_TRUE(is_exposed(f, id));
    {
        StateLock state = lock_snapshot_state(*f.owner);
        // Exposure moves bytes from one table to the other: the 5 characters of "alice" and the
        // fixed size of a lease record leave the leases and are carried by the exposure record
        // from then on.
        EXPECT_EQ(state->leases.total(), lease_total - (5 + kLeaseRecordBytes)) << "claimant and record moved";
        EXPECT_EQ(state->exposed_leases.size(), 1u);
        // The record is looked up by the key that the take-back would compute from the same reply,
        // context and lease ids.
        const auto key = reply_exposure_key(*f.owner, reply, alice, std::vector<std::string>{id});
        ASSERT_TRUE(key.ok());
        const ledger::ExposedLease* record = state->exposed_leases.table().find(*key);
        ASSERT_NE(record, nullptr);
        // In the record, `text` holds the claimant, `texts` the leases it is answerable for, and
        // `optional_text` the cursor, which is absent here because the reply's cursor is null.
        EXPECT_EQ(record->text, "alice");
        EXPECT_EQ(record->texts, std::vector<std::string>{id});
        EXPECT_EQ(record->optional_text, std::nullopt);
        EXPECT_EQ(state->exposed_leases.table().total() + state->exposed_leases.index_bytes(),
                  exposure_record_bytes(*key, *record));
    }
    f.expect_balanced();

    // The second exposure finds the lease exposed and no cursor: the record is dropped,
    // the lease lives on.
    ASSERT_TRUE(expose_reply_leases(*f.owner, reply, alice, true).ok());
    EXPECT_EQ(exposure_count(f), 0u);
    EXPECT_TRUE(is_leased(f, id));
    f.expect_balanced();
}

TEST(ReplyExposureStateTest, WithoutLeasesOnlyTheCursorIsExposed) {
    OwnerFixture f;
    const SnapshotHandle snapshot = f.publish(kTranscript);
    const std::string id = f.grant(snapshot);
    add_reservation(f, "res-1", "alice", 100);
    const value::Value alice = context_of("alice");
    // The reservation was given a pledge of 100. This reading is the base for showing that the
    // pledge leaves the reservation table once its token is handed out as a cursor.
    const std::uint64_t reservations = lock_snapshot_state(*f.owner)->reservations.total();

    // The last argument is false, so the lease is not taken into a record. With no cursor either,
    // nothing is left to record and no entry is made, yet the call succeeds.
    ASSERT_TRUE(expose_reply_leases(*f.owner, acquired_reply(f.handle(id, snapshot)), alice, false).ok());
    EXPECT_EQ(exposure_count(f), 0u) << "nothing to hand over";
    const value::Value loading = with_cursor(acquired_reply(f.handle(id, snapshot)), "res-1");
    ASSERT_TRUE(expose_reply_leases(*f.owner, loading, alice, false).ok());
    EXPECT_EQ(exposure_count(f), 1u);
    EXPECT_FALSE(is_exposed(f, id)) << "left for a later reply";
    EXPECT_EQ(lock_snapshot_state(*f.owner)->reservations.total(), reservations - 100);
    f.expect_balanced();

    // Giving it back releases the cursor; the unexposed lease was not the record's.
    auto discarded = discard_snapshot_response(*f.owner, loading, alice);
    ASSERT_TRUE(discarded.ok());
    EXPECT_TRUE(*discarded);
    EXPECT_FALSE(lock_snapshot_state(*f.owner)->reservations.contains("res-1"));
    EXPECT_TRUE(is_leased(f, id));
    f.expect_balanced();
}

// ---- Owned projections in the owner's state ----

snapshot_records::OwnedNode owned_node(std::string suffix, std::string_view lease_id, std::uint64_t bytes) {
    snapshot_records::OwnedNode node;
    node.token = std::string(snapshot_records::kOwnedCursorPrefix) + suffix;
    node.claimant = "alice";
    node.accounted_bytes = bytes;
    node.cancellation = std::make_shared<std::atomic<std::uint8_t>>(0);
    if (!lease_id.empty()) node.handles.push_back(json(R"({"lease_id":")" + std::string(lease_id) + R"("})"));
    node.expires_unix_ms = status::kNoDeadline;
    return node;
}

void list_node(OwnerFixture& f, snapshot_records::OwnedNode node) {
    StateLock state = lock_snapshot_state(*f.owner);
    // A failed ASSERT returns from this helper only and the calling test runs on, so the totals
    // checked there would fail too.
    ASSERT_TRUE(snapshot_records::insert_owned_node(state->owned_nodes, std::move(node)).ok());
}

std::uint64_t owned_total(OwnerFixture& f) { return lock_snapshot_state(*f.owner)->owned_nodes.accounted_total(); }

TEST(ReplyExposureStateTest, DiscardGivesTheLeasesBackOnceAndOnlyToTheClaimant) {
    OwnerFixture f;
    const SnapshotHandle snapshot = f.publish(kTranscript);
    const std::string id = f.grant(snapshot);
    const value::Value reply = acquired_reply(f.handle(id, snapshot));
    const value::Value alice = context_of("alice");
    ASSERT_TRUE(expose_reply_leases(*f.owner, reply, alice, true).ok());
    // Owned projections that depend on the lease go with it; another stays.
    list_node(f, owned_node("t", id, 30));
    list_node(f, owned_node("u", "", 5));

    // Bob's context is complete and valid, so the call succeeds. But the claimant is part of the
    // key, so no record is found and nothing is released.
    auto others = discard_snapshot_response(*f.owner, reply, context_of("bob"));
    ASSERT_TRUE(others.ok());
    EXPECT_FALSE(*others) << "another claimant's key finds no record";
    // Lacking an authority is an error, whereas being another claimant is just a false. In the
    // case below the claimant is a number, which counts as a missing string.
    EXPECT_EQ(error_of(discard_snapshot_response(*f.owner, reply, json(R"({"claimant":"alice"})"))).message,
              "missing authority");
    value::Value nameless = context_of("alice");
    *nameless.find_mut("claimant") = value::Value::from_u64(3);
    EXPECT_EQ(error_of(discard_snapshot_response(*f.owner, reply, nameless)).message, "missing string claimant");

    auto mine = discard_snapshot_response(*f.owner, reply, alice);
    ASSERT_TRUE(mine.ok());
    EXPECT_TRUE(*mine);
    EXPECT_FALSE(is_leased(f, id));
    // Of the 35 bytes listed, the 30 that depend on the lease went with it and the 5 of the
    // independent node remain.
    EXPECT_EQ(owned_total(f), 5u);
    // The first take-back removed the record, so the second finds none and answers false. Giving a
    // reply back twice cannot release anything twice.
    auto again = discard_snapshot_response(*f.owner, reply, alice);
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(*again);
    f.expect_balanced();
}

TEST(ReplyExposureStateTest, ExposingAgainWithACursorKeepsOnlyTheCursor) {
    OwnerFixture f;
    const SnapshotHandle snapshot = f.publish(kTranscript);
    const std::string id = f.grant(snapshot);
    add_reservation(f, "res-1", "alice");
    const value::Value alice = context_of("alice");
    const value::Value reply = with_cursor(acquired_reply(f.handle(id, snapshot)), "res-1");
    ASSERT_TRUE(expose_reply_leases(*f.owner, reply, alice, true).ok());
    const std::uint64_t first = lock_snapshot_state(*f.owner)->exposed_leases.table().total();
    // By now the lease is marked as exposed, so this second exposure does not claim it again. The
    // key is the same as before, so the new record takes the place of the old one and names only
    // the cursor.
    ASSERT_TRUE(expose_reply_leases(*f.owner, reply, alice, true).ok());
    {
        StateLock state = lock_snapshot_state(*f.owner);
        ASSERT_EQ(state->exposed_leases.size(), 1u);
        EXPECT_LT(state->exposed_leases.table().total(), first) << "the lease is no longer the record's";
        const auto key = reply_exposure_key(*f.owner, reply, alice, std::vector<std::string>{id});
        const ledger::ExposedLease* record = state->exposed_leases.table().find(*key);
        ASSERT_NE(record, nullptr);
        EXPECT_TRUE(record->texts.empty());
        EXPECT_EQ(record->optional_text, std::optional<std::string>("res-1"));
    }
    // The cursor consumed elsewhere: the take-back still answers true and releases nothing more.
    ASSERT_TRUE(*release_cursor(*f.owner, "res-1", alice));
    auto discarded = discard_snapshot_response(*f.owner, reply, alice);
    ASSERT_TRUE(discarded.ok());
    EXPECT_TRUE(*discarded);
    EXPECT_TRUE(is_leased(f, id)) << "the record named only the cursor";
    f.expect_balanced();
}

TEST(ReplyExposureStateTest, UnreadableRepliesAndNamelessContextsExposeNothing) {
    OwnerFixture f;
    const SnapshotHandle snapshot = f.publish(kTranscript);
    const std::string id = f.grant(snapshot);
    // Exposure reports success although the context has no claimant. With no claimant there is no
    // key to file a record under, so nothing is recorded, and the same holds for the unreadable
    // sidechain reply below.
    ASSERT_TRUE(expose_reply_leases(*f.owner, acquired_reply(f.handle(id, snapshot)), json("{}"), true).ok());
    EXPECT_EQ(exposure_count(f), 0u);
    const value::Value sidechain = json(
        R"({"id":"r","status":"ok","cursor":"c","data":{"kind":"records","record_schema":"tc-transcript.sidechain/1",)"
        R"("records_json":[1]}})");
    ASSERT_TRUE(expose_reply_leases(*f.owner, sidechain, context_of("alice"), true).ok());
    EXPECT_EQ(exposure_count(f), 0u);
    // The take-back of the same reply is strict: there the bad record is reported as an error and
    // not passed over.
    EXPECT_EQ(error_of(discard_snapshot_response(*f.owner, sidechain, context_of("alice"))).message,
              "invalid sidechain record");
}

TEST(ReplyExposureStateTest, TheTableHoldsFourRecordsPerLease) {
    OwnerSettings settings;
    // The number of exposure records follows from this setting: one allowed lease gives room for
    // four records. Five leases can still be granted, since the fixture inserts them directly.
    settings.max_leases = 1;
    OwnerFixture f(settings);
    const SnapshotHandle snapshot = f.publish(kTranscript);
    const value::Value alice = context_of("alice");
    std::vector<std::string> ids;
    for (int i = 0; i < 5; ++i) {
        ids.push_back(f.grant(snapshot));
        ASSERT_TRUE(expose_reply_leases(*f.owner, acquired_reply(f.handle(ids.back(), snapshot)), alice, true).ok());
        // The pause gives the records different millisecond times, so that which one is the
        // earliest is clear. After the last record no further one has to be told apart from it.
        if (i < 4) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(exposure_count(f), 4u);
    // The earliest record went; its lease stays leased.
    EXPECT_TRUE(is_leased(f, ids.front()));
    // The first record was pushed out, so giving that reply back finds nothing and answers false,
    // even though the lease exists. The latest reply can still be given back.
    auto first = discard_snapshot_response(*f.owner, acquired_reply(f.handle(ids.front(), snapshot)), alice);
    ASSERT_TRUE(first.ok());
    EXPECT_FALSE(*first);
    auto last = discard_snapshot_response(*f.owner, acquired_reply(f.handle(ids.back(), snapshot)), alice);
    ASSERT_TRUE(last.ok());
    EXPECT_TRUE(*last);
    f.expect_balanced();
}

TEST(ReplyExposureStateTest, ARefusedAdmissionTakesWhatTheReplyNamed) {
    OwnerSettings settings;
    // The owner may retain 8192 bytes in all. The cursor is 10'000 characters long and its record
    // has to hold that text, so filing the record alone goes over the limit. The reservation under
    // the same token is put in directly and is not stopped by it.
    settings.max_retained_bytes = 8192;
    settings.reserved_hook_accounted_bytes = 0;
    OwnerFixture f(settings);
    const SnapshotHandle snapshot = f.publish(kTranscript);
    const std::string id = f.grant(snapshot);
    add_reservation(f, std::string(10'000, 'c'), "alice");
    const value::Value reply = with_cursor(acquired_reply(f.handle(id, snapshot)), std::string(10'000, 'c'));
    // When no record can be filed, the reply's lease and cursor could not be given back later. The
    // refusal therefore releases both, and the checks below look for anything left over.
    const auto error = error_of(expose_reply_leases(*f.owner, reply, context_of("alice"), true));
    EXPECT_EQ(error.message, "accounted storage admission exhausted");
    EXPECT_EQ(error.kind, ErrorKind::retained_limit);
    EXPECT_FALSE(is_leased(f, id));
    EXPECT_FALSE(lock_snapshot_state(*f.owner)->reservations.contains(std::string(10'000, 'c')));
    EXPECT_EQ(exposure_count(f), 0u);
    f.expect_balanced();
}

// Random steps over leases, reservations, loads, exposures and take-backs: after every
// step each total equals the sum of its entries; once everything is released the gauges
// are back at their idle values.
TEST(LeaseLedgerPropertyTest, TotalsBalanceAndReturnToIdle) {
    // The generator is seeded with the loop's number, so a seed takes the same choices on each
    // run. The seed is printed with the final checks, and a failure can be repeated from it.
    for (std::uint32_t seed = 1; seed <= 8; ++seed) {
        OwnerFixture f;
        // Taken before anything is published or granted. The block is a function called in place,
        // so its lock is released as soon as the gauges are read.
        const snapshot_budget::Gauges idle = [&] {
            StateLock state = lock_snapshot_state(*f.owner);
            return owner_gauges(*state);
        }();
        std::mt19937 rng(seed);
        const std::string claimants[] = {"alice", "bob"};
        std::vector<SnapshotHandle> snapshots = {f.publish(kTranscript), f.publish(kTranscript, 0, {1})};
        struct Granted {
            std::string id;
            std::string claimant;
            SnapshotHandle snapshot;
        };
        // The three lists only grow. Entries stay after their lease, cursor or reply has been
        // released, so later steps also act on things that are already gone, and such calls must
        // still succeed.
        std::vector<Granted> leases;
        std::vector<std::pair<std::string, std::string>> cursors;  // token, claimant
        std::vector<std::pair<value::Value, std::string>> replies;
        // Counts up with each load, so no two loads of a run share a source key.
        std::uint64_t inode = 0;
        for (int step = 0; step < 200; ++step) {
            const std::string& claimant = claimants[rng() % 2];
            const value::Value context = context_of(claimant);
            // Grants and exposures have two numbers each out of nine and so come up more often
            // than the other steps. The steps that need an earlier lease, reply or cursor do
            // nothing while their list is empty.
            switch (rng() % 9) {
                case 0:
                case 1: {
                    const SnapshotHandle& snapshot = snapshots[rng() % 2];
                    leases.push_back({f.grant(snapshot, claimant), claimant, snapshot});
                    break;
                }
                case 2: {
                    const std::string token = mint_owner_token(*f.owner, "reservation");
                    add_reservation(f, token, claimant, rng() % 300);
                    cursors.emplace_back(token, claimant);
                    break;
                }
                case 3:
                    cursors.emplace_back(add_load(f, claimant, ++inode), claimant);
                    break;
                case 4:
                case 5: {
                    if (leases.empty()) break;
                    const Granted& lease = leases[rng() % leases.size()];
                    // The step number serves as the reply id, so exposing the same lease at
                    // different steps gives replies with different ids.
                    value::Value reply = acquired_reply(f.handle(lease.id, lease.snapshot), std::to_string(step));
                    // About half of the replies get a cursor, picked from all of them, so it may
                    // belong to the other claimant or have been released already. Exposing such a
                    // reply must succeed and leave the totals balanced.
                    if (!cursors.empty() && rng() % 2) reply = with_cursor(std::move(reply), cursors[rng() % cursors.size()].first);
                    // Roughly three exposures in four include the leases. The rest cover the case
                    // where only the cursor, if there is one, is recorded.
                    ASSERT_TRUE(expose_reply_leases(*f.owner, reply, context_of(lease.claimant), rng() % 4 != 0).ok());
                    replies.emplace_back(std::move(reply), lease.claimant);
                    break;
                }
                case 6: {
                    if (replies.empty()) break;
                    const auto& [reply, owner_of] = replies[rng() % replies.size()];
                    ASSERT_TRUE(discard_snapshot_response(*f.owner, reply, context_of(owner_of)).ok());
                    break;
                }
                case 7: {
                    if (cursors.empty()) break;
                    const auto& [token, owner_of] = cursors[rng() % cursors.size()];
                    ASSERT_TRUE(release_cursor(*f.owner, token, context_of(owner_of)).ok());
                    break;
                }
                case 8: {
                    if (leases.empty()) break;
                    const Granted& lease = leases[rng() % leases.size()];
                    const std::string epoch = "\"" + f.owner->owner_epoch + "\"";
                    // The lease may have been released before. The operation then answers false,
                    // which is still a success, so only ok() is asserted.
                    ASSERT_TRUE(
                        f.run(&run_release, release_request("lease", lease.id, epoch.c_str()), context_of(lease.claimant))
                            .ok());
                    break;
                }
            }
            f.expect_balanced();
        }
        // Everything handed out is given back from all three lists. Replies go first and may
        // already release leases and cursors; the two loops after that pick up what no record
        // covered and get false for the rest.
        for (const auto& [reply, owner_of] : replies)
            ASSERT_TRUE(discard_snapshot_response(*f.owner, reply, context_of(owner_of)).ok());
        for (const auto& [token, owner_of] : cursors) ASSERT_TRUE(release_cursor(*f.owner, token, context_of(owner_of)).ok());
        const std::string epoch = "\"" + f.owner->owner_epoch + "\"";
        for (const Granted& lease : leases)
            ASSERT_TRUE(
                f.run(&run_release, release_request("lease", lease.id, epoch.c_str()), context_of(lease.claimant)).ok());
        // Called before the lock is taken below, as the check takes the state lock itself.
        f.expect_balanced();
        StateLock state = lock_snapshot_state(*f.owner);
        // Zero is the stronger claim here: the balance check alone would also pass with entries
        // left over, as long as they were counted correctly.
        EXPECT_EQ(state->leases.total(), 0u) << seed;
        EXPECT_EQ(state->reservations.total(), 0u) << seed;
        EXPECT_EQ(state->exposed_leases.table().total(), 0u) << seed;
        EXPECT_EQ(state->exposed_leases.index_bytes(), 0u) << seed;
        EXPECT_EQ(state->pending_input_bytes, 0u) << seed;
        EXPECT_EQ(state->sources.pending_load_bytes, 0u) << seed;
        snapshot_budget::Gauges now = owner_gauges(*state);
        // Tables keep the tier they reached; everything else is back where it started.
        EXPECT_EQ(now.pending_input_capacity_bytes, idle.pending_input_capacity_bytes) << seed;
        EXPECT_EQ(now.active_leases, 0u) << seed;
        EXPECT_EQ(now.pending_loads, 0u) << seed;
        EXPECT_EQ(now.retained_entry_capacity_bytes, idle.retained_entry_capacity_bytes) << seed;
        EXPECT_EQ(now.retained_index_capacity_bytes, idle.retained_index_capacity_bytes) << seed;
    }
}

// Threads granting, exposing, borrowing, renewing and giving back leases at once: the
// totals balance and end at zero.
TEST(LeaseLedgerPropertyTest, ConcurrentRoundTripsBalance) {
    OwnerFixture f;
    const SnapshotHandle snapshot = f.publish(kTranscript);
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        // The thread number is captured by value, since the loop changes it while the thread runs.
        // Everything else is shared by reference and outlives the threads, which are joined before
        // the end of the test.
        threads.emplace_back([&, t] {
            // Each thread has a claimant of its own, so no thread may act on another's leases and
            // every step of a round is expected to succeed.
            const std::string claimant = "c" + std::to_string(t);
            const value::Value context = context_of(claimant);
            for (int i = 0; i < 100; ++i) {
                const std::string id = f.grant(snapshot, claimant);
                const value::Value handle = f.handle(id, snapshot);
                const value::Value reply = acquired_reply(handle, claimant + std::to_string(i));
                // The order of a round is grant, expose, borrow, renew, give back. After a failure
                // the borrow and the renewal are skipped, but the take-back is called regardless,
                // so a failed round does not leave its lease behind needlessly.
                bool ok = expose_reply_leases(*f.owner, reply, context, true).ok();
                ok = ok && borrow_leased_snapshot(*f.owner, handle, context, now_unix_ms() + 60'000).ok();
                ok = ok && f.run(&run_renew, f.request("renew", &handle), context).ok();
                auto discarded = discard_snapshot_response(*f.owner, reply, context);
                ok = ok && discarded.ok() && *discarded;
                // Failures are counted in an atomic and checked once after the joins, so a fault
                // shared by many rounds gives one message and not hundreds.
                if (!ok) ++failures;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    // After the joins no other thread changes the state. Each round gave back the lease it was
    // granted, so 400 rounds have to end with empty tables and not only with matching totals.
    f.expect_balanced();
    StateLock state = lock_snapshot_state(*f.owner);
    EXPECT_EQ(state->leases.size(), 0u);
    EXPECT_EQ(state->leases.total(), 0u);
    EXPECT_EQ(state->exposed_leases.table().total(), 0u);
}

// ---- Through the request path ----

class ServedLeasesTest : public ::testing::Test {
protected:
    void TearDown() override {
    }
    test::PrivateTmpdir tmp_{"leases"};
    const std::string dir_ = tmp_.path();
};

// Builds a new object with one more member at the end. It does not look for an existing member of
// that name, so it is meant for names the object does not have yet.
value::Value with_member(value::Value object, std::string_view key, value::Value member) {
    std::vector<value::Member> members(object.members().begin(), object.members().end());
    members.emplace_back(key, std::move(member));
    return value::Value::object(std::move(members));
}

TEST_F(ServedLeasesTest, DescribeRenewReleaseAndTakeBackRoundTrip) {
    auto opened = open_snapshot_service(json("{}"));
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    // This owner comes from the service's own configuration and not from the fixture's fixed key,
    // so its epoch and registry generation are not the constants used elsewhere. The fixture picks
    // up the generation for its leases, and the context below has to be given the same one.
    OwnerFixture f(std::move(opened).value());
    auto validator = jsonschema::Validator::compile(json(snapshot_protocol::embedded_schema_text(snapshot_protocol::EmbeddedSchema::reply)));
    ASSERT_TRUE(validator.ok());
    const value::Value alice = context_of("alice", f.generation);
    const SnapshotHandle snapshot = f.publish(kTranscript);
    // Sends a request down the same path as a real one, from the operation name to the finished
    // reply. Replies are checked against the reply schema here, the refusals included, so no case
    // below has to do it itself.
    auto serve = [&](const value::Value& request) {
        const value::Value reply = serve_snapshot_request(*f.owner, request, alice, f.cancel);
        std::string text;
        value::append_compact_json(reply, text);
        EXPECT_TRUE(validator.value().accepts(reply)) << text;
        return reply;
    };
    // Reads all gauges under one lock, which is released on return, so the lambda can be called
    // between requests.
    auto gauges = [&] {
        StateLock state = lock_snapshot_state(*f.owner);
        return owner_gauges(*state);
    };
    // One lease granted and given back first, so that the tables have grown.
    const std::string warm = f.grant(snapshot);
    ASSERT_TRUE(expose_reply_leases(*f.owner, acquired_reply(f.handle(warm, snapshot), "acquire-0"), alice, true).ok());
    ASSERT_TRUE(*discard_snapshot_response(*f.owner, acquired_reply(f.handle(warm, snapshot), "acquire-0"), alice));
    const snapshot_budget::Gauges before = gauges();

    // What an acquire would hand out: a lease and its exposed reply.
    const std::string id = f.grant(snapshot);
    const value::Value handle = f.handle(id, snapshot);
    const value::Value acquired = acquired_reply(handle, "acquire-1");
    ASSERT_TRUE(expose_reply_leases(*f.owner, acquired, alice, true).ok());

    const value::Value described = serve(f.request("describe", &handle));
    EXPECT_EQ(*described.find("status"), value::Value::string("ok"));
    EXPECT_EQ(*described.find("data")->find("description")->find("handle"), handle);
    const value::Value renewed = serve(f.request("renew", &handle));
    EXPECT_EQ(*renewed.find("status"), value::Value::string("ok"));
    EXPECT_EQ(*renewed.find("data")->find("kind"), value::Value::string("renewed"));

    // A well-formed id of 64 zeros that was never granted. On this path the refusal does not come
    // back as an error result: it is a normal reply whose status is the error kind and whose
    // reason is the message.
    const value::Value forged_handle = f.handle(std::string(64, '0'), snapshot);
    const value::Value forged = serve(f.request("describe", &forged_handle));
    EXPECT_EQ(*forged.find("status"), value::Value::string("stale_handle"));
    EXPECT_EQ(*forged.find("reason"), value::Value::string("lease does not belong to this claimant or generation"));

    // Giving the acquired reply back returns the gauges to their values before it.
    auto discarded = discard_snapshot_response(*f.owner, acquired, alice);
    ASSERT_TRUE(discarded.ok());
    EXPECT_TRUE(*discarded);
    // All gauges are compared at once, so any byte or count left behind by the grant, the
    // exposure, the describe or the renewal would show. The warm-up round above makes this exact
    // comparison possible, as tables keep the size they have grown to.
    EXPECT_EQ(gauges(), before);
    const value::Value gone = serve(f.request("describe", &handle));
    EXPECT_EQ(*gone.find("status"), value::Value::string("stale_handle"));

    // Release of a lease through the request path.
    const std::string other = f.grant(snapshot);
    // The fixture's request has no handle when none is passed. A release names its target by kind
    // and token, so these are added along with the epoch that a lease release requires.
    value::Value release = f.request("release");
    release = with_member(std::move(release), "kind", value::Value::string("lease"));
    release = with_member(std::move(release), "token", value::Value::string(other));
    release = with_member(std::move(release), "owner_epoch", value::Value::string(f.owner->owner_epoch));
    const value::Value released = serve(release);
    EXPECT_EQ(*released.find("status"), value::Value::string("ok"));
    EXPECT_EQ(*released.find("data")->find("released"), value::Value::boolean(true));
    EXPECT_EQ(gauges(), before);
}

// Like add_reservation, but with both deadlines chosen by the caller and no classifier, context or
// pledge. The expiry and the absolute deadline are independent, and reaching either one ends the
// reservation.
void put_reservation(OwnerFixture& f, const std::string& token, std::uint64_t expires, std::uint64_t absolute) {
    ReservationEntry entry;
    entry.claimant = "alice";
    entry.expires_unix_ms = expires;
    entry.absolute_deadline_unix_ms = absolute;
    StateLock state = lock_snapshot_state(*f.owner);
    ledger::insert_reservation(state->reservations, token, std::move(entry));
}

// Makes a load without entering it into the table. The caller keeps the returned reference, and
// that reference decides whether a later pass may drop the load. `staged` is the number of bytes
// already charged to it.
std::shared_ptr<SourceLoad> make_load(OwnerFixture& f, std::uint64_t inode, std::uint64_t staged) {
    snapshot_prepared::SourceIdentity identity;
    identity.inode = inode;
    return std::make_shared<SourceLoad>(identity, mint_owner_token(*f.owner, "load"), "/projects/p/s.jsonl",
                                        std::string(kGeneration), "alice", toolcall::current_tool_registry(), staged);
}

TEST(HousekeepingPassTest, AReservationGoesAtEitherDeadlineAndOnlyThen) {
    OwnerFixture f;
    const std::uint64_t now = now_unix_ms();
    put_reservation(f, "open", status::kNoDeadline, status::kNoDeadline);
    {
        ReservationEntry untimed;  // made without deadlines: never due
        untimed.claimant = "alice";
        // The lock is a temporary that lasts for this one statement, which is enough for the
        // insertion and leaves the lock free for the helper called next.
        ledger::insert_reservation(lock_snapshot_state(*f.owner)->reservations, "untimed", std::move(untimed));
    }
    // Three reservations around the time of the pass. The first has its expiry exactly at `now`,
    // the second its absolute deadline, and in both the other limit is a minute away. The third
    // expires one millisecond later and must survive the first pass.
    put_reservation(f, "lapsed", now, now + 60'000);
    put_reservation(f, "past-deadline", now + 60'000, now);
    put_reservation(f, "later", now + 1, now + 60'000);
    StateLock state = lock_snapshot_state(*f.owner);
    maintain_retained_ledger(*state, now);
    for (const char* kept : {"open", "untimed", "later"}) EXPECT_TRUE(state->reservations.contains(kept)) << kept;
    for (const char* gone : {"lapsed", "past-deadline"}) EXPECT_FALSE(state->reservations.contains(gone)) << gone;
    EXPECT_EQ(state->reservations.total(), state->reservations.recount());
    // A pass one millisecond later takes the third as well. The two without a real deadline are
    // left, which makes the size 2.
    maintain_retained_ledger(*state, now + 1);
    EXPECT_FALSE(state->reservations.contains("later"));
    EXPECT_EQ(state->reservations.size(), 2u);
}

TEST(HousekeepingPassTest, NothingDueRemainsAndTotalsEqualTheirItems) {
    OwnerFixture f;
    const SnapshotHandle snapshot = f.publish(kTranscript);
    const std::uint64_t now = now_unix_ms();
    const std::string lapsed = f.grant(snapshot, "alice", now + 5);
    const std::string live = f.grant(snapshot, "alice", now + 60'000);
    put_reservation(f, "lapsed", now + 5, now + 60'000);
    put_reservation(f, "live", now + 60'000, now + 60'000);
    // The test's own reference to the first load. The second load below is passed in without one,
    // and the pass tells them apart by exactly this.
    const std::shared_ptr<SourceLoad> held = make_load(f, 1, 100);
    {
        StateLock state = lock_snapshot_state(*f.owner);
        enter_pending_load(*state, ledger::SourceKey{0, 1, 0}, held);
        const std::uint64_t one = state->sources.pending_load_bytes;
        EXPECT_EQ(one, load_slot_bytes(*held));
        enter_pending_load(*state, ledger::SourceKey{0, 2, 0}, make_load(f, 2, 7));
        // The two loads have texts of equal length, as their ids are minted alike, and differ only
        // in staged bytes, 100 against 7. The second therefore adds one - 100 + 7.
        EXPECT_EQ(state->sources.pending_load_bytes, one + one - 100 + 7);  // same texts, other staged bytes
        // A tombstone costs its two texts: one character for "q" and 13 for "query expired", 14 in
        // all. The adjacent literals on the next line are joined by the language into one string
        // of that length.
        ledger::record_handle_tombstone(state->handle_tombstones, "q", "query expired", now);
        EXPECT_EQ(state->handle_tombstones.total(), std::string_view("q" "query expired").size());
    }
    StateLock state = lock_snapshot_state(*f.owner);
    const snapshot_budget::Gauges before = owner_gauges(*state);
    // The pass runs exactly when the tombstone reaches its lifetime, which is enough to remove it.
    // That time must also be later than 5 milliseconds and earlier than 60 seconds from `now`, or
    // the lapsed and the live entries would not part as expected.
    maintain_retained_ledger(*state, now + ledger::kHandleTombstoneMs);
    EXPECT_FALSE(state->leases.contains(lapsed));
    EXPECT_TRUE(state->leases.contains(live));
    EXPECT_FALSE(state->reservations.contains("lapsed"));
    EXPECT_TRUE(state->reservations.contains("live"));
    EXPECT_EQ(state->handle_tombstones.size(), 0u);
    EXPECT_EQ(state->handle_tombstones.total(), 0u);
    // The load nothing else holds went; the one still held stays counted.
    EXPECT_EQ(state->sources.pending_loads.size(), 1u);
    EXPECT_TRUE(held->pending_accounting().counted);
    EXPECT_EQ(state->sources.pending_load_bytes, load_slot_bytes(*held));
    EXPECT_EQ(state->sources.pending_load_bytes, ledger::recount_pending_load_bytes(state->sources));
    EXPECT_EQ(state->leases.total(), state->leases.recount());
    EXPECT_EQ(state->reservations.total(), state->reservations.recount());
    const snapshot_budget::Gauges after = owner_gauges(*state);
    // Something due was dropped, so the gauge has to be lower than before the pass. The next check
    // then names its four parts: reservations, input waiting, pending loads and the bytes of
    // admitted requests.
    EXPECT_LT(after.pending_input_capacity_bytes, before.pending_input_capacity_bytes);
    EXPECT_EQ(after.pending_input_capacity_bytes,
              state->reservations.total() + state->pending_input_bytes + state->sources.pending_load_bytes +
                  state->admitted_request_bytes);
    EXPECT_EQ(after.pending_loads, 1u);
}

TEST(PendingLoadTest, TakingALoadTakesItsStagedBytesWithIt) {
    OwnerFixture f;
    // The load starts with 100 staged bytes. The charges below add 20, 30 and 10, and the final
    // reading of 160 is their sum.
    const std::shared_ptr<SourceLoad> load = make_load(f, 3, 100);
    const auto pending = [&] { return lock_snapshot_state(*f.owner)->sources.pending_load_bytes; };
    // Charged before it is entered: its own count only.
    ASSERT_TRUE(charge_scope_bytes(*f.owner, load->accounting, context_of("alice"), 20).ok());
    EXPECT_EQ(pending(), 0u);
    enter_pending_load(*lock_snapshot_state(*f.owner), ledger::SourceKey{0, 3, 0}, load);
    const std::uint64_t texts = load->load_id.size() + load->canonical_path.size() +
                                load->registry_generation.size() + load->claimant.size();
    // Entering the load adds its fixed size, its four texts and all 120 bytes measured so far,
    // including the 20 charged beforehand. A charge made while it is in the table raises the total
    // directly, to 150.
    EXPECT_EQ(pending(), ledger::kPendingLoadFixedBytes + texts + 120);
    ASSERT_TRUE(charge_scope_bytes(*f.owner, load->accounting, context_of("alice"), 30).ok());
    EXPECT_EQ(pending(), ledger::kPendingLoadFixedBytes + texts + 150);
    // Taking the load out returns the same object and removes everything it had added to the
    // total, the later charge included. It also clears the counted mark, so charges that come
    // afterwards change only the load's own number.
    EXPECT_EQ(take_pending_load(*lock_snapshot_state(*f.owner), load->load_id), load);
    EXPECT_EQ(pending(), 0u);
    EXPECT_FALSE(load->pending_accounting().counted);
    // Bytes charged once the load is out of the table touch no total.
    ASSERT_TRUE(charge_scope_bytes(*f.owner, load->accounting, context_of("alice"), 10).ok());
    EXPECT_EQ(pending(), 0u);
    EXPECT_EQ(load->accounting.measured_bytes.load(), 160u);
}

TEST(OwnedProjectionsTest, TheirBytesAreRetainedAndTheirCursorReleasesThem) {
    OwnerFixture f;
    const std::uint64_t idle = owner_gauges(*lock_snapshot_state(*f.owner)).retained_projection_bytes;
    list_node(f, owned_node("p", "", 1000));
    EXPECT_EQ(owner_gauges(*lock_snapshot_state(*f.owner)).retained_projection_bytes, idle + 1000);
    // The node's token ends in "p"; the cursor adds ":0" to it. Releasing the cursor therefore has
    // to find the node by the part before the added suffix.
    const std::string cursor = std::string(snapshot_records::kOwnedCursorPrefix) + "p:0";
    // Another claimant is refused and the 1000 bytes stay. After that the owner's release gives
    // true, the repeat gives false, and the gauge is back at the value read before the node was
    // listed.
    const auto foreign = error_of(release_cursor(*f.owner, cursor, context_of("bob")));
    EXPECT_EQ(foreign.kind, ErrorKind::stale_cursor);
    EXPECT_EQ(owned_total(f), 1000u);
    EXPECT_EQ(*release_cursor(*f.owner, cursor, context_of("alice")), true);
    EXPECT_EQ(*release_cursor(*f.owner, cursor, context_of("alice")), false);
    EXPECT_EQ(owned_total(f), 0u);
    EXPECT_EQ(owner_gauges(*lock_snapshot_state(*f.owner)).retained_projection_bytes, idle);
}

TEST(OwnedProjectionsTest, ALeaseTakesTheNodesThatDependOnItWhenReleasedOrLapsed) {
    OwnerFixture f;
    const SnapshotHandle snapshot = f.publish(kTranscript);
    const std::uint64_t now = now_unix_ms();
    // Far enough ahead that the release request's own maintenance pass, at the real time,
    // cannot lapse them first on a loaded machine.
    const std::uint64_t lapse = now + 30'000;
    const std::string released = f.grant(snapshot, "alice", now + 60'000);
    const std::string lapsing = f.grant(snapshot, "alice", lapse);
    // The byte counts 10, 20, 40 and 80 are chosen so that any sum shows which nodes are left: 150
    // is all four, 140 all but "a", and 40 only "c".
    list_node(f, owned_node("a", released, 10));
    list_node(f, owned_node("b", lapsing, 20));
    list_node(f, owned_node("c", "other", 40));
    // This node depends on no lease and ends by its own expiry, set to the same moment at which
    // the second lease lapses, so that one pass has to deal with both reasons.
    snapshot_records::OwnedNode expiring = owned_node("d", "", 80);
    expiring.expires_unix_ms = lapse;
    list_node(f, std::move(expiring));
    EXPECT_EQ(owned_total(f), 150u);
    const std::string epoch = "\"" + f.owner->owner_epoch + "\"";
    ASSERT_TRUE(f.run(&run_release, release_request("lease", released, epoch.c_str()), context_of("alice")).ok());
    EXPECT_EQ(owned_total(f), 140u);
    StateLock state = lock_snapshot_state(*f.owner);
    // The time is passed in, so the pass acts as if the 30 seconds were over. Node "b" (20) goes
    // with its lease and "d" (80) by its own expiry. Node "c" names a lease that was neither
    // released nor lapsed here, so its 40 bytes stay.
    maintain_retained_ledger(*state, lapse);
    EXPECT_FALSE(state->leases.contains(lapsing));
    EXPECT_EQ(state->owned_nodes.size(), 1u);
    EXPECT_NE(state->owned_nodes.find(std::string(snapshot_records::kOwnedCursorPrefix) + "c"), nullptr);
    EXPECT_EQ(state->owned_nodes.accounted_total(), 40u);
}

// ---- The cursor kinds a reply can hand out ----

enum class Parked { reservation, pending_load, projection, prepared_query, discovery, location, graph, resolution };

// The loops over the kinds run over this list and not over the enum, so a new kind is tested only
// once it is added here, and in park, still_parked and parked_name as well.
constexpr Parked kParkedKinds[] = {Parked::reservation, Parked::pending_load,   Parked::projection, Parked::prepared_query,
                                   Parked::discovery,   Parked::location,       Parked::graph,      Parked::resolution};

const char* parked_name(Parked kind) {
    constexpr const char* names[] = {"reservation", "pending load", "projection", "prepared query",
                                     "discovery",   "location",     "graph",      "resolution"};
    // The index is the value of the enum, so a kind without a name in the list would read past its
    // end.
    return names[static_cast<int>(kind)];
}

// A continuation of the kind parked for the claimant: its token, the pledge its entry
// carries, the reservation it holds (none for the kinds that hold none) and, for a pending
// load, the record the test keeps alive so that no housekeeping pass drops it.
struct ParkedEntry {
    std::string token;
    std::uint64_t pledge = 0;
    std::optional<std::string> held_reservation;
    std::shared_ptr<SourceLoad> load;
};

// Its limits allow 1000 output bytes; discovery and location recorded `used` of them as spent.
ParkedEntry park(OwnerFixture& f, Parked kind, std::string_view claimant, std::uint64_t inode, std::uint64_t used = 300) {
    // Ten minutes ahead, far enough that the passes run by the calls under test do not drop the
    // entry for its age.
    const std::uint64_t far = now_unix_ms() + 600'000;
    constexpr std::uint64_t kPledge = 200;
    snapshot_budget::Limits limits;
    limits.max_output_bytes = 1000;
    ParkedEntry parked{mint_owner_token(*f.owner, "cursor"), kPledge, std::nullopt, nullptr};
    // These three kinds wait for a load through a reservation of their own. That reservation
    // belongs to them, so ending the continuation must end it too.
    const bool holds = kind == Parked::prepared_query || kind == Parked::graph || kind == Parked::resolution;
    if (holds) {
        parked.held_reservation = mint_owner_token(*f.owner, "reservation");
        // Done before the lock is taken below, because add_reservation takes the state lock
        // itself.
        add_reservation(f, *parked.held_reservation, claimant);
    }
    const std::string& token = parked.token;
    StateLock state = lock_snapshot_state(*f.owner);
    switch (kind) {
    case Parked::reservation: {
        ReservationEntry entry;
        entry.claimant = std::string(claimant);
        entry.context = context_of(claimant);
        entry.limits = limits;
        ledger::insert_reservation(state->reservations, token, std::move(entry));
        state->reservations.pledge(token, kPledge);
        break;
    }
    case Parked::pending_load: {
        snapshot_prepared::SourceIdentity identity;
        identity.inode = inode;
        parked.load = std::make_shared<SourceLoad>(identity, token, "/projects/p/s.jsonl", std::string(kGeneration),
                                                   std::string(claimant), toolcall::current_tool_registry(), 50);
        enter_pending_load(*state, ledger::SourceKey{0, inode, 0}, parked.load);
        // The pledge of a load is worked out from the load and is not the fixed 200 of the other
        // kinds, so the expected amount has to be asked for here.
        parked.pledge = ledger::pending_load_pledge(*parked.load);
        break;
    }
    case Parked::projection: {
        ProjectionCursor cursor;
        cursor.claimant = std::string(claimant);
        cursor.limits = limits;
        cursor.expires_unix_ms = far;
        state->projection_cursors.insert(token, std::move(cursor));
        state->projection_cursors.pledge(token, kPledge);
        break;
    }
    case Parked::prepared_query: {
        PreparedQueryCursor cursor;
        cursor.claimant = std::string(claimant);
        cursor.limits = limits;
        cursor.graph_expires_unix_ms = far;
        // The pending member names the held reservation, and this link is how a release of the
        // query finds it. The graph and the resolution store the same link inside their shared
        // work.
        cursor.pending = PendingMember{"/projects/p/m.jsonl", {}, *parked.held_reservation};
        state->prepared_query_cursors.insert(token, std::move(cursor));
        state->prepared_query_cursors.pledge(token, kPledge);
        break;
    }
    case Parked::discovery: {
        DiscoveryState discovery;
        discovery.claimant = std::string(claimant);
        discovery.limits = limits;
        // Output already used up by earlier pages. It can be larger than the limit of 1000, which
        // the allowance test uses to check that the rest stops at 0.
        discovery.output_bytes = used;
        discovery.expires_unix_ms = far;
        state->discovery.cursors.insert(token, std::move(discovery));
        state->discovery.cursors.pledge(token, kPledge);
        break;
    }
    case Parked::location: {
        LocationJob job;
        job.claimant = std::string(claimant);
        job.limits = limits;
        job.output_bytes = used;
        job.expires_unix_ms = far;
        state->located.cursors.insert(token, std::move(job));
        state->located.cursors.pledge(token, kPledge);
        break;
    }
    case Parked::graph: {
        GraphCursor cursor;
        // A graph cursor has two parts: the shared work holds the limits and the pending acquire,
        // while the cursor itself holds the expiry, the deadline and the accounted bytes. The
        // claimant stands in both, so both are filled in. The resolution cursor below is built the
        // same way.
        cursor.work = std::make_shared<GraphCursorState>();
        cursor.work->claimant = std::string(claimant);
        cursor.work->limits = limits;
        cursor.work->pending_acquire = GraphPendingAcquire{*parked.held_reservation, "/projects/p/m.jsonl", {}, 1};
        cursor.claimant = std::string(claimant);
        cursor.expires_unix_ms = far;
        cursor.deadline_unix_ms = far;
        cursor.accounted_bytes = 64;
        state->graph_cursors.insert(token, std::move(cursor));
        state->graph_cursors.pledge(token, kPledge);
        break;
    }
    case Parked::resolution: {
        ResolutionCursor cursor;
        cursor.work = std::make_shared<ResolutionJob>();
        cursor.work->claimant = std::string(claimant);
        cursor.work->limits = limits;
        cursor.work->pending_reservation = *parked.held_reservation;
        cursor.claimant = std::string(claimant);
        cursor.expires_unix_ms = far;
        cursor.deadline_unix_ms = far;
        cursor.accounted_bytes = 64;
        state->resolution_cursors.insert(token, std::move(cursor));
        state->resolution_cursors.pledge(token, kPledge);
        break;
    }
    }
    return parked;
}

// Asks the table that belongs to the kind, so a token that turned up in another table would not
// count as still parked.
bool still_parked(OwnerFixture& f, Parked kind, const std::string& token) {
    StateLock state = lock_snapshot_state(*f.owner);
    switch (kind) {
    case Parked::reservation: return state->reservations.contains(token);
    case Parked::pending_load: return find_pending_load(*state, token) != nullptr;
    case Parked::projection: return state->projection_cursors.contains(token);
    case Parked::prepared_query: return state->prepared_query_cursors.contains(token);
    case Parked::discovery: return state->discovery.cursors.contains(token);
    case Parked::location: return state->located.cursors.contains(token);
    case Parked::graph: return state->graph_cursors.contains(token);
    case Parked::resolution: return state->resolution_cursors.contains(token);
    }
    // The cases above return for all eight kinds. This line gives the function a result for a
    // value outside the enum.
    return false;
}

// What the cursor tables and the exposure table hold beyond their slots (which keep the
// tier they reached).
std::uint64_t cursor_entry_totals(OwnerFixture& f) {
    StateLock state = lock_snapshot_state(*f.owner);
    return state->reservations.total() + state->sources.pending_load_bytes + state->projection_cursors.total() +
           state->prepared_query_cursors.total() + state->discovery.cursors.total() + state->located.cursors.total() +
           state->graph_cursors.total() + state->resolution_cursors.total() + state->exposed_leases.table().total() +
           state->exposed_leases.index_bytes();
}

// A reply that hands out a cursor and no lease: its data names no record schema, so there are no
// records to search for lease ids. The token is inserted without escaping.
value::Value cursor_reply(const std::string& cursor) {
    return json(R"({"id":"r1","status":"incomplete","data":{"kind":"records"},"cursor":")" + cursor + "\"}");
}

TEST(CursorExposureTest, EveryKindHandsItsPledgeToTheRecordOnceAndReleasingLeavesNothing) {
    OwnerFixture f;
    const value::Value alice = context_of("alice");
    // The second round repeats everything with tables that have already been filled and emptied
    // once, so anything the first round left behind would show in its sums.
    for (int round = 0; round < 2; ++round) {
        std::vector<std::pair<Parked, ParkedEntry>> parked;
        // The load's inode is taken from 11 to 18 in the first round and from 21 to 28 in the
        // second, so no source key comes up twice.
        std::uint64_t inode = 10 * (round + 1);
        // All eight are parked before the first one is exposed, so each exposure is measured with
        // the other kinds present and must leave them untouched.
        for (Parked kind : kParkedKinds) parked.emplace_back(kind, park(f, kind, "alice", ++inode));
        for (auto& [kind, entry] : parked) {
            SCOPED_TRACE(parked_name(kind));
            const value::Value reply = cursor_reply(entry.token);
            const std::uint64_t before = cursor_entry_totals(f);
            // Records of the kinds handled earlier in this round are still filed. Their bytes are
            // read first, so that the new record can be measured as an addition to them.
            const std::uint64_t filed_before = [&] {
                StateLock state = lock_snapshot_state(*f.owner);
                return state->exposed_leases.table().total() + state->exposed_leases.index_bytes();
            }();
            ASSERT_TRUE(expose_reply_leases(*f.owner, reply, alice, true).ok());
            std::uint64_t filed = 0;
            {
                StateLock state = lock_snapshot_state(*f.owner);
                // The reply contains no lease ids, so the key is computed with an empty list, the
                // same as the exposure does.
                const auto key = reply_exposure_key(*f.owner, reply, alice, std::vector<std::string>{});
                ASSERT_TRUE(key.ok());
                const ledger::ExposedLease* record = state->exposed_leases.table().find(*key);
                ASSERT_NE(record, nullptr);
                filed = exposure_record_bytes(*key, *record);
                EXPECT_EQ(state->exposed_leases.table().total() + state->exposed_leases.index_bytes(),
                          filed_before + filed);
            }
            // The entry's pledge left its table as the record's bytes entered theirs.
            EXPECT_EQ(cursor_entry_totals(f), before - entry.pledge + filed);
            // Exposing the same reply again finds nothing left to hand over.
            ASSERT_TRUE(expose_reply_leases(*f.owner, reply, alice, true).ok());
            EXPECT_EQ(cursor_entry_totals(f), before - entry.pledge + filed);
            EXPECT_TRUE(still_parked(f, kind, entry.token));
            f.expect_balanced();
        }
        for (auto& [kind, entry] : parked) {
            SCOPED_TRACE(parked_name(kind));
            // The entry is still held by the test for a pending load, so its disappearance from
            // the table is the work of the take-back and not of a pass that drops loads nobody
            // holds.
            auto discarded = discard_snapshot_response(*f.owner, cursor_reply(entry.token), alice);
            ASSERT_TRUE(discarded.ok());
            EXPECT_TRUE(*discarded);
            EXPECT_FALSE(still_parked(f, kind, entry.token));
            // Releasing the continuation has to release the reservation it was waiting on too, or
            // that one would be left without anyone to claim it.
            if (entry.held_reservation) {
                EXPECT_FALSE(lock_snapshot_state(*f.owner)->reservations.contains(*entry.held_reservation));
            }
        }
        EXPECT_EQ(cursor_entry_totals(f), 0u);
        f.expect_balanced();
    }
}

TEST(CursorExposureTest, EachKindRecordsTheOutputAllowanceItHasLeft) {
    OwnerFixture f;
    // One amount lies below the limit of 1000 and one above. For the two walking kinds they give
    // 700 and 0; the other kinds ignore the amount.
    for (std::uint64_t used : {std::uint64_t{300}, std::uint64_t{5000}}) {
        // Starting from the amount used keeps the load's source keys of the two rounds apart, 301
        // to 308 and 5001 to 5008.
        std::uint64_t inode = used;
        for (Parked kind : kParkedKinds) {
            SCOPED_TRACE(parked_name(kind));
            const ParkedEntry entry = park(f, kind, "alice", ++inode, used);
            std::optional<std::uint64_t> expected = 1000;
            // What the earlier pages of a walk used is spent, and no allowance goes below 0.
            if (kind == Parked::discovery || kind == Parked::location) expected = used > 1000 ? 0 : 1000 - used;
            // Neither records one: a query pages within its graph's bound, a load answers
            // through its reservation.
            if (kind == Parked::prepared_query || kind == Parked::pending_load) expected = std::nullopt;
            // The lock is a temporary for this one lookup, so it is free again when the next park
            // call needs it. The optional matters: no recorded allowance is a different answer
            // from an allowance of 0.
            EXPECT_EQ(continuation_output_allowance(*lock_snapshot_state(*f.owner), entry.token), expected);
        }
    }
}

TEST(CursorExposureTest, AFailedRequestDropsItsCursorForItsClaimantOnly) {
    OwnerFixture f;
    std::uint64_t inode = 0;
    for (Parked kind : kParkedKinds) {
        SCOPED_TRACE(parked_name(kind));
        const ParkedEntry entry = park(f, kind, "alice", ++inode);
        const value::Value request =
            json(R"({"schema":"tc-transcript.snapshot/1","id":"r","operation":"resume","cursor":")" + entry.token + "\"}");
        // The call gives no result to check, so what it did is read from the tables. Bob goes
        // first: had his request dropped the entry, the check right after it would fail before
        // alice's turn.
        drop_request_cursor(*f.owner, request, context_of("bob"));
        EXPECT_TRUE(still_parked(f, kind, entry.token)) << "another claimant's";
        drop_request_cursor(*f.owner, request, context_of("alice"));
        // A pending load is not a continuation a request resumes: it ends with its reservations.
        EXPECT_EQ(still_parked(f, kind, entry.token), kind == Parked::pending_load);
        if (entry.held_reservation) {
            EXPECT_FALSE(lock_snapshot_state(*f.owner)->reservations.contains(*entry.held_reservation))
                << "what it held goes with it";
        }
        f.expect_balanced();
    }
}

}  // namespace
}  // namespace snapshot_leases_test
