// The steps of a grep run that are the engine's, not the command line's: limits resolved from
// the owner's scan defaults, discovery, the per-source loop and the corpus extract's search.
#include "core/scan/engine/search.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "core/scan/engine/source.hpp"
#include "core/scan/engine/scan_pool.hpp"
#include "core/snapshot/service/owner/state.hpp"
#include "core/support/accounting.hpp"
#include "core/support/platform.hpp"
#include "core/support/utf8.hpp"
#include "core/value/value.hpp"

namespace rz::core::scan {

using support::saturating_add;
using support::saturating_mul;

// ---- Work limits ----

bool ResolvedScanLimits::any_zero() const noexcept {
    const auto& l = limits;
    return l.max_read_bytes == 0 || l.max_source_read_bytes == 0 || l.max_events == 0 || l.max_output_bytes == 0 ||
           l.max_discovery_entries == 0 || l.max_sources == 0 || timeout_ms == 0;
}

ResolvedScanLimits resolve_scan_limits(const ScanLimitRequest& o) {
    const snapshot_service::OwnerSettings defaults{};
    ResolvedScanLimits r;
    auto& l = r.limits;
    l.max_read_bytes = o.max_read_bytes.value_or(defaults.max_scan_read_bytes);
    l.max_source_read_bytes = o.max_source_read_bytes.value_or(l.max_read_bytes);
    l.max_events = o.max_events.value_or(defaults.max_scan_events);
    l.max_items = l.max_events;
    l.max_output_bytes = o.max_output_bytes.value_or(defaults.max_projection_bytes);
    l.max_discovery_entries = o.max_discovery_entries.value_or(defaults.max_scan_discovery_entries);
    l.max_sources = o.max_sources.value_or(defaults.max_scan_sources);
    r.timeout_ms = o.timeout_ms.value_or(defaults.max_preparation_ms);
    return r;
}

// ---- Outcome ----

void ScanOutcome::stop_at_result_limit(ResultLimit limit) {
    reason = "result_limit";
    if (limit.names_resolved_through)
        *reason += "; tool names resolved through byte " + std::to_string(*limit.names_resolved_through);
    result_limit = limit;
}

ScanOutcome stopped_outcome(const ScanBudget& budget, Error error) {
    ScanOutcome out;
    auto c = classify_scan_stop(budget, std::move(error));
    out.reason = std::move(c.message);
    out.stop = c.reason;
    out.progress = budget.counts;
    return out;
}

// ---- Transcripts ----

namespace {

// The identity handed with every hit is the file's at the moment it is opened: a streamed
// source's is taken from its open descriptor (source_opened), a leased one's from the path
// now.
std::string generation_of(const struct stat& st) {
    SourceIdentity id;
    id.device = static_cast<std::int64_t>(st.st_dev);
    id.inode = static_cast<std::uint64_t>(st.st_ino);
    id.size = static_cast<std::uint64_t>(st.st_size);
    return stream_identity(id);
}

std::string generation_at_take(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    return generation_of(st);
}


// How long the run's growth waits for the scans ahead to give room back by themselves
// before one of them is stopped for it: a long line's room comes back once the line is
// decided, and a scan stopped is made again in its turn.
constexpr std::chrono::milliseconds kGiveBackPatience{250};

// The sources after the one the run is at, each scanned on a thread of its own from the
// state the run had when it was handed out, and taken at its turn (commit_ahead_scan).
class AheadSources {
public:
    AheadSources(GrepScanEnv& env, ScanBudget& budget, const std::vector<std::string>& paths, SourceSinks& sinks,
                 std::size_t threads)
        : env_(env), budget_(budget), paths_(paths), sinks_(sinks), window_(threads),
          staging_(std::make_shared<AheadStaging>(budget.owner, budget.context)),
          run_thread_(std::this_thread::get_id()) {
        try {
            threads_.reserve(threads + 1);
            for (std::size_t t = 0; t < threads; ++t) threads_.emplace_back([this] { work(false); });
            // The run's own processor: while small sources are scanned ahead, the run's thread
            // mostly waits for the one whose turn it is, and commits the rest in a fraction of
            // their scans' time.
            threads_.emplace_back([this] { work(true); });
        } catch (...) {
            // A thread the system refuses: those started are stopped and joined here, since no
            // destructor runs for a half-built object, and the run scans each source in its turn.
            stop_threads();
            throw;
        }
        if (env_.store != nullptr) {
            env_.store->release_build_stripe = [this](std::uint32_t stripe) { return release_stripe(stripe); };
            env_.store->building_fresh_index = [this](std::string_view key) { return building_fresh(key); };
            // The sweeps after the run's saves come one after another on its thread, while the
            // pool mostly waits: their reads go to the pool threads that are free.
            env_.store->spread = [](std::size_t n, const std::function<void(std::size_t)>& f) { scan_pool().share(n, f); };
        }
        budget_.make_owner_room = [this](std::uint64_t wanted) { return make_owner_room(wanted); };
    }
    AheadSources(const AheadSources&) = delete;
    AheadSources& operator=(const AheadSources&) = delete;

