// Schema compilation into a flat node program (ECMA-262 patterns translated for the regex
// engine, local references resolved once) and its bounded evaluation over an instance.
#include "core/jsonschema/validator.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/support/utf8.hpp"

namespace rz::core::jsonschema {

using value::Kind;
using value::Member;
using value::Value;

// ---- ECMA-262 patterns ----

namespace {

// ECMA-262's \w and its white space and line terminators, as class contents.
constexpr std::string_view kWordClass = "A-Za-z0-9_";
// Written without brackets so that it can be spliced into a class that is already open or wrapped
// as `[...]` or `[^...]`. Spelling the characters out keeps the result independent of what the
// engine itself takes `\s` to mean.
constexpr std::string_view kSpaceClass =
    "\\t\\n\\x{0B}\\f\\r \\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}\\x{FEFF}";
// The first branch is the end of a word, the second its start. The negative lookarounds also hold
// at the edges of the text, where there is no character, so in "ab c" this matches at offsets 0,
// 2, 3 and 4.
constexpr std::string_view kWordBoundary =
    "(?:(?<=[A-Za-z0-9_])(?![A-Za-z0-9_])|(?<![A-Za-z0-9_])(?=[A-Za-z0-9_]))";
// The exact complement: both neighbours are word characters or neither is. In "ab c" only offset 1
// qualifies, and an empty text qualifies through the second branch.
constexpr std::string_view kNotWordBoundary =
    "(?:(?<=[A-Za-z0-9_])(?=[A-Za-z0-9_])|(?<![A-Za-z0-9_])(?![A-Za-z0-9_]))";

bool is_hex(char c) { return support::hex_digit_value(c) >= 0; }

// Six digits at most keep the value within 0xFFFFFF, so the 32-bit sum cannot overflow. That still
// exceeds the Unicode range, which the caller has to check. "1F600" runs through 1, 31, 502, 8032
// and ends at 128512.
std::optional<std::uint32_t> hex_value(std::string_view digits) {
    if (digits.empty() || digits.size() > 6) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : digits) {
        const int d = support::hex_digit_value(c);
        if (d < 0) return std::nullopt;
        v = v * 16 + static_cast<std::uint32_t>(d);
    }
    return v;
}

void append_code_point(std::string& out, std::uint32_t cp) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string hex;
    do {
        hex.insert(hex.begin(), kDigits[cp % 16]);
        cp /= 16;
    } while (cp != 0);
    out += "\\x{";
    out += hex;
    out += '}';
}

// Reads "\u" escapes at `i` (pointing at the backslash); a surrogate pair written as two
// escapes becomes one code point. Advances `i` past what it read.
std::optional<std::uint32_t> read_unicode_escape(std::string_view p, std::size_t& i) {
    // `hex_value` takes one to six digits and `substr` shortens silently at the end of the text,
    // so this length check is what insists on exactly four.
    auto four = [&](std::size_t at) -> std::optional<std::uint32_t> {
        if (at + 4 > p.size()) return std::nullopt;
        return hex_value(p.substr(at, 4));
    };
    if (i + 2 < p.size() && p[i + 2] == '{') {
        std::size_t close = p.find('}', i + 3);
        if (close == std::string_view::npos) return std::nullopt;
        auto v = hex_value(p.substr(i + 3, close - i - 3));
        // Surrogates are refused in the braced form even when two of them would make a pair. Empty
        // braces already fail in `hex_value`.
        if (!v || *v > 0x10FFFF || (*v >= 0xD800 && *v <= 0xDFFF)) return std::nullopt;
        i = close + 1;
        return v;
    }
    auto v = four(i + 2);
    if (!v) return std::nullopt;
    // Steps over the first escape before looking for a second one, so `i` may have moved even when
    // the result is empty. The caller gives up on the whole pattern in that case and never uses
    // `i` again.
    i += 6;
    if (*v >= 0xD800 && *v <= 0xDBFF) {
        if (i + 1 < p.size() && p[i] == '\\' && p[i + 1] == 'u') {
            auto low = four(i + 2);
            if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
                i += 6;
                return 0x10000 + ((*v - 0xD800) << 10) + (*low - 0xDC00);
            }
        }
        return std::nullopt;  // a lone surrogate has no UTF-8 form
    }
    if (*v >= 0xDC00 && *v <= 0xDFFF) return std::nullopt;
    return v;
}

