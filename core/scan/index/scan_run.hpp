// What a grep run lends the steps beneath it that reach past the source they work on: the
// store's build locks and sweeps, and the growth of a scan's staging. The run passes it down
// (to the store's lock, save and sweep, and to the scan's budget); the scans ahead of the
// run's turn implement it where they hold what the run's own scan may need. The base lends
// nothing: every source scanned in its turn, on the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>

namespace rz::core::scan_index {

// Held while a growth of a scan's own arena goes to the owner: what `end` undoes (nothing
// for a hold made empty) runs when the hold ends.
class OwnerRoomHold {
public:
    OwnerRoomHold() = default;
    explicit OwnerRoomHold(std::function<void()> end) : end_(std::move(end)) {}
    OwnerRoomHold(OwnerRoomHold&& o) noexcept : end_(std::exchange(o.end_, nullptr)) {}
    OwnerRoomHold& operator=(OwnerRoomHold&& o) noexcept {
        if (this != &o) {
            if (end_) end_();
            end_ = std::exchange(o.end_, nullptr);
        }
        return *this;
    }
    OwnerRoomHold(const OwnerRoomHold&) = delete;
    OwnerRoomHold& operator=(const OwnerRoomHold&) = delete;
    ~OwnerRoomHold() {
        if (end_) end_();
    }

private:
    std::function<void()> end_;
};

class ScanRun {
public:
    virtual ~ScanRun() = default;
    // The run that lends nothing.
    static ScanRun& none() {
        static ScanRun nothing;
        return nothing;
    }

    // Asked, when a build lock is held through another descriptor, whether this process held
    // it for work it can give up (a source scanned ahead of its turn): true once the stripe
    // is let go of, so that the lock can be taken after all. Called on the thread that takes
    // the lock.
    virtual bool release_build_stripe(std::uint32_t) { return false; }
    // Whether the index directory of `key`, which no checkpoint names, is one this process
    // is building ahead of its source's turn, where none lay before: a sweep then leaves it
    // to that build, as it would find nothing there had the sources been scanned in turn.
    virtual bool building_fresh_index(std::string_view) { return false; }
    // Runs f(0) … f(n - 1), each once, and returns when all have run: here in order on the
    // calling thread; a run with threads to spare runs them on those too. The sweep's reads
    // of the checkpoints' times and of the index sizes are independent of one another.
    virtual void spread(std::size_t n, const std::function<void(std::size_t)>& f) {
        for (std::size_t i = 0; i < n; ++i) f(i);
    }
    // Whether the scan reads ahead into its arena, on loans that reclaim_read_ahead takes
    // back, on the scan's thread, before a growth of its own staging that they would crowd.
    virtual bool reads_ahead() const { return false; }
    virtual void reclaim_read_ahead(std::uint64_t) {}
    // Before the run's own arena asks the owner for `wanted` more bytes: what other work of
    // the run holds of the owner is given back until the owner's room is the one it would
    // have for the run alone, and nothing of that work grows until the hold returned ends.
    // So the run's grants, refusals among them, are the ones a run on one thread is given.
    virtual OwnerRoomHold make_owner_room(std::uint64_t) { return OwnerRoomHold(); }
};

}  // namespace rz::core::scan_index
