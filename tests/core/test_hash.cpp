// Tests of SHA-256 and SipHash-1-3, against Python's hashlib and CPython's hash() of
// bytes under PYTHONHASHSEED=0.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "core/support/hash.hpp"

namespace rz::core::support {
namespace {

TEST(HashSha256, KnownDigests) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    const std::string million(1000000, 'a');
    EXPECT_EQ(sha256_hex(million), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    Sha256 running;
    for (std::size_t i = 0; i < million.size(); i += 4099) running.update(std::string_view(million).substr(i, 4099));
    EXPECT_EQ(running.finish(), sha256(million));
    EXPECT_EQ(to_hex(sha256("abc")), sha256_hex("abc"));
}

// CPython's hash of bytes: the SipHash-1-3 value as a signed integer (-1 becomes -2), and
// 0 for empty bytes.
std::int64_t python_bytes_hash(std::string_view data) {
    if (data.empty()) return 0;
    auto h = static_cast<std::int64_t>(siphash13(data));
    return h == -1 ? -2 : h;
}

TEST(HashSipHash13, MatchesCPython) {
    std::string all_bytes;
    for (int i = 0; i < 256; ++i) all_bytes.push_back(static_cast<char>(i));
    struct Case {
        std::string data;
        std::int64_t python_hash;
    };
    const Case cases[] = {
        {"a", 4644417185603328019},
        {"abc", -4594863902769663758},
        {"abcdefg", 7904145750247929094},
        {"abcdefgh", 4574395652268504554},
        {"abcdefghi", -532774252720507163},
        {"hello world, this is longer", -3483295518001240135},
        {all_bytes, 3579909164457460488},
        {"\xc3\xa9\xf0\x9f\x98\x80", 6842090764027437008},
    };
    for (const Case& c : cases) EXPECT_EQ(python_bytes_hash(c.data), c.python_hash) << c.data.size();
    EXPECT_EQ(siphash13("abc"), 13851880170939887858ULL);
    EXPECT_NE(siphash13("abc", 1, 0), siphash13("abc"));
}

// Four streams fed side by side: each lane's digest is CPython's for its bytes, whatever
// the split of what is fed together, and what the lanes were fed before.
TEST(HashSipHash13, FourLanesGiveEachStreamsDigest) {
    std::string all_bytes;
    for (int i = 0; i < 256; ++i) all_bytes.push_back(static_cast<char>(i));
    const std::string data[4] = {"abcdefghi", "hello world, this is longer", all_bytes, "abcdefgh"};
    const std::int64_t python[4] = {-532774252720507163, -3483295518001240135, 3579909164457460488,
                                    4574395652268504554};
    for (std::size_t first : {0u, 1u, 3u, 8u}) {
        SipHash13Stream start[4];
        for (int i = 0; i < 4; ++i) start[i].update(std::string_view(data[i]).substr(0, first));
        SipHash13x4 four(start);
        // The shortest holds 8 bytes: fed together up to 5 and then to 8, the rest lane by lane.
        for (std::size_t to : {std::size_t{5}, std::size_t{8}}) {
            if (first >= to) continue;
            const std::size_t from = std::max<std::size_t>(first, to == 5 ? 0 : 5);
            const char* at[4];
            for (int i = 0; i < 4; ++i) at[i] = data[i].data() + from;
            four.update(at, to - from);
        }
        for (int i = 0; i < 4; ++i) {
            SipHash13Stream s = four.lane(static_cast<std::size_t>(i));
            s.update(std::string_view(data[i]).substr(8));
            auto h = static_cast<std::int64_t>(s.digest());
            EXPECT_EQ(h == -1 ? -2 : h, python[i]) << i << " after " << first;
        }
    }
    // Random bytes in random steps, from streams already fed alike.
    std::mt19937_64 rng(45);
    for (int round = 0; round < 40; ++round) {
        const std::size_t before = rng() % 20, n = rng() % 5000;
        std::string bytes[4];
        SipHash13Stream lanes[4], alone[4];
        for (int i = 0; i < 4; ++i) {
            for (std::size_t k = 0; k < before + n; ++k) bytes[i].push_back(static_cast<char>(rng()));
            lanes[i].update(std::string_view(bytes[i]).substr(0, before));
            alone[i].update(bytes[i]);
        }
        SipHash13x4 four(lanes);
        std::size_t at = before;
        while (at < before + n) {
            const std::size_t step = std::min<std::size_t>(before + n - at, rng() % 700);
            const char* p[4];
            for (int i = 0; i < 4; ++i) p[i] = bytes[i].data() + at;
            four.update(p, step);
            at += step;
        }
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(four.lane(static_cast<std::size_t>(i)).digest(), alone[i].digest()) << round << " " << i;
            EXPECT_EQ(four.lane(static_cast<std::size_t>(i)).length(), before + n);
        }
    }
}

// Every vector code this processor runs, the baseline's included; a processor without
// AVX-512 or AVX2 tests those narrower codes it has.
std::vector<SipLanes> codes_run() {
    std::vector<SipLanes> out;
    for (SipLanes c : {SipLanes::baseline, SipLanes::avx2, SipLanes::avx512})
        if (sip_lanes_runs(c)) out.push_back(c);
    return out;
}

// Each code gives each stream the scalar digest, over lengths around a word (8 bytes) and
// around the four words the wider codes load from a stream at once, from streams that stand
// at different lengths (each at a word boundary), one to four of them side by side. The
// scalar digests are CPython's where the oracle's values are known.
TEST(HashSipHash13, EveryCodeGivesTheScalarDigests) {
    const std::vector<SipLanes> codes = codes_run();
    ASSERT_EQ(codes.front(), SipLanes::baseline);
    std::printf("codes run: %zu of 3 (best %d)\n", codes.size(), static_cast<int>(sip_lanes_best()));
    EXPECT_TRUE(std::find(codes.begin(), codes.end(), sip_lanes_best()) != codes.end());
    std::string all_bytes;
    for (int i = 0; i < 256; ++i) all_bytes.push_back(static_cast<char>(i));
    std::mt19937_64 rng(77);
    std::string bytes(1 << 14, '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    for (const SipLanes code : codes) {
        // Against CPython: four of the known texts fed side by side, word by word, the rest
        // of each on its own.
        {
            const std::string data[4] = {"abcdefghi", "hello world, this is longer", all_bytes, "abcdefgh"};
            const std::int64_t python[4] = {-532774252720507163, -3483295518001240135, 3579909164457460488,
                                            4574395652268504554};
            SipHash13Stream s[4];
            SipHash13Stream* lanes[4] = {&s[0], &s[1], &s[2], &s[3]};
            const char* at[4] = {data[0].data(), data[1].data(), data[2].data(), data[3].data()};
            sip13_words_side_by_side(lanes, at, 4, 1, code);
            for (int i = 0; i < 4; ++i) {
                s[i].update(std::string_view(data[i]).substr(8));
                const auto h = static_cast<std::int64_t>(s[i].digest());
                EXPECT_EQ(h == -1 ? -2 : h, python[i]) << static_cast<int>(code) << " " << i;
            }
        }
        for (const std::size_t n : {1u, 2u, 3u, 4u})
            for (const std::size_t words : {0u, 1u, 3u, 4u, 5u, 7u, 8u, 9u, 63u, 64u, 65u, 1000u}) {
                SipHash13Stream s[4], alone[4];
                SipHash13Stream* lanes[4];
                const char* at[4];
                for (std::size_t i = 0; i < n; ++i) {
                    // Streams fed 0, 8, 24 and 40 bytes before, from different places.
                    const std::size_t before = 8 * (i == 0 ? 0 : 2 * i - 1), from = 1000 * i + i;
                    s[i].update(std::string_view(bytes).substr(from, before));
                    alone[i].update(std::string_view(bytes).substr(from, before + 8 * words + 5));
                    lanes[i] = &s[i];
                    at[i] = bytes.data() + from + before;
                }
                sip13_words_side_by_side(lanes, at, n, words, code);
                for (std::size_t i = 0; i < n; ++i) {
                    s[i].update(std::string_view(at[i] + 8 * words, 5));
                    EXPECT_EQ(s[i].digest(), alone[i].digest()) << static_cast<int>(code) << " " << n << " " << words;
                    EXPECT_EQ(s[i].length(), alone[i].length());
                }
            }
        // The four blocks of one source side by side, through the same code.
        for (const std::size_t len : {7u, 8u, 31u, 32u, 33u, 4095u, 4096u}) {
            const SipHash13Stream fresh[4];
            SipHash13x4 four(fresh, code);
            const char* at[4];
            for (int i = 0; i < 4; ++i) at[i] = bytes.data() + 4096 * i;
            four.update(at, len);
            for (int i = 0; i < 4; ++i)
                EXPECT_EQ(four.lane(static_cast<std::size_t>(i)).digest(), siphash13(std::string_view(at[i], len)))
                    << static_cast<int>(code) << " " << len;
        }
    }
}

}  // namespace
}  // namespace rz::core::support
