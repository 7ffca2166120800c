// Python views of typed tool calls (module `re_zizavezozi.tools`): the ToolCallBase family,
// the edit value classes, name matching, MCP registration and edit lowering, plus the few
// helpers the tool-result views share with them.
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
#include "py/toolkit/args.hpp"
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

// The callable that ToolCallBase.name_matcher returns, for `name` under `registry` (null:
// the ambient one at each call); nullptr with the Python error set.
PyObject* new_name_matcher(std::string name, core::toolcall::ToolRegistryHandle registry);

// A tuple of new Hunk values, in order; nullptr with the Python error set.
PyObject* new_hunk_tuple(const std::vector<core::toolcall::Hunk>& hunks);

// The call a ToolCallBase view (of any subclass) wraps, or nullptr for any other object.
const core::toolcall::ToolCall* tool_call_of_view(PyObject* object);

// Raises `re_zizavezozi.tools.ToolInputError("<name> <error text>")` (or the error of the
// import, lookup or call) and returns nullptr.
PyObject* raise_tool_input_error(std::string_view name, const core::toolcall::ToolInputError& error);

// Adds the tool-call classes, the edit value classes and the twelve tool functions.
bool register_tool_call_classes(PyObject* module);

namespace tool_views {

inline constexpr const char* kToolsModule = "re_zizavezozi.tools";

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
    static std::vector<PyGetSetDef> getset = property_table(Spec.props, &variant_prop<S, V, Spec>);
    static std::vector<PyMethodDef> methods = with_copy_methods({}, MemoParameter::named);
    static const std::vector<const char*> no_match_args;
    return describe_value_class<S, &variant_fields<S, V, Spec>>(
        {Spec.name, kToolsModule, Spec.doc, getset.data(), methods.data(), &no_match_args, {}, base});
}

}  // namespace tool_views
}  // namespace rz::py::views
