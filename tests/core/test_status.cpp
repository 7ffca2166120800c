// Snapshot readers: lease ids of resolution replies and the two prepared-query string
// readers with their error texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/core/json_fixture.hpp"
#include "core/status/error.hpp"
#include "core/status/readers.hpp"
#include "core/value/value.hpp"

namespace {

using namespace rz::core;
using status::Error;
using status::ErrorKind;

using test::json;

std::vector<std::string> leases_of(const value::Value& records) {
    std::span<const value::Value> rest = records.as_array();
    std::vector<std::string> ids;
    while (auto id = status::read_resolution_lease(rest)) ids.push_back(std::move(*id));
    EXPECT_TRUE(rest.empty());
    return ids;
}

TEST(SmallReadersTest, LeaseIdsOfOkRecords) {
    using Ids = std::vector<std::string>;
    EXPECT_EQ(leases_of(json(R"([
        {"status":"ok","description":{"handle":{"lease_id":"L1"}}},
        {"status":"error"},
        {"status":"ok","description":{"handle":{"lease_id":"L3"}}}
    ])")),
              (Ids{"L1", "L3"}));
    EXPECT_EQ(leases_of(json(R"([
        {"status":"ok","description":{"handle":{"lease_id":7}}},
        {"status":"OK","description":{"handle":{"lease_id":"upper"}}},
        {"status":"ok ","description":{"handle":{"lease_id":"padded"}}},
        {"status":["ok"],"description":{"handle":{"lease_id":"array"}}},
        {"description":{"handle":{"lease_id":"no status"}}},
        {"status":"ok"},
        {"status":"ok","description":null},
        {"status":"ok","description":{"handle":"h"}},
        {"status":"ok","description":{"lease_id":"one level short"}},
        {"status":"ok","description":{"handle":{"lease_id":null}}},
        "ok",
        {"status":"ok","description":{"handle":{"lease_id":"last","lease_id":"second"}}}
    ])")),
              (Ids{"last"}));
    EXPECT_EQ(leases_of(json("[]")), Ids{});
}

TEST(SmallReadersTest, LeaseStepStopsAfterTheRecordItGives) {
    const auto records = json(R"([{"status":"error"},
        {"status":"ok","description":{"handle":{"lease_id":"L"}}},
        {"status":"error"}])");
    std::span<const value::Value> rest = records.as_array();
    EXPECT_EQ(status::read_resolution_lease(rest), "L");
    EXPECT_EQ(rest.size(), 1u);
    EXPECT_EQ(status::read_resolution_lease(rest), std::nullopt);
    EXPECT_TRUE(rest.empty());
}

TEST(SmallReadersTest, StringMemberReadersBorrowTextsAndStopAtTheFirstNonString) {
    using Reader = decltype(&status::read_string_list_member);
    struct Case {
        Reader reader;
        const char* error;
    };
    const Case cases[] = {
        {&status::read_string_list_member, "invalid paths"},
        {&status::read_string_array_member, "paths must contain strings"},
    };
    const auto good = json(R"(["a","",  "c"])");
    const auto bad = json(R"(["a",1,null])");
    const auto empty = json("[]");
    for (const Case& c : cases) {
        const auto texts = c.reader(good.as_array(), "paths");
        ASSERT_TRUE(texts.ok()) << c.error;
        ASSERT_EQ(texts->size(), 3u);
        EXPECT_EQ((*texts)[0], "a");
        EXPECT_EQ((*texts)[2], "c");
        EXPECT_EQ((*texts)[2].data(), good.as_array()[2].as_string().data()) << "borrowed";

        const auto failed = c.reader(bad.as_array(), "paths");
        ASSERT_FALSE(failed.ok());
        EXPECT_EQ(failed.error(), (Error{c.error, ErrorKind::invalid_request}));

        const auto none = c.reader(empty.as_array(), "paths");
        ASSERT_TRUE(none.ok());
        EXPECT_TRUE(none->empty());
    }
}

TEST(StatusErrorTest, ExponentOutOfRange) {
    EXPECT_EQ(status::exponent_out_of_range_error(),
              (Error{"integer exponent exceeds safe range", ErrorKind::invalid_request}));
}

}  // namespace
