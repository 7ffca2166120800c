// Shared operations of the view value protocol.
#include "py/toolkit/value_protocol.hpp"

#include <array>
#include <string>

#include "py/toolkit/args.hpp"

namespace rz::py {
namespace {

// Gives value classes their equality, hash, repr and copy methods, and assembles their class
// descriptions. For each comparison, hash or repr, a per-class callback fills a fresh FieldList,
// which the shared functions then walk in field order. The slot entry points run inside `guarded`,
// so a C++ exception comes out as a Python error. Hashing goes through a temporary tuple of the
// values, and copying hands back the same object with a new reference.
Ref tuple_of(const FieldList& list) {
    Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(list.fields.size())));
    if (!tuple) return tuple;
    for (std::size_t i = 0; i < list.fields.size(); ++i) {
        PyObject* v = list.fields[i].value.get();
        // PyTuple_SetItem steals a reference while the list keeps its own, hence the extra one.
        // Field values must not be null here.
        Py_INCREF(v);
        PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(i), v);
    }
    return tuple;
}

// CPython reads -1 from a hash function as failure, so a genuine -1 becomes -2; a -1 with an error
// pending passes through.
Py_hash_t fix_hash(Py_hash_t h) { return h == -1 && !PyErr_Occurred() ? -2 : h; }

}  // namespace

PyObject* fields_richcompare(PyObject* a, PyObject* b, int op, FieldsFn fields) {
    return guarded([&]() -> PyObject* {
        if (op == Py_NE) {
            // Asks for equality through the full protocol and negates it, so `!=` cannot disagree
            // with `==`. An object compared with itself is settled by identity, without filling a
            // list.
            int eq = PyObject_RichCompareBool(a, b, Py_EQ);
            if (eq < 0) return nullptr;
            return PyBool_FromLong(!eq);
        }
        // Types must match exactly: a subclass instance is not compared field by field with a base
        // instance. NotImplemented lets Python try the other operand, and makes an ordering such
        // as `<` end in TypeError if that one declines too.
        if (op != Py_EQ || Py_TYPE(a) != Py_TYPE(b)) Py_RETURN_NOTIMPLEMENTED;
        FieldList left, right;
        if (!fields(a, left) || !fields(b, right)) return nullptr;
        return fields_equal(left, right);
    });
}

Py_hash_t fields_hash_of(PyObject* self, FieldsFn fields) {
    return guarded(
        [&]() -> Py_hash_t {
            FieldList list;
            if (!fields(self, list)) return -1;
            return fields_hash(list);
        },
        Py_hash_t{-1});
}

PyObject* fields_repr_of(PyObject* self, FieldsFn fields) {
    return guarded([&]() -> PyObject* {
        FieldList list;
        if (!fields(self, list)) return nullptr;
        return fields_repr(list);
    });
}

ClassDescription build_value_class(ValueClassParts parts, const ValueClassSlots& native) {
    std::vector<PyType_Slot> slots;
    slots.reserve(6 + parts.extra.size());
    slots.push_back({Py_tp_dealloc, native.dealloc});
    slots.push_back({Py_tp_richcompare, native.richcompare});
    // A class's own hash replaces only this slot, not the comparison, so it must still give equal
    // hashes for equal field lists.
    slots.push_back({Py_tp_hash, parts.hash ? reinterpret_cast<void*>(parts.hash) : native.hash});
    slots.push_back({Py_tp_repr, native.repr});
    // The getset and methods tables are passed on as pointers and CPython keeps using their
    // entries, so they must outlive the type.
    slots.push_back({Py_tp_getset, parts.getset});
    slots.push_back({Py_tp_methods, parts.methods});
    // No terminator is added here; ClassHandle::type appends it after the last slot.
    for (const auto& s : parts.extra) slots.push_back(s);
    return {parts.name, parts.module_path, parts.base, parts.doc, parts.subclassable,
            native.basicsize, std::move(slots), parts.match_args};
}

