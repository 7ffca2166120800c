// The argument parser's engine and its renderings. The texts follow the conventions of
// the common command-line parsers: "error: " lines with a tip and the usage, help with
// aligned columns (or the help on the next line when a column would crowd it), and
// "[default: …]" and "[possible values: …]" after the help text.
#include "cli/lib/args.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

#include "core/support/assert.hpp"
#include "core/support/utf8.hpp"

namespace rz::cli::args {

namespace su = core::support;

// Turns a list of words into typed matches, or into a finished text to show. A Parser walks the
// words of one command in run, which calls itself for a subcommand and shares the word position
// with it. Values pass through take and record to convert; when the words are used up, finish
// fills in fallbacks and checks the rules between arguments. Errors, help and version travel back
// as an Outcome whose text is already formatted. The rendering functions read the same Command
// tables as the parser, so usage and errors name an argument alike.
Arg& Command::arg(std::string_view id) {
    for (auto& a : args)
        if (a.id == id) return a;
    RZ_ASSERT(false, "an argument id names a declared argument");
    __builtin_unreachable();
}

// Gives null for an unknown id, where arg asserts; finish relies on this to pass over a required
// id that the command does not declare.
const Arg* Command::find_arg(std::string_view id) const {
    for (const auto& a : args)
        if (a.id == id) return &a;
    return nullptr;
}

const ArgMatch* Matches::find(std::string_view id) const {
    auto it = args.find(id);
    return it == args.end() ? nullptr : &it->second;
}

// Reads the 1 that record stores for a given flag or the 0 that finish stores for an absent one.
// The result is empty when there is no value or when it is not an unsigned number.
std::optional<bool> Matches::flag(std::string_view id) const {
    const ArgMatch* m = find(id);
    if (!m || m->values.empty()) return std::nullopt;
    if (const auto* v = std::get_if<std::uint64_t>(&m->values.front())) return *v != 0;
    return std::nullopt;
}

// Scores likeness from 0 to 1 by bytes, not characters. For "stats" and "stast" all 5 bytes match
// and one pair is swapped, so the score is (5/5 + 5/5 + 4/5) / 3, about 0.93.
double jaro_similarity(std::string_view a, std::string_view b) {
    if (a.empty() && b.empty()) return 1.0;
    if (a.empty() || b.empty()) return 0.0;
    std::size_t range = std::max(a.size(), b.size()) / 2;
    // Equal bytes count as a match only within this distance: a longer length of 5 gives 5 / 2 - 1
    // = 1. The test keeps the unsigned value from wrapping when the half is 0.
    range = range > 0 ? range - 1 : 0;
    std::vector<bool> a_hit(a.size()), b_hit(b.size());
    double matches = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        std::size_t lo = i > range ? i - range : 0;
        std::size_t hi = std::min(b.size(), i + range + 1);
        for (std::size_t j = lo; j < hi; ++j) {
            // A byte of b is used up by its first match, so repeated letters in a cannot all match
            // the same one.
            if (b_hit[j] || a[i] != b[j]) continue;
            a_hit[i] = b_hit[j] = true;
            matches += 1;
            break;
        }
    }
    if (matches == 0) return 0.0;
    double transpositions = 0;
    std::size_t k = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!a_hit[i]) continue;
        while (!b_hit[k]) ++k;
        // Both strings have the same number of hits, so the n-th hit of a is compared with the
        // n-th hit of b, and the search for the next hit in b ends inside the string.
        if (a[i] != b[k]) transpositions += 1;
        ++k;
    }
    // A swapped pair was counted once at each of its two places.
    transpositions /= 2;
    return (matches / a.size() + matches / b.size() + (matches - transpositions) / matches) / 3.0;
}

