// Out-of-line pieces of the record layer: the variant-name reader shared by every variant
// value and tag reader.
#include "core/codec/record.hpp"

namespace rz::core::codec {

support::Result<std::size_t> read_variant_name(PullReader& r, const std::string_view* names, std::size_t count) {
    const std::string_view name = RZ_TRY(r.read_str());
    for (std::size_t i = 0; i < count; ++i) {
        if (names[i] == name) return i;
    }
    return r.fault(std::string("unknown variant `")
                       .append(name)
                       .append("`, expected ")
                       .append(expected_list(names, count)));
}

}  // namespace rz::core::codec
