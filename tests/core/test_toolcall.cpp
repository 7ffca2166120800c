// Tests of the tool-call layer: registry, name matching, patch envelopes, input rules,
// typed tool-call and tool-result readers, lowering and turn tool matching.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/toolcall/input.hpp"
#include "core/toolcall/lowering.hpp"
#include "core/toolcall/names.hpp"
#include "core/toolcall/patch.hpp"
#include "core/toolcall/payload.hpp"
#include "core/toolcall/reader.hpp"
#include "core/toolcall/registry.hpp"
#include "core/toolcall/result.hpp"
#include "core/toolcall/turn_match.hpp"
#include "core/toolcall/types.hpp"
#include "core/value/value.hpp"

namespace rz::core::toolcall {
namespace {

using value::Value;

// Throws on bad JSON, so a mistyped literal stops its test and names the text. Repeated object
// keys have to survive this parse, because the registry tests expect a duplicate-field error for
// them.
Value J(std::string_view text) {
    auto v = value::parse_json_text(text);
    if (!v) throw std::runtime_error("test JSON does not parse: " + std::string(text));
    return std::move(*v);
}

// Compares values by their text, so a failed check prints readable JSON and the order of object
// keys counts.
std::string compact(const Value& v) {
    std::string out;
    value::append_compact_json(v, out);
    return out;
}

std::string compact(const OptValue& v) { return v ? compact(*v) : "<none>"; }

// Throws when the document is refused, so a test never goes on with an error in place of a handle.
// It does not install the registry; that takes with_scoped_tool_registry or passing it explicitly.
ToolRegistryHandle registry_of(std::string_view document) {
    auto r = load_tool_registry(J(document));
    if (!r.ok()) throw std::runtime_error(r.error().message);
    return r.value();
}

// Shared fixture: a tool that counts as Edit and whose input keys are file, body and remove
// instead of the usual names. Both the name tests and the span-edit tests lean on it.
constexpr std::string_view kDocsWrite =
    R"([{"name":"docs_write","behaves_like":"Edit","span_edit":{"path":"file","content":"body","delete":"remove"}}])";

// ---- variant names ----

TEST(ToolCallVariant, IndexOfNames) {
    // Fixed positions, because the numbers are also the alternatives of the ToolCall variant.
    // Inserting a name in the middle would shift later indices, and moving Other away from 19
    // would break the reader tests too.
    const std::vector<std::pair<std::string_view, std::size_t>> known = {
        {"Bash", 0}, {"Other", 19}, {"SpanEdit", 18}, {"NotebookEdit", 5}, {"ExitPlanMode", 13}, {"ApplyPatch", 15}};
    for (auto [name, index] : known) {
        auto r = tool_call_variant_index(name);
        ASSERT_TRUE(r.ok()) << name;
        EXPECT_EQ(r.value(), index) << name;
    }
    // Walks the whole table to show that the lookup inverts it, so a duplicated or unreachable
    // name would be caught.
    for (std::size_t i = 0; i < kToolCallVariantNames.size(); ++i) {
        auto r = tool_call_variant_index(kToolCallVariantNames[i]);
        ASSERT_TRUE(r.ok()) << kToolCallVariantNames[i];
        EXPECT_EQ(r.value(), i);
    }
    const std::string list =
        "one of `Bash`, `Edit`, `MultiEdit`, `Write`, `Read`, `NotebookEdit`, `Grep`, `Glob`, `Task`, "
        "`Workflow`, `Skill`, `TaskCreate`, `TaskUpdate`, `ExitPlanMode`, `CodeMode`, `ApplyPatch`, "
        "`UpdatePlan`, `WriteStdin`, `SpanEdit`, `Other`";
    // Near misses: matching is exact in case, spacing and length. Agent is a tool name but not a
    // variant name; calls to it are read under Task.
    for (std::string_view name : {"bash", "Bash ", "", "Agent", "Bosh", "TaskCreat", "ExitPlanModes"}) {
        auto r = tool_call_variant_index(name);
        ASSERT_FALSE(r.ok()) << name;
        EXPECT_EQ(r.error().message, "unknown variant `" + std::string(name) + "`, expected " + list);
    }
}

// ---- input rules ----

TEST(ToolInput, PythonTypeNamesAndTruth) {
    // Follows Python's rules for type names and truth. The string "0" is true because it is not
    // empty, -0.0 is false, and an object holding just a null is true because it has an entry.
    // 18446744073709551615 does not fit a signed 64-bit integer but is still an int here.
    const std::vector<std::tuple<std::string_view, std::string_view, bool>> cases = {
        {"null", "NoneType", false}, {"true", "bool", true},  {"false", "bool", false}, {"10", "int", true},
        {"0", "int", false},         {"1e5", "float", true},   {"1.0", "float", true},   {"-0.0", "float", false},
        {"0.0", "float", false},     {"\"\"", "str", false},   {"\"0\"", "str", true},   {"[]", "list", false},
        {"[0]", "list", true},       {"{}", "dict", false},    {"{\"a\":null}", "dict", true},
        {"18446744073709551615", "int", true}};
    for (auto [text, type, truthy] : cases) {
        Value v = J(text);
        EXPECT_EQ(python_type_name(v), type) << text;
        EXPECT_EQ(input_value_truthy(v), truthy) << text;
    }
}

TEST(ToolInput, AccessorsOnNullAbsentAndNonObjects) {
    // k is present but null, which the accessors treat in different ways, so one object covers the
    // null, wrong-type and good cases.
    Value in = J(R"({"k":null,"s":"x","n":5})");
    EXPECT_FALSE(optional_field(in, "k"));
    EXPECT_FALSE(has_field(in, "k"));
    // A present null stays null, while a missing key turns into false. Readers use this for fields
    // whose default is false, so an explicit null still reaches the caller as null.
    EXPECT_TRUE(field_or_false(in, "k").is_null());
    EXPECT_EQ(compact(field_or_false(in, "absent")), "false");
    // A null in a required field counts as missing, so the error is MissingKey and not NotAString
    // with NoneType. A wrong type such as 5 names the type found.
    EXPECT_EQ(required_str_field(in, "k").error(), ToolInputError{MissingKey{"k"}});
    EXPECT_EQ(required_str_field(in, "n").error(), (ToolInputError{NotAString{"n", "int"}}));
    EXPECT_EQ(required_str_field(in, "s").value(), "x");
    // The second key is tried when the first is null, not just when it is absent. That lets an
    // older spelling of a field fill in for an empty newer one.
    EXPECT_EQ(compact(optional_field_either(in, "k", "s")), "\"x\"");
    // A value that is not an object behaves as one without fields. The accessors do not report the
    // wrong shape, so a reader has to check for a mapping itself if it wants the mapping error.
    for (std::string_view text : {"\"str\"", "[1]", "null"}) {
        Value v = J(text);
        EXPECT_FALSE(optional_field(v, "s")) << text;
        EXPECT_EQ(required_str_field(v, "s").error(), ToolInputError{MissingKey{"s"}}) << text;
    }
}

TEST(ToolInput, OptionalIntRule) {
    // The whole signed 64-bit range is accepted and nothing is converted: 5.0 is refused although
    // it is whole, and true is not taken as 1. One past the maximum is still called int in the
    // message, so that text reads "must be an int, got int".
    const std::vector<std::pair<std::string_view, std::string>> cases = {
        {R"({"v":5})", "5"},
        {R"({"v":null})", "none"},
        {R"({})", "none"},
        {R"({"v":-9223372036854775808})", "-9223372036854775808"},
        {R"({"v":5.0})", "v must be an int, got float"},
        {R"({"v":9223372036854775808})", "v must be an int, got int"},
        {R"({"v":"10"})", "v must be an int, got str"},
        {R"({"v":true})", "v must be an int, got bool"}};
    for (const auto& [text, want] : cases) {
        auto r = optional_int_field(J(text), "v");
        // Three outcomes share one string: an error message, a number, or none for an absent or
        // null field. The success value is itself optional, hence the second test.
        std::string got = !r.ok() ? std::get<Malformed>(r.error()).message
                          : r.value() ? std::to_string(*r.value())
                                      : "none";
        EXPECT_EQ(got, want) << text;
    }
}

TEST(ToolInput, DisplayTexts) {
    // A wrong overall shape has its own sentence, while the other kinds share the prefix "input
    // missing or malformed". A missing key is shown in quotes, as Python prints a KeyError, and
    // the other details are not quoted.
    EXPECT_EQ(display_tool_input_error(NotMapping{"list"}), "input must be a mapping, got list");
    EXPECT_EQ(display_tool_input_error(MissingKey{"file_path"}), "input missing or malformed: 'file_path'");
    EXPECT_EQ(display_tool_input_error(NotAString{"file_path", "int"}),
              "input missing or malformed: file_path must be a str, got int");
    EXPECT_EQ(display_tool_input_error(Malformed{"edit span"}), "input missing or malformed: edit span");
}

// ---- registry ----

std::string registry_result(std::string_view document) {
    // Shows success as the canonical JSON, so a table row checks both that the document loads and
    // how it is written back.
    auto r = load_tool_registry(J(document));
    return r.ok() ? std::string(r.value()->canonical_json()) : "error: " + r.error().message;
}

// Gives each definition its own name, t0, t1 and so on, so that the count limit is what gets
// tested and not the duplicate check.
std::string definitions(std::size_t n) {
    std::string doc = "[";
    for (std::size_t i = 0; i < n; ++i) {
        if (i) doc += ",";
        doc += R"({"name":"t)" + std::to_string(i) + R"(","behaves_like":"Read","span_edit":null})";
    }
    return doc + "]";
}

TEST(ToolRegistryDocument, ChecksInOrder) {
    // Exactly at the length limit. The case that appends an x to it has 257 characters and is
    // refused.
    const std::string n256(256, 'n');
    std::string wide;
    // Two bytes per character, so this name would fail a limit counted in bytes. It has to load.
    for (int i = 0; i < 256; ++i) wide += "\xc3\xa9";  // 256 characters, 512 bytes
    // The canonical form is one object keyed by name, with sorted keys inside as well: content,
    // delete, path. Names keep their case, so a and A are two tools. delete has to be present even
    // when it is null. A span_edit of 5 is reported through its missing path, since it has no
    // fields to find.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"[]", "{}"},
        {"{}", "error: tool registry definitions must be a list"},
        {R"(["docs"])", "error: tool registry name must be a string"},
        {"[5]", "error: tool registry name must be a string"},
        {R"([["a","E",null]])", "error: tool registry name must be a string"},
        {R"([{"behaves_like":"Edit","span_edit":null}])", "error: tool registry name must be a string"},
        {R"([{"name":null,"behaves_like":"Edit","span_edit":null}])", "error: tool registry name must be a string"},
        {R"([{"name":"","behaves_like":"Edit","span_edit":null}])",
         "error: tool registry name must contain 1..256 characters"},
        {R"([{"name":")" + n256 + R"(x","behaves_like":"Edit","span_edit":null}])",
         "error: tool registry name must contain 1..256 characters"},
        {R"([{"name":")" + wide + R"(","behaves_like":"E","span_edit":null}])",
         R"({")" + wide + R"(":{"behaves_like":"E","span_edit":null}})"},
        {R"([{"name":"a","behaves_like":"E","span_edit":null},{"name":"a","behaves_like":"E","span_edit":null}])",
         "error: duplicate tool registry definition: a"},
        {R"([{"name":"a","behaves_like":"E","span_edit":null},{"name":"A","behaves_like":"E","span_edit":null}])",
         R"({"A":{"behaves_like":"E","span_edit":null},"a":{"behaves_like":"E","span_edit":null}})"},
        {R"([{"name":"a","span_edit":null}])", "error: tool registry behaves_like must be a string"},
        {R"([{"name":"a","behaves_like":"E"}])", "error: tool registry span_edit is required"},
        {R"([{"name":"a","behaves_like":"E","span_edit":5}])", "error: tool registry span_edit.path must be a string"},
        {R"([{"name":"a","behaves_like":"E","span_edit":{"path":"p"}}])",
         "error: tool registry span_edit.content must be a string"},
        {R"([{"name":"a","behaves_like":"E","span_edit":{"path":"p","content":"c"}}])",
         "error: tool registry span_edit.delete is required"},
        {R"([{"name":"a","behaves_like":"E","span_edit":{"path":"p","content":"c","delete":""}}])",
         "error: tool registry span_edit.delete must contain 1..256 characters"},
        {R"([{"name":"docs_write","behaves_like":"Edit","span_edit":{"path":"file","content":"body","delete":null}}])",
         R"({"docs_write":{"behaves_like":"Edit","span_edit":{"content":"body","delete":null,"path":"file"}}})"},
        {R"([{"name":"a","behaves_like":"E","span_edit":null,"extra":1}])",
         "error: unknown field `extra`, expected one of `name`, `behaves_like`, `span_edit`"},
        {R"([{"name":"a","behaves_like":"E","span_edit":{"path":"p","content":"c","delete":null,"x":1}}])",
         "error: unknown field `x`, expected one of `path`, `content`, `delete`"},
        {R"([{"name":"a","behaves_like":"E","span_edit":null,"name":"b"}])", "error: duplicate field `name`"},
        {definitions(257), "error: tool registry cannot contain more than 256 definitions"},
        // Every definition is checked before any is read as a record.
        {R"([{"name":5,"extra":1}])", "error: tool registry name must be a string"},
        {R"([{"name":"a","behaves_like":"E","span_edit":null,"extra":1},{"name":"b","behaves_like":"E"}])",
         "error: tool registry span_edit is required"},
        {R"([{"name":"a","behaves_like":"E","span_edit":{"path":"p","content":"c","delete":null,"x":1}},)"
         R"({"name":"a","behaves_like":"E","span_edit":null}])",
         "error: duplicate tool registry definition: a"},
    };
    // Adds the start of the document to a failure message. The cut at 120 characters keeps the
    // 256-entry documents from flooding the output.
    for (const auto& [doc, want] : cases) EXPECT_EQ(registry_result(doc), want) << doc.substr(0, 120);
    // The largest count that loads, next to the refused 257 in the table.
    auto big = load_tool_registry(J(definitions(256)));
    ASSERT_TRUE(big.ok());
    EXPECT_EQ(big.value()->definitions().size(), 256u);
}

TEST(ToolRegistryDocument, SpanEditMapReader) {
    // Flattens the result to one line, with none for a null map and <absent> for a missing delete,
    // so that those two cannot be confused.
    auto read = [](std::string_view text) -> std::string {
        auto r = read_span_edit_map(J(text));
        if (!r.ok()) return "error: " + r.error().message;
        if (!r.value()) return "none";
        const SpanEditMap& m = *r.value();
        return m.path + "|" + m.content + "|" + (m.delete_ ? *m.delete_ : std::string("<absent>"));
    };
    // This reader alone is looser than loading a registry: delete may be left out and names may be
    // empty. A repeated key is refused even when its first value was null, so having seen a key is
    // tracked apart from having a value for it.
    const std::vector<std::pair<std::string_view, std::string_view>> cases = {
        {"null", "none"},
        {R"({"path":"p","content":"c"})", "p|c|<absent>"},
        {R"({"content":"c","path":"p","delete":null})", "p|c|<absent>"},
        {R"({"path":"","content":"","delete":"d"})", "||d"},
        {R"({"path":"p","content":"c","mode":1})", "error: unknown field `mode`, expected one of `path`, `content`, `delete`"},
        {R"({"path":"p","path":"q","content":"c"})", "error: duplicate field `path`"},
        {R"({"delete":null,"delete":"d","path":"p","content":"c"})", "error: duplicate field `delete`"},
        {R"({"content":"c"})", "error: missing field `path`"},
        {R"({"path":"p"})", "error: missing field `content`"},
        {R"({"path":null,"content":"c"})", "error: invalid type: null, expected a string"},
        {R"({"path":"p","content":5})", "error: invalid type: integer `5`, expected a string"},
        {R"({"path":"p","content":-2.5})", "error: invalid type: floating point `-2.5`, expected a string"},
        {R"({"path":"p","content":"c","delete":true})", "error: invalid type: boolean `true`, expected a string"},
        {R"({"path":["p"],"content":"c"})", "error: invalid type: sequence, expected a string"},
        {R"("p")", "error: invalid type: string \"p\", expected struct SpanEditMap"},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(read(text), want) << text;
}

TEST(ToolRegistryDocument, CanonicalKeysSortByUtf16Units) {
    // U+FF61 sorts after U+1F600 in UTF-16 although its UTF-8 bytes sort first.
    auto r = registry_of(R"([{"name":"\uff61","behaves_like":"E","span_edit":null},)"
                         R"({"name":"\ud83d\ude00","behaves_like":"E","span_edit":null}])");
    // The UTF-16 form of U+1F600 starts with the unit D83D, which is below FF61, so it comes
    // first. In UTF-8 it starts with F0, above EF, so a plain byte sort would give the opposite
    // order.
    std::string text(r->canonical_json());
    EXPECT_LT(text.find("\xf0\x9f\x98\x80"), text.find("\xef\xbd\xa1"));
}

TEST(ToolRegistryProcess, RegisterUnregisterAndHandles) {
    // Taken before the registration: this handle is both the proof that old handles do not change
    // and the text compared against at the end.
    ToolRegistryHandle before = current_tool_registry();
    register_tool_definition("tc_test_tool", "Edit", std::nullopt);
    // Registering a known name again replaces its entry and is not an error. A registry document,
    // in contrast, refuses a repeated name.
    register_tool_definition("tc_test_tool", "Read", SpanEditMap{"p", "c", std::nullopt});
    ToolRegistryHandle after = current_tool_registry();
    EXPECT_EQ(before->find("tc_test_tool"), nullptr);  // earlier handles keep their registry
    ASSERT_NE(after->find("tc_test_tool"), nullptr);
    EXPECT_EQ(after->find("tc_test_tool")->behaves_like, "Read");
    // The spellings run from the most literal to the most general: the full name, the tool part
    // after the server, then the name it behaves like.
    auto spellings = tool_name_spellings(*after, "mcp__s__tc_test_tool");
    EXPECT_EQ(std::vector<std::string_view>(spellings.begin(), spellings.end()),
              (std::vector<std::string_view>{"mcp__s__tc_test_tool", "tc_test_tool", "Read"}));
    EXPECT_TRUE(unregister_tool_definition("tc_test_tool"));
    // Taken after the first removal so that the second, which finds nothing, can be checked to
    // publish no new registry.
    ToolRegistryHandle removed = current_tool_registry();
    EXPECT_FALSE(unregister_tool_definition("tc_test_tool"));
    EXPECT_EQ(current_tool_registry(), removed);  // a miss keeps the same registry
    // Compares contents, since the register and unregister calls have put other registry objects
    // in force in between.
    EXPECT_EQ(removed->canonical_json(), before->canonical_json());
}

// Registry contents and their canonical text have to change together. A reader that caught one
// without the other would see a mismatch.
TEST(ToolRegistryProcess, ConcurrentReadersSeeWholeRegistries) {
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop) {
            auto r = current_tool_registry();
            // Recomputes the text from the definitions and compares it with the text the handle
            // carries. Holding r for the whole check keeps both sides on the same registry while
            // the writer goes on.
            EXPECT_EQ(r->canonical_json(), canonical_tool_registry_json(r->definitions()));
        }
    });
    // Each name is removed four steps after it is added: name 0 is registered at i = 0 and dropped
    // at i = 4, since (4 + 3) % 7 is 0. The registry therefore keeps growing and shrinking under
    // the reader. The first three removals find nothing.
    for (int i = 0; i < 200; ++i) {
        register_tool_definition("tc_conc_" + std::to_string(i % 7), "Bash", std::nullopt);
        unregister_tool_definition("tc_conc_" + std::to_string((i + 3) % 7));
    }
    // Has to come before the join, because the reader loops until it sees the flag.
    stop = true;
    reader.join();
    // The process registry outlives this test, so leftover names have to go. Names already removed
    // just report false, which is ignored.
    for (int i = 0; i < 7; ++i) unregister_tool_definition("tc_conc_" + std::to_string(i));
}

