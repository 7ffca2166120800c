// One member of a record's field table: the key it is read and written under, the member it
// fills and the kind that reads and writes it. The codec's records and the snapshot
// protocol's request records are both tables of these.
#pragma once

#include <string_view>
#include <type_traits>

namespace rz::core::support {

template <class T, class M, class K>
struct Field {
    std::string_view key;
    M T::*member;
    K kind;
};

template <class T, class M, class K>
constexpr Field<T, M, K> field(std::string_view key, M T::*member, K kind) {
    static_assert(std::is_same_v<M, typename K::value_type>, "a field's member has its kind's value type");
    return Field<T, M, K>{key, member, kind};
}

}  // namespace rz::core::support
