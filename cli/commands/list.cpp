// tc-transcript list: the transcripts discovery finds (Torvane sessions, Codex rollouts or
// both), newest first, as text lines with a footer or one JSON object each. Reads file
// metadata only; no transcript is opened.
#include <time.h>

#include <cmath>
#include <cstdio>
#include <limits>

#include "cli/commands/runners.hpp"
#include "cli/commands/list_format.hpp"
#include "cli/target/target.hpp"
#include "core/codex/listing.hpp"
#include "core/codex/session_discovery.hpp"
#include "core/render/event_line.hpp"
#include "core/render/json_tree.hpp"
#include "core/support/assert.hpp"

namespace rz::cli {

namespace {

// Resolves and checks the root of each wanted provider, gathers both providers' files into one row
// list, cuts that list to the cap, and then prints it. Each stage returns its failure status at
// once, and output is opened after the last lookup, so a bad root or unreadable metadata ends the
// run before any row is written. The two row formatters build one line from one row; the loop in
// the runner picks between them.
constexpr std::string_view kListUsage = "tc-transcript list [OPTIONS]";
constexpr std::string_view kListCommand = "tc-transcript list";
constexpr std::uint64_t kListDefaultCap = 50;

using core::render::JsonTree;

// The rows of one provider; status 1 (after its error line) when a file's metadata cannot
// be read.
CliResult<std::vector<core::codex::ListedFile>> rows_or_exit(
    core::support::Result<std::vector<core::codex::ListedFile>, core::codex::ListingFault> listed) {
    // Moves the rows out, as the listing was passed by value and is not needed again. On a fault,
    // the error line names the file it concerns.
    if (listed) return std::move(listed).value();
    print_error_line(listed.error().path, listed.error().error);
    return ExitStatus{kExitFailure};
}

std::string json_line(const core::codex::ListedFile& row) {
    JsonTree::Object members;
    members.emplace_back("path", JsonTree::string(path_text(row.path)));
    members.emplace_back("mtime", JsonTree::f64(row.mtime));
    members.emplace_back("size", JsonTree::u64(row.size));
    // These two members are present for Codex rows alone, so a reader of the JSON must not expect
    // the keys on each object.
    if (row.codex) {
        members.emplace_back("session_id", JsonTree::string(row.session_id));
        members.emplace_back("compressed", JsonTree::boolean(row.compressed));
    }
    std::string out;
    core::render::write_json_tree(JsonTree::object(std::move(members)), out);
    return out;
}

std::string text_line(const core::codex::ListedFile& row) {
    std::string size = format_list_size(row.size);
    std::string line = format_local_minute(row.mtime);
    line.push_back(' ');
    // Right-aligns the size in eight columns: "1.5KB" gets three leading spaces. A longer size is
    // not cut, it pushes the path to the right.
    if (size.size() < 8) line.append(8 - size.size(), ' ');
    line.append(size);
    line.push_back(' ');
    if (row.codex) {
        line.append(terminal_name(row.session_id));
        line.push_back(' ');
    }
    // The home directory is shortened before the name is put in its terminal form, so the prefix
    // is compared with the path's own text.
    line.append(terminal_name(core::render::shorten_home_path(path_text(row.path))));
    if (row.codex && row.compressed) line.append(" [compressed]");
    return line;
}

}  // namespace

std::string format_list_size(std::uint64_t n) {
    if (n < 1024) return std::to_string(n) + "B";
    static const std::pair<std::uint64_t, const char*> kUnits[] = {
        {1024ull, "KB"}, {1048576ull, "MB"}, {1073741824ull, "GB"}, {1099511627776ull, "TB"}};
    // Advances while the next unit still fits, so it ends on the largest unit not above n. For
    // 5,000,000 it stops at MB, and 5,000,000 / 1,048,576 prints as "4.8MB". The bound on i keeps
    // TB for anything larger.
    std::size_t i = 0;
    while (i + 1 < std::size(kUnits) && n >= kUnits[i + 1].first) ++i;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f%s", static_cast<double>(n) / static_cast<double>(kUnits[i].first),
                  kUnits[i].second);
    return buf;
}

