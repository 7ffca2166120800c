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
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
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
        a.active = a.allocate && a.allocate_aligned && a.release && a.owns;
    }
    if (!a.active) {
        // Decided once, before the first allocation: every block then comes from, and goes
        // back to, the C library.
        a = Allocator{&std::malloc, &c_aligned, &std::free, nullptr, nullptr, nullptr, nullptr,
                      nullptr, nullptr, nullptr, nullptr, false};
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

// ---- huge pages ------------------------------------------------------------------------

constexpr std::size_t kHugePage = std::size_t{2} << 20;

// Whether the kernel gives transparent huge pages to memory that asks for them: "always"
// gives them to every mapping, "madvise" to those marked, "never" to none.
bool kernel_offers_huge_pages() {
    static const bool offered = [] {
        const int fd = ::open("/sys/kernel/mm/transparent_hugepage/enabled", O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        char text[128] = {};
        const ssize_t n = ::read(fd, text, sizeof text - 1);
        ::close(fd);
        if (n <= 0) return false;
        return std::strstr(text, "[always]") != nullptr || std::strstr(text, "[madvise]") != nullptr;
    }();
    return offered;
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

// A block this large is mapped for itself in huge pages where the kernel offers them (the
// row list of a large transcript, above all), so that its first touch costs a fault per
// huge page instead of one per 4 KiB page. The allocator maps a block of this size for
// itself too, in small pages, and unmaps it when freed, as is done here.
constexpr std::size_t kHugeBlockBytes = std::size_t{16} << 20;
// The block's header takes the mapping's first bytes; the block starts this far into a
// huge page, which tells it from the allocator's blocks before any lookup.
constexpr std::size_t kHugeBlockOffset = 64;
constexpr std::uint64_t kHugeBlockMark = 0x68756765626c6b31;  // "hugeblk1"

struct HugeBlockHeader {
    std::uint64_t mark;
    std::size_t mapped;
};
static_assert(sizeof(HugeBlockHeader) <= kHugeBlockOffset);

void* allocate_huge_block(std::size_t size) {
    const std::size_t mapped = (size + kHugeBlockOffset + kHugePage - 1) / kHugePage * kHugePage;
    void* start = map_aligned(mapped, kHugePage);
    if (start == nullptr) return nullptr;
    ::madvise(start, mapped, MADV_HUGEPAGE);
    *static_cast<HugeBlockHeader*>(start) = HugeBlockHeader{kHugeBlockMark, mapped};
    return static_cast<char*>(start) + kHugeBlockOffset;
}

// Whether `p` (a block of this binary's operator new) is a huge block: the allocator's
// blocks are told apart by its own lookup, only for the few that lie where one would.
bool is_huge_block(const Allocator& a, const void* p) noexcept {
    if ((reinterpret_cast<std::uintptr_t>(p) & (kHugePage - 1)) != kHugeBlockOffset) return false;
    if (a.owns(p)) return false;
    return static_cast<const HugeBlockHeader*>(static_cast<const void*>(static_cast<const char*>(p) - kHugeBlockOffset))
               ->mark == kHugeBlockMark;
}

void release_huge_block(void* p) noexcept {
    void* start = static_cast<char*>(p) - kHugeBlockOffset;
    ::munmap(start, static_cast<const HugeBlockHeader*>(start)->mapped);
}

// ---- memory kept across calls ----------------------------------------------------------

// Pages freed inside the allocator go back to the system at once (above): what a call
// freed, the next call faults in again, page by page. A region of kKeptBytes handed to
// the allocator as committed memory of its own is the exception: the allocator never gives
// its pages back, so they serve the next call faulting nothing in. It is one region for
// the process, whatever threads take from it: the retention is bounded by the process, not
// by a thread. Its size follows the resident-size rule of a service (its peak within its
// cap plus 160 MiB under any request mix, on 24 threads, and at most 96 MiB more than
// before once the store is dropped): measured under a 64 MiB cap, the peak grows by 58 to
// 85 MiB and the drop leaves 5 to 8 MiB, so the region, all of it resident at worst, keeps
// both within their rule with room to spare. It holds two of the allocator's 32 MiB
// segments: one parse thread's transcripts of a few MB, the parser's buffers with them,
// fit in one whole.
constexpr std::size_t kKeptBytes = std::size_t{64} << 20;
// The allocator's segment alignment, which its lookup of a block's segment relies on.
constexpr std::size_t kSegmentAlign = std::size_t{32} << 20;
// The allocator's largest blocks of a small or medium page; larger ones take whole spans.
constexpr std::size_t kSpanBlockBytes = std::size_t{128} << 10;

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

// An exclusive arena of `bytes` of memory mapped for it: only the heaps made for it take
// from it, and it never serves the allocator's other heaps. kNoArena when it could not be,
// or should not be (an address-space limit).
int make_arena(std::size_t bytes) noexcept {
    const Allocator& a = allocator();
    if (!a.active || !a.manage || !a.heap_in_arena || !a.heap_allocate || !a.heap_allocate_aligned) return kNoArena;
    if (address_space_limited()) return kNoArena;
    void* start = map_aligned(bytes, kSegmentAlign);
    if (start == nullptr) return kNoArena;
    if (kernel_offers_huge_pages()) ::madvise(start, bytes, MADV_HUGEPAGE);
    int id = kNoArena;
    if (a.manage(start, bytes, true, false, true, -1, true, &id)) return id;
    ::munmap(start, bytes);
    return kNoArena;
}

// The arena of the kept region, made on the first scope.
int kept_arena() noexcept {
    static const int arena = make_arena(kKeptBytes);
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
// segments none. Its pages stay resident once touched: 450 to 520 MiB at the end of such
// a stream, against 400 MiB with one segment a thread and the rest faulted in and out.
constexpr std::size_t kPoolKeptThreads = 8;
constexpr std::size_t kPoolKeptSegmentsPerThread = 2;
constexpr std::size_t kPoolKeptBytes = kPoolKeptThreads * kPoolKeptSegmentsPerThread * kSegmentAlign;

int pool_arena() noexcept {
    static const int arena = make_arena(kPoolKeptBytes);
    return arena;
}

// Once the region had no room for a block, this many of the thread's next blocks of the
// same group come from where they did before, instead of asking the full region for every
// one; then it is asked again, since other threads free into it. Small blocks come by the
// thousand a parse, span blocks (the row list, the longest texts) a few at a time.
constexpr std::uint32_t kPassOverAfterRefusal[2] = {4096, 8};

// A thread's heap in the kept region (made on its first scope; the allocator deletes it
// with the thread), its scopes' depth, and the blocks of each group still to pass over.
struct ThreadKept {
    void* heap = nullptr;
    std::uint32_t depth = 0;
    std::uint32_t pass_over[2] = {0, 0};
    bool pool = false;  // a parse pool thread: its heap is made in the pool's region
};
// The default model, not initial-exec: the module is loaded by dlopen, and a second module
// of ours in the same process (the stub records) found the static TLS room taken.
thread_local ThreadKept t_kept;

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
    }
    return p;
}

// The segments a scope's blocks come from once the kept region is full (the rest of a
// large transcript's rows) are marked for huge pages as the blocks first come from them,
// so that the rows' first touch costs a fault per huge page there too. A thread marks a
// segment once while it keeps coming from it; marking one again costs a call, no more.
constexpr std::size_t kMarkedSegments = 4;
struct MarkedSegments {
    std::uintptr_t base[kMarkedSegments] = {};
    std::uint32_t next = 0;
};
thread_local MarkedSegments t_marked;

void mark_segment_for_huge_pages(const void* p) noexcept {
    const std::uintptr_t base = reinterpret_cast<std::uintptr_t>(p) & ~(kSegmentAlign - 1);
    MarkedSegments& marked = t_marked;
    for (std::uintptr_t b : marked.base)
        if (b == base) return;
    marked.base[marked.next++ % kMarkedSegments] = base;
    const int saved = errno;
    ::madvise(reinterpret_cast<void*>(base), kSegmentAlign, MADV_HUGEPAGE);
    errno = saved;
}

void* allocate(std::size_t size, std::size_t alignment, bool nothrow) {
    if (size == 0) size = 1;
    const Allocator& a = allocator();
    for (;;) {
        void* p = nullptr;
        bool in_scope = false;
        if (size >= kHugeBlockBytes && alignment <= kHugeBlockOffset && a.active && kernel_offers_huge_pages())
            p = allocate_huge_block(size);
        else if ((p = allocate_kept(a, size, alignment, in_scope)) == nullptr && in_scope && kernel_offers_huge_pages()) {
            p = alignment > __STDCPP_DEFAULT_NEW_ALIGNMENT__ ? a.allocate_aligned(size, alignment) : a.allocate(size);
            if (p != nullptr) mark_segment_for_huge_pages(p);
        }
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
    if (a.active && is_huge_block(a, p)) release_huge_block(p);
    else a.release(p);
}

}  // namespace

bool core_allocator_active() noexcept { return allocator().active; }
bool from_core_allocator(const void* p) noexcept {
    const Allocator& a = allocator();
    return a.active && (a.owns(p) || is_huge_block(a, p));
}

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
    }
    kept.depth = 1;
}

KeptMemoryScope::~KeptMemoryScope() {
    if (t_kept.depth > 0) --t_kept.depth;
}

void keep_memory_for_pool_thread() noexcept {
    ThreadKept& kept = t_kept;
    if (kept.heap == nullptr) kept.pool = true;
}

void return_freed_memory() noexcept {
    const Allocator& a = allocator();
    if (a.active && a.collect) a.collect(true);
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
void keep_memory_for_pool_thread() noexcept {}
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
