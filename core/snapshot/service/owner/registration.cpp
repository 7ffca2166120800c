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

Result<std::string> register_tool_registry_specs(SnapshotOwner& owner, const value::Value& specs,
                                                         const snapshot_budget::CallContext& context) {
    // 1-3.
    RZ_TRY(read_authority(context));
    auto definitions = toolcall::read_tool_registry_definitions(specs);
    if (!definitions) return snapshot_budget::invalid_request_error(definitions.error().message);
    std::string generation = toolcall::tool_registry_digest(*definitions);

    // 4: a registry already installed costs nothing.
    {
        auto state = owner.state.lock();
        if (state->registries.contains(generation)) return generation;
    }

    // 5-7: the admission, then the record.
    const std::uint64_t admission = tool_registry_admission_bytes(specs);
    AdmittedBytes reservation = RZ_TRY(admit_accounted_bytes(owner, context, admission));
    auto registry = std::make_shared<const toolcall::ToolRegistry>(std::move(*definitions));
    InstalledToolRegistry record(std::move(registry), generation);

    // 8-11: the exact charge, within the admission, moves into the ledger and the table.
    {
        StateLock state = lock_snapshot_state(owner);
        if (!state->registries.contains(generation)) {  // else installed meanwhile
            const std::uint64_t charge = registry_install_charge(*state, record);
            if (charge > reservation.bytes())
                return Error{"tool registry allocation exceeds reservation", ErrorKind::retained_limit};
            ledger::retain_registry_entries(state->registries, state->ledger, generation, std::move(record));
            reservation.hand_over(*state, charge);
        }
    }
    // 12: the rest of the admission goes back.
    reservation.release();
    return generation;
}

}  // namespace rz::core::snapshot_service
