// SHA-256 through libcrypto's EVP interface and our own SipHash-1-3.
#include "core/support/hash.hpp"

#include <openssl/evp.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <cstring>
#include <new>

#include "core/support/assert.hpp"
#include "core/support/utf8.hpp"

namespace rz::core::support {

// Computes SHA-256 digests through a libcrypto context, and SipHash-1-3 digests in one go, from a
// stream fed in pieces, or from up to four streams together. A SHA-256 object takes input until
// its digest is drawn, which uses it up. The SipHash paths start from the same keyed state and
// absorb 8-byte words; a stream also carries its pending bytes and its length between calls. For
// the four-lane paths the states are laid out word by word across the lanes, a kernel picked by
// the caller's SipLanes value absorbs whole words, and the results go back to the streams. The
// kernels do not handle partial words, so callers must bring each lane to a word boundary first.
std::string to_hex(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.resize(bytes.size() * 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out[2 * i] = hex_digit(bytes[i] >> 4);
        // The whole byte goes in, so hex_digit has to use its low four bits alone: 0xAF gives a
        // from the shift above and f here.
        out[2 * i + 1] = hex_digit(bytes[i]);
    }
    return out;
}

namespace {

// The digest's implementation, looked up once: handing EVP_sha256() to every digest makes
// libcrypto look the implementation up again each time, which costs more than digesting a
// key's few hundred bytes. A fetched one is shared by every thread and lives to the exit.
const EVP_MD* sha256_method() {
    static const EVP_MD* const fetched = [] {
        const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        // A null fetch falls back to the built-in method, so callers get a usable pointer either
        // way.
        return md != nullptr ? md : EVP_sha256();
    }();
    return fetched;
}

}  // namespace

// A failed allocation throws before libcrypto sees the null context. The initialising call sits
// inside RZ_ASSERT, as do the feeding and finishing calls below, so that macro must evaluate its
// condition in every build.
Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr) throw std::bad_alloc();
    RZ_ASSERT(EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), sha256_method(), nullptr) == 1,
              "libcrypto starts a SHA-256 digest");
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(std::string_view data) {
    RZ_ASSERT(!finished_, "a SHA-256 digest is fed before it is finished");
    // An empty view may carry a null pointer and adds nothing to the digest, so libcrypto is not
    // called. The check above still comes first: even an empty update is refused after finish.
    if (data.empty()) return;
    RZ_ASSERT(EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()) == 1,
              "libcrypto takes SHA-256 input");
}

Sha256Digest Sha256::finish() {
    RZ_ASSERT(!finished_, "a SHA-256 digest is finished once");
    // From here on both update and a second finish are refused, because EVP_DigestFinal_ex ends
    // the context's digest and nothing here starts it again.
    finished_ = true;
    Sha256Digest out{};
    unsigned int len = 0;
    RZ_ASSERT(EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len) == 1 && len == out.size(),
              "libcrypto gives a 32-byte SHA-256 digest");
    return out;
}

// Goes through finish, so it uses up the object just as finish does: call one or the other, once.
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

// The count must lie between 1 and 63, since a count of 0 would shift right by 64, which is
// undefined. The bits pushed out at the top return at the bottom: rotating 0x8000000000000001 by 4
// gives 0x18.
constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// The scalar state shared by siphash13 and SipHash13Stream. Whoever absorbs a full word must xor
// it into v3, run one round, then xor the same word into v0; finish does this itself for the last
// word.
struct SipState {
    std::uint64_t v0, v1, v2, v3;
    // The steps depend on one another's results, so their order and the rotate counts are part of
    // the hash. Additions wrap modulo 2^64. The vector kernels below repeat this sequence and must
    // change together with it.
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
        // Sets the finalisation apart from the absorbing of another word; without it the digest is
        // no longer SipHash.
        v2 ^= 0xff;
        round();
        round();
        round();
        return v0 ^ v1 ^ v2 ^ v3;
    }
};

