// The owner's named mutexes. A lock left by an exception (an internal failure while it was
// held) poisons its mutex; every later attempt to take it is itself a broken invariant
// whose text is the mutex's name, raised as an exception so that the host process lives.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>

#include "core/support/assert.hpp"

namespace rz::core::ledger {

class NamedMutex {
public:
    explicit NamedMutex(const char* name) : name_(name) {}
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    const char* name() const { return name_; }
    bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }

private:
    friend class NamedLock;
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
    const char* name_;
};

class NamedLock {
public:
    explicit NamedLock(NamedMutex& m) : mutex_(m), unwinding_(std::uncaught_exceptions()) {
        mutex_.mutex_.lock();
        if (mutex_.poisoned()) {
            mutex_.mutex_.unlock();
            support::invariant_failed(mutex_.name(), __FILE__, __LINE__);
        }
    }
    NamedLock(const NamedLock&) = delete;
    NamedLock& operator=(const NamedLock&) = delete;
    ~NamedLock() {
        if (std::uncaught_exceptions() > unwinding_) mutex_.poisoned_.store(true, std::memory_order_release);
        mutex_.mutex_.unlock();
    }

private:
    NamedMutex& mutex_;
    int unwinding_;
};

}  // namespace rz::core::ledger