namespace {

constexpr std::size_t kTermWidth = 100;

std::optional<std::string> best_suggestion(std::string_view word, const std::vector<std::string>& candidates) {
    std::optional<std::string> best;
    // A candidate must score above 0.7 to be offered at all; on a tie the earlier one stays,
    // because the comparison is strict.
    double best_score = 0.7;
    for (const auto& c : candidates) {
        double score = jaro_similarity(word, c);
        if (score > best_score) {
            best_score = score;
            best = c;
        }
    }
    return best;
}

// How an argument is named in usage and errors.
std::string arg_display(const Arg& a) {
    if (a.positional()) {
        std::string s = a.required ? "<" + a.value_name + ">" : "[" + a.value_name + "]";
        if (a.many_values) s += "...";
        return s;
    }
    // The long name is preferred and the short one serves only when there is no long name.
    std::string s = a.long_name ? "--" + *a.long_name : std::string("-") + a.short_name;
    if (a.takes_value()) s += " <" + a.value_name + ">";
    return s;
}


// The help and version flags every command answers; not part of the tables.
std::vector<Arg> builtin_flags(const Command& cmd) {
    // Used for the help listing only. Parser::run recognises these flags itself, and
    // long_candidates adds their names to the suggestions, so a change to a name here has to be
    // made there too.
    std::vector<Arg> out;
    Arg help;
    help.id = "help";
    help.long_name = "help";
    help.short_name = 'h';
    help.action = Action::set_true;
    help.help = "Print help";
    out.push_back(help);
    if (cmd.version) {
        Arg version;
        version.id = "version";
        version.long_name = "version";
        version.short_name = 'V';
        version.action = Action::set_true;
        version.help = "Print version";
        out.push_back(version);
    }
    return out;
}

}  // namespace

std::string render_usage(const Command& cmd, std::string_view bin_path) {
    std::string out(bin_path);
    bool options_tag = false;
    // The tag stands for optional options of the table; the built-in help and version flags do not
    // bring it in. Required options are spelled out one by one after it.
    for (const auto& a : cmd.args)
        if (!a.positional() && !a.required) options_tag = true;
    if (options_tag) out += " [OPTIONS]";
    for (const auto& a : cmd.args)
        if (!a.positional() && a.required) out += " " + arg_display(a);
    for (const auto& a : cmd.args)
        if (a.positional()) out += " " + arg_display(a);
    if (!cmd.subcommands.empty()) out += cmd.subcommand_required ? " <COMMAND>" : " [COMMAND]";
    return out;
}