// The general categories by their long names, which the engine knows only by the short ones.
constexpr std::pair<std::string_view, std::string_view> kCategoryNames[] = {
    {"Letter", "L"}, {"Cased_Letter", "L&"}, {"Uppercase_Letter", "Lu"}, {"Lowercase_Letter", "Ll"},
    {"Titlecase_Letter", "Lt"}, {"Modifier_Letter", "Lm"}, {"Other_Letter", "Lo"}, {"Mark", "M"},
    {"Combining_Mark", "M"}, {"Nonspacing_Mark", "Mn"}, {"Spacing_Mark", "Mc"}, {"Enclosing_Mark", "Me"},
    {"Number", "N"}, {"Decimal_Number", "Nd"}, {"digit", "Nd"}, {"Letter_Number", "Nl"}, {"Other_Number", "No"},
    {"Punctuation", "P"}, {"punct", "P"}, {"Connector_Punctuation", "Pc"}, {"Dash_Punctuation", "Pd"},
    {"Open_Punctuation", "Ps"}, {"Close_Punctuation", "Pe"}, {"Initial_Punctuation", "Pi"},
    {"Final_Punctuation", "Pf"}, {"Other_Punctuation", "Po"}, {"Symbol", "S"}, {"Math_Symbol", "Sm"},
    {"Currency_Symbol", "Sc"}, {"Modifier_Symbol", "Sk"}, {"Other_Symbol", "So"}, {"Separator", "Z"},
    {"Space_Separator", "Zs"}, {"Line_Separator", "Zl"}, {"Paragraph_Separator", "Zp"}, {"Other", "C"},
    {"Control", "Cc"}, {"cntrl", "Cc"}, {"Format", "Cf"}, {"Surrogate", "Cs"}, {"Private_Use", "Co"},
    {"Unassigned", "Cn"},
};

// The property of "\p{...}" at `i` (the backslash) in the engine's spelling; advances `i`.
std::optional<std::string> property_name(std::string_view p, std::size_t& i) {
    // Only the braced form is accepted; the engine's shorthand of a single letter after `\p` has
    // no counterpart in ECMA-262.
    if (i + 2 >= p.size() || p[i + 2] != '{') return std::nullopt;
    std::size_t close = p.find('}', i + 3);
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view name = p.substr(i + 3, close - i - 3);
    i = close + 1;
    // A category prefix is dropped and the rest goes on to the name table, whereas a script
    // returns at once with the prefix the engine expects. So "gc=Letter" ends as "L" and
    // "Script=Greek" as "sc:Greek".
    for (std::string_view prefix : {"General_Category=", "gc="})
        if (name.starts_with(prefix)) name.remove_prefix(prefix.size());
    for (std::string_view prefix : {"Script=", "sc="})
        if (name.starts_with(prefix)) return std::string("sc:").append(name.substr(prefix.size()));
    for (std::string_view prefix : {"Script_Extensions=", "scx="})
        if (name.starts_with(prefix)) return std::string("scx:").append(name.substr(prefix.size()));
    if (name.empty() || name.find_first_of("{}\\") != std::string_view::npos) return std::nullopt;
    for (const auto& [long_name, short_name] : kCategoryNames)
        if (name == long_name) return std::string(short_name);
    // Names missing from the table, short ones such as "Lu" among them, pass unchanged. Whether
    // such a property exists is left for the engine to decide when the pattern is compiled.
    return std::string(name);
}

}  // namespace

