// The value protocol of immutable views: equality, hashing, repr, copying and pattern
// matching, all driven by one per-class field list so that the five agree.
#pragma once

#include <vector>

#include "py/toolkit/errors.hpp"
#include "py/toolkit/ref.hpp"

namespace rz::py {

struct Field {
    const char* name;
    Ref value;
};

struct FieldList {
    const char* class_name = "";  // the defining class's own name, for repr
    std::vector<Field> fields;
    void add(const char* name, Ref value) { fields.push_back({name, std::move(value)}); }
};

// Fills the field list of `self`; false with a Python error set.
using FieldsFn = bool (*)(PyObject* self, FieldList& out);

// New reference to True/False, or nullptr with an error.
PyObject* fields_equal(const FieldList& left, const FieldList& right);
// Hash of the tuple of the values (-1 with an error set).
Py_hash_t fields_hash(const FieldList& list);
PyObject* fields_repr(const FieldList& list);
// Hash of the tuple of `values` with -1 mapped to -2; -1 on error.
Py_hash_t hash_tuple(std::initializer_list<PyObject*> values);

template <FieldsFn F>
PyObject* value_richcompare(PyObject* a, PyObject* b, int op) {
    return guarded([&]() -> PyObject* {
        if (op == Py_NE) {
            int eq = PyObject_RichCompareBool(a, b, Py_EQ);
            if (eq < 0) return nullptr;
            return PyBool_FromLong(!eq);
        }
        if (op != Py_EQ || Py_TYPE(a) != Py_TYPE(b)) Py_RETURN_NOTIMPLEMENTED;
        FieldList left, right;
        if (!F(a, left) || !F(b, right)) return nullptr;
        return fields_equal(left, right);
    });
}

template <FieldsFn F>
Py_hash_t value_hash(PyObject* self) {
    return guarded(
        [&]() -> Py_hash_t {
            FieldList list;
            if (!F(self, list)) return -1;
            return fields_hash(list);
        },
        Py_hash_t{-1});
}

template <FieldsFn F>
PyObject* value_repr(PyObject* self) {
    return guarded([&]() -> PyObject* {
        FieldList list;
        if (!F(self, list)) return nullptr;
        return fields_repr(list);
    });
}

PyObject* copy_self(PyObject* self, PyObject* unused);
PyObject* deepcopy_self(PyObject* self, PyObject* memo);

// Appends __copy__ and __deepcopy__ to a class's method table (before its sentinel).
void add_copy_methods(std::vector<PyMethodDef>& methods);

// The protocol's slots for a class whose hash covers its whole field list.
template <FieldsFn F>
std::vector<PyType_Slot> value_protocol_slots() {
    return {{Py_tp_richcompare, reinterpret_cast<void*>(&value_richcompare<F>)},
            {Py_tp_hash, reinterpret_cast<void*>(&value_hash<F>)},
            {Py_tp_repr, reinterpret_cast<void*>(&value_repr<F>)}};
}

}  // namespace rz::py
