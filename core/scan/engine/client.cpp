// Requests of a scan to its snapshot owner under the command line's caller context, the
// owner's reported work charged to the scan's budget, and the replies given back.
#include "core/scan/engine/client.hpp"

#include <unistd.h>

#include <atomic>
#include <memory>
#include <utility>

#include "core/snapshot/service/owner/admission.hpp"
#include "core/snapshot/service/ops/discover.hpp"
#include "core/snapshot/service/ops/envelope.hpp"
#include "core/snapshot/service/owner/operations.hpp"
#include "core/snapshot/budget/errors.hpp"
#include "core/snapshot/budget/limits.hpp"
#include "core/support/accounting.hpp"

namespace rz::core::scan {

using support::saturating_add;

namespace {

using value::Member;
using value::Value;

std::atomic<std::uint64_t> g_scan_claimants{0};

// The owner's reported work, added to the budget's counters in a fixed order.
Result<Unit> charge_usage(ScanBudget& budget, const snapshot_budget::OwnerCounters& usage) {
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
    for (const Charge& c : kCharges)
        budget.counts.*c.counter = saturating_add(budget.counts.*c.counter, usage.*c.reported);
    const ScanCounts& k = budget.counts;
    const status::Limits& l = budget.limits;
    if (k.source_bytes > l.max_source_read_bytes) return scan_stop_error(budget, ScanStopReason::source_read_bytes);
    if (saturating_add(k.source_bytes, k.projection_bytes) > l.max_read_bytes)
        return scan_stop_error(budget, ScanStopReason::read_bytes);
    if (saturating_add(saturating_add(k.parsed_events, k.preparation_reserved_events), k.examined_events) >
        l.max_events)
        return scan_stop_error(budget, ScanStopReason::events);
    if (k.discovery_entries > l.max_discovery_entries)
        return scan_stop_error(budget, ScanStopReason::discovery_entries);
    return Unit{};
}

}  // namespace

Value make_cli_scan_context(const snapshot_service::SnapshotOwner& owner) {
    const std::uint64_t n = g_scan_claimants.fetch_add(1);
    std::vector<Member> authority;
    authority.emplace_back("kind", Value::string("user"));
    authority.emplace_back("effective_uid", Value::string(std::to_string(::geteuid())));
    std::vector<Member> m;
    m.reserve(4);
    m.emplace_back("claimant", Value::string("cli-scan-" + std::to_string(::getpid()) + "-" + std::to_string(n)));
    m.emplace_back("admission", Value::string("background"));
    m.emplace_back("authority", Value::object(std::move(authority)));
    m.emplace_back("registry_generation", Value::string(owner.default_registry_generation));
    return Value::object(std::move(m));
}

namespace {

// What a scan's arena holds of its owner: the admitted bytes, given back when it ends.
struct OwnerCharge {
    OwnerHandle owner;
    Value context;
    std::optional<snapshot_service::AdmittedBytes> held;
};

}  // namespace

ledger::ArenaGrowth owner_arena_growth(const OwnerHandle& owner, Value context) {
    auto charge = std::make_shared<OwnerCharge>(OwnerCharge{owner, std::move(context), std::nullopt});
    return [charge](std::uint64_t need, std::uint64_t wanted) -> Result<std::uint64_t> {
        return snapshot_service::grant_projection_arena_bytes(*charge->owner, charge->held, charge->context, need,
                                                              wanted);
    };
}

ScanBudget make_cli_scan_claimant(const OwnerHandle& owner, const status::Limits& limits,
                                  std::uint64_t deadline_unix_ms, CancellationToken cancel) {
    Value context = make_cli_scan_context(*owner);
    auto arena = std::make_shared<ProjectionArena>(owner_arena_growth(owner, context));
    ScanBudget budget(limits, deadline_unix_ms, std::move(cancel), std::move(arena));
    budget.owner = owner;
    budget.context = std::move(context);
    budget.max_scan_validate_bytes = owner->settings.max_scan_validate_bytes;
    return budget;
}

ScanClient::ScanClient(OwnerHandle owner_, ScanBudget& budget_)
    : budget(budget_), owner(std::move(owner_)), context(budget_.context) {}

// The reply is given back on a way out that left it held; a failure there (a poisoned state
// lock among them) is dropped, since a destructor raises nothing, and what stays held
// expires with its lease.
ScanClient::~ScanClient() {
    if (!pending_response || !owner) return;
    try {
        (void)snapshot_service::discard_snapshot_response(*owner, *pending_response, context);
    } catch (...) {
    }
}

std::vector<Member> build_scan_request(const ScanClient& client, std::string_view operation) {
    RemainingBudget left = remaining_scan_budget(client.budget);
    left.remaining.max_output_bytes = support::kU64Max;
    std::vector<Member> m;
    m.reserve(8);
    m.emplace_back("operation", Value::string(operation));
    m.emplace_back("deadline_unix_ms", Value::from_u64(client.budget.deadline_unix_ms));
    m.emplace_back("limits", snapshot_budget::write_scan_limits(left.remaining));
    return m;
}

Result<snapshot_service::ServedReply> exchange_scan_request(ScanClient& client, std::vector<Member> request) {
    RZ_TRY(client.budget.check_live());
    client.request_counter += 1;
    std::vector<Member> m;
    m.reserve(request.size() + 2);
    m.emplace_back("schema", Value::string(snapshot_service::kSnapshotSchema));
    m.emplace_back("id", Value::string("scan-" + std::to_string(client.request_counter)));
    for (Member& member : request) m.push_back(std::move(member));
    const Value sent = Value::object(std::move(m));
    snapshot_service::ServedReply reply =
        snapshot_service::serve_snapshot_reply(*client.owner, sent, client.context, client.budget.cancel);
    if (auto charged = charge_usage(client.budget, reply.usage); !charged.ok()) {
        auto discarded = snapshot_service::discard_snapshot_response(*client.owner, reply.envelope, client.context);
        if (!discarded.ok()) return std::move(discarded).error();
        return std::move(charged).error();
    }
    if (reply.cursor) client.pending_response = reply.envelope;
    else client.pending_response.reset();
    return reply;
}

namespace {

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
    return Error{std::string(status) + ": " + reason, ErrorKind::incomplete};
}

}  // namespace

Error read_scan_response(const snapshot_service::ServedReply& reply) {
    return scan_response_error(reply.status, reply.reason.value_or("missing scan response data"));
}

void release_scan_checkpoint(snapshot_service::SnapshotOwner& owner, const snapshot_service::ServedReply& reply,
                             const Value& context) {
    (void)snapshot_service::discard_snapshot_response(owner, reply.envelope, context);
    const auto* page = reply.data.get<snapshot_service::DiscoveredData>();
    if (page == nullptr || !page->checkpoint) return;
    std::vector<Member> m;
    m.reserve(5);
    m.emplace_back("schema", Value::string(snapshot_service::kSnapshotSchema));
    m.emplace_back("id", Value::string("scan-cleanup"));
    m.emplace_back("operation", Value::string("release"));
    m.emplace_back("kind", Value::string("cursor"));
    m.emplace_back("token", Value::string(*page->checkpoint));
    const CancellationToken fresh = std::make_shared<std::atomic<std::uint8_t>>(0);
    (void)snapshot_service::serve_snapshot_request(owner, Value::object(std::move(m)), context, fresh);
}

// As the client's: a failure to give the reply back is dropped, never raised.
ScanReplyGuard::~ScanReplyGuard() {
    if (disarmed_) return;
    try {
        release_scan_checkpoint(*client_.owner, reply_, client_.context);
    } catch (...) {
    }
}

}  // namespace rz::core::scan