namespace {

std::string format_error(std::string_view message, const std::vector<std::string>& tips,
                         std::optional<std::string> usage) {
    // Each tip and the usage bring their own empty line before them, so leaving them out leaves no
    // gap.
    std::string out = "error: ";
    out.append(message);
    out.push_back('\n');
    for (const auto& tip : tips) out += "\n  tip: " + tip + "\n";
    if (usage) out += "\nUsage: " + *usage + "\n";
    out += "\nFor more information, try '--help'.\n";
    return out;
}

// The texts after the help: environment, default, possible values.
std::string spec_values(const Arg& a) {
    std::vector<std::string> parts;
    if (a.env) parts.push_back("[env: " + *a.env + "=" + a.env_value.value_or("") + "]");
    if (a.default_text) {
        const std::string& d = *a.default_text;
        // A default with a space, tab or newline in it is quoted, so that a value such as a b
        // reads as one value.
        bool blank = std::any_of(d.begin(), d.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n'; });
        parts.push_back("[default: " + (blank ? "\"" + d + "\"" : d) + "]");
    }
    if (!a.choices.empty()) {
        std::string s = "[possible values: ";
        for (std::size_t i = 0; i < a.choices.size(); ++i) {
            if (i) s += ", ";
            s += a.choices[i];
        }
        parts.push_back(s + "]");
    }
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += " ";
        out += parts[i];
    }
    return out;
}

std::size_t text_width(std::string_view s) {
    // Columns are measured in characters, since byte counts would push help after non-ASCII names
    // out of line.
    return su::char_count(s);
}

void write_indented(std::string& out, std::string_view text, std::string_view indent) {
    // Every line after the first starts at the help column; blank lines stay empty.
    std::size_t start = 0;
    bool first = true;
    // The test includes the end of the text, so that a text ending in a newline still yields its
    // last, empty line.
    while (start <= text.size()) {
        std::size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (!first) {
            out.push_back('\n');
            if (!line.empty()) out.append(indent);
        }
        out.append(line);
        first = false;
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
}

// One section of arguments (positionals or options), aligned as one column.
void write_args(std::string& out, const std::vector<const Arg*>& list, bool long_form, bool has_long_help) {
    std::size_t longest = 2;
    for (const Arg* a : list) longest = std::max(longest, text_width(arg_display(*a)));
    auto help_of = [&](const Arg& a) {
        std::string about = a.help.value_or("");
        // The hint to the other help form appears only if the command has a long help; without one
        // both forms print the same.
        if (a.id == "help" && has_long_help)
            about += long_form ? " (see a summary with '-h')" : " (see more with '--help')";
        return about;
    };
    auto joined = [&](const Arg& a) {
        std::string about = help_of(a);
        std::string spec = spec_values(a);
        // The long form puts the bracketed values in a paragraph of their own, the short form on
        // the same line.
        if (!about.empty() && !spec.empty()) about += long_form ? "\n\n" : " ";
        return about + spec;
    };
    bool next_line = long_form;
    if (!next_line) {
        for (const Arg* a : list) {
            // The width the names column takes. With a longest option name of 37 characters it is
            // 37 + 4 + 4 = 45, more than 40 percent of the line, so a help text longer than the 55
            // left moves the help of the whole section to the next line.
            std::size_t taken = longest + 4 + (a->positional() ? 0 : 4);
            std::size_t width = text_width(help_of(*a)) + text_width(spec_values(*a));
            // The first comparison comes before the subtraction, which would wrap round if the
            // column were wider than the terminal.
            if (kTermWidth >= taken && static_cast<double>(taken) / kTermWidth > 0.40 && width > kTermWidth - taken)
                next_line = true;
        }
    }
    bool first = true;
    for (const Arg* a : list) {
        if (next_line && !first) out.push_back('\n');
        first = false;
        std::string head = "  ";
        if (!a->positional()) {
            if (a->short_name) {
                head += std::string("-") + a->short_name;
                if (a->long_name) head += ", ";
            } else {
                // Takes the room of a short name with its comma and space, so that long names line
                // up.
                head += "    ";
            }
            if (a->long_name) head += "--" + *a->long_name;
            if (a->takes_value()) head += " <" + a->value_name + ">";
        } else {
            head += arg_display(*a);
        }
        std::string about = joined(*a);
        out += head;
        if (next_line) {
            if (!about.empty()) {
                out += "\n          ";
                write_indented(out, about, "          ");
            }
        } else if (!about.empty()) {
            // With a longest name of 12, an option shown as --json gets 12 - 6 + 2 = 8 spaces.
            std::size_t pad = longest - text_width(arg_display(*a)) + 2 + (a->positional() ? 0 : 0);
            out.append(pad, ' ');
            // Must come to the column where the first help line starts: for options with a longest
            // name of 12 that is 2 + 4 + 12 + 2 = 20.
            std::string indent(2 + (a->positional() ? 0 : 4) + longest + 2, ' ');
            write_indented(out, about, indent);
        }
        out.push_back('\n');
    }
}

bool command_has_long_help(const Command& cmd) { return cmd.long_about.has_value(); }

}  // namespace

std::string render_help(const Command& cmd, std::string_view bin_path, bool long_form) {
    bool has_long = command_has_long_help(cmd);
    // Without a long_about the long form falls back to the short layout.
    long_form = long_form && has_long;
    std::string out;
    const std::optional<std::string>& about = long_form ? cmd.long_about : cmd.about;
    if (about) out += *about + "\n\n";
    out += "Usage: " + render_usage(cmd, bin_path) + "\n";
    if (!cmd.subcommands.empty()) {
        out += "\nCommands:\n";
        std::size_t longest = 0;
        for (const auto& s : cmd.subcommands) longest = std::max(longest, text_width(s.name));
        for (const auto& s : cmd.subcommands) {
            out += "  " + s.name;
            if (s.about) {
                out.append(longest - text_width(s.name) + 2, ' ');
                out += *s.about;
            }
            out += "\n";
        }
    }
    std::vector<const Arg*> positionals, options;
    for (const auto& a : cmd.args) (a.positional() ? positionals : options).push_back(&a);
    // The options list holds pointers into this vector, so it has to be complete before they are
    // taken and stay alive until write_args returns.
    std::vector<Arg> builtins = builtin_flags(cmd);
    for (const auto& a : builtins) options.push_back(&a);
    if (!positionals.empty()) {
        out += "\nArguments:\n";
        write_args(out, positionals, long_form, has_long);
    }
    out += "\nOptions:\n";
    write_args(out, options, long_form, has_long);
    return out;
}

std::string render_error(std::string_view message) { return format_error(message, {}, std::nullopt); }

namespace {

// Text-to-number readers with the wording of the standard number parsers.
// Decimal digits with one optional sign (only "+" unless `signed_values`), with the
// messages of the standard integer readers.
template <class T>
su::Result<Value, std::string> read_decimal(std::string_view s, bool signed_values) {
    // A plain string returned here is the error side of the result; a success is wrapped in Value,
    // which keeps the two apart even though a Value can hold a string as well.
    if (s.empty()) return std::string("cannot parse integer from empty string");
    // For an unsigned type the minus is not taken off, so "-5" fails the digit test below as an
    // invalid digit and not as a number too small.
    bool negative = signed_values && s.front() == '-';
    std::string_view digits = (s.front() == '+' || negative) ? s.substr(1) : s;
    // from_chars alone would stop at the first other character and report success for "12x", so
    // the digits are checked beforehand.
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::string("invalid digit found in string");
    // The minus goes back on before the conversion, because the magnitude of the lowest 64-bit
    // integer does not fit as a positive number. A plus stays off, since from_chars does not
    // accept one.
    std::string text = negative ? "-" + std::string(digits) : std::string(digits);
    T v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec == std::errc::result_out_of_range)
        return std::string(negative ? "number too small to fit in target type" : "number too large to fit in target type");
    if (ec != std::errc() || p != text.data() + text.size()) return std::string("invalid digit found in string");
    return Value{v};
}

su::Result<Value, std::string> read_count(std::string_view s) { return read_decimal<std::uint64_t>(s, false); }
su::Result<Value, std::string> read_integer(std::string_view s) { return read_decimal<std::int64_t>(s, true); }

// Lowers only the letters of a, so b must be passed in lower case.
bool equals_ignore_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

su::Result<Value, std::string> read_real(std::string_view s) {
    if (s.empty()) return std::string("cannot parse float from empty string");
    std::string_view body = s;
    bool negative = false;
    if (body.front() == '+' || body.front() == '-') {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    // The sign is taken off the text and applied to the result, as from_chars does not read a
    // leading plus.
    double sign = negative ? -1.0 : 1.0;
    if (equals_ignore_case(body, "inf") || equals_ignore_case(body, "infinity"))
        return Value{sign * HUGE_VAL};
    if (equals_ignore_case(body, "nan")) return Value{std::copysign(std::nan(""), sign)};
    // digits [. digits] [e [sign] digits], at least one digit before the exponent
    std::size_t i = 0, mantissa = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++mantissa;
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++mantissa;
    }
    // Digits on either side of the point are enough: "5." and ".5" pass, while "." alone is
    // refused.
    if (mantissa == 0) return std::string("invalid float literal");
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
        // An exponent needs digits; from_chars would read "1e" as 1 and stop before the e.
        if (exp_digits == 0) return std::string("invalid float literal");
    }
    if (i != body.size()) return std::string("invalid float literal");
    double v = 0;
    auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
    if (ec == std::errc::result_out_of_range) {
        // Overflow reads as infinity and underflow as zero, as the standard reader does.
        bool tiny = body.find_first_of("eE") != std::string_view::npos &&
                    body[body.find_first_of("eE") + 1] == '-';
        v = tiny ? 0.0 : HUGE_VAL;
    } else if (ec != std::errc() || p != body.data() + body.size()) {
        return std::string("invalid float literal");
    }
    return Value{sign * v};
}

}  // namespace

