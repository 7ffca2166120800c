// The schema validator: the official test suite's cases of the supported keywords, the
// embedded snapshot schemas' own edge cases, ECMA-262 patterns, hostile schemas, and
// agreement with Python's jsonschema over generated documents.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <variant>

#include <unistd.h>

#include "core/jsonschema/validator.hpp"
#include "core/snapshot/protocol/arguments.hpp"
#include "core/snapshot/protocol/snapshot_schemas.hpp"
#include "json_fixture.hpp"
#include "oracle_fixture.hpp"

namespace rz::core::snapshot_protocol {
namespace {

using namespace jsonschema;

namespace fs = std::filesystem;
using test::json;
using value::Member;
using value::Value;

// Gives a value as JSON text on one line. Messages print it, expectations compare against it, and
// the agreement test at the end writes one document per line with it, so a raw tab or line break
// in the output would break that test's file format.
std::string compact(const Value& v) {
    std::string out;
    value::append_compact_json(v, out);
    return out;
}

// Compiles a schema the test expects to be good. ASSERT cannot be used in a function that returns
// a value, so a failure is recorded with EXPECT and a validator for "true" is returned instead.
// The test then goes on with a usable object, but the expectations after it say nothing about the
// schema that failed.
Validator compile_ok(std::string_view schema) {
    auto v = Validator::compile(json(schema));
    EXPECT_TRUE(v.ok()) << schema << ": " << (v.ok() ? "" : v.error().detail);
    return v ? std::move(v).value() : Validator::compile(json("true")).value();
}

// ---- The official test suite ----

// The suite's draft 2020-12 directory: $RZ_JSON_SCHEMA_TEST_SUITE, else the copy
// scripts/fetch-deps unpacked, whose path the build passes under the same name.
std::optional<fs::path> suite_dir() {
    // The environment variable wins. The path built into the binary is used only when the variable
    // is not set at all, so a variable set to a wrong path gives nullopt instead of falling back.
    const char* root = std::getenv("RZ_JSON_SCHEMA_TEST_SUITE");
#ifdef RZ_JSON_SCHEMA_TEST_SUITE
    if (!root) root = RZ_JSON_SCHEMA_TEST_SUITE;
#endif
    // The overload taking an error code reports an absent or unreadable path as false instead of
    // throwing, so the caller decides how to fail.
    std::error_code ec;
    if (!root || !fs::is_directory(fs::path(root) / "tests" / "draft2020-12", ec)) return std::nullopt;
    return fs::path(root) / "tests" / "draft2020-12";
}

// The keyword files whose every case runs; a case whose schema needs a keyword outside
// the validator's set (or a remote document) is counted as skipped.
constexpr std::string_view kSuiteFiles[] = {
    "additionalProperties", "allOf", "anyOf", "boolean_schema", "const", "content", "default", "defs", "enum",
    "format", "if-then-else", "infinite-loop-detection", "items", "maxItems", "maxLength", "maximum", "minItems",
    "minLength", "minimum", "oneOf", "pattern", "prefixItems", "properties", "ref", "required", "type",
};

// Cases of the suite's newer draft 2020-12 files that the pinned release lacks, in the
// suite's own format: they run beside it.
fs::path extra_cases_file() { return fs::path(RZ_SOURCE_DIR) / "tests" / "fixtures" / "json-schema-extra-cases.json"; }

// An unreadable file is recorded as a failure but does not stop here: the empty text still goes to
// the JSON fixture.
Value read_json_file(const fs::path& file) {
    std::ifstream in(file);
    EXPECT_TRUE(in) << file;
    std::stringstream text;
    text << in.rdbuf();
    return json(text.str());
}

// Runs each group of a suite file as one compiled schema with many instances. A group whose schema
// is refused for an unsupported keyword or a remote reference is counted, not failed. A refusal of
// another kind means the validator broke on something it claims to support.
TEST(SchemaSuite, EveryCaseOfTheSupportedKeywords) {
    auto dir = suite_dir();
    ASSERT_TRUE(dir) << "JSON Schema test suite not found (run scripts/fetch-deps, or set RZ_JSON_SCHEMA_TEST_SUITE)";
    std::size_t run = 0, passed = 0, skipped = 0;
    std::set<std::string> skipped_for;
    // The ASSERTs inside this lambda leave only the lambda, not the test. A broken group therefore
    // ends its own file's run, while the files after it are still run and counted.
    auto run_groups = [&](std::string_view name, const Value& groups) {
        ASSERT_TRUE(groups.is_array()) << name;
        for (const Value& group : groups.as_array()) {
            std::string where = std::string(name) + ": " + std::string(group.find("description")->as_string());
            const Value& tests = *group.find("tests");
            auto validator = Validator::compile(*group.find("schema"));
            if (!validator) {
                auto kind = validator.error().kind;
                // Only these two kinds excuse a group. A malformed schema, a bad pattern or an
                // unresolved reference in the suite is a fault of the compiler under test and
                // fails here.
                ASSERT_TRUE(kind == CompileError::Kind::unsupported_keyword ||
                            kind == CompileError::Kind::remote_reference)
                    << where << ": " << validator.error().detail;
                // The whole group is lost when its schema does not compile, so its number of tests
                // is added, not one.
                skipped += tests.size();
                // The set keeps one entry per reason, however many groups share it, so the summary
                // line stays short. For an unsupported keyword the reason is the detail text of
                // the error.
                skipped_for.insert(kind == CompileError::Kind::remote_reference ? "remote $ref"
                                                                                 : validator.error().detail);
                continue;
            }
            for (const Value& t : tests.as_array()) {
                ++run;
                bool expected = t.find("valid")->as_bool();
                bool got = validator->accepts(*t.find("data"));
                EXPECT_EQ(got, expected) << where << " / " << t.find("description")->as_string() << ": "
                                         << compact(*t.find("data"));
                // The comparison adds 1 for an agreeing verdict and 0 otherwise. EXPECT does not
                // stop the loop, so the printed total covers each case that ran.
                passed += got == expected;
            }
        }
    };
    for (std::string_view name : kSuiteFiles) run_groups(name, read_json_file(*dir / (std::string(name) + ".json")));
    // Remembers the count before the extra cases are added to the same counters, so that the two
    // sources can be told apart below.
    std::size_t suite_run = run;
    run_groups("extra cases", read_json_file(extra_cases_file()));
    std::string reasons;
    for (const auto& r : skipped_for) reasons += " " + r;
    std::printf("[ suite    ] %zu cases run (%zu of them extra), %zu passed, %zu skipped (%s )\n", run, run - suite_run,
                passed, skipped, reasons.c_str());
    // A lower bound on the cases that really ran. Without it, a compiler that refused nearly every
    // schema as unsupported would only raise the skipped count, and the test would still pass.
    EXPECT_GT(suite_run, 300u);
    // Fails when the extra file contributed nothing, for example because its array is empty or all
    // of its groups were skipped.
    EXPECT_GT(run, suite_run);
}

// ---- Keyword semantics the suite leaves open ----

TEST(SchemaValidator, CompileRefusesWhatItCannotHonour) {
    // One schema that must not compile, with the kind of refusal. The kind matters as much as the
    // refusal, because the suite run above excuses some kinds and fails on others.
    struct Case {
        std::string_view schema;
        CompileError::Kind kind;
    };
    // The nested "uniqueItems" shows that subschemas are examined at compile time, before an
    // instance reaches them. A reference by anchor name counts as an unsupported keyword, while a
    // JSON pointer to an absent definition is unresolved. An empty "anyOf" and a schema that is
    // neither an object nor a boolean are malformed. The lookbehind of unbounded length is a bad
    // pattern although its brackets balance.
    const Case cases[] = {
        {R"({"not": {}})", CompileError::Kind::unsupported_keyword},
        {R"({"properties": {"a": {"uniqueItems": true}}})", CompileError::Kind::unsupported_keyword},
        {R"({"$ref": "other.json#/x"})", CompileError::Kind::remote_reference},
        {R"({"$ref": "#/$defs/missing"})", CompileError::Kind::unresolved_reference},
        {R"({"$ref": "#anchor"})", CompileError::Kind::unsupported_keyword},
        {R"({"type": "float"})", CompileError::Kind::malformed},
        {R"({"minLength": -1})", CompileError::Kind::malformed},
        {R"({"anyOf": []})", CompileError::Kind::malformed},
        {R"(3)", CompileError::Kind::malformed},
        {R"({"pattern": "("})", CompileError::Kind::bad_pattern},
        {R"({"pattern": "(?<=a+)b"})", CompileError::Kind::bad_pattern},
    };
    for (const Case& c : cases) {
        auto v = Validator::compile(json(c.schema));
        // Stops at the first schema that compiles by mistake, since error() must not be read from
        // a successful result.
        ASSERT_FALSE(v.ok()) << c.schema;
        EXPECT_EQ(v.error().kind, c.kind) << c.schema;
    }
    // Unknown keywords and annotations are ignored, and no default is filled in.
    Validator v = compile_ok(R"({"discriminator": {"propertyName": "k"}, "x-extra": 1, "default": 3, "format": "email",
                                 "properties": {"a": {"default": 1, "type": "integer"}}})");
    EXPECT_TRUE(v.accepts(json(R"({"b": "not an email"})")));
    // The unknown keywords beside it do not switch off the known ones: "a" is still held to its
    // type.
    EXPECT_FALSE(v.accepts(json(R"({"a": "x"})")));
}

TEST(SchemaValidator, LengthsAreCodePointsAndRepeatedKeysKeepTheFirst) {
    Validator len = compile_ok(R"({"minLength": 2, "maxLength": 3})");
    EXPECT_TRUE(len.accepts(json(R"("éé")")));           // 4 bytes, 2 code points
    EXPECT_TRUE(len.accepts(json(R"("😀😀😀")")));       // 12 bytes, 3 code points
    // One emoji is one code point but two UTF-16 units. Counting units would give 2, reach the
    // minimum and accept it, so this case tells the two ways of counting apart.
    EXPECT_FALSE(len.accepts(json(R"("😀")")));
    EXPECT_FALSE(len.accepts(json(R"("abcd")")));
    Validator obj = compile_ok(R"({"properties": {"a": {"type": "integer"}}, "additionalProperties": false})");
    // Only the first "a" is judged, so the later string does no harm. In the next case the string
    // comes first and the valid integer after it cannot save the object. The argument reader
    // tested further down follows the opposite rule and keeps the last.
    EXPECT_TRUE(obj.accepts(json(R"({"a": 1, "a": "x"})")));
    EXPECT_FALSE(obj.accepts(json(R"({"a": "x", "a": 1})")));
    // Numbers compare by value across their representations.
    Validator c = compile_ok(R"({"const": {"n": 1, "m": [2.0]}})");
    // The members stand in another order than in the schema, 1 is written as 1.0 and 2.0 as 2.
    // Equality must ignore the order of members and the spelling of numbers, also inside nested
    // arrays.
    EXPECT_TRUE(c.accepts(json(R"({"m": [2], "n": 1.0})")));
    Validator range = compile_ok(R"({"type": "integer", "minimum": 1, "maximum": 9007199254740991})");
    // The maximum is 2^53 - 1. The value one above it, refused below, is 2^53, so the pair checks
    // that the bound is compared exactly.
    EXPECT_TRUE(range.accepts(json("9007199254740991")));
    // A number with a zero fraction is an integer to the schema, while 1.5 is not, and neither is
    // the boolean true.
    EXPECT_TRUE(range.accepts(json("2.0")));
    EXPECT_FALSE(range.accepts(json("9007199254740992")));
    // This is 2^64 - 1, which no signed 64-bit integer can hold. It must still be compared as a
    // large positive number.
    EXPECT_FALSE(range.accepts(json("18446744073709551615")));
    EXPECT_FALSE(range.accepts(json("0")));
    EXPECT_FALSE(range.accepts(json("1.5")));
    EXPECT_FALSE(range.accepts(json("true")));
}

TEST(SchemaValidator, PatternsMeanWhatEcmaScriptSays) {
    // One pattern, one instance and the verdict expected from ECMA-262. The instance is parsed as
    // JSON first, so an escape such as \n in it becomes the real character before the pattern sees
    // it.
    struct Case {
        std::string_view pattern;
        std::string_view text;  // a JSON string
        bool matches;
    };
    const Case cases[] = {
        {"^[0-9]+$", R"("123")", true},
        {"^[0-9]+$", R"("123\n")", false},  // "$" is the end of the text only
        {"^/", R"("/a")", true},
        {"^/", R"("a/")", false},
        {"^\\d+$", R"("٣")", false},  // \d is ASCII
        {"^\\w$", R"("é")", false},
        {"^\\W$", R"("é")", true},
        {"^\\s$", R"("\ufeff")", true},
        {"^\\s$", R"("\u0085")", false},
        {"^.$", R"("\n")", false},
        {"^.$", R"("\r")", false},
        {"^.$", R"("😀")", true},
        {"^[^]$", R"("\n")", true},
        {"[]", R"("a")", false},
        {"\\bb", R"("éb")", true},  // é is no word character
        {"^\\u00e9\\u{1F600}$", R"("é😀")", true},
        {"^\\uD83D\\uDE00$", R"("😀")", true},
        {"^[\\d\\w-]+$", R"("a-1_")", true},
        {"^\\x41\\/$", R"("A/")", true},
        {"^a{2}$", R"("aa")", true},
        {"^(?<n>a)\\k<n>$", R"("aa")", true},
        {"^\\p{Letter}+$", R"("πa")", true},
        {"^\\p{Lu}$", R"("a")", false},
        {"^\\p{Script=Greek}$", R"("π")", true},
        {"^\\P{gc=Decimal_Number}$", R"("5")", false},
    };
    for (const Case& c : cases) {
        // The writer quotes the pattern and doubles its backslashes, so parsing the finished
        // schema gives back exactly the text of the table. Pasting the raw pattern between quotes
        // would turn \d into an invalid JSON escape.
        std::string schema = compact(Value::string(c.pattern));
        Validator v = compile_ok(R"({"pattern": )" + schema + "}");
        EXPECT_EQ(v.accepts(json(c.text)), c.matches) << c.pattern << " on " << c.text;
    }
    // The translation gives no result for these patterns instead of something close to them: a
    // negated class inside brackets, half of a surrogate pair, an inline flag, a lone trailing
    // backslash, and \Q quoting, which ECMA-262 does not have.
    EXPECT_FALSE(translate_ecma_pattern("[\\D]"));
    EXPECT_FALSE(translate_ecma_pattern("\\uD800"));
    EXPECT_FALSE(translate_ecma_pattern("(?i)a"));
    EXPECT_FALSE(translate_ecma_pattern("\\"));
    EXPECT_FALSE(translate_ecma_pattern("\\Qa\\E"));
}

// Each schema here could run forever or for exponential time if followed naively. The rule under
// test is that evaluation stops at some bound and that a stopped evaluation makes the instance
// invalid.
TEST(SchemaValidator, HostileSchemasEndBoundedAndInvalid) {
    // Self-reference without progress, mutual recursion, and exponential fan-out.
    Validator loop = compile_ok(R"({"$ref": "#"})");
    // The reference leads back to the same schema on the same value, so no step ever consumes
    // anything.
    EXPECT_FALSE(loop.accepts(json("1")));
    Validator mutual = compile_ok(R"({"$defs": {"a": {"$ref": "#/$defs/b"}, "b": {"anyOf": [{"$ref": "#/$defs/a"}]}},
                                      "$ref": "#/$defs/a"})");
    // The loop runs through two definitions and an "anyOf", so a check for a schema that refers
    // directly to itself would not catch it.
    EXPECT_FALSE(mutual.accepts(json("{}")));
    // A "not"-like use of "if": a stopped branch must not turn into a pass through "else".
    Validator via_if = compile_ok(R"({"if": {"$ref": "#"}, "then": false, "else": true})");
    EXPECT_FALSE(via_if.accepts(json("1")));
    Validator fan = compile_ok(R"({"$defs": {"x": {"allOf": [{"$ref": "#/$defs/y"}, {"$ref": "#/$defs/y"}]},
                                            "y": {"allOf": [{"$ref": "#/$defs/z"}, {"$ref": "#/$defs/z"}]},
                                            "z": {"anyOf": [{"$ref": "#/$defs/x"}, true]}},
                                   "$ref": "#/$defs/x"})");
    // Each "x" visits "y" twice and each "y" visits "z" twice, so one round leads to four visits
    // of "x", the next to sixteen, and so on. The "true" beside the reference in "z" would accept
    // the value by itself, yet the expected verdict is invalid: a stop counts for the whole
    // evaluation, not only for its branch.
    EXPECT_FALSE(fan.accepts(json("1")));
    // A legitimate recursive schema over the deepest value the tree holds.
    Validator tree = compile_ok(R"({"anyOf": [{"type": "integer"}, {"type": "array", "items": {"$ref": "#"}}]})");
    // Builds the number 1 inside 127 arrays, 128 levels of value in all. The schema returns to
    // itself at each level but on a smaller value each time, so this recursion makes progress and
    // must not be taken for a loop.
    std::string deep = std::string(127, '[') + "1" + std::string(127, ']');
    EXPECT_TRUE(tree.accepts(json(deep)));
    // Wide objects with many repeated keys stay linear.
    std::string wide = "{";
    // Writes 200000 members over only 1000 names, so each name occurs 200 times. Finding the first
    // occurrence by scanning the object for each member would be quadratic here. The comma goes
    // before each member but the first.
    for (int i = 0; i < 200000; ++i) wide += (i ? ",\"" : "\"") + std::to_string(i % 1000) + "\":1";
    wide += "}";
    Validator counts = compile_ok(R"({"additionalProperties": {"type": "integer"}})");
    EXPECT_TRUE(counts.accepts(json(wide)));
}

// Probes for the module with a run of its own. The callers ask only after their main script has
// run: if the probe fails the test is skipped, and if it succeeds while the script gave no result,
// the script itself failed.
bool has_jsonschema() { return test::run_python("import jsonschema").has_value(); }

// Random schemas of the supported keywords against random instances, judged by jsonschema.
class RandomSchemas {
public:
    // The whole sequence of schemas and instances follows from the seed, so a reported
    // disagreement comes back on the next run.
    explicit RandomSchemas(std::uint64_t seed) : rng_(seed) {}

    // Writes a schema as text. Objects are written at depths 0 to 2 only. Below that the answer is
    // always "true" or "false", which ends the recursion. A boolean also appears in one of six
    // draws higher up.
    std::string schema(int depth = 0) {
        if (depth > 2 || pick(6) == 0) return pick(2) ? "true" : "false";
        std::string out = "{";
        int keywords = 1 + static_cast<int>(pick(3));
        std::set<int> used;
        for (int k = 0; k < keywords; ++k) {
            int which = static_cast<int>(pick(18));
            // A keyword drawn twice is dropped, because a repeated key would make the schema mean
            // different things to different readers. The object may therefore hold fewer keywords
            // than drawn, but at least one, since the first draw is always new.
            if (!used.insert(which).second) continue;
            if (out.size() > 1) out += ",";
            out += keyword(which, depth);
        }
        // Only the root writes "$defs", because the references are pointers from the root. The
        // flag is cleared first so that the next call starts afresh. The definition is drawn at
        // depth 2, where keyword() writes no reference, so it cannot refer to itself and random
        // schemas stay free of loops.
        if (depth == 0 && needs_defs_) {
            needs_defs_ = false;
            out += std::string(out.size() > 1 ? "," : "") + R"("$defs":{"d":)" + schema(2) + "}";
        }
        return out + "}";
    }

    // Draws 0 to 15 pick a scalar, 16 and 17 an array, 18 and 19 an object. At depth 3 only the
    // first sixteen draws are possible, so containers nest at most three deep.
    std::string instance(int depth = 0) {
        static const char* scalars[] = {"null", "true", "false", "0", "1", "-2", "3", "1.5", "2.0", "\"\"", "\"a\"",
                                        "\"ab\"", "\"b\"", "\"é\"", "\"abc\"", "\"ba\""};
        std::uint64_t r = pick(depth > 2 ? 16 : 20);
        if (r < 16) return scalars[r];
        std::string out;
        std::size_t n = pick(4);
        if (r < 18) {
            out = "[";
            for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + instance(depth + 1);
            return out + "]";
        }
        static const char* keys[] = {"a", "b", "c"};
        std::set<std::string> seen;
        out = "{";
        for (std::size_t i = 0; i < n; ++i) {
            std::string key = keys[pick(3)];
            // Repeated keys are left out because the two sides disagree on them by design: the
            // validator judges the first, Python's json module keeps the last. An object drawn
            // with three members may end up with one.
            if (!seen.insert(key).second) continue;
            out += (seen.size() > 1 ? ",\"" : "\"") + key + "\":" + instance(depth + 1);
        }
        return out + "}";
    }

private:
    // Plain modulo on the engine's output, not a standard distribution. The engine's sequence is
    // fixed by the C++ standard while that of the distributions is not, so the cases are the same
    // with each standard library. The slight bias of modulo does not matter here.
    std::uint64_t pick(std::uint64_t n) { return rng_() % n; }
    // Writes between at_least and at_least + 2 subschemas. The callers pass 1, because an empty
    // "anyOf" is refused as malformed and would end the comparison.
    std::string list(int depth, std::size_t at_least) {
        std::string out = "[";
        std::size_t n = at_least + pick(3);
        for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + schema(depth + 1);
        return out + "]";
    }
    // Returns one member of a schema object as text, without surrounding commas. The numbers 0 to
    // 16 have a case each and 17 goes to the default. The depth is that of the object being
    // written, so subschemas are drawn one deeper.
    std::string keyword(int which, int depth) {
        static const char* types[] = {"\"null\"", "\"boolean\"", "\"integer\"", "\"number\"", "\"string\"",
                                      "\"array\"", "\"object\"", "[\"string\",\"integer\"]", "[\"array\",\"null\"]"};
        // The list holds 1, 1.0 and true side by side. The first two are the same JSON value,
        // while true is a different one even though Python itself says True == 1.
        static const char* values[] = {"null", "1", "1.0", "\"a\"", "[1,\"a\"]", "{\"a\":1}", "true", "0", "[]"};
        // Patterns that mean the same to the oracle's regular expressions as to ECMA-262 over
        // these instances (no line breaks; no \w or \d, whose classes differ).
        static const char* patterns[] = {"a", "^b", "^[ab]*$", "b+", "^.$", "[^a]", "^(a|b)c?$"};
        switch (which) {
            case 0: return std::string(R"("type":)") + types[pick(9)];
            case 1: return std::string(R"("const":)") + values[pick(9)];
            case 2: {
                // Drawn in a statement of its own, because the order in which the operands of +
                // are evaluated is not fixed and two draws in one expression could swap. The
                // second value may equal the first.
                std::string first = values[pick(9)];
                return R"("enum":[)" + first + "," + values[pick(9)] + "]";
            }
            case 3: {
                // Gives -2 to 2, and half of the time ".5" is appended to the text. For a negative
                // number this moves away from zero: "-1" becomes -1.5, not -0.5.
                std::string n = std::to_string(static_cast<int>(pick(5)) - 2);
                return R"("minimum":)" + n + (pick(2) ? ".5" : "");
            }
            case 4: return R"("maximum":)" + std::to_string(static_cast<int>(pick(5)) - 2);
            case 5: return R"("minLength":)" + std::to_string(pick(3));
            case 6: return R"("maxLength":)" + std::to_string(pick(3));
            case 7: return std::string(R"("pattern":")") + patterns[pick(7)] + "\"";
            case 8: return pick(2) ? R"("required":["a"])" : R"("required":["a","b"])";
            case 9: {
                // One draw after another, so that every compiler makes the same schemas.
                std::string a = schema(depth + 1), b = schema(depth + 1);
                // The depth is tested first, so at depth 2 there is no reference and no number is
                // drawn for it. That keeps the definition, which is drawn at this depth, from
                // pointing to itself.
                bool ref = depth < 2 && pick(2);
                needs_defs_ |= ref;
                std::string extra = schema(depth + 1);
                return R"("properties":{"a":)" + a + R"(,"b":)" + b + (ref ? R"(,"c":{"$ref":"#/$defs/d"})" : "") +
                       R"(},"additionalProperties":)" + extra;
            }
            case 10: return R"("items":)" + schema(depth + 1);
            case 11: return R"("prefixItems":)" + list(depth, 1);
            case 12: return pick(2) ? R"("minItems":1)" : R"("maxItems":1)";
            case 13: return R"("allOf":)" + list(depth, 1);
            case 14: return R"("anyOf":)" + list(depth, 1);
            case 15: return R"("oneOf":)" + list(depth, 1);
            case 16: {
                // The two declarators are evaluated from left to right, so the condition is always
                // drawn before the "then" schema. Joining both calls in the returned expression
                // would lose that guarantee.
                std::string cond = schema(depth + 1), then = schema(depth + 1);
                std::string otherwise = pick(2) ? R"(,"else":)" + schema(depth + 1) : "";
                return R"("if":)" + cond + R"(,"then":)" + then + otherwise;
            }
            default:
                // The definition itself is drawn at depth 2, where no reference is written.
                if (depth >= 2) return R"("title":"t")";
                // Tells the root, which is finished last, that it has to append the definition
                // this reference points to.
                needs_defs_ = true;
                return R"("$ref":"#/$defs/d")";
        }
    }
    std::mt19937_64 rng_;
    bool needs_defs_ = false;  // a "$ref" to the root's one definition was written
};

// Compares verdicts on 12000 pairs, 1000 schemas with 12 instances each. The pairs are written to
// one file and judged by a single Python process, since a process for each pair would be far too
// slow.
TEST(SchemaValidator, AgreesWithJsonschemaOnRandomSchemas) {
    constexpr int kSchemas = 1000, kInstances = 12;
    RandomSchemas gen(0xa11ce);
    std::vector<std::pair<std::string, std::string>> cases;
    for (int i = 0; i < kSchemas; ++i) {
        std::string schema = gen.schema();
        // The twelve pairs of a schema are stored next to each other. The loop that judges them
        // relies on this to know when a new schema starts.
        for (int k = 0; k < kInstances; ++k) cases.emplace_back(schema, gen.instance());
    }
    // The process number in the name keeps test processes that run at the same time from writing
    // to each other's file.
    fs::path file = fs::temp_directory_path() / ("rz_schema_random_" + std::to_string(::getpid()) + ".tsv");
    {
        // The stream lives in a block of its own so that it is flushed and closed before Python
        // opens the file. The generators write no raw tab or line break, so each line splits into
        // exactly a schema and an instance.
        std::ofstream out(file);
        for (const auto& [s, d] : cases) out << s << "\t" << d << "\n";
    }
    // The script keeps one oracle validator per schema text and prints one character per input
    // line, 1 for valid and 0 for invalid. The position of a character in the output is the index
    // of its case.
    auto verdicts = test::run_python(R"(
import json
from jsonschema import Draft202012Validator
cache, out = {}, []
for line in open(")" + file.string() + R"("):
    s, d = line.rstrip("\n").split("\t")
    if s not in cache:
        cache[s] = Draft202012Validator(json.loads(s))
    out.append("1" if cache[s].is_valid(json.loads(d)) else "0")
print("".join(out))
)");
    // Removed before the checks that may leave the test, so that a skip or a failure leaves no
    // file behind.
    fs::remove(file);
    if (!has_jsonschema()) GTEST_SKIP() << "python3 with jsonschema not available";
    ASSERT_TRUE(verdicts) << "the jsonschema run failed";
    // One character for each case and the line break that print adds. If the length differs, the
    // verdicts could not be matched to the cases by position, so the test ends here.
    ASSERT_EQ(verdicts->size(), cases.size() + 1);
    std::size_t disagreements = 0, valid = 0;
    // The instances of a schema follow one another: each schema is compiled once for them.
    std::optional<decltype(Validator::compile(json(cases[0].first)))> v;
    for (std::size_t k = 0; k < cases.size(); ++k) {
        bool oracle = (*verdicts)[k] == '1';
        valid += oracle;
        // True for k = 0, 12, 24 and so on, the first case of each schema. The optional is filled
        // on the very first pass, before it is read below.
        if (k % kInstances == 0) {
            v.emplace(Validator::compile(json(cases[k].first)));
            ASSERT_TRUE(v->ok()) << cases[k].first;
        }
        // The counter sits behind the &&, so it grows only on a disagreement. All disagreements
        // are counted, but only the first ten are reported, which keeps one systematic error from
        // flooding the output.
        if ((*v)->accepts(json(cases[k].second)) != oracle && ++disagreements <= 10)
            ADD_FAILURE() << "jsonschema says " << oracle << " for " << cases[k].second << " against " << cases[k].first;
    }
    EXPECT_EQ(disagreements, 0u);
    // With 12000 cases, more than 2400 and fewer than 9600 must be valid. Outside that range
    // nearly all verdicts would be alike, and a validator with a constant answer would agree with
    // most of them.
    EXPECT_GT(valid, cases.size() / 5);
    EXPECT_LT(valid, cases.size() - cases.size() / 5);
    std::printf("[ random   ] %zu instances over %d random schemas, %zu valid, %zu disagreements\n", cases.size(),
                kSchemas, valid, disagreements);
}

// ---- The embedded snapshot schemas ----

const std::string kHandle =
    R"({"owner_epoch":"e","snapshot_id":"s","generation":"g","lease_id":"l"})";
// These constants build on each other: the budget needs the limits and the view needs the handle.
// Constants of one source file are initialised from top to bottom, so a constant must stand below
// those it uses.
const std::string kLimits =
    R"({"max_read_bytes":1,"max_source_read_bytes":1,"max_events":1,"max_items":1,"max_output_bytes":1,"max_discovery_entries":1,"max_sources":1})";
// A fragment and not a document: it has no braces and ends with a comma, so another member must
// follow it. The budget below has the same form.
const std::string kEnv = R"("schema":"tc-transcript.snapshot/1","id":"r1",)";
const std::string kBudget = R"("deadline_unix_ms":5,"limits":)" + kLimits + ",";
const std::string kView = R"({"handle":)" + kHandle + R"(,"classifier":{"id":"c","version":"1"},"selectors":[],"attachments":[]})";
// Holds the twenty counters that the reply schema's "Usage" requires, each 0. The edge cases
// remove one or add one to get 19 and 21.
const std::string kUsage =
    R"({"source_opens":0,"source_bytes_read":0,"bytes_decoded":0,"events_parsed":0,"cold_parses":0,"append_parses":0,"activity_lifts":0,"cache_hits":0,"inflight_joins":0,"generations_published":0,"generations_invalidated":0,"requests_cancelled":0,"requests_failed":0,"output_bytes":0,"transport_bytes":0,"nonincremental_lowering_calls":0,"nonincremental_lowering_source_bytes":0,"discovery_entries_examined":0,"prepared_cache_reads":0,"prepared_cache_bytes_read":0})";
// Left without its closing brace, so that a case can either close it or append further members
// first.
const std::string kContext = R"({"claimant":"c","admission":"hook","authority":{"kind":"user","effective_uid":"501"},"registry_generation":"g")";

// Builds a request around an operation. Each part after the operation brings its own comma in
// front, so "rest" is a list of members without braces or outer commas. For "stats" without budget
// and rest the result has only "schema", "id" and "operation".
std::string request(std::string_view op, std::string_view rest, bool budgeted = true) {
    std::string out = "{" + kEnv + R"("operation":")" + std::string(op) + "\"";
    // The budget ends with a comma, which is cut off here. Otherwise a request with an empty rest
    // would end in ",}" and not be JSON at all.
    if (budgeted) out += "," + kBudget.substr(0, kBudget.size() - 1);
    if (!rest.empty()) out += "," + std::string(rest);
    return out + "}";
}

// Supplies the handle of a complete graph and an empty selector list, so a case states only the
// query and what follows it. The case with an incomplete graph has to spell out its request.
std::string graph_query(std::string_view query_and_more) {
    return request("query_graph", R"("handle":{"graph_id":"g","owner_epoch":"e","revision":"r","complete":true},"selectors":[],)" +
                                      std::string(query_and_more));
}

// Pins the number of definitions and members in the embedded schemas. A deliberate change to a
// schema has to change these numbers too, and an accidental loss of a definition is noticed here.
TEST(SnapshotSchemas, EmbeddedDocumentsHaveTheirDefinitions) {
    auto docs = build_snapshot_schema_documents();
    const Value& req = docs[SnapshotSchema::request];
    EXPECT_EQ(req.find("$defs")->size(), 60u);
    EXPECT_EQ(req.find("oneOf")->size(), 20u);
    // The reply schema is parsed from its embedded text instead of being taken from the set of
    // built documents.
    Value reply = *value::parse_json_text(embedded_schema_text(EmbeddedSchema::reply));
    EXPECT_EQ(reply.find("$defs")->size(), 34u);
    EXPECT_EQ(reply.find("$defs")->find("Usage")->find("required")->size(), 20u);
    const Value& config = docs[SnapshotSchema::store_config];
    EXPECT_EQ(config.find("properties")->size(), 22u);
    // A null result of find means that the key is absent, so the store configuration must need no
    // definitions at all.
    EXPECT_EQ(config.find("$defs"), nullptr);
    for (const char* text : {"$schema", "$defs", "$ref"})
        EXPECT_NE(docs[SnapshotSchema::handle].find(text), nullptr) << text;
    EXPECT_EQ(docs[SnapshotSchema::work_counts].find("$schema"), nullptr);
    // Compiles all the documents, so an unsupported keyword in one of them shows up here under
    // that schema's name and not as a puzzling failure elsewhere.
    for (std::size_t i = 0; i < kSnapshotSchemaCount; ++i)
        EXPECT_TRUE(Validator::compile(docs.documents[i]).ok()) << snapshot_schema_name(static_cast<SnapshotSchema>(i));
}

TEST(SnapshotSchemas, EdgeCases) {
    // Which schema judges the document, the document itself, and the verdict expected. The
    // documents are text, so the numbers reach the validator exactly as spelled here.
    struct Case {
        SnapshotSchema member;
        std::string doc;
        bool valid;
    };
    std::string anchors257 = "[";
    for (int i = 0; i < 257; ++i) anchors257 += std::string(i ? "," : "") + R"({"session_id":"s","event_uuid":"u","tool_use_id":null})";
    // Cutting at the last ",{" drops the 257th element whole, which leaves 256, the largest number
    // of anchors accepted. The closing bracket is then added to each of the two texts.
    std::string anchors256 = anchors257.substr(0, anchors257.rfind(",{")) + "]";
    anchors257 += "]";
    std::string registry257 = "[";
    for (int i = 0; i < 257; ++i) registry257 += std::string(i ? "," : "") + R"({"name":"n","behaves_like":"Edit","span_edit":null})";
    registry257 += "]";
    std::string usage_no_transport = kUsage;
    // The 20 characters are the member "transport_bytes":0 together with its comma, so what
    // remains is valid JSON with one required counter fewer. A changed value in the constant would
    // need another length here.
    usage_no_transport.replace(usage_no_transport.find("\"transport_bytes\":0,"), 20, "");
    // Drops the closing brace, appends a 21st counter and closes the object again, to show that
    // unknown counters are refused.
    std::string usage_21 = kUsage.substr(0, kUsage.size() - 1) + R"(,"extra":0})";
    const std::string limits_plain = R"({"limits":)" + kLimits + R"(,"deadline_unix_ms":1})";
    // Ends with two braces, that of the view and that of the root. The cases below use this:
    // cutting one character adds a member to the root, cutting two adds it to the view.
    const std::string projection = R"({"id":"p","deadline_unix_ms":1,"limits":)" + kLimits + R"(,"view":{"handle":)" + kHandle + "}}";
    std::string limits_zero = kLimits;
    // Replaces a member by one of the same name with another value. The length 13 covers the name,
    // the colon and the old digit. The zero lies one below the smallest limit accepted.
    limits_zero.replace(limits_zero.find("\"max_items\":1"), 13, "\"max_items\":0");
    std::string limits_big = kLimits;
    // The new value is one more than 16 MiB, 16777216.
    limits_big.replace(limits_big.find("\"max_output_bytes\":1"), 20, "\"max_output_bytes\":16777217");
    // Limits are tried on both sides, such as a tail count of 0, 1, 256 and 257. Releasing a lease
    // needs an owner epoch that is a string, while a cursor may leave it out or give null. Where a
    // deadline is replaced, its offset is searched in a shorter request. That works because both
    // texts are equal up to the budget, and the 20 characters replaced are the whole member with
    // its single digit.
    const Case cases[] = {
        {SnapshotSchema::anchors, "[]", false},
        {SnapshotSchema::anchors, anchors256, true},
        {SnapshotSchema::anchors, anchors257, false},
        {SnapshotSchema::scope_limits, limits_plain, true},
        {SnapshotSchema::scope_limits, R"({"limits":)" + kLimits + R"(,"deadline_unix_ms":1,"x":1})", false},
        {SnapshotSchema::scope_limits, R"({"limits":)" + kLimits + R"(,"deadline_unix_ms":0})", false},
        {SnapshotSchema::scope_limits, R"({"limits":)" + limits_zero + R"(,"deadline_unix_ms":1})", false},
        {SnapshotSchema::projection_request, projection, true},
        {SnapshotSchema::projection_request, projection.substr(0, projection.size() - 1) + R"(,"operation":"query"})", false},
        {SnapshotSchema::projection_request, projection.substr(0, projection.size() - 2) + R"(,"classifier":{"id":"c","version":"v"}}})", false},
        {SnapshotSchema::work_counts, R"({"read_bytes":0,"events":0,"items":0,"output_bytes":0,"elapsed_ms":17})", true},
        {SnapshotSchema::work_counts, R"({"read_bytes":0,"events":0,"items":0,"output_bytes":0,"x":-1})", false},
        {SnapshotSchema::work_counts, R"({"read_bytes":0,"events":0,"items":0,"output_bytes":0,"x":1.5})", false},
        {SnapshotSchema::work_counts, R"({"read_bytes":0,"events":0,"items":0,"output_bytes":0,"x":"x"})", false},
        {SnapshotSchema::work_counts, R"({"read_bytes":0,"events":0,"output_bytes":0})", false},
        {SnapshotSchema::usage, kUsage, true},
        {SnapshotSchema::usage, usage_no_transport, false},
        {SnapshotSchema::usage, usage_21, false},
        {SnapshotSchema::request, request("unknown_op", "", false), false},
        {SnapshotSchema::request, request("release", R"("kind":"lease","token":"t")", false), false},
        {SnapshotSchema::request, request("release", R"("kind":"lease","token":"t","owner_epoch":null)", false), false},
        {SnapshotSchema::request, request("release", R"("kind":"lease","token":"t","owner_epoch":"e")", false), true},
        {SnapshotSchema::request, request("release", R"("kind":"cursor","token":"t")", false), true},
        {SnapshotSchema::request, request("release", R"("kind":"cursor","token":"t","owner_epoch":null)", false), true},
        {SnapshotSchema::request, request("tail", R"("path":"/a","count":0)"), false},
        {SnapshotSchema::request, request("tail", R"("path":"/a","count":257)"), false},
        {SnapshotSchema::request, request("tail", R"("path":"/a","count":1)"), true},
        {SnapshotSchema::request, request("tail", R"("path":"/a","count":256)"), true},
        {SnapshotSchema::request, request("tail", R"("path":"a","count":1)"), false},
        {SnapshotSchema::request, request("stats", "", false), true},
        {SnapshotSchema::request, request("stats", "", true), false},
        {SnapshotSchema::request, request("query", R"("view":)" + kView + R"(,"query":{"kind":"event_count"})"), true},
        {SnapshotSchema::request,
         request("query", R"("view":{"handle":)" + kHandle +
                              R"(,"classifier":{"id":"c","version":"1"},"selectors":[],"attachments":["/a"]},"query":{"kind":"event_count"})"),
         false},
        {SnapshotSchema::request,
         request("mine", R"("view":{"handle":)" + kHandle +
                             R"(,"classifier":{"id":"c","version":"1"},"selectors":[{"kind":"prior"}],"attachments":["/a"]},"policy":{"id":"p","version":"1"})"),
         true},
        {SnapshotSchema::request,
         request("capture", R"("view":)" + kView + R"(,"anchors":[],"before":0,"after":0,"preview_chars":0)"), true},
        {SnapshotSchema::request, request("discover", R"("roots":["/r"])"), false},
        {SnapshotSchema::request, request("discover", R"("roots":["/r"],"checkpoint":null)"), true},
        {SnapshotSchema::request, graph_query(R"("query":{"kind":"deep_predicate_inputs","order":"forward"})"), true},
        {SnapshotSchema::request,
         request("query_graph", R"("handle":{"graph_id":"g","owner_epoch":"e","revision":"r","complete":false},"selectors":[],"query":{"kind":"deep_predicate_inputs","order":"forward"})"),
         false},
        {SnapshotSchema::request, graph_query(R"("query":{"kind":"has_tool","pattern":"x","subagents":false})"), false},
        {SnapshotSchema::request, graph_query(R"("query":{"kind":"has_tool","pattern":"x","subagents":true},"observers":[{"kind":"has_edit","subagents":true}])"), true},
        {SnapshotSchema::request, graph_query(R"("query":{"kind":"has_tool","pattern":"x","subagents":true},"observers":null)"), true},
        {SnapshotSchema::request, graph_query(R"("query":{"kind":"has_tool","pattern":"x","subagents":true},"observers":[null])"), false},
        {SnapshotSchema::request, graph_query(R"("query":{"kind":"has_tool","pattern":"x","subagents":true},"observers":[{"kind":"has_command_regex","pattern":"x","subagents":true}])"), false},
        {SnapshotSchema::request, graph_query(R"("query":{"kind":"has_tool","pattern":"x","subagents":true},"observers":[])"), false},
        {SnapshotSchema::request, request("query", R"("view":)" + kView + R"(,"query":{"kind":"signal_texts","window":"current_turn","origin":"any","thinking":true})"), true},
        {SnapshotSchema::request, request("query", R"("view":)" + kView + R"(,"query":{"kind":"signal_texts","window":3,"origin":"any","thinking":true})"), true},
        {SnapshotSchema::request, request("query", R"("view":)" + kView + R"(,"query":{"kind":"signal_texts","window":"prior","origin":"any","thinking":true})"), false},
        {SnapshotSchema::request, request("tail", R"("path":"/a","count":1)").replace(request("tail", "").find("\"deadline_unix_ms\":5"), 20, "\"deadline_unix_ms\":0"), false},
        {SnapshotSchema::request, request("tail", R"("path":"/a","count":1)").replace(request("tail", "").find("\"deadline_unix_ms\":5"), 20, "\"deadline_unix_ms\":9007199254740991"), true},
        {SnapshotSchema::request, request("tail", R"("path":"/a","count":1)").replace(request("tail", "").find("\"deadline_unix_ms\":5"), 20, "\"deadline_unix_ms\":9007199254740992"), false},
        {SnapshotSchema::request, "{" + kEnv + R"("operation":"tail","deadline_unix_ms":5,"limits":)" + limits_big + R"(,"path":"/a","count":1})", false},
        {SnapshotSchema::call_context, kContext + "}", true},
        {SnapshotSchema::call_context, kContext + R"(,"work_class":"background"})", true},
        {SnapshotSchema::call_context, kContext + R"(,"work_class":"idle"})", false},
        {SnapshotSchema::call_context, R"({"claimant":"c","admission":"hook","authority":{"kind":"user","effective_uid":"-1"},"registry_generation":"g"})", false},
        {SnapshotSchema::call_context, R"({"claimant":"c","admission":"hook","authority":{"kind":"user","effective_uid":""},"registry_generation":"g"})", false},
        {SnapshotSchema::call_context, R"({"claimant":"c","admission":"review","authority":{"kind":"restricted_roots","effective_uid":"1","roots":[]},"registry_generation":"g"})", false},
        {SnapshotSchema::call_context, R"({"claimant":"c","admission":"review","authority":{"kind":"restricted_roots","effective_uid":"1","roots":["/r"]},"registry_generation":"g"})", true},
        {SnapshotSchema::call_context, R"({"claimant":"c","admission":"review","authority":{"kind":"user","effective_uid":"1","roots":["/r"]},"registry_generation":"g"})", false},
        {SnapshotSchema::store_config, "{}", true},
        {SnapshotSchema::store_config, R"({"max_leases":0})", false},
        {SnapshotSchema::store_config, R"({"max_leases":-3})", false},
        {SnapshotSchema::store_config, R"({"max_lease":3})", false},
        {SnapshotSchema::store_config, R"({"max_scan_read_bytes":1099511627776,"prepared_fact_producer":null})", true},
        {SnapshotSchema::store_config, R"({"prepared_fact_producer":""})", false},
        {SnapshotSchema::tool_registry, "[]", true},
        {SnapshotSchema::tool_registry, registry257, false},
        {SnapshotSchema::tool_registry, R"([{"name":"n","behaves_like":"Edit","span_edit":null}])", true},
        {SnapshotSchema::tool_registry, R"([{"name":"n","behaves_like":"Edit","span_edit":{"path":"p","content":"c","delete":null}}])", true},
        {SnapshotSchema::tool_registry, R"([{"name":"n","behaves_like":"Edit"}])", false},
        {SnapshotSchema::handle, kHandle, true},
        {SnapshotSchema::handle, R"({"owner_epoch":"e","snapshot_id":"s","generation":"g"})", false},
        {SnapshotSchema::classifier, R"({"id":"c","version":"1"})", true},
        {SnapshotSchema::classifier, R"({"id":"","version":"1"})", false},
        {SnapshotSchema::hydration_budget,
         R"({"before":{"turn_chars":0,"tool_chars":0},"trigger":{"turn_chars":1,"tool_chars":1},"after":{"turn_chars":2,"tool_chars":2}})", true},
        {SnapshotSchema::hydration_budget, R"({"before":{"turn_chars":0,"tool_chars":0},"trigger":{"turn_chars":1,"tool_chars":1}})", false},
    };
    // Takes the shared set of compiled validators instead of compiling again, so the test
    // exercises the objects that other callers of this function get too.
    const SnapshotValidators& set = snapshot_validators();
    for (const Case& c : cases)
        EXPECT_EQ(set[c.member].accepts(json(c.doc)), c.valid) << snapshot_schema_name(c.member) << ": " << c.doc;
}

TEST(SnapshotSchemas, FirstUseFromManyThreadsBuildsOneSet) {
    // Sized before the threads start, so each thread writes to a slot of its own, nothing is
    // reallocated and no lock is needed.
    std::vector<const SnapshotValidators*> seen(8);
    std::vector<std::thread> threads;
    // The index is captured by value, since the loop variable changes while the threads run. The
    // slots are captured by reference and outlive the threads, which are joined below before the
    // slots are read.
    for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &snapshot_validators(); });
    for (auto& t : threads) t.join();
    for (const auto* s : seen) EXPECT_EQ(s, seen[0]);
}

// ---- JSON arguments ----

TEST(JsonArguments, NumbersNormaliseToSafeIntegers) {
    // The variant's active member says which outcome is expected: an integer for success, a text
    // for the exact error message.
    struct Case {
        std::string_view text;
        std::variant<std::int64_t, std::string_view> want;  // the integer, or the error message
    };
    // A value is judged as a whole, not by its spelling: 120e-1 is 12 and passes, 0.25e1 is 2.5
    // and does not. Zero is accepted with an exponent of any size. An exponent of
    // 9223372036854775807 still fits 64 bits, so 1 with it is merely too large a number, while 10
    // with it equals 1e9223372036854775808 and is refused for the exponent.
    const Case cases[] = {
        {"1.0", 1}, {"1e3", 1000}, {"1000.0e0", 1000}, {"2.50e1", 25}, {"1.50e1", 15}, {"-0.0", 0},
        {"-12.50e+3", -12500}, {"0e99999999999999999999", 0}, {"9007199254740991", 9007199254740991},
        {"-9007199254740991", -9007199254740991}, {"1E+2", 100}, {"0.000", 0}, {"120e-1", 12},
        {"1.5", "fractional metadata number"}, {"1e-1", "fractional metadata number"},
        {"0.25e1", "fractional metadata number"}, {"1.50", "fractional metadata number"},
        {"9007199254740992", "metadata integer exceeds safe range"},
        {"1e16", "metadata integer exceeds safe range"},
        {"12345678901234567", "metadata integer exceeds safe range"},
        {"1e99999999999999999999", "integer exponent exceeds safe range"},
        {"1e-99999999999999999999", "integer exponent exceeds safe range"},
        {"1e", "integer exponent exceeds safe range"}, {"1e+", "integer exponent exceeds safe range"},
        {"1e9223372036854775807", "metadata integer exceeds safe range"},
        {"10e9223372036854775807", "integer exponent exceeds safe range"},
    };
    for (const Case& c : cases) {
        auto got = normalize_json_number(c.text);
        if (std::holds_alternative<std::int64_t>(c.want)) {
            // Asserted before the value is read, because a failed result has none. The other
            // branch guards the read of the error in the same way.
            ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message;
            EXPECT_EQ(*got, std::get<std::int64_t>(c.want)) << c.text;
        } else {
            ASSERT_FALSE(got.ok()) << c.text;
            EXPECT_EQ(got.error().message, std::get<std::string_view>(c.want)) << c.text;
            EXPECT_EQ(got.error().kind, status::ErrorKind::invalid_request) << c.text;
        }
    }
}

TEST(JsonArguments, ReadCapsParsesNormalisesAndValidates) {
    using status::ErrorKind;
    // Checks one refusal by exact message and kind. The ASSERT leaves only the lambda, so the
    // calls after it still run.
    auto fails = [](std::string_view text, SnapshotSchema member, std::string_view message, ErrorKind kind) {
        auto r = read_json_argument(text, member);
        ASSERT_FALSE(r.ok()) << text;
        EXPECT_EQ(r.error().message, message) << text;
        EXPECT_EQ(r.error().kind, kind) << text;
    };
    // The cap: exactly 16 MiB is read (and refused by the schema), one byte more is not looked at.
    std::string big = "[" + std::string(kMaxJsonArgumentBytes - 2, ' ') + "]";
    // Brackets around blanks are an empty array: valid JSON, but not the object this schema wants.
    // Getting the schema's message, and not the limit's, proves that a text of exactly the limit
    // was read to its end.
    fails(big, SnapshotSchema::store_config, "input does not match snapshot schema", ErrorKind::invalid_request);
    fails(big + " ", SnapshotSchema::store_config, "JSON input exceeds byte limit", ErrorKind::source_limit);
    fails("{", SnapshotSchema::store_config, "malformed JSON input", ErrorKind::invalid_request);
    fails("{} {}", SnapshotSchema::store_config, "malformed JSON input", ErrorKind::invalid_request);
    // The document would fail the schema as well, but the message is that of the number. Numbers
    // are normalised before the schema is consulted.
    fails(R"({"max_leases": 1.5})", SnapshotSchema::store_config, "fractional metadata number",
          ErrorKind::invalid_request);
    fails(R"({"max_leases": 1e99999999999999999999})", SnapshotSchema::store_config,
          "integer exponent exceeds safe range", ErrorKind::invalid_request);
    // Zero is a good number and passes normalisation, so here the refusal comes from the schema's
    // minimum.
    fails(R"({"max_leases": 0})", SnapshotSchema::store_config, "input does not match snapshot schema",
          ErrorKind::invalid_request);
    // Only a number of the JSON grammar is normalised, however far beyond the reader's range;
    // a number-like text outside the grammar is not JSON.
    fails(R"({"max_leases": 123456789012345678901234567890})", SnapshotSchema::store_config,
          "metadata integer exceeds safe range", ErrorKind::invalid_request);
    // The grammar is checked before normalisation. Given directly to normalize_json_number, "1e"
    // is refused for its exponent, as in the table above. Inside a document the same text is
    // malformed JSON and never gets that far.
    for (std::string_view number : {"01", "1.", "-", "00", "1.2.3", "--1", "1e", "-1e+", "1e400.5"})
        fails(R"({"max_leases": )" + std::string(number) + "}", SnapshotSchema::store_config, "malformed JSON input",
              ErrorKind::invalid_request);
    // A number inside a string stays text; repeated keys keep the last; keys come out sorted.
    auto ok = read_json_argument(R"({"prepared_fact_producer": "1.5", "max_leases": 0, "max_leases": 2.0e2,
                                     "max_items_per_page": 0e999999999999})",
                                 SnapshotSchema::store_config);
    ASSERT_FALSE(ok.ok());  // max_items_per_page normalises to 0, below its minimum
    auto v = read_json_argument(R"({"prepared_fact_producer": "1.5", "max_leases": 0, "max_leases": 2.0e2})",
                                SnapshotSchema::store_config);
    ASSERT_TRUE(v.ok()) << v.error().message;
    // The last "max_leases" counts, written 2.0e2 and stored as 200. The first one, 0, would have
    // broken the minimum. The quoted 1.5 is still a string, and the keys have changed places
    // compared with the input.
    EXPECT_EQ(compact(*v), R"({"max_leases":200,"prepared_fact_producer":"1.5"})");
    // The plain reader takes numbers as written and repeated keys as they stand.
    auto plain = parse_json_argument(R"({"a": 1.5, "a": 2})", 100);
    ASSERT_TRUE(plain.ok());
    // Neither the fraction nor the repeated key is touched, in contrast to read_json_argument,
    // which refuses the one and reduces the other.
    EXPECT_EQ(compact(*plain), R"({"a":1.5,"a":2})");
    // The text has six bytes and the limit is five. It is refused for its length although it is
    // valid JSON.
    auto capped = parse_json_argument("[1, 2]", 5);
    ASSERT_FALSE(capped.ok());
    EXPECT_EQ(capped.error().kind, ErrorKind::source_limit);
    EXPECT_EQ(parse_json_argument("nope", 100).error().message, "malformed JSON input");
    // Values built in code: validated as they stand, the last of a repeated key counting.
    EXPECT_TRUE(validate_json_value(json(R"({"id": "", "id": "c", "version": "1"})"), SnapshotSchema::classifier).ok());
    // The document lacks the required "version", so a value built in code gets the same message as
    // one read from text.
    EXPECT_EQ(validate_json_value(json(R"({"id": "c"})"), SnapshotSchema::classifier).error().message,
              "input does not match snapshot schema");
}

// ---- Agreement with Python's jsonschema ----

// Documents drawn from a schema: valid by construction as far as the generator reads the
// keywords, then mutated; the verdicts are the oracle's, not the generator's.
class Generator {
public:
    // Keeps a reference to the root, which must therefore outlive the generator. The fixed seed
    // makes the documents repeatable.
    Generator(const Value& root, std::uint64_t seed) : root_(root), rng_(seed) {}

