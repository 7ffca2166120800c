// Rendering pieces: character-counted cuts, number texts in both styles (Python's repr as
// the oracle), Python literals of parsed values, and tool-call and turn text.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/activity/turns.hpp"
#include "core/model/numbers.hpp"
#include "core/model/python_repr.hpp"
#include "core/render/text.hpp"
#include "core/render/tool_text.hpp"
#include "core/support/json_writer.hpp"
#include "core/toolcall/reader.hpp"
#include "tests/core/json_fixture.hpp"
#include "tests/core/oracle_fixture.hpp"
#include "tests/core/transcript_fixture.hpp"

namespace rz::core::render {
namespace {

using namespace model;
using support::char_count;

using test::json;

// The number text of the value in the renderers' JSON or Python style.
std::string json_number_text(const value::Value& v, bool python) {
    std::string out;
    value::append_json_number(v, out, python ? value::NumberStyle::python : value::NumberStyle::json);
    return out;
}

TEST(RenderText, TruncationCountsCharacters) {
    EXPECT_EQ(truncate_with_count("abcdef", 4), "abcd\xE2\x80\xA6(+2ch)");
    EXPECT_EQ(truncate_with_count("abcdef", 0), "\xE2\x80\xA6(+6ch)");
    EXPECT_EQ(truncate_with_count("abcd", 4), "abcd");
    // The text has 11 characters in 13 bytes. Five characters are kept and six reported as cut;
    // counting bytes would report seven.
    EXPECT_EQ(truncate_with_count("h\xC3\xA9llo w\xC3\xB6rld", 5), "h\xC3\xA9llo\xE2\x80\xA6(+6ch)");
    EXPECT_EQ(truncate_chars("h\xC3\xA9llo", 2), "h\xC3\xA9");
    EXPECT_EQ(truncate_chars("ab", 10), "ab");
    EXPECT_EQ(truncate_chars("\xF0\x9F\x98\x80x", 1), "\xF0\x9F\x98\x80");
    EXPECT_EQ(truncate_chars("\xC3\xA9\xC3\xA9", 1), "\xC3\xA9");
    EXPECT_EQ(truncate_chars("abc", 0), "");
}

TEST(RenderText, CharCountAtEveryAlignment) {
    // Characters of one to four bytes at every offset of the eight-byte steps, against a
    // count by code points; stray continuation bytes are not characters.
    const std::string pieces[] = {"a", "\xC3\xA9", "\xE2\x80\xA6", "\xF0\x9F\x98\x80"};
    std::string text;
    std::size_t chars = 0;
    for (std::size_t n = 0; n < 64; ++n) {
        // Checked before each append, so the empty text is covered too. The pieces come as 1, 4, 3
        // and 2 bytes, ten a round, so within four rounds characters have started at every
        // remainder of eight.
        EXPECT_EQ(char_count(text), chars) << n;
        text += pieces[(n * 7) % 4];
        ++chars;
    }
    // The four characters are a, b, 0x7F and 0xC0; bytes 0x80 to 0xBF start none. The literal is
    // split because `a` and `b` are hex digits and would extend the `\x80` escape.
    EXPECT_EQ(char_count("\x80\x80" "ab\xBF\x7F\xC0\x80\x80"), 4u);
    EXPECT_EQ(char_count(""), 0u);
}

TEST(RenderNumbers, JsonStyleAndIntegerLexemes) {
    // In these cases fixed notation runs from 0.00001 to 1e15 and keeps `.0` on whole values.
    // Negative exponents have no leading zero: 1e-6, where Python writes 1e-06. JSON has no
    // infinity or NaN, hence `null`.
    const struct {
        double d;
        const char* text;
    } cases[] = {{1e21, "1e+21"}, {0.000001, "1e-6"}, {0.00001, "0.00001"}, {100.0, "100.0"},
                 {-0.0, "-0.0"}, {1e15, "1000000000000000.0"}, {1.5e-7, "1.5e-7"}, {1e16, "1e+16"},
                 {0.00123, "0.00123"}, {std::numeric_limits<double>::infinity(), "null"}};
    for (const auto& c : cases) EXPECT_EQ(write_json_number(c.d, false), c.text) << c.d;
    EXPECT_EQ(write_json_number(std::nan(""), false), "null");
    EXPECT_EQ(value::normalize_integer_text("-0"), "0");
    EXPECT_EQ(value::normalize_integer_text("-000"), "0");
    EXPECT_EQ(value::normalize_integer_text("-12"), "-12");
    EXPECT_EQ(value::normalize_integer_text("0012"), "0012");
    // With the source text kept, a 30-digit integer survives that a double would round. Integers
    // are still normalised, so -0 gives 0, and the fraction 1.50 is written as 1.5.
    auto kept = value::parse_json_text("[123456789012345678901234567890, -0, 1.50]", {.keep_number_text = true});
    ASSERT_TRUE(kept);
    EXPECT_EQ(json_number_text(kept->as_array()[0], false), "123456789012345678901234567890");
    EXPECT_EQ(json_number_text(kept->as_array()[1], false), "0");
    EXPECT_EQ(json_number_text(kept->as_array()[2], false), "1.5");
}

TEST(RenderNumbers, PythonStyleMatchesRepr) {
    const double values[] = {0.0001, 0.00001, 1e16, 1e15, -0.0, 0.1, 2.5, 1e-5, 123456789.125, 1.7976931348623157e308,
                             5e-324, 1e22, 0.3, 12345678901234567.0, -1.5e-10};
    std::string script = "import struct\nfor h in [";
    std::string want;
    for (double d : values) {
        std::uint64_t bits;
        // Each double travels as the decimal integer of its bit pattern, which Python turns back
        // into the same eight bytes, so no decimal parsing can disturb the value under test.
        std::memcpy(&bits, &d, sizeof bits);
        script += "'" + std::to_string(bits) + "',";
        want += write_json_number(d, true) + "\n";
    }
    script += "]:\n    print(repr(struct.unpack('<d', int(h).to_bytes(8, 'little'))[0]))";
    auto py = test::run_python(script);
    if (!py) GTEST_SKIP() << "python3 not available";
    EXPECT_EQ(want, *py);
    EXPECT_EQ(write_json_number(-std::numeric_limits<double>::infinity(), true), "-inf");
    EXPECT_EQ(write_json_number(std::nan(""), true), "nan");
}

TEST(RenderPythonRepr, LiteralsAndDisplayText) {
    EXPECT_EQ(python_str_repr("it's"), "\"it's\"");
    EXPECT_EQ(python_str_repr("it's \"x\""), "'it\\'s \"x\"'");
    EXPECT_EQ(python_str_repr("\t\x01\xC3\xA9"), "'\\t\\x01\xC3\xA9'");
    EXPECT_EQ(python_str_repr("\xE2\x80\x8B"), "'\\u200b'");
    EXPECT_EQ(python_str_repr("\xF0\x9F\x98\x80"), "'\xF0\x9F\x98\x80'");
    // U+00A0 is two bytes in the input but is escaped as one code point, `\xa0`; the zero width
    // space above needs the four-digit form.
    EXPECT_EQ(python_str_repr("a\\b\n\x7f\xC2\xA0"), "'a\\\\b\\n\\x7f\\xa0'");
    EXPECT_EQ(python_repr(json(R"({"a": [1, 2.5, null]})")), "{'a': [1, 2.5, None]}");
    // A repeated key keeps its first place and takes its last value, as in a Python dict.
    EXPECT_EQ(python_repr(json(R"({"a": 1, "a": true, "b": {}})")), "{'a': 1, 'a': True, 'b': {}}");
    EXPECT_EQ(python_repr(json("[]")), "[]");
    EXPECT_EQ(value_display_text(json(R"("hi")")), "hi");
    EXPECT_EQ(value_display_text(json("3")), "3");
    EXPECT_EQ(value_display_text(json(R"("3")")), "3");
    EXPECT_EQ(value_display_text(json("true")), "True");
    // Truth follows Python: empty containers, the empty string and zeros of either sign are false,
    // whereas a string of one space or a list holding 0 is true.
    for (const char* falsy : {R"("")", "[]", "{}", "0", "0.0", "-0.0", "null", "false"})
        EXPECT_FALSE(json_truthy(json(falsy))) << falsy;
    for (const char* truthy : {R"(" ")", "[0]", R"({"a":null})", "-1"}) EXPECT_TRUE(json_truthy(json(truthy))) << truthy;
}

// Python's repr of strings over the characters the fixed escape list covers (and their
// neighbours that print as themselves), one character a string and a few mixed quotes.
TEST(RenderPythonRepr, StringsMatchRepr) {
    std::vector<char32_t> chars;
    for (char32_t c = 1; c < 0x100; ++c) chars.push_back(c);
    for (char32_t c = 0x2000; c < 0x2070; ++c) chars.push_back(c);
    for (char32_t c : {0x1680, 0x167F, 0x3000, 0x3001, 0xFEFF, 0x1F600, 0x10348}) chars.push_back(c);
    std::string script = "import sys\nfor c in [";
    std::string want;
    for (char32_t c : chars) {
        script += std::to_string(static_cast<std::uint32_t>(c)) + ",";
        char buf[4];
        // `encode_utf8` fills `buf` and returns the byte count; both arguments are evaluated
        // before the string copies the bytes. Four bytes hold the longest UTF-8 sequence.
        want += python_str_repr(std::string(buf, support::encode_utf8(c, buf))) + "\n";
    }
    // These strings must match the Python list below in content and order, since the two outputs
    // are compared as one text. Backslashes there are escaped once for C++ and once more for
    // Python.
    const char* mixed[] = {"it's", "say \"hi\"", "both ' and \"", "back\\slash", ""};
    script += "]:\n    sys.stdout.buffer.write((repr(chr(c)) + '\\n').encode())\n";
    script += "for s in [\"it's\", 'say \"hi\"', 'both \\' and \"', 'back\\\\slash', '']:\n";
    script += "    sys.stdout.buffer.write((repr(s) + '\\n').encode())";
    for (const char* m : mixed) want += python_str_repr(m) + "\n";
    auto py = test::run_python(script);
    if (!py) GTEST_SKIP() << "python3 not available";
    EXPECT_EQ(want, *py);
}

TEST(RenderToolText, LineHelpers) {
    EXPECT_EQ(prefix_lines("> ", "a\nb\n"), (std::vector<std::string>{"> a", "> b"}));
    EXPECT_EQ(prefix_lines("> ", "\n"), (std::vector<std::string>{"> "}));
    // Text without any line gives the prefix with its trailing space removed, unlike the one empty
    // line above, which keeps it.
    EXPECT_EQ(prefix_lines("> ", ""), (std::vector<std::string>{">"}));
    // CR LF counts as one break; a lone CR and U+2028 count too. The literal is split because `d`
    // would extend the `\xA8` escape.
    EXPECT_EQ(prefix_lines("- ", "a\r\nb\rc\xE2\x80\xA8" "d"), (std::vector<std::string>{"- a", "- b", "- c", "- d"}));
    EXPECT_EQ(prefix_lines("- ", "a\n\nb"), (std::vector<std::string>{"- a", "- ", "- b"}));
    EXPECT_EQ(diff_lines("", "x", 10), (std::vector<std::string>{"-", "+ x"}));
    EXPECT_EQ(tool_result_lines("result: Bash", "  \n ", 10), (std::vector<std::string>{"result: Bash"}));
}

TEST(RenderToolText, CallTexts) {
    // The first number limits tool results and the second call text: {100, 5} below cuts a
    // command, while {5, 100} in the turn tests cuts a result.
    const Budgets budgets{100, 100};
    auto text_of = [&](const char* name, const char* input) {
        return render_tool_call_text(toolcall::parse_tool_call(name, json(input)), budgets);
    };
    EXPECT_EQ(text_of("Bash", R"({"command":"ls -la"})"), "ls -la");
    EXPECT_EQ(text_of("Edit", R"({"file_path":"a.py","old_string":"x","new_string":"y\nz"})"),
              "Edit a.py\n- x\n+ y\n+ z");
    EXPECT_EQ(text_of("MultiEdit", R"({"file_path":"a.py","edits":[{"old_string":"a","new_string":"b"},{"old_string":"c","new_string":"d"}]})"),
              "MultiEdit a.py\nedit 1/2\n- a\n+ b\nedit 2/2\n- c\n+ d");
    EXPECT_EQ(text_of("Write", R"({"file_path":"a.py","content":"hello"})"), "Write a.py\nhello");
    // Read is shown as its name and compact JSON input, where the repeated `limit` has collapsed
    // to its last value.
    EXPECT_EQ(text_of("Read", R"({"file_path":"a.py","limit":5,"limit":6})"), "Read({\"file_path\":\"a.py\",\"limit\":6})");
    EXPECT_EQ(render_tool_call_text(toolcall::parse_tool_call("Bash", json(R"({"command":"hello world"})")), {100, 5}),
              "hello\xE2\x80\xA6(+6ch)");
}

std::string turn_text(const std::vector<std::string>& lines, const Budgets& budgets, bool results) {
    const parse::ParsedTranscript t = test::parsed(lines);
    const activity::ActivityLift lift = activity::lift_turns(t.events, "");
    EXPECT_EQ(lift.turns.size(), 1u);
    std::vector<const toolcall::ToolCall*> calls;
    // The pointers refer into `lift`, which therefore has to outlive the rendering, and follow the
    // order of the turn's tool uses.
    for (const auto& use : lift.turns[0].tool_uses) calls.push_back(&use.call);
    return render_turn_text(lift.turns[0].prompt, lift.turns[0].events, calls, budgets, results);
}

TEST(RenderToolText, TurnTexts) {
    using namespace test;
    const std::string prompt = user("go");
    // The first text block is blank and yields no `assistant:` line.
    const std::string one = assistant(text("  ") + "," + text("ok") + "," + use("t1", "Bash", R"({"command":"hello world"})"));
    const std::string res = user_blocks(result("t1", "hello world"));
    EXPECT_EQ(turn_text({prompt, one, res}, {100, 100}, true),
              "user: go\nassistant: ok\nhello world\nresult: Bash\n> hello world");
    EXPECT_EQ(turn_text({prompt, one, res}, {5, 100}, true),
              "user: go\nassistant: ok\nhello world\nresult: Bash\n> hello\xE2\x80\xA6(+6ch)");
    EXPECT_EQ(turn_text({prompt, one, res}, {100, 100}, false), "user: go\nassistant: ok\nhello world");

    const std::string two = assistant(use("a", "Bash", R"({"command":"x"})") + "," + use("b", "Bash", R"({"command":"y"})"));
    const std::string answers = user_blocks(result("a", "1") + "," + result("b", "2", true));
    // With several calls, numbers tie each result to its call, and the error flag turns `result`
    // into `failed`. Without results, as below, the calls go unnumbered.
    EXPECT_EQ(turn_text({prompt, two, answers}, {100, 100}, true),
              "user: go\ncall 1/2: x\ncall 2/2: y\nresult 1/2: Bash\n> 1\nfailed 2/2: Bash\n> 2");
    EXPECT_EQ(turn_text({prompt, two, answers}, {100, 100}, false), "user: go\nx\ny");

    // An answer renders without the results flag; with a payload it names the option.
    const std::string ask = assistant(use("q", "AskUserQuestion", R"({"questions":[]})"));
    EXPECT_EQ(turn_text({prompt, ask, user_blocks(result("q", "picked A"))}, {100, 100}, false),
              "user: go\nAskUserQuestion({\"questions\":[]})\nuser answered: picked A");
    const std::string payload =
        R"({"questions":[{"question":"Which?","options":[{"label":"A","description":"first","preview":"pa"}]}],)"
        R"("answers":{"Which?":"A"},"annotations":{"Which?":{"notes":"n1"}}})";
    // `envelope` leaves the event object open; the closing `]}}` ends the content list, the
    // message and the event.
    const std::string answered = envelope("user", sec(1), ",\"toolUseResult\":" + payload) +
                                 R"(,"message":{"role":"user","content":[)" + result("q", "picked A") + "]}}";
    // Answer A picks the option labelled A, whose description and preview are shown, followed by
    // the notes filed under the question. The plain result text `picked A` gives way to them.
    EXPECT_EQ(turn_text({prompt, ask, answered}, {100, 100}, false),
              "user: go\nAskUserQuestion({\"questions\":[]})\nuser answered: Which? -> A\n  option: first\n"
              "  preview: pa\n  notes: n1");

    // Queued prompts by origin.
    auto queued = [](const std::string& extra) {
        // `extra` lands inside the attachment, after the prompt, so it must begin with a comma;
        // the two braces close the attachment and the event.
        return envelope("attachment", sec(2), "") + R"(,"attachment":{"type":"queued_command","prompt":"p")" + extra + "}}";
    };
    EXPECT_EQ(turn_text({prompt, queued(R"(,"commandMode":"prompt","origin":{"kind":"human"})")}, {100, 100}, false),
              "user: go\nuser: p");
    // No origin is given here; the command mode alone makes it a notification.
    EXPECT_EQ(turn_text({prompt, queued(R"(,"commandMode":"task-notification")")}, {100, 100}, false),
              "user: go\nnotification: p");
    // A prompt of origin `robot` leaves no line in the turn, even with the command mode `prompt`.
    EXPECT_EQ(turn_text({prompt, queued(R"(,"commandMode":"prompt","origin":{"kind":"robot"})")}, {100, 100}, false), "user: go");
}

}  // namespace
}  // namespace rz::core::render
