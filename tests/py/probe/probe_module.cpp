// A test-only extension module that exercises the binding toolkit through a small value
// class and a few functions, so its behaviour is checked before real views use it.
#include <array>
#include <thread>

#include "core/support/assert.hpp"
#include "core/support/result.hpp"
#include "py/toolkit/args.hpp"
#include "py/toolkit/errors.hpp"
#include "py/toolkit/interpreter_lock.hpp"
#include "py/toolkit/types.hpp"
#include "py/toolkit/value_protocol.hpp"

namespace rz::py::probe {
namespace {

// Per-instance state of Pair. Both members are owning references; left is filled only after its
// check in pair_new, while right may be empty, so code that reads it must test it first.
struct PairValue {
    Ref left;
    Ref right;
};

// Handed to describe_value_class as a template argument. An empty right is reported as None, so it
// looks the same as a right that was passed as None.
bool pair_fields(PyObject* self, FieldList& out) {
    auto& v = native<PairValue>(self);
    out.class_name = "Pair";
    out.add("left", v.left);
    out.add("right", v.right ? v.right : Ref::borrow(Py_None));
    return true;
}

extern ClassHandle pair_class;

constexpr std::array<Param, 2> kPairParams{{{"left", true}, {"right", false}}};

PyObject* pair_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto bound = bind("Pair.__new__()", kPairParams, args, kwargs);
        if (!bound) return nullptr;
        // The converted string serves only as a type check and is then dropped; the instance keeps
        // the caller's original object. The right argument is stored with no such check.
        auto left = arg_str((*bound)[0], "left");
        if (!left) return nullptr;
        return new_native<PairValue>(type, PairValue{Ref::borrow((*bound)[0]),
                                                     Ref::borrow((*bound)[1])});
    });
}

PyObject* pair_left(PyObject* self, void*) { return Py_NewRef(native<PairValue>(self).left.get()); }

ClassDescription describe_pair() {
    // These tables are static because CPython's method and getset descriptors point into them
    // instead of copying, so they must outlive the type.
    static std::vector<PyMethodDef> methods = with_copy_methods({}, MemoParameter::positional);
    static PyGetSetDef getset[] = {{"left", &pair_left, nullptr, nullptr, nullptr},
                                   {nullptr, nullptr, nullptr, nullptr, nullptr}};
    static const std::vector<const char*> match_args{"left", "right"};
    return describe_value_class<PairValue, &pair_fields>({"Pair", "rz_probe.models",
                                                          "Pair(left, right=None)\n--\n\nA pair of values.", getset,
                                                          methods.data(), &match_args,
                                                          {{Py_tp_new, reinterpret_cast<void*>(&pair_new)}}});
}

ClassDescription describe_base() {
    return {"Base", "rz_probe.models", nullptr, "", true, static_cast<int>(sizeof(Native<int>)),
            native_slots<int>(), nullptr};
}

// Declared early because sealed_class takes this function's address before its definition.
ClassDescription describe_sealed();
ClassHandle pair_class(&describe_pair);
ClassHandle base_class(&describe_base);
ClassHandle sealed_class(&describe_sealed);

// Uses base_class as its base and the same Native<int> payload, so the instance size equals the
// base's; CPython rejects a subtype smaller than its base.
ClassDescription describe_sealed() {
    return {"Sealed", nullptr, &base_class, "", false, static_cast<int>(sizeof(Native<int>)),
            native_slots<int>(), nullptr};
}

constexpr std::array<Param, 3> kBindParams{{{"a", true}, {"b", true}, {"c", false}}};

// Returns the bound arguments in parameter order, with None for an empty slot: probe_bind(1, b=2)
// gives (1, 2, None).
PyObject* probe_bind(PyObject*, PyObject* args, PyObject* kwargs) {
    auto bound = bind("probe_bind()", kBindParams, args, kwargs);
    if (!bound) return nullptr;
    PyObject* tuple = PyTuple_New(3);
    for (int i = 0; i < 3; ++i) {
        PyObject* v = (*bound)[i] ? (*bound)[i] : Py_None;
        // PyTuple_SetItem steals a reference, so each borrowed value, None included, needs a new
        // one first.
        PyTuple_SetItem(tuple, i, Py_NewRef(v));
    }
    return tuple;
}

constexpr std::array<Param, 2> kIntParams{{{"n", true}, {"flag", false}}};