core::support::Result<double, std::string> read_float_text(std::string_view text) {
    auto r = read_real(text);
    if (!r) return std::move(r).error();
    // read_real puts nothing but a double in a successful Value, so this get cannot throw.
    return std::get<double>(*r);
}

namespace {

// The state of one parse. The position is shared by the nested run calls, so a subcommand goes on
// where its parent stopped, and words must outlive the parser, because it keeps a reference and
// reads the words through views.
struct Parser {
    const Command& root;
    std::string bin_name;
    const std::vector<std::string>& words;
    std::size_t pos = 0;

    Outcome error(std::string message, std::vector<std::string> tips, std::optional<std::string> usage) {
        Outcome o;
        o.kind = Outcome::Kind::error;
        o.text = format_error(message, tips, std::move(usage));
        return o;
    }

    // A value's text checked and converted; an error outcome on refusal.
    std::optional<Outcome> convert(const Command& cmd, const std::string& path, const Arg& a, std::string_view raw,
                                   Value& out) {
        // Paths are exempt, so that a file name which is not valid UTF-8 keeps its own bytes; for
        // the other kinds such text is an error.
        if (a.kind != ValueKind::path && !su::is_valid_utf8(raw))
            return error("invalid UTF-8 was detected in one or more arguments", {}, render_usage(cmd, path));
        // The replacement form is for messages only; the stored value is made from raw.
        std::string shown = su::utf8_lossy(raw);
        auto invalid = [&](std::string_view why) {
            std::string m = "invalid value '" + shown + "' for '" + arg_display(a) + "'";
            if (!why.empty()) m += ": " + std::string(why);
            return error(m, {}, std::nullopt);
        };
        switch (a.kind) {
        case ValueKind::text: out = std::string(raw); return std::nullopt;
        case ValueKind::path:
            // An empty path is refused as a missing value, whereas an empty text above is
            // accepted.
            if (raw.empty())
                return error("a value is required for '" + arg_display(a) + "' but none was supplied", {},
                             std::nullopt);
            out = std::string(raw);
            return std::nullopt;
        case ValueKind::count: {
            auto r = read_count(raw);
            if (!r) return invalid(r.error());
            out = *r;
            return std::nullopt;
        }
        case ValueKind::integer: {
            auto r = read_integer(raw);
            if (!r) return invalid(r.error());
            out = *r;
            return std::nullopt;
        }
        case ValueKind::real: {
            auto r = read_real(raw);
            if (!r) return invalid(r.error());
            out = *r;
            return std::nullopt;
        }
        case ValueKind::choice: {
            // Choices are compared exactly, case included; a near miss gets a suggestion below.
            for (const auto& c : a.choices)
                if (c == raw) {
                    out = std::string(raw);
                    return std::nullopt;
                }
            std::string m = "invalid value '" + shown + "' for '" + arg_display(a) + "'\n  [possible values: ";
            for (std::size_t i = 0; i < a.choices.size(); ++i) {
                if (i) m += ", ";
                m += a.choices[i];
            }
            m += "]";
            std::vector<std::string> tips;
            if (auto s = best_suggestion(shown, a.choices)) tips.push_back("a similar value exists: '" + *s + "'");
            return error(m, tips, std::nullopt);
        }
        case ValueKind::custom: {
            // The argument's own check both converts the text and supplies the reason for a
            // refusal.
            auto r = a.check(raw);
            if (!r) return invalid(r.error());
            out = *r;
            return std::nullopt;
        }
        }
        return std::nullopt;
    }

