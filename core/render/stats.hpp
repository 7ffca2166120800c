// The statistics report: the JSON object and the text report the command line prints.
#pragma once

#include <cstdint>
#include <string>

#include "core/render/json_tree.hpp"
#include "core/stats/stats.hpp"

namespace rz::core::render {

JsonTree render_stats_json(const stats::CorpusStats& stats);
std::string render_stats_text(const stats::CorpusStats& stats);
JsonTree counts_object(const stats::CountList& counts);
// n below 1024 as "nB", else with one decimal in KB, MB, GB or TB.
std::string size_text(std::uint64_t n);

}  // namespace rz::core::render
