// Command analysis: launcher peeling, argv prefixes, permission-style prefixes, programs,
// option splitting and the benign-redirect test.
#include "core/shell/analysis.hpp"

#include <algorithm>

namespace rz::core::shell {

namespace {

// Works out what a parsed command really runs once launcher words at its front are set aside. The
// loop in peeled_count is the shared core: the unwrap functions, command_runs and command_prefix
// go through it, so they agree on where the real command starts. It reads the argv built by
// command_argv and the option tables below, which tell it when an option also uses up the next
// word. Option splitting, the program name and the redirect test take the command as given, so a
// caller who wants them applied behind a launcher passes the result of unwrap_command.
constexpr std::string_view kEnvFlags[] = {"-u", "-C", "--unset", "--chdir"};
constexpr std::string_view kDoasFlags[] = {"-u", "-C"};
constexpr std::string_view kSudoFlags[] = {
    "-u", "-g", "-p", "-U", "-R", "-D", "-C", "-T", "-r", "-t", "-c", "-a",
    "--user", "--group", "--prompt", "--other-user", "--chroot", "--chdir", "--close-from",
    "--command-timeout", "--role", "--type", "--login-class", "--auth-type"};
constexpr std::string_view kTimeoutFlags[] = {"-k", "-s", "--kill-after", "--signal"};
constexpr std::string_view kNiceFlags[] = {"-n", "--adjustment"};
constexpr std::string_view kXargsFlags[] = {"-I", "-n", "-P", "-s", "-d", "-a", "-E", "-L",
                                            "--max-args", "--max-procs", "--max-chars",
                                            "--delimiter", "--arg-file"};
constexpr std::string_view kExecFlags[] = {"-a"};
constexpr std::string_view kTimeFlags[] = {"-f", "-o", "--format", "--output"};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool all_digits(std::string_view s) {
    // all_of holds for an empty range, so the empty text has to be ruled out first.
    return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
}

bool contains(std::span<const std::string_view> table, std::string_view s) {
    return std::find(table.begin(), table.end(), s) != table.end();
}

// The tokens are views into `s` and live only as long as its text. Quotes mean nothing here: a
// quoted blank still splits.
std::vector<std::string_view> split_blank_tokens(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
        std::size_t j = i;
        while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
        if (j > i) out.push_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

bool is_lookup_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '+' || c == '-' ||
           c == '.' || c == '/' || c == '_';
}

// «command -v NAME» asks where NAME is; it runs nothing, so it is kept whole.
bool is_command_lookup(const Command& command, const std::vector<std::string>& argv) {
    if (argv.empty() || argv[0] != "command") return false;
    // The source text is compared with argv word by word after trailing redirects are dropped:
    // «command -v git 2>/dev/null» leaves three tokens that equal argv. Quotes or expansions that
    // make the two differ fail the test, and the command is then peeled like any other.
    std::vector<std::string_view> tokens = split_blank_tokens(command.raw);
    while (!tokens.empty() && table_contains(BENIGN_REDIRECTS, tokens.back())) tokens.pop_back();
    if (tokens.size() != argv.size() || !std::equal(tokens.begin(), tokens.end(), argv.begin())) return false;
    std::size_t i = 1;
    bool asks = false;
    for (; i < argv.size(); ++i) {
        const std::string& a = argv[i];
        if (a.size() < 2 || a[0] != '-') break;
        if (!std::all_of(a.begin() + 1, a.end(), [](char c) { return c == 'p' || c == 'v' || c == 'V'; }))
            break;
        asks = asks || a.find_first_of("vV") != std::string::npos;
    }
    // «command -p ls» does run ls, so without a v or V among the options this is no lookup.
    if (i == 1 || !asks) return false;
    for (; i < argv.size(); ++i) {
        const std::string& a = argv[i];
        if (a.empty() || a[0] == '-' || !std::all_of(a.begin(), a.end(), is_lookup_name_char)) return false;
    }
    return redirects_are_benign(command.redirects) && !command.heredoc_compound;
}

// How many leading argv elements are launcher words.
std::size_t peeled_count(const Command& command, const std::vector<std::string>& argv) {
    // A lookup counts as zero peeled words, which leaves `command` itself as the executable for
    // the callers.
    if (is_command_lookup(command, argv)) return 0;
    std::size_t peeled = 0;
    // Each round removes one launcher with its options, so nested launchers come off in turn. For
    // «sudo -u bob timeout 5s make» the first round stops at 3, the second at 5, and `make` ends
    // the loop because it is no wrapper.
    while (peeled < argv.size()) {
        std::string_view name = argv[peeled];
        // The word's value, where it has one, takes precedence over the argv text; the base name
        // then lets /usr/bin/sudo match as sudo.
        if (peeled < command.words.size() && command.words[peeled].value) name = *command.words[peeled].value;
        std::string_view base = command_base_name(name);
        if (!table_contains(WRAPPER_COMMANDS, base)) break;
        std::span<const std::string_view> flags = wrapper_value_flags(base);
        // timeout has one duration operand before its command. It may carry a suffix or start with
        // a point, as in 5s or .5, which the all-digits test further down would not accept.
        int numeric = base == "timeout" ? 1 : 0;
        std::size_t i = peeled + 1;
        while (i < argv.size()) {
            const std::string& e = argv[i];
            if (e.empty()) break;
            if (e[0] == '-') {
                // An option written with = carries its value already, so only an exact table entry
                // such as -u skips a second word.
                bool takes_value = e != "-" && e.find('=') == std::string::npos && contains(flags, e);
                i += takes_value ? 2 : 1;
            } else if (numeric > 0 && (is_digit(e[0]) || (e[0] == '.' && e.size() > 1 && is_digit(e[1])))) {
                ++i;
                --numeric;
            } else if (all_digits(e) || matches_assignment_pattern(e)) {
                ++i;
            } else {
                break;
            }
        }
        // A value option at the very end steps past argv: «sudo -u» gives i = 3 for two elements.
        // The clamp keeps the count usable as an iterator offset.
        peeled = std::min(i, argv.size());
    }
    return peeled;
}

}  // namespace

std::string_view command_base_name(std::string_view word) {
    const std::size_t slash = word.rfind('/');
    return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

std::span<const std::string_view> wrapper_value_flags(std::string_view wrapper) {
    if (wrapper == "env") return kEnvFlags;
    if (wrapper == "doas") return kDoasFlags;
    if (wrapper == "sudo") return kSudoFlags;
    if (wrapper == "timeout") return kTimeoutFlags;
    if (wrapper == "nice") return kNiceFlags;
    if (wrapper == "xargs") return kXargsFlags;
    if (wrapper == "exec") return kExecFlags;
    if (wrapper == "time") return kTimeFlags;
    return {};
}

std::size_t unwrap_peel_count(const Command& command) { return peeled_count(command, command_argv(command)); }

std::vector<std::string> command_argv(const Command& command) {
    std::vector<std::string> argv;
    // Without an executable the args are dropped too, so callers can take argv[0] as the
    // executable whenever argv is not empty.
    if (command.executable.empty()) return argv;
    argv.reserve(command.args.size() + 1);
    argv.push_back(command.executable);
    argv.insert(argv.end(), command.args.begin(), command.args.end());
    return argv;
}

std::vector<std::string> unwrap_argv(const Command& command, const std::vector<std::string>& argv) {
    std::size_t peeled = peeled_count(command, argv);
    return std::vector<std::string>(argv.begin() + static_cast<std::ptrdiff_t>(peeled), argv.end());
}

// Only the executable, args and words change; raw, env, redirects and the occurrence fields are
// copied as they were. When launchers make up the whole command, the executable becomes empty.
Command unwrap_command(const Command& command) {
    std::vector<std::string> argv = command_argv(command);
    std::size_t peeled = peeled_count(command, argv);
    Command out = command;
    if (peeled == 0) return out;
    out.executable = peeled < argv.size() ? argv[peeled] : std::string();
    out.args.assign(peeled + 1 < argv.size() ? argv.begin() + static_cast<std::ptrdiff_t>(peeled + 1) : argv.end(),
                    argv.end());
    // Words are cut by the same count as argv so that words[0] still belongs to the executable,
    // which split_command_options depends on. The list may be shorter than argv, hence the min.
    out.words.erase(out.words.begin(),
                    out.words.begin() + static_cast<std::ptrdiff_t>(std::min(peeled, out.words.size())));
    return out;
}

bool command_runs(const Command& command, std::span<const std::string> prefix) {
    // An empty prefix would compare equal to every command, so it is refused here.
    if (prefix.empty()) return false;
    std::vector<std::string> unwrapped = unwrap_argv(command, command_argv(command));
    return unwrapped.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), unwrapped.begin());
}

