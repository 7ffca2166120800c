// Fuzzes the reader of stored context windows. Any text must read without crashing or
// hanging, and a window that reads must write back to a document that reads as the same
// window and writes to the same bytes again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "core/context/record.hpp"

using namespace rz::core::context;

namespace {

void require(bool cond) {
    if (!cond) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto window = read_context_window(text);
    if (!window.ok()) {
        // Messages quote at most the head of the input.
        require(window.error().message.size() <= 64 + 4 * kQuotedInputChars);
        return 0;
    }
    auto document = write_context_window(window.value(), std::numeric_limits<std::uint64_t>::max());
    require(document.ok());
    auto again = read_context_window(document.value());
    require(again.ok() && again.value() == window.value());
    auto rewritten = write_context_window(again.value(), document.value().size());
    require(rewritten.ok() && rewritten.value() == document.value());
    require(!write_context_window(again.value(), document.value().size() - 1).ok());
    return 0;
}