// Reads n bytes with the first as the lowest: 01 02 03 gives 0x030201, and n of 0 gives 0 without
// touching p. n must not exceed 8, or the shift would reach 64. On a little-endian machine a full
// word is one memcpy, which also copes with unaligned input.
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
    // The SipHash13Stream constructor mixes the key into the same four constants in the same
    // order; the two must agree for the one-shot and streamed digests to match.
    SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
               k1 ^ 0x7465646279746573ULL};
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    std::size_t n = data.size();
    // Taken before the loop lowers n. The shift keeps the length modulo 256 in the top byte, so
    // 300 bytes leave 44 there.
    std::uint64_t last = static_cast<std::uint64_t>(n) << 56;
    for (; n >= 8; n -= 8, p += 8) {
        std::uint64_t m = load_le(p, 8);
        s.v3 ^= m;
        s.round();
        s.v0 ^= m;
    }
    // At most seven bytes remain, filling the low 56 bits and never reaching the length byte.
    // Eleven bytes, for example, make one full word and a last word with three tail bytes under a
    // length byte of 11.
    last |= load_le(p, n);
    return s.finish(last);
}

SipHash13Stream::SipHash13Stream(std::uint64_t k0, std::uint64_t k1) noexcept
    : v_{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL, k1 ^ 0x7465646279746573ULL} {}

// Works in three steps: complete the pending word, absorb whole words straight from the input,
// then keep what is left. With 5 bytes already fed, 14 more split into 3 that complete the word,
// one word of 8, and 3 left pending, for a length of 19.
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
            // Later bytes are or-ed into the tail, so bits left from the absorbed word would
            // corrupt the next one.
            tail_ = 0;
        }
    }
    // Either the input has run out or the stream now stands at a word boundary with an empty tail,
    // so words can be read directly from p.
    for (; n >= 8; n -= 8, p += 8, length_ += 8) {
        const std::uint64_t m = load_le(p, 8);
        s.v3 ^= m;
        s.round();
        s.v0 ^= m;
    }
    // Fewer than eight bytes are left and they start at a boundary, so they cannot complete a
    // word; they wait for the next update or for digest.
    for (; n > 0; --n, ++length_) tail_ |= static_cast<std::uint64_t>(*p++) << (8 * (length_ & 7));
    v_[0] = s.v0;
    v_[1] = s.v1;
    v_[2] = s.v2;
    v_[3] = s.v3;
}

// Finishes a copy of the state, which is why feeding can go on afterwards. The tail holds at most
// seven bytes, leaving the top byte free for the length modulo 256.
std::uint64_t SipHash13Stream::digest() const noexcept {
    SipState s{v_[0], v_[1], v_[2], v_[3]};
    return s.finish((length_ << 56) | tail_);
}

