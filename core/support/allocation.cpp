// The replacement operators when RZ_MIMALLOC names mimalloc's shared library; nothing but
// the two queries otherwise.
//
// mimalloc is opened here with dlopen and RTLD_LOCAL instead of being linked: its shared
// library also defines malloc and operator new, and as a link-time dependency of the
// extension module it would come before the C++ runtime in the module's lookup scope, so
// that the runtime and every C++ library loaded with the module would bind their operator
// new to it while other modules kept theirs, and memory would go back to an allocator
// that did not give it. Opened locally, none of its symbols is visible to anyone: only
// the calls below reach it.
#include "core/support/allocation.hpp"

#if defined(RZ_MIMALLOC)
#include <dlfcn.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#endif

namespace rz::core::support {

#if defined(RZ_MIMALLOC)

namespace {

struct Allocator {
    void* (*allocate)(std::size_t) = nullptr;
    void* (*allocate_aligned)(std::size_t, std::size_t) = nullptr;
    void (*release)(void*) = nullptr;
    bool (*owns)(const void*) = nullptr;
    void (*collect)(bool) = nullptr;
    long (*option_get)(int) = nullptr;
    void (*option_set)(int, long) = nullptr;
    bool (*manage)(void*, std::size_t, bool, bool, bool, int, bool, int*) = nullptr;
    void* (*heap_in_arena)(int) = nullptr;
    void* (*heap_allocate)(void*, std::size_t) = nullptr;
    void* (*heap_allocate_aligned)(void*, std::size_t, std::size_t) = nullptr;
    void (*heap_collect)(void*, bool) = nullptr;
    void (*heap_delete)(void*) = nullptr;
    bool active = false;
};

void* c_aligned(std::size_t size, std::size_t alignment) {
    // aligned_alloc wants a size that is a multiple of the alignment.
    return std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
}

// mimalloc's options, by their index (the same in its 2.0 and 2.1 series).
// How long a freed page stays committed before it goes back to the system ("decommit_delay"
// in one series, "purge_delay" in the other).
constexpr int kPurgeDelayOption = 15;
// Whether the free pages of a thread that ends go back to the system at once
// ("abandoned_page_decommit", "abandoned_page_purge").
constexpr int kAbandonedPagePurgeOption = 12;
// Freed pages go back at once. Each thread keeps the pages it freed within the delay, and
// only its own later frees return them: with a delay, every thread that ever called in
// (the Python threads of a service, unbounded in number) holds about its own high mark.
// Measured in one run under a 64 MiB cap at 24 threads: 140 MiB of growth without a
// delay, 220 MiB with 25 ms, 430 MiB with a second. The parse pool pays for it with page
// faults, its threads faulting in again the pages of the batches their consumers freed: a
// stream parse on 8 threads runs at about 0.8 of its speed with a second (0.9 with 25 ms).
constexpr long kPurgeDelayMs = 0;

#if defined(__GLIBC__)
// Blocks of the C library's malloc from this size up are mapped for themselves and unmapped
// when freed. By its own rule the size rises, up to 32 MiB, to that of each mapped block
// freed; from then on such blocks come from the arena of the thread that took them and stay
// there when freed, and every thread that calls malloc has an arena. That malloc serves the
// libraries the core calls (the tokeniser's structural index, four bytes a byte of the
// longest line, for one) and the Python host, whose reply texts and the pages it decodes
// are MB each: under a 64 MiB cap at 24 threads its arenas held 100 MiB freed at the peak
// and 46 to 60 MiB after the store was dropped, 4 to 15 MiB with the size fixed. A large
// block pays its mapping and page faults each time; the core's own blocks are mimalloc's.
constexpr int kMappedBlockBytes = 128 << 10;

// Set once, unless the C library's own environment settings ask for a threshold.
void map_large_c_blocks() {
    if (std::getenv("MALLOC_MMAP_THRESHOLD_") != nullptr) return;
    if (const char* tunables = std::getenv("GLIBC_TUNABLES"); tunables && std::strstr(tunables, "mmap_threshold")) return;
    ::mallopt(M_MMAP_THRESHOLD, kMappedBlockBytes);
}
#endif

Allocator load() {
    Allocator a;
    if (void* lib = ::dlopen(RZ_MIMALLOC, RTLD_NOW | RTLD_LOCAL)) {
        // Defaults only, so that the allocator's own environment settings still decide.
        if (auto set_default = reinterpret_cast<void (*)(int, long)>(::dlsym(lib, "mi_option_set_default"))) {
            set_default(kPurgeDelayOption, kPurgeDelayMs);
            // Else what an ended thread freed stays committed until another thread happens
            // to take its segments over.
            set_default(kAbandonedPagePurgeOption, 1);
        }
        a.collect = reinterpret_cast<void (*)(bool)>(::dlsym(lib, "mi_collect"));
        a.option_get = reinterpret_cast<long (*)(int)>(::dlsym(lib, "mi_option_get"));
        a.option_set = reinterpret_cast<void (*)(int, long)>(::dlsym(lib, "mi_option_set"));
        a.allocate = reinterpret_cast<void* (*)(std::size_t)>(::dlsym(lib, "mi_malloc"));
        a.allocate_aligned = reinterpret_cast<void* (*)(std::size_t, std::size_t)>(::dlsym(lib, "mi_malloc_aligned"));
        a.release = reinterpret_cast<void (*)(void*)>(::dlsym(lib, "mi_free"));
        a.owns = reinterpret_cast<bool (*)(const void*)>(::dlsym(lib, "mi_is_in_heap_region"));
        a.manage = reinterpret_cast<bool (*)(void*, std::size_t, bool, bool, bool, int, bool, int*)>(
            ::dlsym(lib, "mi_manage_os_memory_ex"));
        a.heap_in_arena = reinterpret_cast<void* (*)(int)>(::dlsym(lib, "mi_heap_new_in_arena"));
        a.heap_allocate = reinterpret_cast<void* (*)(void*, std::size_t)>(::dlsym(lib, "mi_heap_malloc"));
        a.heap_allocate_aligned =
            reinterpret_cast<void* (*)(void*, std::size_t, std::size_t)>(::dlsym(lib, "mi_heap_malloc_aligned"));
        a.heap_collect = reinterpret_cast<void (*)(void*, bool)>(::dlsym(lib, "mi_heap_collect"));
        a.heap_delete = reinterpret_cast<void (*)(void*)>(::dlsym(lib, "mi_heap_delete"));
        a.active = a.allocate && a.allocate_aligned && a.release && a.owns;
    }
    if (!a.active) {
        // Decided once, before the first allocation: every block then comes from, and goes
        // back to, the C library.
        a = Allocator{};
        a.allocate = &std::malloc;
        a.allocate_aligned = &c_aligned;
        a.release = &std::free;
    }
#if defined(__GLIBC__)
    // Not when the core's own blocks are the C library's: it would map each of them.
    if (a.active) map_large_c_blocks();
#endif
    return a;
}

// Asked on every allocation and free: its test of the made table is inlined there.
[[gnu::always_inline]] inline const Allocator& allocator() {
    static const Allocator a = load();
    return a;
}

// `length` bytes at an address aligned to `align` (a multiple of the page size), or null.
void* map_aligned(std::size_t length, std::size_t align) {
    void* raw = ::mmap(nullptr, length + align, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    const auto from = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t start = (from + align - 1) / align * align;
    if (start > from) ::munmap(raw, start - from);
    if (const std::uintptr_t tail = from + align - start; tail > 0) ::munmap(reinterpret_cast<void*>(start + length), tail);
    return reinterpret_cast<void*>(start);
}

// ---- memory kept across calls ----------------------------------------------------------

// Pages freed inside the allocator go back to the system at once (above): what a call
// freed, the next call faults in again, page by page. A region of kKeptBytes handed to
// the allocator as committed memory of its own is the exception: the allocator never gives
// its pages back by itself, so they serve the next call faulting nothing in. It is one
// region for the process, whatever threads take from it: the retention is bounded by the
// process, not by a thread. Its size follows the resident-size rule of a service (its peak
// within its cap plus 160 MiB under any request mix, on 24 threads, and at most 96 MiB
// more than before once the store is dropped): measured under a 64 MiB cap, the peak grows
// by 58 to 85 MiB and the drop leaves 5 to 8 MiB, so the region, all of it resident at
// worst, keeps both within their rule with room to spare. It holds two of the allocator's
// 32 MiB segments: one parse thread's transcripts of a few MB, the parser's buffers with
// them, fit in one whole. Once the work that used it ends, its free pages go back to the
// system after kGiveBackDelay (below), unless another call takes them first.
constexpr std::size_t kKeptBytes = std::size_t{64} << 20;
// The allocator's segment alignment, which its lookup of a block's segment relies on.
constexpr std::size_t kSegmentAlign = std::size_t{32} << 20;
// The allocator's largest blocks of a small or medium page; larger ones take whole spans.
constexpr std::size_t kSpanBlockBytes = std::size_t{128} << 10;
// The largest block the allocator serves from a segment of its own within one 32 MiB
// block of its arena (a larger one takes two): the segment's header and the last MiB
// around such a block stay resident when a block of the region is given back this way.
constexpr std::size_t kSegmentClaimBytes = std::size_t{31} << 20;
constexpr std::size_t kPageBytes = 4096;

constexpr int kNoArena = -1;

// Whether the process's address space has a limit. Under one, the regions kept across
// parses would take room its threads need: each pool thread reserves some 100 MiB of
// address space of its own (its stack, the C library's arena, its first segment), and a
// pool that starts, or a parse that finds memory, with no region kept is worth more than
// the faults a region saves.
bool address_space_limited() noexcept {
    struct rlimit limit {};
    return ::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
}

// A region the allocator serves as an exclusive arena: only the heaps made for it take
// from it, and it never serves the allocator's other heaps. No huge pages are asked for:
// on the virtual machines this runs on, a free 2 MiB block has often gone back to the
// host, and the first touch of a huge page then cost more than the 512 small faults it
// saves (a fresh process parsing into a list of kept rows ran at half its speed).
struct KeptRegion {
    std::atomic<std::uintptr_t> start{0};
    std::atomic<std::uintptr_t> end{0};
    std::atomic<int> arena{kNoArena};
    // When its free pages go back (steady-clock nanoseconds); 0 while none is due, as from
    // when a scope opens on it again.
    std::atomic<std::int64_t> give_back_at{0};

    bool holds(const void* p) const noexcept {
        const auto at = reinterpret_cast<std::uintptr_t>(p);
        return at >= start.load(std::memory_order_relaxed) && at < end.load(std::memory_order_relaxed);
    }
};

// kNoArena when the region could not be made, or should not be (an address-space limit).
int make_region(KeptRegion& region, std::size_t bytes) noexcept {
    const Allocator& a = allocator();
    if (!a.active || !a.manage || !a.heap_in_arena || !a.heap_allocate || !a.heap_allocate_aligned ||
        !a.heap_collect || !a.heap_delete)
        return kNoArena;
    if (address_space_limited()) return kNoArena;
    void* start = map_aligned(bytes, kSegmentAlign);
    if (start == nullptr) return kNoArena;
    int id = kNoArena;
    if (!a.manage(start, bytes, true, false, true, -1, true, &id)) {
        ::munmap(start, bytes);
        return kNoArena;
    }
    const auto from = reinterpret_cast<std::uintptr_t>(start);
    region.start.store(from, std::memory_order_relaxed);
    region.end.store(from + bytes, std::memory_order_relaxed);
    region.arena.store(id, std::memory_order_release);
    return id;
}

KeptRegion g_callers_region;
KeptRegion g_pool_region;

// The arena of the callers' region, made on the first scope.
int kept_arena() noexcept {
    static const int arena = make_region(g_callers_region, kKeptBytes);
    return arena;
}

// The parse pool's threads parse for the whole process, each a file after another, while
// the caller frees what they parsed on its own thread: each keeps two segments of its own,
// from a region of their own beside the callers' (the service's threads never take from
// it), for at most kPoolKeptThreads of them. A segment belongs to one thread's heap until
// all of it is free, and a thread's rows wait in the stream, and with its consumer, for
// the files after them: with one segment a thread, a stream on 8 threads over a corpus of
// 1 GB (files of up to 28 MB, 16 in flight) found the region full for 600 MiB of its rows'
// larger blocks, which then came from pages given back as soon as they were free and
// faulted in again for every file (a third of the stream's system time); with two
// segments none. Its pages stay resident while the pool works (450 to 520 MiB at the end
// of such a stream, against 400 MiB with one segment a thread and the rest faulted in and
// out) and go back once its threads fall idle.
constexpr std::size_t kPoolKeptThreads = 8;
constexpr std::size_t kPoolKeptSegmentsPerThread = 2;
constexpr std::size_t kPoolKeptBytes = kPoolKeptThreads * kPoolKeptSegmentsPerThread * kSegmentAlign;

int pool_arena() noexcept {
    static const int arena = make_region(g_pool_region, kPoolKeptBytes);
    return arena;
}

// Once the region had no room for a block, this many of the thread's next blocks of the
// same group come from where they did before, instead of asking the full region for every
// one; then it is asked again, since other threads free into it. Small blocks come by the
// thousand a parse, span blocks (the row list, the longest texts) a few at a time.
constexpr std::uint32_t kPassOverAfterRefusal[2] = {4096, 8};

// Once a caller's thread has freed again all it took from its region (the usual end of a
// parse whose rows were dropped), its heap hands its empty pages back, if it took at least
// this much since it last did: the allocator keeps a thread's last empty page of each size
// for it, and such a page keeps its whole segment out of the free region. Below this the
// pages it touched are few.
constexpr std::size_t kCollectAfterBytes = std::size_t{1} << 20;

// A thread's heap in the kept region (made on its first scope; the allocator deletes it
// with the thread), its scopes' depth, and the blocks of each group still to pass over.
struct ThreadKept {
    void* heap = nullptr;
    std::uint32_t depth = 0;
    std::uint32_t pass_over[2] = {0, 0};
    bool pool = false;  // a parse pool thread: its heap is made in the pool's region
    // A caller's thread: the blocks it took from the callers' region less those of the
    // region it freed (whichever thread took them), and the bytes it took since it last
    // handed its empty pages back.
    std::int64_t balance = 0;
    std::size_t taken = 0;
    // Idle collects since the thread's last scope.
    std::uint32_t idle_collects = 0;
};
// The default model, not initial-exec: the module is loaded by dlopen, and a second module
// of ours in the same process (the stub records) found the static TLS room taken.
thread_local ThreadKept t_kept;

// ---- giving kept memory back -----------------------------------------------------------

// How long the regions' free pages stay after the work that freed them ends: a call that
// comes within it reuses them, faulting nothing in; a process that has stopped parsing
// holds no more than before it began.
constexpr std::chrono::milliseconds kGiveBackDelay{1000};

std::int64_t steady_ns() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The free pages of `region` go back to the system. They are found by taking them: the
// allocator hands out each free segment of the region, wherever it lies (among the arena's
// blocks or in its cache of freed segments), as one block filling the segment, then the
// free spans of the calling thread's own segments there, as blocks of a span each; their
// contents are then the taker's to discard. The free spans of segments other threads hold
// stay as they are: only the thread that holds a segment takes from it.
void give_back_region(const Allocator& a, const KeptRegion& region) noexcept {
    const int arena = region.arena.load(std::memory_order_acquire);
    if (arena == kNoArena) return;
    const int saved = errno;  // a refusal sets it
    void* heap = a.heap_in_arena(arena);
    if (heap == nullptr) {
        errno = saved;
        return;
    }
    // Blocks of a segment each, then of a span, the largest first, down to the smallest
    // the allocator gives a span of its own.
    constexpr std::size_t kSpanClaims[] = {std::size_t{16} << 20, std::size_t{4} << 20, std::size_t{1} << 20,
                                           std::size_t{256} << 10};
    constexpr std::size_t kMostClaims = 1024;
    void* claimed[kMostClaims];
    std::size_t count = 0;
    const auto claim = [&](std::size_t bytes) {
        auto* p = static_cast<char*>(a.heap_allocate(heap, bytes));
        if (p == nullptr) return false;
        claimed[count++] = p;
        // Freeing the block writes its first word again: that page stays.
        const std::uintptr_t from = (reinterpret_cast<std::uintptr_t>(p) + kPageBytes) & ~(kPageBytes - 1);
        const std::uintptr_t to = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(kPageBytes - 1);
        if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
        return true;
    };
    while (count < kMostClaims && claim(kSegmentClaimBytes)) {
    }
    for (std::size_t bytes : kSpanClaims) {
        while (count < kMostClaims && claim(bytes)) {
        }
    }
    for (std::size_t i = 0; i < count; ++i) a.release(claimed[i]);
    a.heap_delete(heap);
    errno = saved;
}

KeptRegion* const kRegions[] = {&g_callers_region, &g_pool_region};

void give_back_regions() noexcept {
    const Allocator& a = allocator();
    for (KeptRegion* region : kRegions) give_back_region(a, *region);
}

// Whether a thread of its own waits to give the regions' free pages back.
std::atomic<bool> g_giver_waiting{false};

void wait_and_give_back() noexcept {
    const Allocator& a = allocator();
    for (;;) {
        std::int64_t next = 0;
        const std::int64_t now = steady_ns();
        for (KeptRegion* region : kRegions) {
            std::int64_t at = region->give_back_at.load(std::memory_order_acquire);
            if (at == 0) continue;
            if (at > now) {
                next = next == 0 ? at : std::min(next, at);
            } else if (region->give_back_at.compare_exchange_strong(at, 0, std::memory_order_acq_rel)) {
                give_back_region(a, *region);
            }
        }
        if (next != 0) {
            std::this_thread::sleep_for(std::chrono::nanoseconds(next - now));
            continue;
        }
        g_giver_waiting.store(false, std::memory_order_seq_cst);
        // A region whose work ended as this thread finished found it still waiting.
        bool due = false;
        for (KeptRegion* region : kRegions) due = due || region->give_back_at.load(std::memory_order_seq_cst) != 0;
        if (!due || g_giver_waiting.exchange(true, std::memory_order_acq_rel)) return;
    }
}

// A child of fork has none of its parent's threads, the one waiting here among them.
void forget_giver_in_child() noexcept { g_giver_waiting.store(false, std::memory_order_relaxed); }

// The free pages of `region` go back kGiveBackDelay from now, unless a scope opens on it
// before: one thread of its own waits for that, started when none waits already.
void give_back_later(KeptRegion& region) noexcept {
    region.give_back_at.store(steady_ns() + std::chrono::nanoseconds(kGiveBackDelay).count(),
                              std::memory_order_seq_cst);
    if (g_giver_waiting.exchange(true, std::memory_order_acq_rel)) return;
    static const bool fork_handled = ::pthread_atfork(nullptr, nullptr, &forget_giver_in_child) == 0;
    (void)fork_handled;
    try {
        std::thread(&wait_and_give_back).detach();
    } catch (...) {
        // No thread to spare: the pages stay until the next end of work.
        g_giver_waiting.store(false, std::memory_order_release);
    }
}

KeptRegion& region_of(const ThreadKept& kept) noexcept { return kept.pool ? g_pool_region : g_callers_region; }

// The thread's heap takes back the blocks freed into its pages (by other threads too), so
// that every page it empties, and every segment, goes back to its region.
void hand_back_empty_pages(ThreadKept& kept, bool force) noexcept {
    const int saved = errno;
    allocator().heap_collect(kept.heap, force);
    errno = saved;
    kept.balance = 0;
    kept.taken = 0;
}

// The same, and the region's free pages go back to the system a while later.
void collect_thread_kept(ThreadKept& kept, bool force) noexcept {
    if (kept.heap == nullptr) return;
    hand_back_empty_pages(kept, force);
    give_back_later(region_of(kept));
}

// A caller's thread freed a block of the callers' region.
void note_kept_free() noexcept {
    ThreadKept& kept = t_kept;
    if (--kept.balance > 0 || kept.depth > 0 || kept.pool) return;
    if (kept.taken >= kCollectAfterBytes) collect_thread_kept(kept, false);
}

// A block of the thread's kept region while a scope of it is open, else null; `in_scope`
// tells a refusal from no scope. The thread's state is read in one go: each look at it costs
// a call in a module loaded at run time.
void* allocate_kept(const Allocator& a, std::size_t size, std::size_t alignment, bool& in_scope) noexcept {
    ThreadKept& kept = t_kept;
    const std::size_t group = size >= kSpanBlockBytes ? 1 : 0;
    const std::uint32_t depth = kept.depth;
    const std::uint32_t pass_over = kept.pass_over[group];
    void* const heap = kept.heap;
    in_scope = depth > 0;
    if (depth == 0) return nullptr;
    if (pass_over > 0) {
        kept.pass_over[group] = pass_over - 1;
        return nullptr;
    }
    // The region's refusal sets errno; a caller may still be about to read the errno of
    // the call before.
    const int saved = errno;
    void* p = alignment > __STDCPP_DEFAULT_NEW_ALIGNMENT__ ? a.heap_allocate_aligned(heap, size, alignment)
                                                          : a.heap_allocate(heap, size);
    if (p == nullptr) {
        kept.pass_over[group] = kPassOverAfterRefusal[group];
        errno = saved;
    } else {
        ++kept.balance;
        kept.taken += size;
    }
    return p;
}

void* allocate(std::size_t size, std::size_t alignment, bool nothrow) {
    if (size == 0) size = 1;
    const Allocator& a = allocator();
    for (;;) {
        bool in_scope = false;
        void* p = allocate_kept(a, size, alignment, in_scope);
        if (p == nullptr)
            p = alignment > __STDCPP_DEFAULT_NEW_ALIGNMENT__ ? a.allocate_aligned(size, alignment) : a.allocate(size);
        if (p) return p;
        std::new_handler handler = std::get_new_handler();
        if (!handler) {
            if (nothrow) return nullptr;
            throw std::bad_alloc();
        }
        handler();
    }
}

void release(void* p) noexcept {
    if (!p) return;
    const Allocator& a = allocator();
    a.release(p);
    if (g_callers_region.holds(p)) note_kept_free();
}

}  // namespace

bool core_allocator_active() noexcept { return allocator().active; }
bool from_core_allocator(const void* p) noexcept {
    const Allocator& a = allocator();
    return a.active && a.owns(p);
}

// A thread that ends leaves its segments to the allocator, which frees the empty ones after
// the thread's own destructors have run: the region's free pages go back a while later.
struct GiveBackAtExit {
    bool pool = false;
    ~GiveBackAtExit() { give_back_later(pool ? g_pool_region : g_callers_region); }
};
thread_local GiveBackAtExit t_give_back_at_exit;

KeptMemoryScope::KeptMemoryScope() noexcept {
    ThreadKept& kept = t_kept;
    if (kept.depth > 0) {
        ++kept.depth;
        return;
    }
    if (kept.heap == nullptr) {
        // Made on the thread's first scope: a heap costs the thread a segment of address
        // space of its own, which a pool thread that never parses need not take.
        const int arena = kept.pool ? pool_arena() : kept_arena();
        if (arena == kNoArena) return;
        kept.heap = allocator().heap_in_arena(arena);
        if (kept.heap == nullptr) return;
        t_give_back_at_exit.pool = kept.pool;
    }
    kept.depth = 1;
    kept.idle_collects = 0;
    // The region is in use again: what is free in it now serves this scope.
    KeptRegion& region = region_of(kept);
    if (region.give_back_at.load(std::memory_order_relaxed) != 0) region.give_back_at.store(0, std::memory_order_relaxed);
}

KeptMemoryScope::~KeptMemoryScope() {
    ThreadKept& kept = t_kept;
    if (kept.depth == 0 || --kept.depth > 0) return;
    // Every block the scopes took has been freed already (a parse that failed, a reader
    // that kept nothing).
    if (kept.balance <= 0 && !kept.pool && kept.taken >= kCollectAfterBytes) collect_thread_kept(kept, false);
}

KeptMemoryPause::KeptMemoryPause() noexcept : depth_(t_kept.depth) { t_kept.depth = 0; }

KeptMemoryPause::~KeptMemoryPause() { t_kept.depth = depth_; }

void keep_memory_for_pool_thread() noexcept {
    ThreadKept& kept = t_kept;
    if (kept.heap == nullptr) kept.pool = true;
}

void collect_kept_memory(bool all_idle) noexcept {
    ThreadKept& kept = t_kept;
    if (kept.heap == nullptr || kept.depth > 0) return;
    collect_thread_kept(kept, true);
    // Only this thread can give back the free spans of the segments it still holds: from
    // its second idle collect on, once the first has had its time to be taken again, and
    // only while no thread parses (the segments it would take are free only between its
    // files).
    if (kept.idle_collects++ > 0 && all_idle) give_back_region(allocator(), region_of(kept));
}

void return_freed_memory() noexcept {
    const Allocator& a = allocator();
    if (!a.active) return;
    if (a.collect) a.collect(true);
    ThreadKept& kept = t_kept;
    if (kept.heap != nullptr && kept.depth == 0) hand_back_empty_pages(kept, true);
    give_back_regions();
}

// The allocator reads the delay each time it frees a page, so that it holds from here on.
FreedPagesDelay::FreedPagesDelay(long ms) noexcept {
    const Allocator& a = allocator();
    if (!a.active || !a.option_get || !a.option_set) return;
    const long current = a.option_get(kPurgeDelayOption);
    if (current >= ms) return;
    before_ = current;
    a.option_set(kPurgeDelayOption, ms);
}

FreedPagesDelay::~FreedPagesDelay() {
    if (before_ >= 0) allocator().option_set(kPurgeDelayOption, before_);
}

#else

bool core_allocator_active() noexcept { return false; }
bool from_core_allocator(const void*) noexcept { return false; }
KeptMemoryScope::KeptMemoryScope() noexcept {}
KeptMemoryScope::~KeptMemoryScope() {}
KeptMemoryPause::KeptMemoryPause() noexcept {}
KeptMemoryPause::~KeptMemoryPause() { (void)depth_; }
void keep_memory_for_pool_thread() noexcept {}
void collect_kept_memory(bool) noexcept {}
void return_freed_memory() noexcept {}
FreedPagesDelay::FreedPagesDelay(long) noexcept {}
FreedPagesDelay::~FreedPagesDelay() { (void)before_; }

#endif

}  // namespace rz::core::support

#if defined(RZ_MIMALLOC)

namespace {
constexpr std::size_t kPlain = 0;
using rz::core::support::allocate;
using rz::core::support::release;
}  // namespace

void* operator new(std::size_t n) { return allocate(n, kPlain, false); }
void* operator new[](std::size_t n) { return allocate(n, kPlain, false); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n, kPlain, true); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n, kPlain, true); }
void* operator new(std::size_t n, std::align_val_t al) { return allocate(n, static_cast<std::size_t>(al), false); }
void* operator new[](std::size_t n, std::align_val_t al) { return allocate(n, static_cast<std::size_t>(al), false); }
void* operator new(std::size_t n, std::align_val_t al, const std::nothrow_t&) noexcept {
    return allocate(n, static_cast<std::size_t>(al), true);
}
void* operator new[](std::size_t n, std::align_val_t al, const std::nothrow_t&) noexcept {
    return allocate(n, static_cast<std::size_t>(al), true);
}

void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }

#endif