TEST(ToolRegistryScope, NestsAndRestoresOnFailure) {
    auto outer = registry_of(R"([{"name":"o","behaves_like":"E","span_edit":null}])");
    auto inner = registry_of(R"([{"name":"i","behaves_like":"E","span_edit":null}])");
    // Null means that no override is set. current_tool_registry then falls back to the process
    // registry.
    EXPECT_EQ(scoped_tool_registry_override(), nullptr);
    with_scoped_tool_registry(outer, [&] {
        EXPECT_EQ(current_tool_registry(), outer);
        with_scoped_tool_registry(inner, [&] { EXPECT_EQ(current_tool_registry(), inner); });
        EXPECT_EQ(current_tool_registry(), outer);
        // Leaving by an exception has to put back the outer registry, just as a normal return
        // does. Otherwise later lookups on this thread would go on using inner.
        EXPECT_THROW(with_scoped_tool_registry(inner, [&]() -> int { throw std::runtime_error("x"); }),
                     std::runtime_error);
        EXPECT_EQ(scoped_tool_registry_override(), outer);
    });
    EXPECT_EQ(scoped_tool_registry_override(), nullptr);
    // The override belongs to a thread, so another thread sees none. It is joined inside the
    // scope, while this thread has its override set.
    std::thread other([&] { EXPECT_EQ(scoped_tool_registry_override(), nullptr); });
    with_scoped_tool_registry(outer, [&] { other.join(); });
}