    ~AheadSources() {
        budget_.make_owner_room = nullptr;
        if (env_.store != nullptr) {
            env_.store->release_build_stripe = nullptr;
            env_.store->building_fresh_index = nullptr;
            env_.store->spread = nullptr;
        }
        stop_threads();
        slots_.clear();
        retired_.clear();
    }

    // Hands out the sources after paths[current], the one the run has just taken, and at the
    // run's first turn that one as well. The threads are woken once the hand-out is over:
    // woken one by one, each took the run's processor from it in the middle of the hand-out,
    // and in a repeated search the run's turns, not the scans, are the path the run waits on.
    void fill(std::size_t current) {
        if (!may_open_ahead(*env_.query)) return;
        struct Wake {
            AheadSources& sources;
            ~Wake() { sources.wake_handed_out(); }
        } wake{*this};
        const RemainingBudget left = remaining_scan_budget(budget_);
        const std::uint64_t room = ahead_room(budget_, dropped_reads_);
        sizes_.erase(sizes_.begin(), sizes_.lower_bound(current));
        ++fills_;
        // The first turn is handed out too: scanned on the run's thread, it kept the run from
        // handing out more while the threads ran out of the first few sources.
        next_ = std::max(next_, current == 0 && fills_ == 1 ? current : current + 1);
        // The sources in flight: the one at its turn, and those handed out after it.
        std::uint64_t earlier = 0;
        for (std::size_t j = current; j < next_ && j < paths_.size(); ++j) earlier += size_at(j);
        while (next_ < paths_.size() && next_ - current <= left.remaining.max_sources) {
            const std::string& path = paths_[next_];
            const std::uint64_t size = size_at(next_);
            // A large source is scanned ahead whole where nothing the run knows of would stop
            // it inside; otherwise it is left to the run's own turn, which reads it ahead on
            // every thread of the pool, while the sources after it are scanned here, and only
            // one its checkpoint may answer is prepared here too: a layer of the query, or,
            // for a query new to the checkpoints, an index. Such a scan reads and holds no
            // more than a small source's does, and is handed out as far. One with no
            // checkpoint is not opened here at all: its turn opens it.
            const bool large = size >= kAheadLargeSourceBytes;
            const bool resume_only = large && !large_ahead(earlier, size);
            if (next_ > current + window_ && !small_reach(current, large && !resume_only) && !large_reach(current))
                break;
            // Every source in flight, this one too, is one the run reads whole.
            if (saturating_add(earlier, size) > room) break;
            const auto stored = resume_only ? stored_source(env_, path) : StoredSource::none;
            if (resume_only && (stored == StoredSource::none ||
                                (env_.query_new_to_checkpoints && stored != StoredSource::index))) {
                earlier += size;
                ++next_;
                continue;
            }
            if (!hand_out(next_, earlier, size, resume_only)) return;
            earlier += size;
            ++next_;
        }
        hand_out_again(current, room);
    }

