// Tests of the record codec: the position suffix, the pull reader's faults, example records
// of each family with their exact error texts, and properties over generated records
// (write then read round-trips, counters measure exactly, every sink fails at one piece).
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "tests/core/codec_fixture.hpp"
#include "tests/core/json_fixture.hpp"
#include "core/codec/reader.hpp"
#include "core/codec/record.hpp"
#include "core/codec/writer.hpp"
#include "core/support/json_writer.hpp"
#include "core/support/timestamp.hpp"
#include "core/value/value.hpp"

namespace rz::core::codec {
namespace {

using support::LimitedJsonWriter;
using support::PlainJsonWriter;
using support::RecordBuffer;
using support::RecordCounter;
using value::Value;

// A strict family (unknown keys rejected, a record's fault at its last consumed token).
inline constexpr Family kStrictFamily{UnknownKeys::reject, FaultPlacement::at_last_consumed,
                                      ListTrailingComma::comma_message};

// ---- Example records ----

// Stored-model family.
struct CacheCreation {
    // The array form is positional, so [1,2] reads 1 into five_minutes and 2 into one_hour.
    std::int64_t five_minutes = 0;
    std::int64_t one_hour = 0;
    bool operator==(const CacheCreation&) const = default;
};
// The order of the field() calls is part of the format. It sets the order in which keys are
// written, the positions in the array form, the order of names in an unknown-field message and
// which missing field is reported first. The JSON keys differ from the member names, so renaming a
// member leaves stored data readable, while changing a key string does not.
inline constexpr auto kCacheCreation =
    record<CacheCreation>("CacheCreation", kStoredModelFamily,
                          field("ephemeral_5m_input_tokens", &CacheCreation::five_minutes, i64),
                          field("ephemeral_1h_input_tokens", &CacheCreation::one_hour, i64));

// With each member optional, an object with no keys is a complete record. An absent key and an
// explicit null both read as an empty optional, and writing turns an empty optional back into null
// rather than dropping the key.
struct ApiError {
    std::optional<std::string> error;
    std::optional<std::int64_t> status;
    std::optional<std::string> details;
    bool operator==(const ApiError&) const = default;
};
inline constexpr auto kApiError = record<ApiError>("ApiError", kStoredModelFamily,
                                                   field("error", &ApiError::error, optional(text)),
                                                   field("status", &ApiError::status, optional(i64)),
                                                   field("details", &ApiError::details, optional(text)));

// raw is a plain Value, not an optional one, so its key must be present, but null is an acceptable
// value for it. description is the one key that may be left out of an object.
struct TaskCreateCall {
    std::string name;
    Value raw;
    std::string subject;
    std::optional<std::string> description;
    bool operator==(const TaskCreateCall&) const = default;
};
inline constexpr auto kTaskCreateCall =
    record<TaskCreateCall>("TaskCreateCall", kStoredModelFamily, field("name", &TaskCreateCall::name, text),
                           field("raw", &TaskCreateCall::raw, raw), field("subject", &TaskCreateCall::subject, text),
                           field("description", &TaskCreateCall::description, optional(text)));

// The two lists are required and reject null, unlike anchor_uuid. An empty list has to be spelled
// as [].
struct PreservedMessages {
    std::optional<std::string> anchor_uuid;
    std::vector<std::string> uuids;
    std::vector<std::string> all_uuids;
    bool operator==(const PreservedMessages&) const = default;
};
inline constexpr auto kPreservedMessages = record<PreservedMessages>(
    "PreservedMessages", kStoredModelFamily, field("anchor_uuid", &PreservedMessages::anchor_uuid, optional(text)),
    field("uuids", &PreservedMessages::uuids, list(text)), field("all_uuids", &PreservedMessages::all_uuids, list(text)));

// A plain enum can stand behind a variant because neither case carries data; each is written as
// its bare name in quotes.
enum class ModeChannel { Default, Plan };
inline constexpr auto kModeChannel =
    variant<ModeChannel>(unit_case("Default", ModeChannel::Default), unit_case("Plan", ModeChannel::Plan));

struct OtherBlock {
    std::string ty;
    Value raw;
    bool operator==(const OtherBlock&) const = default;
};
// struct_variant_record changes the wording of type and length faults: they say "struct variant
// ContentBlock::Other" where an ordinary record says "struct" and its name.
inline constexpr auto kOtherBlock =
    struct_variant_record<OtherBlock>("ContentBlock::Other", kStoredModelFamily, field("ty", &OtherBlock::ty, text),
                                      field("raw", &OtherBlock::raw, raw));
using ContentBlock = std::variant<std::string, std::string, OtherBlock>;
// Alternatives 0 and 1 are both std::string, so the index is what tells Text from Thinking. Access
// and construction must go by index, since picking by type would be ambiguous and would not
// compile. The numbers in newtype_alt and struct_alt must match the positions in ContentBlock.
inline constexpr auto kContentBlock = variant<ContentBlock>(newtype_alt<0>("Text", text), newtype_alt<1>("Thinking", text),
                                                            struct_alt<2>("Other", kOtherBlock));

// Snapshot family (strict).
struct FileRefRecord {
    std::string path;
    bool operator==(const FileRefRecord&) const = default;
};
// A single field exercises the singular forms of the messages: "expected `path`" with no list of
// names, and "with 1 element" without the plural s.
inline constexpr auto kFileRefRecord =
    record<FileRefRecord>("FileRefRecord", kStrictFamily, field("path", &FileRefRecord::path, text));

struct EventRecord {
    std::string codec;
    std::uint64_t i = 0;
    Value event;
    bool operator==(const EventRecord&) const = default;
};
// The codec chosen for a member also supplies the type word in its errors. usize and u64 both fill
// a std::uint64_t, but a bad value here is reported as "expected usize".
inline constexpr auto kEventRecord =
    record<EventRecord>("EventRecord", kStrictFamily, field("codec", &EventRecord::codec, text),
                        field("i", &EventRecord::i, usize), field("event", &EventRecord::event, raw));

// Checkpoint family (lenient).
struct BlockSpan {
    std::string name;
    std::uint64_t first = 0;
    std::uint64_t len = 0;
    std::vector<std::uint8_t> fence;
    bool operator==(const BlockSpan&) const = default;
};
// first and len share a C++ type but use different codecs, so their faults say usize and u64
// respectively. Each fence element is range checked as a byte: 255 reads and 256 is refused.
inline constexpr auto kBlockSpan = record<BlockSpan>(
    "BlockSpan", kCheckpointFamily, field("name", &BlockSpan::name, text), field("first", &BlockSpan::first, usize),
    field("len", &BlockSpan::len, u64), field("fence", &BlockSpan::fence, list(u8)));

// ---- The position suffix ----

TEST(CodecPosition, SuffixIsByteExact) {
    // index is a zero-based byte offset into doc, while the line and column in the message count
    // from 1. Index 8 on the first line therefore gives column 9.
    struct Case {
        std::string_view message;
        std::string_view doc;
        std::size_t index;
        std::string_view expected;
    };
    // The excerpt normally spans 16 bytes: 8 before the index, the byte itself and 7 after. In the
    // fifth case index 18 shows bytes 10 to 25. Dots count bytes, not characters. In the
    // seven-euro case the start would fall at byte 2, inside a character, so it moves back to 0
    // and ten dots precede the caret; the cut at the other end leaves one stray byte, shown as
    // U+FFFD. Some literals are split because a hex escape would otherwise swallow following
    // letters such as "def".
    const Case cases[] = {
        {"Expected this character to be a ':' while parsing", std::string_view("{\"Bash\" 1}", 10), 8,
         "Expected this character to be a ':' while parsing at line 1 column 9\n\n\t{\"Bash\" 1}\n\t........^.\n"},
        {"m", std::string_view("", 0), 0, "m at line 1 column 1\n\n\t\n\t^\n"},
        {"m", std::string_view("\xc3\xa9x", 3), 2, "m at line 1 column 3\n\n\t\xc3\xa9x\n\t..^\n"},
        {"m",
         std::string_view("{\"a\":1,\n  \"bb\": \"\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\", \"c\": 12345678}",
                          46),
         25, "m at line 2 column 18\n\n\t\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\", \"\n\t........^.......\n"},
        {"m", std::string_view("0123456789\xe2\x82\xac" "abcdefghijklmnop", 29), 18,
         "m at line 1 column 19\n\n\t\xe2\x82\xac" "abcdefghijklm\n\t........^.......\n"},
        {"m", std::string_view("abc\xff" "def", 7), 3, "m at line 1 column 4\n\n\tabc\xef\xbf\xbd" "def\n\t...^...\n"},
        {"m",
         std::string_view("\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac", 21),
         10,
         "m at line 1 column 11\n\n\t\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xef\xbf\xbd"
         "\n\t..........^........\n"},
        {"m", std::string_view("0123456789", 10), 9, "m at line 1 column 10\n\n\t123456789\n\t........^\n"},
    };
    // with_position appends to the message, so the comparison covers the whole string, including
    // the tabs and the final newline. The document is streamed to tell the cases apart on failure.
    for (const Case& c : cases) EXPECT_EQ(with_position(c.message, c.doc, c.index), c.expected) << c.doc;
}

TEST(CodecPosition, ExpectedListForms) {
    // One array serves the three forms, as the count passed selects how many leading names are
    // used.
    const std::string_view names[] = {"a", "b", "c"};
    EXPECT_EQ(expected_list(names, 1), "`a`");
    EXPECT_EQ(expected_list(names, 2), "`a` or `b`");
    EXPECT_EQ(expected_list(names, 3), "one of `a`, `b`, `c`");
}

// ---- Error tables ----

using test::ErrorCase;
using test::expect_errors;


// The number in each row is the byte index of the fault. In this family a missing field or short
// array is reported at the closing bracket ({} gives 1, [1] gives 2), and an unknown or duplicate
// key at its colon. That is why {"x" :tru fails at 5 with the unknown key: the broken literal
// after the colon is not reached.
TEST(CodecStoredModel, CacheCreationEdgeCases) {
    // Integers are classified before they are range checked. 9223372036854775808 is one above the
    // i64 maximum but still fits 64 unsigned bits, so it is an "invalid value: integer".
    // 18446744073709551616 and -9223372036854775809 fit neither integer type and are reported as
    // floating point, as is -0. Scalar faults point at the scalar's last byte, but a nested array
    // is reported before its bracket is consumed, so [[1],2] gives 0.
    expect_errors(
        {
            {R"({"ephemeral_1h_input_tokens":1,"ephemeral_5m_input_tokens":2})", "", 0},
            {R"({"ephemeral_5m_input_tokens":1,"ephemeral_1h_input_token\u0073":2})", "", 0},
            {R"({})", "missing field `ephemeral_5m_input_tokens`", 1},
            {R"({"ephemeral_1h_input_tokens":3 })", "missing field `ephemeral_5m_input_tokens`", 31},
            {R"({"ephemeral_5m_input_tokens":1,"ephemeral_5m_input_tokens":2})",
             "duplicate field `ephemeral_5m_input_tokens`", 58},
            {R"({"Ephemeral_5m_input_tokens":1})",
             "unknown field `Ephemeral_5m_input_tokens`, expected `ephemeral_5m_input_tokens` or "
             "`ephemeral_1h_input_tokens`",
             28},
            {R"({"x" :tru)", "unknown field `x`, expected `ephemeral_5m_input_tokens` or `ephemeral_1h_input_tokens`", 5},
            {"[1,2]", "", 0},
            {"[1]", "invalid length 1, expected struct CacheCreation with 2 elements", 2},
            {"[]", "invalid length 0, expected struct CacheCreation with 2 elements", 1},
            {"[1,2,3]", "Expected this character to be either a ',' or a ']' while parsing", 4},
            {"[,1]", "Invalid JSON value", 1},
            {"null", "invalid type: null, expected struct CacheCreation", 3},
            {R"("x")", "invalid type: string \"x\", expected struct CacheCreation", 2},
            {"true", "invalid type: boolean `true`, expected struct CacheCreation", 3},
            {"]", "Invalid JSON value", 0},
            {"", "EOF while parsing", 0},
            {R"({"ephemeral_5m_input_tokens" 1})", "Expected this character to be a ':' while parsing", 29},
            {R"({"ephemeral_5m_input_tokens":1 "x")",
             "Expected this character to be either a ',' or a '}' while parsing", 31},
            {R"({,})", "Expected this character to be '\"' or '}'", 1},
            {R"({"ephemeral_5m_input_tokens":1,})", "JSON has a comma after the last value in an array or object", 31},
            {R"({"ephemeral_5m_input_tokens":1,"ephemeral_1h_input_tokens":2} x)",
             "JSON has non-whitespace trailing characters after the value", 62},
            {"[1,2] \n\t\r", "", 0},
            {"[1.5,2]", "invalid type: floating point `1.5`, expected i64", 3},
            {"[1.0,2]", "invalid type: floating point `1.0`, expected i64", 3},
            {"[1e3,2]", "invalid type: floating point `1000.0`, expected i64", 3},
            {"[-0,2]", "invalid type: floating point `-0.0`, expected i64", 2},
            {"[9223372036854775807,-9223372036854775808]", "", 0},
            {"[9223372036854775808,2]", "invalid value: integer `9223372036854775808`, expected i64", 19},
            {"[18446744073709551616,2]", "invalid type: floating point `18446744073709552000.0`, expected i64", 20},
            {"[-9223372036854775809,2]", "invalid type: floating point `-9223372036854776000.0`, expected i64", 20},
            {"[1e400,2]", "Float number must be finite, not be Infinity or NaN", 5},
            {"[1e-400,2]", "invalid type: floating point `0.0`, expected i64", 6},
            {"[01,2]", "Invalid number", 2},
            {"[-,2]", "Invalid number", 2},
            {"[1.,2]", "Invalid number", 3},
            {"[nul,2]", "Invalid literal (`true`, `false`, or a `null`) while parsing", 4},
            {"[null,2]", "invalid type: null, expected i64", 4},
            {R"(["1",2])", "invalid type: string \"1\", expected i64", 3},
            {"[[1],2]", "invalid type: sequence, expected i64", 0},
            {"[-1,2]", "", 0},
        },
        [](std::string_view d) { return read_document(d, kCacheCreation); });
}

TEST(CodecStoredModel, OptionalsNullsAndLists) {
    // An empty object and one with three explicit nulls must give equal records; the reader does
    // not preserve which of the two was used.
    auto a = read_document(R"({})", kApiError);
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(*a, ApiError{});
    auto b = read_document(R"({"error":null,"status":null,"details":null})", kApiError);
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(*b, ApiError{});
    // The duplicate check tracks that a key was seen, not that it holds a value, so a null
    // followed by "x" is still a duplicate.
    expect_errors(
        {
            {R"({"error":null,"error":"x"})", "duplicate field `error`", 21},
            {R"({"status":"5"})", "invalid type: string \"5\", expected i64", 12},
            {R"({"status":5.5})", "invalid type: floating point `5.5`, expected i64", 12},
        },
        [](std::string_view d) { return read_document(d, kApiError); });
    expect_errors(
        {
            {R"({"uuids":[],"all_uuids":["a"]})", "", 0},
            {R"({"uuids":["a",],"all_uuids":[]})", "Invalid JSON value", 14},
            {R"({"uuids":null,"all_uuids":[]})", "invalid type: null, expected a sequence", 12},
            {R"({"uuids":[1],"all_uuids":[]})", "invalid type: integer `1`, expected a string", 10},
            {R"({"uuids":[null],"all_uuids":[]})", "invalid type: null, expected a string", 13},
            {R"({"uuids":["a" "b"],"all_uuids":[]})",
             "Expected this character to be either a ',' or a ']' while parsing", 14},
            {R"({"uuids":["a\x"],"all_uuids":[]})", "Invalid escape chars", 13},
            {"{\"uuids\":[\"a\tb\"],\"all_uuids\":[]}", "Control character found while parsing a string", 12},
            {R"({"uuids":["\udc00"],"all_uuids":[]})", "Invalid surrogate Unicode code point", 16},
            {R"({"uuids":["\ud800\u0041"],"all_uuids":[]})", "Invalid unicode code point", 22},
            {R"({"uuids":["\ud83d\ude00"],"all_uuids":[]})", "", 0},
            {"{\"uuids\":[\"a\xff\"],\"all_uuids\":[]}", "Invalid UTF-8 characters in json", 12},
            {"{\"uuids\":[\"a\xff\"],\"all_uuids\":[],\"x\":1}", "Invalid UTF-8 characters in json", 12},
            {R"({"uuids":["a")", "EOF while parsing", 12},
        },
        [](std::string_view d) { return read_document(d, kPreservedMessages); });
}

TEST(CodecStoredModel, ToolCallRecord) {
    // Spaces, tabs and CRLF around keys, colons and commas must not change the result; the array
    // form below is compared with this record.
    auto r = read_document("{ \"name\" :\"n\",\n\t\"raw\":{},\r\n\"subject\":\"s\" }", kTaskCreateCall);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->name, "n");
    EXPECT_TRUE(r->raw.is_object());
    EXPECT_FALSE(r->description.has_value());
    // In the array form the optional last member still needs its place, so null is spelled out.
    // Three elements would be refused as an invalid length, although the object form may omit the
    // key.
    auto seq = read_document(R"(["n",{},"s",null])", kTaskCreateCall);
    ASSERT_TRUE(seq.ok());
    EXPECT_EQ(*seq, *r);
    // A null raw value counts as present. It is kept as a null Value, in contrast to the
    // missing-key case in the table below.
    auto raw_null = read_document(R"({"name":"n","raw":null,"subject":"s"})", kTaskCreateCall);
    ASSERT_TRUE(raw_null.ok());
    EXPECT_TRUE(raw_null->raw.is_null());
    // Faults inside a raw value keep their position in the whole document. A trailing comma in raw
    // content, as in [1,], gets the comma message, unlike a trailing comma in a typed list such as
    // uuids.
    expect_errors(
        {
            {R"({"name":"n","subject":"s"})", "missing field `raw`", 25},
            {R"(["n",{},"s"])", "invalid length 3, expected struct TaskCreateCall with 4 elements", 11},
            {R"(["n",{},"s",null,1])", "Expected this character to be either a ',' or a ']' while parsing", 16},
            {R"({"path":1})", "unknown field `path`, expected one of `name`, `raw`, `subject`, `description`", 7},
            {R"({"name":"n","raw":[1,],"subject":"s"})", "JSON has a comma after the last value in an array or object",
             21},
            {R"({"name":"n","raw":{"a":1,},"subject":"s"})",
             "JSON has a comma after the last value in an array or object", 25},
            {R"({"name":"n","raw":{"a" 1},"subject":"s"})", "Expected this character to be a ':' while parsing", 23},
            {R"({"name":"n","raw":{1:1},"subject":"s"})", "Expected this character to be '\"' or '}'", 19},
        },
        [](std::string_view d) { return read_document(d, kTaskCreateCall); });
}

TEST(CodecStoredModel, VariantValues) {
    // A variant carries no family of its own, so the caller passes one. A record brings its family
    // in its descriptor, which is why read_document needs no such argument.
    auto plan = read_document_as(R"("Plan")", tagged(kModeChannel), kStoredModelFamily);
    ASSERT_TRUE(plan.ok());
    EXPECT_EQ(*plan, ModeChannel::Plan);
    // A case without data has two accepted spellings, the bare name and an object holding null.
    // Writing produces the bare name.
    auto plan_obj = read_document_as(R"({"Plan":null})", tagged(kModeChannel), kStoredModelFamily);
    ASSERT_TRUE(plan_obj.ok());
    EXPECT_EQ(*plan_obj, ModeChannel::Plan);
    // The object spelling tolerates null and nothing else, so 5 is refused as not being a unit.
    expect_errors(
        {
            {R"({"Plan":5})", "invalid type: integer `5`, expected unit", 8},
            {R"("Nope")", "unknown variant `Nope`, expected `Default` or `Plan`", 5},
        },
        [](std::string_view d) { return read_document_as(d, tagged(kModeChannel), kStoredModelFamily); });

    auto other = read_document_as(R"({"Other":{"ty":"x","raw":[1.50]}})", tagged(kContentBlock), kStoredModelFamily);
    ASSERT_TRUE(other.ok()) << other.error().message;
    ASSERT_EQ(other->index(), 2u);
    // The raw number keeps its source text. Going through a double would lose the trailing zero of
    // 1.50.
    EXPECT_EQ(std::get<2>(*other).raw.as_array()[0].number_text(), "1.50");
    auto thinking = read_document_as(R"({"Thinking":"t"})", tagged(kContentBlock), kStoredModelFamily);
    ASSERT_TRUE(thinking.ok());
    // The index must be checked here because Text and Thinking hold the same type, and a mix-up
    // would still yield the string "t".
    EXPECT_EQ(thinking->index(), 1u);
    // A variant object holds exactly one key. {} fails at the closing brace, and a second key
    // fails at the comma after the first value, index 11. A bare name is treated as a unit
    // variant, so "Text" is refused for lacking its payload, and names are matched with case.
    expect_errors(
        {
            {R"("Text")", "invalid type: unit variant, expected newtype variant", 5},
            {R"("Other")", "invalid type: unit variant, expected struct variant", 6},
            {R"("text")", "unknown variant `text`, expected one of `Text`, `Thinking`, `Other`", 5},
            {R"({})", "Invalid JSON value", 1},
            {R"({"Text":"a","Thinking":"b"})", "Invalid JSON value", 11},
            {R"({"Text":"a")", "EOF while parsing", 10},
            {"5", "Invalid JSON value", 0},
            {"null", "Invalid JSON value", 0},
            {"[]", "Invalid JSON value", 0},
            {R"({5:1})", "invalid type: integer `5`, expected variant identifier", 1},
            {R"({null:1})", "invalid type: null, expected variant identifier", 4},
            {R"({"Text" "a"})", "Expected this character to be a ':' while parsing", 8},
            {R"({"Other":{"ty":"x"}})", "missing field `raw`", 18},
            {R"({"Other":["x"]})", "invalid length 1, expected struct variant ContentBlock::Other with 2 elements", 13},
            {R"({"Other":"x"})", "invalid type: string \"x\", expected struct variant ContentBlock::Other", 11},
            {R"({"Other":{"ty":"x","raw":1,"zz":2}})", "unknown field `zz`, expected `ty` or `raw`", 31},
        },
        [](std::string_view d) { return read_document_as(d, tagged(kContentBlock), kStoredModelFamily); });
}

TEST(CodecStoredModel, AlternativeUnitVariantsAndPairs) {
    using Maybe = std::variant<std::monostate, std::string>;
    // unit_alt is the std::variant counterpart of unit_case: it selects an alternative by index,
    // here std::monostate, instead of storing an enum value.
    static constexpr auto kMaybe = variant<Maybe>(unit_alt<0>("None"), newtype_alt<1>("Some", text));
    auto none = read_document_as(R"("None")", tagged(kMaybe), kStoredModelFamily);
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(none->index(), 0u);
    std::string out;
    PlainJsonWriter w(out);
    ASSERT_TRUE(write_variant(w, kMaybe, Maybe(std::in_place_index<1>, "x")).ok());
    // The output is not cleared between the two writes, so the second text follows the first
    // directly. The expected string also shows that the writer puts no separator between top-level
    // values.
    ASSERT_TRUE(write_variant(w, kMaybe, Maybe()).ok());
    EXPECT_EQ(out, R"({"Some":"x"}"None")");
    // A pair is an array of exactly two elements. One element too few is a length fault at the
    // closing bracket, while a third is a syntax fault at the comma where the bracket was due.
    expect_errors(
        {
            {R"(["a",1])", "", 0},
            {R"(["a"])", "invalid length 1, expected a tuple of size 2", 4},
            {R"([])", "invalid length 0, expected a tuple of size 2", 1},
            {R"(["a",1,2])", "Expected this character to be either a ',' or a ']' while parsing", 6},
            {R"({"a":1})", "invalid type: map, expected a tuple of size 2", 0},
        },
        [](std::string_view d) { return read_document_as(d, pair(text, u64), kStoredModelFamily); });
}

TEST(CodecSnapshot, StrictRecordEdgeCases) {
    // Keys may come in any order, here the reverse of the descriptor, even in a family that
    // rejects unknown keys.
    auto ok = read_document(R"({"event":{"b":[1,2.5e3]},"i":7,"codec":"c"})", kEventRecord);
    ASSERT_TRUE(ok.ok()) << ok.error().message;
    EXPECT_EQ(ok->i, 7u);
    // Faults sit on the last consumed token here, one step earlier than in the stored-model
    // family. A duplicate i is reported at the key's closing quote (index 9), not its colon, and a
    // missing field at the byte before the closing brace.
    expect_errors(
        {
            {R"({"codec":"c","i":0,"event":{},"extra":1})", "unknown field `extra`, expected one of `codec`, `i`, `event`",
             36},
            {R"({"i":1,"i":2})", "duplicate field `i`", 9},
            {R"({"codec":"c","i":-1,"event":{}})", "invalid value: integer `-1`, expected usize", 18},
            {R"({"codec":"c","i":1.5,"event":{}})", "invalid type: floating point `1.5`, expected usize", 19},
            {R"({"codec":"c","i":"3","event":{}})", "invalid type: string \"3\", expected usize", 19},
            {R"({"codec":"c","event":{}})", "missing field `i`", 22},
            {R"(["c",1])", "invalid length 2, expected struct EventRecord with 3 elements", 5},
        },
        [](std::string_view d) { return read_document(d, kEventRecord); });
    // The two spellings of an empty object show the placement rule: {} gives 0, the opening brace,
    // and { } gives 1, the space, as the closing brace is not yet consumed.
    expect_errors(
        {
            {R"({"k":1})", "unknown field `k`, expected `path`", 3},
            {R"([])", "invalid length 0, expected struct FileRefRecord with 1 element", 0},
            {R"({})", "missing field `path`", 0},
            {R"({ })", "missing field `path`", 1},
        },
        [](std::string_view d) { return read_document(d, kFileRefRecord); });
}

TEST(CodecCheckpoint, LenientRecordEdgeCases) {
    // zzz and Len are both unknown keys, since matching is case sensitive, and are skipped along
    // with their values. If Len were taken for len, its string would fail as a u64.
    auto r = read_document(R"({"zzz":{"deep":[1,{"x":null}]},"name":"a","first":1,"Len":"?","len":2,"fence":[0,255]})",
                           kBlockSpan);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(*r, (BlockSpan{"a", 1, 2, {0, 255}}));
    // Skipping a value still parses it, so the broken literal under zzz fails. Fault positions
    // follow the last consumed token as in the strict records, but a trailing comma in a list is
    // reported with the comma message.
    expect_errors(
        {
            {R"({"zzz":tru})", "Invalid literal (`true`, `false`, or a `null`) while parsing", 10},
            {R"({"name":"a","name":"b"})", "duplicate field `name`", 17},
            {R"({"name":"a"})", "missing field `first`", 10},
            {R"({"name":"a","first":1,"len":2,"fence":[256]})", "invalid value: integer `256`, expected u8", 41},
            {R"({"name":"a","first":1,"len":2,"fence":[1,]})", "JSON has a comma after the last value in an array or object",
             41},
            {R"({"name":"a","first":1,"len":-2,"fence":[]})", "invalid value: integer `-2`, expected u64", 29},
            {R"(["a",1,2])", "invalid length 3, expected struct BlockSpan with 4 elements", 7},
            {R"(["a",1,2,])", "JSON has a comma after the last value in an array or object", 9},
        },
        [](std::string_view d) { return read_document(d, kBlockSpan); });
}

TEST(CodecReader, NestingBudget) {
    // Raw values: 128 levels read, 129 do not.
    const std::string ok_value = std::string(128, '[') + std::string(128, ']');
    // One level more than the limit, so that the two strings pin both sides of the boundary.
    const std::string deep_value = std::string(129, '[') + std::string(129, ']');
    {
        PullReader r(ok_value);
        auto v = r.read_value();
        ASSERT_TRUE(v.ok()) << v.error().message;
        // The outermost array counts as level 1, so 128 brackets give a depth of 128.
        EXPECT_EQ(v->depth(), 128u);
    }
    {
        PullReader r(deep_value);
        auto v = r.read_value();
        ASSERT_FALSE(v.ok());
        // The fault lies on the first bracket over the limit. The 129th bracket has zero-based
        // index 128.
        EXPECT_EQ(v.error().message, with_position(msg::kNesting, deep_value, 128));
        // Skipping must obey the same limit as reading, or an unknown key could carry nesting that
        // a known one may not. A new reader is used because the first one has already consumed
        // input.
        PullReader s(deep_value);
        EXPECT_FALSE(s.skip_value().ok());
    }
    // Records, lists and variant objects: the document budget of 255 admits 254 levels.
    PullReader small("[[[", 3);
    // A budget of 3 admits two open levels and refuses the third, so the usable depth is one less
    // than the number passed.
    ASSERT_TRUE(small.open_level().ok());
    ASSERT_TRUE(small.open_level().ok());
    auto third = small.open_level();
    ASSERT_FALSE(third.ok());
    EXPECT_EQ(third.error().message, with_position(msg::kNesting, "[[[", 2));
    // The input has more brackets than the budget allows, so the refusal below comes from the
    // budget and not from the end of the text.
    std::string doc(300, '[');
    PullReader full(doc);
    // The default budget follows the same rule: 255 admits 254 levels, and the next open fails.
    for (int i = 0; i < 254; ++i) ASSERT_TRUE(full.open_level().ok()) << i;
    EXPECT_FALSE(full.open_level().ok());
}

TEST(CodecReader, DocumentSizeLimitMessage) {
    // The limit is checked on the length alone, before anything is read.
    const std::string_view huge(reinterpret_cast<const char*>(1), kMaxDocumentBytes);
    // The length equals kMaxDocumentBytes exactly, which makes the bound exclusive: 4294967296
    // bytes, or 2 to the power 32, is already too large.
    auto r = read_document(huge, kFileRefRecord);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "Only support JSON less than 4 GB, the input JSON is too large here, len is 4294967296");
}

