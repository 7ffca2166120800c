// Registration of classifiers, policies and tool registries with an owner.
#include "core/snapshot/service/owner/registration.hpp"

#include <utility>

#include "core/snapshot/budget/errors.hpp"
#include "core/snapshot/service/owner/admission.hpp"
#include "core/snapshot/service/owner/context.hpp"
#include "core/snapshot/service/owner/load_records.hpp"
#include "core/snapshot/service/owner/owner.hpp"
#include "core/support/accounting.hpp"
#include "core/support/assert.hpp"
#include "core/value/size_estimate.hpp"

namespace rz::core::snapshot_service {

using status::Error;
using status::ErrorKind;
using status::Result;

namespace {

template <class Map, class Entry>
Result<support::Unit> insert_once(ledger::Guarded<Map>& registry, std::string key, Entry entry,
                                          std::string_view duplicate) {
    auto map = registry.lock();
    if (map->contains(key)) return snapshot_budget::invalid_request_error(duplicate);
    map->emplace(std::move(key), std::move(entry));
    return support::Unit{};
}

template <class Map>
typename Map::mapped_type find_entry(ledger::Guarded<Map>& registry, const std::string& key) {
    auto map = registry.lock();
    const auto it = map->find(key);
    return it == map->end() ? nullptr : it->second;
}

}  // namespace

Error classifier_not_registered_error() {
    return snapshot_budget::invalid_request_error("classifier version is not registered with this owner");
}

Result<support::Unit> register_classifier_version(SnapshotOwner& owner, std::string_view id,
                                                          std::string_view version,
                                                          std::shared_ptr<const RegisteredClassifier> classifier) {
    if (id == kNativeClassifierId) return snapshot_budget::invalid_request_error("native classifier is reserved");
    return insert_once(owner.classifiers, classifier_key(id, version), std::move(classifier),
                       "classifier version is already registered");
}

Result<support::Unit> register_policy_version(SnapshotOwner& owner, std::string_view id,
                                                      std::string_view version,
                                                      std::shared_ptr<const MiningPolicy> policy) {
    return insert_once(owner.policies, classifier_key(id, version), std::move(policy),
                       "policy version is already registered");
}

std::shared_ptr<const RegisteredClassifier> find_registered_classifier(SnapshotOwner& owner, const std::string& key) {
    return find_entry(owner.classifiers, key);
}

std::shared_ptr<const MiningPolicy> find_registered_policy(SnapshotOwner& owner, const std::string& key) {
    return find_entry(owner.policies, key);
}

// ---- Tool registries ----

std::uint64_t registry_install_charge(const SnapshotState& state, const InstalledToolRegistry& record) {
    const RegistryTable& table = state.registries;
    std::uint64_t charge = support::saturating_add(table.new_key_bytes(record.generation()), record.accounted_bytes());
    charge = support::saturating_add(charge, table.insert_cost(record.generation()));
    const auto items = record.ledger_items();
    std::uint64_t unledgered = 0;
    std::uint64_t new_ids = 0;
    for (const auto& [id, bytes] : items) {
        if (state.ledger.contains(id)) continue;
        unledgered = support::saturating_add(unledgered, bytes);
        ++new_ids;
    }
    charge = support::saturating_add(charge, unledgered);
    return support::saturating_add(charge, state.ledger.growth_bytes(new_ids));
}

namespace {

// A table's entry count, free room and capacity, read under one hold of the state lock.
struct TableShape {
    std::uint64_t items = 0;
    std::uint64_t growth_left = 0;
    std::uint64_t tier = 0;

    template <class T>
    static TableShape of(const T& table) {
        return {table.size(), table.growth_left(), table.tier()};
    }
    std::uint64_t growth_bytes(std::uint64_t k, std::uint64_t slot_bytes) const {
        return support::tracked_table_growth_bytes(items, growth_left, tier, k, slot_bytes);
    }
};

}  // namespace

Result<std::string> register_tool_registry_specs(SnapshotOwner& owner, const value::Value& specs,
                                                         const snapshot_budget::CallContext& context) {
    // 1-3.
    RZ_TRY(read_authority(context));
    auto definitions = toolcall::read_tool_registry_definitions(specs);
    if (!definitions) return snapshot_budget::invalid_request_error(definitions.error().message);
    std::string generation = toolcall::tool_registry_digest(*definitions);

    // 4: a registry already installed costs nothing. Otherwise the shapes of the two tables
    // the install grows, so that the admission covers their growth.
    TableShape registries;
    TableShape entries;
    {
        auto state = owner.state.lock();
        if (state->registries.contains(generation)) return generation;
        registries = TableShape::of(state->registries);
        entries = TableShape::of(state->ledger);
    }

    // 7, before the admission: the record and its footprint, whose items are all new.
    auto registry = std::make_shared<const toolcall::ToolRegistry>(std::move(*definitions));
    InstalledToolRegistry record(std::move(registry), generation);

    // 5-6: the estimate of the record, and what the tables' growth for it may reach (a
    // table of 1,024 registries grows by more than any small estimate).
    std::uint64_t admission = tool_registry_admission_bytes(specs);
    admission = support::saturating_add(admission, registries.growth_bytes(1, ledger::kRegistryTableSlotBytes));
    admission = support::saturating_add(admission,
                                        entries.growth_bytes(record.ledger_items().size(), support::kLedgerSlotBytes));
    AdmittedBytes reservation = RZ_TRY(admit_accounted_bytes(owner, context, admission));

    // 8-11: the exact charge, within the admission, moves into the ledger and the table. The
    // tables may have grown since step 4: the shortfall is admitted once, then charged.
    for (int attempt = 0;; ++attempt) {
        std::uint64_t shortfall = 0;
        {
            StateLock state = lock_snapshot_state(owner);
            if (state->registries.contains(generation)) break;  // installed meanwhile
            const std::uint64_t charge = registry_install_charge(*state, record);
            if (charge <= reservation.bytes()) {
                ledger::retain_registry_entries(state->registries, state->ledger, generation, std::move(record));
                reservation.hand_over(*state, charge);
                break;
            }
            if (attempt > 0) return Error{"tool registry allocation exceeds reservation", ErrorKind::retained_limit};
            shortfall = charge - reservation.bytes();
        }
        RZ_TRY(charge_reservation_bytes(owner, reservation, context, shortfall));
    }
    // 12: the rest of the admission goes back.
    reservation.release();
    return generation;
}

}  // namespace rz::core::snapshot_service