namespace {

// The words of the four streams, each a vector of the four lanes.
typedef std::uint64_t Lanes __attribute__((vector_size(32)));

// Absorbs the 8-byte words [0, words) of each lane's data into the lanes' states: the
// baseline's vectors, which any x86-64 (and the compiler's generic lowering elsewhere) runs.
void sip13x4_words_base(std::uint64_t (&v)[4][4], const unsigned char* const (&data)[4], std::size_t words) {
    // Each vector holds one state word for all four lanes, so one vector operation advances the
    // four hashes by the same step.
    Lanes a0, a1, a2, a3;
    std::memcpy(&a0, v[0], 32);
    std::memcpy(&a1, v[1], 32);
    std::memcpy(&a2, v[2], 32);
    std::memcpy(&a3, v[3], 32);
    for (std::size_t w = 0; w < words; ++w) {
        Lanes m;
        std::uint64_t mw[4];
        // Gathers word w of each lane, so that element i of m belongs to stream i, as in the state
        // vectors.
        for (int i = 0; i < 4; ++i) std::memcpy(&mw[i], data[i] + 8 * w, 8);
        std::memcpy(&m, mw, 32);
        a3 ^= m;
        a0 += a1;
        a2 += a3;
        a1 = ((a1 << 13) | (a1 >> 51)) ^ a0;
        a3 = ((a3 << 16) | (a3 >> 48)) ^ a2;
        a0 = (a0 << 32) | (a0 >> 32);
        a2 += a1;
        a0 += a3;
        a1 = ((a1 << 17) | (a1 >> 47)) ^ a2;
        a3 = ((a3 << 21) | (a3 >> 43)) ^ a0;
        a2 = (a2 << 32) | (a2 >> 32);
        a0 ^= m;
    }
    std::memcpy(v[0], &a0, 32);
    std::memcpy(v[1], &a1, 32);
    std::memcpy(v[2], &a2, 32);
    std::memcpy(v[3], &a3, 32);
}

#if defined(__x86_64__)
// The same in 256-bit registers, with the rotates given as macros: four words of each lane
// are loaded at once and turned into four words of the four lanes (a 4x4 transpose), which
// costs less than putting each word in its place.
#define RZ_SIP13_ROUND_M256(ROTL, m)                                                              \
    do {                                                                                          \
        const __m256i m_ = (m);                                                                   \
        a3 = _mm256_xor_si256(a3, m_);                                                            \
        a0 = _mm256_add_epi64(a0, a1);                                                            \
        a2 = _mm256_add_epi64(a2, a3);                                                            \
        a1 = _mm256_xor_si256(ROTL(a1, 13), a0);                                                  \
        a3 = _mm256_xor_si256(ROTL(a3, 16), a2);                                                  \
        a0 = ROTL(a0, 32);                                                                        \
        a2 = _mm256_add_epi64(a2, a1);                                                            \
        a0 = _mm256_add_epi64(a0, a3);                                                            \
        a1 = _mm256_xor_si256(ROTL(a1, 17), a2);                                                  \
        a3 = _mm256_xor_si256(ROTL(a3, 21), a0);                                                  \
        a2 = ROTL(a2, 32);                                                                        \
        a0 = _mm256_xor_si256(a0, m_);                                                            \
    } while (false)
// Expects v, data and words in the enclosing function. The unpacks pair lanes 0 with 1 and 2 with
// 3, splitting even words from odd; the permutes then join the halves, 0x20 giving words 0 and 1
// and 0x31 words 2 and 3. The rounds must take them in that order. Ten words make two passes of
// four and two single steps. Loads are unaligned because the data may start anywhere.
#define RZ_SIP13X4_M256(ROTL)                                                                     \
    __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v[0]));                      \
    __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v[1]));                      \
    __m256i a2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v[2]));                      \
    __m256i a3 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v[3]));                      \
    std::size_t w = 0;                                                                            \
    for (; w + 4 <= words; w += 4) {                                                              \
        const __m256i r0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data[0] + 8 * w)); \
        const __m256i r1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data[1] + 8 * w)); \
        const __m256i r2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data[2] + 8 * w)); \
        const __m256i r3 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data[3] + 8 * w)); \
        const __m256i t0 = _mm256_unpacklo_epi64(r0, r1);                                         \
        const __m256i t1 = _mm256_unpackhi_epi64(r0, r1);                                         \
        const __m256i t2 = _mm256_unpacklo_epi64(r2, r3);                                         \
        const __m256i t3 = _mm256_unpackhi_epi64(r2, r3);                                         \
        RZ_SIP13_ROUND_M256(ROTL, _mm256_permute2x128_si256(t0, t2, 0x20));                                           \
        RZ_SIP13_ROUND_M256(ROTL, _mm256_permute2x128_si256(t1, t3, 0x20));                                           \
        RZ_SIP13_ROUND_M256(ROTL, _mm256_permute2x128_si256(t0, t2, 0x31));                                           \
        RZ_SIP13_ROUND_M256(ROTL, _mm256_permute2x128_si256(t1, t3, 0x31));                                           \
    }                                                                                             \
    for (; w < words; ++w) {                                                                      \
        std::uint64_t mw[4];                                                                      \
        for (int i = 0; i < 4; ++i) std::memcpy(&mw[i], data[i] + 8 * w, 8);                      \
        RZ_SIP13_ROUND_M256(ROTL, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(mw)));      \
    }                                                                                             \
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(v[0]), a0);                                    \
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(v[1]), a1);                                    \
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(v[2]), a2);                                    \
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(v[3]), a3);

