// Tests of SHA-256 and SipHash-1-3, against Python's hashlib and CPython's hash() of
// bytes under PYTHONHASHSEED=0.
#include <gtest/gtest.h>

#include <random>
#include <string>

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

}  // namespace
}  // namespace rz::core::support
