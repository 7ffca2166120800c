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
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cstddef>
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
        a.active = a.allocate && a.allocate_aligned && a.release && a.owns;
    }
    if (!a.active) {
        // Decided once, before the first allocation: every block then comes from, and goes
        // back to, the C library.
        a = Allocator{&std::malloc, &c_aligned, &std::free, nullptr, nullptr, nullptr, nullptr, false};
    }
#if defined(__GLIBC__)
    // Not when the core's own blocks are the C library's: it would map each of them.
    if (a.active) map_large_c_blocks();
#endif
    return a;
}

const Allocator& allocator() {
    static const Allocator a = load();
    return a;
}

void* allocate(std::size_t size, std::size_t alignment, bool nothrow) {
    if (size == 0) size = 1;
    const Allocator& a = allocator();
    for (;;) {
        void* p = alignment > __STDCPP_DEFAULT_NEW_ALIGNMENT__ ? a.allocate_aligned(size, alignment) : a.allocate(size);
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
    if (p) allocator().release(p);
}

}  // namespace

bool core_allocator_active() noexcept { return allocator().active; }
bool from_core_allocator(const void* p) noexcept { return allocator().active && allocator().owns(p); }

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
