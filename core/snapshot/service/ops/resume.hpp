// The operation "resume": finds the continuation a cursor token names, checks that the
// resuming context is the one it was made for, takes it out of its table, charges it and
// hands it back to the operation that made it; that operation's result is the reply.
//
// Every continuation kind gives the same pair: `<kind>_binding_differs` (none when its
// table does not hold the token) and `resume_<kind>` (none when the token is absent; an
// error of its own when the claimant differs, the entry then staying where it is).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/codec/record.hpp"
#include "core/status/error.hpp"
#include "core/status/liveness.hpp"
#include "core/snapshot/budget/call_context.hpp"
#include "core/snapshot/budget/counters.hpp"
#include "core/snapshot/budget/errors.hpp"
#include "core/snapshot/budget/request_kinds.hpp"
#include "core/snapshot/service/owner/operation_result.hpp"
#include "core/snapshot/budget/request_head.hpp"
#include "core/snapshot/service/owner/owner.hpp"
#include "core/snapshot/service/owner/owner_handle.hpp"
#include "core/value/value.hpp"

namespace rz::core::snapshot_service {

// Whether a continuation recorded with a whole context was made under another
// `registry_generation` or `admission`: a recorded member that is missing or not a text
// differs.
bool binding_differs(const value::Value& recorded_context, std::string_view registry_generation,
                     std::string_view admission);

// The context's `claimant` (absent or not a text: the empty text) against a recorded one.
bool claimant_differs(const snapshot_budget::CallContext& context, std::string_view recorded_claimant);

// A continuation record out of its table for the length of one resume. Its measured bytes
// count in the owner's in-flight total while it is held and go back when it ends
// (consumed, stored again by its continuation, or dropped).
template <class Record>
struct HeldEntry {
    Record record;
    AdmittedBytes bytes;
};

// Under the caller's hold of the state lock, with the record just taken out of its table.
template <class Record>
HeldEntry<Record> hold_resumed_entry(SnapshotOwner& owner, SnapshotState& locked, Record record,
                                     std::uint64_t measured) {
    return HeldEntry<Record>{std::move(record), AdmittedBytes::admit(owner.state, locked, measured)};
}

// A graph or resolution cursor out of its table for one resume: none when the table does
// not hold the token; `refusal` (stale_cursor) when the context's claimant is another, the
// entry then staying where it is. The work is held at the bytes it was stored with.
template <class Work>
status::Result<std::optional<HeldEntry<std::shared_ptr<Work>>>> hold_stored_continuation(
    SnapshotOwner& owner,
    ledger::LedgeredTable<std::string, StoredContinuation<Work>, StoredContinuationMeasure> SnapshotState::*table,
    std::string_view token, const snapshot_budget::CallContext& context, std::string_view refusal) {
    StateLock state = lock_snapshot_state(owner);
    const StoredContinuation<Work>* stored = ((*state).*table).find(token);
    if (stored == nullptr) return std::optional<HeldEntry<std::shared_ptr<Work>>>();
    if (claimant_differs(context, stored->claimant))
        return snapshot_budget::claimant_refused_error(std::string(refusal));
    StoredContinuation<Work> taken = std::move(*((*state).*table).take(token));
    return std::optional<HeldEntry<std::shared_ptr<Work>>>(
        hold_resumed_entry(owner, *state, std::move(taken.work), taken.accounted_bytes));
}

// The load reservation's pair. Its binding is the whole recorded context. It is resumed
// from the copy made after the maintenance pass, only when no other table holds the
// token: the claimant (a required text) must match ("cursor claimant differs"), the
// context's authority must cover the source, and the context is stored with the
// reservation before the next preparation step.
std::optional<bool> reservation_binding_differs(SnapshotState& state, std::string_view token,
                                                std::string_view registry_generation, std::string_view admission);
OperationOutcome resume_reservation(SnapshotOwner& owner, std::string_view token, const ReservationEntry& copied,
                                    const snapshot_budget::CallContext& context, const status::CancellationToken& cancel,
                                    snapshot_budget::OwnerCounters& usage);

// A "resume" request, read once: its `id` and its `cursor` ("missing string cursor" when
// it is no text), owned, since the service also follows continuations itself.
struct ResumeMembers : codec::TreeRecord<status::Error> {
    std::string id;
    std::string cursor;
};
inline constexpr auto kResumeRequest = codec::record<ResumeMembers>(
    "Resume", snapshot_budget::kRequestFamily,
    codec::field("id", &ResumeMembers::id, snapshot_budget::request_owned_text_or_empty),
    codec::field("cursor", &ResumeMembers::cursor, snapshot_budget::request_owned_text));

struct ResumeRequest : codec::FromTree<kResumeRequest> {
    using FromTree::FromTree;
    // A continuation the service follows itself, under the id it is known by.
    ResumeRequest(std::string_view id, std::string cursor)
        : FromTree(ResumeMembers{{}, std::string(id), std::move(cursor)}) {}
};

// The body of "resume". Its own errors: "missing string cursor" / "missing string
// registry_generation" / "missing string admission" (invalid_request), "cursor registry
// or admission differs" (stale_cursor, before the cancellation check), "request
// cancelled" and "cursor expired or belongs to another owner" (stale_cursor).
OperationOutcome resume_continuation(SnapshotOwner& owner, const ResumeRequest& request,
                                     const snapshot_budget::CallContext& context,
                                     const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage);

// The handler the dispatcher runs for this file's operation.
OperationOutcome run_resume(SnapshotOwner& owner, const ResumeRequest& request, const snapshot_budget::CallContext& context,
                            const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage);

}  // namespace rz::core::snapshot_service