// Rewrites the pattern in one pass from left to right, with `in_class` as the only state besides
// the position. An empty result means that some construct is not carried over. A returned string
// is not yet known to be valid: unbalanced groups, for instance, are copied through and left to
// the engine's own compilation.
std::optional<std::string> translate_ecma_pattern(std::string_view p) {
    std::string out;
    out.reserve(p.size() + 16);
    bool in_class = false;
    std::size_t i = 0;
    while (i < p.size()) {
        char c = p[i];
        if (c == '\\') {
            if (i + 1 >= p.size()) return std::nullopt;
            char e = p[i + 1];
            switch (e) {
                // ASCII digits only, as ECMA-262 has it. Inside a class the bare range is spliced
                // in, so `[\d_]` becomes `[0-9_]`.
                case 'd': out += in_class ? "0-9" : "[0-9]"; break;
                case 'w':
                    if (!in_class) out += '[';
                    out += kWordClass;
                    if (!in_class) out += ']';
                    break;
                case 's':
                    if (!in_class) out += '[';
                    out += kSpaceClass;
                    if (!in_class) out += ']';
                    break;
                case 'D':
                case 'W':
                case 'S':
                    // A negated set cannot be spliced into an open class as a list of characters,
                    // so the pattern is refused rather than given another meaning.
                    if (in_class) return std::nullopt;
                    out += "[^";
                    out += e == 'D' ? std::string_view("0-9") : e == 'W' ? kWordClass : kSpaceClass;
                    out += ']';
                    break;
                case 'b':
                    // Within a class `\b` is the backspace character, not a boundary.
                    if (in_class) out += "\\x{08}";
                    else out += kWordBoundary;
                    break;
                case 'B':
                    if (in_class) return std::nullopt;
                    out += kNotWordBoundary;
                    break;
                case 'p':
                case 'P': {
                    // `property_name` moves `i` past the closing brace itself, so the case leaves
                    // through `continue`; the shared `i += 2` below would swallow two more
                    // characters.
                    auto name = property_name(p, i);
                    if (!name) return std::nullopt;
                    out += '\\';
                    out += e;
                    out += '{';
                    out += *name;
                    out += '}';
                    continue;
                }
                case 'u': {
                    auto cp = read_unicode_escape(p, i);
                    if (!cp) return std::nullopt;
                    append_code_point(out, *cp);
                    continue;
                }
                case 'x':
                    // Exactly two hex digits are required. Both are checked here, which is why the
                    // result of `hex_value` can be dereferenced on the next line without a test.
                    if (i + 3 >= p.size() || !is_hex(p[i + 2]) || !is_hex(p[i + 3])) return std::nullopt;
                    append_code_point(out, *hex_value(p.substr(i + 2, 2)));
                    i += 4;
                    continue;
                case '0':
                    // `\0` is the null character only when no digit follows; `\01` would be an old
                    // octal escape, so it is refused.
                    if (i + 2 < p.size() && p[i + 2] >= '0' && p[i + 2] <= '9') return std::nullopt;
                    out += "\\x{0}";
                    break;
                case '/': out += '/'; break;
                case 'v': out += "\\x{0B}"; break;
                default:
                    // Letters without an ECMA-262 meaning are errors there; the engine refuses most
                    // of them too. Everything else is the engine's own escape or a literal.
                    if ((e >= 'A' && e <= 'Z') || ((e >= 'a' && e <= 'z') && std::string_view("fnrtck").find(e) == std::string_view::npos))
                        return std::nullopt;
                    // Backreferences such as `\1` and escaped punctuation such as `\.` arrive here
                    // and are copied as they are.
                    out += '\\';
                    out += e;
                    break;
            }
            i += 2;
            continue;
        }
        if (in_class) {
            if (c == ']') in_class = false;
            // A bracket inside a class is an ordinary character in ECMA-262, but Perl-style
            // engines may read `[:` as the start of a named class. `[[:alpha:]]` becomes
            // `[\[:alpha:]]`: a class that ends at the first `]`, followed by a literal one.
            if (c == '[') out += '\\';
            out += c;
            ++i;
            continue;
        }
        switch (c) {
            case '[':
                // An empty class matches nothing in ECMA-262, while Perl-style engines would take
                // the `]` as its first member. An assertion that always fails says the same
                // without a class.
                if (p.substr(i, 2) == "[]") {
                    out += "(?!)";
                    i += 2;
                    continue;
                }
                // The negated empty class matches any character, line breaks included, hence the
                // dot with the `s` flag limited to its group.
                if (p.substr(i, 3) == "[^]") {
                    out += "(?s:.)";
                    i += 3;
                    continue;
                }
                in_class = true;
                out += '[';
                // The caret is copied together with the bracket, and the shared `++i` then steps
                // over it. Since `[]` and `[^]` were dealt with above, a `]` can no longer be the
                // first member of the class.
                if (i + 1 < p.size() && p[i + 1] == '^') {
                    out += '^';
                    ++i;
                }
                break;
            // ECMA-262's dot leaves out four line terminators, two of them outside ASCII, so they
            // are listed instead of relying on the engine's notion of a newline.
            case '.': out += "[^\\n\\r\\x{2028}\\x{2029}]"; break;
            // In Perl-style engines `$` also matches before a final newline. With `\z`, the
            // pattern "a$" refuses "a\n", as ECMA-262 without the multiline flag requires.
            case '$': out += "\\z"; break;
            case '(':
                if (i + 1 < p.size() && p[i + 1] == '?') {
                    std::string_view rest = p.substr(i + 2);
                    // Lets through only the group forms ECMA-262 shares: non-capturing, lookahead,
                    // lookbehind and named. Others the engine might well understand, such as
                    // `(?i)` or `(?>`, are refused, so a pattern's meaning never depends on the
                    // engine's extensions.
                    bool known = rest.starts_with(":") || rest.starts_with("=") || rest.starts_with("!") ||
                                 rest.starts_with("<=") || rest.starts_with("<!") ||
                                 (rest.starts_with("<") && rest.size() > 1 && rest[1] != '=' && rest[1] != '!');
                    if (!known) return std::nullopt;
                }
                out += c;
                break;
            default: out += c; break;
        }
        ++i;
    }
    if (in_class) return std::nullopt;
    return out;
}

// ---- The compiled program ----

