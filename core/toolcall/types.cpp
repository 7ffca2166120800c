// Variant-name lookup of the tool-call family.
#include "core/toolcall/types.hpp"

#include <array>
#include <cstdint>
#include <cstring>

namespace rz::core::toolcall {

namespace {

// The variant names grouped by length: a name is compared with the few of its own length.
struct SameLength {
    // Six slots fit the largest group, the four-byte names Bash, Edit, Read, Grep, Glob and Task.
    // The table is built at compile time, so a seventh name of one length would stop the build.
    std::array<std::uint8_t, 6> index{};
    std::uint8_t count = 0;
};
// The length of NotebookEdit and ExitPlanMode; a longer variant name needs a larger value here,
// because lengths index the table.
constexpr std::size_t kLongestName = 12;
constexpr auto kByLength = [] {
    std::array<SameLength, kLongestName + 1> table{};
    for (std::size_t i = 0; i < kToolCallVariantNames.size(); ++i) {
        SameLength& group = table[kToolCallVariantNames[i].size()];
        group.index[group.count++] = static_cast<std::uint8_t>(i);
    }
    return table;
}();

}  // namespace

support::Result<std::size_t> tool_call_variant_index(std::string_view name) {
    // The bound must hold before the table access. An empty name reaches group 0, which has no
    // entries, and ends in the same error as an unknown one.
    if (name.size() <= kLongestName) {
        const SameLength& group = kByLength[name.size()];
        for (std::size_t k = 0; k < group.count; ++k) {
            const std::size_t i = group.index[k];
            if (std::memcmp(kToolCallVariantNames[i].data(), name.data(), name.size()) == 0) return i;
        }
    }
    std::string message = "unknown variant `" + std::string(name) + "`, expected one of ";
    for (std::size_t i = 0; i < kToolCallVariantNames.size(); ++i) {
        if (i) message += ", ";
        message += '`';
        message += kToolCallVariantNames[i];
        message += '`';
    }
    return support::Error::value(std::move(message));
}

}  // namespace rz::core::toolcall

RZ_VECTOR_INSTANCE(, rz::core::toolcall::Hunk)
RZ_VECTOR_INSTANCE(, rz::core::toolcall::EditSpan)
RZ_TOOLCALL_CALL_INSTANCES()
