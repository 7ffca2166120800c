// Building type objects from class descriptions.
#include "py/toolkit/types.hpp"

#include <string>

namespace rz::py {
namespace {

// Builds a Python type object from a class description on the first call to ClassHandle::type and
// keeps it in the handle's cell for later calls. The build gathers slots and flags, gets the base
// type through the base's own handle, creates the type, then sets `__match_args__` and
// `__module__` where the description asks for them. A type with a bare name is created under a
// guard that ignores DeprecationWarning for its scope. Failing to create the type or to set an
// attribute ends the process.
class QuietDeprecations {
public:
    QuietDeprecations() {
        Ref warnings = Ref::steal(PyImport_ImportModule("warnings"));
        if (warnings) manager_ = Ref::steal(PyObject_CallMethod(warnings.get(), "catch_warnings", nullptr));
        if (manager_) {
            Ref entered = Ref::steal(PyObject_CallMethod(manager_.get(), "__enter__", nullptr));
            Ref filtered = Ref::steal(PyObject_CallMethod(warnings.get(), "simplefilter", "sO",
                                                          "ignore", PyExc_DeprecationWarning));
        }
        // Muting is best effort: a failed import or call above must not leave an error set for the
        // type creation that follows.
        PyErr_Clear();
    }
    ~QuietDeprecations() {
        if (!manager_) return;
        PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
        // Type creation in this scope may have failed with an error set. That error is put aside
        // while `__exit__` runs and restored afterwards, so the real cause is still reported.
        PyErr_Fetch(&type, &value, &trace);
        Ref exited = Ref::steal(PyObject_CallMethod(manager_.get(), "__exit__", "OOO", Py_None,
                                                    Py_None, Py_None));
        PyErr_Clear();
        PyErr_Restore(type, value, trace);
    }
    QuietDeprecations(const QuietDeprecations&) = delete;
    QuietDeprecations& operator=(const QuietDeprecations&) = delete;

private:
    Ref manager_;
};

}  // namespace

PyTypeObject* ClassHandle::type() {
    return cell_.get_or_init([this]() -> PyTypeObject* {
        ClassDescription d = describe_();
        // CPython keeps pointers into the spec's name; the string lives as long as the type.
        auto* qualified = new std::string(d.module_path ? std::string(d.module_path) + "." + d.name
                                                        : std::string(d.name));
        std::vector<PyType_Slot> slots = d.slots;
        if (d.doc && *d.doc) slots.push_back({Py_tp_doc, const_cast<char*>(d.doc)});
        slots.push_back({0, nullptr});
        unsigned int flags = Py_TPFLAGS_DEFAULT;
        if (d.subclassable) flags |= Py_TPFLAGS_BASETYPE;
        bool has_new = false;
        // Without a constructor slot, Python code cannot call the class; new_native still makes
        // instances, as it goes straight to the type's tp_alloc.
        for (const auto& s : d.slots) has_new |= s.slot == Py_tp_new;
        if (!has_new) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
        // CPython splits the name at its last dot: "pkg.mod.Item" gives `__module__` "pkg.mod" and
        // `__name__` "Item".
        PyType_Spec spec{qualified->c_str(), d.basicsize, 0, flags, slots.data()};
        Ref bases;
        if (d.base) {
            // Runs while this handle's non-recursive mutex is held, so a chain of bases must not
            // lead back to this class.
            bases = Ref::steal(PyTuple_Pack(1, reinterpret_cast<PyObject*>(d.base->type())));
        }
        Ref type;
        if (d.module_path) {
            type = Ref::steal(PyType_FromSpecWithBases(&spec, bases.get()));
        } else {
            // A bare name gives the new type no `__module__` (it is set below when the
            // description names one); CPython warns about that when the type is made, which
            // must not fail the caller under `-W error`.
            QuietDeprecations quiet;
            type = Ref::steal(PyType_FromSpecWithBases(&spec, bases.get()));
        }
        if (type && d.match_args) {
            Ref names = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(d.match_args->size())));
            for (std::size_t i = 0; names && i < d.match_args->size(); ++i) {
                PyObject* name = PyUnicode_FromString((*d.match_args)[i]);
                if (!name) {
                    names = Ref();
                    break;
                }
                // The tuple takes over the reference to `name`, even when the call fails.
                PyTuple_SetItem(names.get(), static_cast<Py_ssize_t>(i), name);
            }
            if (!names || PyObject_SetAttrString(type.get(), "__match_args__", names.get()) < 0) {
                type = Ref();
            }
        }
        if (type && !d.module_path && d.module_attribute) {
            Ref module = Ref::steal(PyUnicode_FromString(d.module_attribute));
            if (!module || PyObject_SetAttrString(type.get(), "__module__", module.get()) < 0) type = Ref();
        }
        if (!type) {
            PyErr_Print();
            std::string message = "could not build the type object of " + *qualified;
            Py_FatalError(message.c_str());
        }
        // The cell keeps a bare pointer and this strong reference with it, which is never dropped.
        return reinterpret_cast<PyTypeObject*>(type.release());
    });
}

}  // namespace rz::py
