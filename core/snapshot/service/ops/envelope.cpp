// The envelope's steps: admission, allowance, registry scope, dispatch, page bounds,
// exposure and counters, and any failure turned into its failure reply.
#include "core/snapshot/service/ops/envelope.hpp"

#include <algorithm>
#include <utility>

#include "core/snapshot/budget/errors.hpp"
#include "core/codec/record.hpp"
#include "core/snapshot/budget/limits.hpp"
#include "core/snapshot/budget/request_kinds.hpp"
#include "core/snapshot/service/owner/admission.hpp"
#include "core/snapshot/service/owner/context.hpp"
#include "core/snapshot/service/owner/continuations.hpp"
#include "core/snapshot/service/owner/load_records.hpp"
#include "core/snapshot/service/owner/owner.hpp"
#include "core/snapshot/service/ops/dispatch.hpp"
#include "core/snapshot/service/ops/exposure.hpp"
#include "core/snapshot/records/handout.hpp"
#include "core/snapshot/records/reply_data.hpp"
#include "core/support/accounting.hpp"
#include "core/support/json_writer.hpp"
#include "core/toolcall/registry.hpp"
#include "core/value/value_writer.hpp"

namespace rz::core::snapshot_service {

using status::Error;
using status::ErrorKind;
using status::Result;
using value::Value;

namespace {

constexpr int kReplyBoundPasses = 3;

Error page_bound_error() { return Error::output_limit("encoded reply exceeds page bound"); }

}  // namespace

ReplyEnvelope result_envelope(const Value& id, Value data, const OperationResult& result,
                              const snapshot_budget::OwnerCounters& usage) {
    const bool complete = !result.reason.has_value();
    return ReplyEnvelope{{}, id, complete ? "ok" : "incomplete", complete, std::move(data), result.cursor,
                         result.reason, usage};
}

ReplyEnvelope failure_envelope(const Value& id, const Error& error, const snapshot_budget::OwnerCounters& usage) {
    return ReplyEnvelope{{}, id, std::string(status::error_kind_word(error.kind)), false, Value::null(),
                         std::nullopt, error.message, usage};
}

namespace {

// The compact JSON length of the usage as a reply writes it.
std::uint64_t usage_length(const snapshot_budget::OwnerCounters& usage) {
    return check_encoded_reply_bound(snapshot_budget::kOwnerCountersRecord, usage, support::kU64Max).value();
}

// What the request holds from the state before its operation runs: its admitted bytes
// (none for an operation that is not admitted), its data bound, and the tool registry it
// runs under (or why there is none) when its operation is registry-scoped.
struct Admitted {
    std::optional<AdmittedBytes> held;
    std::uint64_t data_bound = kReplyDataBound;
    std::optional<Result<toolcall::ToolRegistryHandle>> registry;
    AdmissionReads reads;
};

// The data allowance of a request within the caller's hold of the state lock (a cursor's
// recorded allowance is looked up only when the request asks for none itself).
std::uint64_t data_bound_of(SnapshotOwner& owner, const SnapshotState* state,
                            const snapshot_budget::RequestHead& request) {
    std::uint64_t allowance = owner.settings.max_projection_bytes;
    if (const std::optional<std::uint64_t> asked = request.asked_output_bytes())
        return std::min({allowance, *asked, kReplyDataBound});
    if (const std::optional<std::string_view> cursor = request.cursor_if_present()) {
        if (const std::optional<std::uint64_t> recorded = continuation_output_allowance(*state, *cursor))
            allowance = std::min(allowance, *recorded);
    }
    return std::min(allowance, kReplyDataBound);
}

// The steps before dispatch, in one hold of the state lock: the housekeeping pass and the
// admission of the request's bytes, its data allowance and its registry, and what the
// handler reads of the state when nothing it checks first refuses the request (a describe's
// lease). A refused admission is counted as the request's one failure in the same hold.
Result<Admitted> admit_request(SnapshotOwner& owner, const snapshot_budget::RequestHead& request,
                               const snapshot_budget::CallContext& context, const status::CancellationToken& cancel,
                               const OperationDescriptor* found, bool made, snapshot_budget::OwnerCounters& usage) {
    const OperationDescriptor& operation = found ? *found : kUnknownOperation;
    Admitted admitted;
    // The checks before a describe's lease read take no lock: they run first, and the
    // dispatcher runs them again in its order, so a refusal is reported where it was.
    if (!made && found != nullptr && found->id == OperationId::describe &&
        check_before_handler(request, context, cancel, found).ok()) {
        admitted.reads.describe.emplace(request.document());
        if (!describe_reads_lease(*admitted.reads.describe, context)) admitted.reads.describe.reset();
    }
    const bool reads_state = operation.admitted || operation.registry_scoped ||
                             (!request.asked_output_bytes() && request.cursor_if_present());
    if (!reads_state) {
        admitted.data_bound = data_bound_of(owner, nullptr, request);
        return admitted;
    }
    StateLock state = lock_snapshot_state(owner);
    if (operation.admitted) {
        sweep_ledger_now(*state);
        if (auto fits = admit_storage_bytes(owner, *state, context, kRequestAdmissionBytes); !fits) {
            usage.requests_failed = 1;
            state->counters.add(usage);
            return std::move(fits).error();
        }
        admitted.held.emplace(AdmittedBytes::admit(owner.state, *state, kRequestAdmissionBytes));
    }
    admitted.data_bound = data_bound_of(owner, &*state, request);
    if (operation.registry_scoped) admitted.registry.emplace(find_registry_generation(*state, context));
    if (admitted.reads.describe && admitted.registry && admitted.registry->ok())
        admitted.reads.described.emplace(read_described_lease(owner, *state, *admitted.reads.describe, context));
    return admitted;
}

// The dispatcher, or the handler of a request made of its members after the dispatcher's
// checks, under the request's registry.
OperationOutcome dispatch_in_registry_scope(SnapshotOwner& owner, const snapshot_budget::RequestHead& request,
                                            const MadeRequestHandler* made,
                                            const snapshot_budget::CallContext& context,
                                            const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage,
                                            const OperationDescriptor* found, Admitted& admitted) {
    AdmittedBytes* guard = admitted.held ? &*admitted.held : nullptr;
    const auto dispatch = [&]() -> OperationOutcome {
        if (made == nullptr)
            return dispatch_snapshot_operation(owner, request, context, cancel, usage, found, guard, &admitted.reads);
        RZ_TRY(check_before_handler(request, context, cancel, found));
        return made->run(owner, context, cancel, usage, guard);
    };
    if (!admitted.registry) return dispatch();
    toolcall::ToolRegistryHandle registry = RZ_TRY(std::move(*admitted.registry));
    const toolcall::ScopedToolRegistry scope(std::move(registry));
    return dispatch();
}

// A "loading" answer spends its length from the reservation's remaining output allowance
// and shows what is left.
std::optional<Error> spend_reservation_allowance(SnapshotOwner& owner, OperationResult& result,
                                                 std::uint64_t length) {
    LoadingData* loading = result.data.get_mut<LoadingData>();
    if (loading == nullptr || !result.cursor) return std::nullopt;
    StateLock state = lock_snapshot_state(owner);
    auto entry = state->reservations.find_for_update(*result.cursor);
    if (!entry) return std::nullopt;
    if (entry->limits.max_output_bytes < length)
        return Error::output_limit("reservation output budget exhausted");
    entry->limits.max_output_bytes -= length;
    loading->reservation.remaining_work.max_output_bytes = entry->limits.max_output_bytes;
    entry.end();
    return std::nullopt;
}

// What exposure reads of a failure reply: its id and status word, and nothing handed out.
ReplyFacts failure_facts(const Value& id, const Error& error) {
    return served_reply_facts(id, status::error_kind_word(error.kind), std::nullopt, snapshot_records::ReplyHandout{});
}

// The records of a failed answer, for a caller that takes them.
void keep_failure(ServedReply* served, const Error& error) {
    if (served == nullptr) return;
    served->status = status::error_kind_word(error.kind);
    served->data = ReplyData();
    served->cursor.reset();
    served->reason = error.message;
}

ReplyEnvelope failed_reply(SnapshotOwner& owner, const snapshot_budget::RequestHead& request,
                           const snapshot_budget::CallContext& context, const Value& id, const Error& error,
                           snapshot_budget::OwnerCounters& usage, bool took_nothing) {
    if (!took_nothing && (error.kind == ErrorKind::output_limit || error.kind == ErrorKind::deadline ||
                          error.kind == ErrorKind::cancelled))
        drop_request_cursor(owner, request, context);
    if (error.kind == ErrorKind::cancelled) usage.requests_cancelled = support::saturating_add(usage.requests_cancelled, 1);
    else usage.requests_failed = support::saturating_add(usage.requests_failed, 1);
    return failure_envelope(id, error, usage);
}

// Steps after admission: dispatch, bounds, exposure, counters and the request's bytes given
// back.
Value serve_admitted(SnapshotOwner& owner, const snapshot_budget::RequestHead& request, const MadeRequestHandler* made,
                     const snapshot_budget::CallContext& context,
                     const status::CancellationToken& cancel, const Value& id,
                     const OperationDescriptor* found, Admitted& admitted, snapshot_budget::OwnerCounters& usage,
                     ServedReply* served) {
    const OperationDescriptor& operation = found ? *found : kUnknownOperation;
    const std::uint64_t data_bound = admitted.data_bound;
    // A request cancelled before it is dispatched fails before it takes anything (resume
    // checks the flag before its first lookup): the continuation it names stays resumable.
    const bool took_nothing = !status::check_request_live_at(cancel, status::kNoDeadline, 0).ok();
    OperationOutcome outcome = dispatch_in_registry_scope(owner, request, made, context, cancel, usage, found, admitted);
    const bool expose_leases = operation.exposes_leases;

    std::optional<Error> failure;
    ReplyEnvelope reply;
    // What exposure files under the reply, read from the records it is written from.
    ReplyFacts facts;
    if (outcome.ok()) {
        OperationResult& result = outcome.value();
        {
            snapshot_records::ReplyHandout handout;
            result.data.handout(handout);
            facts = served_reply_facts(id, result.reason ? "incomplete" : "ok", result.cursor, handout);
        }
        // A loading answer keeps its record, which the allowance it spends is shown in; so
        // does an answer whose caller takes its records.
        const bool loading = result.data.get<LoadingData>() != nullptr;
        Value data = loading || served != nullptr ? result.data.encode() : std::move(result.data).take_encoded();
        Result<std::uint64_t> measured = check_encoded_reply_bound(data, data_bound);
        if (!measured.ok()) {
            // What the caller would have received is taken back.
            failure = page_bound_error();
            if (auto exposed = expose_reply_leases(owner, facts, context, expose_leases); exposed.ok()) {
                if (auto discarded = discard_reply(owner, facts, context); !discarded.ok())
                    failure = std::move(discarded).error();
            }
        } else {
            failure = spend_reservation_allowance(owner, result, measured.value());
            // What the allowance left is shown in the record, so its tree is written again.
            if (!failure && loading) data = result.data.encode();
        }
        if (!failure) {
            reply = result_envelope(id, std::move(data), result, usage);
            if (served != nullptr) {
                served->status = result.reason ? "incomplete" : "ok";
                served->data = std::move(result.data);
                served->cursor = std::move(result.cursor);
                served->reason = std::move(result.reason);
            }
        }
    } else {
        failure = std::move(outcome).error();
    }
    if (failure) {
        reply = failed_reply(owner, request, context, id, *failure, usage, took_nothing);
        facts = failure_facts(id, *failure);
        keep_failure(served, *failure);
    }

    // The whole reply's bound; three passes so that `output_bytes` settles on the length
    // of a reply that contains it. The reply is measured once: a pass changes only its
    // usage, whose own length moves the reply's.
    Result<std::uint64_t> length = check_encoded_reply_bound(kReplyEnvelope, reply, kReplyBound);
    for (int pass = 0; pass < kReplyBoundPasses; ++pass) {
        if (length.ok()) {
            usage.output_bytes = length.value();
        } else {
            if (!took_nothing) drop_request_cursor(owner, request, context);
            usage.requests_failed = support::saturating_add(usage.requests_failed, 1);
            reply = failure_envelope(id, page_bound_error(), usage);
            facts = failure_facts(id, page_bound_error());
            keep_failure(served, page_bound_error());
            length = check_encoded_reply_bound(kReplyEnvelope, reply, kReplyBound);
        }
        if (length.ok()) {
            const std::uint64_t moved = length.value() - usage_length(reply.usage) + usage_length(usage);
            if (moved <= kReplyBound) length = moved;
            else length = page_bound_error();
        }
        reply.usage = usage;
    }

    // Exposure, the counters and the request's bytes given back, in one hold of the state
    // lock; a refused exposure gives the lock up to release what the reply named.
    std::optional<ReplyExposure> exposure = read_reply_exposure(owner, facts, context);
    std::optional<std::string> exposed_cursor = exposure ? exposure->cursor : std::nullopt;
    std::optional<Error> refused;
    {
        StateLock state = lock_snapshot_state(owner);
        if (exposure) refused = file_reply_exposure(owner, *state, context, std::move(*exposure), expose_leases);
        if (!refused) {
            state->counters.add(usage);
            if (admitted.held) admitted.held->release(*state);
        }
    }
    if (refused) {
        Error error = refuse_reply_exposure(owner, exposed_cursor, context, std::move(*refused)).error();
        usage.requests_failed = support::saturating_add(usage.requests_failed, 1);
        reply = failure_envelope(id, error, usage);
        keep_failure(served, error);
        StateLock state = lock_snapshot_state(owner);
        state->counters.add(usage);
        if (admitted.held) admitted.held->release(*state);
    }
    if (served != nullptr) served->usage = usage;
    return codec::record_value(kReplyEnvelope, std::move(reply));
}

Value serve_request(SnapshotOwner& owner, const snapshot_budget::RequestHead& request, const MadeRequestHandler* made,
                    const snapshot_budget::CallContext& context, const status::CancellationToken& cancel,
                    ServedReply* served) {
    const Value id = request.id() ? *request.id() : Value::string("invalid");
    // The dispatcher answers for the operation's name after the checks that come before
    // it; an unknown name is carried there as an ordinary admitted request.
    const std::optional<std::string_view> name = request.operation_if_present();
    const OperationDescriptor* found = name ? find_operation(*name) : nullptr;
    snapshot_budget::OwnerCounters usage;
    Result<Admitted> admitted = admit_request(owner, request, context, cancel, found, made != nullptr, usage);
    if (!admitted.ok()) {
        keep_failure(served, admitted.error());
        if (served != nullptr) served->usage = usage;
        return codec::record_value(kReplyEnvelope, failure_envelope(id, admitted.error(), usage));
    }
    return serve_admitted(owner, request, made, context, cancel, id, found, admitted.value(), usage, served);
}

}  // namespace

void drop_request_cursor(SnapshotOwner& owner, const snapshot_budget::RequestHead& request, const snapshot_budget::CallContext& context) {
    const std::optional<std::string_view> cursor = request.cursor_if_present();
    const std::optional<std::string_view> claimant = context.claimant_if_present();
    if (!cursor || !claimant) return;
    StateLock state = lock_snapshot_state(owner);
    for (const ContinuationDescriptor& kind : state->continuations.kinds) {
        if (!kind.dropped_by_failed_request || kind.claimant_differs(*state, *cursor, *claimant)) continue;
        // The release steps of the kinds a failed request drops cannot refuse.
        (void)kind.release(*state, *cursor, *claimant);
    }
    sweep_ledger_now(*state);
}

Value serve_snapshot_request(SnapshotOwner& owner, const snapshot_budget::RequestHead& request,
                             const snapshot_budget::CallContext& context, const status::CancellationToken& cancel) {
    return serve_request(owner, request, nullptr, context, cancel, nullptr);
}

ServedReply serve_made_request(SnapshotOwner& owner, const snapshot_budget::RequestHead& head,
                               const MadeRequestHandler& handler, const snapshot_budget::CallContext& context,
                               const status::CancellationToken& cancel) {
    ServedReply served;
    served.envelope = serve_request(owner, head, &handler, context, cancel, &served);
    return served;
}

}  // namespace rz::core::snapshot_service
