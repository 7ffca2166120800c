// From command-line arguments to transcripts: the projects root, checks of path
// arguments in the shape of usage errors, the lexical normal form of a path argument,
// discovery newest first with its caps, and loading the chosen files in parallel.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/output.hpp"
#include "cli/records.hpp"
#include "core/discovery/discovery.hpp"
#include "core/discovery/select.hpp"
#include "core/model/entry.hpp"
#include "core/value/value.hpp"

namespace rz::cli {

using core::discovery::TranscriptFile;

// One transcript read and parsed whole.
struct LoadedTranscript {
    std::string path;
    std::vector<core::model::TranscriptEvent> events;
    // The session id of the first entry that carries envelope metadata (empty ids kept);
    // none when no entry carries it.
    std::optional<std::string> session_id;
};

// HOME when it is an absolute path, else the password database's home of the real user.
// With neither (a container's user without an entry, say) the one error line is printed
// and the status is 1: only the commands that need the home fail.
CliResult<std::string> home_directory();

// <home>/.torvane/projects
CliResult<std::string> default_projects_root();
// The given root, else the default one.
CliResult<std::string> projects_root_or_default(const std::optional<std::string>& root);

// The --root of `opts` or the default root, checked as a directory argument ("'--root'").
// With `paths_named` the root is not read (named paths are used as they are), so no
// home directory is needed for it: without --root it is the empty text.
CliResult<std::string> resolve_projects_root(const DiscoveryOpts& opts, std::string_view usage,
                                             std::string_view command, bool paths_named = false);

// Passes unless the path exists and is not a directory; else the usage error, status 2.
CliResult<core::support::Unit> validate_directory_arg(std::string_view path, std::string_view label,
                                                      std::string_view usage, std::string_view command);

// Every path must exist and not be a directory; the first that fails is reported, status 2.
CliResult<core::support::Unit> validate_file_arg(const std::vector<std::string>& paths, std::string_view label,
                                                 std::string_view usage, std::string_view command);

// "./a//b/." → "a/b"; "" and "./" → "."; "/" stays; ".." pieces stay. Over the bytes as
// they are (nothing replaced), so the path can still be opened.
std::string lexical_path(std::string_view path);

// Named paths as given (status 1 when one cannot be examined), else the selection of
// `core::discovery::select_transcripts`.
CliResult<core::discovery::SelectedTranscripts> discover_transcripts_or_exit(
    const std::vector<std::string>& paths, std::string_view root, std::optional<std::string_view> project,
    std::optional<std::string_view> contains, std::optional<std::uint64_t> cap, std::optional<double> since);


// Reads and parses every file on the parse pool; the ones that fail are
// named in one warning line. Input order is kept.
std::vector<LoadedTranscript> load_transcripts_parallel(const std::vector<TranscriptFile>& files);

// One file read and parsed whole; none when it cannot be read or parsed.
std::optional<LoadedTranscript> load_transcript(const TranscriptFile& file);
// "warning: skipped {} unparseable transcript(s): {}" naming the paths (home-shortened), or
// nothing when there are none.
void warn_skipped_transcripts(const std::vector<std::string>& paths);

// The same load in bounded memory: files are read and parsed in batches of about twice
// the pool's threads and handed to `visit` in input order, each batch released before the
// next is read; `visit` returns false to stop early (no warning then). For runners that
// fold every transcript into a summary and need not hold them all.
void for_each_loaded_transcript(const std::vector<TranscriptFile>& files,
                                const std::function<bool(LoadedTranscript&&)>& visit);

// Each file read, parsed and handed to `visit(index, transcript)` on the
// parse pool, one task per file, whatever order they finish in; a file that cannot
// be read or parsed gets no call and is named in one warning line once all are done. At
// most one transcript per pool thread is held at a time.
void visit_loaded_transcripts_in_parallel(const std::vector<TranscriptFile>& files,
                                          const std::function<void(std::size_t, LoadedTranscript&&)>& visit);

// The cap a command applies from its discovery options: none with --all, else --limit or
// `default_cap`.
std::optional<std::uint64_t> effective_cap(const DiscoveryOpts& opts, std::optional<std::uint64_t> default_cap);

}  // namespace rz::cli
