// One run of the command line (first cut: the subcommand is chosen by name and its
// record keeps its defaults).
#include "cli/lib/run.hpp"

#include <mutex>

#include "cli/commands/runners.hpp"
#include "cli/lib/ctrlc.hpp"
#include "core/support/assert.hpp"

namespace rz::cli {

namespace {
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

std::int32_t run_cli(std::vector<std::string> args, std::string version) {
    std::call_once(version_once, [&] {
        recorded_version = std::move(version);
        version_recorded = true;
    });
    static const char* const kNames[] = {"list", "show", "grep", "corpus", "stats", "tools", "blame", "attribute",
                                         "commands", "permissions", "mcp", "slice", "scratchpad", "digest",
                                         "watch", "corrections"};
    if (args.size() < 2) {
        write_stderr_line("Usage: tc-transcript <COMMAND>");
        return kExitUsage;
    }
    CliCommand command;
    bool found = false;
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
        if (args[1] != kNames[i]) continue;
        switch (i) {
        case 0: command = List{}; break;
        case 1: command = Show{}; break;
        case 2: command = Grep{}; break;
        case 3: command = Corpus{}; break;
        case 4: command = Stats{}; break;
        case 5: command = Tools{}; break;
        case 6: command = Blame{}; break;
        case 7: command = Attribute{}; break;
        case 8: command = Commands{}; break;
        case 9: command = Permissions{}; break;
        case 10: command = Mcp{}; break;
        case 11: command = Slice{}; break;
        case 12: command = Scratchpad{}; break;
        case 13: command = Digest{}; break;
        case 14: command = Watch{}; break;
        default: command = Corrections{}; break;
        }
        found = true;
    }
    if (!found) {
        write_stderr_line("error: unrecognized subcommand");
        return kExitUsage;
    }
    std::int32_t status = dispatch_command(command);
    return run_interrupted() ? kExitInterrupted : status;
}

}  // namespace rz::cli
