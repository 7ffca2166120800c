// Transcript discovery over the shared directory walk. Results are sorted by path bytes;
// times come from the status following links, read only where an operation needs them.
#include "core/discovery/discovery.hpp"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>

#include "core/support/utf8.hpp"

namespace rz::core::discovery {

namespace {

// Reduces the status check to yes or no and drops the status itself. The finders below call it
// before a walk, so a root that cannot be examined gives an empty result, not an error.
bool examinable(std::string_view path) {
    struct stat st;
    return stat_path(path, st);
}

void sort_paths(std::vector<std::string>& paths) {
    std::stable_sort(paths.begin(), paths.end(),
                     [](const std::string& a, const std::string& b) { return path_bytes_less(a, b); });
}

std::optional<std::string> real_path(const std::string& path) {
    // c_str() ends at the first NUL, so a path holding one would be resolved as its shorter front
    // part. Such a path is refused instead.
    if (path.find('\0') != std::string::npos) return std::nullopt;
    // With a null buffer, realpath allocates the result by malloc, so the pointer must be released
    // by free on every way out of here.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return std::nullopt;
    return std::string(resolved.get());
}

}  // namespace

std::vector<std::string> find_transcripts(std::string_view root) {
    std::vector<std::string> out;
    if (!examinable(root)) return out;
    walk_tree(root, [&](const std::string& path, std::string_view name) {
        if (is_transcript_name(name)) out.push_back(path);
    });
    sort_paths(out);
    return out;
}

std::optional<TranscriptFile> find_transcript(std::string_view root, std::string_view session_id) {
    if (!examinable(root)) return std::nullopt;
    std::string target(session_id);
    target.append(".jsonl");
    std::vector<TranscriptFile> candidates;
    walk_tree(root, [&](const std::string& path, std::string_view name) {
        // A name that is not UTF-8 reads as empty text, which no target equals.
        if (name != target || !support::is_valid_utf8(name)) return;
        // Candidates are compared by resolved path, so one file reached through two links is taken
        // once.
        auto resolved = real_path(path);
        if (!resolved) return;
        for (const auto& c : candidates)
            if (paths_equal_by_components(c.path, *resolved)) return;
        struct stat st;
        // A file that went away after it was resolved is left out silently.
        if (!stat_path(*resolved, st)) return;
        candidates.push_back(TranscriptFile{std::move(*resolved), mtime_seconds(st)});
    });
    const TranscriptFile* best = nullptr;
    // The strict comparison keeps the first one met when times are equal: with times 5, 9 and 9
    // the second candidate wins.
    for (const auto& c : candidates)
        if (!best || c.mtime > best->mtime) best = &c;
    if (!best) return std::nullopt;
    return *best;
}

std::vector<TranscriptFile> find_in(std::string_view directory,
                                    std::optional<std::string_view> name_contains,
                                    const KnownMtimes* known_mtimes,
                                    std::optional<std::uint64_t> limit) {
    std::vector<TranscriptFile> out;
    if (!examinable(directory)) return out;
    const bool filter = name_contains && !name_contains->empty();
    walk_tree(directory, [&](const std::string& path, std::string_view name) {
        if (!is_transcript_name(name)) return;
        // The name tests stand before stat_path, so files they reject cost no status read.
        if (filter && name.find(*name_contains) == std::string_view::npos) return;
        struct stat st;
        if (!stat_path(path, st)) return;
        double mtime = mtime_seconds(st);
        if (known_mtimes) {
            // The map's keys are text, so a path that is not valid UTF-8 has to be looked up by
            // its replaced form. A valid path serves as its own key.
            auto it = support::is_valid_utf8(path) ? known_mtimes->find(path) : known_mtimes->find(support::utf8_lossy(path));
            // An equal time counts as unchanged: with 100 on record, a file at 100 is skipped and
            // one at 100.5 is kept.
            if (it != known_mtimes->end() && it->second >= mtime) return;
        }
        out.push_back(TranscriptFile{path, mtime});
    });
    std::stable_sort(out.begin(), out.end(), [](const TranscriptFile& a, const TranscriptFile& b) {
        return path_bytes_less(a.path, b.path);
    });
    // The cut follows the sort, so it keeps the first paths in byte order, not the newest files. A
    // limit of 0 gives an empty result.
    if (limit && *limit < out.size()) out.resize(static_cast<std::size_t>(*limit));
    return out;
}

std::vector<std::string> subagent_paths(std::string_view transcript_path) {
    std::vector<std::string> out;
    auto parent = parent_path(transcript_path);
    auto stem = file_stem(transcript_path);
    if (!parent || !stem) return out;
    // For "/p/abc.jsonl" this is "/p/abc/subagents". A bare "abc.jsonl" has an empty parent and
    // gives the relative "abc/subagents".
    std::string dir = join_path(join_path(*parent, *stem), "subagents");
    struct stat st;
    if (!stat_path(dir, st) || !S_ISDIR(st.st_mode)) return out;
    auto listing = DirListing::open(dir);
    if (!listing) return out;
    while (auto e = next_discovery_dir_entry(*listing)) {
        if (is_transcript_name(e->name) && !e->name.starts_with("._"))
            out.push_back(join_path(dir, e->name));
    }
    sort_paths(out);
    return out;
}

std::vector<SubagentTranscript> subagent_transcripts(std::string_view transcript_path) {
    std::vector<SubagentTranscript> out;
    for (auto& path : subagent_paths(transcript_path)) {
        std::string id;
        auto stem = file_stem(path);
        if (stem && support::is_valid_utf8(*stem)) {
            std::string_view s = *stem;
            // Six is the length of "agent-": "agent-7f.jsonl" gives the id "7f", while a stem
            // without the prefix is kept whole.
            if (s.starts_with("agent-")) s.remove_prefix(6);
            // The id needs its own copy here, because s points into path, which is moved from just
            // below.
            id.assign(s);
        }
        out.push_back(SubagentTranscript{std::move(id), std::move(path)});
    }
    return out;
}

bool is_subagent_path(std::string_view path) {
    auto name = file_name(path);
    if (!name) return false;
    auto ext = name_extension(*name);
    return ext && *ext == "jsonl" && name->starts_with("agent-") && support::is_valid_utf8(*name);
}

// The mapping cannot be reversed: "/a.b" and "/a/b" both give "-a-b". repository_transcripts
// compares listed directory names with this result, so a change here changes which directories it
// finds.
std::string project_dir_name(std::string_view cwd) {
    std::string out(cwd);
    std::replace_if(out.begin(), out.end(), [](char c) { return c == '.' || c == '/'; }, '-');
    return out;
}

}  // namespace rz::core::discovery