    // Builds a document from the top of the schema down. The keywords are tried in a fixed order:
    // references, boolean schemas, "const", "enum", unions, and only then the type. Keywords it
    // does not look at are ignored, so the result may be invalid. That does no harm, because the
    // oracle judges it afterwards.
    Value valid(const Value& schema, int depth = 0) {
        // The pointer moves along a chain of references until a schema without one is reached.
        // Keywords standing beside a "$ref" are not considered.
        const Value* s = &schema;
        while (const Value* r = s->find("$ref")) s = resolve(r->as_string());
        if (s->is_bool()) return Value::from_i64(1);
        if (const Value* c = s->find("const")) return *c;
        if (const Value* e = s->find("enum")) return e->as_array()[pick(e->size())];
        for (const char* union_key : {"oneOf", "anyOf"})
            if (const Value* u = s->find(union_key)) {
                // One branch is drawn and the document is built from it alone. When a type stands
                // beside the union, the schema is built by its type and the union is left to
                // chance.
                if (s->find("type") == nullptr) return valid(u->as_array()[pick(u->size())], depth + 1);
            }
        const Value* type = s->find("type");
        // A schema without a type is treated as an object.
        std::string_view t = type ? type->as_string() : "object";
        if (t == "null") return Value::null();
        if (t == "boolean") return Value::boolean(coin());
        if (t == "integer") return integer(*s);
        if (t == "string") return string(*s);
        if (t == "array") {
            // The upper bound is held to three above the lower one, so that documents stay small.
            // With minItems 1 and maxItems 256 the range is 1 to 4, and the draw below includes
            // both ends.
            std::uint64_t lo = bound(*s, "minItems", 0), hi = std::min<std::uint64_t>(bound(*s, "maxItems", 3), lo + 3);
            std::vector<Value> items;
            std::uint64_t n = lo + pick(hi - lo + 1);
            for (std::uint64_t i = 0; i < n; ++i) items.push_back(valid(*s->find("items"), depth + 1));
            return Value::array(std::move(items));
        }
        std::vector<Member> members;
        // Required members are always written. An optional one is written on the toss of a coin,
        // which is thrown only when the member is not required.
        std::set<std::string> required;
        if (const Value* r = s->find("required"))
            for (const Value& k : r->as_array()) required.insert(std::string(k.as_string()));
        if (const Value* props = s->find("properties")) {
            for (const Member& m : props->members())
                if (required.count(std::string(m.key())) || coin()) members.emplace_back(m.key(), valid(m.value(), depth + 1));
        } else if (const Value* extra = s->find("additionalProperties"); extra && extra->is_object()) {
            // The object is a map here: it names no properties but gives one schema for all
            // values. The required names take their values from that schema, and now and then one
            // further name is added.
            for (const std::string& k : required) members.emplace_back(k, valid(*extra, depth + 1));
            if (coin()) members.emplace_back("extra_count", valid(*extra, depth + 1));
        }
        return Value::object(std::move(members));
    }

