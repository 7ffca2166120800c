// Type objects built once per process from class descriptions, and the instance layout
// shared by every native class: the object header followed by one native value.
#pragma once

#include <new>
#include <utility>
#include <vector>

#include "py/toolkit/errors.hpp"
#include "py/toolkit/once.hpp"
#include "py/toolkit/ref.hpp"

namespace rz::py {

class ClassHandle;

struct ClassDescription {
    const char* name;         // class name, e.g. "UserEvent"
    const char* module_path;  // e.g. "re_zizavezozi.models"; nullptr for none
    ClassHandle* base;        // nullptr: object
    const char* doc;          // "" leaves __doc__ None
    bool subclassable;
    int basicsize;            // size of the instance layout (see Native<T>)
    std::vector<PyType_Slot> slots;  // constructor, members, special methods (no terminator)
    // Field names in field order; set as __match_args__ when not null.
    const std::vector<const char*>* match_args = nullptr;
    // A class whose name stays bare (no module path) still names its module here: set as
    // `__module__` in its dictionary, so help() and pickling find it; nullptr leaves it unset.
    const char* module_attribute = nullptr;
};

// Owns the lazily built type object of one class description.
class ClassHandle {
public:
    explicit ClassHandle(ClassDescription (*describe)()) : describe_(describe) {}
    // The type object, built on first call; a failure to build it is fatal.
    PyTypeObject* type();
    bool is_instance(PyObject* o) { return PyObject_TypeCheck(o, type()); }
    // Exact-type check (a subclass does not count).
    bool is_exact(PyObject* o) { return Py_TYPE(o) == type(); }

private:
    ClassDescription (*describe_)();
    OnceCell<PyTypeObject*> cell_;
};

// Instance layout: object header, then the native value.
template <class T>
struct Native {
    PyObject_HEAD
    T value;
};

template <class T>
T& native(PyObject* self) {
    return reinterpret_cast<Native<T>*>(self)->value;
}

template <class T>
void native_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    native<T>(self).~T();
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_fn(self);
    Py_DECREF(type);
}

// Allocates an instance of `type` and constructs its native value from `args`.
template <class T, class... A>
PyObject* new_native(PyTypeObject* type, A&&... args) {
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = alloc(type, 0);
    if (!self) return nullptr;
    try {
        new (&native<T>(self)) T(std::forward<A>(args)...);
    } catch (...) {
        // The value never came to life: free the memory without running its destructor.
        auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
        free_fn(self);
        Py_DECREF(type);
        throw;
    }
    return self;
}

// Slots every native class of value type T needs (deallocation).
template <class T>
std::vector<PyType_Slot> native_slots() {
    return {{Py_tp_dealloc, reinterpret_cast<void*>(&native_dealloc<T>)}};
}

}  // namespace rz::py