// ---- Writing ----

TEST(CodecWriter, MemberFormsAndNulls) {
    // The writer appends to this string by reference, so one writer serves the whole test as long
    // as the string is cleared before each check.
    std::string out;
    PlainJsonWriter w(out);
    ASSERT_TRUE(write_record(w, kApiError, ApiError{}).ok());
    EXPECT_EQ(out, R"({"error":null,"status":null,"details":null})");
    out.clear();
    // The i64 minimum has no positive counterpart in the same type, so a writer that negated the
    // number before printing its digits would fail here.
    ASSERT_TRUE(write_record(w, kCacheCreation, CacheCreation{std::numeric_limits<std::int64_t>::min(), 0}).ok());
    EXPECT_EQ(out, R"({"ephemeral_5m_input_tokens":-9223372036854775808,"ephemeral_1h_input_tokens":0})");
    out.clear();
    ASSERT_TRUE(write_record(w, kPreservedMessages, PreservedMessages{}).ok());
    EXPECT_EQ(out, R"({"anchor_uuid":null,"uuids":[],"all_uuids":[]})");
    out.clear();
    ASSERT_TRUE(write_variant(w, kModeChannel, ModeChannel::Plan).ok());
    EXPECT_EQ(out, R"("Plan")");
    out.clear();
    ASSERT_TRUE(write_variant(w, kContentBlock, ContentBlock(std::in_place_index<1>, "a\"\n\x01")).ok());
    EXPECT_EQ(out, "{\"Thinking\":\"a\\\"\\n\\u0001\"}");
    out.clear();
    // The u64 maximum checks that unsigned members are not passed through a signed type, which
    // would print -1.
    ASSERT_TRUE(write_record(w, kBlockSpan, BlockSpan{"n", UINT64_MAX, 0, {7}}).ok());
    EXPECT_EQ(out, R"({"name":"n","first":18446744073709551615,"len":0,"fence":[7]})");
}

