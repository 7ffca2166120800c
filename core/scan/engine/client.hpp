// The scan's side of its conversation with an in-process snapshot owner: the caller
// context its requests run under, the common part of each request built from what is
// left of the budget, the owner's reported work charged to the same budget, failure
// replies turned into errors, and continuations handed back when no longer needed.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/scan/engine/budget.hpp"
#include "core/status/limits.hpp"
#include "core/snapshot/service/ops/envelope.hpp"
#include "core/snapshot/service/ops/made_requests.hpp"
#include "core/snapshot/service/owner/owner_handle.hpp"
#include "core/snapshot/service/owner/state.hpp"
#include "core/value/value.hpp"

namespace rz::core::scan {

using snapshot_service::OwnerHandle;

// The command line's caller context: claimant "cli-scan-{pid}-{n}" (n counts the scans of
// the process), background admission, the effective user, the owner's default registry;
// written by its record's table into the document the owner keeps with what it records
// for the caller.
value::Value make_cli_scan_context(const snapshot_service::SnapshotOwner& owner);

// What an arena whose capacity the owner grants under `context`'s admission holds of the
// owner: each growth's grant joins the bytes held, which go back when this ends (with the
// arena whose growth holds it), or earlier through keep.
class OwnerArenaGrant {
public:
    OwnerArenaGrant(OwnerHandle owner, value::Value context);
    // The owner's side of the arena's growth (grant_projection_arena_bytes).
    Result<std::uint64_t> grow(std::uint64_t need, std::uint64_t wanted);
    // Gives back all but `bytes` of what is held (nothing when it holds no more), in one hold
    // of the owner's state lock; returns what was given back. For an arena that no longer
    // grows: its capacity stays, but the owner counts only what is kept.
    std::uint64_t keep(std::uint64_t bytes);
    std::uint64_t held() const noexcept { return held_bytes_.load(std::memory_order_relaxed); }

private:
    OwnerHandle owner_;
    value::Value context_;
    std::mutex mutex_;
    std::optional<snapshot_service::AdmittedBytes> held_;
    std::atomic<std::uint64_t> held_bytes_{0};
};

// The growth of an arena whose capacity the owner grants under `context`'s admission: the
// bytes granted are held for the arena and go back to the owner when the growth ends, with
// the arena.
ledger::ArenaGrowth owner_arena_growth(const OwnerHandle& owner, value::Value context);

// Whether the owner's room under its cap for `context`'s admission holds `wanted` more bytes
// now, as a growth's grant would reckon it (true when the context's admission cannot be
// read: the growth itself then reports it).
bool owner_room_holds(const OwnerHandle& owner, const value::Value& context, std::uint64_t wanted);

// A fresh budget for one command-line scan of this owner, its context document set and
// the owner's validation bound copied in. Its staging arena charges the owner: capacity is
// admitted under the scan's context and given back when the arena ends.
ScanBudget make_cli_scan_claimant(const OwnerHandle& owner, const status::Limits& limits,
                                  std::uint64_t deadline_unix_ms, CancellationToken cancel);

// One per scan, on the scan's thread. A reply that still holds a continuation when the
// client ends is given back to the owner.
class ScanClient {
public:
    ScanClient(OwnerHandle owner, ScanBudget& budget);
    ~ScanClient();
    ScanClient(const ScanClient&) = delete;
    ScanClient& operator=(const ScanClient&) = delete;

    ScanBudget& budget;
    OwnerHandle owner;
    value::Value context;
    std::uint64_t request_counter = 0;
    std::optional<value::Value> pending_response;
};

// The limits every request carries: the deadline and what is left of the budget (the
// output limit never bounded: the scan charges its output itself).
snapshot_budget::Limits scan_request_limits(const ScanClient& client);

// Serves the request, made of its members, under the scan's next id (after a liveness
// check), charges the reported usage and checks the budget; a reply that breaks a limit is
// given back before the stop error is returned. The reply comes back as its records
// beside the envelope the owner wrote. A resume asks for `asked_output_bytes` (the limits'
// output bound of the request it continues, none without limits).
Result<snapshot_service::ServedReply> exchange_scan_request(ScanClient& client, snapshot_service::AcquireRequest request);
Result<snapshot_service::ServedReply> exchange_scan_request(ScanClient& client,
                                                            const snapshot_service::DiscoverRequest& request);
Result<snapshot_service::ServedReply> exchange_scan_request(ScanClient& client, snapshot_service::ResumeRequest request,
                                                            std::optional<std::uint64_t> asked_output_bytes);

// The error a reply that is not a success stands for, from its records.
Error read_scan_response(const snapshot_service::ServedReply& reply);

// Holds one reply while it is examined; unless disarmed, the reply is given back and its
// checkpoint released when the guard ends.
class ScanReplyGuard {
public:
    ScanReplyGuard(ScanClient& client, snapshot_service::ServedReply reply) : client_(client), reply_(std::move(reply)) {}
    ~ScanReplyGuard();
    ScanReplyGuard(const ScanReplyGuard&) = delete;
    ScanReplyGuard& operator=(const ScanReplyGuard&) = delete;

    // The reply as the owner wrote it, and as its records.
    const value::Value& reply() const noexcept { return reply_.envelope; }
    const snapshot_service::ServedReply& served() const noexcept { return reply_; }
    void disarm() noexcept { disarmed_ = true; }
    // Holds the next reply in place of this one, which the caller has already given back.
    void replace(snapshot_service::ServedReply reply) noexcept { reply_ = std::move(reply); }

private:
    ScanClient& client_;
    snapshot_service::ServedReply reply_;
    bool disarmed_ = false;
};

// Gives a reply back to the owner and releases the checkpoint its discovery page names, if any.
void release_scan_checkpoint(snapshot_service::SnapshotOwner& owner, const snapshot_service::ServedReply& reply,
                             const value::Value& context);

}  // namespace rz::core::scan