// For a tool with subcommands the first word that is not an option is added: «sudo git --no-pager
// log -1» gives "git log". If there is none, or an empty word comes first, the tool name stands
// alone. The name is matched as written, without taking its base name.
std::optional<std::string> command_prefix(const Command& command) {
    std::vector<std::string> unwrapped = unwrap_argv(command, command_argv(command));
    if (unwrapped.empty() || unwrapped[0].empty()) return std::nullopt;
    if (table_contains(MULTI_LEVEL_TOOLS, unwrapped[0])) {
        for (std::size_t i = 1; i < unwrapped.size(); ++i) {
            const std::string& e = unwrapped[i];
            if (e.empty()) break;
            if (e[0] == '-') continue;
            return unwrapped[0] + " " + e;
        }
    }
    return std::move(unwrapped[0]);
}

// The module or script is found only at its fixed place: «python -m pytest -q» gives pytest, while
// an option ahead of -m leaves python as the answer. Launchers are not peeled here.
std::string command_program(const Command& command) {
    const std::string& exe = command.executable;
    const auto& args = command.args;
    if ((exe == "python" || exe == "python3") && args.size() >= 2 && args[0] == "-m") return args[1];
    if (exe == "uv" && args.size() >= 2 && args[0] == "run") return args[1];
    return exe;
}

