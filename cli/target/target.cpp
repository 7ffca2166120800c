// Target resolution: roots, path-argument checks, discovery with its caps, and the
// parallel load of the chosen transcripts.
#include "cli/target/target.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>


#include "core/discovery/path.hpp"
#include "core/discovery/select.hpp"
#include "core/discovery/walk.hpp"
#include "core/parse/driver.hpp"
#include "core/parse/parallel.hpp"
#include "core/render/event_line.hpp"
#include "core/support/assert.hpp"
#include "core/support/platform.hpp"

namespace rz::cli {

namespace d = core::discovery;
using core::support::Unit;

namespace {

// Shared by the two lookups below, so that a missing home directory reads the same whichever of
// them fails.
constexpr std::string_view kNoHome =
    "no home directory: HOME is not an absolute path and the user has no entry in the password database";

}  // namespace

// The message is printed here and `print_error` returns 1, so a caller gets an `ExitStatus` of 1
// and only has to pass it on; printing again would report the failure twice.
CliResult<std::string> home_directory() {
    auto home = core::support::home_directory();
    if (!home) return ExitStatus{print_error(kNoHome)};
    return *std::move(home);
}

CliResult<std::string> default_projects_root() {
    auto root = d::default_projects_root();
    if (!root) return ExitStatus{print_error(kNoHome)};
    return *std::move(root);
}

// A given root is returned as it stands, unchecked, and the home directory is not consulted, so
// `--root` works for a user without one. `resolve_projects_root` adds the directory check.
CliResult<std::string> projects_root_or_default(const std::optional<std::string>& root) {
    if (root) return *root;
    return default_projects_root();
}

// Settles the root before discovery. A bad `--root` ends as a usage error with status 2, while a
// missing home directory ends with status 1.
CliResult<std::string> resolve_projects_root(const DiscoveryOpts& opts, std::string_view usage,
                                             std::string_view command, bool paths_named) {
    // Named paths make the root irrelevant, since `discover_transcripts_or_exit` then ignores it.
    // The empty string stands for "not looked up" and keeps such a command from failing for want
    // of a home directory. An explicit `--root` is still checked below, even beside named paths.
    if (paths_named && !opts.root) return std::string();
    std::string root = RZ_TRY(projects_root_or_default(opts.root));
    auto checked = validate_directory_arg(root, "'--root'", usage, command);
    if (!checked) return checked.error();
    return root;
}

// Refuses only a path that exists and is not a directory. One that cannot be examined passes, so a
// missing directory is not a usage error here.
CliResult<Unit> validate_directory_arg(std::string_view path, std::string_view label, std::string_view usage,
                                       std::string_view command) {
    struct stat st {};
    if (d::stat_path(path, st) && !S_ISDIR(st.st_mode)) {
        std::string message = "Invalid value for ";
        message.append(label);
        message.append(": Directory ");
        message.append(quote_cli_value(path_text(path)));
        message.append(" is a file.");
        return ExitStatus{print_usage_error(usage, command, message)};
    }
    return Unit{};
}

// Stops at the first bad path, so one message is printed however many are wrong; an empty list
// passes. Only directories are refused among existing paths, which lets a named pipe through.
CliResult<Unit> validate_file_arg(const std::vector<std::string>& paths, std::string_view label,
                                  std::string_view usage, std::string_view command) {
    for (const auto& path : paths) {
        struct stat st {};
        std::string_view problem;
        if (!d::stat_path(path, st))
            problem = "does not exist";
        else if (S_ISDIR(st.st_mode))
            problem = "is a directory";
        else
            continue;
        std::string message = "Invalid value for ";
        message.append(label);
        message.append(": File ");
        message.append(quote_cli_value(path_text(path)));
        message.push_back(' ');
        message.append(problem);
        message.push_back('.');
        return ExitStatus{print_usage_error(usage, command, message)};
    }
    return Unit{};
}

// Tidies a path by its text alone, without touching the file system: empty and "." pieces go, as
// does a trailing slash. "/a//./b/" becomes "/a/b", "./" becomes "." and "/" stays "/". A ".."
// piece is kept, because dropping it with its parent could name another file when the parent is a
// symbolic link.
std::string lexical_path(std::string_view text) {
    if (text.empty()) return ".";
    bool absolute = text.front() == '/';
    std::string out;
    std::string_view rest(text);
    while (!rest.empty()) {
        std::size_t slash = rest.find('/');
        std::string_view piece = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (piece.empty() || piece == ".") continue;
        if (!out.empty()) out.push_back('/');
        out.append(piece);
    }
    if (absolute) return "/" + out;
    return out.empty() ? std::string(".") : out;
}

// Two separate routes. Named paths are taken in the given order, duplicates included, and root,
// project, contains, cap and since have no effect on them; without paths, those five form the
// selection.
CliResult<d::SelectedTranscripts> discover_transcripts_or_exit(const std::vector<std::string>& paths,
                                                               std::string_view root,
                                                               std::optional<std::string_view> project,
                                                               std::optional<std::string_view> contains,
                                                               std::optional<std::uint64_t> cap,
                                                               std::optional<double> since) {
    d::SelectedTranscripts out;
    if (!paths.empty()) {
        for (const auto& path : paths) {
            struct stat st {};
            if (!d::stat_path(path, st)) {
                // Taken straight after the failed call, before another library call can overwrite
                // it.
                int err = errno;
                print_error_line(path, err);
                return ExitStatus{kExitFailure};
            }
            out.files.push_back(TranscriptFile{path, d::mtime_seconds(st)});
        }
        out.candidates = out.files.size();
        return out;
    }
    d::TranscriptSelection selection;
    selection.root = std::string(root);
    if (project) selection.project = std::string(*project);
    if (contains) selection.contains = std::string(*contains);
    selection.since = since;
    selection.cap = cap;
    return d::select_transcripts(selection);
}

// Gives nothing for both an unreadable file and an unparseable one, without printing; the loaders
// below gather such paths into one warning.
std::optional<LoadedTranscript> load_transcript(const TranscriptFile& file) {
    // The parse pool's reader: the thread's kept buffer for small files.
    core::parse::FileParse read = core::parse::parse_whole_file(file.path);
    if (read.read_error != 0 || !*read.parsed) return std::nullopt;
    LoadedTranscript loaded;
    loaded.path = file.path;
    loaded.events = std::move(read.parsed->value().events);
    // Must follow the move above: it reads the events from their new place.
    loaded.session_id = core::model::first_session_id(loaded.events);
    return loaded;
}

void warn_skipped_transcripts(const std::vector<std::string>& paths) {
    if (paths.empty()) return;
    std::string line = "warning: skipped " + std::to_string(paths.size()) + " unparseable transcript(s): ";
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (i) line.append(", ");
        line.append(core::render::shorten_home_path(path_text(paths[i])));
    }
    write_stderr_line(line);
}

