// Standard containers of a module's own types compiled once, in the module's library, rather
// than in every unit that holds, copies or destroys one. A header declares the instances
// after the types (`RZ_VECTOR_INSTANCE(extern, T)`), one source of the module defines them
// (`RZ_VECTOR_INSTANCE(, T)`). A unit that sees the declaration calls the library's copy of
// each member instead of compiling its own: the model's variants were built again, copy,
// move and destruction of every alternative, in some thirty units of each tree.
//
// Only for copyable types: a definition compiles every member of the class.
//
// Only in trees whose modules compile unoptimised (the build defines RZ_SHARED_INSTANCES
// for every unit of such a tree): there every unit emitted its own out-of-line copy of each
// member. An optimising compiler instantiates the members anyway to inline them, so there
// the declarations saved next to nothing and the definitions (every member, used or not)
// cost the owning units more than the others saved; the macros expand to nothing. The
// choice is the tree's, not the unit's: the core tests compile unoptimised beside
// optimised modules, and a declaration there would name a copy no library holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#if !defined(RZ_SHARED_INSTANCES)
#define RZ_VECTOR_INSTANCE(EXTERN, ...)
#define RZ_VARIANT_INSTANCE(EXTERN, ...)
#define RZ_FUNCTION_INSTANCE(EXTERN, ...)
#define RZ_STANDARD_INSTANCES(EXTERN)
#else
#define RZ_VECTOR_INSTANCE(EXTERN, ...) EXTERN template class std::vector<__VA_ARGS__>;

// One function template's instance, its declaration as written after `template`. A unit
// that sees the declaration compiles neither its body nor the lambdas inside it.
#define RZ_FUNCTION_INSTANCE(EXTERN, ...) EXTERN template __VA_ARGS__;

// The standard library's own strings and the vectors of plain values that units of every
// module hold, compiled once in support's instances.cpp. The library declares its string's
// instance for standards up to C++17 only (its compiled copy lacks C++20's members), so each
// of our units compiled the whole string again: the largest share of the code they repeated.
#define RZ_STANDARD_INSTANCES(EXTERN)                                  \
    EXTERN template class std::basic_string<char>;                     \
    EXTERN template class std::basic_string_view<char>;                \
    RZ_VECTOR_INSTANCE(EXTERN, std::string)                            \
    RZ_VECTOR_INSTANCE(EXTERN, std::string_view)                       \
    RZ_VECTOR_INSTANCE(EXTERN, std::pair<std::string, std::string>)    \
    RZ_VECTOR_INSTANCE(EXTERN, std::size_t)                            \
    RZ_VECTOR_INSTANCE(EXTERN, std::uint32_t)                          \
    RZ_VECTOR_INSTANCE(EXTERN, std::uint8_t)                           \
    RZ_VECTOR_INSTANCE(EXTERN, std::pair<std::size_t, std::size_t>)

// A variant's copy, move and destruction live in the standard library's own base classes;
// their layout is that library's, so they are named only for the release whose bases these
// are. The class itself is left to each unit: its own members are thin forwards to them,
// and an instance of it compiled every one of them, used or not, into the owning unit, a
// third more time there for nothing the others saved.
#if defined(_GLIBCXX_RELEASE) && _GLIBCXX_RELEASE == 12
#define RZ_DETAIL_VARIANT_BASES(EXTERN, ...)                                                                   \
    EXTERN template struct std::__detail::__variant::_Variant_storage<                                         \
        std::__detail::__variant::_Traits<__VA_ARGS__>::_S_trivial_dtor, __VA_ARGS__>;                         \
    EXTERN template struct std::__detail::__variant::_Copy_ctor_base<                                          \
        std::__detail::__variant::_Traits<__VA_ARGS__>::_S_trivial_copy_ctor, __VA_ARGS__>;                    \
    EXTERN template struct std::__detail::__variant::_Move_ctor_base<                                          \
        std::__detail::__variant::_Traits<__VA_ARGS__>::_S_trivial_move_ctor, __VA_ARGS__>;                    \
    EXTERN template struct std::__detail::__variant::_Copy_assign_base<                                        \
        std::__detail::__variant::_Traits<__VA_ARGS__>::_S_trivial_copy_assign, __VA_ARGS__>;                  \
    EXTERN template struct std::__detail::__variant::_Move_assign_base<                                        \
        std::__detail::__variant::_Traits<__VA_ARGS__>::_S_trivial_move_assign, __VA_ARGS__>;                  \
    EXTERN template struct std::__detail::__variant::_Variant_base<__VA_ARGS__>;
#else
#define RZ_DETAIL_VARIANT_BASES(EXTERN, ...)
#endif

#define RZ_VARIANT_INSTANCE(EXTERN, ...) RZ_DETAIL_VARIANT_BASES(EXTERN, __VA_ARGS__)
#endif

RZ_STANDARD_INSTANCES(extern)
