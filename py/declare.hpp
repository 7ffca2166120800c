// A module function declared once: its stub record (parameter names, order, defaults and
// types, result, docstring) is what the binder reads arguments by, what Python shows as the
// text signature, and what the stub generator writes. Nothing registers itself: the module's
// lists of functions (module.cpp, the tools functions) are the only lists, and the stub walk
// reads those.
#pragma once

#include <array>
#include <cstddef>
#include <mutex>
#include <optional>
#include <span>
#include <string>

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

// "name()", how binding messages name a function.
template <const stubs::FunctionRecord& R>
constexpr auto call_name() {
    std::array<char, R.name.size + 3> out{};
    for (std::size_t i = 0; i < R.name.size; ++i) out[i] = R.name.data[i];
    out[R.name.size] = '(';
    out[R.name.size + 1] = ')';
    return out;
}

template <const stubs::FunctionRecord& R>
struct Declared {
    static constexpr std::size_t kCount = R.parameters.size();
    static constexpr std::array<Param, kCount> kParams = params_of<kCount>(R.parameters);
    static constexpr auto kName = call_name<R>();
};

}  // namespace detail

// Binds a call's arguments by the parameters of `R`, in their order; nullopt with TypeError
// set as Python words it.
template <const stubs::FunctionRecord& R>
std::optional<Bound<R.parameters.size()>> bind(PyObject* args, PyObject* kwargs) {
    using D = detail::Declared<R>;
    return rz::py::bind(std::string_view(D::kName.data(), R.name.size + 2), D::kParams, args, kwargs);
}

// Adds each function to the module in order (`__all__` follows); false with the error set.
bool add_functions(PyObject* module, std::span<const NativeFunction* const> functions);

}  // namespace rz::py