    std::optional<Outcome> record(const Command& cmd, const std::string& path, Matches& m, const Arg& a,
                                  std::optional<std::string_view> raw, std::size_t at) {
        auto [it, fresh] = m.args.try_emplace(a.id);
        ArgMatch& match = it->second;
        // Only append options and a positional with many values may come again; a plain flag given
        // twice is an error too.
        if (!fresh && a.action != Action::append && !(a.positional() && a.many_values))
            return error("the argument '" + arg_display(a) + "' cannot be used multiple times", {},
                         render_usage(cmd, path));
        // Later occurrences do not move the position, because finish orders conflicts by the first
        // one.
        if (fresh) match.position = at;
        // Marks an argument as typed by the user. Fallbacks added in finish do not set it, and the
        // checks on conflicts and requirements depend on that difference.
        match.explicit_ = true;
        if (a.action == Action::set_true) {
            match.values.push_back(Value{std::uint64_t{1}});
            return std::nullopt;
        }
        Value v;
        // An argument that takes a value must arrive with raw set, since it is dereferenced here;
        // the calls that pass no text are those for options without a value.
        if (auto failed = convert(cmd, path, a, *raw, v)) return failed;
        match.values.push_back(std::move(v));
        return std::nullopt;
    }

    std::vector<std::string> long_candidates(const Command& cmd) {
        std::vector<std::string> out;
        for (const auto& a : cmd.args)
            if (a.long_name) out.push_back(*a.long_name);
        out.push_back("help");
        if (cmd.version) out.push_back("version");
        return out;
    }

    bool accepts_positional(const Command& cmd, std::size_t next_positional) {
        std::size_t k = 0;
        for (const auto& a : cmd.args) {
            if (!a.positional()) continue;
            // True when a slot is still free, or when a positional takes many values and so never
            // fills up.
            if (k >= next_positional || a.many_values) return true;
            ++k;
        }
        return false;
    }