    // The scan of paths[i] made ahead, once it has ended; none when it was not handed out or
    // not started yet (the run then scans it itself, now).
    std::unique_ptr<AheadScan> take(std::size_t i) {
        std::unique_lock lock(mutex_);
        auto it = slots_.find(i);
        if (it == slots_.end()) return nullptr;
        if (!it->second.running) {
            std::erase(queue_, i);
            auto unstarted = std::move(it->second.scan);
            slots_.erase(it);
            lock.unlock();
            return nullptr;
        }
        // While the run waits for this source, threads whose scans end take the sources after
        // the ones handed out: a source far longer than those after it would otherwise leave
        // them idle until its turn is over.
        while (!it->second.done) {
            const std::uint64_t ended = ended_;
            done_cv_.wait(lock, [&] { return it->second.done || ended_ != ended; });
            if (it->second.done) break;
            lock.unlock();
            fill(i);
            lock.lock();
            it = slots_.find(i);
        }
        auto scan = std::move(it->second.scan);
        slots_.erase(it);
        return scan;
    }

    // A scan made ahead that its turn dropped: what it read is read again by the run's own
    // turn, and is room the sources handed out after it no longer have.
    void dropped(const AheadScan& scan) {
        const std::uint64_t read =
            saturating_add(scan.budget.counts.source_bytes, scan.budget.counts.validated_bytes);
        dropped_reads_ = saturating_add(dropped_reads_, read);
        // Real reads the run's counts never show, as a read-ahead given up is.
        budget_.lost_read_ahead = saturating_add(budget_.lost_read_ahead, read);
    }

    // The run's turn at paths[i] is over, with this state.
    void finished(std::size_t i, const GrepQuery& query) { end_of(i)->set(query); }

    // A scan taken over at its turn is taken apart on a worker: what it still holds (the
    // checkpoint it read, its tool names) is freed beside the run, not on the run's thread.
    void retire(std::unique_ptr<AheadScan> scan) {
        {
            std::lock_guard lock(mutex_);
            retired_.push_back(std::move(scan));
        }
        work_cv_.notify_one();
    }

private:
    // A source's size as the hand-out first found it: the sources handed out are counted
    // again at every turn, and the window reaches far enough past the run for their stats
    // to add up.
    std::uint64_t size_at(std::size_t i) {
        const auto [it, added] = sizes_.try_emplace(i);
        if (added) {
            struct stat st {};
            if (::stat(paths_[i].c_str(), &st) == 0) {
                it->second.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
                it->second.generation = generation_of(st);
            }
            it->second.fill = fills_;
        }
        return it->second.size;
    }

    // The identity a source handed out now is taken with: the stat that sized it, when this
    // hand-out made it, else the file as it is now.
    std::string generation_at(std::size_t i) {
        const auto it = sizes_.find(i);
        if (it != sizes_.end() && it->second.fill == fills_) return it->second.generation;
        return generation_at_take(paths_[i]);
    }

    // The scan of paths[i], from the run's state now; false when its hits cannot be held.
    bool hand_out(std::size_t i, std::uint64_t earlier, std::uint64_t size, bool resume_only) {
        auto held = sinks_.held_sink_for(paths_[i], generation_at(i));
        if (!held) return false;
        auto scan = std::make_unique<AheadScan>(env_, budget_, earlier, paths_[i], i, std::move(held), staging_);
        scan->resume_only = resume_only;
        // Nothing comes before the first source: it starts from the run's state as it is.
        scan->before = i == 0 ? nullptr : end_of(i - 1);
        scan->end = end_of(i);
        const bool large = size >= kAheadLargeSourceBytes && !resume_only;
        {
            std::lock_guard lock(mutex_);
            slots_[i].scan = std::move(scan);
            slots_[i].large = large;
            queue_.push_back(i);
        }
        handed_large_ = handed_large_ || large;
        ++handed_;
        return true;
    }

    // Wakes a thread for each scan handed out since the last wake, or all of them after a
    // large source (the thread woken for it may be one that leaves it).
    void wake_handed_out() {
        if (handed_large_ || handed_ >= threads_.size()) work_cv_.notify_all();
        else
            for (std::size_t k = 0; k < handed_; ++k) work_cv_.notify_one();
        handed_ = 0;
        handed_large_ = false;
    }

