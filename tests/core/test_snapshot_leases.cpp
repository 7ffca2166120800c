// The snapshot service's lease side: reply exposure keys and the lease ids a reply hands
// out, load and reservation records, handles and their validation, borrowing and renewal,
// descriptions, chunked event access, cursor release and the take-back of replies.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/snapshot_service/exposure.hpp"
#include "core/snapshot_service/load_records.hpp"
#include "tests/core/json_fixture.hpp"

namespace {

using namespace rz::core;
using namespace rz::core::snapshot_service;
using service_error::SnapshotErrorKind;
using test::json;

std::array<std::uint8_t, 32> counting_key() {
    std::array<std::uint8_t, 32> key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
    return key;
}

// ---- Reply data and exposure keys ----

TEST(ReplyExposureTest, LeaseIdsOfEachReplyShape) {
    struct Case {
        const char* reply;
        std::vector<std::string> ids;
    };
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
        auto ids = read_reply_data(json(c.reply));
        ASSERT_TRUE(ids.ok()) << c.reply;
        EXPECT_EQ(*ids, c.ids) << c.reply;
    }
}

TEST(ReplyExposureTest, SidechainRecordsThatAreNotJsonTextsFail) {
    auto number = read_reply_data(json(
        R"({"data":{"kind":"records","record_schema":"tc-transcript.sidechain/1","records_json":[1]}})"));
    ASSERT_FALSE(number.ok());
    EXPECT_EQ(number.error().message, "invalid sidechain record");
    EXPECT_EQ(number.error().kind, SnapshotErrorKind::invalid_request);
    auto broken = read_reply_data(json(
        R"({"data":{"kind":"records","record_schema":"tc-transcript.sidechain/1","records_json":["{"]}})"));
    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(broken.error().kind, SnapshotErrorKind::invalid_request);
}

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

TEST(ReplyExposureTest, KeyNeedsAClaimantAndDependsOnIt) {
    const auto key = counting_key();
    const value::Value reply = json(R"({"id":"r1","status":"ok"})");
    auto missing = reply_exposure_key(key, reply, json("{}"), {});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message, "missing string claimant");
    auto a = reply_exposure_key(key, reply, json(R"({"claimant":"a"})"), {});
    auto b = reply_exposure_key(key, reply, json(R"({"claimant":"b"})"), {});
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_NE(*a, *b);
}

// ---- Load and reservation records ----

TEST(LoadRecordsTest, ClassifierKeyIsCompactJsonOfThePair) {
    EXPECT_EQ(classifier_key("native", "1"), R"(["native","1"])");
    EXPECT_EQ(classifier_key("a\"b", "\n"), R"(["a\"b","\n"])");
    auto spelled = classifier_key_of(json(R"({ "version" : "2", "id" : "x" })"));
    ASSERT_TRUE(spelled.ok());
    EXPECT_EQ(*spelled, R"(["x","2"])");
    auto missing = classifier_key_of(json(R"({"id":"x"})"));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message, "missing string version");
}

TEST(LoadRecordsTest, RemainingWorkSubtractsWhatThePreparationUsed) {
    ReservationEntry entry;
    entry.limits = {1000, 50, 10, 4, 900, 7, 3, 123};
    EXPECT_EQ(write_remaining_work(remaining_work(entry)),
              json(R"({"max_read_bytes":1000,"max_source_read_bytes":50,"max_events":10,"max_items":4,)"
                   R"("max_output_bytes":900,"max_discovery_entries":7,"max_sources":3})"));
    entry.used_read_bytes = 100;
    entry.used_source_read_bytes = 80;
    entry.used_events = 10;
    const owner::Limits left = remaining_work(entry);
    EXPECT_EQ(left.max_read_bytes, 900u);
    EXPECT_EQ(left.max_source_read_bytes, 0u);
    EXPECT_EQ(left.max_events, 0u);
    EXPECT_EQ(left.max_items, 4u);
}

TEST(LoadRecordsTest, LoadingDataCarriesTheReservationInOrder) {
    ReservationEntry entry;
    entry.limits = {1, 2, 3, 4, 5, 6, 7, 8};
    entry.created_unix_ms = 10;
    entry.expires_unix_ms = 20;
    entry.absolute_deadline_unix_ms = 30;
    const value::Value data = write_loading_data("E", "R", "L", entry);
    std::string text;
    value::append_compact_json(data, text);
    EXPECT_EQ(text,
              R"({"kind":"loading","reservation":{"owner_epoch":"E","reservation_id":"R","load_id":"L",)"
              R"("created_unix_ms":10,"expires_unix_ms":20,"absolute_deadline_unix_ms":30,"remaining_work":)"
              R"({"max_read_bytes":1,"max_source_read_bytes":2,"max_events":3,"max_items":4,"max_output_bytes":5,)"
              R"("max_discovery_entries":6,"max_sources":7}}})");
}

}  // namespace
