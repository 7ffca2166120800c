// Registration with an owner: classifiers and mining policies by (id, version) in the
// owner's maps behind their own named locks ("classifiers", "policies"), held for one
// lookup or insertion and never with another lock, so that a caller holding the
// interpreter lock may take them; neither map is accounted. Tool registries by generation
// in the owner's state, charged to the retained ledger. Nothing is removed or replaced
// while the owner lives.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/status/error.hpp"
#include "core/snapshot/budget/call_context.hpp"
#include "core/snapshot/service/owner/state.hpp"
#include "core/support/result.hpp"
#include "core/value/value.hpp"

namespace rz::core::snapshot_service {

// A classifier registered by the caller: one flag per event of the window [start, end) of
// the chunk list, in order, or its own error.
struct RegisteredClassifier {
    virtual ~RegisteredClassifier() = default;
    virtual status::Result<std::vector<bool>> classify(std::span<const EventChunk> chunks,
                                                                     std::uint64_t start, std::uint64_t end) const = 0;
};

// "classifier version is not registered with this owner" (invalid_request).
status::Error classifier_not_registered_error();

// Takes over `classifier` (released on failure). "native classifier is reserved" for the
// id "native" (any version; the comparison is exact, so "Native" is an ordinary id),
// "classifier version is already registered" for a key already present.
status::Result<support::Unit> register_classifier_version(
    SnapshotOwner& owner, std::string_view id, std::string_view version,
    std::shared_ptr<const RegisteredClassifier> classifier);

// Any id, "native" included; "policy version is already registered" for a present key.
status::Result<support::Unit> register_policy_version(SnapshotOwner& owner, std::string_view id,
                                                                    std::string_view version,
                                                                    std::shared_ptr<const MiningPolicy> policy);

// A new reference to the entry under a classifier key, or null; no lock is held after.
std::shared_ptr<const RegisteredClassifier> find_registered_classifier(SnapshotOwner& owner, const std::string& key);
std::shared_ptr<const MiningPolicy> find_registered_policy(SnapshotOwner& owner, const std::string& key);

// Under the state lock: what installing the record would add to the retained totals (its
// table entry, the footprint items the ledger does not hold, and the growth of both).
std::uint64_t registry_install_charge(const SnapshotState& state, const InstalledToolRegistry& record);

// Registers the registry the specs document defines and returns its generation (64
// lowercase hexadecimal digits). A registry already installed is found by its generation
// and costs nothing. The admission covers the specs' estimate and the growth the registry
// and ledger tables had ahead of them for it; when they grew further before the charge, the
// shortfall is admitted once more. Errors: the authority's, the definition reader's message
// (as invalid_request), the admission's, and "tool registry allocation exceeds reservation"
// (retained_limit) when even that does not cover the charge. A failure leaves every table
// and total as it was.
status::Result<std::string> register_tool_registry_specs(SnapshotOwner& owner,
                                                                       const value::Value& specs,
                                                                       const snapshot_budget::CallContext& context);

}  // namespace rz::core::snapshot_service
