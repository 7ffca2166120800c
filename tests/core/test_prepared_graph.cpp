// The prepared-graph service's fixed error values and the root-warming reply writers.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/prepared_graph/errors.hpp"
#include "core/value/value.hpp"
#include "tests/core/json_fixture.hpp"

namespace {

using namespace rz::core::prepared_graph;
using rz::core::service_error::SnapshotErrorKind;
namespace value = rz::core::value;

TEST(PreparedGraphErrors, FixedMessagesAndKinds) {
    struct Case {
        SnapshotError error;
        const char* message;
        SnapshotErrorKind kind;
    };
    const Case cases[] = {
        {prepared_graph_source_disappeared(), "prepared graph source disappeared", SnapshotErrorKind::changed},
        {missing_prepared_graph_query(), "missing prepared graph query", SnapshotErrorKind::invalid_request},
        {missing_graph_selectors(), "missing graph selectors", SnapshotErrorKind::invalid_request},
        {prepared_graph_expired_handle(), "prepared graph expired", SnapshotErrorKind::stale_handle},
        {prepared_graph_expired_cursor(), "prepared graph expired", SnapshotErrorKind::stale_cursor},
        {missing_root_handle(), "missing root handle", SnapshotErrorKind::invalid_request},
        {missing_thread_ids(), "missing thread_ids", SnapshotErrorKind::invalid_request},
        {missing_roots(), "missing roots", SnapshotErrorKind::invalid_request},
        {missing_direct_paths(), "missing direct_paths", SnapshotErrorKind::invalid_request},
        {registered_membership_not_warmed(), "registered membership is not warmed", SnapshotErrorKind::incomplete},
        {missing_registered_thread_ids(), "missing registered thread ids", SnapshotErrorKind::invalid_request},
        {missing_registered_direct_paths(), "missing registered direct paths", SnapshotErrorKind::invalid_request},
        {missing_registered_roots(), "missing registered roots", SnapshotErrorKind::invalid_request},
        {source_has_no_parent(), "source has no parent", SnapshotErrorKind::invalid_request},
        {source_has_no_stem(), "source has no stem", SnapshotErrorKind::invalid_request},
        {registered_source_has_no_parent(), "registered source has no parent", SnapshotErrorKind::invalid_request},
        {registered_source_has_no_stem(), "registered source has no stem", SnapshotErrorKind::invalid_request},
        {missing_classifier(), "missing classifier", SnapshotErrorKind::invalid_request},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.message, c.message);
        EXPECT_EQ(c.error.kind, c.kind) << c.message;
    }
}

TEST(PreparedGraphErrors, WarmedRootReply) {
    rz::core::snapshot_prepared_service::SourceIdentity root;
    root.device = -2;
    root.inode = 77;
    root.size = 4096;
    root.mtime_ns = -5;
    root.ctime_ns = 1'700'000'000'000'000'000;
    const value::Value reply = write_warmed_root_reply("epoch-1", root, 1024, false);
    const value::Value expected = rz::core::test::json(
        R"({"kind":"warmed_root","owner_epoch":"epoch-1","source_revision":"18446744073709551614:77:0:4096:-5:1700000000000000000","source_offset":1024,"source_size":4096,"complete":false,"facts_complete":false})");
    EXPECT_EQ(reply, expected);
}

TEST(PreparedGraphErrors, LoadingReservationIdReadsOnlyAStringLoadId) {
    EXPECT_EQ(loading_reservation_id(std::nullopt), std::nullopt);
    const auto with_id = loading_reservation_id(
        LoadingResult{"key", rz::core::test::json(R"({"reservation":{"load_id":"L1"}})")});
    EXPECT_EQ(with_id, (LoadingReservation{"key", std::string("L1")}));
    const auto numeric = loading_reservation_id(
        LoadingResult{"key", rz::core::test::json(R"({"reservation":{"load_id":7}})")});
    EXPECT_EQ(numeric, (LoadingReservation{"key", std::nullopt}));
    const auto none = loading_reservation_id(LoadingResult{"k2", rz::core::test::json(R"({})")});
    EXPECT_EQ(none, (LoadingReservation{"k2", std::nullopt}));
}

}  // namespace
