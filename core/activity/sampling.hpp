// Window sampling: a seeded, reproducible draw of turns that lie away from the anchors of
// positive examples, one reference per drawn turn, for mining negative samples.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "core/activity/turns.hpp"

namespace rz::core::activity {

struct WindowRef {
    std::size_t turn_index = 0;
    std::string session_id;
    std::string event_uuid;
    bool operator==(const WindowRef&) const = default;
};

// Draws min(n, candidates) turns. Candidates are all turns but the last that hold an
// envelope event, minus each turn with an anchor at it or up to `exclusion_radius` turns
// after it; anchors are the turns holding the event uuids (second texts) of `excluded`.
// The generator state comes from SHA-256 of seed + ":" + the lift's label. Sorted by turn.
std::vector<WindowRef> sample_window_refs(const ActivityLift& lift, std::size_t n,
                                          const std::vector<std::pair<std::string, std::string>>& excluded,
                                          std::size_t exclusion_radius, std::string_view seed);

}  // namespace rz::core::activity
