// The hand-out of sources to the threads that scan them ahead of the run's turn, their
// threads' loop, and what the run takes back from them: a build lock's stripe, the owner's room.
#include "core/scan/engine/ahead_sources.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include "core/scan/engine/scan_pool.hpp"
#include "core/scan/engine/limit_request.hpp"
#include "core/support/accounting.hpp"

namespace rz::core::scan {

using support::saturating_add;

namespace {

std::string generation_of(const struct stat& st) { return stream_identity(source_identity_of(st)); }

// How long the run's growth waits for the scans ahead to give room back by themselves
// before one of them is stopped for it: a long line's room comes back once the line is
// decided, and a scan stopped is made again in its turn.
constexpr std::chrono::milliseconds kGiveBackPatience{250};

}  // namespace

std::string generation_at_take(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    return generation_of(st);
}

AheadSources::AheadSources(GrepScanEnv& env, ScanBudget& budget, const std::vector<std::string>& paths, SourceSinks& sinks,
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
}

AheadSources::~AheadSources() {
    stop_threads();
    slots_.clear();
    retired_.clear();
}

void AheadSources::fill(std::size_t current) {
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
        // A large source is scanned ahead whole where the read budgets hold it (a cap may
        // still stop the run inside it: its scan is then dropped); otherwise it is left to
        // the run's own turn, which reads it ahead on every thread of the pool, while the
        // sources after it are scanned here, and only one its checkpoint may answer is
        // prepared here too: a layer of the query, or, for a query new to the checkpoints,
        // an index. Such a scan reads and holds no more than a small source's does, and is
        // handed out as far. One with no checkpoint is not opened here at all: its turn
        // opens it.
        const bool large = size >= kAheadLargeSourceBytes;
        const bool resume_only = large && !large_ahead(earlier, size);
        if (next_ > current + window_ && !small_reach(current, large && !resume_only) && !large_reach(current))
            break;
        // Every source in flight, this one too, is one the run's read budgets hold whole.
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

std::unique_ptr<AheadScan> AheadSources::take(std::size_t i) {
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

void AheadSources::dropped(const AheadScan& scan) {
    const std::uint64_t read =
        saturating_add(scan.budget.counts.source_bytes, scan.budget.counts.validated_bytes);
    dropped_reads_ = saturating_add(dropped_reads_, read);
    // Real reads the run's counts never show, as a read-ahead given up is.
    budget_.lost_read_ahead = saturating_add(budget_.lost_read_ahead, read);
}

void AheadSources::retire(std::unique_ptr<AheadScan> scan) {
    {
        std::lock_guard lock(mutex_);
        retired_.push_back(std::move(scan));
    }
    work_cv_.notify_one();
}

std::uint64_t AheadSources::size_at(std::size_t i) {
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

std::string AheadSources::generation_at(std::size_t i) {
    const auto it = sizes_.find(i);
    if (it != sizes_.end() && it->second.fill == fills_) return it->second.generation;
    return generation_at_take(paths_[i]);
}

bool AheadSources::hand_out(std::size_t i, std::uint64_t earlier, std::uint64_t size, bool resume_only) {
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

void AheadSources::wake_handed_out() {
    if (handed_large_ || handed_ >= threads_.size()) work_cv_.notify_all();
    else
        for (std::size_t k = 0; k < handed_; ++k) work_cv_.notify_one();
    handed_ = 0;
    handed_large_ = false;
}

void AheadSources::hand_out_again(std::size_t current, std::uint64_t room) {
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

bool AheadSources::small_reach(std::size_t current, bool large_whole) const {
    return !large_whole && next_ <= current + window_ * kSmallSourcesReachPerThread;
}

bool AheadSources::large_reach(std::size_t current) {
    if (next_ > current + window_ * kSmallSourcesReachPerThread) return false;
    std::lock_guard lock(mutex_);
    const auto unfinished = std::count_if(slots_.begin(), slots_.end(), [](const auto& s) { return !s.second.done; });
    return static_cast<std::size_t>(unfinished) < window_;
}

bool AheadSources::large_ahead(std::uint64_t earlier, std::uint64_t size) const {
    if (window_ < kMinThreadsForLargeAhead) return false;
    const RemainingBudget left = remaining_scan_budget(budget_);
    return left.source_room() >= saturating_add(saturating_add(earlier, size), scan_checkpoint::kMaxCheckpointBytes);
}

std::shared_ptr<AheadEnd> AheadSources::end_of(std::size_t i) {
    auto& e = ends_[i];
    if (!e) e = std::make_shared<AheadEnd>();
    return e;
}

bool AheadSources::may_start(const Slot& slot) {
    if (!slot.large) return true;
    const bool others = std::any_of(slots_.begin(), slots_.end(),
                                    [](const auto& s) { return s.second.running && !s.second.done; });
    return !others || saturating_add(staging_->taken(), kAheadLargeStartBytes) <= staging_->cap;
}

void AheadSources::work(bool small_only) {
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

bool AheadSources::release_build_stripe(std::uint32_t stripe) {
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

OwnerRoomHold AheadSources::make_owner_room(std::uint64_t wanted) {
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

bool AheadSources::give_back_latest() {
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

void AheadSources::spread(std::size_t n, const std::function<void(std::size_t)>& f) { scan_pool()->share(n, f); }

bool AheadSources::building_fresh_index(std::string_view key) {
    if (std::this_thread::get_id() != run_thread_) return false;
    std::lock_guard lock(mutex_);
    for (const auto& [i, slot] : slots_)
        if (slot.scan->stripe.load() >= 0 && slot.scan->fresh_index_key == key) return true;
    return false;
}

void AheadSources::stop_threads() {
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

}  // namespace rz::core::scan
