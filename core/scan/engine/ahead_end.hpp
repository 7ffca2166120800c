// What a source's scan leaves for the scan of the source after it, when that one is scanned
// ahead of its turn: the reducer state it ended with, once known.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "core/scan/engine/budget.hpp"
#include "core/scan/engine/grep.hpp"

namespace rz::core::scan {

// The reducer state a source's scan ended with, as the scans after it learn it: set by the
// run once its turn is over, or first by its scan ahead (where that scan stands, the state
// the run will have). A scan ahead whose checkpoint holds query layers, none under the key
// of the state it was handed, waits for its predecessor's end while that one is resumed
// from a layer of its own (a repeated search, whose layers are keyed by the states before);
// a predecessor that streams instead (a query new to the checkpoints) is not waited for.
struct AheadEnd {
    struct State {
        std::vector<std::uint64_t> counts;
        std::uint64_t matched_items = 0;
        bool coverage_complete = true;
    };
    enum class Phase : std::uint8_t { unknown, resumed, streamed, ended };
    void set(const GrepQuery& query);
    void set(State end);
    void mark(Phase phase);
    // The end once known; none when the predecessor streams, or `cancel` is set first.
    std::optional<State> wait(const CancellationToken& cancel);
    // The end if it is known now; whether the predecessor streams.
    std::optional<State> known();
    bool streams();

    std::mutex mutex;
    std::condition_variable changed;
    Phase phase = Phase::unknown;
    std::optional<State> state;
};

}  // namespace rz::core::scan
