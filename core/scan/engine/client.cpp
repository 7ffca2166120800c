// Requests of a scan to its snapshot owner under the command line's caller context, the
// owner's reported work charged to the scan's budget, and the replies given back.
#include "core/scan/engine/client.hpp"

#include <unistd.h>

#include <atomic>
#include <memory>
#include <utility>

#include "core/codec/record.hpp"
#include "core/snapshot/budget/request_kinds.hpp"
#include "core/snapshot/ledger/arena.hpp"
#include "core/snapshot/service/owner/admission.hpp"
#include "core/snapshot/service/ops/discover.hpp"
#include "core/snapshot/service/ops/envelope.hpp"
#include "core/snapshot/service/ops/made_requests.hpp"
#include "core/snapshot/service/owner/operations.hpp"
#include "core/snapshot/service/owner/owner.hpp"
#include "core/snapshot/budget/errors.hpp"
#include "core/snapshot/budget/limits.hpp"
#include "core/support/accounting.hpp"

namespace rz::core::scan {

using support::saturating_add;

namespace {

using value::Value;

// Shared by every scan of the process: each context takes the next number, so two scans started at
// the same moment on different threads still get different claimants.
std::atomic<std::uint64_t> g_scan_claimants{0};

// The owner's reported work, added to the budget's counters in a fixed order.
Result<Unit> charge_usage(ScanBudget& budget, const snapshot_budget::OwnerCounters& usage) {
    // Pairs a counter the owner reports with the budget counter it feeds, as member pointers, so
    // one loop can add them all.
    struct Charge {
        std::uint64_t snapshot_budget::OwnerCounters::*reported;
        std::uint64_t ScanCounts::*counter;
    };
    static constexpr Charge kCharges[] = {
        {&snapshot_budget::OwnerCounters::source_bytes_read, &ScanCounts::source_bytes},
        {&snapshot_budget::OwnerCounters::events_parsed, &ScanCounts::parsed_events},
        {&snapshot_budget::OwnerCounters::source_opens, &ScanCounts::source_opens},
        {&snapshot_budget::OwnerCounters::cache_hits, &ScanCounts::cache_hits},
        {&snapshot_budget::OwnerCounters::discovery_entries_examined, &ScanCounts::discovery_entries},
    };
    // All the counters are added before any limit is tested, so the budget shows the full reported
    // work even when a stop is returned. The sums saturate: an overflow would otherwise wrap to a
    // small number and slip under the limits.
    for (const Charge& c : kCharges)
        budget.counts.*c.counter = saturating_add(budget.counts.*c.counter, usage.*c.reported);
    const ScanCounts& k = budget.counts;
    const status::Limits& l = budget.limits;
    // The limits are inclusive: a count equal to its limit passes and one more stops. The first
    // limit broken, in this order, names the stop reason.
    if (k.source_bytes > l.max_source_read_bytes) return scan_stop_error(budget, ScanStopReason::source_read_bytes);
    // Source bytes and projection bytes share one limit. With 60 source bytes, 50 projection bytes
    // and a limit of 100, the sum of 110 stops the scan although neither part does alone.
    if (saturating_add(k.source_bytes, k.projection_bytes) > l.max_read_bytes)
        return scan_stop_error(budget, ScanStopReason::read_bytes);
    // Events reserved for preparation count here beside those parsed and examined, so a
    // reservation takes room from the same limit before it is used.
    if (saturating_add(saturating_add(k.parsed_events, k.preparation_reserved_events), k.examined_events) >
        l.max_events)
        return scan_stop_error(budget, ScanStopReason::events);
    if (k.discovery_entries > l.max_discovery_entries)
        return scan_stop_error(budget, ScanStopReason::discovery_entries);
    return Unit{};
}

}  // namespace

namespace {

// The command line's context as its records: the effective user's authority, and the
// claimant and registry its scan runs under, admitted in the background.
struct ScanAuthority {
    codec::Fixed kind;
    std::string effective_uid;
};
// Ties each member to its key in the written document. The kind is fixed to "user" by the table,
// which is why only the uid is filled in by the code below.
inline constexpr auto kScanAuthority = codec::record<ScanAuthority>(
    "UserAuthority", snapshot_budget::kRequestFamily, codec::field("kind", &ScanAuthority::kind, codec::fixed("user")),
    codec::field("effective_uid", &ScanAuthority::effective_uid, codec::text));
struct ScanCallContext {
    std::string claimant;
    codec::Fixed admission;
    ScanAuthority authority;
    std::string registry_generation;
};
// The authority is written through its own table as a nested record, and the admission is fixed to
// "background" here, so a context differs between scans only in claimant, uid and registry.
inline constexpr auto kScanCallContext = codec::record<ScanCallContext>(
    "CallContext", snapshot_budget::kRequestFamily, codec::field("claimant", &ScanCallContext::claimant, codec::text),
    codec::field("admission", &ScanCallContext::admission, codec::fixed("background")),
    codec::field("authority", &ScanCallContext::authority, codec::nested(kScanAuthority)),
    codec::field("registry_generation", &ScanCallContext::registry_generation, codec::text));

}  // namespace

Value make_cli_scan_context(const snapshot_service::SnapshotOwner& owner) {
    // The value before the addition is used, so numbering starts at 0: the first scan of process
    // 812 is "cli-scan-812-0", the next "cli-scan-812-1". The pid keeps processes apart.
    const std::uint64_t n = g_scan_claimants.fetch_add(1);
    ScanCallContext context;
    context.claimant = "cli-scan-" + std::to_string(::getpid()) + "-" + std::to_string(n);
    context.authority.effective_uid = std::to_string(::geteuid());
    context.registry_generation = owner.default_registry_generation;
    return codec::record_value(kScanCallContext, std::move(context));
}

OwnerArenaGrant::OwnerArenaGrant(OwnerHandle owner, Value context)
    : owner_(std::move(owner)), context_(std::move(context)) {}

Result<std::uint64_t> OwnerArenaGrant::grow(std::uint64_t need, std::uint64_t wanted) {
    // Held across the whole grant, so that growth and keep never change the held bytes at the same
    // time.
    std::lock_guard lock(mutex_);
    auto grant = snapshot_service::grant_projection_arena_bytes(*owner_, held_, context_, need, wanted);
    // Refreshed whether or not the grant succeeded, since held() reads this copy without taking
    // the mutex. An empty holding reads as 0.
    held_bytes_.store(held_ ? held_->bytes() : 0, std::memory_order_relaxed);
    return grant;
}

std::uint64_t OwnerArenaGrant::keep(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    // Keeping as much as is held, or more, changes nothing: this call only shrinks a holding.
    if (!held_ || held_->bytes() <= bytes) return 0;
    // With 100 bytes held and 30 to keep, 70 are given back; the owner sees this as a release of
    // 100 and an admission of 30.
    const std::uint64_t given = held_->bytes() - bytes;
    {
        // The mutex is already held when the state lock is taken; other code needing both must
        // take them in that order. One hold spans the release and the new admission, so no other
        // caller can claim the kept bytes in between.
        snapshot_service::StateLock state = snapshot_service::lock_snapshot_state(*owner_);
        held_->release(*state);
        held_.reset();
        // Keeping 0 bytes leaves the holding empty rather than admitting an empty amount.
        if (bytes != 0) held_.emplace(snapshot_service::AdmittedBytes::admit(owner_->state, *state, bytes));
    }
    held_bytes_.store(bytes, std::memory_order_relaxed);
    return given;
}

ledger::ArenaGrowth owner_arena_growth(const OwnerHandle& owner, Value context) {
    // Shared because the grant has a mutex and cannot be copied: copies of the returned growth
    // draw on the same held bytes, which last until the final copy is gone.
    auto grant = std::make_shared<OwnerArenaGrant>(owner, std::move(context));
    return [grant](std::uint64_t need, std::uint64_t wanted) { return grant->grow(need, wanted); };
}

bool owner_room_holds(const OwnerHandle& owner, const Value& context, std::uint64_t wanted) {
    // Read before the state lock is taken, so an unreadable context costs no wait for it.
    const auto hook = snapshot_service::read_admission(context);
    if (!hook.ok()) return true;
    // The lock makes the total a consistent reading, but nothing is reserved. Once it is released
    // another caller may use the room, so the answer is a forecast and not a promise.
    const snapshot_service::StateLock state = snapshot_service::lock_snapshot_state(*owner);
    const std::uint64_t total = snapshot_service::owner_gauges(*state).retained_total_accounted_bytes;
    // A grant may be smaller than what was wanted, so only one that covers the full amount counts
    // as room.
    return ledger::projection_arena_grant(owner->settings.max_retained_bytes,
                                          owner->settings.reserved_hook_accounted_bytes, *hook, total,
                                          wanted) >= wanted;
}

ScanBudget make_cli_scan_claimant(const OwnerHandle& owner, const status::Limits& limits,
                                  std::uint64_t deadline_unix_ms, CancellationToken cancel) {
    // Made once and used for both the arena and the budget. A second call would take another
    // number, and the arena's bytes would be charged to a different claimant than the requests.
    Value context = make_cli_scan_context(*owner);
    // The context is copied here, since the budget takes the original by move further down.
    auto arena = std::make_shared<ProjectionArena>(owner_arena_growth(owner, context));
    ScanBudget budget(limits, deadline_unix_ms, std::move(cancel), std::move(arena));
    budget.owner = owner;
    budget.context = std::move(context);
    budget.max_scan_validate_bytes = owner->settings.max_scan_validate_bytes;
    return budget;
}

// The budget is kept by reference and must outlive the client, while its context is copied. The
// budget's context therefore has to be set before the client is made.
ScanClient::ScanClient(OwnerHandle owner_, ScanBudget& budget_)
    : budget(budget_), owner(std::move(owner_)), context(budget_.context) {}

// The reply is given back on a way out that left it held; a failure there (a poisoned state
// lock among them) is dropped, since a destructor raises nothing, and what stays held
// expires with its lease.
ScanClient::~ScanClient() {
    // Only a reply with a cursor is recorded as pending, so after a conversation that ran to its
    // end there is nothing to give back.
    if (!pending_response || !owner) return;
    try {
        (void)snapshot_service::discard_snapshot_response(*owner, *pending_response, context);
    } catch (...) {
    }
}

snapshot_budget::Limits scan_request_limits(const ScanClient& client) {
    RemainingBudget left = remaining_scan_budget(client.budget);
    left.remaining.max_output_bytes = support::kU64Max;
    // An absolute time, not an amount that is used up, so it is passed on as it stands.
    left.remaining.deadline_unix_ms = client.budget.deadline_unix_ms;
    return left.remaining;
}

namespace {

// One exchange: `serve` serves the request under the id it is handed.
template <class Serve>
Result<snapshot_service::ServedReply> exchange(ScanClient& client, const Serve& serve) {
    // Tested before the counter moves, so a scan that is already stopped uses no id and sends
    // nothing.
    RZ_TRY(client.budget.check_live());
    client.request_counter += 1;
    snapshot_service::ServedReply reply = serve("scan-" + std::to_string(client.request_counter));
    // The work is charged before the reply is handed on, so no caller sees data the budget did not
    // cover. If giving the reply back fails as well, that error is returned in place of the stop.
    if (auto charged = charge_usage(client.budget, reply.usage); !charged.ok()) {
        auto discarded = snapshot_service::discard_snapshot_response(*client.owner, reply.envelope, client.context);
        if (!discarded.ok()) return std::move(discarded).error();
        return std::move(charged).error();
    }
    // Only the latest reply is remembered: one with a cursor replaces the envelope before it, and
    // one without a cursor clears it.
    if (reply.cursor) client.pending_response = reply.envelope;
    else client.pending_response.reset();
    return reply;
}

}  // namespace

Result<snapshot_service::ServedReply> exchange_scan_request(ScanClient& client, snapshot_service::AcquireRequest request) {
    // The request was taken by value so the id can be written into it; the discover form below is
    // const and passes its id as a separate argument.
    return exchange(client, [&](std::string id) {
        request.id = std::move(id);
        return snapshot_service::serve(*client.owner, request, client.context, client.budget.cancel);
    });
}

Result<snapshot_service::ServedReply> exchange_scan_request(ScanClient& client,
                                                            const snapshot_service::DiscoverRequest& request) {
    return exchange(client, [&](const std::string& id) {
        return snapshot_service::serve(*client.owner, id, request, client.context, client.budget.cancel);
    });
}

Result<snapshot_service::ServedReply> exchange_scan_request(ScanClient& client, snapshot_service::ResumeRequest request,
                                                            std::optional<std::uint64_t> asked_output_bytes) {
    return exchange(client, [&](std::string id) {
        request.id = std::move(id);
        return snapshot_service::serve(*client.owner, request, asked_output_bytes, client.context, client.budget.cancel);
    });
}

namespace {

// Turns the owner's status text into an error kind that callers can test, with the reason as its
// message.
Error scan_response_error(std::string_view status, std::string reason) {
    if (status == "deadline") return Error{std::move(reason), ErrorKind::deadline};
    if (status == "cancelled") return Error{std::move(reason), ErrorKind::cancelled};
    if (status == "incomplete") {
        // A reply carries no code: the service's source read stop is known by its reason.
        if (Error stop = snapshot_budget::source_read_limit_error(); reason == stop.message) return stop;
        return Error{std::move(reason), ErrorKind::incomplete};
    }
    if (status == "output_limit") return Error{std::move(reason), ErrorKind::output_limit};
    if (status == "source_limit") return Error{std::move(reason), ErrorKind::source_limit};
    // An unknown status stays visible in the message: "busy" with reason "queue full" becomes
    // "busy: queue full", of kind incomplete.
    return Error{std::string(status) + ": " + reason, ErrorKind::incomplete};
}

}  // namespace

Error read_scan_response(const snapshot_service::ServedReply& reply) {
    // A reply may lack a reason, or be "ok" without the expected data; the latter gives "ok:
    // missing scan response data".
    return scan_response_error(reply.status, reply.reason.value_or("missing scan response data"));
}

void release_scan_checkpoint(snapshot_service::SnapshotOwner& owner, const snapshot_service::ServedReply& reply,
                             const Value& context) {
    (void)snapshot_service::discard_snapshot_response(owner, reply.envelope, context);
    const auto* page = reply.data.get<snapshot_service::DiscoveredData>();
    // Only a discovery page can name a checkpoint; for other replies, giving the envelope back is
    // all there is to do.
    if (page == nullptr || !page->checkpoint) return;
    const snapshot_service::ReleaseRequest release(snapshot_service::ReleaseMembers{{}, "cursor", std::nullopt, *page->checkpoint});
    // The scan's own token may already be cancelled when cleanup runs, which would stop the
    // release too, so it gets a new one. It also bypasses the exchange above: no id is counted and
    // no work is charged.
    const CancellationToken fresh = std::make_shared<std::atomic<std::uint8_t>>(0);
    (void)snapshot_service::serve(owner, "scan-cleanup", release, context, fresh);
}

// As the client's: a failure to give the reply back is dropped, never raised.
ScanReplyGuard::~ScanReplyGuard() {
    // Disarmed once the reply's continuation is to be used, since giving the reply back would end
    // it.
    if (disarmed_) return;
    try {
        release_scan_checkpoint(*client_.owner, reply_, client_.context);
    } catch (...) {
    }
}

}  // namespace rz::core::scan