// Sends n through a 64-bit integer and back, so probe_convert(5) gives (5, False). The flag is
// converted only when its slot is filled.
PyObject* probe_convert(PyObject*, PyObject* args, PyObject* kwargs) {
    auto bound = bind("probe_convert()", kIntParams, args, kwargs);
    if (!bound) return nullptr;
    auto n = arg_i64((*bound)[0], "n");
    if (!n) return nullptr;
    bool flag = false;
    if ((*bound)[1]) {
        auto f = arg_bool((*bound)[1], "flag");
        if (!f) return nullptr;
        flag = *f;
    }
    return Py_BuildValue("(LO)", static_cast<long long>(*n), flag ? Py_True : Py_False);
}

// The string picks the failure path: core errors are returned through raise_core_error, while any
// unmatched string throws a C++ exception inside guarded.
PyObject* probe_fail(PyObject*, PyObject* arg) {
    return guarded([&]() -> PyObject* {
        Py_ssize_t len = 0;
        const char* kind = PyUnicode_AsUTF8AndSize(arg, &len);
        if (!kind) return nullptr;
        // The explicit length keeps embedded null characters in the comparison, so "key" followed
        // by a null and more text does not match "key".
        std::string_view k(kind, static_cast<std::size_t>(len));
        if (k == "value") return raise_core_error(core::support::Error::value("bad value"));
        if (k == "key") return raise_core_error(core::support::Error::key("no such key"));
        if (k == "invariant") RZ_ASSERT(false, "the probe never asks for this");
        throw std::runtime_error("unexpected");
    });
}

// The callable_formats conversion, its records handed back as tuples.
PyObject* probe_callable_formats(PyObject*, PyObject* arg) {
    return guarded([&]() -> PyObject* {
        auto formats = extract_callable_formats_arg(arg);
        if (!formats) return nullptr;
        Ref list = Ref::steal(PyList_New(0));
        if (!list) return nullptr;
        for (const CallableFormat& f : *formats) {
            // The s# format takes a pointer and a Py_ssize_t length, so the name needs no
            // terminator, and each O adds its own reference.
            Ref item = Ref::steal(Py_BuildValue("(s#OOO)", f.name.data(), static_cast<Py_ssize_t>(f.name.size()),
                                                f.first.get(), f.second.get(), f.flag ? Py_True : Py_False));
            // PyList_Append takes its own reference, so item still releases its one; on failure
            // the partly built list is freed by its Ref.
            if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
        }
        return list.release();
    });
}

// A new reference to `arg` dropped on a thread that has never held the interpreter lock;
// with `release` true this thread gives the lock up while it waits (and so takes it back).
PyObject* probe_drop_on_thread(PyObject*, PyObject* args) {
    return guarded([&]() -> PyObject* {
        PyObject* object = nullptr;
        int release = 0;
        if (!PyArg_ParseTuple(args, "Op", &object, &release)) return nullptr;
        AnyThreadRef ref = AnyThreadRef::borrow(object);
        // Moving the handle into the thread, then into a local, makes the drop happen there,
        // before join returns.
        std::thread dropper([held = std::move(ref)]() mutable { AnyThreadRef gone = std::move(held); });
        if (release) {
            unlocked([&] { dropper.join(); });
        } else {
            // The lock stays held here, so a drop that waited for it would never let join return.
            dropper.join();
        }
        Py_RETURN_NONE;
    });
}

PyObject* probe_classes(PyObject*, PyObject*) {
    return Py_BuildValue("(OOO)", pair_class.type(), base_class.type(), sealed_class.type());
}

// The cfunc wrapper is used for the functions that also take kwargs, since their signature differs
// from PyCFunction. The null entry ends the table.
PyMethodDef methods[] = {
    {"probe_bind", cfunc(&probe_bind),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"probe_convert", cfunc(&probe_convert),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"probe_fail", &probe_fail, METH_O, nullptr},
    {"probe_classes", &probe_classes, METH_NOARGS, nullptr},
    {"probe_callable_formats", &probe_callable_formats, METH_O, nullptr},
    {"probe_drop_on_thread", &probe_drop_on_thread, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

// The -1 tells CPython that the module keeps its state in globals, as the class handles above do.
PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_rz_probe", "", -1, methods,
                          nullptr, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace rz::py::probe

// The import system looks for PyInit_ plus the module name, hence the double underscore. C linkage
// and default visibility keep the symbol findable.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__rz_probe() {
    return PyModule_Create(&rz::py::probe::module_def);
}
