// An entry file's header encoded, parsed and verified against its index row, the payload
// read back, and the names of entry and temporary files made and recognised.
#include "core/snapshot/prepared/entry.hpp"

#include <cstring>

namespace rz::core::snapshot_prepared {

namespace {

// Builds and checks the bytes of a cache entry, and makes and recognises the names its files
// carry. Writing hashes the payload together with its accounted value, then lays the header out in
// the fixed order that parsing later reads back by offset. Reading goes from parsing to
// verification to decoding, and a failure at one step yields an empty result, so the decoder only
// sees bytes whose digest matched. The functions keep no state and open no files: callers pass in
// the bytes and the index row's values.
std::string_view bytes_of(const support::Sha256Digest& d) { return {reinterpret_cast<const char*>(d.data()), d.size()}; }

// Shifts rather than copying memory, so the order is lowest byte first on any host: 0x0102 becomes
// 02 01 and six zero bytes.
void put_u64(std::string& out, std::uint64_t n) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(n >> (8 * i) & 0xFF));
}
std::uint64_t get_u64(std::string_view bytes, std::size_t at) {
    std::uint64_t n = 0;
    // The cast to an unsigned byte matters: a negative char would otherwise be sign-extended and
    // overwrite the higher bytes.
    for (int i = 7; i >= 0; --i) n = n << 8 | static_cast<std::uint8_t>(bytes[at + static_cast<std::size_t>(i)]);
    return n;
}
// Checks no bounds; the caller must have made sure that 32 bytes follow `at`.
support::Sha256Digest get_digest(std::string_view bytes, std::size_t at) {
    support::Sha256Digest d{};
    std::memcpy(d.data(), bytes.data() + at, d.size());
    return d;
}

constexpr char kHex[] = "0123456789abcdef";

// Keeps leading zeros so that each field of a name has a fixed offset: 88 is written as
// 0000000000000058.
void put_hex16(std::string& out, std::uint64_t n) {
    for (int shift = 60; shift >= 0; shift -= 4) out.push_back(kHex[n >> shift & 0xF]);
}
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}
// True for an empty text, so callers check the length as well.
bool all_lower_hex(std::string_view s) {
    for (char c : s)
        if (hex_value(c) < 0) return false;
    return true;
}
// Needs digits already checked by all_lower_hex: the -1 of a bad one would set every bit.
std::uint64_t read_hex16(std::string_view s) {
    std::uint64_t n = 0;
    for (char c : s) n = n << 4 | static_cast<std::uint64_t>(hex_value(c));
    return n;
}

}  // namespace

support::Sha256Digest entry_digest(const support::Sha256Digest& key_digest, const support::Sha256Digest& compatibility) {
    std::string buf;
    buf.reserve(64);
    buf.append(bytes_of(key_digest));
    buf.append(bytes_of(compatibility));
    return support::sha256(buf);
}

support::Sha256Digest payload_digest(std::uint64_t accounted, std::string_view payload) {
    std::string prefix;
    put_u64(prefix, accounted);
    // Hashing in two updates avoids copying the payload behind its prefix.
    support::Sha256 h;
    h.update(prefix);
    h.update(payload);
    return h.finish();
}

EntryHeader make_entry_header(const support::Sha256Digest& digest, std::uint64_t accounted, std::string_view payload) {
    return EntryHeader{digest, payload.size(), accounted, payload_digest(accounted, payload)};
}

std::string encode_entry_header(const EntryHeader& h) {
    std::string out;
    out.reserve(kHeaderBytes);
    // Field order must match the offsets in parse_entry_header: magic 0, entry digest 8, payload
    // length 40, accounted 48, payload digest 56, end 88.
    out.append(kEntryMagic);
    out.append(bytes_of(h.entry_digest));
    put_u64(out, h.payload_length);
    put_u64(out, h.accounted);
    out.append(bytes_of(h.payload_digest));
    return out;
}

std::optional<EntryHeader> parse_entry_header(std::string_view bytes) {
    // The length test also keeps the fixed-offset reads below within the buffer.
    if (bytes.size() < kHeaderBytes || bytes.substr(0, 8) != kEntryMagic) return std::nullopt;
    return EntryHeader{get_digest(bytes, 8), get_u64(bytes, 40), get_u64(bytes, 48), get_digest(bytes, 56)};
}