    // A scan the run's own growth dropped is handed out again, while fewer
    // scans than threads are yet to end: left to its turn, it would be scanned on the run's
    // thread while the others wait for it. Its sources before it in flight are counted as
    // at its first hand-out.
    void hand_out_again(std::size_t current, std::uint64_t room) {
        while (!again_.empty() && *again_.begin() <= current) again_.erase(again_.begin());
        while (!again_.empty()) {
            {
                std::lock_guard lock(mutex_);
                const auto unfinished =
                    std::count_if(slots_.begin(), slots_.end(), [](const auto& s) { return !s.second.done; });
                if (static_cast<std::size_t>(unfinished) >= window_) return;
            }
            const std::size_t i = *again_.begin();
            again_.erase(again_.begin());
            std::uint64_t earlier = 0;
            for (std::size_t j = current; j < i; ++j) earlier += size_at(j);
            const std::uint64_t size = size_at(i);
            if (saturating_add(earlier, size) > room) return;
            if (size >= kAheadLargeSourceBytes && !large_ahead(earlier, size)) continue;
            if (!hand_out(i, earlier, size, false)) return;
        }
    }

    // Past the window, small sources are handed out further: their scans take a few ms each,
    // so a window of one source a thread leaves the threads idle behind the source the run
    // waits for whenever it is longer than the ones after it. A large source scanned ahead
    // whole ends the reach.
    bool small_reach(std::size_t current, bool large_whole) const {
        return !large_whole && next_ <= current + window_ * kSmallSourcesReachPerThread;
    }

    // Past the window, any source is handed out further while fewer scans than threads are
    // yet to end: the window bounds the threads' work to come, not how far it lies past
    // the run's turn.
    bool large_reach(std::size_t current) {
        if (next_ > current + window_ * kSmallSourcesReachPerThread) return false;
        std::lock_guard lock(mutex_);
        const auto unfinished = std::count_if(slots_.begin(), slots_.end(), [](const auto& s) { return !s.second.done; });
        return static_cast<std::size_t>(unfinished) < window_;
    }

    // A capped pattern that has not reached its cap may reach it inside the source, and a
    // read budget may run out there: its scan ahead would then most likely be made again.
    // With fewer threads than kMinThreadsForLargeAhead, the run's own turn, read ahead on a
    // pool thread of every processor, keeps more of them busy than scans on those threads.
    bool large_ahead(std::uint64_t earlier, std::uint64_t size) const {
        if (window_ < kMinThreadsForLargeAhead) return false;
        const GrepQuery& q = *env_.query;
        for (std::size_t p = 0; p < q.patterns.size() && p < q.counts.size(); ++p)
            if (q.patterns[p].max && q.counts[p] < *q.patterns[p].max) return false;
        const RemainingBudget left = remaining_scan_budget(budget_);
        return left.source_room() >= saturating_add(saturating_add(earlier, size), scan_checkpoint::kMaxCheckpointBytes);
    }

    std::shared_ptr<AheadEnd> end_of(std::size_t i) {
        auto& e = ends_[i];
        if (!e) e = std::make_shared<AheadEnd>();
        return e;
    }

    struct Slot {
        std::unique_ptr<AheadScan> scan;
        bool large = false;  // a large source scanned ahead whole
        bool running = false;
        bool done = false;
    };

    // A large source's scan starts only where the staging lent leaves it room to grow, or
    // where no other runs: a scan refused room is made again in its turn. One that has not
    // started by its turn is scanned then.
    bool may_start(const Slot& slot) {
        if (!slot.large) return true;
        const bool others = std::any_of(slots_.begin(), slots_.end(),
                                        [](const auto& s) { return s.second.running && !s.second.done; });
        return !others || saturating_add(staging_->taken(), kAheadLargeStartBytes) <= staging_->cap;
    }

    // `small_only`: the thread scans no large source, whose scans ahead are bounded by the
    // threads of the window alone.
    void work(bool small_only) {
        std::unique_lock lock(mutex_);
        for (;;) {
            work_cv_.wait(lock, [&] { return stopping_ || !queue_.empty() || !retired_.empty(); });
            if (stopping_) return;
            const auto next = std::find_if(queue_.begin(), queue_.end(), [&](std::size_t i) {
                const Slot& slot = slots_[i];
                return !(small_only && slot.large) && may_start(slot);
            });
            if (next == queue_.end()) {
                // A scan taken over is freed while no scan may start; otherwise the room comes
                // back as the scans running end, which are looked at now and then.
                if (!retired_.empty()) {
                    auto spent = std::move(retired_.front());
                    retired_.pop_front();
                    ++freeing_;
                    lock.unlock();
                    spent.reset();
                    lock.lock();
                    if (--freeing_ == 0) done_cv_.notify_all();
                } else {
                    work_cv_.wait_for(lock, std::chrono::milliseconds(5));
                }
                continue;
            }
            const std::size_t i = *next;
            queue_.erase(next);
            Slot& slot = slots_[i];
            slot.running = true;
            AheadScan* scan = slot.scan.get();
            lock.unlock();
            run_ahead_scan(*scan);
            lock.lock();
            slots_[i].done = true;
            ++ended_;
            done_cv_.notify_all();
        }
    }

