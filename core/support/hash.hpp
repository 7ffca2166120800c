// Hashing: SHA-256 over OpenSSL's libcrypto, and SipHash-1-3 (the keyed hash CPython uses
// for bytes; with a zero key it matches hash() under PYTHONHASHSEED=0).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace rz::core::support {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::string_view data);
std::string sha256_hex(std::string_view data);

// Lowercase hexadecimal digits, two per byte.
std::string to_hex(std::span<const std::uint8_t> bytes);

// A running SHA-256 over data fed in pieces. finish() may be called once.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view data);
    Sha256Digest finish();
    std::string finish_hex();

private:
    void* ctx_;  // EVP_MD_CTX
    bool finished_ = false;
};

// The vector code that runs SipHash-1-3 streams side by side, each choice giving the same
// digests: the baseline's vectors, AVX2 (byte shuffles for the rotates by 16 and 32, shifts
// for the rest), or AVX-512 with VL (a 64-bit vector rotate for every one).
enum class SipLanes : std::uint8_t { baseline, avx2, avx512 };
// The fastest code this processor runs, looked up once.
SipLanes sip_lanes_best() noexcept;
// Whether this processor runs `code`.
bool sip_lanes_runs(SipLanes code) noexcept;

// SipHash-1-3 of the bytes under the 128-bit key (k0, k1).
std::uint64_t siphash13(std::string_view data, std::uint64_t k0 = 0, std::uint64_t k1 = 0);

// The same digest over bytes fed in pieces; `digest` leaves the state as it is, so more
// bytes can follow.
class SipHash13Stream {
public:
    explicit SipHash13Stream(std::uint64_t k0 = 0, std::uint64_t k1 = 0) noexcept;
    void update(std::string_view data) noexcept;
    std::uint64_t digest() const noexcept;

    std::uint64_t length() const noexcept { return length_; }

    // Whether the bytes fed so far end on a word boundary.
    bool at_word() const noexcept { return (length_ & 7) == 0; }

private:
    friend class SipHash13x4;
    friend void sip13_words_side_by_side(SipHash13Stream* const*, const char* const*, std::size_t, std::size_t,
                                         SipLanes) noexcept;
    std::uint64_t v_[4];
    std::uint64_t tail_ = 0;  // pending bytes, little-endian
    std::uint64_t length_ = 0;
};

// Four SipHash13Streams fed side by side, as many bytes each at a time: the digests are those
// of the four streams, and the rounds of the four run together in vector registers (a source's
// prefix blocks are independent, so several of them are hashed at once).
class SipHash13x4 {
public:
    // Continues the four streams, which have been fed as many bytes each, through `code`
    // (which the processor runs).
    explicit SipHash13x4(const SipHash13Stream (&lanes)[4], SipLanes code = sip_lanes_best()) noexcept;
    // Feeds data[i][0, n) to stream i.
    void update(const char* const (&data)[4], std::size_t n) noexcept;
    SipHash13Stream lane(std::size_t i) const noexcept;

private:
    alignas(32) std::uint64_t v_[4][4];  // v_[k][i]: word k of stream i
    std::uint64_t tail_[4];
    std::uint64_t length_ = 0;
    SipLanes code_;
};

// Feeds `words` 8-byte words of data[i] to lanes[i], for the `n` (1 to 4) streams at once,
// through `code` (which the processor runs): streams of different sources, each at a word
// boundary (at_word), each continuing where it stands.
void sip13_words_side_by_side(SipHash13Stream* const* lanes, const char* const* data, std::size_t n,
                              std::size_t words, SipLanes code = sip_lanes_best()) noexcept;

}  // namespace rz::core::support
