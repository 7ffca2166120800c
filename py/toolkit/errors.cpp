// Conversion of core errors and C++ exceptions to Python exceptions.
#include "py/toolkit/errors.hpp"

#include <stdexcept>

#include "py/toolkit/once.hpp"

namespace rz::py {

PyObject* exception_type(OnceCell<PyObject*>& cell, const char* name, const char* doc, PyObject* base) {
    return cell.get_or_init([&] {
        PyObject* type = PyErr_NewExceptionWithDoc(name, doc, base, nullptr);
        if (!type) {
            PyErr_Print();
            Py_FatalError("Failed to initialize new exception type.");
        }
        return type;
    });
}

PyObject* panic_exception_type() {
    static OnceCell<PyObject*> cell;
    return exception_type(cell, "_native.InvariantPanic",
                          "A broken internal invariant of the native module (a bug, not bad input).",
                          PyExc_BaseException);
}

PyObject* raise(PyObject* type, std::string_view message) {
    PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                          "replace");
    if (!text) return nullptr;
    PyErr_SetObject(type, text);
    Py_DECREF(text);
    return nullptr;
}

PyObject* raise_panic(std::string_view message) { return raise(panic_exception_type(), message); }

PyObject* raise_core_error(const core::support::Error& error) {
    // A missing item's argument is the item quoted, as a dict's own KeyError would show it.
    if (error.kind == core::support::ErrorKind::key) return raise(PyExc_KeyError, "'" + error.message + "'");
    return raise(PyExc_ValueError, error.message);
}

void raise_from_current_exception() noexcept {
    try {
        throw;
    } catch (const core::support::InvariantViolation& e) {
        raise_panic(e.what());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::length_error&) {
        // A size beyond what a container can hold: an allocation that cannot be made.
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        raise_panic(std::string("internal error: ") + e.what());
    } catch (...) {
        raise_panic("internal error: unknown exception");
    }
}

}  // namespace rz::py
