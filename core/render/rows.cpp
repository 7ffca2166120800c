// The one piece of the row renderers that needs no row record: texts joined by a separator.
#include "core/render/rows.hpp"


namespace rz::core::render {

std::string join_texts(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += separator;
        out += items[i];
    }
    return out;
}

}  // namespace rz::core::render