bool verify_entry_header(std::string_view bytes, std::uint64_t row_size, std::uint64_t row_accounted,
                         const support::Sha256Digest& expected_entry_digest) {
    const std::optional<EntryHeader> h = parse_entry_header(bytes);
    if (!h || bytes.size() != row_size || h->entry_digest != expected_entry_digest) return false;
    // Cannot underflow, since parsing required a full header; a file of 100 bytes must declare a
    // payload of 12.
    if (h->payload_length != bytes.size() - kHeaderBytes || h->accounted != row_accounted) return false;
    return h->payload_digest == payload_digest(h->accounted, bytes.substr(kHeaderBytes));
}

std::optional<snapshot_records::PreparedFacts> read_entry_bytes(std::string_view bytes,
                                                                      std::uint64_t row_size,
                                                                      std::uint64_t row_accounted,
                                                                      const support::Sha256Digest& expected_entry_digest) {
    if (!verify_entry_header(bytes, row_size, row_accounted, expected_entry_digest)) return std::nullopt;
    // A matching digest does not prove that the payload decodes, so this failure is handled too.
    auto facts = snapshot_records::read_prepared_facts(bytes.substr(kHeaderBytes));
    if (!facts.ok()) return std::nullopt;
    return std::move(facts).value();
}

std::string per_owner_entry_name(const support::Sha256Digest& hashed_key_digest) {
    return support::to_hex(hashed_key_digest) + ".facts";
}

std::string reuse_entry_name(const support::Sha256Digest& hashed_key_digest, std::uint64_t prefix, std::uint64_t size,
                             std::uint64_t accounted) {
    std::string out = support::to_hex(hashed_key_digest);
    // 64 digest digits, three fields of 16 and the 6 characters of the suffix make 118.
    out.reserve(118);
    put_hex16(out, prefix);
    put_hex16(out, size);
    put_hex16(out, accounted);
    out.append(".facts");
    return out;
}

std::string temporary_name(std::uint64_t sequence) {
    std::string out;
    // Skips leading zero digits but stops at the last one, so 0 gives "0.tmp" and 0x1a2 gives
    // "1a2.tmp".
    int shift = 60;
    while (shift > 0 && (sequence >> shift & 0xF) == 0) shift -= 4;
    for (; shift >= 0; shift -= 4) out.push_back(kHex[sequence >> shift & 0xF]);
    out.append(".tmp");
    return out;
}

std::optional<ReuseEntryName> parse_reuse_entry_name(std::string_view name) {
    if (name.size() != 118 || !name.ends_with(".facts") || !all_lower_hex(name.substr(0, 112))) return std::nullopt;
    ReuseEntryName out;
    for (std::size_t i = 0; i < 32; ++i)
        out.hashed_key_digest[i] = static_cast<std::uint8_t>(hex_value(name[2 * i]) << 4 | hex_value(name[2 * i + 1]));
    // The three fields start at 64, 80 and 96 and end at 112, where the suffix begins.
    out.prefix = read_hex16(name.substr(64, 16));
    out.size = read_hex16(name.substr(80, 16));
    out.accounted = read_hex16(name.substr(96, 16));
    return out;
}

bool is_per_owner_entry_name(std::string_view name) {
    return name.size() == 70 && name.ends_with(".facts") && all_lower_hex(name.substr(0, 64));
}

bool is_temporary_name(std::string_view name) {
    // One to sixteen hex digits plus the four characters of the suffix.
    if (name.size() < 5 || name.size() > 20 || !name.ends_with(".tmp")) return false;
    return all_lower_hex(name.substr(0, name.size() - 4));
}

bool is_lowercase_epoch(std::string_view name) { return name.size() == 64 && all_lower_hex(name); }

std::uint64_t entry_load_cost(std::uint64_t accounted, std::uint64_t size) noexcept {
    // With size 101 and accounted 1000: 1000 + 303 + 800 - 760 = 1343. At the smallest file, 88
    // bytes, the size terms already come to 968, so the subtraction alone does not wrap.
    return accounted + 3 * size + 8 * (size & ~std::uint64_t{1}) - 760;
}

}  // namespace rz::core::snapshot_prepared
