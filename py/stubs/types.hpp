// Declared types of the stub records. Most are derived from the native type of a value by
// fixed rules (a leaf per scalar, path, JSON value and class; compositions for optional
// values, sequences, lists and fixed tuples), in an input form for parameters and an output
// form for results and properties; the rest are written by hand with their imports.
// Every provider builds a fresh value on each call and keeps no state.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rz::py::stubs {

// A string literal usable as a template argument.
template <std::size_t N>
struct Lit {
    char chars[N]{};
    constexpr Lit(const char (&s)[N]) { std::copy_n(s, N, chars); }
    constexpr std::string_view view() const { return {chars, N - 1}; }
};

// A module a stub refers to: the generator's default module, or a dotted path.
struct ModuleRef {
    bool is_default = false;
    std::string path;  // empty for the default module
    friend bool operator==(const ModuleRef&, const ModuleRef&) = default;
    friend auto operator<=>(const ModuleRef&, const ModuleRef&) = default;
};

struct TypeExpression {
    std::string text;
    std::optional<ModuleRef> source_module;  // only on leaves that name a class
    std::vector<ModuleRef> imports;          // a set: sorted, no repeats
    std::map<std::string, ModuleRef> references;  // bare class name -> defining module
};

using TypeProvider = TypeExpression (*)();
using DefaultTextProvider = std::string (*)();
using DefaultTypeModuleProvider = std::optional<ModuleRef> (*)();

void add_import(TypeExpression& e, ModuleRef module);
ModuleRef named(std::string_view path);

// Native type tags.
struct Str {};
struct Int {};
struct Float {};
struct Bool {};
struct Nothing {};    // no result
struct Any {};        // a JSON value or any Python object
struct Timestamp {};
struct Path {};       // a file path
template <class T>
struct Opt {};
template <class T>
struct Vec {};        // a growable sequence
template <class... T>
struct Tup {};        // a fixed tuple
template <Lit Module, Lit Name>
struct Cls {};        // a class of the system under a module path
template <Lit Name>
struct DefaultCls {}; // a class of the system in the default module
template <Lit Text>
struct Plain {};      // a builtin written by hand, importing nothing

enum class Form { In, Out };

template <Form F, class T>
struct Derive;

TypeExpression builtin_leaf(std::string_view name);
TypeExpression leaf(std::string_view text, std::optional<ModuleRef> source, std::vector<ModuleRef> imports);
TypeExpression class_leaf(std::string_view module_path, std::string_view name);
TypeExpression default_class_leaf(std::string_view name);
TypeExpression path_in();
TypeExpression wrap(std::string_view open, const TypeExpression& inner, std::string_view module);
TypeExpression tuple_of(const std::vector<TypeExpression>& parts);

template <Form F>
struct Derive<F, Str> {
    static TypeExpression build() { return builtin_leaf("str"); }
};
template <Form F>
struct Derive<F, Int> {
    static TypeExpression build() { return builtin_leaf("int"); }
};
template <Form F>
struct Derive<F, Float> {
    static TypeExpression build() { return builtin_leaf("float"); }
};
template <Form F>
struct Derive<F, Bool> {
    static TypeExpression build() { return builtin_leaf("bool"); }
};
template <Form F>
struct Derive<F, Nothing> {
    static TypeExpression build() { return leaf("None", std::nullopt, {}); }
};
template <Form F>
struct Derive<F, Any> {
    static TypeExpression build() { return leaf("typing.Any", std::nullopt, {named("typing")}); }
};
template <Form F>
struct Derive<F, Timestamp> {
    static TypeExpression build() { return leaf("datetime.datetime", named("datetime"), {named("datetime")}); }
};
template <>
struct Derive<Form::In, Path> {
    static TypeExpression build() { return path_in(); }
};
template <>
struct Derive<Form::Out, Path> {
    static TypeExpression build() { return leaf("pathlib.Path", named("pathlib"), {named("pathlib")}); }
};
template <Form F, Lit M, Lit N>
struct Derive<F, Cls<M, N>> {
    static TypeExpression build() { return class_leaf(M.view(), N.view()); }
};
template <Form F, Lit N>
struct Derive<F, DefaultCls<N>> {
    static TypeExpression build() { return default_class_leaf(N.view()); }
};
template <Form F, Lit T>
struct Derive<F, Plain<T>> {
    static TypeExpression build() { return leaf(T.view(), std::nullopt, {}); }
};
template <Form F, class T>
struct Derive<F, Opt<T>> {
    static TypeExpression build() { return wrap("typing.Optional[", Derive<F, T>::build(), "typing"); }
};
template <class T>
struct Derive<Form::In, Vec<T>> {
    static TypeExpression build() { return wrap("typing.Sequence[", Derive<Form::In, T>::build(), "typing"); }
};
template <class T>
struct Derive<Form::Out, Vec<T>> {
    static TypeExpression build() { return wrap("builtins.list[", Derive<Form::Out, T>::build(), "builtins"); }
};
template <Form F, class... T>
struct Derive<F, Tup<T...>> {
    static TypeExpression build() { return tuple_of({Derive<F, T>::build()...}); }
};

// Providers of derived types, for a parameter (input form) or a result or property.
template <class T>
TypeExpression param() {
    return Derive<Form::In, T>::build();
}
template <class T>
TypeExpression result() {
    return Derive<Form::Out, T>::build();
}

// A type written by hand: its text and the whole modules it imports.
TypeExpression written_expression(std::string_view text, std::initializer_list<std::string_view> imports);
template <Lit Text, Lit... Imports>
TypeExpression written() {
    return written_expression(Text.view(), {Imports.view()...});
}

// Default texts: None as it is; booleans and integers as Python's repr of the value.
std::string default_none();
std::string render_bool_default(bool value);
std::string render_signed_default(std::int64_t value);
std::string render_unsigned_default(std::uint64_t value);
template <bool V>
std::string default_bool() {
    return render_bool_default(V);
}
template <std::int64_t V>
std::string default_signed() {
    return render_signed_default(V);
}
template <std::uint64_t V>
std::string default_unsigned() {
    return render_unsigned_default(V);
}

// The source module of the type a derived parameter's default has as a Python value.
template <class T>
std::optional<ModuleRef> default_type_module() {
    return Derive<Form::Out, T>::build().source_module;
}

}  // namespace rz::py::stubs
