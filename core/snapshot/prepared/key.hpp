// The identities that decide whether stored prepared facts may be reused: the key of a
// source's facts (which source, in which state, prepared for whom and by which classifier),
// the compatibility digest (which build with which limits wrote an entry, and to whom it is
// bound) and the six-part text key of a source identity. All are pure functions of their
// inputs, so that two processes of one user find each other's entries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/status/error.hpp"
#include "core/snapshot/prepared/records.hpp"
#include "core/support/hash.hpp"
#include "core/value/value.hpp"

namespace rz::core::snapshot_prepared {

__extension__ typedef __int128 Int128;

// The six-field identity of a source window (the prepared-graph service's record).


struct PreparedFactsKey {
    bool native_classifier = false;  // the built-in classifier {"id":"native","version":"1"}
    support::Sha256Digest key_digest{};             // SHA-256 of the canonical key record
    support::Sha256Digest hashed_key_digest{};      // SHA-256 of key_digest: names files and keys the index
    bool operator==(const PreparedFactsKey&) const = default;
};

// Decimal text of a 128-bit count, with a minus sign when negative.
std::string int128_decimal(Int128 n);

// The key of `source`'s facts under the caller's registry generation, admission word,
// authority (nullptr: none, recorded as null) and classifier value. Fails with
// "prepared facts key: <reason>" (incomplete) when a number inside authority or classifier
// has no canonical form.
status::Result<PreparedFactsKey> prepared_facts_key(const snapshot_prepared::SourceIdentity& source,
                                                              std::string_view registry_generation,
                                                              std::string_view admission,
                                                              const value::Value* authority,
                                                              const value::Value& classifier);

// The build identity of the prepared facts this program writes (the compatibility record's
// `engine`): 64 lowercase hexadecimal digits, changed whenever a build could prepare facts of
// another shape, so that entries an older build stored are never adopted.
std::string_view prepared_facts_engine();

// The digest an entry is bound to: `binding` is the owner epoch (per-owner digest) or
// "engine" (reuse digest). Fails with "prepared facts compatibility: <reason>" (incomplete).
status::Result<support::Sha256Digest> compatibility_digest(std::string_view engine,
                                                      std::optional<std::string_view> producer,
                                                      std::uint64_t max_source_bytes,
                                                      std::uint64_t max_entry_bytes, std::string_view binding);

// The first 8 bytes of a compatibility digest, little-endian.
std::uint64_t compatibility_prefix(const support::Sha256Digest& digest) noexcept;

// "device:inode:window_start:size:mtime_ns:ctime_ns" in decimal.
std::string format_facts_key(const snapshot_prepared::SourceIdentity& source);
// The same text appended to `out`, with no allocation of its own: a walk forms one for
// every file it meets.
void append_facts_key(std::string& out, const snapshot_prepared::SourceIdentity& source);

}  // namespace rz::core::snapshot_prepared
