// Reading an owner's settings, its key material and tokens, presizing its tables to the
// accounted capacity, and the state lock with the housekeeping it runs first.
#include "core/snapshot/service/owner/owner.hpp"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <new>
#include <stdexcept>

#include "core/snapshot/budget/errors.hpp"
#include "core/snapshot/budget/limits.hpp"
#include "core/snapshot/service/owner/continuations.hpp"
#include "core/snapshot/service/owner/load_records.hpp"
#include "core/support/accounting.hpp"
#include "core/support/assert.hpp"
#include "core/support/clock.hpp"
#include "core/support/hash.hpp"
#include "core/support/platform.hpp"

namespace rz::core::snapshot_service {

using status::Error;
using status::Result;

const std::array<SettingField, 20> kOwnerSettingFields = {{
    {"max_retained_bytes", &OwnerSettings::max_retained_bytes},
    {"max_prepared_fact_memory_bytes", &OwnerSettings::max_prepared_fact_memory_bytes},
    {"max_source_bytes", &OwnerSettings::max_source_bytes},
    {"max_entry_bytes", &OwnerSettings::max_entry_bytes},
    {"max_projection_bytes", &OwnerSettings::max_projection_bytes},
    {"max_leases", &OwnerSettings::max_leases},
    {"max_lease_ms", &OwnerSettings::max_lease_ms},
    {"max_preparation_ms", &OwnerSettings::max_preparation_ms},
    {"max_pending_loads", &OwnerSettings::max_pending_loads},
    {"max_read_bytes_per_step", &OwnerSettings::max_read_bytes_per_step},
    {"max_events_per_step", &OwnerSettings::max_events_per_step},
    {"max_items_per_page", &OwnerSettings::max_items_per_page},
    {"max_scan_read_bytes", &OwnerSettings::max_scan_read_bytes},
    {"max_scan_events", &OwnerSettings::max_scan_events},
    {"max_scan_discovery_entries", &OwnerSettings::max_scan_discovery_entries},
    {"max_scan_sources", &OwnerSettings::max_scan_sources},
    {"max_scan_validate_bytes", &OwnerSettings::max_scan_validate_bytes},
    {"reserved_hook_loads", &OwnerSettings::reserved_hook_loads},
    {"reserved_hook_leases", &OwnerSettings::reserved_hook_leases},
    {"reserved_hook_accounted_bytes", &OwnerSettings::reserved_hook_accounted_bytes},
}};

namespace {

constexpr std::size_t kBoundedSettings = 17;  // the max_ keys
constexpr std::uint64_t kMaxItemsPerPage = 256;
constexpr std::uint64_t kExpiredQuerySlots = 1024;
constexpr std::uint64_t kDeliveriesPerLease = 4;

Error zero_store_bound_error() { return snapshot_budget::invalid_request_error("zero store bound"); }

// Presizes a table for n entries and checks that it reached the capacity the accounting
// model predicts for a fresh table.
template <class Table>
void presize_table(Table& table, std::uint64_t n) {
    table.reserve_slots(n);
    RZ_ASSERT(table.tier() == support::predicted_capacity(n), "retained table landed off its predicted tier");
}

}  // namespace

OwnerKey::~OwnerKey() { ::explicit_bzero(bytes_.data(), bytes_.size()); }

OwnerSettings read_owner_settings(const value::Value& config) {
    OwnerSettings settings;
    if (config.is_object()) {
        for (const SettingField& field : kOwnerSettingFields) {
            auto read = snapshot_budget::read_required_count(config, field.key);
            if (read.ok()) settings.*field.member = read.value();
        }
    }
    if (settings.max_items_per_page > kMaxItemsPerPage) settings.max_items_per_page = kMaxItemsPerPage;
    return settings;
}

Result<std::array<std::uint8_t, 32>> read_key_material(const char* device) {
    std::array<std::uint8_t, 32> key{};
    const int fd = support::retry_interrupted([&] { return ::open(device, O_RDONLY | O_CLOEXEC | O_NOCTTY); });
    if (fd < 0) return snapshot_budget::os_error_value({errno, {}});
    int failure = 0;
    const bool ended = support::read_full(fd, reinterpret_cast<char*>(key.data()), key.size(), failure) < key.size() &&
                       failure == 0;
    ::close(fd);
    if (failure != 0 || ended) {
        ::explicit_bzero(key.data(), key.size());
        if (failure != 0) return snapshot_budget::os_error_value({failure, {}});
        return Error{"failed to fill whole buffer", status::ErrorKind::changed};
    }
    return key;
}

std::uint64_t now_unix_ms() {
    const std::uint64_t now = support::now_unix_ms();
    RZ_ASSERT(now != 0, "system clock after epoch");
    return now;
}

std::string mint_owner_token(SnapshotOwner& owner, std::string_view label) {
    const std::uint64_t count = owner.token_counter_.fetch_add(1, std::memory_order_seq_cst);
    char counter[8];
    for (int i = 0; i < 8; ++i) counter[i] = static_cast<char>((count >> (8 * i)) & 0xff);
    support::Sha256 hash;
    hash.update(owner.key_.bytes());
    hash.update(label);
    hash.update(std::string_view(counter, sizeof counter));
    return hash.finish_hex();
}

StateLock lock_snapshot_state(SnapshotOwner& owner) {
    StateLock locked = owner.state.lock();
    ledger::apply_death_events(locked->generations, locked->ledger);
    return locked;
}

snapshot_budget::Gauges owner_gauges(SnapshotState& state) {
    ledger::apply_death_events(state.generations, state.ledger);
    using ledger::RetainClass;
    const ledger::RetainedLedger& book = state.ledger;
    snapshot_budget::GaugeSources sources;
    sources.retained_entry_capacity_bytes = book.total(RetainClass::EntryCapacity);
    sources.retained_index_capacity_bytes = book.total(RetainClass::IndexCapacity);

    // The standing footprint: the state record, every table's slots, the tables' own
    // totals and the retained facts and slices; the continuation kinds' tables are
    // summed from their descriptors.
    std::uint64_t standing = kStateRecordBytes;
    const std::uint64_t parts[] = {
        book.slot_charge(),
        book.total(RetainClass::Facts),
        book.total(RetainClass::Slices),
        state.generations.chunks.slot_charge(),
        state.generations.generations.slot_charge(),
        state.generations.generations.total(),
        state.leases.slot_charge(),
        state.leases.total(),
        state.sources.snapshots.slot_charge(),
        state.sources.warmed.accounted_bytes(),
        state.sources.codex_recency.accounted_bytes(),
        state.exposed_leases.table().slot_charge(),
        state.exposed_leases.table().total(),
        state.exposed_leases.index_bytes(),
        state.handle_tombstones.slot_charge(),
        state.handle_tombstones.total(),
        state.owned_nodes.accounted_total(),
        state.registries.slot_charge(),
        state.registries.total(),
        state.classifier_stages.slot_charge(),
        state.classifications.accounted_bytes(),
        state.classifications.keys().total(),
        state.disk_index_bytes,
        prepared_standing_bytes({state.prepared_graphs, state.prepared_builds, state.prepared_query_cursors,
                                 state.warm_memberships, state.prepared_facts}),
    };
    for (std::uint64_t part : parts) standing = support::saturating_add(standing, part);
    for (const ContinuationDescriptor& kind : state.continuations.kinds)
        if (kind.standing) standing = support::saturating_add(standing, kind.standing(state));
    sources.retained_projection_bytes = standing;

    std::uint64_t pending = state.reservations.total();
    pending = support::saturating_add(pending, state.pending_input_bytes);
    pending = support::saturating_add(pending, state.sources.pending_load_bytes);
    pending = support::saturating_add(pending, state.admitted_request_bytes);
    sources.pending_input_capacity_bytes = pending;

    sources.active_leases = state.leases.size();
    sources.pending_loads = state.sources.pending_loads.size();
    sources.live_generations = state.generations.generations.size();
    return snapshot_budget::compute_gauges(sources);
}

value::Value write_owner_gauges(SnapshotState& state) { return snapshot_budget::write_gauges(owner_gauges(state)); }

namespace {

// The steps of the ledger's pass that the service does in its own tables, on purpose: its
// continuation tables (service_tables.hpp), expired below.
constexpr auto kDelegatedMaintenance = [] {
    using enum ledger::MaintenanceStep;
#define RZ_SNAPSHOT_SERVICE_TABLE_STEPS(member, Table, ...) __VA_OPT__(__VA_ARGS__, )
    return std::array{RZ_SNAPSHOT_SERVICE_TABLES(RZ_SNAPSHOT_SERVICE_TABLE_STEPS)};
#undef RZ_SNAPSHOT_SERVICE_TABLE_STEPS
}();
static_assert(ledger::maintenance_covers<SnapshotState>(kDelegatedMaintenance),
              "every step of the maintenance pass finds its table in the state or is listed as delegated");

}  // namespace

void maintain_retained_ledger(SnapshotState& state, std::uint64_t now) {
    // Owned projections depend on the leases their handles name: a lease the pass lets
    // lapse takes them with it.
    std::vector<std::string> leased;
    if (!state.owned_nodes.empty())
        state.leases.for_each([&](const std::string& id, const Lease&) { leased.push_back(id); });
    release_lapsed_warmed_sources(state, now);
    ledger::maintain_retained_ledger(state, now);
    for (const std::string& id : leased)
        if (!state.leases.contains(id)) snapshot_records::detach_owned_nodes_by_lease(state.owned_nodes, id);
    // The service's own tables beside the ledger's, in their list's order.
#define RZ_SNAPSHOT_SERVICE_TABLE_EXPIRY(member, ...) state.member.expire(now);
    RZ_SNAPSHOT_SERVICE_TABLES(RZ_SNAPSHOT_SERVICE_TABLE_EXPIRY)
#undef RZ_SNAPSHOT_SERVICE_TABLE_EXPIRY
}

void sweep_ledger_now(SnapshotState& state) { maintain_retained_ledger(state, now_unix_ms()); }

void record_transport(SnapshotOwner& owner, std::uint64_t bytes) {
    StateLock state = lock_snapshot_state(owner);
    state->counters.transport_bytes = support::saturating_add(state->counters.transport_bytes, bytes);
}

bool install_tool_registry(SnapshotState& state, toolcall::ToolRegistryHandle registry) {
    std::string generation = toolcall::tool_registry_digest(*registry);
    if (state.registries.contains(generation)) return false;
    InstalledToolRegistry record(std::move(registry), generation);
    ledger::retain_registry_entries(state.registries, state.ledger, std::move(generation), std::move(record));
    return true;
}

Result<OwnerHandle> open_snapshot_owner(const value::Value& config, const ContinuationTable& continuations,
                                        const char* random_device) {
    // 1-2: the limits and their bounds.
    const OwnerSettings settings = read_owner_settings(config);
    for (std::size_t i = 0; i < kBoundedSettings; ++i)
        if (settings.*kOwnerSettingFields[i].member == 0) return zero_store_bound_error();

    // 3-4: key material and the epoch.
    std::array<std::uint8_t, 32> key = RZ_TRY(read_key_material(random_device));
    const std::string epoch =
        support::sha256_hex(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));

