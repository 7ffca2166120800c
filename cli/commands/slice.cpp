// The slice subcommand: the tool calls one session's assistant made inside a time window,
// one "tc-transcript.slice/1" JSON line each, with the call's stable digest and the files
// it touches.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/commands/runners.hpp"
#include "cli/target/target.hpp"
#include "cli/timearg/timearg.hpp"
#include "core/discovery/discovery.hpp"
#include "core/canonical_json/canonical_json.hpp"
#include "core/model/entry_text.hpp"
#include "core/query/event_window.hpp"
#include "core/stats/millis.hpp"
#include "core/render/json_tree.hpp"
#include "core/render/tool_text.hpp"
#include "core/toolcall/lowering.hpp"
#include "core/toolcall/reader.hpp"

namespace rz::cli {

namespace {

namespace model = core::model;
namespace render = core::render;
namespace toolcall = core::toolcall;
using J = render::JsonTree;

// Checks the time bounds and the root, looks up the session's transcript, loads it, and writes one
// line for each tool use that the event window yields. Each use is taken two ways: parse_tool_call
// gives the typed call from which the touched files and the summary are read, while the digest is
// computed from the recorded name and input themselves. Lines go to the output as they are built,
// so a digest error ends the run after earlier lines have already been handed over.
constexpr std::string_view kSliceUsage = "tc-transcript slice [OPTIONS]";
constexpr std::string_view kSliceCommand = "tc-transcript slice";
constexpr render::Budgets kSummaryBudgets{700, 1500};

// The first file the call touches, and for an ApplyPatch call every file it patches.
struct TouchedFiles {
    std::optional<std::string> first;
    // Set for an ApplyPatch call even when its path list is empty, so its presence tells the kind
    // of call and not the number of files.
    std::optional<std::vector<std::string>> patched;
};

TouchedFiles touched_files(const toolcall::ToolCall& call) {
    // These are views, so both fields copy them into owned strings and the result does not depend
    // on the list or the call staying alive.
    const std::vector<std::string_view> paths = toolcall::call_file_paths(call);
    TouchedFiles t;
    if (!paths.empty()) t.first = std::string(paths.front());
    // An ApplyPatch call on a.cpp and b.cpp gives first = a.cpp and patched = [a.cpp, b.cpp];
    // another kind of call leaves patched unset.
    if (std::holds_alternative<toolcall::ApplyPatchCall>(call)) t.patched.emplace(paths.begin(), paths.end());
    return t;
}

}  // namespace

RunStatus run_slice(const Slice& args) {
    CliResult<Timestamp> since = parse_rfc3339_arg("--since", args.since, kSliceUsage, kSliceCommand);
    if (!since) return RunStatus::failure(since.error().status);
    CliResult<Timestamp> until = parse_rfc3339_arg("--until", args.until, kSliceUsage, kSliceCommand);
    if (!until) return RunStatus::failure(until.error().status);
    auto given_root = projects_root_or_default(args.root);
    if (!given_root) return RunStatus::failure(given_root.error().status);
    const std::string root = *std::move(given_root);
    if (auto valid = validate_directory_arg(root, "'--root'", kSliceUsage, kSliceCommand); !valid)
        return RunStatus::failure(valid.error().status);

    const std::optional<TranscriptFile> found = core::discovery::find_transcript(root, args.session);
    // An unknown session ends with kExitFailure, while a transcript that was found but gave
    // nothing on loading ends with kExitUsage below.
    if (!found) return RunStatus::failure(kExitFailure);
    std::vector<LoadedTranscript> loaded = load_transcripts_parallel({*found});
    // The loop reads loaded.front(), which needs this check first.
    if (loaded.empty()) return RunStatus::failure(kExitUsage);

    CommandOutput output = open_command_output();
    std::string line;
    for (const auto& [assistant, use] :
         core::query::assistant_tool_uses_between(loaded.front().events, *since, *until)) {
        const toolcall::ToolCall call = toolcall::parse_tool_call(use->name, use->input);
        core::support::Result<std::string> digest = core::canonical_json::tool_digest(use->name, use->input);
        if (!digest) return RunStatus::failure(print_error(digest.error().message));
        TouchedFiles files = touched_files(call);
        std::vector<render::JsonMember> members;
        members.emplace_back("schema", J::string("tc-transcript.slice/1"));
        members.emplace_back("event_uuid", J::string(assistant->meta.uuid));
        members.emplace_back("tool_use_id", J::string(use->id));
        members.emplace_back("ts_ms", J::i64(core::stats::timestamp_millis(assistant->meta.timestamp)));
        members.emplace_back("tool_name", J::string(use->name));
        members.emplace_back("tool_digest", J::string(*digest));
        members.emplace_back("file_path", J::opt_string(files.first));
        // The file_paths member is left out unless the call is an ApplyPatch, whereas file_path is
        // added to each line.
        if (files.patched) members.emplace_back("file_paths", render::string_array(*files.patched));
        members.emplace_back("summary", J::string(render::render_tool_call_text(call, kSummaryBudgets)));
        // One string serves all iterations, so it is emptied before the next object is written
        // into it.
        line.clear();
        render::write_json_tree(render::object_from_pairs(std::move(members)), line);
        if (auto stop = write_output_line(output, line)) return RunStatus::failure(*stop);
    }
    return finish_command_output(output);
}

}  // namespace rz::cli
