// Tests of SHA-256 and SipHash-1-3, against Python's hashlib and CPython's hash() of
// bytes under PYTHONHASHSEED=0.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace rz::core::support
