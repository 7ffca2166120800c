// Argument binding for native functions, methods and constructors: parameters bind like
// those of a Python function (by position or keyword, with defaults), failures use
// Python's own wording, and conversion errors name the parameter.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "py/toolkit/ref.hpp"

namespace rz::py {

struct Param {
    const char* name;
    bool required = true;
};

// Binds `args`/`kwargs` to `params`; `out[i]` receives a borrowed reference or nullptr
// when parameter i was omitted (None given for an optional parameter counts as omitted).
// `function` is how messages name the callable, e.g. "EditSpan.__new__()".
// Returns false with TypeError set on a binding failure.
bool bind_arguments(std::string_view function, std::span<const Param> params, PyObject* args,
                    PyObject* kwargs, std::span<PyObject*> out);

template <std::size_t N>
struct Bound {
    std::array<PyObject*, N> values{};
    PyObject* operator[](std::size_t i) const { return values[i]; }
};

template <std::size_t N>
std::optional<Bound<N>> bind(std::string_view function, const std::array<Param, N>& params,
                             PyObject* args, PyObject* kwargs) {
    Bound<N> bound;
    if (!bind_arguments(function, params, args, kwargs, bound.values)) return std::nullopt;
    return bound;
}

// Re-raises a pending TypeError as "argument '<name>': <message>"; other errors pass.
void prefix_argument_error(const char* name);

// Conversions of one argument. Each returns nullopt with the Python error set (already
// prefixed with the parameter name where the wording asks for it).
std::optional<std::string_view> arg_str(PyObject* value, const char* name);
std::optional<std::string_view> arg_bytes(PyObject* value, const char* name);
std::optional<bool> arg_bool(PyObject* value, const char* name);
// A Python bool or a NumPy bool (numpy.bool_), nothing else that is merely truthy.
std::optional<bool> arg_bool_or_numpy(PyObject* value, const char* name);
// A float, or an int converted to the nearest float.
std::optional<double> arg_f64(PyObject* value, const char* name);
std::optional<std::int64_t> arg_i64(PyObject* value, const char* name);
std::optional<std::uint64_t> arg_u64(PyObject* value, const char* name);
// A file-system path: a str (encoded with the file-system encoding), bytes, or an object
// with `__fspath__` giving either. TypeError naming `name` for anything else, ValueError
// "embedded null byte" for a path no system call could take.
std::optional<std::string> arg_path(PyObject* value, const char* name);
// A sequence that is not a str; TypeError naming `name` otherwise.
bool check_sequence(PyObject* value, const char* name);
// The items of a non-str sequence, each a str.
std::optional<std::vector<std::string>> str_sequence(PyObject* value, const char* name);

// The conversion message for a value of the wrong type.
void raise_not_instance(PyObject* value, const char* expected, const char* name);
// The same message without the argument name ("'int' object is not an instance of 'str'"),
// for values that are not arguments (a callback's result, a mapping's item); nullptr.
PyObject* raise_bare_not_instance(PyObject* value, const char* expected);

// Whether an optional parameter was passed explicitly as None (binding drops it).
bool passed_none(PyObject* args, PyObject* kwargs, Py_ssize_t position, const char* name);

// A keyword-taking C function cast for a method table.
template <class F>
PyCFunction cfunc(F* f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

}  // namespace rz::py
