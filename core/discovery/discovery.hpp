// Finding Torvane Code transcripts on disk: every transcript under a root, one session's
// transcript, one directory's transcripts filtered by name and known times, and the
// sub-agent transcripts of a session. Read only; no operation reports an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/discovery/path.hpp"
#include "core/discovery/walk.hpp"

namespace rz::core::discovery {

struct TranscriptFile {
    std::string path;
    double mtime = 0.0;
    bool operator==(const TranscriptFile&) const = default;
};

struct SubagentTranscript {
    std::string agent_id;
    std::string path;
    bool operator==(const SubagentTranscript&) const = default;
};

// Path text (invalid UTF-8 replaced by U+FFFD) → modification time last seen.
using KnownMtimes = std::unordered_map<std::string, double>;

// Every transcript below `root`, sorted by path bytes; empty when the root cannot be examined.
std::vector<std::string> find_transcripts(std::string_view root);

// The newest file below `root` named `session_id` + ".jsonl", as its resolved path.
std::optional<TranscriptFile> find_transcript(std::string_view root, std::string_view session_id);

// The transcripts below `directory` whose name holds `name_contains` (when given and not
// empty) and that changed since `known_mtimes` (when given), sorted by path bytes, then cut
// to `limit`.
std::vector<TranscriptFile> find_in(std::string_view directory,
                                    std::optional<std::string_view> name_contains,
                                    const KnownMtimes* known_mtimes,
                                    std::optional<std::uint64_t> limit);

// The transcripts in <parent>/<stem>/subagents beside a session transcript, sorted.
std::vector<std::string> subagent_paths(std::string_view transcript_path);
std::vector<SubagentTranscript> subagent_transcripts(std::string_view transcript_path);

// A file named "agent-…" with extension "jsonl"; no file-system access.
bool is_subagent_path(std::string_view path);

// The project directory name of a working directory: every '.' and '/' becomes '-'.
std::string project_dir_name(std::string_view cwd);

}  // namespace rz::core::discovery