namespace {

// Loads files [begin, end) into their slots on the parse pool, whose threads all started
// when it was built: a thread the system refuses fails the command there, where a pool
// that starts its threads on demand would abort the process.
void load_range(const std::vector<TranscriptFile>& files, std::size_t begin, std::size_t end,
                std::vector<std::optional<LoadedTranscript>>& slots) {
    // Each task writes only its own slot, so no lock is needed. `slots` must already hold `end -
    // begin` entries and is indexed from 0: with `begin` 16, file 18 lands in slot 2.
    core::parse::parse_pool().parallel(end - begin,
                                       [&](std::size_t i) { slots[i] = load_transcript(files[begin + i]); });
}

}  // namespace

// Holds every transcript in memory at once, in the order of `files` whatever order the loads
// finish in. Failed files leave no gap, so a position in the result may not match the one in
// `files`.
std::vector<LoadedTranscript> load_transcripts_parallel(const std::vector<TranscriptFile>& files) {
    std::vector<std::optional<LoadedTranscript>> slots(files.size());
    load_range(files, 0, files.size(), slots);
    std::vector<LoadedTranscript> out;
    std::vector<std::string> skipped;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        if (slots[i])
            out.push_back(std::move(*slots[i]));
        else
            skipped.push_back(files[i].path);
    }
    warn_skipped_transcripts(skipped);
    return out;
}

// Visits in file order on the calling thread while keeping at most one batch loaded. When `visit`
// returns false, later batches are not read and no skip warning is written.
void for_each_loaded_transcript(const std::vector<TranscriptFile>& files,
                                const std::function<bool(LoadedTranscript&&)>& visit) {
    // Two files per pool thread, and at least two: 8 threads give 16, so 20 files load as [0, 16)
    // and [16, 20).
    const std::size_t batch = std::max<std::size_t>(2, 2 * core::parse::parse_pool().size());
    std::vector<std::string> skipped;
    std::vector<std::optional<LoadedTranscript>> slots;
    for (std::size_t begin = 0; begin < files.size(); begin += batch) {
        const std::size_t end = std::min(files.size(), begin + batch);
        // Emptied and regrown rather than filled from a value: a fill copies, and the copy of
        // a transcript's events would be compiled for every entry type for nothing.
        slots.clear();
        slots.resize(end - begin);
        load_range(files, begin, end, slots);
        for (std::size_t i = begin; i < end; ++i) {
            if (!slots[i - begin]) {
                skipped.push_back(files[i].path);
                continue;
            }
            if (!visit(std::move(*slots[i - begin]))) return;
            // A moved-from optional still counts as filled; the reset releases whatever `visit`
            // left behind before the next transcript is handled.
            slots[i - begin].reset();
        }
    }
    warn_skipped_transcripts(skipped);
}

// `visit` runs on the pool's threads, several calls at a time and in no fixed order, so it must
// guard shared state; the index tells it which file it has.
void visit_loaded_transcripts_in_parallel(const std::vector<TranscriptFile>& files,
                                          const std::function<void(std::size_t, LoadedTranscript&&)>& visit) {
    // One `char` per file because threads may write separate bytes at once; `std::vector<bool>`
    // packs flags into shared words, where that would be a data race.
    std::vector<char> loaded(files.size(), 0);
    core::parse::parse_pool().parallel(files.size(), [&](std::size_t i) {
        std::optional<LoadedTranscript> transcript = load_transcript(files[i]);
        if (!transcript) return;
        loaded[i] = 1;
        visit(i, std::move(*transcript));
    });
    std::vector<std::string> skipped;
    for (std::size_t i = 0; i < files.size(); ++i)
        if (!loaded[i]) skipped.push_back(files[i].path);
    warn_skipped_transcripts(skipped);
}

// `all` beats `limit`, which beats the default. A `limit` of 0 counts as given and is returned as
// 0, not replaced by the default.
std::optional<std::uint64_t> effective_cap(const DiscoveryOpts& opts, std::optional<std::uint64_t> default_cap) {
    if (opts.all) return std::nullopt;
    if (opts.limit) return opts.limit;
    return default_cap;
}

}  // namespace rz::cli
