// Small record readers: lease ids of resolution replies, the two prepared-query string
// readers with their error texts, and normalised lines checked against Python's
// str.splitlines() and str.split().
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/core/json_fixture.hpp"
#include "core/parse/small_readers.hpp"
#include "core/value/value.hpp"

namespace {

using namespace rz::core;
using parse::SnapshotError;
using parse::SnapshotErrorKind;

using test::json;

// Drains the reader: each call takes the span by reference and moves its start past the records it
// has looked at, so the loop needs no index. The check after the loop shows that trailing records
// without a lease are consumed too, not left for the caller.
std::vector<std::string> leases_of(const value::Value& records) {
    std::span<const value::Value> rest = records.as_array();
    std::vector<std::string> ids;
    while (auto id = parse::read_resolution_lease(rest)) ids.push_back(std::move(*id));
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
    // Only the last record gives an id. The status must be exactly the string "ok" (other case,
    // padding or an array does not match) and lease_id must be a string under description.handle.
    // Other shapes are skipped instead of ending the read, and the first of two repeated keys
    // wins.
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
    // Of three records, the first call skips the error and returns "L", leaving one; the second
    // consumes that one and finds nothing.
    std::span<const value::Value> rest = records.as_array();
    EXPECT_EQ(parse::read_resolution_lease(rest), "L");
    EXPECT_EQ(rest.size(), 1u);
    EXPECT_EQ(parse::read_resolution_lease(rest), std::nullopt);
    EXPECT_TRUE(rest.empty());
}

TEST(SmallReadersTest, StringMemberReadersBorrowTextsAndStopAtTheFirstNonString) {
    using Reader = decltype(&parse::read_string_list_member);
    // Both readers share one signature and differ here only in their error text, so a single loop
    // checks them against the same inputs.
    struct Case {
        Reader reader;
        const char* error;
    };
    const Case cases[] = {
        {&parse::read_string_list_member, "invalid paths"},
        {&parse::read_string_array_member, "paths must contain strings"},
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
        // Equal data pointers mean the view points into the characters held by `good`, so the
        // array must outlive the texts read from it.
        EXPECT_EQ((*texts)[2].data(), good.as_array()[2].as_string().data()) << "borrowed";

        const auto failed = c.reader(bad.as_array(), "paths");
        ASSERT_FALSE(failed.ok());
        EXPECT_EQ(failed.error(), (SnapshotError{c.error, SnapshotErrorKind::invalid_request}));

        // An empty array is a success with no texts, not an error.
        const auto none = c.reader(empty.as_array(), "paths");
        ASSERT_TRUE(none.ok());
        EXPECT_TRUE(none->empty());
    }
}

std::vector<std::string> normalized_lines(std::string_view text) {
    std::vector<std::string> lines;
    while (auto line = parse::next_normalized_line(text)) lines.push_back(std::move(*line));
    EXPECT_TRUE(text.empty());
    return lines;
}

// Expected: [' '.join(l.split()) for l in text.splitlines() if l.split()] in Python.
TEST(SmallReadersTest, NormalizedLinesMatchPythonSplitlinesAndSplit) {
    struct Case {
        std::string_view text;
        std::vector<std::string> lines;
    };
    // Literals are split after a hex escape when the next letter is a hex digit, since "\x09b"
    // would read as one longer escape. Bytes 1c to 1e break lines, while 1f only separates words,
    // so "a", 1f, "b" gives the single line "a b".
    const Case cases[] = {
        {"  a\x09" "b \x0d\x0a\x0a c  ", {"a b", "c"}},
        {"x\xc2\x85y", {"x", "y"}},
        {"x\xe2\x80\xa8y\xe2\x80\xa9z", {"x", "y", "z"}},
        {"a\x1c" "b\x1d" "c\x1e" "d", {"a", "b", "c", "d"}},
        {"a\x1f" "b", {"a b"}},
        {"a\xc2\xa0" "b\xe3\x80\x80" "c\xe2\x80\x83" "d", {"a b c d"}},
        {"\x0b\x0c\x0d\x0a", {}},
        {"", {}},
        {"a\x0d\x0d" "b", {"a", "b"}},
        {"  lead  and   trail  \x0a", {"lead and trail"}},
        {"no break", {"no break"}},
        {"\xc3\xa9 \xc3\xbc\xe2\x80\x89\xc3\x9f\x0a\xe1\x9a\x80\xe2\x80\xaf", {"\xc3\xa9 \xc3\xbc \xc3\x9f"}},
        {"one\x0a\x0atwo\x0bthree\x0c" "four\x0d" "five", {"one", "two", "three", "four", "five"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(normalized_lines(c.text), c.lines) << testing::PrintToString(std::string(c.text));
    }
}

TEST(SmallReadersTest, NormalizedLineStepAdvancesPastOneLine) {
    std::string_view rest = "  a\tb \r\n\n c  ";
    EXPECT_EQ(parse::next_normalized_line(rest), "a b");
    // The step stops after the carriage return and leaves its line feed behind. The next call sees
    // that as a blank line and skips it, so a CRLF pair still gives no extra line.
    EXPECT_EQ(rest, "\n\n c  ");
    EXPECT_EQ(parse::next_normalized_line(rest), "c");
    EXPECT_TRUE(rest.empty());
    EXPECT_EQ(parse::next_normalized_line(rest), std::nullopt);
}

TEST(SmallReadersTest, IllFormedBytesStayInTheirWords) {
    // The cut-off lead byte c2 does not swallow the newline after it, and e2 80, the start of a
    // line separator with no last byte, stays a word at the end of the text.
    EXPECT_EQ(normalized_lines("\xff  x\xc2\n\xe2\x80"), (std::vector<std::string>{"\xff x\xc2", "\xe2\x80"}));
}

}  // namespace
