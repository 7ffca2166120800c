// The value protocol of immutable views: equality, hashing, repr, copying and pattern
// matching, all driven by one per-class field list so that the five agree.
#pragma once

#include <utility>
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

// The protocol's slots over a class's field list `fields`: written once here, and each
// class's slot (below) only names its list, so that a class costs a forwarding function
// a slot, not a copy of the protocol.
PyObject* fields_richcompare(PyObject* a, PyObject* b, int op, FieldsFn fields);
Py_hash_t fields_hash_of(PyObject* self, FieldsFn fields);
PyObject* fields_repr_of(PyObject* self, FieldsFn fields);

template <FieldsFn F>
PyObject* value_richcompare(PyObject* a, PyObject* b, int op) {
    return fields_richcompare(a, b, op, F);
}

template <FieldsFn F>
Py_hash_t value_hash(PyObject* self) {
    return fields_hash_of(self, F);
}

template <FieldsFn F>
PyObject* value_repr(PyObject* self) {
    return fields_repr_of(self, F);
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

// The functions of a value class's slots that depend on its native type and field list.
struct ValueClassSlots {
    void* dealloc;
    void* richcompare;
    void* hash;  // replaced by the parts' own hash when they carry one
    void* repr;
    int basicsize;
};

// The one builder of value classes: the native slots, the value protocol, the property and
// method tables, then the extra slots.
ClassDescription build_value_class(ValueClassParts parts, const ValueClassSlots& slots);

// The builder for native layout S and field list F.
template <class S, FieldsFn F>
ClassDescription describe_value_class(ValueClassParts parts) {
    return build_value_class(std::move(parts), {reinterpret_cast<void*>(&native_dealloc<S>),
                                                reinterpret_cast<void*>(&value_richcompare<F>),
                                                reinterpret_cast<void*>(&value_hash<F>),
                                                reinterpret_cast<void*>(&value_repr<F>),
                                                static_cast<int>(sizeof(Native<S>))});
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