    // The run's own lock or sweep needs a stripe that a scan ahead holds: that scan is
    // stopped and dropped, its source then scanned in its turn.
    bool release_stripe(std::uint32_t stripe) {
        if (std::this_thread::get_id() != run_thread_) return false;
        std::vector<std::unique_ptr<AheadScan>> dropped;
        {
            std::unique_lock lock(mutex_);
            for (auto it = slots_.begin(); it != slots_.end();) {
                if (it->second.scan->stripe.load() != static_cast<std::int64_t>(stripe)) {
                    ++it;
                    continue;
                }
                it->second.scan->budget.cancel->store(1);
                done_cv_.wait(lock, [&] { return it->second.done; });
                this->dropped(*it->second.scan);
                dropped.push_back(std::move(it->second.scan));
                it = slots_.erase(it);
            }
        }
        return !dropped.empty();
    }

    // Before the run's own arena asks the owner for `wanted` more bytes: the scans ahead give
    // back what they hold of the owner, by themselves while they can, else the latest first,
    // until its room holds the growth or none holds anything. A scan dropped for it is made
    // again in its turn, so the run is granted or refused what it would be on one thread.
    OwnerRoomHold make_owner_room(std::uint64_t wanted) {
        if (std::this_thread::get_id() != run_thread_) return OwnerRoomHold();
        OwnerRoomHold held = staging_->hold_run_growth();
        while (staging_->taken() != 0 && !owner_room_holds(budget_.owner, budget_.context, wanted)) {
            // A scan running ahead gives its room back as its long lines pass: that is waited
            // for before any scan's work is thrown away.
            if (staging_->await_give_back(kGiveBackPatience, budget_.cancel, budget_.deadline_unix_ms)) continue;
            if (!give_back_latest()) break;
        }
        return held;
    }

    // Ends a scan that holds anything of the owner: one taken over and not yet freed first,
    // then the one of the latest source still running, stopped, then the latest that has
    // ended; each is handed out again. False when none holds anything, once the scans being
    // freed are.
    bool give_back_latest() {
        std::unique_ptr<AheadScan> spent;
        {
            std::unique_lock lock(mutex_);
            const auto holds = [](const std::unique_ptr<AheadScan>& scan) { return scan->grant->held() != 0; };
            if (auto r = std::find_if(retired_.begin(), retired_.end(), holds); r != retired_.end()) {
                spent = std::move(*r);
                retired_.erase(r);
            } else {
                // A scan still running first: one that has ended holds only what it keeps for
                // its turn, little room for all its work to be made again.
                auto it = std::find_if(slots_.rbegin(), slots_.rend(), [](const auto& s) {
                    return s.second.running && !s.second.done && s.second.scan->grant->held() != 0;
                });
                if (it == slots_.rend())
                    it = std::find_if(slots_.rbegin(), slots_.rend(), [](const auto& s) {
                        return s.second.running && s.second.scan->grant->held() != 0;
                    });
                if (it == slots_.rend()) {
                    if (freeing_ == 0) return false;
                    done_cv_.wait(lock, [&] { return freeing_ == 0; });
                    return true;
                }
                Slot& slot = it->second;
                again_.insert(it->first);
                slot.scan->budget.cancel->store(1);
                done_cv_.wait(lock, [&] { return slot.done; });
                dropped(*slot.scan);
                spent = std::move(slot.scan);
                slots_.erase(std::next(it).base());
            }
        }
        spent.reset();
        return true;
    }