// A record's value tree writes exactly the record's text, whether the record is copied or
// given over; a fixed member is its text and reads back only as that text.
struct TreeRecord {
    // Fixed holds no text of its own in the record. The literal comes from the descriptor, so a
    // default-constructed member is enough for writing.
    Fixed kind;
    std::optional<std::string> error;
    std::vector<std::uint8_t> fence;
    Value raw;
    CacheCreation cache;
    std::optional<CacheCreation> more;
};
// nested() embeds one record's descriptor in another. Here it is used both directly and inside
// optional, so the value tree has to cover a nested object as well as null in its place.
inline constexpr auto kTreeRecord = record<TreeRecord>(
    "TreeRecord", kStrictFamily, field("kind", &TreeRecord::kind, fixed("tree")),
    field("error", &TreeRecord::error, optional(text)), field("fence", &TreeRecord::fence, list(u8)),
    field("raw", &TreeRecord::raw, raw), field("cache", &TreeRecord::cache, nested(kCacheCreation)),
    field("more", &TreeRecord::more, optional(nested(kCacheCreation))));

TEST(CodecWriter, ValueTreeWritesTheRecordsBytes) {
    // The first case leaves each optional, list and raw value at its emptiest; the second fills
    // them with escapes, a two-byte character, byte limits and a number in exponent form.
    const TreeRecord cases[] = {
        {{}, std::nullopt, {}, Value::null(), {}, std::nullopt},
        {{}, "a\"\n\x01\xc3\xa9", {0, 255}, test::json(R"({"z":[1,-2,3.5e1],"a":"x"})"),
         {std::numeric_limits<std::int64_t>::min(), 7}, CacheCreation{1, 2}},
    };
    for (const TreeRecord& c : cases) {
        std::string written;
        PlainJsonWriter w(written);
        ASSERT_TRUE(write_record(w, kTreeRecord, c).ok());
        std::string copied;
        // c is a const reference, so this call takes the copying path and leaves the case intact
        // for the next one.
        value::append_compact_json(record_value(kTreeRecord, c), copied);
        EXPECT_EQ(copied, written);
        std::string moved;
        // The explicit copy is a temporary, which lets record_value take over its contents.
        // Passing c again would repeat the copying path and test nothing new.
        value::append_compact_json(record_value(kTreeRecord, TreeRecord(c)), moved);
        EXPECT_EQ(moved, written);
        EXPECT_TRUE(read_document(written, kTreeRecord).ok()) << written;
    }
    // The document is complete and valid apart from kind, so the fixed text is the one thing that
    // can be refused.
    const auto wrong = read_document(R"({"kind":"other","error":null,"fence":[],"raw":1,"cache":)"
                                     R"({"ephemeral_5m_input_tokens":0,"ephemeral_1h_input_tokens":0},"more":null})",
                                     kTreeRecord);
    ASSERT_FALSE(wrong.ok());
    // The check looks for the expected literal inside the message and does not tie the test to the
    // rest of the wording.
    EXPECT_NE(wrong.error().message.find("expected `tree`"), std::string::npos) << wrong.error().message;
}