    // 5-6: the registry in force here and the empty one.
    toolcall::ToolRegistryHandle in_force = toolcall::current_tool_registry();
    const std::string in_force_generation = toolcall::tool_registry_digest(*in_force);
    auto empty = std::make_shared<const toolcall::ToolRegistry>(toolcall::ToolDefinitions{});

    auto owner = std::make_shared<SnapshotOwner>(settings, key, epoch, in_force_generation, continuations);
    ::explicit_bzero(key.data(), key.size());

    // 7: the presized tables. They are charged at their full tier from the start, but their
    // buckets are allocated as they fill, so construction touches little memory whatever
    // `max_leases` says. A lease bound whose delivery table the retained cap could never
    // hold fails here.
    std::uint64_t deliveries = 0;
    const bool overflow = __builtin_mul_overflow(settings.max_leases, kDeliveriesPerLease, &deliveries) ||
                          deliveries >= (std::uint64_t{1} << 58);
    std::uint64_t delivery_bytes = 0;
    if (!overflow) {
        const std::uint64_t capacity = support::predicted_capacity(deliveries);
        if (__builtin_mul_overflow(capacity, ledger::kExposedLeaseTableSlotBytes, &delivery_bytes))
            delivery_bytes = support::kU64Max;
    }
    if (overflow) return snapshot_budget::invalid_request_error("max_leases exceeds what the retained cap can presize");
    // The table alone would put the footprint above the cap: the answer step 9 gives.
    if (delivery_bytes > settings.max_retained_bytes)
        return snapshot_budget::invalid_request_error("retained cap below startup footprint");
    // Its buckets must also fit the cap in memory once the table fills: a table too large
    // ever to allocate is refused here, not later by an allocation failure.
    if (ledger::presized_exposure_memory_bytes(deliveries) > settings.max_retained_bytes)
        return snapshot_budget::invalid_request_error("max_leases exceeds what the retained cap can presize");

