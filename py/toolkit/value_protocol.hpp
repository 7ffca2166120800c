// The value protocol of immutable views: equality, hashing, repr, copying and pattern
// matching, all driven by one per-class field list so that the five agree.
#pragma once

#include <vector>

#include "py/toolkit/errors.hpp"
#include "py/toolkit/ref.hpp"
#include "py/toolkit/types.hpp"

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

// How `__deepcopy__` takes its ignored memo: one positional `memo` (the transcript views),
// or a required `_memo` by position or keyword, with text signatures on both methods (the
// tool and command views).
enum class MemoParameter { positional, named };

// Appends __copy__ and __deepcopy__, both returning the object itself, to a class's method
// table, keeping (or adding) its sentinel.
void add_copy_methods(std::vector<PyMethodDef>& methods, MemoParameter memo = MemoParameter::positional);
// A table of the two copy methods after `methods`.
std::vector<PyMethodDef> with_copy_methods(std::vector<PyMethodDef> methods, MemoParameter memo);

// The protocol's slots for a class whose hash covers its whole field list.
template <FieldsFn F>
std::vector<PyType_Slot> value_protocol_slots() {
    return {{Py_tp_richcompare, reinterpret_cast<void*>(&value_richcompare<F>)},
            {Py_tp_hash, reinterpret_cast<void*>(&value_hash<F>)},
            {Py_tp_repr, reinterpret_cast<void*>(&value_repr<F>)}};
}

using HashFn = Py_hash_t (*)(PyObject* self);

// ---- value classes from tables ----------------------------------------------------------

// What a value class is made of besides its native layout and field list.
struct ValueClassParts {
    const char* name;
    const char* module_path;
    const char* doc;
    PyGetSetDef* getset;   // null-terminated
    PyMethodDef* methods;  // null-terminated
    const std::vector<const char*>* match_args = nullptr;
    std::vector<PyType_Slot> extra = {};  // constructor, special methods
    ClassHandle* base = nullptr;
    bool subclassable = false;
    HashFn hash = nullptr;  // null: the hash of the whole field list
};

// The one builder of value classes: the native slots of S, the value protocol over F, the
// property and method tables, then the extra slots.
template <class S, FieldsFn F>
ClassDescription describe_value_class(ValueClassParts parts) {
    auto slots = native_slots<S>();
    for (auto s : value_protocol_slots<F>()) {
        if (s.slot == Py_tp_hash && parts.hash) s.pfunc = reinterpret_cast<void*>(parts.hash);
        slots.push_back(s);
    }
    slots.push_back({Py_tp_getset, parts.getset});
    slots.push_back({Py_tp_methods, parts.methods});
    for (const auto& s : parts.extra) slots.push_back(s);
    return {parts.name, parts.module_path, parts.base, parts.doc, parts.subclassable,
            static_cast<int>(sizeof(Native<S>)), std::move(slots), parts.match_args};
}

// The property table of a table of properties P (each with `name` and `doc`): every entry
// reads through `get` with its property as the closure; null-terminated.
template <class P>
std::vector<PyGetSetDef> property_table(const std::vector<P>& props, getter get) {
    std::vector<PyGetSetDef> defs;
    defs.reserve(props.size() + 1);
    for (const auto& p : props) {
        defs.push_back({p.name, get, nullptr, p.doc, const_cast<void*>(static_cast<const void*>(&p))});
    }
    defs.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
    return defs;
}

// The names of the properties that are fields of the value protocol, in table order.
template <class P>
std::vector<const char*> field_names(const std::vector<P>& props) {
    std::vector<const char*> names;
    for (const auto& p : props)
        if (p.field) names.push_back(p.name);
    return names;
}

}  // namespace rz::py
