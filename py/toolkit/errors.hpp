// Where core errors and C++ exceptions become Python exceptions. Every entry point from
// CPython runs its body through `guarded`, so no C++ exception crosses into the interpreter.
#pragma once

#include <exception>
#include <new>
#include <string>
#include <string_view>

#include "core/support/assert.hpp"
#include "core/support/result.hpp"
#include "py/toolkit/python.hpp"

namespace rz::py {

template <class T>
class OnceCell;

// An exception class of the module (`name` qualified, as "_native.X"), derived from `base`
// and made once into `cell`; a failure to make it is fatal, as the module cannot run
// without its exception classes.
PyObject* exception_type(OnceCell<PyObject*>& cell, const char* name, const char* doc, PyObject* base);

// The exception for broken invariants: derived from BaseException so that ordinary
// `except Exception` handlers do not swallow a bug.
PyObject* panic_exception_type();

// Raises the panic exception with `message`; returns nullptr for tail calls.
PyObject* raise_panic(std::string_view message);

// ValueError with the message, or KeyError with the missing item in single quotes, by the
// error's kind; returns nullptr.
PyObject* raise_core_error(const core::support::Error& error);

// Raises `type` with a UTF-8 message; returns nullptr.
PyObject* raise(PyObject* type, std::string_view message);

// Converts the C++ exception in flight into a Python exception.
void raise_from_current_exception() noexcept;

// Runs `body`; a C++ exception becomes a Python exception and `failed` is returned.
template <class F, class R = decltype(std::declval<F>()())>
R guarded(F&& body, R failed) noexcept {
    try {
        return body();
    } catch (...) {
        raise_from_current_exception();
        return failed;
    }
}

template <class F>
PyObject* guarded(F&& body) noexcept {
    return guarded(std::forward<F>(body), static_cast<PyObject*>(nullptr));
}

}  // namespace rz::py
