// Reply exposure and take-back: what a reply hands its claimant (its cursor, the leases
// its data names) is filed under a key digested from the reply itself, keyed with the
// owner's secret, and the bytes of those things move into that record; giving the reply
// back finds the same record and releases what it names.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/service_error/error.hpp"
#include "core/value/value.hpp"

namespace rz::core::snapshot_service {

// The owner's 32 bytes of key material, as the exposure key hashes them.
using OwnerKeyBytes = std::span<const std::uint8_t, 32>;

// The cursor a reply hands out: its top-level `cursor` when a text, else its data's.
std::optional<std::string_view> reply_cursor(const value::Value& reply);

// The lease ids the reply hands out, in reply order. A sidechain records page whose
// element is not a string fails with "invalid sidechain record", one that is not JSON
// with the reader's reason (both invalid_request).
service_error::SnapshotResult<std::vector<std::string>> read_reply_data(const value::Value& reply);

// SHA-256 over the key, then the claimant, id, status and cursor each length-prefixed
// (8 bytes little-endian), then the lease ids the same way unless the cursor is an owned
// one; 64 lowercase hex digits. Owned-projection, classifier and label replies leave out
// their id and status, so every page of one of them shares one key.
service_error::SnapshotResult<std::string> reply_exposure_key(OwnerKeyBytes owner_key, const value::Value& reply,
                                                              const value::Value& context,
                                                              std::span<const std::string> lease_ids);

}  // namespace rz::core::snapshot_service