    bool building_fresh(std::string_view key) {
        if (std::this_thread::get_id() != run_thread_) return false;
        std::lock_guard lock(mutex_);
        for (const auto& [i, slot] : slots_)
            if (slot.scan->stripe.load() >= 0 && slot.scan->fresh_index_key == key) return true;
        return false;
    }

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
    void stop_threads() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            queue_.clear();
            for (auto& [i, slot] : slots_) slot.scan->budget.cancel->store(1);
        }
        work_cv_.notify_all();
        for (auto& t : threads_) t.join();
        threads_.clear();
    }

    std::vector<std::thread> threads_;
};

// For each source, the sizes of those after it added up: what the run may still read once
// it is past that source (a source it cannot stat counts nothing: it is not read either).
std::vector<std::uint64_t> later_source_bytes(const std::vector<std::string>& paths) {
    std::vector<std::uint64_t> later(paths.size(), 0);
    std::uint64_t sum = 0;
    for (std::size_t i = paths.size(); i-- > 0;) {
        later[i] = sum;
        struct stat st {};
        if (::stat(paths[i].c_str(), &st) == 0 && st.st_size > 0)
            sum = saturating_add(sum, static_cast<std::uint64_t>(st.st_size));
    }
    return later;
}

// How the run ends after the sources: none while it goes on.
struct SourceEnd {
    std::optional<Error> failure;
    bool ended = false;
};

SourceEnd scan_one_source(GrepScanEnv& env, ScanBudget& budget, const std::vector<std::string>& paths, std::size_t i,
                          SourceSinks& sinks, ScanOutcome& outcome, AheadSources* ahead,
                          const std::vector<std::uint64_t>& later_bytes) {
    const std::string& path = paths[i];
    if (budget.counts.sources >= budget.limits.max_sources)
        return {scan_stop_error(budget, ScanStopReason::sources), false};
    budget.counts.sources += 1;
    budget.later_source_bytes = i < later_bytes.size() ? later_bytes[i] : 0;
    env.sink = &sinks.sink_for(path, generation_at_take(path));
    std::optional<Result<SourceScanStatus>> scanned;
    if (ahead != nullptr) {
        ahead->fill(i);
        // One that cannot stand is dropped (its lock and index files given back) before the
        // source is scanned again.
        if (auto made = ahead->take(i)) {
            scanned = commit_ahead_scan(*made, env, budget);
            if (!scanned) ahead->dropped(*made);
            if (scanned && scanned->ok()) ahead->retire(std::move(made));
        }
    } else {
        // The sources after this one are read ahead while it is scanned.
        prefetch_sources_ahead(env, budget, paths, i);
    }
    if (!scanned) scanned = run_grep_scan(env, budget, path);
    if (ahead != nullptr && scanned->ok()) ahead->finished(i, *env.query);
    auto status = std::move(*scanned);
    if (!status.ok()) {
        Error e = std::move(status).error();
        if (e.kind == ErrorKind::source_limit) e.message += ": " + path;
        return {std::move(e), false};
    }
    if (status->status == SourceStatus::go_on) return {};
    if (status->complete_source && i + 1 == paths.size()) {
        outcome.complete = true;
    } else {
        outcome.stop_at_result_limit(status->status == SourceStatus::stopped_names
                                         ? ResultLimit{status->resolved_through}
                                         : ResultLimit{});
    }
    return {std::nullopt, true};
}

}  // namespace

