// The prepared-graph service's fixed error values and the root-warming reply writers.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <unistd.h>
#include <vector>
#include <string>

#include "core/snapshot/prepared/errors.hpp"
#include "core/snapshot/prepared/graph_sources.hpp"
#include "core/support/hash.hpp"
#include "core/value/value.hpp"
#include "tests/core/json_fixture.hpp"

namespace {

using namespace rz::core::snapshot_prepared;
using rz::core::status::ErrorKind;
namespace value = rz::core::value;

// Checks the small building blocks of graph preparation one at a time: the fixed errors, the path
// rules for sidechains, the two hashes that stand for a graph's sources and its request, and the
// lookup of a source on disk. Nothing here needs an owner, and the last test alone touches files.
// The hashes are compared with the digest of a text written out in full, so a change of order,
// separator or spelling fails the test; such a change would also make earlier revisions and
// digests stop matching.
TEST(PreparedGraphErrors, FixedMessagesAndKinds) {
    struct Case {
        Error error;
        const char* message;
        ErrorKind kind;
    };
    // The expired handle and the expired cursor share their text and differ in kind alone, so a
    // caller has to go by the kind to tell them apart.
    const Case cases[] = {
        {prepared_graph_source_disappeared(), "prepared graph source disappeared", ErrorKind::changed},
        {missing_prepared_graph_query(), "missing prepared graph query", ErrorKind::invalid_request},
        {missing_graph_selectors(), "missing graph selectors", ErrorKind::invalid_request},
        {prepared_graph_expired_handle(), "prepared graph expired", ErrorKind::stale_handle},
        {prepared_graph_expired_cursor(), "prepared graph expired", ErrorKind::stale_cursor},
        {missing_root_handle(), "missing root handle", ErrorKind::invalid_request},
        {missing_thread_ids(), "missing thread_ids", ErrorKind::invalid_request},
        {missing_roots(), "missing roots", ErrorKind::invalid_request},
        {missing_direct_paths(), "missing direct_paths", ErrorKind::invalid_request},
        {registered_membership_not_warmed(), "registered membership is not warmed", ErrorKind::incomplete},
        {missing_registered_thread_ids(), "missing registered thread ids", ErrorKind::invalid_request},
        {missing_registered_direct_paths(), "missing registered direct paths", ErrorKind::invalid_request},
        {missing_registered_roots(), "missing registered roots", ErrorKind::invalid_request},
        {source_has_no_parent(), "source has no parent", ErrorKind::invalid_request},
        {source_has_no_stem(), "source has no stem", ErrorKind::invalid_request},
        {registered_source_has_no_parent(), "registered source has no parent", ErrorKind::invalid_request},
        {registered_source_has_no_stem(), "registered source has no stem", ErrorKind::invalid_request},
        {missing_classifier(), "missing classifier", ErrorKind::invalid_request},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.message, c.message);
        EXPECT_EQ(c.error.kind, c.kind) << c.message;
    }
}

TEST(GraphSources, SidechainDirectoriesAndCandidates) {
    // Just the last extension comes off, so a.b.jsonl gives a.b, and a name without one is used
    // whole. A bare name has no directory to put the result in, and a path that ends in a slash
    // has no name.
    EXPECT_EQ(*sidechain_directory_of("/p/dir/name.jsonl"), "/p/dir/name/subagents");
    EXPECT_EQ(*sidechain_directory_of("/p/a.b.jsonl"), "/p/a.b/subagents");
    EXPECT_EQ(*sidechain_directory_of("/top.jsonl"), "/top/subagents");
    EXPECT_EQ(*sidechain_directory_of("/p/noext"), "/p/noext/subagents");
    EXPECT_EQ(sidechain_directory_of("bare.jsonl").error().message, "source has no parent");
    EXPECT_EQ(sidechain_directory_of("/").error().message, "source has no parent");
    EXPECT_EQ(sidechain_directory_of("/p/dir/").error().message, "source has no stem");
    struct Case {
        const char* name;
        bool candidate;
    };
    // The suffix is compared by case and needs a name before it: .jsonl alone is no candidate.
    for (const Case& c : {Case{"agent-1.jsonl", true}, Case{"._agent-1.jsonl", false}, Case{"a.json", false},
                          Case{"a.jsonl.bak", false}, Case{".jsonl", false}, Case{"x.JSONL", false}})
        EXPECT_EQ(is_sidechain_candidate(c.name), c.candidate) << c.name;
}

