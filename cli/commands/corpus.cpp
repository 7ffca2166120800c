// The corpus subcommand: every distinct character window around a match in the searchable
// text of the chosen transcripts, one escaped window per line, in discovery order; each
// transcript is read and searched on the work-stealing pool. An extract written over one
// of its own inputs would destroy it, so that is refused before anything is written. A
// regular extract is replaced whole, through a temporary file beside it, so that a run
// that fails or is interrupted while writing leaves the previous one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "cli/commands/grep_patterns.hpp"
#include "cli/commands/runners.hpp"
#include "cli/lib/ctrlc.hpp"
#include "cli/target/target.hpp"
#include "core/render/event_line.hpp"
#include "core/render/haystack.hpp"
#include "core/scan/engine/client.hpp"
#include "core/scan/engine/discovery.hpp"
#include "core/snapshot/service/owner/owner.hpp"
#include "core/support/regex.hpp"
#include "core/support/utf8.hpp"

namespace rz::cli {

namespace {

constexpr std::string_view kCorpusUsage = "tc-transcript corpus [OPTIONS] --out <OUT> PATTERN [PATHS]...";
constexpr std::string_view kCorpusCommand = "tc-transcript corpus";

std::size_t back_chars(std::string_view text, std::size_t from, std::uint64_t n) {
    while (n > 0 && from > 0) {
        from = core::support::utf8_boundary_at_or_before(text, from - 1);
        --n;
    }
    return from;
}

std::size_t forward_chars(std::string_view text, std::size_t from, std::uint64_t n) {
    while (n > 0 && from < text.size()) {
        from += std::max<std::size_t>(1, core::support::utf8_char_length_at(text, from));
        if (from > text.size()) from = text.size();
        --n;
    }
    return from;
}

// Line breaks written as the two characters backslash-n and backslash-r.
std::string escape_line_break(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else out += c;
    }
    return out;
}

std::string next_window(std::string_view hay, core::support::RegexMatch m, std::uint64_t w) {
    const std::size_t left = back_chars(hay, m.start, w);
    const std::size_t right = forward_chars(hay, m.end, w);
    return escape_line_break(hay.substr(left, right - left));
}

struct FileWindows {
    std::vector<std::string> windows;
    // The regex engine gave up on one of the file's texts (its step or time limit): the
    // matches it did not reach are unknown, so the run fails rather than write an extract
    // that silently lacks them.
    std::optional<std::string> search_error;
};

FileWindows windows_of(const LoadedTranscript& t, const core::support::Regex& regex, core::render::HaystackParts parts,
                       std::uint64_t window) {
    FileWindows out;
    for (const auto& event : t.events) {
        const std::string hay = core::render::event_haystack(event, parts);
        core::support::RegexMatches matches(regex, hay);
        core::support::RegexCaptures caps;
        for (;;) {
            auto more = matches.next(caps);
            if (!more.ok()) {
                out.search_error = more.error().message;
                return out;
            }
            if (!*more) break;
            // An empty match keeps the text around its position, as any other.
            out.windows.push_back(next_window(hay, caps.whole(), window));
        }
    }
    return out;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The open extract: written in place, or into `temporary`, which `commit_extract` renames
// over `target` (the file `--out` names, its symbolic links followed, so a link stays one).
struct ExtractFile {
    int fd = -1;
    std::string temporary;
    std::string target;
};

// A fresh file beside `target` that only this run knows, registered for removal by Ctrl-C;
// with no `mode` it gets what a new `target` would (0666 less the umask), else `mode`.
std::optional<ExtractFile> create_beside(const std::string& target, std::optional<mode_t> mode) {
    const std::size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    static std::atomic<unsigned> serial{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string temporary = dir + "." + name + ".tmp-" + std::to_string(::getpid()) + "-" +
                                std::to_string(serial.fetch_add(1));
        CtrlcExitHold hold;
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode ? 0600 : 0666);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return std::nullopt;
        }
        if (mode && ::fchmod(fd, *mode) != 0) {
            ::close(fd);
            (void)::unlink(temporary.c_str());
            return std::nullopt;
        }
        remove_on_ctrlc(temporary);
        return ExtractFile{fd, std::move(temporary), target};
    }
    return std::nullopt;
}

// A regular file that may be written (or none yet) is replaced through a temporary file;
// anything else, or a directory that takes no new file, is opened in place as before, so
// that a file one may not write is still refused. The errno on failure.
std::optional<ExtractFile> open_extract(const std::string& out, int& error) {
    struct stat st {};
    std::optional<std::optional<mode_t>> replace;  // the mode to keep, none for a new file
    std::string target = out;
    if (::stat(out.c_str(), &st) == 0) {
        char resolved[PATH_MAX];
        if (S_ISREG(st.st_mode) && ::access(out.c_str(), W_OK) == 0 && ::realpath(out.c_str(), resolved) != nullptr) {
            replace = std::optional<mode_t>(st.st_mode & 07777);
            target = resolved;
        }
    } else if (errno == ENOENT && ::lstat(out.c_str(), &st) != 0 && errno == ENOENT) {
        replace = std::optional<mode_t>();
    }
    if (replace)
        if (auto beside = create_beside(target, *replace)) return beside;
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        error = errno;
        return std::nullopt;
    }
    return ExtractFile{fd, {}, {}};
}

