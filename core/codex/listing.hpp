// The files a listing shows: Torvane transcripts under a projects root and Codex rollouts
// under a sessions root, each with its size, in one newest-first order. Reads metadata
// only; no file is opened.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/support/result.hpp"

namespace rz::core::codex {

struct ListedFile {
    std::string path;
    double mtime = 0.0;
    std::uint64_t size = 0;
    // Codex rollouts only.
    bool codex = false;
    std::string session_id;
    bool compressed = false;
};

// A file whose metadata could not be read, with the errno of the failure.
struct ListingFault {
    std::string path;
    int error = 0;
};

// The transcripts under `root` (or its project directories whose names hold `project`)
// whose names hold `contains`.
support::Result<std::vector<ListedFile>, ListingFault> list_transcripts(std::string_view root,
                                                                         std::optional<std::string_view> project,
                                                                         std::optional<std::string_view> contains);

// The rollouts under `root` whose file names hold `contains` (when given and not empty).
support::Result<std::vector<ListedFile>, ListingFault> list_rollouts(std::string_view root,
                                                                      std::optional<std::string_view> contains);

// mtime descending; equal times by path ascending, component by component; then only the
// first `cap` of them when one is given. Returns how many there were before the cap.
std::size_t keep_newest_listed(std::vector<ListedFile>& files, std::optional<std::uint64_t> cap);

}  // namespace rz::core::codex
