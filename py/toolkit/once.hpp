// Once-cells for process-wide objects built on first use. A thread that finds the cell
// being filled waits with the interpreter lock released, so the filling thread (which may
// need the lock) can never deadlock against it.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>

#include "py/toolkit/python.hpp"

namespace rz::py {

template <class T>
class OnceCell {
public:
    // Must be called with the interpreter lock held; `init` runs with it held.
    template <class F>
    T& get_or_init(F&& init) {
        if (ready_.load(std::memory_order_acquire)) return *value_;
        if (!mutex_.try_lock()) {
            Py_BEGIN_ALLOW_THREADS
            mutex_.lock();
            Py_END_ALLOW_THREADS
        }
        std::lock_guard<std::mutex> guard(mutex_, std::adopt_lock);
        if (!ready_.load(std::memory_order_relaxed)) {
            value_.emplace(init());
            ready_.store(true, std::memory_order_release);
        }
        return *value_;
    }

private:
    std::atomic<bool> ready_{false};
    std::mutex mutex_;
    std::optional<T> value_;
};

}  // namespace rz::py