    // One random change somewhere in the document.
    void mutate(Value& doc) {
        // Holds pointers into the document itself. Once a node is replaced, the pointers to what
        // was below it are no longer valid, so each path below changes one node and returns.
        std::vector<Value*> nodes;
        collect(doc, nodes);
        Value* at = nodes[pick(nodes.size())];
        // Draw 0 and draws 6 to 8 put an odd value in place of the node. Draws 2 to 5 each want
        // one type of node and fall through to the next when it is another. A draw of 2 on a
        // number passes the object and array cases and ends at the edge numbers. Draw 1 on
        // anything but a filled object becomes an odd value directly.
        switch (pick(9)) {
            case 0: *at = odd_value(); return;
            case 1:
                if (at->is_object() && at->size() > 0) {
                    auto members = at->members();
                    // The members are copied out before one is erased and the node is assigned,
                    // because the view belongs to the very object being replaced.
                    std::vector<Member> kept(members.begin(), members.end());
                    kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(pick(kept.size())));
                    *at = Value::object(std::move(kept));
                    return;
                }
                *at = odd_value();
                return;
            case 2:
                if (at->is_object()) {
                    std::vector<Member> kept(at->members().begin(), at->members().end());
                    // Never a repeated key: which one counts is the argument reader's rule.
                    std::string_view key = coin() && !at->find("kind") ? "kind" : "unknown_member";
                    kept.emplace_back(key, odd_value());
                    *at = Value::object(std::move(kept));
                    return;
                }
                [[fallthrough]];
            case 3:
                if (at->is_array()) {
                    std::vector<Value> items(at->as_array().begin(), at->as_array().end());
                    // One extra element usually stays within a limit, while 260 go beyond the
                    // limits of 256 items that the schemas set.
                    std::size_t copies = coin() ? 1 : 260;
                    // An empty array first gets an odd value, and the further rounds then copy
                    // that element. Otherwise the array's own first element is repeated.
                    for (std::size_t i = 0; i < copies; ++i) items.push_back(items.empty() ? odd_value() : items[0]);
                    *at = Value::array(std::move(items));
                    return;
                }
                [[fallthrough]];
            case 4:
                if (at->is_number()) {
                    // Most values come in pairs around a power of two, such as 256 and 257 or
                    // 16777216 and 16777217, so that a bound wrong by one is hit. One in four is
                    // written as a floating-point number, which must not change the verdict.
                    static const std::int64_t edges[] = {-1, 0, 1, 256, 257, 65536, 65537, 1000001, 16777216, 16777217,
                                                         536870913, 9007199254740991, 9007199254740992};
                    *at = pick(4) == 0 ? Value::from_f64(static_cast<double>(edges[pick(13)]), true)
                                       : Value::from_i64(edges[pick(13)]);
                    return;
                }
                [[fallthrough]];
            case 5:
                if (at->is_string()) {
                    static const char* texts[] = {"", "x", "/", "/a", "0", "12", "-1", "a1", "user", "lease",
                                                  "cursor", "current_turn", "has_tool", "ok", "hook"};
                    if (pick(3) == 0) {
                        // Repeats the unit 255, 256 or 257 times. With "é", which takes two bytes,
                        // 256 code points are 512 bytes, so a length counted in bytes would give
                        // another verdict than one counted in code points.
                        std::string_view unit = pick(2) ? "é" : "a";
                        *at = Value::string(repeat(unit, 255 + pick(3)));
                    } else {
                        *at = Value::string(texts[pick(15)]);
                    }
                    return;
                }
                [[fallthrough]];
            default: *at = odd_value(); return;
        }
    }

private:
    // Cuts the prefix "#/$defs/" off without checking it and looks the rest up in the root. Each
    // reference in a schema given to the generator must have this form and name an existing
    // definition.
    const Value* resolve(std::string_view ref) {
        std::string_view title = ref.substr(std::string_view("#/$defs/").size());
        return root_.find("$defs")->find(title);
    }
    bool coin() { return rng_() & 1; }
    // A range of zero gives 0 without touching the engine and avoids a division by zero. It occurs
    // for a string whose maximum length is 0.
    std::uint64_t pick(std::uint64_t n) { return n == 0 ? 0 : rng_() % n; }
    // Reads a numeric keyword of the schema, or gives the default when the schema does not have
    // it.
    static std::uint64_t bound(const Value& s, std::string_view key, std::uint64_t dflt) {
        const Value* v = s.find(key);
        return v ? static_cast<std::uint64_t>(v->as_i64()) : dflt;
    }
    static std::string repeat(std::string_view s, std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += s;
        return out;
    }
    Value integer(const Value& s) {
        std::int64_t lo = s.find("minimum") ? s.find("minimum")->as_i64() : 0;
        std::int64_t hi = s.find("maximum") ? s.find("maximum")->as_i64() : 1000;
        // The two bounds themselves get one draw in five each, since errors are likeliest there.
        // Without keywords the range is 0 to 1000.
        switch (pick(5)) {
            case 0: return Value::from_i64(lo);
            case 1: return Value::from_i64(hi);
            case 2: return Value::from_f64(static_cast<double>(lo + 1), true);  // written 2.0: still an integer
            // The distance from the lower bound is held to 1000. For a range of 1 to
            // 9007199254740991 this gives 1 to 1001.
            default: return Value::from_i64(lo + static_cast<std::int64_t>(pick(static_cast<std::uint64_t>(std::min<std::int64_t>(hi - lo, 1000)) + 1)));
        }
    }
    Value string(const Value& s) {
        const Value* pattern = s.find("pattern");
        std::uint64_t lo = bound(s, "minLength", 0), hi = std::min<std::uint64_t>(bound(s, "maxLength", 12), 12);
        // The digits pattern gets a string made for it. The only other form of pattern provided
        // for is one that wants a leading slash.
        if (pattern && pattern->as_string() == "^[0-9]+$") return Value::string(std::to_string(rng_() % 100000));
        std::string out = pattern ? "/" : "";
        static const char* pieces[] = {"a", "b", "é", "😀", "_", "-", " ", "z"};
        // Each piece is one code point, so pieces can be counted against lengths given in code
        // points. With a pattern the slash already takes one place. For lengths 1 to 256 the bound
        // hi is 12, so 0 to 11 pieces follow the slash. With a maximum length of 0 the loop
        // condition leaves the string empty.
        std::uint64_t n = std::max<std::uint64_t>(lo, 1 + pick(hi)) - (pattern ? 1 : 0);
        for (std::uint64_t i = 0; i < n && i < hi; ++i) out += pieces[pick(8)];
        return Value::string(out);
    }
    // Small values of six JSON types. Which of them break the schema depends on where they are
    // put, so a mutated document may still be valid.
    Value odd_value() {
        switch (pick(8)) {
            case 0: return Value::null();
            case 1: return Value::boolean(true);
            case 2: return Value::from_i64(0);
            case 3: return Value::from_f64(1.5);
            case 4: return Value::string("x");
            case 5: return Value::array({});
            case 6: return Value::object({});
            default: return Value::from_i64(-1);
        }
    }
    // Lists the value itself first and then all that is nested in it, so the root can be picked
    // for a change like any other node.
    static void collect(Value& v, std::vector<Value*>& out) {
        out.push_back(&v);
        if (v.is_array())
            for (Value& e : v.as_array_mut()) collect(e, out);
        else if (v.is_object())
            for (Member& m : v.members_mut()) collect(m.value(), out);
    }