PyObject* fields_equal(const FieldList& left, const FieldList& right) {
    // Only the common prefix is compared and names are ignored, so both lists should come from the
    // same callback.
    const std::size_t n = std::min(left.fields.size(), right.fields.size());
    for (std::size_t i = 0; i < n; ++i) {
        // Identical objects count as equal without a call to `__eq__`, so a field holding the same
        // NaN object on both sides matches.
        int eq = PyObject_RichCompareBool(left.fields[i].value.get(), right.fields[i].value.get(),
                                          Py_EQ);
        if (eq < 0) return nullptr;
        if (!eq) Py_RETURN_FALSE;
    }
    Py_RETURN_TRUE;
}

Py_hash_t fields_hash(const FieldList& list) {
    Ref tuple = tuple_of(list);
    if (!tuple) return -1;
    // An unhashable field value, such as a list, fails here with TypeError and makes the whole
    // object unhashable.
    Py_hash_t h = PyObject_Hash(tuple.get());
    if (h == -1 && PyErr_Occurred()) return -1;
    return h == -1 ? -2 : h;
}

Py_hash_t hash_tuple(std::initializer_list<PyObject*> values) {
    Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(values.size())));
    if (!tuple) return -1;
    Py_ssize_t i = 0;
    for (PyObject* v : values) {
        // The caller's references are only borrowed; the tuple needs one of its own for each
        // value.
        Py_INCREF(v);
        PyTuple_SetItem(tuple.get(), i++, v);
    }
    return fix_hash(PyObject_Hash(tuple.get()));
}

PyObject* fields_repr(const FieldList& list) {
    // Class "Point" with fields x = 1 and y = 'a' gives "Point(x=1, y='a')"; with no fields it
    // gives "Point()".
    std::string out = list.class_name;
    out += '(';
    for (std::size_t i = 0; i < list.fields.size(); ++i) {
        if (i) out += ", ";
        out += list.fields[i].name;
        out += '=';
        Ref r = Ref::steal(PyObject_Repr(list.fields[i].value.get()));
        if (!r) return nullptr;
        Py_ssize_t len = 0;
        // The text belongs to `r`, so it is copied into `out` before `r` ends with this iteration.
        const char* text = PyUnicode_AsUTF8AndSize(r.get(), &len);
        if (!text) return nullptr;
        out.append(text, static_cast<std::size_t>(len));
    }
    out += ')';
    return PyUnicode_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
}

PyObject* copy_self(PyObject* self, PyObject*) { return Py_NewRef(self); }

namespace {

PyObject* deepcopy_self(PyObject* self, PyObject*) { return Py_NewRef(self); }

PyObject* deepcopy_self_named(PyObject* self, PyObject* args, PyObject* kwargs) {
    static constexpr std::array<Param, 1> params{{{"_memo", true}}};
    // The memo is checked as an argument but its value is not used.
    if (!bind("__deepcopy__()", params, args, kwargs)) return nullptr;
    return Py_NewRef(self);
}

}  // namespace

void add_copy_methods(std::vector<PyMethodDef>& methods, MemoParameter memo) {
    // CPython stops at the first entry with a null name, so the old sentinel must go before
    // anything is appended: {a, null} becomes {a, `__copy__`, `__deepcopy__`, null}. Appending may
    // also move the table, so take its data pointer afterwards.
    if (!methods.empty() && methods.back().ml_name == nullptr) methods.pop_back();
    if (memo == MemoParameter::positional) {
        methods.push_back({"__copy__", &copy_self, METH_NOARGS, nullptr});
        methods.push_back({"__deepcopy__", &deepcopy_self, METH_O, nullptr});
    } else {
        // CPython turns text of this form, up to the "--" line, into `__text_signature__`.
        methods.push_back({"__copy__", &copy_self, METH_NOARGS, "__copy__($self)\n--\n\n"});
        methods.push_back({"__deepcopy__", cfunc(&deepcopy_self_named), METH_VARARGS | METH_KEYWORDS,
                           "__deepcopy__($self, _memo)\n--\n\n"});
    }
    methods.push_back({nullptr, nullptr, 0, nullptr});
}

std::vector<PyMethodDef> with_copy_methods(std::vector<PyMethodDef> methods, MemoParameter memo) {
    add_copy_methods(methods, memo);
    return methods;
}

}  // namespace rz::py