// ---- names ----

TEST(ToolNames, AliasesAndSpecExpansion) {
    // An alias leads to the canonical name and not back, so Bash itself has none. apply_patch is
    // not an alias either, although an Edit spec covers it; that link is made when the spec is
    // expanded.
    EXPECT_EQ(canonical_tool_alias("Task"), "Agent");
    EXPECT_EQ(canonical_tool_alias("exec_command"), "Bash");
    EXPECT_FALSE(canonical_tool_alias("Bash"));
    EXPECT_FALSE(canonical_tool_alias("apply_patch"));
    const auto empty = registry_of("[]");
    // Expansion keeps the spelling given, adds its canonical name and then the other aliases of
    // that name. Execute leads to Bash, which brings in exec_command.
    EXPECT_EQ(expand_tool_spec(*empty, "Execute"), (NameSet{"Execute", "Bash", "exec_command"}));
    EXPECT_EQ(expand_tool_spec(*empty, "Task"), (NameSet{"Task", "Agent"}));
    EXPECT_EQ(expand_tool_spec(*empty, "Edit"), (NameSet{"Edit", "apply_patch"}));
    EXPECT_EQ(expand_tool_spec(*empty, ""), (NameSet{""}));
    // A bar separates alternatives, and an empty one is kept as an empty name. It is not a
    // wildcard: it matches a name or tool part that is itself empty.
    EXPECT_EQ(expand_tool_spec(*empty, "Bash|"), (NameSet{"Bash", "Execute", "exec_command", ""}));
    // A registered tool joins the set through behaves_like, so an existing Edit rule covers
    // docs_write without naming it.
    EXPECT_EQ(expand_tool_spec(*registry_of(kDocsWrite), "Edit"), (NameSet{"Edit", "apply_patch", "docs_write"}));
    // The thread-scoped form reads the registry in force.
    with_scoped_tool_registry(registry_of(kDocsWrite), [] {
        EXPECT_EQ(expand_tool_spec("Edit"), (NameSet{"Edit", "apply_patch", "docs_write"}));
    });
}

TEST(ToolNames, MatchTable) {
    struct Case {
        std::string_view name, spec;
        // registered picks the fixture registry or the empty one; want is the expected answer.
        bool registered, want;
    };
    // The server part ends at the first double underscore after the prefix, so mcp__docs__x__Grep
    // has the tool part x__Grep and does not match Grep. mcp__Grep has no tool part and matches
    // just its own text, while mcp____Grep has an empty server and does match. The step from Edit
    // to apply_patch goes one way. An empty tool part matches the empty alternative in "Bash|".
    const std::vector<Case> cases = {
        {"Execute", "Bash|Grep", false, true},
        {"Bash", "Execute", false, true},
        {"apply_patch", "Edit", false, true},
        {"Edit", "apply_patch", false, false},
        {"bash", "Bash", false, false},
        {"mcp__docs__Grep", "Grep", false, true},
        {"mcp__docs__x__Grep", "Grep", false, false},
        {"mcp__docs__x__Grep", "x__Grep", false, true},
        {"mcp____Grep", "Grep", false, true},
        {"mcp__Grep", "Grep", false, false},
        {"mcp__Grep", "mcp__Grep", false, true},
        {"docs_write", "Edit", true, true},
        {"mcp__docs__docs_write", "Edit", true, true},
        {"mcp__docs__docs_write", "apply_patch|Edit", true, true},
        {"docs_write", "Edit", false, false},
        {"", "Bash|", false, true},
        {"mcp__docs__", "Bash|", false, true},
        {"", "", false, true},
        {"Bash", "", false, false},
    };
    auto reg = registry_of(kDocsWrite);
    auto empty = registry_of("[]");
    for (const auto& c : cases) {
        // Bound by reference to one of two handles, both of which outlive the loop.
        const auto& registry = c.registered ? reg : empty;
        EXPECT_EQ(match_tool_name(*registry, c.name, c.spec), c.want) << c.name << " ~ " << c.spec;
        // The ambient form agrees under the same registry in force.
        EXPECT_EQ(with_scoped_tool_registry(registry, [&] { return match_tool_name(c.name, c.spec); }), c.want);
    }
}

