// SHA-256 through libcrypto's EVP interface and our own SipHash-1-3.
#include "core/support/hash.hpp"

#include <openssl/evp.h>

#include <cstring>
#include <new>

#include "core/support/assert.hpp"
#include "core/support/utf8.hpp"

namespace rz::core::support {

std::string to_hex(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.resize(bytes.size() * 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out[2 * i] = hex_digit(bytes[i] >> 4);
        out[2 * i + 1] = hex_digit(bytes[i]);
    }
    return out;
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr) throw std::bad_alloc();
    RZ_ASSERT(EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) == 1,
              "libcrypto starts a SHA-256 digest");
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(std::string_view data) {
    RZ_ASSERT(!finished_, "a SHA-256 digest is fed before it is finished");
    if (data.empty()) return;
    RZ_ASSERT(EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()) == 1,
              "libcrypto takes SHA-256 input");
}

Sha256Digest Sha256::finish() {
    RZ_ASSERT(!finished_, "a SHA-256 digest is finished once");
    finished_ = true;
    Sha256Digest out{};
    unsigned int len = 0;
    RZ_ASSERT(EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len) == 1 && len == out.size(),
              "libcrypto gives a 32-byte SHA-256 digest");
    return out;
}

std::string Sha256::finish_hex() {
    Sha256Digest d = finish();
    return to_hex(d);
}

Sha256Digest sha256(std::string_view data) {
    Sha256 h;
    h.update(data);
    return h.finish();
}

std::string sha256_hex(std::string_view data) {
    Sha256Digest d = sha256(data);
    return to_hex(d);
}

namespace {

constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
    std::uint64_t v0, v1, v2, v3;
    void round() {
        v0 += v1;
        v2 += v3;
        v1 = rotl(v1, 13) ^ v0;
        v3 = rotl(v3, 16) ^ v2;
        v0 = rotl(v0, 32);
        v2 += v1;
        v0 += v3;
        v1 = rotl(v1, 17) ^ v2;
        v3 = rotl(v3, 21) ^ v0;
        v2 = rotl(v2, 32);
    }
    // Absorbs the last word (the length byte and the tail) and runs the three final rounds.
    std::uint64_t finish(std::uint64_t last) {
        v3 ^= last;
        round();
        v0 ^= last;
        v2 ^= 0xff;
        round();
        round();
        round();
        return v0 ^ v1 ^ v2 ^ v3;
    }
};

std::uint64_t load_le(const unsigned char* p, std::size_t n) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    if (n == 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        return word;
    }
#endif
    std::uint64_t x = 0;
    for (std::size_t i = 0; i < n; ++i) x |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    return x;
}

}  // namespace

std::uint64_t siphash13(std::string_view data, std::uint64_t k0, std::uint64_t k1) {
    SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
               k1 ^ 0x7465646279746573ULL};
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    std::size_t n = data.size();
    std::uint64_t last = static_cast<std::uint64_t>(n) << 56;
    for (; n >= 8; n -= 8, p += 8) {
        std::uint64_t m = load_le(p, 8);
        s.v3 ^= m;
        s.round();
        s.v0 ^= m;
    }
    last |= load_le(p, n);
    return s.finish(last);
}

SipHash13Stream::SipHash13Stream(std::uint64_t k0, std::uint64_t k1) noexcept
    : v_{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL, k1 ^ 0x7465646279746573ULL} {}

void SipHash13Stream::update(std::string_view data) noexcept {
    SipState s{v_[0], v_[1], v_[2], v_[3]};
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    std::size_t n = data.size();
    while (n > 0 && (length_ & 7) != 0) {
        tail_ |= static_cast<std::uint64_t>(*p++) << (8 * (length_ & 7));
        ++length_;
        --n;
        if ((length_ & 7) == 0) {
            s.v3 ^= tail_;
            s.round();
            s.v0 ^= tail_;
            tail_ = 0;
        }
    }
    for (; n >= 8; n -= 8, p += 8, length_ += 8) {
        const std::uint64_t m = load_le(p, 8);
        s.v3 ^= m;
        s.round();
        s.v0 ^= m;
    }
    for (; n > 0; --n, ++length_) tail_ |= static_cast<std::uint64_t>(*p++) << (8 * (length_ & 7));
    v_[0] = s.v0;
    v_[1] = s.v1;
    v_[2] = s.v2;
    v_[3] = s.v3;
}

std::uint64_t SipHash13Stream::digest() const noexcept {
    SipState s{v_[0], v_[1], v_[2], v_[3]};
    return s.finish((length_ << 56) | tail_);
}

}  // namespace rz::core::support