TEST(GraphSources, RevisionFollowsPathsAndIdentitiesInOrder) {
    rz::core::snapshot_prepared::SourceIdentity a;
    a.device = 1;
    a.inode = 2;
    a.size = 3;
    a.mtime_ns = 4;
    a.ctime_ns = 5;
    std::vector<GraphSource> sources{{"/r.jsonl", a}, {"/m.jsonl", a}};
    const std::string revision = graph_revision(sources);
    // A source adds its path and then device, inode, 0, size, modification time and change time,
    // joined by colons; nothing stands between path and device or between two sources. The order
    // counts, so the same files listed another way round make another revision.
    EXPECT_EQ(revision, rz::core::support::sha256_hex("/r.jsonl1:2:0:3:4:5/m.jsonl1:2:0:3:4:5"));
    std::swap(sources[0], sources[1]);
    EXPECT_NE(graph_revision(sources), revision);
    std::swap(sources[0], sources[1]);
    sources[1].identity.ctime_ns = 6;
    EXPECT_NE(graph_revision(sources), revision);
}

TEST(GraphSources, RequestDigestCountsAbsentMembersAsNull) {
    const value::Value context = rz::core::test::json(R"({"registry_generation":"g","admission":"request"})");
    const auto absent = graph_request_digest(rz::core::test::json(R"({"roots":["/a"],"extra":1})"), context);
    const auto nulls = graph_request_digest(
        rz::core::test::json(R"({"roots":["/a"],"thread_ids":null,"direct_paths":null,"active_since_unix_ms":null})"),
        rz::core::test::json(R"({"registry_generation":"g","admission":"request","authority":null})"));
    ASSERT_TRUE(absent.ok());
    EXPECT_EQ(*absent, *nulls);
    // The digest is over one object that mixes members of request and context, with keys in sorted
    // order and absent ones written as null. The member extra is not part of it, so it cannot
    // change the digest.
    EXPECT_EQ(*absent,
              rz::core::support::sha256_hex(
                  R"({"active_since_unix_ms":null,"admission":"request","authority":null,"direct_paths":null,"registry_generation":"g","roots":["/a"],"thread_ids":null})"));
}

TEST(GraphSources, ResolveSourceStatusFollowsTheRealPath) {
    char dir_template[] = "/tmp/rz-graph-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    const std::string file = dir + "/t.jsonl";
    std::ofstream(file) << "{}\n";
    ASSERT_EQ(::symlink(file.c_str(), (dir + "/link.jsonl").c_str()), 0);
    auto resolved = resolve_source_status(dir + "/link.jsonl");
    ASSERT_TRUE(resolved.ok());
    // Compares just the end, as the real path of the temporary directory may differ from the name
    // it was made under. The size of 3 checked next is that of the file with its newline, not of
    // the link.
    EXPECT_EQ(resolved->path.substr(resolved->path.size() - 8), "/t.jsonl");
    EXPECT_EQ(resolved->status.st_size, 3);
    const auto missing = resolve_source_status(dir + "/none.jsonl");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind, ErrorKind::missing);
    // The length of 8 keeps the zero byte and the b inside the string. A C call would stop at
    // /tmp/a and so look at another file than the one named.
    EXPECT_EQ(resolve_source_status(std::string("/tmp/a\0b", 8)).error().kind, ErrorKind::changed);
    std::remove((dir + "/link.jsonl").c_str());
    std::remove(file.c_str());
    ::rmdir(dir.c_str());
}

}  // namespace
