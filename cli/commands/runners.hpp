// The runners of the sixteen subcommands: each takes its record and returns its status.
#pragma once

#include "cli/output.hpp"
#include "cli/records.hpp"

namespace rz::cli {

RunStatus run_list(const List& args);
RunStatus run_show(const Show& args);
RunStatus run_grep(const Grep& args);
RunStatus run_corpus(const Corpus& args);
RunStatus run_stats(const Stats& args);
RunStatus run_tools(const Tools& args);
RunStatus run_blame(const Blame& args);
RunStatus run_attribute(const Attribute& args);
RunStatus run_commands(const Commands& args);
RunStatus run_permissions(const Permissions& args);
RunStatus run_mcp(const Mcp& args);
RunStatus run_slice(const Slice& args);
RunStatus run_scratchpad(const Scratchpad& args);
RunStatus run_digest(const Digest& args);
RunStatus run_watch(const Watch& args);
RunStatus run_corrections(const Corrections& args);

}  // namespace rz::cli