namespace {

// One bit for each type name, so a "type" list folds into a single byte: ["string", "null"] is 16
// + 1 = 17. All seven bits together make 127.
enum TypeBit : std::uint8_t {
    kNull = 1,
    kBoolean = 2,
    kInteger = 4,
    kNumber = 8,
    kString = 16,
    kArray = 32,
    kObject = 64,
};

// One compiled schema. Subschemas are named by their index in the program's vector, not by
// pointer, so the vector may grow during compilation and schemas may refer to each other in
// cycles. An index of -1 means the keyword is absent.
struct Node {
    // The boolean schemas `true` and `false` compile to `always` and `never`; an object schema is
    // `keywords`, even when it is empty.
    enum class Form : std::uint8_t { always, never, keywords };
    Form form = Form::keywords;
    std::uint8_t types = 0;  // 0: no "type"
    std::int32_t ref = -1;
    std::optional<Value> constant;
    // Kept apart from the list because an empty "enum" compiles too, and it must reject every
    // value instead of counting as absent.
    bool has_enum = false;
    std::vector<Value> enumeration;
    std::optional<Value> minimum, maximum;
    std::optional<std::uint64_t> min_length, max_length, min_items, max_items;
    std::optional<support::Regex> pattern;
    std::vector<std::string> required;
    std::vector<std::pair<std::string, std::int32_t>> properties;  // sorted by key
    std::int32_t additional = -1;
    std::vector<std::int32_t> prefix_items;
    std::int32_t items = -1;
    std::vector<std::int32_t> all_of, any_of, one_of;
    std::int32_t if_ = -1, then_ = -1, else_ = -1;

    // Binary search, valid only while `properties` is sorted and free of repeated keys; the
    // compiler sees to both. Returns -1 for a key that has no schema of its own.
    std::int32_t property(std::string_view key) const {
        auto it = std::lower_bound(properties.begin(), properties.end(), key,
                                   [](const auto& p, std::string_view k) { return p.first < k; });
        return it != properties.end() && it->first == key ? it->second : -1;
    }
};

}  // namespace

// What a Validator keeps after compilation. Evaluation takes it by const reference, and its
// counters live in `Run`, not here.
struct Validator::Program {
    std::vector<Node> nodes;  // nodes[0] is the root
    ValidateLimits limits;
};

