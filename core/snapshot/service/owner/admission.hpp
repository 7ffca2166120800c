// Byte admission against the owner's retained cap. The check (`admit_storage_bytes`)
// records nothing; each charging operation adds what was admitted to its own total within
// the same hold of the state lock, so no other thread is admitted against a total that
// does not yet include it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "core/status/error.hpp"
#include "core/snapshot/ledger/sources.hpp"
#include "core/snapshot/budget/call_context.hpp"
#include "core/snapshot/service/owner/owner.hpp"
#include "core/snapshot/service/owner/owner_handle.hpp"
#include "core/support/result.hpp"
#include "core/value/value.hpp"

namespace rz::core::snapshot_service {

// Whether the context may use the capacity kept for foreground hooks: its `admission` is
// "hook" and its `work_class` is not the text "background". "missing string admission"
// when `admission` is absent or not a text.
status::Result<bool> read_admission(const snapshot_budget::CallContext& context);

// The retained cap that applies: the whole cap for a foreground hook, else the cap less
// the hook reserve (0 below it).
std::uint64_t admission_limit(const OwnerSettings& settings, bool foreground_hook);

// Under the caller's hold of the state lock: whether n more bytes fit the cap that applies
// to the context, after one eviction sweep when they do not at first. "accounted storage
// admission exhausted" (retained_limit) when they still do not.
status::Result<support::Unit> admit_storage_bytes(SnapshotOwner& owner, SnapshotState& state,
                                                                 const snapshot_budget::CallContext& context, std::uint64_t n);

// Under the caller's hold of the state lock: the part of `need` the guard holds leaves it
// (and the in-flight total) for the retained tables; only the rest is admitted, first.
status::Result<support::Unit> pay_from_guard(SnapshotOwner& owner, SnapshotState& state,
                                                            AdmittedBytes& reservation,
                                                            const snapshot_budget::CallContext& context,
                                                            std::uint64_t need);

// Locks, runs the housekeeping pass, admits n bytes and adds them to the in-flight total;
// the guard returned gives them back when it ends.
status::Result<AdmittedBytes> admit_accounted_bytes(SnapshotOwner& owner,
                                                                   const snapshot_budget::CallContext& context,
                                                                   std::uint64_t n);

// Grows a guard of this owner by n admitted bytes: "projection reservation belongs to
// another owner" (invalid_request) for a guard of another owner, checked before locking.
status::Result<support::Unit> charge_reservation_bytes(SnapshotOwner& owner, AdmittedBytes& reservation,
                                                                      const snapshot_budget::CallContext& context,
                                                                      std::uint64_t n);

// The owner's side of a projection arena's growth (called with the arena's lock held):
// locks the state, runs the housekeeping pass, admits `need` bytes under the arena's
// context and grants the room under the cap, at most `wanted` (at least `need`, which
// admission has checked), into the in-flight bytes `held` holds for the arena (taken on
// the first growth). Returns the grant.
status::Result<std::uint64_t> grant_projection_arena_bytes(SnapshotOwner& owner,
                                                                          std::optional<AdmittedBytes>& held,
                                                                          const value::Value& context,
                                                                          std::uint64_t need, std::uint64_t wanted);

// Locks and admits n bytes for a preparation (a load's charge): adds them to its staged
// bytes and, while the pending-load table counts the load, to the pending-load bytes, in
// the same hold of the lock. No housekeeping pass.
status::Result<support::Unit> charge_scope_bytes(SnapshotOwner& owner,
                                                                ledger::PendingLoadAccounting& preparation,
                                                                const snapshot_budget::CallContext& context, std::uint64_t n);

// Under the caller's hold of the state lock: keeps facts nobody cached in the retained
// ledger for this owner. The part of their bytes the request's admission (when it holds
// one) already holds moves out of it; only the rest and the ledger's growth are admitted.
// Facts already retained cost only the growth. "projection reservation belongs to another
// owner" (invalid_request) for an admission of another owner. The facts are dropped on
// error.
status::Result<RetainedFacts> retain_owner_entry_bytes(
    SnapshotOwner& owner, SnapshotState& state, AdmittedBytes* reservation,
    const snapshot_budget::CallContext& context, std::shared_ptr<const snapshot_records::PreparedFacts> facts);

// Under the caller's hold of the state lock, without admission: one more holder of facts
// the prepared-facts cache holds.
RetainedFacts retain_facts_entry(SnapshotOwner& owner, SnapshotState& state,
                                 std::shared_ptr<const snapshot_records::PreparedFacts> facts);

// How many leases the context's work may hold: `max_leases`, less the hook reserve unless
// the context is a foreground hook.
status::Result<std::uint64_t> lease_cap_for_context(const SnapshotOwner& owner,
                                                                   const snapshot_budget::CallContext& context);

// Admits a new reservation's accounted bytes (its value estimate, the pledge of its own
// record, claimant and id, and the table's insertion cost), then inserts it under `id` and
// pledges. A refused admission inserts nothing.
status::Result<support::Unit> insert_admitted_reservation(SnapshotOwner& owner, SnapshotState& state,
                                                                        const snapshot_budget::CallContext& context,
                                                                        const std::string& id, ReservationEntry entry);

}  // namespace rz::core::snapshot_service