    std::uint64_t footprint = 0;
    {
        StateLock state = lock_snapshot_state(*owner);
        try {
            ledger::presize_exposures(state->exposed_leases, deliveries);
        } catch (const std::bad_alloc&) {
            return snapshot_budget::invalid_request_error("max_leases exceeds what the retained cap can presize");
        } catch (const std::length_error&) {
            return snapshot_budget::invalid_request_error("max_leases exceeds what the retained cap can presize");
        }
        RZ_ASSERT(state->exposed_leases.table().tier() == support::predicted_capacity(deliveries),
                  "retained table landed off its predicted tier");
        presize_table(state->handle_tombstones, kExpiredQuerySlots);

        // 8: the default registries, the one in force first.
        install_tool_registry(*state, std::move(in_force));
        install_tool_registry(*state, std::move(empty));

        // 9: the startup footprint.
        footprint = owner_gauges(*state).retained_total_accounted_bytes;
    }
    if (settings.max_retained_bytes < footprint)
        return snapshot_budget::invalid_request_error("retained cap below startup footprint");

    // 10-12: the disk cache, with the headroom the cap leaves above the footprint.
    snapshot_prepared::DiskCacheConfig disk;
    disk.epoch = epoch;
    disk.byte_bound = snapshot_budget::read_max_prepared_disk_bytes(config);
    disk.compatibility.engine = std::string(snapshot_prepared::prepared_facts_engine());
    if (const std::optional<std::string_view> producer = codec::read_tree(config, kCacheConfigRecord).producer)
        disk.compatibility.producer = std::string(*producer);
    disk.compatibility.max_source_bytes = settings.max_source_bytes;
    disk.compatibility.max_entry_bytes = settings.max_entry_bytes;
    disk.memory_capacity = support::saturating_sub(
        support::saturating_sub(settings.max_retained_bytes, settings.reserved_hook_accounted_bytes), footprint);
    // A cache root that is not private to this user is not used; the owner runs without
    // it rather than letting whoever made the directory stop it.
    snapshot_prepared::DiskCacheOpening opening = RZ_TRY(snapshot_prepared::open_prepared_disk_cache_or_refusal(disk));
    owner->disk_cache = std::move(opening.cache);
    owner->disk_cache_refusal = std::move(opening.refusal);
    if (owner->disk_cache) {
        StateLock state = lock_snapshot_state(*owner);
        state->disk_index_bytes = owner->disk_cache->disk_usage();
    }
    // 13: the three registries are empty and the counter starts at 1.
    return owner;
}

}  // namespace rz::core::snapshot_service