namespace {

// Skipped without looking at their values, so "format" checks nothing. Schemas under "$defs" are
// compiled only when some "$ref" leads to them.
constexpr std::string_view kIgnored[] = {
    "$schema", "$comment", "$defs", "title", "description", "default", "examples", "deprecated", "readOnly",
    "writeOnly", "format", "contentEncoding", "contentMediaType", "contentSchema",
};
// Finding one of these stops the compilation: ignoring it would give a validator that silently
// drops part of what the schema says. A keyword that is in neither list and has no branch in
// `compile` is ignored instead.
constexpr std::string_view kUnsupported[] = {
    "not", "exclusiveMinimum", "exclusiveMaximum", "multipleOf", "uniqueItems", "contains", "minContains",
    "maxContains", "minProperties", "maxProperties", "dependentRequired", "dependentSchemas", "propertyNames",
    "patternProperties", "unevaluatedItems", "unevaluatedProperties", "$id", "$anchor", "$dynamicRef",
    "$dynamicAnchor", "$vocabulary", "$recursiveRef", "$recursiveAnchor",
};

bool listed(std::span<const std::string_view> list, std::string_view key) {
    return std::find(list.begin(), list.end(), key) != list.end();
}

CompileError malformed(std::string_view keyword) { return {CompileError::Kind::malformed, std::string(keyword)}; }

// Takes a number written either way, so 3 and 3.0 both give 3, while -1, 2.5 and an infinity give
// nothing.
std::optional<std::uint64_t> non_negative_integer(const Value& v) {
    switch (v.kind()) {
        case Kind::i64: return v.as_i64() >= 0 ? std::optional<std::uint64_t>(v.as_i64()) : std::nullopt;
        case Kind::u64: return v.as_u64();
        case Kind::f64: {
            double d = v.as_f64();
            if (!std::isfinite(d) || d < 0 || std::trunc(d) != d) return std::nullopt;
            // Casting a double beyond the 64-bit range is undefined behaviour. The threshold lies
            // a little below 2^64, about 1.845e19, and everything from there up becomes the
            // largest bound.
            return d >= 1.8e19 ? UINT64_MAX : static_cast<std::uint64_t>(d);
        }
        default: return std::nullopt;
    }
}

// A percent sign without two hex digits after it is kept as it stands. This must run before the
// pointer's own escapes are read: "%7E1" first becomes "~1", which then stands for a slash.
std::string percent_decoded(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
            out += static_cast<char>(*hex_value(s.substr(i + 1, 2)));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Turns a schema document into the flat node list with a worklist. `intern` gives each schema an
// index and queues it, `run` takes it off the queue, and `compile` fills its node, interning any
// subschemas it meets. Schemas are told apart by address, so the document must stay in place until
// `run` is done.
class Compiler {
public:
    Compiler(const Value& root, const support::RegexLimits& pattern_limits)
        : root_(root), pattern_limits_(pattern_limits) {}

    support::Result<std::vector<Node>, CompileError> run() {
        // Interning the root first gives it index 0, where evaluation starts.
        intern(&root_);
        while (!pending_.empty()) {
            // Copied out and popped before compiling, because `compile` may push more entries and
            // so reallocate the queue.
            auto [schema, index] = pending_.back();
            pending_.pop_back();
            auto node = compile(*schema);
            if (!node) return std::move(node).error();
            // The slot was reserved by `intern` and is looked up by index only now: `compile` may
            // have enlarged `nodes_`, which would have left an earlier reference dangling.
            nodes_[static_cast<std::size_t>(index)] = std::move(node).value();
        }
        return std::move(nodes_);
    }

private:
    // Hands out one index for each schema address and queues it only the first time, which is what
    // ends cycles. In {"items": {"$ref": "#"}} the root gets 0 and the item schema 1; the
    // reference then finds the root in the memo and returns 0 without queueing it again.
    std::int32_t intern(const Value* schema) {
        auto [it, fresh] = memo_.try_emplace(schema, static_cast<std::int32_t>(nodes_.size()));
        if (fresh) {
            nodes_.emplace_back();
            pending_.emplace_back(schema, it->second);
        }
        return it->second;
    }

    support::Result<std::int32_t, CompileError> subschema(const Value& v, std::string_view keyword) {
        if (!v.is_bool() && !v.is_object()) return malformed(keyword);
        return intern(&v);
    }

    // Keeps the order of the array, which "prefixItems" relies on to pair schemas with positions.
    // An empty list is malformed.
    support::Result<std::vector<std::int32_t>, CompileError> schema_list(const Value& v, std::string_view keyword) {
        if (!v.is_array() || v.size() == 0) return malformed(keyword);
        std::vector<std::int32_t> out;
        for (const Value& s : v.as_array()) out.push_back(RZ_TRY(subschema(s, keyword)));
        return out;
    }

    // A "$ref" of this document: "#" and a JSON pointer, percent-encoded as a URI fragment.
    support::Result<std::int32_t, CompileError> reference(const Value& v) {
        if (!v.is_string()) return malformed("$ref");
        std::string_view ref = v.as_string();
        if (!ref.starts_with('#')) return CompileError{CompileError::Kind::remote_reference, std::string(ref)};
        std::string pointer = percent_decoded(ref.substr(1));
        // An empty pointer, from a plain "#", means the root. Text without a leading slash would
        // be a named anchor and is reported as such.
        if (!pointer.empty() && pointer[0] != '/') return CompileError{CompileError::Kind::unsupported_keyword, "$anchor"};
        const Value* at = &root_;
        std::size_t pos = 0;
        while (pos < pointer.size()) {
            // `pos` stands on a slash and the token runs up to the next one. The pointer "/"
            // therefore has a single empty token and looks up the member whose key is "".
            std::size_t next = pointer.find('/', pos + 1);
            if (next == std::string::npos) next = pointer.size();
            std::string token;
            for (std::size_t i = pos + 1; i < next; ++i) {
                // Both escapes are decoded in the same pass, so "~01" yields "~1". Replacing them
                // one after the other could turn it into a slash.
                if (pointer[i] == '~' && i + 1 < next && (pointer[i + 1] == '0' || pointer[i + 1] == '1')) {
                    token += pointer[i + 1] == '0' ? '~' : '/';
                    ++i;
                } else {
                    token += pointer[i];
                }
            }
            pos = next;
            // A base-changing "$id" on the way would change what the rest of the pointer means.
            if (at->is_object() && at != &root_ && at->find("$id"))
                return CompileError{CompileError::Kind::unsupported_keyword, "$id"};
            if (at->is_object()) {
                at = at->find(token);
            } else if (at->is_array()) {
                // An index has no leading zeros and at most nine digits, so `stoul` cannot
                // overflow. Any other token becomes SIZE_MAX, which fails the bounds check and
                // leaves the reference unresolved.
                bool digits = !token.empty() && token.size() <= 9 && (token == "0" || token[0] != '0') &&
                              std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; });
                std::size_t index = digits ? std::stoul(token) : SIZE_MAX;
                at = index < at->size() ? &at->as_array()[index] : nullptr;
            } else {
                at = nullptr;
            }
            if (!at) return CompileError{CompileError::Kind::unresolved_reference, std::string(ref)};
        }
        // The target is interned like any other subschema, so a place that has been reached before
        // shares its node.
        return subschema(*at, "$ref");
    }

