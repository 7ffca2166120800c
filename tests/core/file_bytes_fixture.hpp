// Test fixture: a file's bytes read whole. The stream's buffer hands them over in blocks;
// an iterator over its characters costs a call a byte, which in an unoptimised, sanitized
// test tree made reading a scan's index and state files a third of some tests' time.
#pragma once

#include <istream>
#include <sstream>
#include <string>

namespace rz::core::test {

// All that is left of `in`; nothing when it did not open.
inline std::string stream_bytes(std::istream& in) {
    std::ostringstream out;
    out << in.rdbuf();
    return std::move(out).str();
}

}  // namespace rz::core::test
