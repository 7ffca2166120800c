// One prepared-facts cache entry on disk: an 88-byte header (magic "TTPF0002", the entry
// digest binding the key to a compatibility digest, the payload length, the accounted
// size and the payload digest; little-endian) followed by the `PreparedFacts` payload,
// and the names entry and temporary files carry. A file is trusted only when every field
// checks out against the index row it was found through: anything else reads as absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/snapshot/prepared/key.hpp"
#include "core/snapshot/records/payload.hpp"

namespace rz::core::snapshot_prepared {

inline constexpr std::uint64_t kHeaderBytes = snapshot_records::kEntryHeaderBytes;
inline constexpr std::string_view kEntryMagic = "TTPF0002";

struct EntryHeader {
    support::Sha256Digest entry_digest{};
    std::uint64_t payload_length = 0;
    std::uint64_t accounted = 0;
    support::Sha256Digest payload_digest{};
    bool operator==(const EntryHeader&) const = default;
};

// SHA-256 over key_digest followed by the bound compatibility digest (64 bytes).
support::Sha256Digest entry_digest(const support::Sha256Digest& key_digest, const support::Sha256Digest& compatibility);
// SHA-256 over the accounted value (8 bytes, little-endian) followed by the payload.
support::Sha256Digest payload_digest(std::uint64_t accounted, std::string_view payload);

// The header of a payload, complete with both digests.
EntryHeader make_entry_header(const support::Sha256Digest& entry_digest, std::uint64_t accounted, std::string_view payload);
std::string encode_entry_header(const EntryHeader& header);  // 88 bytes
// None when fewer than 88 bytes or the magic differs.
std::optional<EntryHeader> parse_entry_header(std::string_view bytes);

// The header checks of a file read whole: its length is the indexed size, its entry
// digest the expected one, its payload length the rest of the file, its accounted value
// the indexed one and its payload digest that of the bytes after the header.
bool verify_entry_header(std::string_view bytes, std::uint64_t row_size, std::uint64_t row_accounted,
                         const support::Sha256Digest& expected_entry_digest);

// The header checks, then the payload decoded. None for any failure: a damaged entry is
// never read as facts.
std::optional<snapshot_records::PreparedFacts> read_entry_bytes(std::string_view bytes,
                                                                      std::uint64_t row_size,
                                                                      std::uint64_t row_accounted,
                                                                      const support::Sha256Digest& expected_entry_digest);

// ---- Names ----

// 64 hex digits of the hashed key digest, then ".facts" (70 characters).
std::string per_owner_entry_name(const support::Sha256Digest& hashed_key_digest);
// The hashed key digest, then 16 hex digits each of the compatibility prefix, the file size
// and the accounted value (most significant digit first), then ".facts" (118 characters).
std::string reuse_entry_name(const support::Sha256Digest& hashed_key_digest, std::uint64_t prefix, std::uint64_t size,
                             std::uint64_t accounted);
// The sequence in lowercase hex without leading zeros, then ".tmp".
std::string temporary_name(std::uint64_t sequence);

struct ReuseEntryName {
    support::Sha256Digest hashed_key_digest{};
    std::uint64_t prefix = 0;
    std::uint64_t size = 0;
    std::uint64_t accounted = 0;
    bool operator==(const ReuseEntryName&) const = default;
};
std::optional<ReuseEntryName> parse_reuse_entry_name(std::string_view name);
bool is_per_owner_entry_name(std::string_view name);
bool is_temporary_name(std::string_view name);
// 64 lowercase hex digits: an owner directory another owner may claim.
bool is_lowercase_epoch(std::string_view name);

// accounted + 3 × size + 8 × (size rounded down to even) − 760, wrapping: the memory a load
// of the entry needs.
std::uint64_t entry_load_cost(std::uint64_t accounted, std::uint64_t size) noexcept;

}  // namespace rz::core::snapshot_prepared