SplitOptions split_command_options(const Command& command, std::span<const std::string_view> value_flags) {
    SplitOptions out;
    const auto& args = command.args;
    auto word_at = [&](std::size_t arg_index) -> const Word* {
        // words[0] is the executable, so argument i is word i + 1. An argument without a word is
        // left out of both lists.
        std::size_t w = arg_index + 1;
        return w < command.words.size() ? &command.words[w] : nullptr;
    };
    auto push = [](std::vector<Word>& list, const Word* w) {
        if (w) list.push_back(*w);
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // A lone - is an operand, not an option, and the empty check also protects the a[0] read
        // below.
        if (a.empty() || a == "-") {
            push(out.positionals, word_at(i));
        } else if (a == "--") {
            // Everything after -- is positional even if it starts with a dash; the -- itself goes
            // into neither list.
            for (std::size_t j = i + 1; j < args.size(); ++j) push(out.positionals, word_at(j));
            break;
        } else if (a[0] == '-') {
            push(out.options, word_at(i));
            // The value joins the options right after its flag: with -n in value_flags, «-n 5
            // file» gives options -n and 5 and positional file. A flag in last place simply has no
            // value.
            if (a.find('=') == std::string::npos && contains(value_flags, a) && i + 1 < args.size()) {
                push(out.options, word_at(i + 1));
                ++i;
            }
        } else {
            push(out.positionals, word_at(i));
        }
    }
    return out;
}

// Each redirect is put back together as fd, operator and target and must equal a table entry
// exactly: 2, > and /dev/null give "2>/dev/null". One miss fails the whole list; an empty list
// passes.
bool redirects_are_benign(std::span<const Redirect> redirects) {
    std::string written;
    for (const Redirect& r : redirects) {
        written.clear();
        if (r.fd) written += std::to_string(*r.fd);
        written += r.op;
        written += r.target;
        if (!table_contains(BENIGN_REDIRECTS, written)) return false;
    }
    return true;
}

// Parts without a prefix are skipped, so results keep line order but their indexes need not match
// those of the parts. Repeated prefixes stay.
std::vector<std::string> command_line_prefixes(const CommandLine& line) {
    std::vector<std::string> out;
    for (const Part& p : line.parts)
        if (auto prefix = command_prefix(p.command)) out.push_back(std::move(*prefix));
    return out;
}

}  // namespace rz::core::shell