    Outcome unexpected(const Command& cmd, const std::string& path, std::string_view word, bool hyphen,
                       std::size_t next_positional) {
        std::string shown = su::utf8_lossy(word);
        std::vector<std::string> tips;
        if (hyphen && shown.starts_with("--")) {
            // Cuts the name out between the dashes and any equals sign: "--limt=5" has the sign at
            // 6, so 6 - 2 = 4 characters give "limt".
            std::string name = shown.substr(2, shown.find('=') == std::string::npos ? std::string::npos
                                                                                    : shown.find('=') - 2);
            if (auto s = best_suggestion(name, long_candidates(cmd)))
                tips.push_back("a similar argument exists: '--" + *s + "'");
        }
        // Offered only if no similar option was found and the command could still take the word as
        // a positional.
        if (hyphen && tips.empty() && accepts_positional(cmd, next_positional))
            tips.push_back("to pass '" + shown + "' as a value, use '-- " + shown + "'");
        return error("unexpected argument '" + shown + "' found", tips, render_usage(cmd, path));
    }

    // Defaults and environment fallbacks, then conflicts and requirements.
    std::optional<Outcome> finish(const Command& cmd, const std::string& path, Matches& m) {
        for (const auto& a : cmd.args) {
            if (m.args.count(a.id)) continue;
            // The environment value comes before the default and passes through convert like a
            // typed one, so a bad value there is reported in the same way.
            if (a.env_value) {
                ArgMatch match;
                Value v;
                if (auto failed = convert(cmd, path, a, *a.env_value, v)) return failed;
                match.values.push_back(std::move(v));
                m.args.emplace(a.id, std::move(match));
            } else if (a.action == Action::set_true) {
                ArgMatch match;
                // An absent flag is stored as 0, so Matches::flag gives false and not an empty
                // result once parsing has succeeded.
                match.values.push_back(Value{std::uint64_t{0}});
                m.args.emplace(a.id, std::move(match));
            } else if (a.default_text) {
                ArgMatch match;
                Value v;
                if (auto failed = convert(cmd, path, a, *a.default_text, v)) return failed;
                match.values.push_back(std::move(v));
                m.args.emplace(a.id, std::move(match));
            }
        }
        // Stricter than being in the map: a value from the environment or a default does not count
        // as given.
        auto given = [&](std::string_view id) {
            const ArgMatch* x = m.find(id);
            return x && x->explicit_;
        };
        // Conflicts: the argument given first is named, with the first of its conflicts.
        std::vector<const Arg*> present;
        for (const auto& a : cmd.args)
            if (given(a.id)) present.push_back(&a);
        std::sort(present.begin(), present.end(),
                  [&](const Arg* x, const Arg* y) { return m.find(x->id)->position < m.find(y->id)->position; });
        for (const Arg* a : present) {
            for (const Arg* b : present) {
                if (a == b) continue;
                // Looked up in both directions, so it is enough for one of the two arguments to
                // declare the conflict.
                bool clash = std::find(a->conflicts_with.begin(), a->conflicts_with.end(), b->id) !=
                                 a->conflicts_with.end() ||
                             std::find(b->conflicts_with.begin(), b->conflicts_with.end(), a->id) !=
                                 b->conflicts_with.end();
                if (clash)
                    return error("the argument '" + arg_display(*a) + "' cannot be used with '" + arg_display(*b) +
                                     "'",
                                 {}, render_usage(cmd, path));
            }
        }
        std::vector<std::string> missing;
        std::set<std::string> listed;
        auto add_missing = [&](const Arg& a) {
            // The set keeps an argument from being listed twice when it is required by itself and
            // by another.
            if (listed.insert(a.id).second) missing.push_back(arg_display(a));
        };
        // A fallback satisfies this test, because it is already in the map. The list runs from
        // required options, through what the given arguments ask for, to required positionals.
        for (const auto& a : cmd.args)
            if (!a.positional() && a.required && !m.args.count(a.id)) add_missing(a);
        // Here a fallback is not enough: the needed argument has to be on the command line.
        for (const Arg* a : present)
            for (const auto& r : a->requires_ids)
                if (!given(r))
                    if (const Arg* need = cmd.find_arg(r)) add_missing(*need);
        for (const auto& a : cmd.args)
            if (a.positional() && a.required && !m.args.count(a.id)) add_missing(a);
        if (!missing.empty()) {
            std::string msg = "the following required arguments were not provided:";
            for (const auto& x : missing) msg += "\n  " + x;
            return error(msg, {}, render_usage(cmd, path));
        }
        return std::nullopt;
    }

