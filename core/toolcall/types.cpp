// Variant-name lookup of the tool-call family.
#include "core/toolcall/types.hpp"

namespace rz::core::toolcall {

support::Result<std::size_t> tool_call_variant_index(std::string_view name) {
    for (std::size_t i = 0; i < kToolCallVariantNames.size(); ++i)
        if (kToolCallVariantNames[i] == name) return i;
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
