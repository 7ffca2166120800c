// A module function or a method of a native class declared once: its stub record (parameter
// names, order, defaults and types, result, docstring) is what the binder reads arguments by,
// what Python shows as the text signature, and what the stub generator writes. Nothing
// registers itself: the module's lists of functions (module.cpp, the tools functions) and
// each class's list of methods are the only lists, and the stub walk reads those.
#pragma once

#include <array>
#include <cstddef>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "py/stubs/records.hpp"
#include "py/toolkit/args.hpp"

namespace rz::py {

// One Python function of the module: its declaration and its entry, a keyword-taking C
// function, or one of no arguments (METH_NOARGS, whose refusals Python words). The method
// definition Python keeps a pointer to is written from the record on
// first use and lives as long as the declaration.
class NativeFunction {
public:
    NativeFunction(const stubs::FunctionRecord& record, PyCFunction entry,
                   int flags = METH_VARARGS | METH_KEYWORDS) noexcept
        : record_(record), entry_(entry), flags_(flags) {}
    NativeFunction(const NativeFunction&) = delete;
    NativeFunction& operator=(const NativeFunction&) = delete;

    const stubs::FunctionRecord& record() const noexcept { return record_; }
    // The definition for PyCFunction_NewEx: name, entry, and "name(a, b=None)\n--\n\n" + doc.
    PyMethodDef* method() const;

private:
    const stubs::FunctionRecord& record_;
    PyCFunction entry_;
    int flags_;
    mutable std::once_flag built_;
    mutable std::string doc_;
    mutable PyMethodDef def_{};
};

// "name(a, b=None)": the signature line Python's inspect reads back from the docstring.
std::string text_signature(std::string_view name, std::span<const stubs::ParameterRecord> parameters);

namespace detail {

template <std::size_t N>
constexpr std::array<Param, N> params_of(std::span<const stubs::ParameterRecord> records) {
    std::array<Param, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = Param{records[i].name.data, records[i].default_text == nullptr};
    return out;
}

// "name()" for a function, "Class.name()" for a method (its constructor "Class.__new__()"):
// how binding messages name the callable, as Python names one by its qualified name.
template <stubs::Lit Owner, const auto& R>
constexpr auto call_name() {
    constexpr std::size_t owner = Owner.view().size();
    constexpr std::size_t dot = owner == 0 ? 0 : 1;
    std::array<char, owner + dot + R.name.size + 3> out{};
    for (std::size_t i = 0; i < owner; ++i) out[i] = Owner.chars[i];
    if (dot) out[owner] = '.';
    for (std::size_t i = 0; i < R.name.size; ++i) out[owner + dot + i] = R.name.data[i];
    out[owner + dot + R.name.size] = '(';
    out[owner + dot + R.name.size + 1] = ')';
    return out;
}

template <stubs::Lit Owner, const auto& R>
struct Declared {
    static constexpr std::size_t kCount = R.parameters.size();
    static constexpr std::array<Param, kCount> kParams = params_of<kCount>(R.parameters);
    static constexpr auto kName = call_name<Owner, R>();
    static constexpr std::string_view name() { return {kName.data(), kName.size() - 1}; }
};

}  // namespace detail

// Binds a call's arguments by the parameters of `R`, in their order; nullopt with TypeError
// set as Python words it.
template <const stubs::FunctionRecord& R>
std::optional<Bound<R.parameters.size()>> bind(PyObject* args, PyObject* kwargs) {
    using D = detail::Declared<"", R>;
    return rz::py::bind(D::name(), D::kParams, args, kwargs);
}

// Binds a call of method `R` of class `Class` by its parameters (the receiver apart).
template <stubs::Lit Class, const stubs::MethodRecord& R>
std::optional<Bound<R.parameters.size()>> bind_method(PyObject* args, PyObject* kwargs) {
    using D = detail::Declared<Class, R>;
    return rz::py::bind(D::name(), D::kParams, args, kwargs);
}

// One method of a native class: its declaration and, unless a slot of the type serves it (the
// constructor, an operator), the entry its method table names with Python's calling
// convention for that entry.
struct NativeMethod {
    const stubs::MethodRecord& record;
    PyCFunction entry = nullptr;
    int convention = METH_VARARGS | METH_KEYWORDS;
    // The docstring Python shows where the record carries none, which the stub leaves out.
    const char* unstubbed_doc = nullptr;
};

// The methods of one native class in the order its stub shows them: the one list of them,
// from which the method table Python reads, the class's text signature and the member
// block of the stub walk are written.
class NativeMethods {
public:
    NativeMethods(stubs::ClassIdentity identity, std::initializer_list<NativeMethod> methods,
                  stubs::SourceLocation location);
    NativeMethods(const NativeMethods&) = delete;
    NativeMethods& operator=(const NativeMethods&) = delete;

    // The entries of the method table, unterminated: "name($self, a, b=None)\n--\n\n" + doc.
    std::vector<PyMethodDef> definitions() const;
    // The same, terminated, built on first use and kept as long as the list.
    PyMethodDef* table() const;
    // "Name(a, b=None)\n--\n\n" + `doc`: the class docstring, whose first line Python reads
    // as the constructor's signature (that of the declared __new__, or none); written on the
    // first call and kept as long as the list.
    const char* class_doc(std::string_view name, std::string_view doc = {}) const;
    // The stub walk's member block of these methods.
    const stubs::MemberBlock& block() const noexcept { return block_; }

private:
    std::vector<NativeMethod> methods_;
    std::vector<stubs::MethodRecord> records_;
    stubs::MemberBlock block_;
    mutable std::once_flag built_;
    mutable std::vector<std::string> docs_;
    mutable std::vector<PyMethodDef> table_;
    mutable std::once_flag class_doc_built_;
    mutable std::string class_doc_;
};

// Adds each function to the module in order (`__all__` follows); false with the error set.
bool add_functions(PyObject* module, std::span<const NativeFunction* const> functions);

}  // namespace rz::py