TEST(CodecWriter, TimestampForms) {
    struct Stamp {
        support::Timestamp ts;
        std::optional<support::Timestamp> at;
        bool operator==(const Stamp&) const = default;
    };
    static constexpr auto kStamp = record<Stamp>("Stamp", kStrictFamily, field("ts", &Stamp::ts, timestamp),
                                                 field("at", &Stamp::at, optional(timestamp)));
    // Input is accepted in a looser form than is written: a space for the T, an offset without a
    // colon and four fraction digits. The output below uses T, the colon and a fraction padded
    // from .1205 to .120500, while keeping the local time and offset.
    auto r = read_document(R"({"ts":"2025-01-31 09:05:07.1205+0200","at":null})", kStamp);
    ASSERT_TRUE(r.ok()) << r.error().message;
    std::string out;
    PlainJsonWriter w(out);
    ASSERT_TRUE(write_record(w, kStamp, *r).ok());
    EXPECT_EQ(out, R"({"ts":"2025-01-31T09:05:07.120500+02:00","at":null})");
    // Text faults inside a timestamp are placed at the string's closing quote, so "word" gives 11.
    // The last row stops after the seconds, and the absence of an offset makes it a premature end.
    expect_errors(
        {
            {R"({"ts":5})", "invalid type: integer `5`, expected an RFC 3339 formatted date and time string", 6},
            {R"({"ts":"word"})", "input contains invalid characters", 11},
            {R"({"ts":"2025-01-31T09:05:07"})", "premature end of input", 26},
        },
        [](std::string_view d) { return read_document(d, kStamp); });
}

