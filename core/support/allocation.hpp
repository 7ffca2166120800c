// Where the memory of the core's C++ objects comes from. Linked into each final binary
// (the extension module, the test, fuzz and benchmark programs), not into the core's modules:
// the replacement of operator new and delete must exist once per binary.
//
// With mimalloc (the default build), every C++ allocation of the binary goes to mimalloc:
// the parse jobs allocate from many threads at once, where the C library's allocator
// serialises them. The C library's malloc itself stays, so the Python host keeps its
// allocator: only the size from which it maps a block by itself is fixed, once, so that
// such a block goes back when freed instead of staying in the arena of its thread. In the
// extension module the C++ runtime is linked in with its symbols hidden, so that the
// operators here serve the runtime's own code as well (the out-of-line members of
// std::string, for one) and nothing outside the module sees them: memory always goes back
// to the allocator that gave it. Sanitizer builds keep the standard operators, so that the
// sanitizer sees every allocation.
#pragma once

namespace rz::core::support {

// True when operator new and delete of this binary go to mimalloc.
bool core_allocator_active() noexcept;

// Whether `p` was handed out by the core's allocator (mimalloc); always false when mimalloc
// is not active.
bool from_core_allocator(const void* p) noexcept;

// While it lives, the calling thread's C++ allocations come first from a region of memory
// kept for the whole process (64 MiB, however many threads take from it), whose pages stay
// while calls come: what one parse freed, the next one reuses without faulting it in. Once
// the thread has freed again all it took there, the region's free pages go back to the
// system a second later, unless a scope takes them first. Blocks the region has no room
// for come from where they always do. The region is made by the first scope, not at load:
// a process that never parses reserves nothing, and under an address-space limit, or where
// the system refuses the mapping, a scope changes nothing. For the storage of parsed rows,
// which a caller frees before the next parse.
// Scopes nest; each costs a thread-local counter, so one a line is cheap.
class KeptMemoryScope {
public:
    KeptMemoryScope() noexcept;
    ~KeptMemoryScope();
    KeptMemoryScope(const KeptMemoryScope&) = delete;
    KeptMemoryScope& operator=(const KeptMemoryScope&) = delete;
};

// While it lives, the calling thread's allocations come from where they would outside any
// KeptMemoryScope: for storage the thread keeps for itself across parses (a parser's
// buffers), which would otherwise lie among the rows and keep their memory from going
// back.
class KeptMemoryPause {
public:
    KeptMemoryPause() noexcept;
    ~KeptMemoryPause();
    KeptMemoryPause(const KeptMemoryPause&) = delete;
    KeptMemoryPause& operator=(const KeptMemoryPause&) = delete;

private:
    unsigned depth_ = 0;  // the scopes' depth to restore
};

// For a thread of the parse pool, at its start: its scopes take from a region of the
// pool's own instead (two 32 MiB segments a thread, for at most 8 of them; made by the
// first scope of a pool thread, as is each thread's share), so that the threads parsing in
// parallel each reuse what they parsed before, while the callers' region stays as it is.
void keep_memory_for_pool_thread() noexcept;

// For a thread of the parse pool that has fallen idle: takes in what other threads freed
// of the rows it parsed, so that what is wholly free goes back to the pool's region, whose
// free pages go back to the system a second later unless a parse takes them first; called
// again while `all_idle` (no thread of the pool has a job), it gives back at once the
// free pages of the segments it holds itself. Outside a scope; does nothing on a thread
// that never opened one.
void collect_kept_memory(bool all_idle) noexcept;

// Gives the system back what the allocator holds free, above all the blocks freed into the
// pages of threads that have ended, which no thread looks at again on its own, and the kept
// regions' free pages, at once. For the end of something large that many threads filled
// (a snapshot store); it walks every page of the calling thread and every abandoned one,
// so not for a hot path.
void return_freed_memory() noexcept;

// While it lives, pages freed stay committed for at least `ms` milliseconds before they go
// back to the system, instead of at once; the delay in force before comes back when it
// ends (a longer one, such as the allocator's own environment setting, is kept). For a
// command of one process that frees and takes back buffers of many MB on a few threads
// for its whole run (the command line's grep), whose every fresh page is otherwise faulted
// in again: not for a service, whose threads, unbounded in number, would each keep what
// they freed.
class FreedPagesDelay {
public:
    explicit FreedPagesDelay(long ms) noexcept;
    ~FreedPagesDelay();
    FreedPagesDelay(const FreedPagesDelay&) = delete;
    FreedPagesDelay& operator=(const FreedPagesDelay&) = delete;

private:
    long before_ = -1;  // the delay to restore, when this one raised it
};

}  // namespace rz::core::support
