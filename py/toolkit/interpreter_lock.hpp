// Giving the interpreter lock up around native work, and releasing Python references from
// threads that may not hold it. The service keeps some Python objects (registered
// callables) in shared state that the last holder may drop on any thread: such a drop is
// queued, and the queue is emptied by the next thread that holds the lock here.
#pragma once

#include <cxxabi.h>

#include <utility>

#include "py/toolkit/python.hpp"

namespace rz::py {

// Drops one strong reference from a thread that may or may not hold the interpreter lock:
// the reference is queued (nothing of Python is touched) and released by the next
// `release_deferred_references`. Null is ignored.
void release_reference_anywhere(PyObject* object) noexcept;

// Releases every queued reference. Called with the interpreter lock held; cheap when the
// queue is empty.
void release_deferred_references() noexcept;

// Takes the interpreter lock back for a thread that gave it up with PyEval_SaveThread.
// Once the interpreter finalizes it never returns: the thread waits for the end of the
// process instead (see the definition).
void restore_interpreter_lock(PyThreadState* state) noexcept;

// Where a thread that a finalizing interpreter ended waits for the end of the process.
[[noreturn]] void park_ended_thread() noexcept;

// Runs `call`, one call from native code into Python code (a callback, or taking the lock
// with PyGILState_Ensure). Python code gives the interpreter lock up now and then and asks
// for it back; once the interpreter finalizes, that request ends the thread by unwinding it,
// which must not run through the module's frames (see restore_interpreter_lock): the
// unwinding stops here and the thread is parked. `call` itself holds nothing that a
// destructor would release.
template <class F>
decltype(auto) into_python(F&& call) {
    try {
        return std::forward<F>(call)();
    } catch (abi::__forced_unwind&) {
        park_ended_thread();
    }
}

namespace detail {

// Releases the interpreter lock for its scope; `unlocked` is its one user.
class WithoutGil {
public:
    WithoutGil() : state_(PyEval_SaveThread()) {}
    ~WithoutGil() {
        restore_interpreter_lock(state_);
        release_deferred_references();
    }
    WithoutGil(const WithoutGil&) = delete;
    WithoutGil& operator=(const WithoutGil&) = delete;

private:
    PyThreadState* state_;
};

}  // namespace detail

// Runs `work` with the interpreter lock released and gives back what it returns, made
// before the lock is taken again. Nothing inside may touch a Python object (an exception
// leaves with the lock taken back). Taking the lock back also empties the queue of deferred
// references.
template <class Work>
decltype(auto) unlocked(Work&& work) {
    detail::WithoutGil released;
    return std::forward<Work>(work)();
}

// A strong reference that may end on any thread (see release_reference_anywhere). Made
// with the interpreter lock held.
class AnyThreadRef {
public:
    AnyThreadRef() = default;
    static AnyThreadRef borrow(PyObject* o) noexcept {
        Py_XINCREF(o);
        return AnyThreadRef(o);
    }
    AnyThreadRef(AnyThreadRef&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    AnyThreadRef& operator=(AnyThreadRef&& other) noexcept {
        if (this != &other) {
            release_reference_anywhere(p_);
            p_ = other.p_;
            other.p_ = nullptr;
        }
        return *this;
    }
    AnyThreadRef(const AnyThreadRef&) = delete;
    AnyThreadRef& operator=(const AnyThreadRef&) = delete;
    ~AnyThreadRef() { release_reference_anywhere(p_); }

    PyObject* get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    explicit AnyThreadRef(PyObject* o) noexcept : p_(o) {}
    PyObject* p_ = nullptr;
};

}  // namespace rz::py