// Puts a complete extract in place; the errno of a failed rename, else 0.
int commit_extract(const ExtractFile& file) {
    if (file.temporary.empty()) return 0;
    CtrlcExitHold hold;
    const int error = ::rename(file.temporary.c_str(), file.target.c_str()) == 0 ? 0 : errno;
    if (error != 0) (void)::unlink(file.temporary.c_str());
    remove_on_ctrlc({});
    return error;
}

void discard_extract(const ExtractFile& file) {
    if (file.temporary.empty()) return;
    CtrlcExitHold hold;
    (void)::unlink(file.temporary.c_str());
    remove_on_ctrlc({});
}

}  // namespace

RunStatus run_corpus(const Corpus& args) {
    core::support::RegexOptions options;
    options.ignore_case = args.ignore_case;
    auto compiled = core::support::Regex::compile(args.pattern, options);
    if (!compiled.ok())
        return RunStatus::failure(print_usage_error(kCorpusUsage, kCorpusCommand, "invalid pattern: " + compiled.error().message));
    const core::support::Regex regex = std::move(compiled).value();
    const auto parts = where_area_flags(args.wheres);

    std::vector<std::string> paths;
    for (const auto& p : args.paths) paths.push_back(lexical_path(p));
    if (auto checked = validate_file_arg(paths, "'[PATHS]...'", kCorpusUsage, kCorpusCommand); !checked.ok())
        return RunStatus::failure(checked.error().status);
    auto root = resolve_projects_root(args.discovery, kCorpusUsage, kCorpusCommand, !paths.empty());
    if (!root.ok()) return RunStatus::failure(root.error().status);
    std::optional<std::uint64_t> cap;
    if (args.discovery.limit && !args.discovery.all) cap = args.discovery.limit;
    std::optional<std::string_view> project, contains;
    if (args.discovery.project) project = *args.discovery.project;
    if (args.discovery.contains) contains = *args.discovery.contains;
    auto selected = discover_transcripts_or_exit(paths, root.value(), project, contains, cap, std::nullopt);
    if (!selected.ok()) return RunStatus::failure(selected.error().status);
    const std::vector<TranscriptFile> files = std::move(selected).value().files;

    // The extract must not be one of the transcripts it is made from.
    struct stat out_st {};
    if (::stat(args.out.c_str(), &out_st) == 0)
        for (const auto& f : files)
            if (struct stat in_st {}; ::stat(f.path.c_str(), &in_st) == 0 && same_file(out_st, in_st))
                return RunStatus::failure(print_usage_error(
                    kCorpusUsage, kCorpusCommand, "'--out' names one of the transcripts it reads: " + quote_cli_value(path_text(args.out))));

    // One slot per file in discovery order, filled by the pool. The first file (in that
    // order) whose search fails decides the error; files after it need no search.
    std::vector<FileWindows> results(files.size());
    std::atomic<std::size_t> first_failed{files.size()};
    visit_loaded_transcripts_in_parallel(files, [&](std::size_t i, LoadedTranscript&& t) {
        if (i > first_failed.load(std::memory_order_relaxed)) return;
        results[i] = windows_of(t, regex, parts, args.window);
        if (!results[i].search_error) return;
        std::size_t seen = first_failed.load(std::memory_order_relaxed);
        while (i < seen && !first_failed.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
        }
    });
    // Nothing is written, so the previous extract stays in place.
    if (const std::size_t failed = first_failed.load(); failed < files.size())
        return RunStatus::failure(print_error(path_text(files[failed].path) + ": " + *results[failed].search_error));

    int open_error = 0;
    const std::optional<ExtractFile> extract = open_extract(args.out, open_error);
    if (!extract) {
        print_error_line(args.out, open_error);
        return RunStatus::failure(kExitFailure);
    }
    const auto fail = [&](int error) {
        discard_extract(*extract);
        print_error_line(args.out, error);
        return RunStatus::failure(kExitFailure);
    };
    std::uint64_t kept = 0, dropped = 0, written = 0;
    {
        CommandOutput out(extract->fd);
        std::unordered_set<std::string> seen;
        for (auto& file : results)
            for (auto& w : file.windows) {
                if (!seen.insert(w).second) {
                    ++dropped;
                    continue;
                }
                if (!out.write(w) || !out.write("\n")) break;
                ++kept;
                written += w.size() + 1;
            }
        const bool ok = out.flush() && out.error() == 0;
        const int err = out.error();
        if (!ok) {
            ::close(extract->fd);
            return fail(err != 0 ? err : EIO);
        }
    }
    if (::close(extract->fd) != 0) return fail(errno);
    if (const int error = commit_extract(*extract); error != 0) {
        print_error_line(args.out, error);
        return RunStatus::failure(kExitFailure);
    }
    write_stderr_line(std::to_string(files.size()) + " files scanned, " + std::to_string(kept) + " windows kept, " +
                      std::to_string(dropped) + " duplicates dropped, " + std::to_string(written) + " bytes written");
    return kept > 0 ? RunStatus::success() : RunStatus::failure(kExitFailure);
}

}  // namespace rz::cli