// AVX2 has no 64-bit rotate: two shifts and an or, or a byte shuffle where the count is a
// whole number of bytes (16) or of 32-bit words (32).
#define RZ_ROTL_AVX2(x, b)                                                                              \
    ((b) == 32   ? _mm256_shuffle_epi32((x), 0xb1)                                                      \
     : (b) == 16 ? _mm256_shuffle_epi8((x), _mm256_setr_epi8(6, 7, 0, 1, 2, 3, 4, 5, 14, 15, 8, 9, 10,  \
                                                             11, 12, 13, 6, 7, 0, 1, 2, 3, 4, 5, 14,    \
                                                             15, 8, 9, 10, 11, 12, 13))                 \
                 : _mm256_or_si256(_mm256_slli_epi64((x), (b)), _mm256_srli_epi64((x), 64 - (b))))

// The target attribute allows AVX2 instructions here while the rest of the unit keeps its own
// baseline, so a caller must know that the processor has them.
__attribute__((target("avx2"))) void sip13x4_words_avx2(std::uint64_t (&v)[4][4],
                                                        const unsigned char* const (&data)[4], std::size_t words) {
    RZ_SIP13X4_M256(RZ_ROTL_AVX2)
}

// The instruction encodes its count, so the argument must be a compile-time constant, as the
// literals in the round macro are.
#define RZ_ROTL_AVX512(x, b) _mm256_rol_epi64((x), (b))

// VL is needed besides the foundation set because the rotate is used on 256-bit registers.
__attribute__((target("avx2,avx512f,avx512vl"))) void sip13x4_words_avx512(
    std::uint64_t (&v)[4][4], const unsigned char* const (&data)[4], std::size_t words) {
    RZ_SIP13X4_M256(RZ_ROTL_AVX512)
}

#undef RZ_ROTL_AVX512
#undef RZ_ROTL_AVX2
#undef RZ_SIP13X4_M256
#undef RZ_SIP13_ROUND_M256
#endif

// Does not test the processor: a code it lacks would hit an illegal instruction. Outside x86-64
// every code ends in the baseline kernel.
void sip13x4_words(std::uint64_t (&v)[4][4], const unsigned char* const (&data)[4], std::size_t words,
                   SipLanes code) {
#if defined(__x86_64__)
    if (code == SipLanes::avx512) return sip13x4_words_avx512(v, data, words);
    if (code == SipLanes::avx2) return sip13x4_words_avx2(v, data, words);
#endif
    sip13x4_words_base(v, data, words);
}

}  // namespace

bool sip_lanes_runs(SipLanes code) noexcept {
    switch (code) {
        case SipLanes::baseline: return true;
#if defined(__x86_64__)
        case SipLanes::avx2: return __builtin_cpu_supports("avx2");
        case SipLanes::avx512:
            // All the features named in the kernel's target attribute are tested, since the
            // compiler may use any of them there.
            return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") &&
                   __builtin_cpu_supports("avx512vl");
#else
        default: return false;
#endif
    }
    return false;
}

// Tries the widest code first and ends at the baseline, so the answer is one that sip_lanes_runs
// accepts.
SipLanes sip_lanes_best() noexcept {
    static const SipLanes best = sip_lanes_runs(SipLanes::avx512) ? SipLanes::avx512
                                 : sip_lanes_runs(SipLanes::avx2) ? SipLanes::avx2
                                                                  : SipLanes::baseline;
    return best;
}