std::string format_local_minute(double seconds) {
    // Floor rather than a plain cast, which rounds toward zero: -0.5 must become -1, the last
    // second before the epoch, and not 0.
    double whole = std::floor(seconds);
    // Converting a double outside the 64-bit range to an integer is undefined, so values near the
    // limits are clamped first. The bound 9.2e18 lies just under 2^63, about 9.22e18.
    std::int64_t s = whole >= 9.2e18 ? std::numeric_limits<std::int64_t>::max()
                     : whole <= -9.2e18 ? std::numeric_limits<std::int64_t>::min()
                                        : static_cast<std::int64_t>(whole);
    time_t t = static_cast<time_t>(s);
    struct tm tm {};
    // localtime_r returns null when the year does not fit the int in struct tm, which is where a
    // clamped extreme ends up.
    RZ_ASSERT(localtime_r(&t, &tm) != nullptr, "mtime in range");
    char buf[64];
    std::size_t n = ::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
    // strftime returns 0 when the text does not fit; this format stays far below 64 bytes even
    // with the longest int year.
    RZ_ASSERT(n > 0, "mtime in range");
    return std::string(buf, n);
}

RunStatus run_list(const List& args) {
    RZ_ASSERT(args.provider == "torvane" || args.provider == "codex" || args.provider == "all",
              "the provider is one of its three words");
    // Each flag is tested against the other provider's word, so "all" turns both on. This relies
    // on the assertion above: an unknown word would also select both.
    const bool torvane = args.provider != "codex";
    const bool codex = args.provider != "torvane";
    std::string projects_root, codex_root;
    if (torvane) {
        auto root = resolve_projects_root(args.discovery, kListUsage, kListCommand);
        if (!root) return RunStatus::failure(root.error().status);
        projects_root = std::move(root).value();
    }
    if (codex) {
        // The default codex root is under the home directory: without one, the error line.
        if (!args.codex_root)
            if (auto home = home_directory(); !home) return RunStatus::failure(home.error().status);
        codex_root = core::codex::codex_sessions_root(args.codex_root);
        // The default root goes through the same check as a given one, so an error about it names
        // --codex-root too.
        auto checked = validate_directory_arg(codex_root, "'--codex-root'", kListUsage, kListCommand);
        if (!checked) return RunStatus::failure(checked.error().status);
    }

    std::vector<core::codex::ListedFile> rows;
    if (torvane) {
        auto found = rows_or_exit(
            core::codex::list_transcripts(projects_root, args.discovery.project, args.discovery.contains));
        if (!found) return RunStatus::failure(found.error().status);
        rows = std::move(found).value();
    }
    if (codex) {
        // The --contains filter applies to both providers, but the project filter is passed to the
        // transcript listing alone. The rollouts are appended behind the transcripts; the call
        // below puts the two lists into one order.
        auto found = rows_or_exit(core::codex::list_rollouts(codex_root, args.discovery.contains));
        if (!found) return RunStatus::failure(found.error().status);
        for (auto& r : found.value()) rows.push_back(std::move(r));
    }
    // Trims rows in place and returns how many there were before, which the footer needs. It must
    // run after both providers are in, so that the cap covers them together.
    const std::size_t total = core::codex::keep_newest_listed(rows, effective_cap(args.discovery, kListDefaultCap));

    CommandOutput out = open_command_output(args.json ? OutputForm::records : OutputForm::text);
    // The text lines are built of names already in their visible form.
    constexpr auto visible = core::support::ControlForm::visible;
    for (const auto& row : rows)
        if (auto stop = write_output_line(out, args.json ? json_line(row) : text_line(row),
                                          args.json ? core::support::ControlForm::raw : visible))
            return RunStatus::failure(*stop);
    // JSON output gets no footer, so each of its lines is a row object.
    if (!args.json) {
        // With 120 files found and a cap of 50 this reads "50 of 120"; when nothing was cut, the
        // plain count is enough.
        std::string count = rows.size() < total ? std::to_string(rows.size()) + " of " + std::to_string(total)
                                                : std::to_string(rows.size());
        std::string where;
        if (torvane) where = terminal_name(core::render::shorten_home_path(path_text(projects_root)));
        if (codex) {
            if (!where.empty()) where += " and ";
            where += terminal_name(core::render::shorten_home_path(path_text(codex_root)));
        }
        if (auto stop = write_output_line(out, count + " transcripts under " + where, visible))
            return RunStatus::failure(*stop);
    }
    return finish_command_output(out);
}

}  // namespace rz::cli