    // Compiles a single schema. Subschemas are only interned, never compiled from here, so the
    // call stack does not grow with the nesting of the document.
    support::Result<Node, CompileError> compile(const Value& schema) {
        Node n;
        if (schema.is_bool()) {
            n.form = schema.as_bool() ? Node::Form::always : Node::Form::never;
            return n;
        }
        // Subschemas were already checked to be booleans or objects; for the root this is the only
        // check.
        if (!schema.is_object()) return malformed("schema");
        for (const Member& m : schema.members()) {
            std::string_view key = m.key();
            if (schema.find(key) != &m.value()) continue;  // a repeated key: the first one counts
            const Value& v = m.value();
            if (listed(kIgnored, key)) continue;
            if (listed(kUnsupported, key)) return CompileError{CompileError::Kind::unsupported_keyword, std::string(key)};
            if (key == "type") {
                // Zero stands for an unknown name and is refused by both callers, so a node's
                // `types` stays 0 only when the schema has no "type".
                auto bit = [](std::string_view t) -> std::uint8_t {
                    if (t == "null") return kNull;
                    if (t == "boolean") return kBoolean;
                    if (t == "integer") return kInteger;
                    if (t == "number") return kNumber;
                    if (t == "string") return kString;
                    if (t == "array") return kArray;
                    if (t == "object") return kObject;
                    return 0;
                };
                if (v.is_string()) {
                    n.types = bit(v.as_string());
                    if (!n.types) return malformed(key);
                } else if (v.is_array()) {
                    if (v.size() == 0) return malformed(key);
                    for (const Value& t : v.as_array()) {
                        std::uint8_t b = t.is_string() ? bit(t.as_string()) : 0;
                        if (!b) return malformed(key);
                        n.types |= b;
                    }
                } else {
                    return malformed(key);
                }
            } else if (key == "const") {
                // Being an optional, `constant` can tell "const": null, which admits only null,
                // from a schema without "const".
                n.constant = v;
            } else if (key == "enum") {
                if (!v.is_array()) return malformed(key);
                n.has_enum = true;
                n.enumeration.assign(v.as_array().begin(), v.as_array().end());
            } else if (key == "minimum" || key == "maximum") {
                if (!v.is_number()) return malformed(key);
                (key == "minimum" ? n.minimum : n.maximum) = v;
            } else if (key == "minLength" || key == "maxLength" || key == "minItems" || key == "maxItems") {
                auto bound = non_negative_integer(v);
                if (!bound) return malformed(key);
                (key == "minLength"   ? n.min_length
                 : key == "maxLength" ? n.max_length
                 : key == "minItems"  ? n.min_items
                                      : n.max_items) = *bound;
            } else if (key == "pattern") {
                if (!v.is_string()) return malformed(key);
                auto translated = translate_ecma_pattern(v.as_string());
                // The error carries the pattern as the schema wrote it, not its translation, both
                // here and when the engine refuses it.
                if (!translated) return CompileError{CompileError::Kind::bad_pattern, std::string(v.as_string())};
                support::RegexOptions options;
                options.limits = pattern_limits_;
                auto regex = support::Regex::compile(*translated, options);
                if (!regex) return CompileError{CompileError::Kind::bad_pattern, std::string(v.as_string())};
                n.pattern = std::move(regex).value();
            } else if (key == "required") {
                if (!v.is_array()) return malformed(key);
                for (const Value& r : v.as_array()) {
                    if (!r.is_string()) return malformed(key);
                    n.required.emplace_back(r.as_string());
                }
            } else if (key == "properties") {
                if (!v.is_object()) return malformed(key);
                for (const Member& p : v.members()) {
                    // Dropping repeated keys leaves each key once, so the binary search in
                    // `Node::property` has a single answer.
                    if (v.find(p.key()) != &p.value()) continue;
                    n.properties.emplace_back(std::string(p.key()), RZ_TRY(subschema(p.value(), key)));
                }
                std::sort(n.properties.begin(), n.properties.end(),
                          [](const auto& a, const auto& b) { return a.first < b.first; });
            } else if (key == "additionalProperties") {
                n.additional = RZ_TRY(subschema(v, key));
            } else if (key == "items") {
                n.items = RZ_TRY(subschema(v, key));
            } else if (key == "prefixItems") {
                n.prefix_items = RZ_TRY(schema_list(v, key));
            } else if (key == "allOf") {
                n.all_of = RZ_TRY(schema_list(v, key));
            } else if (key == "anyOf") {
                n.any_of = RZ_TRY(schema_list(v, key));
            } else if (key == "oneOf") {
                n.one_of = RZ_TRY(schema_list(v, key));
            } else if (key == "if") {
                n.if_ = RZ_TRY(subschema(v, key));
            } else if (key == "then") {
                n.then_ = RZ_TRY(subschema(v, key));
            } else if (key == "else") {
                n.else_ = RZ_TRY(subschema(v, key));
            } else if (key == "$ref") {
                n.ref = RZ_TRY(reference(v));
            }
            // Any other member is an unknown keyword: an annotation without effect.
        }
        // "then" and "else" without "if" have no effect.
        if (n.if_ < 0) n.then_ = n.else_ = -1;
        return n;
    }

    const Value& root_;
    support::RegexLimits pattern_limits_;
    std::vector<Node> nodes_;
    // Maps the address of a schema to its index in `nodes_`, including schemas that are queued but
    // not yet compiled.
    std::unordered_map<const Value*, std::int32_t> memo_;
    std::vector<std::pair<const Value*, std::int32_t>> pending_;
};

// ---- Evaluation ----

long double number_of(const Value& v) {
    switch (v.kind()) {
        case Kind::i64: return static_cast<long double>(v.as_i64());
        case Kind::u64: return static_cast<long double>(v.as_u64());
        default: return static_cast<long double>(v.as_f64());
    }
}