// ---- Properties over generated records ----

struct Inner {
    std::string command;
    std::optional<std::int64_t> duration_ms;
    bool operator==(const Inner&) const = default;
};
// This small record is used in Sample both as a list element and as an optional member.
inline constexpr auto kInner = record<Inner>("Inner", kStoredModelFamily, field("command", &Inner::command, text),
                                             field("duration_ms", &Inner::duration_ms, optional(i64)));

// Each codec kind that the round trip should cover appears here, mostly both plain and wrapped in
// optional. A member added here also needs a field() entry in kSample and a line in
// Generator::sample(). Without the first it would be lost on writing and the equality check would
// fail once it is set; without the second it would keep its default and test nothing.
struct Sample {
    std::string title;
    std::optional<std::string> note;
    std::int64_t delta = 0;
    std::optional<std::int64_t> maybe_delta;
    std::uint64_t count = 0;
    bool flag = false;
    std::optional<bool> maybe_flag;
    support::Timestamp at;
    std::optional<support::Timestamp> maybe_at;
    Value payload;
    std::optional<Value> maybe_payload;
    std::vector<std::string> tags;
    std::vector<Inner> runs;
    std::optional<Inner> first_run;
    ContentBlock block;
    std::pair<std::string, std::uint64_t> pair_value;
    bool operator==(const Sample&) const = default;
};
// pair and tagged take their inner codecs as arguments, so the nested shapes are checked with the
// same text, u64 and variant codecs as the plain members.
inline constexpr auto kSample = record<Sample>(
    "Sample", kStoredModelFamily, field("title", &Sample::title, text), field("note", &Sample::note, optional(text)),
    field("delta", &Sample::delta, i64), field("maybe_delta", &Sample::maybe_delta, optional(i64)),
    field("count", &Sample::count, u64), field("flag", &Sample::flag, boolean),
    field("maybe_flag", &Sample::maybe_flag, optional(boolean)), field("at", &Sample::at, timestamp),
    field("maybe_at", &Sample::maybe_at, optional(timestamp)), field("payload", &Sample::payload, raw),
    field("maybe_payload", &Sample::maybe_payload, optional(raw)), field("tags", &Sample::tags, list(text)),
    field("runs", &Sample::runs, list(nested(kInner))), field("first_run", &Sample::first_run, optional(nested(kInner))),
    field("block", &Sample::block, tagged(kContentBlock)), field("pair_value", &Sample::pair_value, pair(text, u64)));

