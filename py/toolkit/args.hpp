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
// A str; an argument left out (nullptr) is refused as None is.
std::optional<std::string_view> arg_str(PyObject* value, const char* name);
std::optional<std::string_view> arg_bytes(PyObject* value, const char* name);
// A list itself (borrowed), not any sequence: the caller reads it by index.
PyObject* arg_list(PyObject* value, const char* name);
// A str naming a file, as the bytes of its path: UTF-8, the lone surrogates that stand for
// undecodable bytes (as os.fsdecode and the engine's own texts write them) turned back
// into those bytes, so a name that is not UTF-8 still opens.
std::optional<std::string> arg_str_path(PyObject* value, const char* name);
std::optional<bool> arg_bool(PyObject* value, const char* name);
// A Python bool or a NumPy bool (numpy.bool_), nothing else that is merely truthy.
std::optional<bool> arg_bool_or_numpy(PyObject* value, const char* name);
// A float, or an int converted to the nearest float.
std::optional<double> arg_f64(PyObject* value, const char* name);
// Any real number float() takes (an object with __float__ or __index__ too), as a float.
std::optional<double> arg_real(PyObject* value, const char* name);
// Any object with __index__; an int out of range is CPython's OverflowError naming `name`.
std::optional<std::int64_t> arg_i64(PyObject* value, const char* name);
std::optional<std::uint64_t> arg_u64(PyObject* value, const char* name);
// A file-system path: a str (encoded with the file-system encoding), bytes, or an object
// with `__fspath__` giving either. TypeError naming `name` for anything else, ValueError
// "embedded null byte" for a path no system call could take.
std::optional<std::string> arg_path(PyObject* value, const char* name);
// A sequence that is not a str; TypeError naming `name` otherwise.
bool check_sequence(PyObject* value, const char* name);
// A tuple (or subclass) of exactly `n` items; TypeError naming `name` for another object.
// A wrong length is a bare ValueError, or with `length_error` that error naming `name`.
bool check_tuple(PyObject* value, Py_ssize_t n, const char* name, PyObject* length_error = nullptr);
// How many elements to reserve for a length a Python object reported: its __len__ is its
// own word and may disagree with its items, so it never decides an allocation alone.
std::size_t reserve_hint(Py_ssize_t length) noexcept;
// Calls `each` with every item of a sequence (a new reference each), by index from 0 up
// to its length, after telling `on_length` that length; false once `each` fails or an
// item cannot be read, with the exception set. An item missing below the reported length
// is a ValueError naming `name`.
// Item `i` of a sequence that reported `length` items, or nothing with the exception set.
Ref sequence_item(PyObject* sequence, Py_ssize_t i, Py_ssize_t length, const char* name);
struct IgnoreLength {
    void operator()(Py_ssize_t) const noexcept {}
};
template <class Each, class OnLength = IgnoreLength>
bool for_each_sequence_item(PyObject* sequence, const char* name, Each&& each, OnLength&& on_length = {}) {
    const Py_ssize_t n = PySequence_Size(sequence);
    if (n < 0) return false;
    on_length(n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref item = sequence_item(sequence, i, n, name);
        if (!item || !each(std::move(item))) return false;
    }
    return true;
}
// The items of a sequence, each converted by `convert` (PyObject* -> std::optional<T>,
// raising when it gives nothing).
template <class T, class F>
std::optional<std::vector<T>> read_sequence(PyObject* sequence, const char* name, F&& convert) {
    std::vector<T> out;
    const bool read = for_each_sequence_item(
        sequence, name,
        [&](Ref item) {
            std::optional<T> value = convert(item.get());
            if (!value) return false;
            out.push_back(std::move(*value));
            return true;
        },
        [&](Py_ssize_t length) { out.reserve(reserve_hint(length)); });
    if (!read) return std::nullopt;
    return out;
}
// The items of a non-str sequence, each a str.
std::optional<std::vector<std::string>> str_sequence(PyObject* value, const char* name);
// The items of a non-str sequence, each a str converted by arg_str_path.
std::optional<std::vector<std::string>> path_sequence(PyObject* value, const char* name);

// One element of a callable_formats argument: (name, first, second, flag), the two middle
// objects kept as they are (a new reference each).
struct CallableFormat {
    std::string name;
    Ref first;
    Ref second;
    bool flag = false;
};
// A non-str sequence of 4-tuples (str, any, any, bool or NumPy bool), read by iteration in
// the order the object yields them; TypeError naming `callable_formats` for a wrong shape,
// the iteration's own exception as it is. Nothing partial survives a failure.
std::optional<std::vector<CallableFormat>> extract_callable_formats_arg(PyObject* value);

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
