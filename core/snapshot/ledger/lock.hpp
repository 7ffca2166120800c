// The service's named locks, taken in the order arena, state, then graph or classified
// (and disk state before state). A holder that leaves by an exception (every operation failure
// is a value, so an exception is an internal fault) may have left what the lock guards
// half-updated: the lock is then poisoned, and every later lock raises LockPoisoned with
// the lock's name, which the Python boundary turns into the panic exception. Locking a
// lock the thread already holds raises too, instead of deadlocking.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "core/support/assert.hpp"

namespace rz::core::ledger {

// The lock's name is the whole message.
class LockPoisoned : public support::InvariantViolation {
public:
    explicit LockPoisoned(std::string_view name) : support::InvariantViolation(std::string(name)) {}
};

class NamedMutex {
public:
    // `name` is a literal: "snapshot state", "projection arena", ...
    explicit NamedMutex(std::string_view name) noexcept : name_(name) {}
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    std::string_view name() const noexcept { return name_; }
    bool poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }

    class Guard {
    public:
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard& operator=(Guard&&) = delete;
        Guard(Guard&& other) noexcept
            : mutex_(std::exchange(other.mutex_, nullptr)), unwinding_(other.unwinding_) {}
        ~Guard() {
            if (mutex_ != nullptr) mutex_->unlock(std::uncaught_exceptions() > unwinding_);
        }

    private:
        friend class NamedMutex;
        explicit Guard(NamedMutex* mutex) noexcept : mutex_(mutex), unwinding_(std::uncaught_exceptions()) {}
        NamedMutex* mutex_;
        int unwinding_;
    };

    Guard lock() {
        refuse_reentry();
        mutex_.lock();
        return admit();
    }
    // Nothing when another thread holds it.
    std::optional<Guard> try_lock() {
        refuse_reentry();
        if (!mutex_.try_lock()) return std::nullopt;
        return admit();
    }

private:
    void refuse_reentry() const {
        RZ_ASSERT(holder_.load(std::memory_order_relaxed) != std::this_thread::get_id(),
                  "a named lock is not taken twice by one thread");
    }
    Guard admit() {
        if (poisoned()) {
            mutex_.unlock();
            throw LockPoisoned(name_);
        }
        holder_.store(std::this_thread::get_id(), std::memory_order_relaxed);
        return Guard(this);
    }
    void unlock(bool failing) noexcept {
        if (failing) poisoned_.store(true, std::memory_order_release);
        holder_.store(std::thread::id{}, std::memory_order_relaxed);
        mutex_.unlock();
    }

    std::mutex mutex_;
    std::atomic<std::thread::id> holder_{};
    std::atomic<bool> poisoned_{false};
    std::string_view name_;
};

// A value reachable only through its named lock.
template <class T>
class Guarded {
public:
    template <class... Args>
    explicit Guarded(std::string_view name, Args&&... args) : mutex_(name), value_(std::forward<Args>(args)...) {}

    class Locked {
    public:
        T& operator*() const noexcept { return *value_; }
        T* operator->() const noexcept { return value_; }

    private:
        friend class Guarded;
        Locked(NamedMutex::Guard guard, T* value) noexcept : guard_(std::move(guard)), value_(value) {}
        NamedMutex::Guard guard_;
        T* value_;
    };

    Locked lock() { return Locked(mutex_.lock(), &value_); }
    std::optional<Locked> try_lock() {
        std::optional<NamedMutex::Guard> guard = mutex_.try_lock();
        if (!guard) return std::nullopt;
        return Locked(std::move(*guard), &value_);
    }
    std::string_view name() const noexcept { return mutex_.name(); }
    bool poisoned() const noexcept { return mutex_.poisoned(); }

private:
    NamedMutex mutex_;
    T value_;
};

}  // namespace rz::core::ledger
