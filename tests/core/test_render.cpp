// Rendering: the output tree and its writers, number styles (against Python's repr), timestamps,
// truncation, event JSON (every line read back by Python's json), Python reprs (read back by
// ast.literal_eval), event lines and compact lines, tool-call and turn text.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/model/entry_text.hpp"
#include "core/stats/millis.hpp"
#include "core/render/event_json.hpp"
#include "core/render/event_line.hpp"
#include "core/render/json_tree.hpp"
#include "core/model/python_repr.hpp"
#include "core/render/tool_text.hpp"
#include "core/support/json_writer.hpp"
#include "core/support/utf8.hpp"
#include "core/support/visible_text.hpp"
#include "core/toolcall/reader.hpp"
#include "core/value/helpers.hpp"
#include "test_render_fixture.hpp"
#include "test_render_oracle.hpp"

namespace {

using namespace rz::core;
using namespace rz::core::render;
using namespace rz::core::model;
using namespace rz::core::test;
using J = JsonTree;

// The number text of the value in the renderers' JSON or Python style.
std::string json_number_text(const value::Value& v, bool python) {
    std::string out;
    value::append_json_number(v, out, python ? value::NumberStyle::python : value::NumberStyle::json);
    return out;
}

support::Timestamp ts(const char* text) {
    auto r = support::parse_rfc3339_strict(text);
    EXPECT_TRUE(r.ok()) << text;
    return r.ok() ? *r : support::Timestamp{};
}

value::Value kept(std::string_view text) {
    value::ParseOptions options;
    options.keep_number_text = true;
    auto v = value::parse_json_text(text, options);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? std::move(*v) : value::Value();
}

// ---- primitives ----

TEST(RenderPrimitives, BlocksText) {
    // The text blocks are joined with one blank, and the tool use adds neither text nor blank. The
    // empty last text still counts as a part, which gives the trailing blank in the result.
    const std::vector<model::ContentBlock> blocks{model::TextBlock{"a"}, model::ToolUseBlock{}, model::TextBlock{"b"},
                                                  model::TextBlock{""}};
    EXPECT_EQ(model::blocks_text(blocks), "a b ");
    EXPECT_EQ(model::blocks_text(std::vector<model::ContentBlock>{model::ThinkingBlock{"t"}}), "");
}

TEST(RenderPrimitives, PythonStyleEqualsRepr) {
    for (const auto& c : oracle::kFloatRepr)
        EXPECT_EQ(write_json_number(std::bit_cast<double>(c.bits), true), c.repr) << c.repr;
}

TEST(RenderPrimitives, NumberStylesInTrees) {
    EXPECT_EQ(json_tree_to_string(J::f64(1e21)), "1e+21");
    EXPECT_EQ(json_tree_to_string(J::f64(std::nan(""))), "null");
    // Python pads the exponent to two digits; the JSON style does not, as -1e-7 in ParsedNumbers
    // shows.
    EXPECT_EQ(write_json_number(0.00001, true), "1e-05");
}

TEST(RenderPrimitives, ParsedNumbers) {
    // Integers keep their digits, even 30 of them, but -0 becomes 0. A number with a fraction or
    // exponent is rewritten from its value: 1.50 gives 1.5, 1E2 gives 100.0, and -0.0 keeps its
    // sign.
    EXPECT_EQ(parsed_json_string(kept("[123456789012345678901234567890,-0,-0.0,1.50,-12,1E2,-1e-7]")),
              "[123456789012345678901234567890,0,-0.0,1.5,-12,100.0,-1e-7]");
    EXPECT_EQ(value::normalize_integer_text("0012"), "0012");
    EXPECT_EQ(value::normalize_integer_text("-12"), "-12");
    EXPECT_EQ(value::normalize_integer_text("-"), "0");
    EXPECT_EQ(json_number_text(value::Value::from_u64(18446744073709551615ull), false), "18446744073709551615");
    EXPECT_EQ(json_number_text(value::Value::from_f64(0.1), true), "0.1");
    // A repeated key keeps the place of its first use and takes its last value, so a stays in
    // front with 3.
    EXPECT_EQ(parsed_json_string(json(R"({"a":1,"b":2,"a":3})")), R"({"a":3,"b":2})");
}

TEST(RenderPrimitives, TreesAndStrings) {
    // Unlike a parsed value, a tree built from pairs keeps a repeated key: both dup entries are
    // written, in order. number_text goes out without quotes. In strings, the tab and 0x01 are
    // escaped, while é, the slash and 0x7f stay as they are.
    const J tree = object_from_pairs({{"s", J::string("\t\x01\u00e9/\x7f")},
                                      {"n", J::null()},
                                      {"b", J::boolean(false)},
                                      {"i", J::i64(-3)},
                                      {"u", J::u64(18446744073709551615ull)},
                                      {"t", J::number_text("12345678901234567890123")},
                                      {"a", J::array({})},
                                      {"o", J::object({})},
                                      {"dup", J::i64(1)},
                                      {"dup", J::i64(2)}});
    EXPECT_EQ(json_tree_to_string(tree),
              "{\"s\":\"\\t\\u0001\u00e9/\x7f\",\"n\":null,\"b\":false,\"i\":-3,\"u\":18446744073709551615,"
              "\"t\":12345678901234567890123,\"a\":[],\"o\":{},\"dup\":1,\"dup\":2}");
    const J pretty = object_from_pairs({{"a", J::array({J::i64(1), J::i64(2)})}, {"b", J::object({})}});
    EXPECT_EQ(pretty_json_string(pretty), "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {}\n}");
    EXPECT_EQ(pretty_json_string(J::parsed(json(R"({"x":[],"y":{"z":1},"x":[true]})"))),
              "{\n  \"x\": [\n    true\n  ],\n  \"y\": {\n    \"z\": 1\n  }\n}");
    EXPECT_EQ(pretty_json_string(J::i64(5)), "5");
}

TEST(RenderPrimitives, Timestamps) {
    // Fractions are cut to six digits, not rounded: .123456789 becomes .123456, and .000000500
    // leaves no microseconds, so the fraction is dropped altogether. Z is written as +00:00 and
    // other offsets are kept.
    const std::pair<const char*, const char*> cases[] = {
        {"2024-03-01T23:30:00.123456789Z", "2024-03-01T23:30:00.123456+00:00"},
        {"2024-03-01T23:59:59.000000500Z", "2024-03-01T23:59:59+00:00"},
        {"2024-03-01T23:59:59.000000500-05:00", "2024-03-01T23:59:59-05:00"},
        {"2024-03-02T00:30:00.123456+01:00", "2024-03-02T00:30:00.123456+01:00"},
        {"2024-03-02T00:30:00.000001Z", "2024-03-02T00:30:00.000001+00:00"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(json_tree_to_string(J::timestamp(ts(in))), "\"" + std::string(out) + "\"");
    // The instant 23:59:59 UTC shown at -05:00.
    support::Timestamp shifted = ts("2024-03-01T23:59:59Z");
    // Changing only offset_seconds keeps the instant and moves the shown clock: 23:59:59 less five
    // hours is 18:59:59.
    shifted.offset_seconds = -5 * 3600;
    EXPECT_EQ(json_tree_to_string(J::timestamp(shifted)), "\"2024-03-01T18:59:59-05:00\"");
    support::Timestamp late = ts("2024-03-01T23:30:00Z");
    late.offset_seconds = 2 * 3600;
    EXPECT_EQ(date_time_text(late), "2024-03-02 01:30:00");
    EXPECT_EQ(clock_text(late), "01:30:00");
}

TEST(RenderPrimitives, TimestampMillis) {
    // Halves go to the even neighbour: 1.5 and 2.5 ms both give 2, and 0.5 gives 0. Half a
    // millisecond before the epoch also gives 0. 1000.999 ms is no tie and goes up to 1001.
    const std::pair<const char*, std::int64_t> cases[] = {
        {"1970-01-01T00:00:00.0015Z", 2}, {"1970-01-01T00:00:00.0025Z", 2},  {"1970-01-01T00:00:00.0005Z", 0},
        {"1969-12-31T23:59:59.9995Z", 0}, {"1970-01-01T00:00:01.000999Z", 1001},
    };
    for (const auto& [in, ms] : cases) EXPECT_EQ(stats::timestamp_millis(ts(in)), ms) << in;
    EXPECT_EQ(stats::timestamp_millis(ts("2024-03-01T00:30:00.123456789+01:00")),
              stats::timestamp_millis(ts("2024-02-29T23:30:00.123456Z")));
    // The quotient is above 2 to the power 53, where doubles hold only even integers, so a value
    // ending in 775.807 becomes one ending in 776, one more than the integer division gives.
    EXPECT_EQ(stats::micros_to_millis(std::numeric_limits<std::int64_t>::max()),
              std::numeric_limits<std::int64_t>::max() / 1000 + 1);  // the double rounds up
}

// ---- Python reprs ----

TEST(RenderRepr, StringsAndValues) {
    const std::pair<std::string, std::string> strs[] = {
        {"it's", "\"it's\""},
        {"it's \"q\"", "'it\\'s \"q\"'"},
        {"\t\x01\u00e9", "'\\t\\x01\u00e9'"},
        {"\u200b\U0001F600", "'\\u200b\U0001F600'"},
        {"\x7f\u0085\u00a0\u00ad\u2028\ufeff\\\r\n", "'\\x7f\\x85\\xa0\\xad\\u2028\\ufeff\\\\\\r\\n'"},
    };
    for (const auto& [in, out] : strs) {
        EXPECT_EQ(python_str_repr(in), out);
        EXPECT_EQ(python_repr(value::Value::string(in)), out);
    }
    EXPECT_EQ(python_repr(json(R"({"a":[1,2.5,null]})")), "{'a': [1, 2.5, None]}");
    EXPECT_EQ(python_repr(json(R"({"a":1,"a":2})")), "{'a': 1, 'a': 2}");
    EXPECT_EQ(python_repr(json("[true,false,[],{},1e-5]")), "[True, False, [], {}, 1e-05]");
    // Strings are shown without quotes, so the string 3 and the number 3 look alike.
    EXPECT_EQ(value_display_text(value::Value::string("hi")), "hi");
    EXPECT_EQ(value_display_text(json("3")), "3");
    EXPECT_EQ(value_display_text(value::Value::string("3")), "3");
    EXPECT_EQ(value_display_text(json("true")), "True");
}

TEST(RenderRepr, Truthiness) {
    // Follows Python's rule: empty strings and containers, zeros of either sign, null and false
    // are false. A blank, a list holding 0 and a tiny number such as 1e-300 are true.
    for (const char* falsy : {"\"\"", "[]", "{}", "0", "0.0", "-0", "null", "false"})
        EXPECT_FALSE(json_truthy(json(falsy))) << falsy;
    for (const char* truthy : {"\" \"", "[0]", "{\"a\":null}", "-1", "1e-300", "true"})
        EXPECT_TRUE(json_truthy(json(truthy))) << truthy;
}

TEST(RenderRepr, LiteralEvalReadsEveryReprBack) {
    std::mt19937_64 rng(7);
    std::string reprs, jsons;
    for (int i = 0; i < 300; ++i) {
        value::Value v = random_value(rng, 0);
        if (value::has_duplicate_keys(v)) continue;  // a dict literal keeps the last; the JSON side collapses
        // Each value adds one line to both texts, in the same order, because the script pairs them
        // by position.
        reprs += python_repr(v) + "\n";
        jsons += parsed_json_string(v) + "\n";
    }
    // The input is n reprs followed by n JSON lines. The final newline leaves one empty entry
    // after them, so 2n + 1 entries halve to n. Splitting on the newline alone matters, since
    // Python's splitlines would also break at characters such as U+2028.
    const auto out = run_python(
        "import ast, json, sys\n"
        "lines = sys.stdin.read().split('\\n')\n"
        "n = len(lines) // 2\n"
        "bad = [i for i in range(n) if ast.literal_eval(lines[i]) != json.loads(lines[n + i])]\n"
        "print(len(bad), n)\n",
        reprs + jsons);
    if (!out) GTEST_SKIP() << "no Python interpreter";
    EXPECT_EQ(out->substr(0, 2), "0 ") << *out;
}

// ---- event JSON ----

std::string rendered(const model::TranscriptEvent& e, std::uint64_t i = 0) {
    return json_tree_to_string(render_event_json(i, e));
}

TEST(RenderEventJson, KindsAndKeys) {
    EXPECT_EQ(rendered(event_of(R"({"type":"mode","sessionId":"s","mode":"plan"})"), 7),
              R"({"i":7,"kind":"mode","session_id":"s","channel":"mode","value":"plan"})");
    EXPECT_EQ(rendered(event_of(R"({"type":"permission-mode","sessionId":"s","permissionMode":"auto"})")),
              R"({"i":0,"kind":"mode","session_id":"s","channel":"permission-mode","value":"auto"})");

    // The result comes first in the entry, but the rendered blocks put the text ahead of it.
    const J mixed = render_event_json(1, event_of(user_blocks(result_block("t1", "out") + "," + text("hi"))));
    EXPECT_EQ(json_tree_to_string(*mixed.find("text")), "\"hi\"");
    const auto& blocks = mixed.find("blocks")->as_array();
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(json_tree_to_string(blocks[0]), R"({"type":"text","text":"hi"})");
    EXPECT_EQ(json_tree_to_string(blocks[1]),
              R"({"type":"tool_result","tool_use_id":"t1","content":"out","is_error":false,"is_async":false,)"
              R"("tool_use_result":null,"denial_kind":null})");

    // Content given as a plain string fills text and leaves blocks as an empty array, not null.
    const J plain = render_event_json(0, event_of(user("plain")));
    EXPECT_EQ(json_tree_to_string(*plain.find("text")), "\"plain\"");
    EXPECT_TRUE(plain.find("blocks")->as_array().empty());
    EXPECT_EQ(plain.find("image_paste_ids")->kind(), J::Kind::null);
    const J meta = *plain.find("meta");
    ASSERT_EQ(meta.as_object().size(), 14u);
    EXPECT_EQ(meta.find("tc_version")->kind(), J::Kind::null);
    EXPECT_EQ(json_tree_to_string(*meta.find("timestamp")), "\"2025-01-01T00:00:00+00:00\"");

    const J asst = render_event_json(2, event_of(assistant(text("a") + "," + use("t1", "Bash", R"({"command":"ls"})"))));
    EXPECT_EQ(asst.find("usage")->kind(), J::Kind::null);
    EXPECT_EQ(json_tree_to_string(asst.find("blocks")->as_array()[1]),
              R"({"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls"}})");

    const J usage = render_event_json(
        0, event_of(line("assistant", "2025-01-01T00:00:00Z",
                         R"(,"isApiErrorMessage":true,"apiErrorStatus":529,"message":{"model":"m","content":[],)"
                         R"("usage":{"input_tokens":1,"output_tokens":2,"cache_read_input_tokens":0,)"
                         R"("cache_creation_input_tokens":0}})")));
    EXPECT_EQ(json_tree_to_string(*usage.find("usage")),
              R"({"input_tokens":1,"output_tokens":2,"cache_read_input_tokens":0,"cache_creation_input_tokens":0,)"
              R"("cache_creation":null,"service_tier":null,"inference_geo":null,"server_tool_use":null})");
    EXPECT_EQ(json_tree_to_string(*usage.find("api_error")), R"({"error":null,"status":529,"details":null})");

    const J unknown = render_event_json(0, event_of(line("attachment", "2025-01-01T00:00:00Z",
                                                         R"(,"attachment":{"type":"brand_new","x":1})")));
    const J& detail = *unknown.find("detail");
    ASSERT_EQ(detail.as_object().size(), 1u);
    EXPECT_EQ(detail.as_object()[0].first, "raw");
}

TEST(RenderEventJson, EveryLineReadsBackWithPythonJson) {
    const auto events = events_of({
        user("hello \"there\"\n\t\u00e9\x01"),
        assistant(thinking_block("hm") + "," + text("a") + "," + use("t1", "Bash", R"({"command":"ls","n":1.50e2})")),
        user_blocks(result_block("t1", "x", true, R"(,"toolUseResult":{"stdout":"x"})")),
        line("system", "2025-01-01T00:00:01.5+02:00", R"(,"subtype":"compact_boundary","content":"c","compactMetadata":{"trigger":"auto","preTokens":5})"),
        line("system", "2025-01-01T00:00:01Z", R"(,"subtype":"stop_hook_summary","hookInfos":[{"command":"x"}],"hookErrors":["e"])"),
        line("system", "2025-01-01T00:00:01Z", R"(,"subtype":"turn_duration","durationMs":5)"),
        line("system", "2025-01-01T00:00:01Z", R"(,"subtype":"brand_new","x":[1,2])"),
        line("attachment", "2025-01-01T00:00:01Z", R"(,"attachment":{"type":"hook_success","hookName":"h","exitCode":0})"),
        line("attachment", "2025-01-01T00:00:01Z", R"(,"attachment":{"type":"queued_command","prompt":"p","commandMode":"prompt","origin":{"kind":"human"}})"),
        line("attachment", "2025-01-01T00:00:01Z", R"(,"attachment":{"type":"deferred_tools_delta","addedNames":["a","b"],"removedNames":[]})"),
        line("attachment", "2025-01-01T00:00:01Z", R"(,"attachment":{"type":"hook_blocking_error","blockingError":{"m":1}})"),
        R"({"type":"mode","sessionId":"s","mode":"plan"})",
        R"({"type":"custom-title","title":"t","big":123456789012345678901234567890})",
    });
    // Thirteen lines in, thirteen events out: a line that the reader dropped would otherwise go
    // unchecked.
    ASSERT_EQ(events.size(), 13u);
    std::string lines;
    for (std::size_t i = 0; i < events.size(); ++i) lines += rendered(events[i], i) + "\n";
    // Parsing alone is not enough here: Python writes each object again, without blanks and with
    // non-ASCII characters left alone, and the text must equal the line. That also fixes the
    // escapes, the number spelling and, since a dict holds one entry per key, the absence of
    // repeated keys.
    const auto out = run_python(
        "import json, sys\n"
        "for line in sys.stdin.read().splitlines():\n"
        "    d = json.loads(line)\n"
        "    assert json.dumps(d, separators=(',', ':'), ensure_ascii=False) == line, line\n"
        "print('ok')\n",
        lines);
    if (!out) GTEST_SKIP() << "no Python interpreter (or a line did not read back)";
    EXPECT_EQ(*out, "ok\n");
    EXPECT_NE(lines.find(R"("detail":{"added_count":2,"removed_count":0,"added_names":["a","b"],"removed_names":[],)"),
              std::string::npos);
    EXPECT_NE(lines.find(R"("timestamp":"2025-01-01T00:00:01.500000+02:00")"), std::string::npos);
}

// ---- event lines ----

TEST(RenderEventLine, Layout) {
    const ToolNameMap none;
    // The index is set right in five columns. This event has no time, so the eight columns of the
    // clock and the blank after it are left empty, and the text starts where it does in a timed
    // line.
    EXPECT_EQ(render_event_line(7, event_of(R"({"type":"mode","sessionId":"s","mode":"plan"})"), none, 0, false, true),
              "    7 mode           mode=plan");
    // The star marks a sidechain entry. The clock shows 10:11:12 in the entry's own offset, not
    // UTC. The text is trimmed before it is quoted, and the empty second text leaves no trace.
    const auto side = event_of(assistant(text(" hi ") + "," + text(""), "2025-01-01T10:11:12+02:00",
                                         R"(,"isSidechain":true)"));
    EXPECT_EQ(render_event_line(3, side, none, 0, false, false), "    3 asst* 10:11:12 [m] \"hi\"");
    const auto empty = event_of(user("", "2025-01-01T00:00:00Z", "") );
    EXPECT_EQ(render_event_line(12, empty, none, 0, false, false), "   12 user  00:00:00");
    // The sixth argument asks for the uuid at the end of the line. The mode event above is
    // rendered with it too, but has no uuid to add.
    const auto with_uuid = event_of(line("user", "2025-01-01T00:00:00Z", R"(,"message":{"role":"user","content":"x"})", "abc"));
    EXPECT_EQ(render_event_line(0, with_uuid, none, 0, false, true), "    0 user  00:00:00 x abc");
    const auto interrupted = event_of(user("", "2025-01-01T00:00:00Z", R"(,"interruptedMessageId":"m1")"));
    EXPECT_EQ(render_compact_line(interrupted, none, 0, false), "[int]");
}

TEST(RenderEventLine, CompactPieces) {
    const auto events = events_of({assistant(use("t1", "Bash", R"({"command":"ls  -la\nx"})") + "," +
                                             thinking_block("deep thought") + "," +
                                             R"({"type":"fallback","from":{"model":"a"},"to":{"model":"b"}})"),
                                   user_blocks(result_block("t1", "line1\nline2", true) + "," + result_block("zz", "y"))});
    // A result carries only the id of its call. The map gives it the tool's name, which is why zz,
    // used by no call, is shown as a question mark.
    const ToolNameMap names = tool_name_map(events);
    // The 11 counts the text as received, newline included, although the newline is then shown as
    // a blank.
    EXPECT_EQ(render_compact_line(events[1], names, 0, false), "<-Bash[err] (11ch) line1 line2 <-? (1ch) y");
    EXPECT_EQ(render_compact_line(events[0], names, 0, false), "[m] ls -la x th(12ch) fallback a->b");
    EXPECT_EQ(render_compact_line(events[0], names, 0, true), "[m] ls -la x th(12ch) deep thought fallback a->b");
    // The command is cut before its blanks are folded: of its nine characters four stay, ls and
    // two blanks, and five are counted as hidden; then the two blanks become one. The thinking
    // text is fitted to four columns with the mark included, and its full length stands in front.
    EXPECT_EQ(render_compact_line(events[0], names, 4, true), "[m] ls …(+5ch) th(12ch) dee… fallback a->b");
    // A tool use carried in a user entry's block list (the entry model allows it, though
    // the line reader keeps only texts and results there) names its result as well.
    std::vector<model::TranscriptEvent> in_user = events_of({user_blocks(result_block("u1", "r"))});
    // This refers to the block list inside in_user itself, so the insertion changes the event that
    // is rendered below. The names must be collected after it.
    auto& blocks = std::get<std::vector<model::ContentBlock>>(std::get<model::UserEntry>(in_user[0]).content);
    model::ToolUseBlock grep;
    grep.id = "u1";
    grep.name = "Grep";
    blocks.insert(blocks.begin(), grep);
    EXPECT_EQ(render_compact_line(in_user[0], tool_name_map(in_user), 0, false), "<-Grep (1ch) r");
    // The blanks are folded first, then nine characters and the mark make up the ten.
    EXPECT_EQ(fit_line_width("hello   wonderful world", 10), "hello won\u2026");
    // Width 0 means no limit, though white space is still folded.
    EXPECT_EQ(fit_line_width("hello   wonderful world", 0), "hello wonderful world");
    EXPECT_EQ(fit_line_width(" \u3000a\u2028b ", 0), "a b");
    EXPECT_EQ(fit_line_width("abc", 1), "\u2026");
}

TEST(RenderEventLine, VisibleFormCountsTheEscapes) {
    using support::ControlForm;
    // Each row gives the result with control characters left raw and with them made visible. An
    // escape such as \x1b takes four columns: the second text needs 2 + 4 + 5 = 11, so it is whole
    // at 11 and cut at 6, in the middle of the escape. A backslash already in the text is not
    // escaped again.
    const struct {
        std::string text;
        std::size_t width;
        std::string raw, visible;
    } cases[] = {
        {"hello   wonderful world", 10, "hello won\u2026", "hello won\u2026"},
        {"ab\x1b[2mcd", 0, "ab\x1b[2mcd", "ab\\x1b[2mcd"},
        {"ab\x1b[2mcd", 6, "ab\x1b[2\u2026", "ab\\x1\u2026"},
        {"ab\x1b[2mcd", 11, "ab\x1b[2mcd", "ab\\x1b[2mcd"},
        {"a\xc2\x9bz", 3, "a\xc2\x9bz", "a\\\u2026"},
        {"\x7f\x7f", 8, "\x7f\x7f", "\\x7f\\x7f"},
        {"\x7f\x7f", 7, "\x7f\x7f", "\\x7f\\x\u2026"},
        {"x\x9by \r z", 5, "x\x9by z", "x\\x9\u2026"},  // a carriage return is white space first
        {"\\x1b stays", 6, "\\x1b \u2026", "\\x1b \u2026"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fit_line_width(c.text, c.width), c.raw) << c.text;
        EXPECT_EQ(fit_line_width(c.text, c.width, ControlForm::raw), c.raw) << c.text;
        const std::string shown = fit_line_width(c.text, c.width, ControlForm::visible);
        EXPECT_EQ(shown, c.visible) << c.text;
        // Must hold even when the cut falls inside an escape.
        EXPECT_TRUE(support::is_visible_text(shown)) << c.text;
        if (c.width != 0) {
            EXPECT_LE(support::char_count(shown), c.width) << c.text;
        }
    }
    // Here the limit counts only the kept characters; the mark and the count come on top. The raw
    // text has four, so two are hidden. Its visible form has 4 + 3 = 7, so five are hidden at 2
    // and none at 7.
    EXPECT_EQ(truncate_with_count("\x1b[2J", 2), "\x1b[\u2026(+2ch)");
    EXPECT_EQ(truncate_with_count("\x1b[2J", 2, ControlForm::visible), "\\x\u2026(+5ch)");
    EXPECT_EQ(truncate_with_count("\x1b[2J", 7, ControlForm::visible), "\\x1b[2J");

    // Every text of a line is shown, and the cuts count the escapes; the raw line is as before.
    const auto events = events_of({assistant(text("\x1b]0;t\x07") + "," + use("t1", "Bash", R"({"command":"ls\u001b[2J"})")),
                                   user_blocks(result_block("t1", "\xc2\x9b" "31m")),
                                   R"({"type":"mode","sessionId":"s","mode":"p\u0007"})"});
    const ToolNameMap names = tool_name_map(events);
    EXPECT_EQ(render_compact_line(events[0], names, 8, false), "[m] \"\x1b]0;t\x07\" ls\x1b[2J");
    // Made visible, the text grows from 6 to 12 columns and is cut to seven and the mark. The
    // command grows to nine, so eight stay and one is counted.
    EXPECT_EQ(render_compact_line(events[0], names, 8, false, ControlForm::visible),
              "[m] \"\\x1b]0;\u2026\" ls\\x1b[2\u2026(+1ch)");
    EXPECT_EQ(render_compact_line(events[1], names, 4, false, ControlForm::visible), "<-Bash (4ch) \\u0\u2026");
    EXPECT_EQ(render_event_line(2, events[2], names, 0, false, false, ControlForm::visible),
              "    2 mode           mode=p\\x07");
}

TEST(RenderEventLine, AttachmentSummaries) {
    EXPECT_EQ(attachment_summary(model::DeferredToolsDelta{{"a", "b", "c"}, {"d"}, {}}), "+3 \u22121");
    EXPECT_EQ(attachment_summary(model::HookSuccess{{}, {}, {}, "cmd", "", "out", {}, {}, {}}), "out");
    EXPECT_EQ(attachment_summary(model::HookBlockingError{{}, {}, {}, json("{}")}), "");
    EXPECT_EQ(attachment_summary(model::HookBlockingError{{}, {}, {}, json(R"({"a":1})")}), R"({"a":1})");
    EXPECT_EQ(attachment_summary(model::HookAdditionalContext{{}, {}, {}, {"a", "b"}}), "a b");
    EXPECT_EQ(attachment_summary(model::OtherAttachment{json(R"({"type":"x"})")}), R"({"type":"x"})");
}

TEST(RenderEventLine, HomePaths) {
    const char* saved = std::getenv("HOME");
    // The copy is needed because setenv may invalidate the pointer that getenv returned.
    const std::string keep = saved ? saved : "";
    ::setenv("HOME", "/home/u", 1);
    // The home path is replaced only when a slash follows, which leaves /home/u itself and the
    // longer name /home/user2 as they are.
    EXPECT_EQ(shorten_home_path("/home/u/src/a"), "~/src/a");
    EXPECT_EQ(shorten_home_path("/home/u"), "/home/u");
    EXPECT_EQ(shorten_home_path("/home/user2/x"), "/home/user2/x");
    // HOME belongs to the whole process, so later tests must find it as it was, unset included.
    // The checks above are non-fatal, which lets control reach this point.
    if (saved) ::setenv("HOME", keep.c_str(), 1);
    else ::unsetenv("HOME");
}

// ---- tool-call and turn text ----

std::string turn_text(const std::vector<model::TranscriptEvent>& events, Budgets b, bool results,
                      std::string_view prompt = "") {
    std::vector<toolcall::ToolCall> calls;
    for (const auto& e : events)
        if (const auto* a = std::get_if<model::AssistantEntry>(&e))
            for (const auto& blk : a->blocks)
                if (const auto* u = std::get_if<model::ToolUseBlock>(&blk))
                    calls.push_back(toolcall::parse_tool_call(u->name, u->input));
    // The pointers are taken only once calls is full, since growth would move its elements. calls
    // must also outlive the rendering.
    std::vector<const toolcall::ToolCall*> refs;
    for (const auto& c : calls) refs.push_back(&c);
    return render_turn_text(prompt, std::span<const model::TranscriptEvent>(events), refs, b, results);
}

TEST(RenderTurnText, LinesAndResults) {
    EXPECT_EQ(prefix_lines("> ", "a\nb\n"), (std::vector<std::string>{"> a", "> b"}));
    EXPECT_EQ(prefix_lines("> ", "\n"), (std::vector<std::string>{"> "}));
    // Empty text still gives one line, with the blank of the prefix trimmed, while a lone newline
    // keeps it.
    EXPECT_EQ(prefix_lines("> ", ""), (std::vector<std::string>{">"}));
    // The breaks are those of Python's splitlines, with \r\n as one. The empty last entry is the
    // line between \x1c and \x1d. The literal is split so that the d is not read into \x0b.
    EXPECT_EQ(prefix_lines("", "a\r\nb\rc\x0b" "d\u2028e\x1c\x1d"), (std::vector<std::string>{"a", "b", "c", "d", "e", ""}));
    EXPECT_EQ(diff_lines("", "x", 10), (std::vector<std::string>{"-", "+ x"}));

    // The first number bounds result text and the second the text inside a call, as the cut cases
    // below show.
    const Budgets wide{100, 100};
    const auto one = events_of({assistant(use("t1", "Bash", R"({"command":"make"})")),
                                user_blocks(result_block("t1", "built\n"))});
    EXPECT_EQ(turn_text(one, wide, true, "go"), "user: go\nmake\nresult: Bash\n> built");
    EXPECT_EQ(turn_text(one, wide, false), "make");

    const auto two = events_of({assistant(use("a", "Bash", R"({"command":"x"})") + "," +
                                          use("b", "Bash", R"({"command":"y"})")),
                                user_blocks(result_block("a", "1") + "," + result_block("b", " ", true))});
    // The numbers pair each result with its call; the single call above and the run without
    // results below have none. The failed result has only a blank as text, so just its head line
    // is written.
    EXPECT_EQ(turn_text(two, wide, true), "call 1/2: x\ncall 2/2: y\nresult 1/2: Bash\n> 1\nfailed 2/2: Bash");
    EXPECT_EQ(turn_text(two, wide, false), "x\ny");

    const auto cut = events_of({assistant(use("t1", "Bash", R"({"command":"hello world"})")),
                                user_blocks(result_block("t1", "hello world"))});
    EXPECT_EQ(turn_text(cut, Budgets{5, 100}, true), "hello world\nresult: Bash\n> hello\u2026(+6ch)");
}

TEST(RenderTurnText, CallsAnswersAndNotifications) {
    const Budgets wide{100, 100};
    const auto edit = toolcall::parse_tool_call("Edit", json(R"({"file_path":"a.py","old_string":"","new_string":"n\nm"})"));
    EXPECT_EQ(render_tool_call_text(edit, wide), "Edit a.py\n-\n+ n\n+ m");
    const auto multi = toolcall::parse_tool_call(
        "MultiEdit", json(R"({"file_path":"b","edits":[{"old_string":"o","new_string":"n"},{"old_string":"p","new_string":"q"}]})"));
    EXPECT_EQ(render_tool_call_text(multi, wide), "MultiEdit b\nedit 1/2\n- o\n+ n\nedit 2/2\n- p\n+ q");
    const auto write = toolcall::parse_tool_call("Write", json(R"({"file_path":"w","content":"abcdef"})"));
    EXPECT_EQ(render_tool_call_text(write, Budgets{100, 3}), "Write w\nabc\u2026(+3ch)");
    const auto read = toolcall::parse_tool_call("Read", json(R"({"file_path":"r","limit":5})"));
    // This call has no layout of its own and is written as its name and JSON input.
    EXPECT_EQ(render_tool_call_text(read, wide), R"(Read({"file_path":"r","limit":5}))");

    const std::string ask_input =
        R"({"questions":[{"question":"Q?","options":[{"label":"A","description":"first","preview":"pv"}]}]})";
    const auto asked = events_of(
        {assistant(use("q1", "AskUserQuestion", ask_input)),
         user_blocks(result_block("q1", "answered"), "2025-01-01T00:00:00Z",
                     R"(,"toolUseResult":{"questions":[{"question":"Q?","options":[{"label":"A","description":"first","preview":"pv"}]}],"answers":{"Q?":"A"}})"),
         line("attachment", "2025-01-01T00:00:00Z",
              R"(,"attachment":{"type":"queued_command","prompt":"note","commandMode":"task-notification"})"),
         line("attachment", "2025-01-01T00:00:00Z",
              R"(,"attachment":{"type":"queued_command","prompt":"hey","commandMode":"prompt","origin":{"kind":"human"}})"),
         line("attachment", "2025-01-01T00:00:00Z",
              R"(,"attachment":{"type":"queued_command","prompt":"no","commandMode":"prompt","origin":{"kind":"bot"}})")});
    const std::string text = turn_text(asked, wide, false);
    EXPECT_NE(text.find("user answered: Q? -> A\n  option: first\n  preview: pv"), std::string::npos) << text;
    // The two queued commands follow each other directly, in event order; the command mode makes
    // one a notification and the other a user line.
    EXPECT_NE(text.find("notification: note\nuser: hey"), std::string::npos) << text;
    EXPECT_EQ(text.find("no"), text.find("notification"));

    // Without structured answers, the plain text of the result is used.
    const auto bare = events_of({assistant(use("q1", "AskUserQuestion", ask_input)),
                                 user_blocks(result_block("q1", "just text"))});
    // The call line is cut off at an offset found in text, the turn before. This works because
    // both turns open with the same call line, made from ask_input, and they must keep sharing it.
    EXPECT_EQ(turn_text(bare, wide, false).substr(text.find('\n') + 1), "user answered: just text");
}

}  // namespace
