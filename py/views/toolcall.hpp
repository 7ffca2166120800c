// Python views of typed tool calls (module `re_zizavezozi.tools`): the ToolCallBase family,
// the edit value classes, name matching, MCP registration and edit lowering, plus the few
// helpers the tool-result and shell-command views share with them.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/parse/driver.hpp"
#include "core/toolcall/input.hpp"
#include "core/toolcall/registry.hpp"
#include "core/toolcall/types.hpp"
#include "py/toolkit/errors.hpp"
#include "py/toolkit/ref.hpp"
#include "py/toolkit/types.hpp"
#include "py/toolkit/value_protocol.hpp"

namespace rz::py::views {

// A new view of the call's variant class holding `call`, the registry its name matching
// runs under (null: the ambient one at each match) and `owner` (may be null); nullptr with
// the Python error set.
PyObject* wrap_tool_call_view(std::shared_ptr<const core::toolcall::ToolCall> call, core::parse::SharedRows owner,
                              core::toolcall::ToolRegistryHandle registry);

// Raises `re_zizavezozi.tools.ToolInputError("<name> <error text>")` (or the error of the
// import, lookup or call) and returns nullptr.
PyObject* raise_tool_input_error(std::string_view name, const core::toolcall::ToolInputError& error);

// Adds the tool-call classes, the edit value classes and the twelve tool functions.
bool register_tool_call_classes(PyObject* module);

namespace tool_views {

inline constexpr const char* kToolsModule = "re_zizavezozi.tools";
inline constexpr const char* kCommandModule = "re_zizavezozi.command";

// `__copy__` and `__deepcopy__(_memo)` returning the object itself, with their text
// signatures, followed by the table's sentinel.
void append_copy_methods(std::vector<PyMethodDef>& methods);

// TypeError with the bare conversion message: "'int' object is not an instance of 'str'".
PyObject* raise_bare_not_instance(PyObject* value, const char* expected);

// The panic of a view whose record is of another variant than its class views.
[[noreturn]] void variant_mismatch(const char* class_name);

// Richcompare of a base class: equal only to an object of exactly that class, which it
// never has, so `==` falls back to identity.
PyObject* base_richcompare(PyObject* a, PyObject* b, int op);

// repr and hash of a base class view, whose field list is its name alone.
PyObject* name_only_repr(const char* class_name, std::string_view name);
Py_hash_t name_only_hash(std::string_view name);

// The captured registry, else the ambient one: the thread's scoped registry or the
// process-wide one. The binding is the only place that reads the ambient registry.
core::toolcall::ToolRegistryHandle registry_in_force(const core::toolcall::ToolRegistryHandle& captured);

// Whether an optional parameter was passed explicitly as None (binding drops it).
bool passed_none(PyObject* args, PyObject* kwargs, Py_ssize_t position, const char* name);

// Casts a keyword-taking C function for a method table.
template <class F>
PyCFunction cfunc(F* f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// A view class over one alternative V of a shared variant record: a table of properties,
// each converting from the record on every read; `field` marks the value-protocol list.
template <class V>
struct VariantProp {
    const char* name;
    PyObject* (*get)(const V&);
    bool field = true;
    const char* doc = nullptr;
};

template <class V>
struct VariantSpec {
    const char* name;
    const char* doc;
    std::vector<VariantProp<V>> props;
};

// The record of a view whose native state S holds `record`, a shared variant; the variant
// guard fires when the record is of another alternative than the class views.
template <class S, class V, const VariantSpec<V>& Spec>
const V& variant_record(PyObject* self) {
    const V* v = std::get_if<V>(native<S>(self).record.get());
    if (!v) variant_mismatch(Spec.name);
    return *v;
}

template <class S, class V, const VariantSpec<V>& Spec>
PyObject* variant_prop(PyObject* self, void* closure) {
    return guarded([&] {
        const V& record = variant_record<S, V, Spec>(self);
        return static_cast<const VariantProp<V>*>(closure)->get(record);
    });
}

template <class S, class V, const VariantSpec<V>& Spec>
bool variant_fields(PyObject* self, FieldList& out) {
    out.class_name = Spec.name;
    const V& record = variant_record<S, V, Spec>(self);
    for (const auto& p : Spec.props) {
        if (!p.field) continue;
        Ref value = Ref::steal(p.get(record));
        if (!value) return false;
        out.add(p.name, std::move(value));
    }
    return true;
}

// A final class of module `re_zizavezozi.tools` under `base`, with `__match_args__` ().
template <class S, class V, const VariantSpec<V>& Spec>
ClassDescription describe_variant_view(ClassHandle* base) {
    static std::vector<PyGetSetDef> getset = [] {
        std::vector<PyGetSetDef> defs;
        for (const auto& p : Spec.props)
            defs.push_back({p.name, &variant_prop<S, V, Spec>, nullptr, p.doc,
                            const_cast<void*>(static_cast<const void*>(&p))});
        defs.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
        return defs;
    }();
    static std::vector<PyMethodDef> methods = [] {
        std::vector<PyMethodDef> m;
        append_copy_methods(m);
        return m;
    }();
    static const std::vector<const char*> no_match_args;
    auto slots = native_slots<S>();
    for (auto s : value_protocol_slots<&variant_fields<S, V, Spec>>()) slots.push_back(s);
    slots.push_back({Py_tp_getset, getset.data()});
    slots.push_back({Py_tp_methods, methods.data()});
    return {Spec.name, kToolsModule, base, Spec.doc, false, static_cast<int>(sizeof(Native<S>)), slots,
            &no_match_args};
}

}  // namespace tool_views
}  // namespace rz::py::views