TEST(ToolNames, SetMembershipIsVerbatim) {
    // Unlike match_tool_name, this lookup expands no aliases: Execute is not found in a set
    // holding Bash. Callers that want aliases have to pass an expanded set.
    const auto reg = registry_of(kDocsWrite);
    NameSet bash{"Bash"}, edit{"Edit"};
    EXPECT_FALSE(tool_name_in_set(*reg, "Execute", bash));
    // The full name and its tool part are both missing from the set. The answer comes from the
    // registry, which says that docs_write behaves like Edit.
    EXPECT_TRUE(tool_name_in_set(*reg, "mcp__docs__docs_write", edit));  // registered behaves_like
    EXPECT_FALSE(tool_name_in_set(*registry_of("[]"), "mcp__docs__docs_write", edit));
    EXPECT_FALSE(tool_name_in_set(*reg, "docs_write", edit));  // bare names skip the registry
    EXPECT_FALSE(tool_name_in_set(*reg, "", NameSet{}));
}

TEST(ToolNames, McpNameParts) {
    struct Case {
        std::string_view name;
        std::optional<std::pair<std::string_view, std::string_view>> want;
    };
    // A split needs the prefix and a second double underscore. mcp__notes lacks the second, and
    // mcp_ is shorter than the prefix. An empty server is allowed, and further double underscores
    // stay in the tool part: a and b__c.
    const Case cases[] = {
        {"mcp__notes__lookup", {{"notes", "lookup"}}}, {"mcp__a__b__c", {{"a", "b__c"}}},
        {"mcp____x", {{"", "x"}}},                      {"mcp__notes", std::nullopt},
        {"Bash", std::nullopt},                         {"mcp_", std::nullopt},
    };
    for (const Case& c : cases) {
        auto parts = mcp_name_parts(c.name);
        // An assertion that stops the test, because the lines below read both optionals and need
        // them to agree.
        ASSERT_EQ(parts.has_value(), c.want.has_value()) << c.name;
        if (!parts) continue;
        EXPECT_EQ(parts->server, c.want->first) << c.name;
        EXPECT_EQ(parts->tool, c.want->second) << c.name;
        // The shorter helper has to cut at the same place as the full split.
        EXPECT_EQ(mcp_tool_segment(c.name), c.want->second);
    }
}

TEST(ToolNames, McpAccessClassification) {
    // A read word counts at the start of the segment or after an underscore, whatever its case:
    // getter, GetItems and create_view are read. A hyphen does not start a new word, so web-search
    // is write. A segment with no read word, the empty one included, falls to write. Letters
    // outside ASCII have to pass through without harm.
    const std::vector<std::pair<std::string_view, std::string_view>> cases = {
        {"search", "read"},  {"docs_read", "read"}, {"deploy", "write"},  {"GetItems", "read"},
        {"create_view", "read"}, {"", "write"},     {"getter", "read"},   {"web-search", "write"},
        {"docs_search", "read"}, {"a__list", "read"}, {"\xc3\x89" "crire", "write"}, {"LIST\xc3\x89", "read"},
        {"update_\xc4\xb0tem", "write"}};
    for (auto [segment, want] : cases) EXPECT_EQ(classify_mcp_access(segment), want) << segment;
}

// ---- patch envelopes ----

std::string describe(const std::vector<PatchEdit>& edits) {
    std::string out;
    for (const auto& e : edits) {
        // Indexed by the numeric value of the edit kind, so the order here has to follow the enum:
        // add, update, delete.
        static constexpr std::string_view kKinds[] = {"Add", "Update", "Delete"};
        out += std::string(kKinds[static_cast<std::size_t>(e.kind)]) + " " + e.file_path;
        if (e.move_path) out += " -> " + *e.move_path;
        // Old and new text are split by a bar. An edit without hunks prints no brackets, which is
        // how an empty added file differs from one with text.
        for (const auto& h : e.hunks) out += " [" + h.old + "|" + h.new_ + "]";
        out += ";";
    }
    return out;
}

TEST(PatchEnvelope, Table) {
    // Context lines go to both sides: " a", "-b", "+c" give a, b against a, c. Lines without a
    // known prefix are kept too: as context in an update and as new text in an added file. An @@
    // line starts a new hunk, and one that would be empty is left out. The last Move line wins,
    // and a move is valid under an update but not under an add.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"*** Begin Patch\n*** Add File: a.txt\n+x\n+y\n*** End Patch", "Add a.txt [|x\ny];"},
        {"*** Begin Patch\n*** Add File: a.txt\n*** End Patch\n", "Add a.txt;"},
        {"*** Begin Patch\n*** Add File: a.txt\nplain\n+x\n*** End Patch", "Add a.txt [|plain\nx];"},
        {"*** Begin Patch\n*** Update File: a\n*** Move to: b.txt\n*** End Patch", "Update a -> b.txt;"},
        {"*** Begin Patch\n*** Update File: a\n*** Move to: b\n*** Move to: c\n*** End Patch", "Update a -> c;"},
        {"*** Begin Patch\n*** Update File: a\n a\n-b\n+c\n*** End Patch", "Update a [a\nb|a\nc];"},
        {"*** Begin Patch\n*** Update File: a\nd\n\n*** End Patch", "Update a [d\n|d\n];"},
        {"*** Begin Patch\n*** Update File: a\n@@\n x\n@@ def f():\n-y\n*** End Patch", "Update a [x|x] [y|];"},
        {"*** Begin Patch\n*** Add File: a\n*** Move to: b\n*** End Patch", ""},
        {"*** Begin Patch\n*** Move to: b\n*** End Patch", ""},
        {"*** Begin Patch\n*** Delete File: c.txt\n*** Add File: d\n+z\n*** End Patch", "Delete c.txt;Add d [|z];"},
        {"*** Begin Patch\n*** Delete File: c.txt\n\n*** End Patch", ""},
        {" *** Begin Patch\n*** Add File: a\n*** End Patch", ""},
        {"*** Begin Patch \n*** Add File: a\n*** End Patch", ""},
        {"*** Begin Patch\n*** Add File: a\n+x", ""},
        {"*** Begin Patch\n*** Add File: a\n*** End Patch\n \n", ""},
        {"*** Begin Patch\n*** Add File: a\n*** End Patch\n\n\n", "Add a;"},
        {"*** Begin Patch\r\n*** Update File:   a.txt  \r\n-o\r\n+n\r\n*** End Patch\r\n", "Update a.txt [o|n];"},
        {"*** Begin Patch\n*** Update File:\t\xe3\x80\x80" "a\xc2\xa0\n*** End Patch", "Update a;"},
        {"*** Begin Patch\n*** Update File:\n*** End Patch", ""},
        {"*** Begin Patch\n*** Update File:  \n*** End Patch", ""},
        {"*** Begin Patch\n*** Add File: a\n+x\n*** Update File: b\n*** Bogus\n*** End Patch", ""},
        {"*** Begin Patch\n*** Update File: a\n x\n*** End of File\n*** End Patch", ""},
        {"*** Begin Patch\nbody\n*** End Patch", ""},
        {"*** Begin Patch\n*** End Patch", ""},
        {"", ""},
        {"*** Begin Patch\n*** \n*** End Patch", ""},
        {"*** Begin Patch\n*** Update File: a\n***\n*** End Patch", "Update a [***|***];"},
    };
    // An unreadable envelope gives an empty list, never a partial one: a bogus line after a good
    // Add drops that Add as well. The markers have to match exactly, so a space beside Begin Patch
    // fails. Blank lines after End Patch are allowed unless they hold a space. A bare *** is
    // ordinary context.
    for (const auto& [text, want] : cases) EXPECT_EQ(describe(read_patch_envelope(text)), want) << text;
}

// ---- typed tool-call reader ----

// The strict result as text: the display of the error, or "<Variant>" and the fields asked for.
std::string strict_text(std::string_view name, std::string_view input) {
    // The input text is the JSON of the whole argument, so a tool that takes a string needs an
    // inner pair of quotes: "\"{}\"" is a string, "{}" is an object.
    auto r = parse_tool_call_strict(name, J(input));
    if (!r.ok()) return display_tool_input_error(r.error());
    // The index of the variant selects the name, so this also checks that the variant and the name
    // table share one order.
    return std::string(kToolCallVariantNames[r.value().index()]);
}