    const Value& root_;
    std::mt19937_64 rng_;
};

// Has the compiled validators and jsonschema judge the same documents and compares the verdicts.
// For each schema 400 documents are made, and the generator's own idea of validity is never used
// as the answer.
TEST(SnapshotSchemas, AgreeWithPythonJsonschemaOnGeneratedDocuments) {
    constexpr int kPerSchema = 400;  // half valid as generated, half mutated
    auto docs = build_snapshot_schema_documents();
    const SnapshotValidators& set = snapshot_validators();
    std::string schemas = "[";
    std::string lines;
    std::vector<std::pair<std::size_t, Value>> cases;
    for (std::size_t i = 0; i < kSnapshotSchemaCount; ++i) {
        // The schemas are joined in index order, so the number written in front of each document
        // also finds its schema in Python's list.
        schemas += (i ? "," : "") + compact(docs.documents[i]);
        // Definition documents name their target through "$ref"; generate from the root they copy.
        Generator gen(docs.documents[i], 0x5eed0000 + i);
        for (int k = 0; k < kPerSchema; ++k) {
            Value d = gen.valid(docs.documents[i]);
            // Even rounds keep the document as generated and odd ones change it once, so most
            // invalid documents are only one step from a valid one.
            if (k % 2) gen.mutate(d);
            cases.emplace_back(i, std::move(d));
        }
    }
    schemas += "]";
    // Written as the schema's index, a tab and the document on one line. The script splits at the
    // first tab only and takes the rest of the line as the document.
    for (const auto& [i, d] : cases) lines += std::to_string(i) + "\t" + compact(d) + "\n";
    fs::path dir = fs::temp_directory_path() / ("rz_schema_agree_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // The stream is a temporary that is destroyed at the end of the statement, which flushes and
    // closes the file before the script reads it.
    std::ofstream(dir / "schemas.json") << schemas;
    std::ofstream(dir / "cases.tsv") << lines;
    auto verdicts = test::run_python(R"(
import json, sys
from jsonschema import Draft202012Validator
d = sys.argv[1] if len(sys.argv) > 1 else ")" + dir.string() + R"("
schemas = [Draft202012Validator(s) for s in json.load(open(d + "/schemas.json"))]
out = []
for line in open(d + "/cases.tsv"):
    i, doc = line.rstrip("\n").split("\t", 1)
    out.append("1" if schemas[int(i)].is_valid(json.loads(doc)) else "0")
print("".join(out))
)");
    // Both files go before the first check that may end the test.
    fs::remove_all(dir);
    if (!has_jsonschema()) GTEST_SKIP() << "python3 with jsonschema not available";
    ASSERT_TRUE(verdicts) << "the jsonschema run failed";
    // One verdict per document and the final line break. Anything else would shift the verdicts
    // against the cases.
    ASSERT_EQ(verdicts->size(), cases.size() + 1);
    // The braces set all counters to zero. They count the oracle's valid verdicts for each schema.
    std::array<std::size_t, kSnapshotSchemaCount> valid{};
    std::size_t disagreements = 0;
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const auto& [i, d] = cases[k];
        bool oracle = (*verdicts)[k] == '1';
        bool ours = set[static_cast<SnapshotSchema>(i)].accepts(d);
        valid[i] += oracle;
        // As in the random comparison, each disagreement is counted and only the first ten are
        // printed.
        if (ours != oracle && ++disagreements <= 10)
            ADD_FAILURE() << snapshot_schema_name(static_cast<SnapshotSchema>(i)) << ": ours " << ours << ", jsonschema "
                          << oracle << ": " << compact(d);
    }
    EXPECT_EQ(disagreements, 0u);
    std::size_t total_valid = 0;
    for (std::size_t n : valid) total_valid += n;
    std::printf("[ agree    ] %zu documents over %zu schemas, %zu valid and %zu invalid by jsonschema, %zu disagreements\n",
                cases.size(), kSnapshotSchemaCount, total_valid, cases.size() - total_valid, disagreements);
    // Both verdicts occur for every member, so the comparison means something.
    for (std::size_t i = 0; i < kSnapshotSchemaCount; ++i) {
        // With 400 documents for each schema, more than 80 and fewer than 360 must be valid. The
        // check is made for each schema, because a sum over all of them could hide one whose
        // documents are all refused.
        EXPECT_GT(valid[i], kPerSchema / 5u) << snapshot_schema_name(static_cast<SnapshotSchema>(i));
        EXPECT_LT(valid[i], kPerSchema - kPerSchema / 10u) << snapshot_schema_name(static_cast<SnapshotSchema>(i));
    }
}

}  // namespace
}  // namespace rz::core::snapshot_protocol
