// The scans ahead of a grep run: the sources after the one at its turn, handed out within
// the run's budgets to threads of their own, each scanned from the state the run had then,
// and taken over at their turn; and what they change of the run's state directory and owner
// room, given back where the run's own scan needs it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/scan/engine/ahead_scan.hpp"
#include "core/scan/engine/budget.hpp"
#include "core/scan/engine/driver.hpp"
#include "core/scan/engine/grep.hpp"
#include "core/scan/engine/source_sinks.hpp"

namespace rz::core::scan {

// The identity handed with every hit is the file's at the moment it is opened: a streamed
// source's is taken from its open descriptor (source_opened), a leased one's from the path
// now (empty when it cannot be read).
std::string generation_at_take(const std::string& path);

// The sources after the one the run is at, each scanned on a thread of its own from the
// state the run had when it was handed out, and taken at its turn (commit_ahead_scan).
class AheadSources final : public ScanRun {
public:
    AheadSources(GrepScanEnv& env, ScanBudget& budget, const std::vector<std::string>& paths, SourceSinks& sinks,
                 std::size_t threads);
    AheadSources(const AheadSources&) = delete;
    AheadSources& operator=(const AheadSources&) = delete;

    ~AheadSources();

    // Hands out the sources after paths[current], the one the run has just taken, and at the
    // run's first turn that one as well. The threads are woken once the hand-out is over:
    // woken one by one, each took the run's processor from it in the middle of the hand-out,
    // and in a repeated search the run's turns, not the scans, are the path the run waits on.
    void fill(std::size_t current);

    // The scan of paths[i] made ahead, once it has ended; none when it was not handed out or
    // not started yet (the run then scans it itself, now).
    std::unique_ptr<AheadScan> take(std::size_t i);

    // A scan made ahead that its turn dropped: what it read is read again by the run's own
    // turn, and is room the sources handed out after it no longer have.
    void dropped(const AheadScan& scan);

    // The run's turn at paths[i] is over, with this state.
    void finished(std::size_t i, const GrepQuery& query) { end_of(i)->set(query); }

    // A scan taken over at its turn is taken apart on a worker: what it still holds (the
    // checkpoint it read, its tool names) is freed beside the run, not on the run's thread.
    void retire(std::unique_ptr<AheadScan> scan);

    // What the run's own scan may need of the scans ahead, on the run's thread (elsewhere
    // nothing is given up). A build lock's stripe that a scan ahead holds: that scan is
    // stopped and dropped, its source then scanned in its turn.
    bool release_build_stripe(std::uint32_t stripe) override;
    bool building_fresh_index(std::string_view key) override;
    // The sweeps after the run's saves come one after another on its thread, while the pool
    // mostly waits: their reads go to the pool threads that are free.
    void spread(std::size_t n, const std::function<void(std::size_t)>& f) override;
    // The scans ahead give back what they hold of the owner, by themselves while they can,
    // else the latest first, until its room holds the growth or none holds anything. A scan
    // dropped for it is made again in its turn, so the run is granted or refused what it
    // would be on one thread.
    OwnerRoomHold make_owner_room(std::uint64_t wanted) override;

private:
    // A source's size as the hand-out first found it: the sources handed out are counted
    // again at every turn, and the window reaches far enough past the run for their stats
    // to add up.
    std::uint64_t size_at(std::size_t i);

    // The identity a source handed out now is taken with: the stat that sized it, when this
    // hand-out made it, else the file as it is now.
    std::string generation_at(std::size_t i);

    // The scan of paths[i], from the run's state now; false when its hits cannot be held.
    bool hand_out(std::size_t i, std::uint64_t earlier, std::uint64_t size, bool resume_only);

    // Wakes a thread for each scan handed out since the last wake, or all of them after a
    // large source (the thread woken for it may be one that leaves it).
    void wake_handed_out();

    // A scan the run's own growth dropped is handed out again, while fewer
    // scans than threads are yet to end: left to its turn, it would be scanned on the run's
    // thread while the others wait for it. Its sources before it in flight are counted as
    // at its first hand-out.
    void hand_out_again(std::size_t current, std::uint64_t room);

    // Past the window, small sources are handed out further: their scans take a few ms each,
    // so a window of one source a thread leaves the threads idle behind the source the run
    // waits for whenever it is longer than the ones after it. A large source scanned ahead
    // whole ends the reach.
    bool small_reach(std::size_t current, bool large_whole) const;

    // Past the window, any source is handed out further while fewer scans than threads are
    // yet to end: the window bounds the threads' work to come, not how far it lies past
    // the run's turn.
    bool large_reach(std::size_t current);

    // A read budget that may run out inside the source would most likely have its scan
    // ahead made again. With fewer threads than kMinThreadsForLargeAhead, the run's own
    // turn, read ahead on a pool thread of every processor, keeps more of them busy than
    // scans on those threads. A cap does not keep a large source from being scanned ahead:
    // in its turn its lines are decided on the run's thread alone, so a run of indexed
    // sessions would be scanned one after another; one scanned in vain is dropped with its
    // index and its build lock when the run stops before it.
    bool large_ahead(std::uint64_t earlier, std::uint64_t size) const;

    std::shared_ptr<AheadEnd> end_of(std::size_t i);

    struct Slot {
        std::unique_ptr<AheadScan> scan;
        bool large = false;  // a large source scanned ahead whole
        bool running = false;
        bool done = false;
    };

    // A large source's scan starts only where the staging lent leaves it room to grow, or
    // where no other runs: a scan refused room is made again in its turn. One that has not
    // started by its turn is scanned then.
    bool may_start(const Slot& slot);

    // `small_only`: the thread scans no large source, whose scans ahead are bounded by the
    // threads of the window alone.
    void work(bool small_only);

    // Ends a scan that holds anything of the owner: one taken over and not yet freed first,
    // then the one of the latest source still running, stopped, then the latest that has
    // ended; each is handed out again. False when none holds anything, once the scans being
    // freed are.
    bool give_back_latest();

    GrepScanEnv& env_;
    ScanBudget& budget_;
    const std::vector<std::string>& paths_;
    SourceSinks& sinks_;
    const std::size_t window_;
    // The scans handed out since the threads were last woken (on the run's thread only).
    std::size_t handed_ = 0;
    bool handed_large_ = false;
    std::shared_ptr<AheadStaging> staging_;
    const std::thread::id run_thread_;
    std::size_t next_ = 0;
    std::mutex mutex_;
    std::condition_variable work_cv_;
    std::condition_variable done_cv_;
    std::deque<std::size_t> queue_;
    std::map<std::size_t, Slot> slots_;
    std::map<std::size_t, std::shared_ptr<AheadEnd>> ends_;
    struct Sized {
        std::uint64_t size = 0;
        std::string generation;  // empty: the stat failed
        std::uint64_t fill = 0;  // the hand-out that took the stat
    };
    std::map<std::size_t, Sized> sizes_;
    std::uint64_t fills_ = 0;
    std::deque<std::unique_ptr<AheadScan>> retired_;
    std::uint64_t dropped_reads_ = 0;
    std::size_t freeing_ = 0;  // scans taken over being freed on a worker
    std::uint64_t ended_ = 0;  // scans ahead that have ended, for the run waiting at a turn
    std::set<std::size_t> again_;  // scans the run's growth stopped, to be handed out again
    bool stopping_ = false;
    void stop_threads();

    std::vector<std::thread> threads_;
};

}  // namespace rz::core::scan