// Goes by value, not by spelling: 2.0 is integral, 2.5 is not. The argument must be a number.
bool is_integral(const Value& v) {
    if (v.kind() == Kind::i64 || v.kind() == Kind::u64) return true;
    double d = v.as_f64();
    return std::isfinite(d) && std::trunc(d) == d;
}

// Counts every byte that does not continue a UTF-8 sequence, so "é", two bytes long, has length 1.
// The length keywords are defined in characters, not bytes.
std::uint64_t code_points(std::string_view s) {
    std::uint64_t n = 0;
    for (char c : s) n += !support::is_utf8_continuation(static_cast<unsigned char>(c));
    return n;
}

// The members of an object that count, the first of each key, in order.
template <class F>
void for_each_first_member(const Value& object, F&& f) {
    auto members = object.members();
    // Small objects are compared key by key without allocating anything, at most 120 comparisons
    // for 16 members. Larger ones use a hash set, since the number of pairs grows with the square
    // of the size.
    if (members.size() <= 16) {
        for (std::size_t i = 0; i < members.size(); ++i) {
            bool repeated = false;
            for (std::size_t j = 0; j < i && !repeated; ++j) repeated = members[j].key() == members[i].key();
            if (!repeated && !f(members[i])) return;
        }
        return;
    }
    std::unordered_set<std::string_view> seen;
    seen.reserve(members.size());
    for (const Member& m : members)
        if (seen.insert(m.key()).second && !f(m)) return;
}

// First member of each key, sorted by key.
std::vector<std::pair<std::string_view, const Value*>> sorted_first_members(const Value& object) {
    std::vector<std::pair<std::string_view, const Value*>> out;
    for_each_first_member(object, [&](const Member& m) {
        out.emplace_back(m.key(), &m.value());
        return true;
    });
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
}

// Equality as JSON Schema defines it: numbers by value, arrays in order, objects whatever the
// order of their members. Where a key is repeated, only its first member is compared.
bool json_equal(const Value& a, const Value& b) {
    // Has to come before the comparison of kinds, or the integer 1 and the double 1.0 would count
    // as different.
    if (a.is_number() && b.is_number()) return number_of(a) == number_of(b);
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case Kind::null: return true;
        case Kind::boolean: return a.as_bool() == b.as_bool();
        case Kind::string: return a.as_string() == b.as_string();
        case Kind::array: {
            if (a.size() != b.size()) return false;
            for (std::size_t i = 0; i < a.size(); ++i)
                if (!json_equal(a.as_array()[i], b.as_array()[i])) return false;
            return true;
        }
        case Kind::object: {
            auto x = sorted_first_members(a);
            auto y = sorted_first_members(b);
            if (x.size() != y.size()) return false;
            for (std::size_t i = 0; i < x.size(); ++i)
                if (x[i].first != y[i].first || !json_equal(*x[i].second, *y[i].second)) return false;
            return true;
        }
        default: return false;
    }
}

// One evaluation of a program over one instance. The step count and the stop flag are shared by
// the whole recursion, so the budget covers all branches together, and each instance needs a new
// Run.
class Run {
public:
    explicit Run(const Validator::Program& p) : p_(p) {}

    bool stopped() const { return stopped_; }

