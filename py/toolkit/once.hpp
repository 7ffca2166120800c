// Once-cells for values built on first use: process-wide objects (OnceCell) and values
// computed once per view object (LazyCell). A thread that finds a cell being filled waits
// with the interpreter lock released, so the filling thread (which may need the lock) can
// never deadlock against it.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>

#include "py/toolkit/interpreter_lock.hpp"
#include "py/toolkit/python.hpp"

namespace rz::py {

// Takes `mutex`, releasing the interpreter lock only while it has to wait. Called with the
// interpreter lock held; returns with both held.
template <class Mutex>
void lock_releasing_interpreter(Mutex& mutex) {
    if (mutex.try_lock()) return;
    // Not `unlocked`: the deferred references it releases could run Python code that waits
    // for this very mutex.
    PyThreadState* state = PyEval_SaveThread();
    mutex.lock();
    restore_interpreter_lock(state);
}

template <class T>
class OnceCell {
public:
    // Must be called with the interpreter lock held; `init` runs with it held.
    template <class F>
    T& get_or_init(F&& init) {
        if (ready_.load(std::memory_order_acquire)) return *value_;
        lock_releasing_interpreter(mutex_);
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

// A Python value computed once per view object; the computation runs with the interpreter
// lock held, and a failed one leaves the cell empty.
class LazyCell {
public:
    LazyCell() = default;
    LazyCell(const LazyCell&) = delete;
    LazyCell& operator=(const LazyCell&) = delete;
    ~LazyCell() { Py_XDECREF(value_.load(std::memory_order_relaxed)); }

    // `compute()` returns a new reference or nullptr with an error set.
    template <class F>
    PyObject* get(F&& compute) {
        if (PyObject* v = value_.load(std::memory_order_acquire)) return Py_NewRef(v);
        lock_releasing_interpreter(mutex_);
        std::unique_lock<std::recursive_mutex> lock(mutex_, std::adopt_lock);
        if (PyObject* v = value_.load(std::memory_order_acquire)) return Py_NewRef(v);
        PyObject* made = compute();
        if (!made) return nullptr;
        // A computation that re-entered this cell on the same thread may have filled it.
        if (PyObject* v = value_.load(std::memory_order_acquire)) {
            Py_DECREF(made);
            return Py_NewRef(v);
        }
        value_.store(made, std::memory_order_release);
        return Py_NewRef(made);
    }

private:
    std::atomic<PyObject*> value_{nullptr};
    std::recursive_mutex mutex_;
};

}  // namespace rz::py