TEST(ToolCallReader, ErrorsAndVariants) {
    // Some tools take an object and others a string. exec, apply_patch, update_plan and
    // write_stdin refuse an object with "got dict", although the sentence asks for a mapping; the
    // last two then decode their string as JSON. exec_command takes either form, reading command
    // from an object and cmd from decoded text. A failure in task_id is reported under taskId.
    const std::vector<std::tuple<std::string_view, std::string_view, std::string>> cases = {
        {"Edit", R"({"file_path":5,"old_string":"a","new_string":"b"})",
         "input missing or malformed: file_path must be a str, got int"},
        {"Edit", "{}", "input missing or malformed: 'file_path'"},
        {"Read", "[]", "input must be a mapping, got list"},
        {"Bash", R"("ls")", "input must be a mapping, got str"},
        {"exec_command", R"({"cmd":"ls"})", "input missing or malformed: 'command'"},
        {"exec_command", R"("not json")", "input missing or malformed: exec_command arguments"},
        {"exec_command", R"("[1]")", "input missing or malformed: 'cmd'"},
        {"exec_command", "5", "input must be a mapping, got int"},
        {"FetchUrl", "{}", "Other"},
        {"Unknown", R"("text")", "Other"},
        {"Unknown", "null", "input must be a mapping, got NoneType"},
        {"Unknown", "3", "input must be a mapping, got int"},
        {"Unknown", "2.5", "input must be a mapping, got float"},
        {"MultiEdit", R"({"file_path":"f","edits":{}})", "MultiEdit"},
        {"MultiEdit", R"({"file_path":"f","edits":""})", "MultiEdit"},
        {"MultiEdit", R"({"file_path":"f","edits":"ab"})", "input missing or malformed: edit span"},
        {"MultiEdit", R"({"file_path":"f","edits":{"a":1}})", "input missing or malformed: edit span"},
        {"MultiEdit", R"({"file_path":"f","edits":5})", "input missing or malformed: edits not iterable"},
        {"MultiEdit", R"({"file_path":"f","edits":null})", "input missing or malformed: edits not iterable"},
        {"MultiEdit", R"({"file_path":"f"})", "input missing or malformed: 'edits'"},
        {"MultiEdit", R"({"edits":5})", "input missing or malformed: 'file_path'"},
        {"MultiEdit", R"({"file_path":"f","edits":[{"old_string":"a"}]})", "input missing or malformed: edit span"},
        {"MultiEdit", R"({"file_path":"f","edits":[{"old_string":"a","new_string":"b"},3]})",
         "input missing or malformed: edit span"},
        {"TaskUpdate", R"({"task_id":7})", "input missing or malformed: taskId must be a str, got int"},
        {"TaskUpdate", "{}", "input missing or malformed: 'taskId'"},
        {"update_plan", "{}", "input must be a mapping, got dict"},
        {"update_plan", R"("[1]")", "input must be a mapping, got list"},
        {"update_plan", R"("{\"plan\":\"x\"}")", "input missing or malformed: plan must be a list, got str"},
        {"update_plan", R"("{\"explanation\":1}")", "input missing or malformed: explanation must be a str, got int"},
        {"update_plan", R"("{")", "input missing or malformed: json arguments"},
        {"update_plan", R"("{}")", "UpdatePlan"},
        {"write_stdin", R"("{\"session_id\":3.0}")", "input missing or malformed: session_id must be an int, got float"},
        {"write_stdin", R"("{}")", "input missing or malformed: 'session_id'"},
        {"write_stdin", R"("{\"session_id\":null}")", "input missing or malformed: 'session_id'"},
        {"write_stdin", R"("{\"session_id\":3,\"yield_time_ms\":\"10\"}")",
         "input missing or malformed: yield_time_ms must be an int, got str"},
        {"exec", R"({"code":1})", "input must be a mapping, got dict"},
        {"apply_patch", R"({"patch":""})", "input must be a mapping, got dict"},
        {"apply_patch", R"("garbage")", "ApplyPatch"},
        {"Workflow", "{}", "Workflow"},
        {"Grep", R"({"pattern":"x"})", "Grep"},
        {"Glob", R"({"pattern":"*"})", "Glob"},
        {"Skill", R"({"skill":null})", "input missing or malformed: 'skill'"},
        {"TaskCreate", R"({"subject":"s"})", "TaskCreate"},
        {"ExitSpecMode", R"({"plan":"p"})", "ExitPlanMode"},
        {"ExitPlanMode", R"({})", "input missing or malformed: 'plan'"},
        {"NotebookEdit", R"({"notebook_path":"n","new_source":"s"})", "NotebookEdit"},
        {"Create", R"({"file_path":"f","content":"c"})", "Write"},
        {"Agent", R"({"prompt":[]})", "input missing or malformed: prompt must be a str, got list"},
        {"mcp__docs", "{}", "Other"},
    };
    // The edits rows follow Python iteration: an empty object or string yields no items and
    // passes, "ab" yields items that are not edits, and 5 cannot be iterated. Where two fields are
    // wrong, the earlier one is named: file_path comes before edits.
    for (const auto& [name, input, want] : cases) EXPECT_EQ(strict_text(name, input), want) << name << " " << input;
}

TEST(ToolCallReader, Fields) {
    // std::get throws if the reader chose another alternative, so each block also checks the
    // variant. The name stays Task as written, even though its canonical alias is Agent.
    auto task = std::get<TaskCall>(parse_tool_call_strict(
        "Task", J(R"({"prompt":"p","subagent_type":"a","agent_type":"b","name":"n"})")).value());
    EXPECT_EQ(task.name, "Task");
    // Both type fields are present, and subagent_type wins. In the next call it is null, so
    // agent_type is used.
    EXPECT_EQ(compact(task.agent_type), "\"a\"");
    EXPECT_EQ(compact(task.agent_name), "\"n\"");
    auto task2 = std::get<TaskCall>(
        parse_tool_call_strict("Task", J(R"({"prompt":"p","subagent_type":null,"agent_type":"b"})")).value());
    EXPECT_EQ(compact(task2.agent_type), "\"b\"");

    auto edit = std::get<EditCall>(
        parse_tool_call_strict("Edit", J(R"({"file_path":"f","old_string":"o","new_string":"n"})")).value());
    // A missing replace_all becomes false, but an explicit null stays null in the next check. Code
    // that reads the field has to expect a value that is not a boolean.
    EXPECT_EQ(compact(edit.replace_all), "false");
    auto edit_null = std::get<EditCall>(parse_tool_call_strict(
        "Edit", J(R"({"file_path":"f","old_string":"o","new_string":"n","replace_all":null})")).value());
    EXPECT_TRUE(edit_null.replace_all.is_null());

    // The command comes from cmd inside the decoded string. The fields specific to the Bash form
    // stay absent.
    auto bash = std::get<BashCall>(parse_tool_call_strict("exec_command", J(R"("{\"cmd\":\"ls\"}")")).value());
    EXPECT_EQ(bash.command, "ls");
    EXPECT_FALSE(bash.timeout || bash.description || bash.run_in_background);
    // raw keeps the input as it arrived, still a string. Storing the decoded object would lose the
    // original form.
    EXPECT_EQ(compact(bash.raw), R"("{\"cmd\":\"ls\"}")");
    auto bash2 = std::get<BashCall>(
        parse_tool_call_strict("Bash", J(R"({"command":"ls","timeout":5,"description":null})")).value());
    EXPECT_EQ(compact(bash2.timeout), "5");
    // An explicit null reads as absent here, unlike replace_all above, because this field has no
    // default.
    EXPECT_FALSE(bash2.description);

    auto multi = std::get<MultiEditCall>(parse_tool_call_strict(
        "MultiEdit",
        J(R"({"file_path":"f","edits":[{"old_string":"a","new_string":"b","replace_all":"no"},{"old_string":"c","new_string":"d"}]})"))
                                             .value());
    ASSERT_EQ(multi.edits.size(), 2u);
    // The word "no" is a string that is not empty, so by Python truth it turns replace_all on.
    // Spans hold a plain bool, unlike the field of a single edit, and the missing one in the
    // second span becomes false.
    EXPECT_EQ(multi.edits[0], (EditSpan{"a", "b", true}));
    EXPECT_EQ(multi.edits[1], (EditSpan{"c", "d", false}));

    auto upd = std::get<TaskUpdateCall>(
        parse_tool_call_strict("TaskUpdate", J(R"({"taskId":null,"task_id":"t1","status":"done"})")).value());
    // taskId was null, so the other spelling supplied the id.
    EXPECT_EQ(upd.task_id, "t1");
    EXPECT_EQ(compact(upd.status), "\"done\"");

    // Two layers of JSON: the outer string is decoded once, and plan keeps its own array as a
    // value without looking at its items.
    auto plan = std::get<UpdatePlanCall>(
        parse_tool_call_strict("update_plan", J(R"("{\"plan\":[1],\"explanation\":\"why\"}")")).value());
    EXPECT_EQ(compact(plan.plan), "[1]");
    EXPECT_EQ(plan.explanation, "why");

    auto stdin_call = std::get<WriteStdinCall>(parse_tool_call_strict(
        "write_stdin", J(R"("{\"session_id\":3,\"chars\":\"x\",\"max_output_tokens\":10}")")).value());
    EXPECT_EQ(stdin_call.session_id, 3);
    EXPECT_EQ(compact(stdin_call.chars), "\"x\"");
    // A missing number stays absent instead of turning into 0, so callers can tell "not given"
    // from zero.
    EXPECT_FALSE(stdin_call.yield_time_ms);
    EXPECT_EQ(stdin_call.max_output_tokens, 10);

    auto code = std::get<CodeModeCall>(parse_tool_call_strict("exec", J(R"("{\"not\":\"decoded\"}")")).value());
    // The string looks like JSON but is source text for this tool, so it is passed on without
    // decoding.
    EXPECT_EQ(code.source, R"({"not":"decoded"})");

    auto wf = std::get<WorkflowCall>(
        parse_tool_call_strict("Workflow", J(R"({"script_path":"s","name":"w","resumeFromRunId":null,"resume_from_run_id":"r"})"))
            .value());
    // script_path is read in its underscore spelling, name is stored as workflow_name, and the
    // null resumeFromRunId gives way to resume_from_run_id.
    EXPECT_EQ(compact(wf.script_path), "\"s\"");
    EXPECT_EQ(compact(wf.workflow_name), "\"w\"");
    EXPECT_EQ(compact(wf.resume_from_run_id), "\"r\"");
}

TEST(ToolCallReader, LenientDegradesToOther) {
    // The lenient form cannot fail: the input the strict reader refuses becomes an OtherCall that
    // carries the name, the raw input and the error text.
    ToolCall call = parse_tool_call("Edit", J("{}"));
    auto& other = std::get<OtherCall>(call);
    EXPECT_EQ(call.index(), 19u);
    EXPECT_EQ(other.name, "Edit");
    EXPECT_EQ(compact(other.raw), "{}");
    EXPECT_EQ(other.error, "input missing or malformed: 'file_path'");
    auto unknown = std::get<OtherCall>(parse_tool_call("Unknown", J("null")));
    EXPECT_TRUE(unknown.raw.is_null());
    EXPECT_EQ(unknown.error, "input must be a mapping, got NoneType");
    // No error here: the tool simply has no typed reader. The presence of error is what tells a
    // failed read from an untyped tool, since both use the same variant.
    EXPECT_FALSE(std::get<OtherCall>(parse_tool_call("FetchUrl", J("{}"))).error);
}

TEST(ToolCallReader, RegisteredSpanEdits) {
    // Three kinds of entry: one with a delete key, one whose name contains a double underscore,
    // and one that behaves like Edit but has no field map.
    auto reg = registry_of(
        R"([{"name":"docs_write","behaves_like":"Edit","span_edit":{"path":"file","content":"body","delete":"remove"}},)"
        R"({"name":"a__b","behaves_like":"Edit","span_edit":{"path":"file","content":"body","delete":null}},)"
        R"({"name":"plain","behaves_like":"Edit","span_edit":null}])");
    // parse_tool_call_strict is given no registry here, so it reads the one in force on this
    // thread. Outside this scope the same names would be read without these field maps.
    with_scoped_tool_registry(reg, [] {
        auto del = std::get<SpanEditCall>(
            parse_tool_call_strict("mcp__docs__docs_write", J(R"({"file":"f","remove":true})")).value());
        EXPECT_EQ(del.file_path, "f");
        // A true remove field means deletion, so the new text is absent and body is not required.
        EXPECT_FALSE(del.new_);
        // 0 is false by Python truth, so this is a write and body is needed. Testing for the mere
        // presence of remove would turn it into a deletion.
        auto put = std::get<SpanEditCall>(
            parse_tool_call_strict("mcp__docs__docs_write", J(R"({"file":"f","remove":0,"body":"b"})")).value());
        EXPECT_EQ(put.new_, "b");
        // Errors use the registered key, body, and not the role it plays, so the message matches
        // what the tool's caller sent.
        EXPECT_EQ(strict_text("mcp__docs__docs_write", R"({"file":"f"})"), "input missing or malformed: 'body'");
        EXPECT_EQ(strict_text("mcp__docs__docs_write", R"({"body":"b"})"), "input missing or malformed: 'file'");
        // The tool part is everything after the server, so a__b is found whole. Splitting at the
        // last double underscore would look up b and miss it.
        EXPECT_EQ(strict_text("mcp__s__a__b", R"({"file":"f","body":"x"})"), "SpanEdit");
        EXPECT_EQ(strict_text("mcp__docs_write", R"({"file":"f","body":"x"})"), "Other");
        EXPECT_EQ(strict_text("mcp__s__plain", R"({"file":"f","body":"x"})"), "Other");
        // The field map applies to names with a server prefix. The bare name is untyped even
        // though it is registered, and a string input below is untyped as well.
        EXPECT_EQ(strict_text("docs_write", R"({"file":"f","body":"x"})"), "Other");
        EXPECT_EQ(strict_text("mcp__docs__docs_write", R"("text")"), "Other");
    });
}

TEST(ToolCallReader, ApplyPatchKeepsRawAndEdits) {
    // Built directly as a string value, so the newlines are real ones and need no JSON escaping.
    Value input = Value::string("*** Begin Patch\n*** Delete File: a\n*** Update File: b\n-x\n+y\n*** End Patch");
    auto call = std::get<ApplyPatchCall>(parse_tool_call_strict("apply_patch", input).value());
    // The envelope text is kept beside the parsed edits, so a patch that parses to nothing can
    // still be shown.
    EXPECT_EQ(call.raw, input);
    EXPECT_EQ(describe(call.edits), "Delete a;Update b [x|y];");
}

// ---- typed tool-result reader ----

TEST(ToolResultReader, Kinds) {
    // The last column is the index of the result variant. A string payload is a text result for
    // any name in the table, and null, numbers and arrays are untyped. A Task result with
    // totalDurationMs is a finished run even if it has an outputFile; with a null usage, the same
    // outputFile makes it a launch. With neither, it is untyped. Grep has a typed call but no
    // typed result.
    const std::vector<std::tuple<std::string_view, std::string_view, std::size_t>> cases = {
        {"Bash", R"("denied")", 8},        {"Mystery", R"("text")", 8},  {"Bash", "null", 9},
        {"Bash", "[1]", 9},                {"Bash", "3", 9},             {"Execute", "{}", 0},
        {"exec_command", "{}", 0},         {"Edit", "{}", 1},            {"Create", "{}", 2},
        {"Read", "{}", 3},                 {"Task", R"({"usage":null,"outputFile":"o"})", 5},
        {"Task", R"({"totalDurationMs":1,"outputFile":"o"})", 4},       {"Agent", R"({"status":"s"})", 9},
        {"Skill", "{}", 6},                {"AskUserQuestion", "{}", 7}, {"Grep", "{}", 9},
        {"bash", "{}", 9},                 {"TodoWrite", "{}", 9},       {"mcp__a__b", "{}", 9}};
    for (const auto& [name, payload, kind] : cases) {
        ToolResult r = parse_tool_result(name, J(payload));
        EXPECT_EQ(r.index(), kind) << name << " " << payload;
        // The name is kept as given, so Execute is not rewritten to Bash although it selects the
        // same result type.
        EXPECT_EQ(tool_result_base(r).name, name);
    }
}

TEST(ToolResultReader, Fields) {
    // A null stdout reads as absent, while a missing interrupted defaults to false. In the next
    // payload interrupted is an explicit null and stays null.
    auto bash = std::get<BashResult>(parse_tool_result("Bash", J(R"({"stdout":null,"stderr":"e"})")));
    EXPECT_FALSE(bash.stdout_);
    EXPECT_EQ(compact(bash.stderr_), "\"e\"");
    EXPECT_EQ(compact(bash.interrupted), "false");
    auto bash_null = std::get<BashResult>(parse_tool_result("Bash", J(R"({"interrupted":null})")));
    EXPECT_TRUE(bash_null.interrupted.is_null());

    // For a repeated key the last value wins but the first position is kept, as in a Python dict.
    // raw shows the collapsed object, so typed fields and raw agree.
    auto edit = std::get<EditResult>(parse_tool_result("Edit", J(R"({"filePath":1,"oldString":"a","filePath":2})")));
    EXPECT_EQ(compact(edit.file_path), "2");
    EXPECT_EQ(compact(edit.raw), R"({"filePath":2,"oldString":"a"})");

    // allowedTools is kept when it is an array, the empty one included. A string is dropped
    // without an error, because results, unlike calls, have no failure path in this reader.
    auto skill = std::get<SkillResult>(parse_tool_result("Skill", J(R"({"allowedTools":"x"})")));
    EXPECT_FALSE(skill.allowed_tools);
    auto skill2 = std::get<SkillResult>(parse_tool_result("Skill", J(R"({"allowedTools":[],"success":true})")));
    EXPECT_EQ(compact(skill2.allowed_tools), "[]");
    EXPECT_EQ(compact(skill2.success), "true");

    // Bad entries are dropped one at a time: the answer 3 and the annotation "s" vanish, while
    // their neighbours stay. Inside an annotation a bad preview becomes absent but the notes
    // survive, and an empty object still gives an entry.
    auto ask = std::get<AskUserQuestionResult>(parse_tool_result(
        "AskUserQuestion",
        J(R"({"answers":{"q1":"a1","q2":3},"annotations":{"q1":{"preview":5,"notes":"n"},"q2":"s","q3":{}}})")));
    ASSERT_EQ(ask.answers.size(), 1u);
    EXPECT_EQ(ask.answers[0], (std::pair<std::string, std::string>{"q1", "a1"}));
    ASSERT_EQ(ask.annotations.size(), 2u);
    EXPECT_EQ(ask.annotations[0].first, "q1");
    EXPECT_EQ(ask.annotations[0].second, (QuestionAnnotation{std::nullopt, "n"}));
    EXPECT_EQ(ask.annotations[1].second, (QuestionAnnotation{}));

    auto launch = std::get<TaskLaunchResult>(parse_tool_result("Task", J(R"({"outputFile":"o","isAsync":true})")));
    EXPECT_EQ(compact(launch.output_file), "\"o\"");
    EXPECT_EQ(compact(launch.is_async), "true");
    // A flag that was not sent reads as false and not as absent, so callers need no separate case
    // for it.
    EXPECT_EQ(compact(launch.can_read_output_file), "false");

    auto text = std::get<TextResult>(parse_tool_result("Bash", J(R"("denied")")));
    EXPECT_EQ(text.text, "denied");
    EXPECT_EQ(compact(text.raw), R"("denied")");
}

// ---- lowering ----

TEST(ToolCallLowering, PerVariant) {
    auto lower = [](std::string_view name, std::string_view input) {
        ToolCall call = parse_tool_call(name, J(input));
        // The paths are views into the call's own strings, so call has to stay alive for as long
        // as they are used.
        const auto paths = call_file_paths(call);
        // The one file is the first of the files, except for a patch, which has no one file.
        if (std::holds_alternative<ApplyPatchCall>(call) || paths.empty()) EXPECT_EQ(call_file_path(call), std::nullopt);
        else EXPECT_EQ(call_file_path(call), paths.front());
        std::string out;
        for (auto p : paths) out += std::string(p) + ",";
        // Counts the hunks apart from the edits, because for a patch the two differ: its hunks
        // belong to several files and appear just in the edits.
        out += " hunks:" + std::to_string(lower_call_hunks(call).size()) + " edits:";
        for (const auto& e : lower_call_edits(call)) {
            out += std::string(e.file_path) + "(";
            for (const auto& h : e.hunks) out += h.old + ">" + h.new_ + ";";
            out += ")";
        }
        return out;
    };
    // A write has empty old text, so it lowers to one hunk that inserts everything. A MultiEdit
    // without spans still names its file but gives no edit. For a patch the source paths are
    // listed and the move target c is not. A Grep path is a search place and not a file of the
    // call, so it is left out, and so is a file_path inside an untyped call.
    const std::vector<std::tuple<std::string_view, std::string_view, std::string>> cases = {
        {"MultiEdit",
         R"({"file_path":"f","edits":[{"old_string":"a","new_string":"b"},{"old_string":"c","new_string":"d"},{"old_string":"e","new_string":"g"}]})",
         "f, hunks:3 edits:f(a>b;c>d;e>g;)"},
        {"MultiEdit", R"({"file_path":"f","edits":[]})", "f, hunks:0 edits:"},
        {"Write", R"({"file_path":"w","content":"c"})", "w, hunks:1 edits:w(>c;)"},
        {"Edit", R"({"file_path":"e","old_string":"","new_string":"n"})", "e, hunks:1 edits:e(>n;)"},
        {"Read", R"({"file_path":"r"})", "r, hunks:0 edits:"},
        {"NotebookEdit", R"({"notebook_path":"nb","new_source":"s"})", "nb, hunks:1 edits:nb(>s;)"},
        {"apply_patch", R"("*** Begin Patch\n*** Delete File: a\n*** Update File: b\n*** Move to: c\n-x\n+y\n*** End Patch")",
         "a,b, hunks:0 edits:a()b(x>y;)"},
        {"Bash", R"({"command":"ls"})", " hunks:0 edits:"},
        {"Grep", R"({"pattern":"x","path":"p"})", " hunks:0 edits:"},
        {"Other", R"({"file_path":"x"})", " hunks:0 edits:"},
    };
    for (const auto& [name, input, want] : cases) EXPECT_EQ(lower(name, input), want) << name;
    // The registry is needed while the call is parsed. Lowering works from the stored fields, so
    // the call can be used after the scope has ended.
    auto span = with_scoped_tool_registry(registry_of(kDocsWrite), [] {
        return parse_tool_call("mcp__d__docs_write", J(R"({"file":"s","body":"b"})"));
    });
    EXPECT_EQ(call_file_paths(span), std::vector<std::string_view>{"s"});
    // A span edit names its file but yields no hunks or edits: it has new text and no old text to
    // set against it. Callers that need its content have to read the call itself.
    EXPECT_TRUE(lower_call_hunks(span).empty());
    EXPECT_TRUE(lower_call_edits(span).empty());
    EXPECT_EQ(tool_call_name(span), "mcp__d__docs_write");
    EXPECT_EQ(compact(tool_call_raw(span)), R"({"file":"s","body":"b"})");
}

// ---- payload policy ----

// What a payload text becomes under a policy: "json: <reason>", "input: <error>", or the
// call's variant with its error text for an OtherCall.
std::string payload_text(const ToolRegistry& registry, std::string_view name, std::string_view text,
                         InputPolicy policy) {
    // Two kinds of failure can come back: text that is not JSON, and JSON that does not suit the
    // tool. The policy concerns the second kind.
    auto call = tool_call_from_text(registry, name, text, policy);
    if (!call.ok()) {
        if (const auto* json = std::get_if<JsonFault>(&call.error())) return "json: " + json->reason;
        return "input: " + display_tool_input_error(std::get<ToolInputError>(call.error()));
    }
    std::string out(kToolCallVariantNames[call.value().index()]);
    // The error text is there when the lenient policy turned a failure into an untyped call, so
    // the rows can tell that from a tool without a reader.
    if (const auto* other = std::get_if<OtherCall>(&call.value()); other && other->error) out += " " + *other->error;
    return out;
}

TEST(ToolPayload, TextToCallUnderEachPolicy) {
    const auto empty = registry_of("[]");
    const auto docs = registry_of(kDocsWrite);
    constexpr auto S = InputPolicy::strict;
    constexpr auto L = InputPolicy::lenient;
    struct Case {
        // A pointer to one of the two handles above, so the rows share them without taking more
        // references.
        const ToolRegistryHandle* registry;
        std::string_view name, text;
        InputPolicy policy;
        std::string want;
    };
    // The same Edit input fails under strict and becomes an untyped call under lenient. For the
    // MCP name the registry decides: under the empty one the missing body goes unnoticed, under
    // docs it is an error.
    const Case cases[] = {
        {&empty, "Edit", R"({"file_path":"f","old_string":"a","new_string":"b"})", S, "Edit"},
        {&empty, "Edit", "{}", S, "input: input missing or malformed: 'file_path'"},
        {&empty, "Edit", "{}", L, "Other input missing or malformed: 'file_path'"},
        // No reader of its own: a mapping is untyped in either policy; any input but a
        // mapping or a string fails as any tool's does.
        {&empty, "FetchUrl2", "[1]", S, "input: input must be a mapping, got list"},
        {&empty, "FetchUrl2", "null", L, "Other input must be a mapping, got NoneType"},
        {&empty, "FetchUrl2", R"("s")", S, "Other"},
        {&empty, "mcp__d__docs_write", R"({"file":"f"})", S, "Other"},
        // The registry given decides whether an MCP name has a reader.
        {&docs, "mcp__d__docs_write", R"({"file":"f"})", S, "input: input missing or malformed: 'body'"},
        {&docs, "mcp__d__docs_write", R"({"file":"f","body":"b"})", L, "SpanEdit"},
        {&empty, "Edit", "{", S, "json: "},
    };
    for (const Case& c : cases) {
        // The first star follows the pointer and the second the handle.
        const std::string got = payload_text(**c.registry, c.name, c.text, c.policy);
        // The wording of a JSON fault comes from the parser, so just the prefix and the presence
        // of some reason are checked. The prefix is six characters long.
        if (c.want == "json: ") EXPECT_TRUE(got.starts_with("json: ") && got.size() > 6) << got;
        else EXPECT_EQ(got, c.want) << c.name << " " << c.text;
    }
    // A missing policy name means strict, so bad input is reported unless the caller names another
    // policy.
    EXPECT_EQ(input_policy_of(std::nullopt), S);
    EXPECT_EQ(input_policy_of("raise"), S);
    EXPECT_EQ(input_policy_of("other"), L);
}

// Repeated keys collapse as a Python dict reads them, for calls and results alike.
TEST(ToolPayload, RepeatedKeysCollapseForCallsAndResults) {
    const auto empty = registry_of("[]");
    auto call = tool_call_from_text(*empty, "Bash", R"({"command":"a","command":"b","timeout":5})",
                                    InputPolicy::strict);
    ASSERT_TRUE(call.ok());
    EXPECT_EQ(std::get<BashCall>(call.value()).command, "b");
    // The collapse happens before the call is read, so raw carries one command, b, in the place of
    // the first.
    EXPECT_EQ(compact(tool_call_raw(call.value())), R"({"command":"b","timeout":5})");
    auto result = tool_result_from_text("Bash", R"({"stdout":"x","stdout":"y"})");
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(compact(std::get<BashResult>(result.value()).stdout_), R"("y")");
    EXPECT_FALSE(tool_result_from_text("Bash", "nope").ok());
    // a takes its last value, 3, but stays ahead of b. Removing and appending the key again would
    // give b first.
    EXPECT_EQ(compact(read_payload_text(R"({"a":1,"b":2,"a":3})").value()), R"({"a":3,"b":2})");
}

// ---- turn tool matching ----

struct FakeError {
    std::string message;
    std::string kind;
    bool operator==(const FakeError&) const = default;
};

struct FakeUse {
    // Owned here, so the reference returned by call() stays valid as long as the use does.
    ToolCall call_;
    std::string id;
    std::size_t index;
    const ToolCall& call() const { return call_; }
    std::string_view tool_use_id() const { return id; }
    std::size_t event_index() const { return index; }
};

// Records the order of charges instead of charging budgets.
struct FakeProjection {
    using Error = FakeError;
    using Turn = std::vector<std::string>;

    // First event and end event of each turn, with the end not included. The turn index also
    // selects the entry in uses, so both lists need the same length.
    std::vector<std::pair<std::size_t, std::size_t>> turns;
    std::vector<std::vector<FakeUse>> uses;
    // The transparent comparison lets a string_view be looked up without building a string for it.
    std::map<std::string, std::size_t, std::less<>> results;
    std::size_t limit = 100;
    // How many liveness checks succeed before one reports a cancellation. The default is far more
    // than these tests use.
    int live_checks_left = 1000;
    std::vector<std::string> log;
    // The override seen at the latest liveness check. It shows which registry was in force while
    // matching ran, which cannot be seen once the call has returned.
    ToolRegistryHandle seen_registry;

    std::size_t turn_count() const { return turns.size(); }
    std::size_t turn_first_event(std::size_t t) const { return turns[t].first; }
    std::size_t turn_end_event(std::size_t t) const { return turns[t].second; }
    const std::vector<FakeUse>& turn_tool_uses(std::size_t t) const { return uses[t]; }
    std::optional<std::size_t> result_event_index(std::string_view id) const {
        auto it = results.find(id);
        // The explicit optional gives both arms of the conditional one type. A use without a
        // recorded result yields nullopt.
        return it == results.end() ? std::nullopt : std::optional<std::size_t>(it->second);
    }
    std::size_t max_events() const { return limit; }
    static Error invalid_request_error(std::string_view m) { return {std::string(m), "invalid_request"}; }
    static Error incomplete_error(std::string_view m) { return {std::string(m), "incomplete"}; }
    support::Status<Error> check_request_live() {
        seen_registry = scoped_tool_registry_override();
        // Counts down first and then tests, so with 2 left the first two calls pass and the third
        // fails.
        if (--live_checks_left < 0) return Error{"request cancelled", "cancelled"};
        return support::Unit{};
    }
    support::Status<Error> reference_window_event(std::size_t i) {
        log.push_back("ref " + std::to_string(i));
        return support::Unit{};
    }
    support::Status<Error> read_window_events(std::size_t a, std::size_t b) {
        // The range excludes its end, so "read 1..2" stands for event 1 alone.
        log.push_back("read " + std::to_string(a) + ".." + std::to_string(b));
        return support::Unit{};
    }
    // Hands back the log as the assembled turn, so a test can check the sequence of charges
    // through the normal return value.
    support::Result<Turn, Error> assemble_turn_activity(std::size_t) { return log; }
};

// Fails the build if the fake stops meeting the concept, with a clearer message than an error
// inside the matching template.
static_assert(TurnToolProjection<FakeProjection>);

FakeProjection sample_projection() {
    FakeProjection p;
    // Turn 0 holds events 0 to 3 and turn 1 holds 4 and 5.
    p.turns = {{0, 4}, {4, 6}};
    p.uses.resize(2);
    p.uses[0].push_back(FakeUse{parse_tool_call("Bash", J(R"({"command":"ls"})")), "u1", 1});
    p.uses[0].push_back(FakeUse{parse_tool_call("Read", J(R"({"file_path":"f"})")), "u2", 2});
    // u1 gets its result at event 5, in the next turn, and u2 at event 3, in its own. The tests
    // thus cover a result on either side of the turn's end.
    p.results = {{"u1", 5}, {"u2", 3}};
    return p;
}

TEST(TurnToolMatching, SelectsMatchingUsesAndResults) {
    auto p = sample_projection();
    // Execute is an alias of Bash, so u1 matches and u2 does not. Events 0, 2 and 3 of the turn
    // are referenced, then the result of u2, and after that event 1 and its result 5 are read in
    // full.
    auto r = match_turn_tool_uses(p, 0, "Execute");
    ASSERT_TRUE(r.ok());
    // Result 3 lies in the turn and is referenced twice; the projection ignores the repeat.
    EXPECT_EQ(r.value(), (std::vector<std::string>{"ref 0", "ref 2", "ref 3", "ref 3", "read 1..2", "read 5..6"}));

    auto none = sample_projection();
    // Nothing matches, so nothing is read: the four events of the turn are referenced, then the
    // results of both uses, 5 and 3.
    auto r2 = match_turn_tool_uses(none, 0, "Grep");
    ASSERT_TRUE(r2.ok());
    EXPECT_EQ(r2.value(), (std::vector<std::string>{"ref 0", "ref 1", "ref 2", "ref 3", "ref 5", "ref 3"}));
}

TEST(TurnToolMatching, LimitsAndFailuresRestoreRegistry) {
    auto p = sample_projection();
    // There are two turns, so 2 is the first index out of range. This is a fault of the request,
    // while running over the limit below counts as an incomplete answer.
    EXPECT_EQ(match_turn_tool_uses(p, 2, "Bash").error(), (FakeError{"turn index out of range", "invalid_request"}));
    // Turn 0 has four events, and a limit equal to that still passes. With 3 it is refused.
    p.limit = 4;
    EXPECT_TRUE(match_turn_tool_uses(p, 0, "Bash").ok());
    p.limit = 3;
    // The call that succeeded filled the log. Emptying it lets the check below show that a refused
    // turn is charged nothing.
    p.log.clear();
    EXPECT_EQ(match_turn_tool_uses(p, 0, "Bash").error(), (FakeError{"event_limit", "incomplete"}));
    EXPECT_TRUE(p.log.empty());

    auto outer = registry_of("[]");
    with_scoped_tool_registry(outer, [&] {
        auto q = sample_projection();
        q.live_checks_left = 2;  // fails at the second tool use
        // The failure leaves the matching loop halfway, which is where a pinned registry could be
        // left in place.
        EXPECT_EQ(match_turn_tool_uses(q, 0, "Bash").error().kind, "cancelled");
        EXPECT_EQ(q.seen_registry, outer);  // pinned during matching
        // The caller's own override is back after the failure, not cleared to null.
        EXPECT_EQ(scoped_tool_registry_override(), outer);
    });
    EXPECT_EQ(scoped_tool_registry_override(), nullptr);
}

}  // namespace
}  // namespace rz::core::toolcall
