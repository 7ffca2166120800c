// Test fixture: a file's bytes read whole, and a scan's files with the tokens each run draws
// afresh masked. The stream's buffer hands the bytes over in blocks; an iterator over its
// characters costs a call a byte, which in an unoptimised, sanitized test tree made reading a
// scan's index and state files a third of some tests' time.
#pragma once

#include <algorithm>
#include <istream>
#include <sstream>
#include <string>
#include <string_view>

namespace rz::core::test {

// All that is left of `in`; nothing when it did not open.
inline std::string stream_bytes(std::istream& in) {
    std::ostringstream out;
    out << in.rdbuf();
    return std::move(out).str();
}

// `text` with each run of 16 lowercase hex digits, leftmost first, replaced by `name(run)`.
// A scan by hand, the bytes between runs copied a stretch at a time: the standard regex, or
// appending a few bytes at a time, took much of the tests' time over megabytes of index files.
template <class Name>
std::string mask_hex_tokens(std::string_view text, Name&& name) {
    const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    std::string out;
    std::size_t copied = 0;  // `text` is in `out` up to here
    for (std::size_t i = 0; i < text.size();) {
        std::size_t n = 0;
        while (n < 16 && i + n < text.size() && hex(text[i + n])) ++n;
        if (n == 16) {
            out.append(text.substr(copied, i - copied));
            out += name(text.substr(i, 16));
            i += 16;
            copied = i;
        } else {
            // No run of 16 starts before the byte that ended this one.
            i = std::min(text.size(), i + n + 1);
        }
    }
    return out.append(text.substr(copied));
}

}  // namespace rz::core::test
