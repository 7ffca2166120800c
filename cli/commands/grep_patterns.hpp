// The grep and corpus commands' reading of their patterns and search areas into one
// compiled pattern set.
#pragma once

#include <string>
#include <vector>

#include "cli/records.hpp"
#include "core/render/haystack.hpp"
#include "core/scan/engine/grep.hpp"

namespace rz::cli {

// All three areas for an empty list; else the ones named.
core::render::HaystackParts where_area_flags(const std::vector<std::string>& values);

// Pattern 0 is PATTERN, then the --pattern values; one shared cap (--max-matches, 0 for
// none; by default 20, or none with --corpus).
core::scan::Result<core::scan::GrepQuery> build_grep_patterns(const Grep& args, core::scan::ScanBudget& budget,
                                                                      const core::scan::CancellationToken& cancel);

}  // namespace rz::cli
