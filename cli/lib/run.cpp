// One run of the command line: the tree, the parse and its renderings, the record of the
// chosen subcommand and its runner.
#include "cli/lib/run.hpp"

#include <mutex>

#include "cli/commands/runners.hpp"
#include "cli/lib/tree.hpp"
#include "core/support/assert.hpp"

namespace rz::cli {

namespace {
// Carries one command line from its argument vector to an exit status. run_cli builds the tree,
// records the version and parses the words; it then either prints the parser's text or reads a
// record from the matches and hands it to dispatch_command, which picks the runner by the record's
// type. The recorded version is shared by the whole process, is written once under call_once, and
// must be set before a runner asks cli_version for it.
std::once_flag version_once;
std::string recorded_version;
bool version_recorded = false;
}  // namespace

const std::string& cli_version() {
    RZ_ASSERT(version_recorded, "run records the version before dispatch");
    return recorded_version;
}

std::int32_t dispatch_command(const CliCommand& command) {
    RunStatus status = std::visit(
        [](const auto& args) -> RunStatus {
            using T = std::decay_t<decltype(args)>;
            // The choice is made at compile time from the alternative's type. A new alternative
            // needs its own branch above the final else, which hands whatever is left to
            // run_corrections.
            if constexpr (std::is_same_v<T, List>) return run_list(args);
            else if constexpr (std::is_same_v<T, Show>) return run_show(args);
            else if constexpr (std::is_same_v<T, Grep>) return run_grep(args);
            else if constexpr (std::is_same_v<T, Corpus>) return run_corpus(args);
            else if constexpr (std::is_same_v<T, Stats>) return run_stats(args);
            else if constexpr (std::is_same_v<T, Tools>) return run_tools(args);
            else if constexpr (std::is_same_v<T, Blame>) return run_blame(args);
            else if constexpr (std::is_same_v<T, Attribute>) return run_attribute(args);
            else if constexpr (std::is_same_v<T, Commands>) return run_commands(args);
            else if constexpr (std::is_same_v<T, Permissions>) return run_permissions(args);
            else if constexpr (std::is_same_v<T, Mcp>) return run_mcp(args);
            else if constexpr (std::is_same_v<T, Slice>) return run_slice(args);
            else if constexpr (std::is_same_v<T, Scratchpad>) return run_scratchpad(args);
            else if constexpr (std::is_same_v<T, Digest>) return run_digest(args);
            else if constexpr (std::is_same_v<T, Watch>) return run_watch(args);
            else return run_corrections(args);
        },
        command);
    return status.exit_status();
}

namespace {

void write_stderr_text(std::string_view text) {
    // The parser's renderings already end with their line feed.
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    write_stderr_line(text);
}

std::string program_name(std::string_view path) {
    std::size_t slash = path.rfind('/');
    // `/usr/bin/tool` gives `tool`; a path with no slash is kept whole.
    return path_text(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

std::int32_t run_cli(std::vector<std::string> args, std::string version) {
    args::Command tree = build_cli_command();
    // The first run's version stays: a later run in the same process puts that text in its tree,
    // whatever version it was given.
    std::call_once(version_once, [&] {
        recorded_version = std::move(version);
        version_recorded = true;
    });
    tree.version = recorded_version;

    std::string bin = args.empty() ? tree.name : program_name(args.front());
    std::vector<std::string> words;
    // The program path was already turned into `bin`, so only the words after it are moved out;
    // with one element or none, `words` stays empty.
    if (args.size() > 1) words.assign(std::make_move_iterator(args.begin() + 1), std::make_move_iterator(args.end()));
    args::Outcome outcome = args::parse(tree, bin, words);
    switch (outcome.kind) {
    case args::Outcome::Kind::help:
    case args::Outcome::Kind::version: {
        CommandOutput out = open_command_output();
        // The result can be ignored: a failure stays in `out`, and finish_command_output reports
        // it.
        out.write(outcome.text);
        return finish_command_output(out).exit_status();
    }
    case args::Outcome::Kind::error: write_stderr_text(outcome.text); return kExitUsage;
    case args::Outcome::Kind::matches: break;
    }
    // An error here means that a chosen subcommand's record could not be filled. A parse with no
    // subcommand is not an error; it leaves `command` empty for the check below.
    auto cli = read_cli(outcome.matches);
    if (!cli) {
        write_stderr_text(args::render_error(cli.error().message));
        return kExitUsage;
    }
    if (!cli->command) {
        // A fresh tree: it has no version, so its help lists no version option.
        write_stderr_text(args::render_help(build_cli_command(), bin, true));
        return kExitUsage;
    }
    return dispatch_command(*cli->command);
}

}  // namespace rz::cli
