// Which transcript files a scan reads: the named paths, or the sources found under the
// projects root by a discoverer, filtered by project and file name, newest first and cut
// to the newest few, under the budget's source and discovery-entry limits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/scan/budget.hpp"

namespace rz::core::scan {

struct ScanSourceSelection {
    std::vector<std::string> paths;
    std::string root;
    std::optional<std::string> project;
    std::optional<std::string> contains;
    std::uint64_t limit = 50;
    bool all = false;
};

struct DiscoveredSource {
    std::string path;
    double discovered_at = 0.0;  // seconds since the epoch
};

struct DiscoveredSources {
    std::vector<std::string> paths;
    std::uint64_t total = 0;
};

// What finds the transcripts below some roots. Each call charges the entries it examined
// to the budget's discovery entries and stops with reason 4 when they run out.
class SourceDiscoverer {
public:
    virtual ~SourceDiscoverer() = default;
    virtual SnapshotResult<std::vector<DiscoveredSource>> discover(const std::vector<std::string>& roots,
                                                                   ScanBudget& budget) = 0;
};

// The transcript sources' own discovery over the file system.
class FileSystemDiscoverer final : public SourceDiscoverer {
public:
    SnapshotResult<std::vector<DiscoveredSource>> discover(const std::vector<std::string>& roots,
                                                           ScanBudget& budget) override;
};

SnapshotResult<DiscoveredSources> discover_scan_sources(ScanBudget& budget, const ScanSourceSelection& selection,
                                                        SourceDiscoverer& discoverer);

// Newest first; equal times by path bytes, ascending.
void order_discovered_sources(std::vector<DiscoveredSource>& sources);

}  // namespace rz::core::scan