    Outcome help(const Command& cmd, const std::string& path, bool long_form) {
        Outcome o;
        o.kind = Outcome::Kind::help;
        o.text = render_help(cmd, path, long_form);
        return o;
    }

    Outcome run(const Command& cmd, const std::string& path, Matches& m) {
        // Applies to this command level alone, so a subcommand named with nothing after it shows
        // its own help. The outcome is of the error kind although its text is the help.
        if (cmd.arg_required_else_help && pos >= words.size()) {
            Outcome o;
            o.kind = Outcome::Kind::error;
            o.text = render_help(cmd, path, false);
            return o;
        }
        std::vector<const Arg*> positionals;
        for (const auto& a : cmd.args)
            if (a.positional()) positionals.push_back(&a);
        std::size_t next_positional = 0;
        bool trailing = false;
        while (pos < words.size()) {
            const std::size_t at = pos;
            std::string_view w = words[pos++];
            // From here on words with a leading hyphen are not read as options, and a second "--"
            // is an ordinary word.
            if (!trailing && w == "--") {
                trailing = true;
                continue;
            }
            if (!trailing && w.size() > 2 && w.starts_with("--")) {
                std::string_view body = w.substr(2);
                std::size_t eq = body.find('=');
                std::string_view name = body.substr(0, eq);
                std::optional<std::string_view> attached;
                // An attached empty text, as in "--name=", differs from no attached text, for
                // which take would use the next word.
                if (eq != std::string_view::npos) attached = body.substr(eq + 1);
                // Answers at once, before the later words are read or required arguments are
                // checked.
                if (name == "help") return help(cmd, path, true);
                if (name == "version" && cmd.version) return version(cmd);
                const Arg* a = nullptr;
                for (const auto& x : cmd.args)
                    if (x.long_name && *x.long_name == name) a = &x;
                if (!a) return unexpected(cmd, path, w, true, next_positional);
                if (auto failed = take(cmd, path, m, *a, attached, at)) return std::move(*failed);
                continue;
            }
            // A lone "-" is too short for this branch and is treated as an ordinary word.
            if (!trailing && w.size() > 1 && w.front() == '-') {
                // Walks a bundle of short options. If j is a flag and n takes a value, "-jn5" sets
                // j and then gives n the text 5.
                for (std::size_t i = 1; i < w.size(); ++i) {
                    char c = w[i];
                    if (c == 'h') return help(cmd, path, false);
                    if (c == 'V' && cmd.version) return version(cmd);
                    const Arg* a = nullptr;
                    for (const auto& x : cmd.args)
                        if (x.short_name == c) a = &x;
                    if (!a) {
                        // The whole character is taken, so that the message does not cut a
                        // multi-byte one in two.
                        std::size_t len = su::utf8_char_length_at(w, i);
                        return unexpected(cmd, path, "-" + std::string(w.substr(i, len)), true, next_positional);
                    }
                    if (!a->takes_value()) {
                        if (i + 1 < w.size() && w[i + 1] == '=')
                            return error("unexpected value '" + su::utf8_lossy(w.substr(i + 2)) + "' for '" +
                                             arg_display(*a) + "' found; no more were expected",
                                         {}, render_usage(cmd, path));
                        if (auto failed = record(cmd, path, m, *a, std::nullopt, at)) return std::move(*failed);
                        continue;
                    }
                    std::optional<std::string_view> attached;
                    if (i + 1 < w.size()) {
                        std::string_view rest = w.substr(i + 1);
                        // Removes one equals sign, so "-n5" and "-n=5" mean the same and "-n==5"
                        // gives "=5".
                        if (rest.front() == '=') rest.remove_prefix(1);
                        attached = rest;
                    }
                    if (auto failed = take(cmd, path, m, *a, attached, at)) return std::move(*failed);
                    // The rest of the word was the value or was empty, so no more letters are left
                    // to read.
                    break;
                }
                continue;
            }
            // Words select a subcommand only in a command that declares no positionals.
            if (!cmd.subcommands.empty() && positionals.empty()) {
                const Command* sub = nullptr;
                for (const auto& s : cmd.subcommands)
                    if (s.name == w) sub = &s;
                if (!sub) {
                    std::vector<std::string> names;
                    for (const auto& s : cmd.subcommands) names.push_back(s.name);
                    std::vector<std::string> tips;
                    std::string shown = su::utf8_lossy(w);
                    if (auto s = best_suggestion(shown, names)) tips.push_back("a similar subcommand exists: '" + *s + "'");
                    return error("unrecognized subcommand '" + shown + "'", tips, render_usage(cmd, path));
                }
                m.subcommand_name = sub->name;
                m.subcommand = std::make_unique<Matches>();
                // Advances the shared position to the end of the words, or returns early with an
                // error, help or version, which is passed up unchanged.
                Outcome inner = run(*sub, path + " " + sub->name, *m.subcommand);
                if (inner.kind != Outcome::Kind::matches) return inner;
                // Leaves the loop and does not return, so that this level still gets its own
                // fallbacks and checks.
                break;
            }
            if (next_positional >= positionals.size())
                return unexpected(cmd, path, w, false, next_positional);
            const Arg& a = *positionals[next_positional];
            if (auto failed = record(cmd, path, m, a, w, at)) return std::move(*failed);
            // A positional with many values keeps its place and collects the remaining plain
            // words.
            if (!a.many_values) ++next_positional;
        }
        if (cmd.subcommand_required && !m.subcommand) {
            std::string names;
            for (const auto& s : cmd.subcommands) names += (names.empty() ? "" : ", ") + s.name;
            return error("'" + path + "' requires a subcommand but one was not provided\n  [subcommands: " + names + "]",
                         {}, render_usage(cmd, path));
        }
        // Runs after the nested run has finished its own checks, so a fault in the subcommand's
        // arguments is reported before one at this level.
        if (auto failed = finish(cmd, path, m)) return std::move(*failed);
        return Outcome{};
    }

