// The watch subcommand: tails the transcript trees under the roots and prints one line (or
// one JSON object) per appended entry, flushing after every poll, until Ctrl-C; sleeps in
// short slices so that an interrupt ends it within a twentieth of a second. Entries are
// written as the poll reads them, so a first poll over a large tree holds nothing and
// stops at a Ctrl-C between files.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cli/commands/runners.hpp"
#include "cli/lib/ctrlc.hpp"
#include "cli/target/target.hpp"
#include "core/parse/driver.hpp"
#include "core/parse/watch_reader.hpp"
#include "core/render/event_line.hpp"
#include "core/render/json_tree.hpp"
#include "core/support/unicode.hpp"
#include "core/value/value.hpp"
#include "core/watch/watch.hpp"

namespace rz::cli {

namespace {

namespace model = core::model;
namespace render = core::render;
using J = render::JsonTree;

constexpr std::string_view kWatchUsage = "tc-transcript watch [OPTIONS]";
constexpr std::string_view kWatchCommand = "tc-transcript watch";
constexpr double kSleepSlice = 0.05;

using Item = core::parse::WatchedTranscriptEntry;

std::string watch_json_line(const Item& item, const render::ToolNameMap& names) {
    const model::EntryMeta* meta = model::meta_of(item.event);
    const model::EventKind kind = model::kind_of(item.event);
    const std::string_view kind_name = model::event_kind_name(kind);
    const bool has_role = kind == model::EventKind::user || kind == model::EventKind::assistant;
    std::vector<render::JsonMember> members;
    members.emplace_back("path", J::string(path_text(item.path)));
    members.emplace_back("session_id", J::string(item.session_id));
    members.emplace_back("is_sidechain", J::boolean(item.is_subagent));
    members.emplace_back("uuid", meta ? J::string(meta->uuid) : J::null());
    members.emplace_back("kind", J::string(kind_name));
    members.emplace_back("role", has_role ? J::string(kind_name) : J::null());
    members.emplace_back("preview", J::string(render::fit_line_width(
                                        render::render_compact_line(item.event, names, 120, false), 120)));
    std::string line;
    render::write_json_tree(render::object_from_pairs(std::move(members)), line);
    return line;
}

std::string watch_text_line(const Item& item, const render::ToolNameMap& names) {
    const model::EntryMeta* meta = model::meta_of(item.event);
    std::string line = meta ? render::clock_text(meta->timestamp) : std::string(8, ' ');
    line += ' ';
    line += render::truncate_chars(terminal_name(item.session_id), 8);
    line += ' ';
    std::string label(render::kind_tag(model::event_kind_name(model::kind_of(item.event))));
    if (item.is_subagent) label += '*';
    if (label.size() < 5) label.append(5 - label.size(), ' ');
    line += label;
    line += ' ';
    line += render::render_compact_line(item.event, names, 100, false, core::support::ControlForm::visible);
    line.resize(core::support::trim_end(line).size());
    return line;
}

// Writes each entry of a poll as it comes; a failed write or a Ctrl-C ends the poll.
class WatchPrinter final : public core::watch::WatchEntrySink<model::TranscriptEvent> {
public:
    WatchPrinter(CommandOutput& output, bool json) : output_(output), json_(json) {}
    void entry(Item&& item) override {
        if (stop_) return;
        // A text line is rendered in its visible form, cut to its widths with the escapes counted.
        const std::string line = json_ ? watch_json_line(item, names_) : watch_text_line(item, names_);
        stop_ = write_output_line(output_, line, json_ ? core::support::ControlForm::raw : core::support::ControlForm::visible);
    }
    bool stop_requested() override { return stop_.has_value() || watch_interrupted.load(); }
    // The exit status of a failed write, if one failed.
    const std::optional<std::int32_t>& write_failure() const { return stop_; }

private:
    CommandOutput& output_;
    const bool json_;
    const render::ToolNameMap names_;
    std::optional<std::int32_t> stop_;
};

}  // namespace

RunStatus run_watch(const Watch& args) {
    std::vector<std::string> roots = args.roots;
    if (roots.empty()) {
        auto root = default_projects_root();
        if (!root) return RunStatus::failure(root.error().status);
        roots.push_back(*std::move(root));
    }
    for (const std::string& root : roots)
        if (auto valid = validate_directory_arg(root, "'--root'", kWatchUsage, kWatchCommand); !valid)
            return RunStatus::failure(valid.error().status);

    core::watch::WatchState state;
    core::parse::TranscriptWatchReader reader;
    CommandOutput output = open_command_output(args.json ? OutputForm::records : OutputForm::text);
    WatchPrinter printer(output, args.json);
    watch_active.store(true);
    while (!watch_interrupted.load()) {
        const bool finished = core::watch::watch_tick_each(state, roots, args.from_start, reader, printer);
        // A poll may meet one huge line; its parse buffers need not outlive the poll.
        core::value::trim_thread_parse_buffers();
        if (const auto& failed = printer.write_failure()) return RunStatus::failure(*failed);
        if (!finished) break;  // interrupted
        if (RunStatus flushed = finish_command_output(output); !flushed.succeeded) return flushed;
        for (double remaining = args.poll; remaining > 0; remaining -= kSleepSlice) {
            if (watch_interrupted.load()) break;
            // sleep_for resumes after a signal until its whole slice has passed.
            std::this_thread::sleep_for(std::chrono::duration<double>(std::min(remaining, kSleepSlice)));
        }
    }
    output.flush();  // the last flush's failure changes nothing: the watch was stopped
    return RunStatus::success();
}

}  // namespace rz::cli
