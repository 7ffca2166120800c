// Building a snapshot owner from its configuration, the owner's tokens, the state lock,
// the gauges and the housekeeping pass every reader of retained state runs first.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/codec/record.hpp"
#include "core/status/error.hpp"
#include "core/snapshot/budget/request_kinds.hpp"
#include "core/snapshot/budget/counters.hpp"
#include "core/snapshot/service/owner/state.hpp"
#include "core/value/value.hpp"

namespace rz::core::snapshot_service {

// The twenty limits of a configuration object: a key that is absent or not a
// non-negative integer of 64 bits takes its default; `max_items_per_page` is held to 256.
// A non-object reads as an object without keys.
OwnerSettings read_owner_settings(const value::Value& config);

// What a configuration says of the disk cache's entries besides the settings: the
// producer they are stamped with, when it is a string.
struct CacheConfigMembers : codec::TreeRecord<status::Error> {
    std::optional<std::string_view> producer;
};
inline constexpr auto kCacheConfigRecord = codec::record<CacheConfigMembers>(
    "StoreConfig", snapshot_budget::kRequestFamily,
    codec::field("prepared_fact_producer", &CacheConfigMembers::producer, snapshot_budget::request_text_if_string));

// The limit keys in settings order (the seventeen beginning with "max_" come first).
struct SettingField {
    std::string_view key;
    std::uint64_t OwnerSettings::*member;
};
extern const std::array<SettingField, 20> kOwnerSettingFields;

// The key material source. Replaceable so that a failing device can be tested.
inline constexpr const char* kRandomDevice = "/dev/urandom";

// 32 bytes from the device, retrying interrupted and short reads. Errors carry the
// system's description only (never the bytes): missing, permission_denied or changed.
status::Result<std::array<std::uint8_t, 32>> read_key_material(const char* device = kRandomDevice);

// A new owner, or the first failing step's error: "zero store bound", a key-material
// error, "retained cap below startup footprint" (also when the delivery table that
// `max_leases` sizes would not fit the cap by itself, found before it is allocated), "max_leases
// exceeds what the retained cap can presize" (4 × max_leases past what a table can hold, or
// memory refused), all invalid_request but the key errors, or the disk cache's error.
// The owner serves the continuations of `continuations` (which outlives it): whoever opens
// an owner passes the table of the operations it serves.
status::Result<OwnerHandle> open_snapshot_owner(const value::Value& config, const ContinuationTable& continuations,
                                                const char* random_device = kRandomDevice);

// 64 lowercase hexadecimal digits: SHA-256 of the key, the label and the next counter
// value (8 bytes little-endian). Any thread, no lock.
std::string mint_owner_token(SnapshotOwner& owner, std::string_view label);

// The state, locked, with pending chunk and generation death events applied. A poisoned
// lock raises LockPoisoned ("snapshot state"), which the boundary turns into the panic.
using StateLock = ledger::Guarded<SnapshotState>::Locked;
StateLock lock_snapshot_state(SnapshotOwner& owner);

// The eight gauges of the locked state (death events applied first).
snapshot_budget::Gauges owner_gauges(SnapshotState& state);
value::Value write_owner_gauges(SnapshotState& state);

// The current time in Unix milliseconds; a clock before 1970 is the broken invariant
// "system clock after epoch".
std::uint64_t now_unix_ms();

// The housekeeping pass at `now`: whatever has expired leaves its table and the ledger.
void maintain_retained_ledger(SnapshotState& state, std::uint64_t now);
// The pass at the current time.
void sweep_ledger_now(SnapshotState& state);

// Adds bytes the caller's transport reports to the lifetime `transport_bytes`.
void record_transport(SnapshotOwner& owner, std::uint64_t bytes);

// Installs a registry under its generation in the locked state (its footprint retained in
// the ledger); one already installed under that generation is kept. True when installed.
bool install_tool_registry(SnapshotState& state, toolcall::ToolRegistryHandle registry);

}  // namespace rz::core::snapshot_service