ScanOutcome search_transcripts(GrepScanEnv& env, ScanBudget& budget, const ScanSourceSelection& selection,
                               SourceDiscoverer& discoverer, SourceSinks& sinks) {
    Result<DiscoveredSources> discovered = discover_scan_sources(budget, selection, discoverer);
    if (!discovered.ok()) return stopped_outcome(budget, std::move(discovered).error());
    const auto& sources = discovered.value();
    ScanOutcome outcome;
    outcome.selected_sources = sources.paths.size();
    outcome.available_sources = sources.total;
    SourceEnd end;
    {
        const GrepQuery& query = *env.query;
        const std::size_t threads = std::min(scan_workers(), kMaxSourcesScannedAhead);
        std::optional<AheadSources> ahead;
        // Scans ahead stage what the run's owner grants: a run without one scans each source in
        // its turn.
        if (threads > 0 && sources.paths.size() > 1 && !query.options.errors && !query.options.with_result &&
            budget.owner && SourcePrefetch::usable()) {
            try {
                ahead.emplace(env, budget, sources.paths, sinks, threads);
            } catch (const std::system_error&) {
                // The system refused a thread to scan ahead on: every source is scanned in
                // its turn, with the same results.
            }
        }
        const std::vector<std::uint64_t> later = env.read_ahead ? later_source_bytes(sources.paths)
                                                                : std::vector<std::uint64_t>{};
        for (std::size_t i = 0; i < sources.paths.size() && !end.failure && !end.ended; ++i)
            end = scan_one_source(env, budget, sources.paths, i, sinks, outcome, ahead ? &*ahead : nullptr, later);
    }
    if (end.failure) {
        const auto keep = outcome;
        outcome = stopped_outcome(budget, std::move(*end.failure));
        outcome.selected_sources = keep.selected_sources;
        outcome.available_sources = keep.available_sources;
    } else if (!end.ended) {
        if (env.query->coverage_complete) outcome.complete = true;
        else outcome.stop_at_result_limit(ResultLimit{});
    }
    return outcome;
}

// ---- Corpus extract ----

