// Anchor turns, candidates and the seeded draw.
#include "core/activity/sampling.hpp"

#include <algorithm>
#include <set>

#include "core/rng/rng.hpp"

namespace rz::core::activity {

// Works in three steps: mark the turns that hold an excluded event, list the turns far enough from
// those marks, then draw positions in that list. The draw sees only positions, so the result
// depends on the order and number of candidates as well as on the seed and label. An excluded uuid
// that no event carries marks nothing.
std::vector<WindowRef> sample_window_refs(const ActivityLift& lift, std::size_t n,
                                          const std::vector<std::pair<std::string, std::string>>& excluded,
                                          std::size_t exclusion_radius, std::string_view seed) {
    std::set<std::size_t> anchors;
    for (const auto& [ignored, uuid] : excluded) {
        bool found = false;
        for (const ActivityTurn& turn : lift.turns) {
            for (const model::TranscriptEvent& event : turn.events) {
                const model::EntryMeta* meta = model::meta_of(event);
                if (meta && meta->uuid == uuid) {
                    anchors.insert(turn.index);
                    found = true;
                    break;
                }
            }
            // The first turn holding the uuid is the anchor; later turns are not searched for it.
            if (found) break;
        }
    }

    std::vector<WindowRef> candidates;
    // Adding one on the left keeps an empty lift from wrapping around, as size() - 1 would.
    for (std::size_t t = 0; t + 1 < lift.turns.size(); ++t) {
        const ActivityTurn& turn = lift.turns[t];
        // An anchor f with index <= f <= index + radius (written so it cannot overflow).
        auto near = anchors.lower_bound(turn.index);
        // Only the nearest anchor at or after the turn needs testing. With radius 2 and an anchor
        // at turn 5, turns 3, 4 and 5 are skipped and turn 6 stays.
        if (near != anchors.end() && *near - turn.index <= exclusion_radius) continue;
        for (const model::TranscriptEvent& event : turn.events)
            if (const model::EntryMeta* meta = model::meta_of(event)) {
                candidates.push_back(WindowRef{turn.index, meta->session_id, meta->uuid});
                break;
            }
    }

    std::uint64_t state = rng::seed_state_from_text(std::string(seed) + ":" + lift.label);
    // Asking for more turns than there are candidates gives all the candidates.
    const std::size_t k = std::min(n, candidates.size());
    std::vector<WindowRef> drawn;
    drawn.reserve(k);
    for (std::size_t pick : rng::sample_indices(state, candidates.size(), k)) drawn.push_back(candidates[pick]);
    std::stable_sort(drawn.begin(), drawn.end(),
                     [](const WindowRef& a, const WindowRef& b) { return a.turn_index < b.turn_index; });
    return drawn;
}

}  // namespace rz::core::activity
