// The static description of the module's Python API from which its type stubs are
// generated: constant records of every module function, class and block of class members.
// A function's or a native method's record is its declaration, which its binding reads
// (py/declare.hpp), and the module's own lists of functions and of each class's methods are
// what the walk reads; each stub source lists its records of classes and of the member blocks
// no binding declares (properties, class attributes, the methods slots serve), which nothing
// in the module reads while it runs. The stub
// generator walks them (walk.cpp, records_module.cpp).
//
// The generator checks every record's names, order, defaults, kinds and docstrings (a member's
// only where its record carries one) against the run-time objects before it writes a stub, so
// the stubs cannot drift from the module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "py/stubs/types.hpp"
#include "py/toolkit/python.hpp"

namespace rz::py::stubs {

// A constant UTF-8 text with its length (not terminated); empty is length 0.
struct Text {
    const char* data = "";
    std::size_t size = 0;
    constexpr Text() = default;
    template <std::size_t N>
    constexpr Text(const char (&s)[N]) : data(s), size(N - 1) {}
    constexpr std::string_view view() const { return {data, size}; }
};

struct SourceLocation {
    Text file;
    std::uint32_t line = 0;
    std::uint32_t column = 1;
};

enum class ParameterKind : std::uint8_t { PositionalOrKeyword, VariadicPositional };

struct ParameterRecord {
    Text name;
    TypeProvider type = nullptr;
    // Present exactly when the parameter is optional: the Python expression after `=`.
    DefaultTextProvider default_text = nullptr;
    // Present when a default is and the type is derived rather than written by hand.
    DefaultTypeModuleProvider default_type_module = nullptr;
    ParameterKind kind = ParameterKind::PositionalOrKeyword;
};

struct FunctionRecord {
    Text name;
    std::span<const ParameterRecord> parameters;
    TypeProvider returns = nullptr;
    Text doc;  // the text Python shows as __doc__ (the signature line dropped); empty for none
    SourceLocation location;
};

// A value unique to one native class: what joins member blocks to their class record.
using ClassIdentity = const void* (*)();

template <Lit Module, Lit Name>
const void* class_identity() {
    static const char tag = 0;
    return &tag;
}

struct ClassRecord {
    Text module_path;  // empty: the generator's default module
    Text name;
    Text doc;
    std::span<const TypeProvider> bases;
    ClassIdentity identity = nullptr;
    bool subclassable = false;
};

struct MemberRecord {
    Text name;
    TypeProvider type = nullptr;
    Text doc;  // empty for most members: the stub shows only the docstrings recorded here
};

enum class MethodKind : std::uint8_t { Instance, Static, Class, Constructor };

struct MethodRecord {
    Text name;
    std::span<const ParameterRecord> parameters;  // without the receiver
    TypeProvider returns = nullptr;
    Text doc;
    MethodKind kind = MethodKind::Instance;
};

struct MemberBlock {
    ClassIdentity identity = nullptr;
    std::span<const MemberRecord> class_attributes;
    std::span<const MemberRecord> properties;
    std::span<const MemberRecord> settable_properties;
    std::span<const MethodRecord> methods;
    SourceLocation location;
};

// The class and member-block records of one stub source, in its order.
struct Records {
    std::span<const ClassRecord* const> classes;
    std::span<const MemberBlock* const> member_blocks;
};
Records command_records();
Records model_records();
Records native_class_records();
Records tool_records();

// Every record as plain Python data (every provider called): the functions given, in their
// order, the classes and member blocks of the stub sources and the blocks of methods given:
// {"functions": [...], "classes": [...], "member_blocks": [...]}; nullptr with the error set.
PyObject* declarations(std::span<const FunctionRecord* const> functions,
                       std::span<const MemberBlock* const> method_blocks);

}  // namespace rz::py::stubs