    // Checks one value against one node: first the node's own keywords, then the schemas that
    // apply to the same value. False means either a mismatch or an exhausted limit; `stopped`
    // tells the two apart.
    bool eval(std::int32_t index, const Value& v, std::uint32_t depth) {
        if (stopped_) return false;
        // Depth counts each move from node to node, even when the value stays the same. That is
        // what ends a schema such as {"$ref": "#"}, which would otherwise recurse for ever.
        if (depth > p_.limits.max_depth || ++steps_ > p_.limits.max_steps) {
            stopped_ = true;
            return false;
        }
        const Node& n = p_.nodes[static_cast<std::size_t>(index)];
        if (n.form != Node::Form::keywords) return n.form == Node::Form::always;
        if (n.types && !type_matches(n.types, v)) return false;
        if (n.constant && !json_equal(*n.constant, v)) return false;
        if (n.has_enum && std::none_of(n.enumeration.begin(), n.enumeration.end(),
                                       [&](const Value& e) { return json_equal(e, v); }))
            return false;
        // Each group of keywords concerns one kind of value, so a string passes "minimum" and a
        // number passes "pattern" untested.
        if (v.is_number()) {
            if (n.minimum && number_of(v) < number_of(*n.minimum)) return false;
            if (n.maximum && number_of(v) > number_of(*n.maximum)) return false;
        } else if (v.is_string()) {
            if (n.min_length || n.max_length) {
                std::uint64_t len = code_points(v.as_string());
                if (n.min_length && len < *n.min_length) return false;
                if (n.max_length && len > *n.max_length) return false;
            }
            if (n.pattern) {
                // Charges long strings for the matching: a size of 640 adds 10 steps. The limit is
                // not tested here but on the next call of `eval`.
                steps_ += v.size() / 64;
                auto found = n.pattern->is_match(v.as_string());
                // An error from the engine counts the same as no match.
                if (!found || !found.value()) return false;
            }
        } else if (v.is_array()) {
            if (n.min_items && v.size() < *n.min_items) return false;
            if (n.max_items && v.size() > *n.max_items) return false;
            auto items = v.as_array();
            for (std::size_t i = 0; i < items.size(); ++i) {
                // With two prefix schemas, elements 0 and 1 use their own and everything from
                // element 2 on uses `items`.
                std::int32_t sub = i < n.prefix_items.size() ? n.prefix_items[i] : n.items;
                if (sub >= 0 && !eval(sub, items[i], depth + 1)) return false;
                // Beyond the prefix and without `items`, no later element can have a schema
                // either, so the loop may end.
                if (sub < 0 && i >= n.prefix_items.size()) break;
            }
        } else if (v.is_object()) {
            if (!object_matches(n, v, depth)) return false;
        }
        // The reference applies in addition to the keywords beside it and does not replace them.
        if (n.ref >= 0 && !eval(n.ref, v, depth + 1)) return false;
        for (std::int32_t s : n.all_of)
            if (!eval(s, v, depth + 1)) return false;
        if (!n.any_of.empty() &&
            std::none_of(n.any_of.begin(), n.any_of.end(), [&](std::int32_t s) { return eval(s, v, depth + 1); }))
            return false;
        if (!n.one_of.empty()) {
            int matched = 0;
            for (std::int32_t s : n.one_of)
                if (eval(s, v, depth + 1) && ++matched > 1) break;
            if (matched != 1) return false;
        }
        if (n.if_ >= 0) {
            // The outcome of "if" only selects a branch and never fails the value by itself; a
            // missing branch passes.
            std::int32_t branch = eval(n.if_, v, depth + 1) ? n.then_ : n.else_;
            if (branch >= 0 && !eval(branch, v, depth + 1)) return false;
        }
        // Running out of budget inside "if" looks like a mismatch and may select an absent "else".
        // Returning the flag keeps that from passing as success.
        return !stopped_;
    }

private:
    static bool type_matches(std::uint8_t types, const Value& v) {
        switch (v.kind()) {
            case Kind::null: return types & kNull;
            case Kind::boolean: return types & kBoolean;
            case Kind::i64:
            case Kind::u64:
            // "number" admits every numeric value; "integer" alone needs an integral one, so 3.0
            // passes it and 3.5 does not.
            case Kind::f64: return (types & kNumber) || ((types & kInteger) && is_integral(v));
            case Kind::string: return types & kString;
            case Kind::array: return types & kArray;
            case Kind::object: return types & kObject;
        }
        return false;
    }

    // Tests the required keys first, then sends each member to its schema under "properties" or
    // else to "additionalProperties".
    bool object_matches(const Node& n, const Value& v, std::uint32_t depth) {
        for (const std::string& key : n.required) {
            // Each required key is charged in proportion to the object's size, 10 steps for a size
            // of 160, so long lists over large objects use up the budget too.
            steps_ += v.size() / 16;
            if (!v.find(key)) return false;
        }
        if (n.properties.empty() && n.additional < 0) return true;
        bool ok = true;
        for_each_first_member(v, [&](const Member& m) {
            std::int32_t sub = n.property(m.key());
            // `additional` may be -1 as well, and then the member is accepted unchecked. The
            // fallback is only for keys that "properties" does not name.
            if (sub < 0) sub = n.additional;
            if (sub >= 0 && !eval(sub, m.value(), depth + 1)) ok = false;
            // Returning the result ends the walk at the first member that fails.
            return ok;
        });
        return ok;
    }

    const Validator::Program& p_;
    std::uint64_t steps_ = 0;
    // Never cleared once set, so every later `eval` returns false at once and the recursion
    // unwinds quickly.
    bool stopped_ = false;
};

}  // namespace

// The pattern limits take effect here, while the regexes are built; the whole set of limits is
// then stored beside the nodes, because depth and steps are checked on each evaluation.
support::Result<Validator, CompileError> Validator::compile(const Value& document, const ValidateLimits& limits) {
    auto nodes = Compiler(document, limits.pattern_limits).run();
    if (!nodes) return std::move(nodes).error();
    auto program = std::make_shared<Program>();
    program->nodes = std::move(nodes).value();
    program->limits = limits;
    return Validator(std::move(program));
}

// Starts at the root node with a new Run, so no count carries over from one call to the next. An
// instance that exhausts a limit is reported as not accepted, the same as a mismatch.
bool Validator::accepts(const Value& instance) const {
    Run run(*program_);
    bool ok = run.eval(0, instance, 0);
    return ok && !run.stopped();
}

}  // namespace rz::core::jsonschema
