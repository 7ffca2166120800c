// The argument parser: a command is a declarative table of arguments (and nested
// commands); one parse walks the words, checks values as they come, then applies
// environment fallbacks and defaults and checks requirements and conflicts. Usage, help
// and error texts are rendered from the same tables.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/support/result.hpp"

namespace rz::cli::args {

enum class Action : std::uint8_t { set, append, set_true };

// How a value's text becomes a value. Every kind but `path` demands valid UTF-8.
enum class ValueKind : std::uint8_t {
    text,
    path,     // the bytes unchanged; an empty word is refused
    count,    // unsigned 64-bit decimal, optional "+"
    integer,  // signed 64-bit decimal
    real,     // 64-bit float in the standard decimal syntax
    choice,   // one of `choices`, case-sensitive
    custom,   // `check` turns the text into a value or a message
};

using Value = std::variant<std::string, std::uint64_t, std::int64_t, double>;
using ValueCheck = std::function<core::support::Result<Value, std::string>(std::string_view text)>;

struct Arg {
    std::string id;
    std::optional<std::string> long_name;  // none: a positional
    char short_name = 0;
    std::string value_name;  // empty for a flag
    Action action = Action::set;
    ValueKind kind = ValueKind::text;
    std::vector<std::string> choices;
    ValueCheck check;
    std::optional<std::string> default_text;
    std::optional<std::string> help;
    bool required = false;
    bool many_values = false;          // a positional taking every later positional word
    bool allow_hyphen_values = false;  // the next word is the value even when it begins with "-"
    std::optional<std::string> env;    // its value is read when the tree is built
    std::optional<std::string> env_value;
    std::vector<std::string> requires_ids;
    std::vector<std::string> conflicts_with;

    bool positional() const { return !long_name && short_name == 0; }
    bool takes_value() const { return action != Action::set_true; }
};

struct Group {
    std::string id;
    std::vector<std::string> members;
    bool multiple = true;
    bool required = false;
};

struct Command {
    std::string name;
    std::optional<std::string> about;
    std::optional<std::string> long_about;
    std::optional<std::string> version;  // gives -V/--version
    std::vector<Group> groups;
    std::vector<Arg> args;
    std::vector<Command> subcommands;
    bool subcommand_required = false;
    bool arg_required_else_help = false;

    Arg& arg(std::string_view id);
    const Arg* find_arg(std::string_view id) const;
};

// The values one argument received.
struct ArgMatch {
    std::vector<Value> values;
    bool explicit_ = false;  // given on the command line (not a default or the environment)
    std::size_t position = 0;  // index of its first occurrence among the words
};

struct Matches {
    std::map<std::string, ArgMatch, std::less<>> args;
    std::string subcommand_name;
    std::unique_ptr<Matches> subcommand;

    const ArgMatch* find(std::string_view id) const;
    std::optional<bool> flag(std::string_view id) const;
    template <class T>
    std::optional<T> one(std::string_view id) const {
        const ArgMatch* m = find(id);
        if (!m || m->values.empty()) return std::nullopt;
        if (const T* v = std::get_if<T>(&m->values.front())) return *v;
        return std::nullopt;
    }
    template <class T>
    std::vector<T> many(std::string_view id) const {
        std::vector<T> out;
        if (const ArgMatch* m = find(id))
            for (const auto& v : m->values)
                if (const T* t = std::get_if<T>(&v)) out.push_back(*t);
        return out;
    }
};

// How a parse ended: matches, a help or version text for standard output, or an error
// text for standard error.
struct Outcome {
    enum class Kind : std::uint8_t { matches, help, version, error } kind = Kind::matches;
    std::string text;
    Matches matches;
};

// `words` are the arguments after the program path; `bin_name` is what usage lines show.
Outcome parse(const Command& root, std::string_view bin_name, const std::vector<std::string>& words);

// The rendered help of a command; `bin_path` names it as typed ("tc-transcript list").
std::string render_help(const Command& command, std::string_view bin_path, bool long_form);
std::string render_usage(const Command& command, std::string_view bin_path);

// An error in the parser's rendering with the hint to use --help (and no usage line).
std::string render_error(std::string_view message);

// The standard decimal float syntax (sign, digits, fraction, exponent; inf, infinity and
// nan in any case), with the standard reader's messages.
core::support::Result<double, std::string> read_float_text(std::string_view text);

// Jaro similarity of two texts, 0..1; suggestions need more than 0.7.
double jaro_similarity(std::string_view a, std::string_view b);

}  // namespace rz::cli::args