// Draws random records from one engine. Each helper advances the shared state, so adding, removing
// or reordering a draw changes all the values after it for a given seed. The standard leaves the
// algorithm of uniform_int_distribution open, so the same seed may also give different records
// with another standard library.
class Generator {
public:
    explicit Generator(std::uint64_t seed) : rng_(seed) {}

    // Returns a value from 0 to n - 1, so n must be at least 1. With n equal to 0 the unsigned
    // subtraction wraps and the range becomes all 64-bit values.
    std::uint64_t below(std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_); }
    bool coin() { return below(2) == 0; }

    // Joins 0 to 11 pieces, so empty strings do occur. Every piece is a complete character or
    // ASCII word, which keeps the result valid UTF-8 whatever the order; splitting the multi-byte
    // pieces would produce texts the reader refuses. The set favours characters that need
    // escaping.
    std::string text() {
        static const char* const kPieces[] = {"a", "Z", " ", "\"", "\\", "\n", "\t", "\x01", "\x1f", "/", "\x7f",
                                              "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "key", "0"};
        std::string s;
        const std::uint64_t n = below(12);
        for (std::uint64_t i = 0; i < n; ++i) s += kPieces[below(std::size(kPieces))];
        return s;
    }
    // The limits are drawn on purpose, as a uniform 64-bit draw would practically never hit them.
    // The third case gives small numbers from -500 to 499, and the last reuses 64 random bits as a
    // signed value.
    std::int64_t i64() {
        switch (below(4)) {
            case 0: return std::numeric_limits<std::int64_t>::min();
            case 1: return std::numeric_limits<std::int64_t>::max();
            case 2: return static_cast<std::int64_t>(below(1000)) - 500;
            default: return static_cast<std::int64_t>(rng_());
        }
    }
    support::Timestamp timestamp() {
        support::CivilDateTime c;
        c.year = static_cast<std::int32_t>(below(10000));
        c.month = static_cast<std::uint8_t>(1 + below(12));
        // Stopping at day 28 keeps the date valid in every month, February included, without a
        // calendar lookup.
        c.day = static_cast<std::uint8_t>(1 + below(28));
        c.hour = static_cast<std::uint8_t>(below(24));
        c.minute = static_cast<std::uint8_t>(below(60));
        c.second = static_cast<std::uint8_t>(below(60));
        static const std::uint32_t kScales[] = {0, 1'000'000, 1'000, 1};
        const std::uint32_t scale = kScales[below(4)];
        // The scale sets how many fraction digits are significant. With 1'000'000 the draw is 0 to
        // 999, giving whole milliseconds up to 999'000'000 ns. Zero is handled apart because it
        // would divide by zero.
        c.nanos = scale == 0 ? 0 : static_cast<std::uint32_t>(below(1'000'000'000 / scale)) * scale;
        // The draw covers 0 to 2878 whole minutes. Shifted by -86400 + 60 seconds it runs from
        // -86340 to 86340, that is from -23:59 to +23:59.
        const auto offset = static_cast<std::int32_t>(below(48 * 60 - 1) * 60) - 24 * 3600 + 60;
        support::Timestamp ts;
        EXPECT_TRUE(support::make_timestamp(c, offset, ts));
        return ts;
    }
    Value json(int depth) {
        // At depth 0 the draw is limited to the five scalar cases, which ends the recursion.
        // json(3) therefore nests at most three containers.
        switch (depth <= 0 ? below(5) : below(7)) {
            case 0: return Value::null();
            case 1: return Value::boolean(coin());
            case 2: return coin() ? Value::from_i64(i64()) : Value::from_u64(rng_());
            case 3: {
                // Shifting right by 11 leaves 53 bits, which a double holds exactly. The exponent
                // then runs from -100 to 99, so the result stays below 2 to the power 152 and is
                // always finite, as JSON has no form for infinity or NaN.
                const double d = std::ldexp(static_cast<double>(rng_() >> 11), static_cast<int>(below(200)) - 100);
                return Value::from_f64(coin() ? d : -d);
            }
            case 4: return Value::string(text());
            case 5: {
                std::vector<Value> items;
                for (std::uint64_t i = below(4); i > 0; --i) items.push_back(json(depth - 1));
                return Value::array(std::move(items));
            }
            default: {
                std::vector<value::Member> members;
                // Keys are random texts, so an object may hold an empty key or the same key twice,
                // and both must survive the round trip. The order in which the two arguments are
                // evaluated is unspecified, so a seed's tree can differ between compilers.
                for (std::uint64_t i = below(4); i > 0; --i) members.emplace_back(text(), json(depth - 1));
                return Value::object(std::move(members));
            }
        }
    }
    // The elements of a braced list are evaluated left to right, so the text is drawn before the
    // coin.
    Inner inner() { return Inner{text(), coin() ? std::optional<std::int64_t>(i64()) : std::nullopt}; }
    Sample sample() {
        Sample s;
        s.title = text();
        if (coin()) s.note = text();
        s.delta = i64();
        if (coin()) s.maybe_delta = i64();
        // Half of the counts use the full 64-bit range, which includes values above the i64
        // maximum; the other half are single digits.
        s.count = coin() ? rng_() : below(10);
        s.flag = coin();
        if (coin()) s.maybe_flag = coin();
        s.at = timestamp();
        if (coin()) s.maybe_at = timestamp();
        s.payload = json(3);
        if (coin()) {
            Value v = json(2);
            // A null inside the optional is left out because it would be written as null, just
            // like an empty optional. It would read back as empty, and the round trip would fail
            // although nothing is wrong.
            if (!v.is_null()) s.maybe_payload = std::move(v);
        }
        for (std::uint64_t i = below(4); i > 0; --i) s.tags.push_back(text());
        for (std::uint64_t i = below(3); i > 0; --i) s.runs.push_back(inner());
        if (coin()) s.first_run = inner();
        switch (below(3)) {
            // emplace goes by index since the first two alternatives have the same type.
            case 0: s.block.emplace<0>(text()); break;
            case 1: s.block.emplace<1>(text()); break;
            default: s.block.emplace<2>(OtherBlock{text(), json(2)});
        }
        s.pair_value = {text(), rng_()};
        return s;
    }

private:
    std::mt19937_64 rng_;
};

// Serves as the reference text for the property tests. It uses EXPECT because a fatal ASSERT
// returns without a value and cannot be used in a function that returns a string.
std::string written(const Sample& s) {
    std::string out;
    PlainJsonWriter w(out);
    EXPECT_TRUE(write_record(w, kSample, s).ok());
    return out;
}

TEST(CodecProperty, WriteThenReadGivesTheSameRecord) {
    // The seed is fixed so that a failure can be repeated; the failing text is printed as well.
    Generator g(20250131);
    for (int n = 0; n < 300; ++n) {
        const Sample s = g.sample();
        const std::string text = written(s);
        auto back = read_document(text, kSample);
        // This one is fatal because the result is dereferenced on the next line.
        ASSERT_TRUE(back.ok()) << text << "\n" << back.error().message;
        EXPECT_TRUE(*back == s) << text;
        // Reading a text this system wrote and writing it again gives the same bytes.
        EXPECT_EQ(written(*back), text);
    }
}

TEST(CodecProperty, CountersMeasureExactlyTheWrittenLength) {
    Generator g(7);
    for (int n = 0; n < 200; ++n) {
        const Sample s = g.sample();
        const std::string text = written(s);
        RecordCounter counter;
        // Two limits apply to each write, the sink's own and the writer's. Both are left at the
        // maximum here, so that nothing is refused and the pure count can be compared with the
        // text.
        LimitedJsonWriter cw(counter, support::kU64Max);
        ASSERT_TRUE(write_record(cw, kSample, s).ok());
        EXPECT_EQ(counter.count, text.size());
        // The writer keeps its own tally of what is left, which must fall by exactly one per byte
        // written.
        EXPECT_EQ(cw.remaining(), support::kU64Max - text.size());

        support::OutputCountdown down(support::kU64Max);
        LimitedJsonWriter dw(down, support::kU64Max);
        ASSERT_TRUE(write_record(dw, kSample, s).ok());
        // OutputCountdown counts down from its starting limit, so the length is the difference and
        // not the remaining value.
        EXPECT_EQ(support::kU64Max - down.remaining, text.size());

        support::NestedJsonCounter nested;
        LimitedJsonWriter nw(nested, support::kU64Max);
        ASSERT_TRUE(write_record(nw, kSample, s).ok());
        EXPECT_EQ(nested.raw, text.size());
        std::string quoted;
        support::write_json_string_plain(quoted, text, false);
        // NestedJsonCounter measures two sizes in one pass: the record as it stands, and the
        // record once it is itself quoted as a JSON string. The second is checked against a real
        // quoting of the full text, where each quote and backslash takes extra bytes.
        EXPECT_EQ(nested.escaped, quoted.size());

        RecordBuffer buffer;
        LimitedJsonWriter bw(buffer, support::kU64Max);
        ASSERT_TRUE(write_record(bw, kSample, s).ok());
        EXPECT_EQ(buffer.bytes, text);
    }
}

TEST(CodecProperty, EverySinkFailsAtTheSamePiece) {
    Generator g(99);
    for (int n = 0; n < 60; ++n) {
        const Sample s = g.sample();
        const std::string text = written(s);
        // The chosen limits sit at the edges: nothing allowed, one byte, one byte short and an
        // exact fit. The subtraction cannot wrap, because a written record has at least its two
        // braces.
        std::vector<std::uint64_t> limits = {0, 1, text.size() - 1, text.size()};
        // The + 1 makes the full length a possible draw, so the random limits run from 0 to the
        // text size inclusive.
        for (int k = 0; k < 12; ++k) limits.push_back(g.below(text.size() + 1));
        for (const std::uint64_t limit : limits) {
            const bool fits = limit >= text.size();
            // The sink's own ceiling.
            RecordBuffer buffer(limit);
            // In this first group the sink carries the limit and the writer has none to speak of.
            // The second group turns this round, so the two mechanisms can be compared at the same
            // limit.
            LimitedJsonWriter bw(buffer, support::kU64Max);
            const support::WriteStatus b = write_record(bw, kSample, s);
            RecordCounter counter(limit);
            LimitedJsonWriter cw(counter, support::kU64Max);
            const support::WriteStatus c = write_record(cw, kSample, s);
            support::OutputCountdown down(limit);
            LimitedJsonWriter dw(down, support::kU64Max);
            const support::WriteStatus d = write_record(dw, kSample, s);
            // The request's remaining output bytes.
            support::OutputBuffer out;
            LimitedJsonWriter ow(out, limit);
            const support::WriteStatus o = write_record(ow, kSample, s);
            support::NestedJsonCounter nested;
            LimitedJsonWriter nw(nested, limit);
            const support::WriteStatus e = write_record(nw, kSample, s);
            RecordBuffer roomy;
            LimitedJsonWriter rw(roomy, limit);
            const support::WriteStatus r = write_record(rw, kSample, s);

            EXPECT_EQ(b.ok(), fits);
            for (const support::WriteStatus* st : {&c, &d, &o, &e, &r}) EXPECT_EQ(st->ok(), fits);
            // The checks below concern a refused write. After a full one the statuses have nothing
            // to report.
            if (fits) continue;
            // The message tells which limit was hit. The record sinks and the countdown report
            // their own ceilings, while the three writers limited from outside give one shared
            // text whatever sink lies behind them.
            EXPECT_EQ(b.message(), "snapshot record byte limit");
            EXPECT_EQ(c.message(), "snapshot record byte limit");
            EXPECT_EQ(d.message(), "projection output limit");
            EXPECT_EQ(o.message(), "JSON output byte limit");
            EXPECT_EQ(e.message(), "JSON output byte limit");
            EXPECT_EQ(r.message(), "JSON output byte limit");
            // The same pieces were taken before the refusal.
            const std::uint64_t taken = buffer.bytes.size();
            // Less than the limit may have been taken, because a piece is accepted whole or not at
            // all. With 8 bytes taken under a limit of 10, a 5-byte piece would be refused and the
            // count would stay at 8.
            EXPECT_LE(taken, limit);
            // What was accepted must be a prefix of the full text, so no later, shorter piece may
            // slip in after the refused one.
            EXPECT_EQ(text.compare(0, taken, buffer.bytes), 0);
            EXPECT_EQ(counter.count, taken);
            EXPECT_EQ(limit - down.remaining, taken);
            EXPECT_EQ(out.bytes, buffer.bytes);
            EXPECT_EQ(nested.raw, taken);
            EXPECT_EQ(roomy.bytes, buffer.bytes);
            // A refused piece must not be charged to the writer: its remaining budget drops by the
            // accepted bytes alone.
            EXPECT_EQ(rw.remaining(), limit - taken);
        }
    }
}

}  // namespace
}  // namespace rz::core::codec
