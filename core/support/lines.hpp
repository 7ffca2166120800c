// Splitting a buffer into lines: the one line loop every transcript and rollout reader uses.
#pragma once

#include <cstring>
#include <string_view>

namespace rz::core::support {

// Calls `each(line)` for every line of `bytes` split at line feeds (the line feed
// excluded, a carriage return kept); stops early when `each` returns false.
template <class F>
void for_each_line(std::string_view bytes, F&& each) {
    std::size_t pos = 0;
    const std::size_t n = bytes.size();
    while (pos < n) {
        const void* hit = std::memchr(bytes.data() + pos, '\n', n - pos);
        const std::size_t end = hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - bytes.data()) : n;
        if (!each(bytes.substr(pos, end - pos))) return;
        pos = end + 1;
    }
}

}  // namespace rz::core::support
