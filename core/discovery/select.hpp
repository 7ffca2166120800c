// Choosing transcripts to read: the default projects root, the files under a root (or
// under its project directories whose names hold a text) newest first, cut by a
// modification time and a cap. The command line and the binding choose through these.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/discovery/discovery.hpp"

namespace rz::core::discovery {

// <home>/.torvane/projects; none when no home directory resolves.
std::optional<std::string> default_projects_root();

// Modification time descending; equal times keep their order.
void sort_newest_first(std::vector<TranscriptFile>& files);

// The transcripts under the root (or its project directories whose names hold `project`),
// newest first; equal times keep discovery order.
std::vector<TranscriptFile> collect_transcript_files(std::string_view root, std::optional<std::string_view> project,
                                                     std::optional<std::string_view> contains);

struct TranscriptSelection {
    std::string root;
    std::optional<std::string> project;   // project directory names holding it
    std::optional<std::string> contains;  // file names holding it
    std::optional<double> since;          // seconds; files modified at it stay
    std::optional<std::uint64_t> cap;
};

// The transcripts chosen and how many there were before the cap.
struct SelectedTranscripts {
    std::vector<TranscriptFile> files;
    std::uint64_t candidates = 0;
};

// The files under the root newest first, filtered by `since`, counted, then capped.
SelectedTranscripts select_transcripts(const TranscriptSelection& selection);

}  // namespace rz::core::discovery