    // An option's value: attached after "=" (or to a short form), else the next word.
    std::optional<Outcome> take(const Command& cmd, const std::string& path, Matches& m, const Arg& a,
                                std::optional<std::string_view> attached, std::size_t at) {
        if (!a.takes_value()) {
            if (attached)
                return error("unexpected value '" + su::utf8_lossy(*attached) + "' for '" + arg_display(a) +
                                 "' found; no more were expected",
                             {}, render_usage(cmd, path));
            return record(cmd, path, m, a, std::nullopt, at);
        }
        if (!attached) {
            // The next word serves as a value unless it looks like an option. So "-5" needs
            // allow_hyphen_values or the attached form, while "-" and an empty word are accepted;
            // the length test also keeps front() off an empty word.
            bool next_is_value = pos < words.size() &&
                                 (a.allow_hyphen_values || words[pos].size() < 2 || words[pos].front() != '-');
            if (!next_is_value) {
                std::string msg = "a value is required for '" + arg_display(a) + "' but none was supplied";
                if (!a.choices.empty()) {
                    msg += "\n  [possible values: ";
                    for (std::size_t i = 0; i < a.choices.size(); ++i) msg += (i ? ", " : "") + a.choices[i];
                    msg += "]";
                }
                return error(msg, {}, std::nullopt);
            }
            // Moves the position past the value, so that run does not read it again as a word of
            // its own.
            attached = words[pos++];
        }
        return record(cmd, path, m, a, attached, at);
    }

    Outcome version(const Command& cmd) {
        Outcome o;
        o.kind = Outcome::Kind::version;
        // Reads cmd.version without a test, so callers check it first, as run does.
        o.text = cmd.name + " " + *cmd.version + "\n";
        return o;
    }
};

}  // namespace

Outcome parse(const Command& root, std::string_view bin_name, const std::vector<std::string>& words) {
    Parser p{root, std::string(bin_name), words};
    Outcome o;
    Outcome r = p.run(root, std::string(bin_name), o.matches);
    // run fills o.matches in place and returns an outcome without matches on success, so o is what
    // the caller gets; anything else is returned as it came.
    if (r.kind != Outcome::Kind::matches) return r;
    return o;
}

}  // namespace rz::cli::args
