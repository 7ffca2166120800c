// Guards that give accounted bytes back exactly once when the work holding them ends, on
// every path. Each takes the lock it needs itself, so a guard must not end while its
// thread holds that lock (the named lock refuses, rather than deadlocking).
//
// A guard's end can fail (a poisoned lock, a broken total): the explicit end (`release`)
// raises it, so the path that finishes the work calls it. The destructor, reached on an
// early error return or an unwind, ends the guard quietly: it never throws, and a failure
// it meets is dropped (a destructor cannot report it).
//
// The owner's state is the template parameter: a state offers `admitted_request_bytes`
// (the in-flight total of bytes admitted to requests) and `ledger` (its retained ledger).
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <utility>

#include "core/snapshot/ledger/ledger.hpp"
#include "core/snapshot/ledger/lock.hpp"
#include "core/snapshot/budget/errors.hpp"
#include "core/support/accounting.hpp"
#include "core/support/assert.hpp"

namespace rz::core::snapshot_budget {

template <class S>
concept AdmittingState = requires(S& s) {
    { s.admitted_request_bytes } -> std::same_as<std::uint64_t&>;
};
template <class S>
concept LedgeredState = requires(S& s) {
    { s.ledger } -> std::same_as<ledger::RetainedLedger&>;
};

// Bytes admitted to the state's in-flight total for one piece of work (the per-request
// admission, an operation's working bytes). Later growth is added through `grow` once the
// caller has admitted it; the end subtracts everything held.
template <AdmittingState State>
class ProjectionReservation {
public:
    // Adds `bytes` to the in-flight total of the locked state and holds them.
    static ProjectionReservation admit(ledger::Guarded<State>& owner, State& locked, std::uint64_t bytes) {
        locked.admitted_request_bytes = support::checked_add(locked.admitted_request_bytes, bytes, kAdmittedFits);
        return ProjectionReservation(&owner, bytes);
    }

    ProjectionReservation(const ProjectionReservation&) = delete;
    ProjectionReservation& operator=(const ProjectionReservation&) = delete;
    ProjectionReservation& operator=(ProjectionReservation&&) = delete;
    ProjectionReservation(ProjectionReservation&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), bytes_(other.bytes_) {}
    ~ProjectionReservation() {
        if (owner_ == nullptr) return;
        try {
            release();
        } catch (...) {
        }
    }

    bool belongs_to(const ledger::Guarded<State>& owner) const noexcept { return owner_ == &owner; }
    std::uint64_t bytes() const noexcept { return bytes_; }

    // Under the state lock, after the caller admitted n more bytes: adds them to the
    // in-flight total and to the guard. A guard of another owner is refused.
    status::Result<support::Unit> grow(ledger::Guarded<State>& owner, State& locked, std::uint64_t n) {
        if (!belongs_to(owner)) return invalid_request_error("projection reservation belongs to another owner");
        locked.admitted_request_bytes = support::checked_add(locked.admitted_request_bytes, n, kAdmittedFits);
        bytes_ = support::checked_add(bytes_, n, kAdmittedFits);
        return support::Unit{};
    }

    // Under the state lock: n of the held bytes now belong to what they were admitted for
    // (a table, the ledger), so they leave the in-flight total and the guard. More than the
    // guard holds is the broken invariant "balanced retained ledger".
    void hand_over(State& locked, std::uint64_t n) {
        RZ_ASSERT(n <= bytes_ && locked.admitted_request_bytes >= n, "balanced retained ledger");
        locked.admitted_request_bytes -= n;
        bytes_ -= n;
    }

    // n of the held bytes have left the in-flight total with the record that took them
    // over (a lease given its prepared bytes): the guard no longer gives them back.
    void taken_over(std::uint64_t n) {
        RZ_ASSERT(n <= bytes_, "balanced retained ledger");
        bytes_ -= n;
    }

    // Gives the bytes back now (the destructor then does nothing); the end of the normal path.
    void release() {
        RZ_ASSERT(owner_ != nullptr, "an admitted-bytes guard is released once");
        auto state = owner_->lock();  // a refused lock leaves the guard holding its bytes
        release(*state);
    }
    // The same within the caller's hold of this guard's owner's state lock.
    void release(State& locked) {
        RZ_ASSERT(owner_ != nullptr, "an admitted-bytes guard is released once");
        owner_ = nullptr;
        RZ_ASSERT(locked.admitted_request_bytes >= bytes_, "balanced retained ledger");
        locked.admitted_request_bytes -= bytes_;
    }

private:
    ProjectionReservation(ledger::Guarded<State>* owner, std::uint64_t bytes) noexcept : owner_(owner), bytes_(bytes) {}
    static constexpr const char* kAdmittedFits = "admitted request bytes fit 64 bits";

    ledger::Guarded<State>* owner_;
    std::uint64_t bytes_;
};

// One holder of retained prepared facts, whose ledger entry (keyed by the facts' address)
// loses that holder when the guard ends.
template <LedgeredState State, class Facts>
class RetainedFactsGuard {
public:
    // `facts` must already hold one ledger reference for this guard.
    RetainedFactsGuard(ledger::Guarded<State>& owner, std::shared_ptr<const Facts> facts) noexcept
        : owner_(&owner), facts_(std::move(facts)) {}
    RetainedFactsGuard(const RetainedFactsGuard&) = delete;
    RetainedFactsGuard& operator=(const RetainedFactsGuard&) = delete;
    RetainedFactsGuard(RetainedFactsGuard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), facts_(std::move(other.facts_)) {}
    // Lets go of what this guard holds (as `release`, taking the lock), then holds the other's.
    RetainedFactsGuard& operator=(RetainedFactsGuard&& other) {
        if (this == &other) return *this;
        if (owner_ != nullptr) release();
        owner_ = std::exchange(other.owner_, nullptr);
        facts_ = std::move(other.facts_);
        return *this;
    }
    ~RetainedFactsGuard() {
        if (owner_ == nullptr) return;
        try {
            release();
        } catch (...) {
        }
    }

    const std::shared_ptr<const Facts>& facts() const noexcept { return facts_; }

    void release() {
        RZ_ASSERT(owner_ != nullptr, "retained facts are released once");
        auto state = owner_->lock();
        owner_ = nullptr;
        RZ_ASSERT(facts_ != nullptr, "retained facts are released once");
        ledger::release_ledger_entry(state->ledger, reinterpret_cast<std::uintptr_t>(facts_.get()));
        facts_.reset();
    }

private:
    ledger::Guarded<State>* owner_;
    std::shared_ptr<const Facts> facts_;
};

}  // namespace rz::core::snapshot_budget