// Turns the streams' states into the kernel's layout, absorbs the words, and writes the states
// back. The streams must be distinct: one given twice would keep just the later lane's state while
// its length grew twice. Each data[i] must hold at least 8 * words bytes.
void sip13_words_side_by_side(SipHash13Stream* const* lanes, const char* const* data, std::size_t n,
                              std::size_t words, SipLanes code) noexcept {
    RZ_ASSERT(n >= 1 && n <= 4, "one to four streams go side by side");
    if (n == 1) {
        // One stream alone: the scalar rounds, which are quicker than a quarter of the vector.
        lanes[0]->update(std::string_view(data[0], 8 * words));
        return;
    }
    std::uint64_t v[4][4];
    const unsigned char* p[4];
    for (std::size_t i = 0; i < 4; ++i) {
        // A lane left over hashes the first stream's words again, unused.
        const std::size_t from = i < n ? i : 0;
        // The kernel ignores pending bytes. At a boundary the tail is empty, so skipping it loses
        // nothing; a single stream needs no such check, as its update completes a partial word
        // itself.
        RZ_ASSERT(lanes[from]->at_word(), "a stream fed side by side stands at a word boundary");
        for (int k = 0; k < 4; ++k) v[k][i] = lanes[from]->v_[k];
        p[i] = reinterpret_cast<const unsigned char*>(data[from]);
    }
    sip13x4_words(v, p, words, code);
    // Stops at n, so the states of the filler lanes are dropped and the first stream is advanced
    // once.
    for (std::size_t i = 0; i < n; ++i) {
        for (int k = 0; k < 4; ++k) lanes[i]->v_[k] = v[k][i];
        lanes[i]->length_ += 8 * words;
    }
}

// One length stands for all four lanes and comes from the first, so streams of unequal length
// would get wrong digests. Their keys and earlier bytes may differ.
SipHash13x4::SipHash13x4(const SipHash13Stream (&lanes)[4], SipLanes code) noexcept
    : length_(lanes[0].length_), code_(code) {
    for (int i = 0; i < 4; ++i) {
        for (int k = 0; k < 4; ++k) v_[k][i] = lanes[i].v_[k];
        tail_[i] = lanes[i].tail_;
    }
}

// With 5 bytes already fed and n of 30, the split is 3 leading bytes, 3 words and 3 trailing
// bytes, which brings the length to 35.
void SipHash13x4::update(const char* const (&data)[4], std::size_t n) noexcept {
    const unsigned char* p[4];
    for (int i = 0; i < 4; ++i) p[i] = reinterpret_cast<const unsigned char*>(data[i]);
    // The bytes before the next word boundary, and those after the last whole word, go
    // through the streams one lane at a time; the words between, through the four at once.
    std::size_t lead = (8 - (length_ & 7)) & 7;
    // Too few bytes to reach the boundary: all of them become the lead, and the word and trailing
    // counts come out as 0.
    if (lead > n) lead = n;
    std::size_t words = (n - lead) / 8;
    const std::size_t rest = n - lead - 8 * words;
    if (lead > 0 || words == 0) {
        for (int i = 0; i < 4; ++i) {
            SipHash13Stream s = lane(static_cast<std::size_t>(i));
            s.update(std::string_view(data[i], lead));
            for (int k = 0; k < 4; ++k) v_[k][i] = s.v_[k];
            tail_[i] = s.tail_;
        }
        // Raised after the loop, because lane() hands the shared length to each stream; raising it
        // inside would put the later lanes' bytes at the wrong place in their tails.
        length_ += lead;
        for (auto& q : p) q += lead;
    }
    if (words > 0) {
        // Having a whole word left means the lead was not cut short, so all four lanes stand at a
        // boundary with empty tails.
        sip13x4_words(v_, p, words, code_);
        length_ += 8 * words;
        for (auto& q : p) q += 8 * words;
    }
    if (rest > 0) {
        for (int i = 0; i < 4; ++i) {
            SipHash13Stream s = lane(static_cast<std::size_t>(i));
            s.update(std::string_view(reinterpret_cast<const char*>(p[i]), rest));
            for (int k = 0; k < 4; ++k) v_[k][i] = s.v_[k];
            tail_[i] = s.tail_;
        }
        // Waits for all four lanes, for the same reason as after the lead.
        length_ += rest;
    }
}

// Rebuilds a standalone stream, whose default-key state is fully overwritten. It is a copy:
// feeding it leaves the four lanes alone, and update has to store its state back. i must be below
// 4.
SipHash13Stream SipHash13x4::lane(std::size_t i) const noexcept {
    SipHash13Stream s;
    for (int k = 0; k < 4; ++k) s.v_[k] = v_[k][i];
    s.tail_ = tail_[i];
    s.length_ = length_;
    return s;
}

}  // namespace rz::core::support
