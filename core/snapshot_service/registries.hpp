// What an owner's caller registers ahead of its requests: classifiers and mining policies
// by (id, version), and tool registries by generation. Classifier and policy entries live
// in maps behind their own named locks ("classifiers", "policies"), held for one lookup or
// insertion and never with another lock, so a caller holding the interpreter lock may take
// them; neither map is accounted. Tool registries live in the owner's state and are
// charged to the retained ledger. Nothing is ever removed or replaced while the owner lives.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/ledger/lock.hpp"
#include "core/service_error/error.hpp"
#include "core/support/result.hpp"
#include "core/toolcall/registry.hpp"

namespace rz::core::snapshot_service {

// The built-in classifier: recognised by id and version, never looked up or registered.
inline constexpr std::string_view kNativeClassifierId = "native";
inline constexpr std::string_view kNativeClassifierVersion = "1";

inline bool is_builtin_classifier(std::string_view id, std::string_view version) noexcept {
    return id == kNativeClassifierId && version == kNativeClassifierVersion;
}

// The key of a classifier or policy: the compact JSON text of [id, version], so that pairs
// holding quotes or commas stay distinct.
std::string registry_key(std::string_view id, std::string_view version);

// A map from registry key to a shared entry behind its named lock. The duplicate check and
// the insertion happen under one hold: of two registrations of one key exactly one wins.
template <class Object>
class VersionRegistry {
public:
    using Entry = std::shared_ptr<const Object>;

    VersionRegistry(std::string_view lock_name, std::string_view duplicate_message)
        : map_(lock_name), duplicate_message_(duplicate_message) {}

    // Takes over `entry`; on failure it is released here.
    service_error::SnapshotResult<support::Unit> insert(std::string key, Entry entry) {
        auto map = map_.lock();
        if (map->contains(key)) return service_error::SnapshotError::invalid_request(std::string(duplicate_message_));
        map->emplace(std::move(key), std::move(entry));
        return support::Unit{};
    }

    // A new shared reference to the entry, or null; used after the lock is released.
    Entry find(std::string_view key) {
        auto map = map_.lock();
        const auto it = map->find(key);
        return it == map->end() ? nullptr : it->second;
    }

    std::uint64_t size() { return map_.lock()->size(); }

private:
    struct KeyHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    ledger::Guarded<std::unordered_map<std::string, Entry, KeyHash, std::equal_to<>>> map_;
    std::string_view duplicate_message_;
};

inline constexpr std::string_view kClassifiersLock = "classifiers";
inline constexpr std::string_view kPoliciesLock = "policies";

// Fails with "native classifier is reserved" for the id "native" (any version; the check
// is exact, so "Native" is an ordinary id), "classifier version is already registered"
// for a key already present.
template <class Classifier>
service_error::SnapshotResult<support::Unit> register_classifier_version(VersionRegistry<Classifier>& classifiers,
                                                                        std::string_view id, std::string_view version,
                                                                        typename VersionRegistry<Classifier>::Entry classifier) {
    if (id == kNativeClassifierId) return service_error::SnapshotError::invalid_request("native classifier is reserved");
    return classifiers.insert(registry_key(id, version), std::move(classifier));
}

// Any id, "native" included; "policy version is already registered" for a present key.
template <class Policy>
service_error::SnapshotResult<support::Unit> register_policy_version(VersionRegistry<Policy>& policies,
                                                                    std::string_view id, std::string_view version,
                                                                    typename VersionRegistry<Policy>::Entry policy) {
    return policies.insert(registry_key(id, version), std::move(policy));
}

template <class Classifier>
VersionRegistry<Classifier> make_classifier_registry() {
    return VersionRegistry<Classifier>(kClassifiersLock, "classifier version is already registered");
}
template <class Policy>
VersionRegistry<Policy> make_policy_registry() {
    return VersionRegistry<Policy>(kPoliciesLock, "policy version is already registered");
}

// ---- Tool registries ----

// Fixed part of an installed registry's charge and one slot of its footprint list.
// Accounting units, not sizeof.
inline constexpr std::uint64_t kRegistryRecordChargeBytes = 32;
inline constexpr std::uint64_t kFootprintSlotBytes = 16;

// An installed tool registry: the registry, its generation and its measured footprint. Its
// table entry is charged the generation text (the key) plus 32 + 16 per footprint slot; the
// footprint items themselves are retained in the ledger.
class InstalledToolRegistry {
public:
    InstalledToolRegistry(toolcall::ToolRegistryHandle registry, std::string generation);

    const toolcall::ToolRegistryHandle& registry() const noexcept { return registry_; }
    const std::string& generation() const noexcept { return generation_; }
    std::uint64_t accounted_bytes() const noexcept;
    std::span<const std::pair<std::uint64_t, std::uint64_t>> ledger_items() const noexcept { return footprint_; }
    // 32 + the footprint items' bytes + 16 per footprint slot: everything but the key and
    // the tables' growth.
    std::uint64_t footprint_charge() const noexcept;

private:
    toolcall::ToolRegistryHandle registry_;
    std::string generation_;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> footprint_;
};

// Admission asked before a registry is built from a specs document: 4 × the document's
// value estimate + 65,536, saturating.
std::uint64_t tool_registry_admission_bytes(const value::Value& specs);

}  // namespace rz::core::snapshot_service
