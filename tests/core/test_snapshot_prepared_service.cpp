// Records of the prepared-graph service: source identities from file status and the
// graph handle's stored form.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "core/snapshot/prepared/records.hpp"
#include "core/support/json_writer.hpp"
#include "tests/core/json_fixture.hpp"

namespace {

using namespace rz::core::snapshot_prepared;

TEST(SourceIdentity, FromStatusIn128BitsAndKeyedByItsTriple) {
    struct stat st{};
    st.st_mtim.tv_sec = 20'000'000'000;  // past what 64-bit nanoseconds hold
    st.st_mtim.tv_nsec = 7;
    st.st_ctim.tv_sec = -1;
    st.st_ctim.tv_nsec = 5;
    st.st_dev = 0xffffffffu;  // bit 31 set: kept as it is, never sign-extended
    st.st_ino = 42;
    st.st_size = 1234;
    const SourceIdentity id = source_identity_of(st);
    EXPECT_TRUE(id.mtime_ns == static_cast<__int128>(20'000'000'000) * 1'000'000'000 + 7);
    EXPECT_TRUE(id.ctime_ns == -999'999'995);
    EXPECT_EQ(id.device, 0xffffffffu);
    EXPECT_EQ(id.inode, 42u);
    EXPECT_EQ(id.start_offset, 0u);
    EXPECT_EQ(id.size, 1234u);
    EXPECT_EQ(source_key_of(id), (rz::core::ledger::SourceKey{0xffffffffu, 42, 0}));
    // Two devices alike in their low 32 bits are two sources.
    struct stat high = st;
    high.st_dev = (std::uint64_t{1} << 32) | 0xffffffffu;
    EXPECT_EQ(source_identity_of(high).device, (std::uint64_t{1} << 32) | 0xffffffffu);
    EXPECT_NE(source_key_of(source_identity_of(high)), source_key_of(id));
    // Only ctime differs: the same key, another revision.
    SourceIdentity touched = id;
    touched.ctime_ns += 1;
    EXPECT_FALSE(touched == id);
    EXPECT_EQ(source_key_of(touched), source_key_of(id));
}

TEST(GraphHandle, MembersInOrderAndAlwaysComplete) {
    const rz::core::value::Value v = rz::core::codec::record_value(rz::core::snapshot_records::kGraphHandleRecord, graph_handle_record(GraphHandle{"g-1", "epoch", "ab12"}));
    EXPECT_EQ(v, rz::core::test::json(R"({"graph_id":"g-1","owner_epoch":"epoch","revision":"ab12","complete":true})"));
    ASSERT_EQ(v.members().size(), 4u);
    EXPECT_EQ(v.members()[0].key(), "graph_id");
    EXPECT_EQ(v.members()[3].key(), "complete");
}

}  // namespace
