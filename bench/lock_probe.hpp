// The state-lock probe of the lock benchmarks: a stand-in for the C library's mutex lock in
// the executable that includes this (once, in its one source), counting the calls on the
// mutex at `probed`, so that no production build counts anything. The owner's state mutex is
// the first member of its guarded value, so its address is the value's: every lock of it
// passes here.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

// The C library's own entries, by their versioned names.
extern "C" int real_mutex_lock(pthread_mutex_t* mutex);
extern "C" int real_mutex_trylock(pthread_mutex_t* mutex);
__asm__(".symver real_mutex_lock,__pthread_mutex_lock@GLIBC_2.2.5");
__asm__(".symver real_mutex_trylock,__pthread_mutex_trylock@GLIBC_2.2.5");

namespace rz::bench {

inline std::atomic<const void*> probed{nullptr};
inline std::atomic<std::uint64_t> taken{0};

inline void count_lock(const void* mutex) {
    if (mutex == probed.load(std::memory_order_relaxed)) taken.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace rz::bench

extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex) {
    rz::bench::count_lock(mutex);
    return real_mutex_lock(mutex);
}
extern "C" int pthread_mutex_trylock(pthread_mutex_t* mutex) {
    rz::bench::count_lock(mutex);
    return real_mutex_trylock(mutex);
}
