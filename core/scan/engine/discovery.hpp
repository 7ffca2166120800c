// Which transcript files a scan reads: the named paths, or the sources found under the
// projects root by a discoverer, filtered by project and file name, newest first and cut
// to the newest few, under the budget's source and discovery-entry limits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/scan/engine/budget.hpp"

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

// Where a discovery walks: the roots to walk, the projects root as the user gave it and
// its canonical form. Every source found is reported under the root text as given.
struct DiscoveryScope {
    std::vector<std::string> roots;
    std::string root;
    std::string canonical_root;
};

// What finds the transcripts below some roots. Each call charges the entries it examined
// to the budget's discovery entries and stops with reason 4 when they run out.
class SourceDiscoverer {
public:
    virtual ~SourceDiscoverer() = default;
    virtual Result<std::vector<DiscoveredSource>> discover(const DiscoveryScope& scope,
                                                                   ScanBudget& budget) = 0;
};

// The transcript sources' own discovery over the file system.
class FileSystemDiscoverer final : public SourceDiscoverer {
public:
    Result<std::vector<DiscoveredSource>> discover(const DiscoveryScope& scope,
                                                           ScanBudget& budget) override;
};

class ScanClient;

// Discovery through the snapshot owner's "discover" pages, each page after the first a
// "resume" of the previous page's cursor; the owner's examined entries are charged to the
// budget as each reply arrives.
class OwnerDiscoverer final : public SourceDiscoverer {
public:
    explicit OwnerDiscoverer(ScanClient& client) : client_(client) {}
    Result<std::vector<DiscoveredSource>> discover(const DiscoveryScope& scope,
                                                           ScanBudget& budget) override;

private:
    ScanClient& client_;
};

// An owner's modification time in nanoseconds: an optional sign and decimal digits within
// the signed 128-bit range, as seconds; else "invalid discovery timestamp".
Result<double> parse_discovery_mtime(std::string_view text);

Result<DiscoveredSources> discover_scan_sources(ScanBudget& budget, const ScanSourceSelection& selection,
                                                        SourceDiscoverer& discoverer);

// Newest first; equal times by path bytes, ascending.
void order_discovered_sources(std::vector<DiscoveredSource>& sources);

}  // namespace rz::core::scan