namespace {

struct ExtractIdentity {
    std::int64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    __int128 mtime = 0;
    __int128 ctime = 0;
    bool operator==(const ExtractIdentity&) const = default;
};

ExtractIdentity extract_identity(const struct stat& st) {
    return {static_cast<std::int64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
            static_cast<std::uint64_t>(st.st_size),
            static_cast<__int128>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
            static_cast<__int128>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

// One line of the extract; true when every capped pattern has reached its cap.
Result<bool> grep_corpus_line(CorpusLines& lines, GrepQuery& query, const std::string& path,
                              std::uint64_t line_number, std::string_view line, ScanBudget& budget) {
    const auto& cancel = budget.cancel;
    auto hit = RZ_TRY(grep_event_text(query, line, budget, cancel));
    if (!hit.ids.empty()) {
        const std::uint64_t need =
            lines.structured() ? saturating_add(saturating_mul(saturating_add(line.size(), path.size()), 6), 1'024)
                               : line.size() + 2;
        if (remaining_scan_budget(budget).remaining.max_output_bytes < need)
            return Error::output_limit("corpus match exceeds remaining output budget");
        auto hold = RZ_TRY(reserve_staging_bytes(budget, need, cancel));
        RZ_TRY(charge_scan_work(budget, line.size() + path.size(), 0, cancel));
        RZ_TRY(budget.check_live());
        RZ_TRY(lines.write_corpus_hit(CorpusHit{path, line_number, line, &hit.ids}, budget));
    }
    bool capped = false;
    for (const auto& p : query.patterns) capped = capped || p.max.has_value();
    return capped && patterns_saturated(query);
}

// Streams the extract through its read buffer and a line buffer, both held as staging;
// `whole` is set when every byte was read and the file stayed as it was opened.
class ExtractScan {
public:
    ExtractScan(GrepQuery& query, const std::string& path, ScanBudget& budget, CorpusLines& lines)
        : query_(query), path_(path), budget_(budget), lines_(lines) {}

    Result<Unit> run(bool& whole) {
        RZ_TRY(budget_.check_live());
        if (budget_.counts.sources >= budget_.limits.max_sources)
            return scan_stop_error(budget_, ScanStopReason::sources);
        // A FIFO or a device could hold the run past its deadline in a read, or end it with
        // a claim of absence: only a regular file is searched.
        auto opened = support::open_regular_file(path_.c_str());
        if (!opened) {
            if (opened.error().not_regular()) return Error::invalid_request("source must be a regular file");
            return os_error(opened.error().error);
        }
        fd_ = opened->fd.get();
        const support::UniqueFd owned = std::move(opened->fd);
        const ExtractIdentity at_open = extract_identity(opened->status);
        base_ = budget_.counts.source_bytes;
        allowance_ = remaining_scan_budget(budget_).source_room();
        const std::uint64_t cap = std::min<std::uint64_t>(std::max<std::uint64_t>(allowance_, 1), 8'192);
        auto buffer_hold = RZ_TRY(reserve_staging_bytes(budget_, cap, budget_.cancel));
        budget_.counts.sources += 1;
        budget_.counts.source_opens += 1;
        buffer_.assign(static_cast<std::size_t>(cap), '\0');
        const bool stop = RZ_TRY(read_lines(cap));
        struct stat again {};
        if (::fstat(fd_, &again) != 0) return os_error(errno);
        if (stop) {
            whole = pos_ == have_ && total_ == at_open.size && !(extract_identity(again) != at_open);
            return Unit{};
        }
        if (total_ < at_open.size) return read_limit_stop(budget_);
        if (!line_.empty()) RZ_TRY(finish_line());
        if (!(extract_identity(again) == at_open)) return incomplete_error("corpus changed during scan");
        whole = true;
        return Unit{};
    }

private:
    // Until the end of the data or a stop (true).
    Result<bool> read_lines(std::uint64_t cap) {
        for (;;) {
            RZ_TRY(budget_.check_live());
            if (pos_ == have_) {
                const std::uint64_t left = allowance_ - total_;
                const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(cap, left));
                ssize_t got = 0;
                if (want > 0) {
                    got = support::read_some(fd_, buffer_.data(), want);
                    if (got < 0) return os_error(errno);
                }
                if (got == 0) return false;
                have_ = static_cast<std::size_t>(got);
                pos_ = 0;
                total_ += static_cast<std::uint64_t>(got);
                budget_.counts.source_bytes = base_ + total_;
            }
            const void* nl = std::memchr(buffer_.data() + pos_, '\n', have_ - pos_);
            const std::size_t end = nl ? static_cast<const char*>(nl) - buffer_.data() + 1 : have_;
            const std::uint64_t need = line_.size() + (end - pos_);
            if (need > allowance_) return scan_stop_error(budget_, ScanStopReason::source_read_bytes);
            if (need > line_hold_.bytes()) {
                std::uint64_t want = 1;
                while (want < need) want <<= 1;
                want = std::min(want, allowance_);
                auto grown = RZ_TRY(reserve_staging_bytes(budget_, want, budget_.cancel));
                line_hold_ = std::move(grown);
            }
            line_.append(buffer_.data() + pos_, end - pos_);
            pos_ = end;
            if (nl != nullptr && RZ_TRY(finish_line())) return true;
        }
    }

    Result<bool> finish_line() {
        std::string_view text = line_;
        if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
        if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
        if (!support::is_valid_utf8(text)) {
            const std::size_t at = support::first_invalid_utf8(text);
            std::size_t invalid = 1;
            (void)support::utf8_sequence_length(text, at, invalid);
            return incomplete_error("invalid utf-8 sequence of " + std::to_string(invalid) + " bytes from index " +
                                    std::to_string(at));
        }
        RZ_TRY(charge_scan_work(budget_, 0, 1, budget_.cancel));
        line_number_ += 1;
        auto stop = RZ_TRY(grep_corpus_line(lines_, query_, path_, line_number_, text, budget_));
        line_.clear();
        return stop;
    }

    GrepQuery& query_;
    const std::string& path_;
    ScanBudget& budget_;
    CorpusLines& lines_;
    int fd_ = -1;
    std::uint64_t base_ = 0;
    std::uint64_t allowance_ = 0;
    std::string buffer_;
    std::size_t have_ = 0, pos_ = 0;
    std::uint64_t total_ = 0, line_number_ = 0;
    std::string line_;
    StagingReservation line_hold_;
};

}  // namespace

ScanOutcome search_corpus_extract(GrepQuery& query, const std::string& path, ScanBudget& budget, CorpusLines& lines) {
    ScanOutcome outcome;
    outcome.selected_sources = outcome.available_sources = 1;
    bool whole = false;
    auto scanned = ExtractScan(query, path, budget, lines).run(whole);
    if (!scanned.ok()) {
        auto c = classify_scan_stop(budget, std::move(scanned).error());
        outcome.reason = std::move(c.message);
        outcome.stop = c.reason;
    } else if (!whole || !query.coverage_complete) {
        outcome.stop_at_result_limit(ResultLimit{});
    } else {
        outcome.complete = true;
    }
    return outcome;
}

}  // namespace rz::core::scan
