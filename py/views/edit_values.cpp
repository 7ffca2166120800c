// The edit value classes of the tools module: EditSpan (one MultiEdit replacement), Hunk
// (a before/after pair) and PatchEdit (one file of an apply_patch envelope). Each owns a
// copy of its record.
#include <array>
#include <string>
#include <vector>

#include "py/convert.hpp"
#include "py/declare.hpp"
#include "py/toolkit/args.hpp"
#include "py/toolkit/value_protocol.hpp"
#include "py/views/register.hpp"
#include "py/views/store.hpp"
#include "py/views/toolcall_detail.hpp"

// The declarations of the methods of EditSpan and Hunk (see py/declare.hpp).
namespace rz::py::stubs {
namespace {

// Builds three Python value classes around native edit records, with conversion in both
// directions. Two constructors bind and check Python arguments, then hand a filled record to
// new_native. The getters and the field functions read that record back as new Python objects.
// Class creation starts at the handles, each holding a describe function that gathers getters,
// match arguments and an optional constructor. The parameter records, the positions read by the
// constructors and the match argument lists share one order, so a change to one must be carried to
// the others.
constexpr Lit kEditSpanClass = "EditSpan";
// The position of each entry is the index that edit_span_new reads: 0 for old, 1 for new, 2 for
// replace_all. Only replace_all declares a default, so its bound slot may be null.
constexpr ParameterRecord kEditSpanNewParams[] = {
    {"old", &param<Str>},
    {"new", &param<Str>},
    {"replace_all", &param<Bool>, &default_bool<false>, &default_type_module<Bool>},
};
constexpr MethodRecord kEditSpanNew{"__new__", kEditSpanNewParams, &result<Cls<"re_zizavezozi.tools", "EditSpan">>, {}, MethodKind::Constructor};

constexpr Lit kHunkClass = "Hunk";
constexpr ParameterRecord kHunkNewParams[] = {
    {"old", &param<Str>},
    {"new", &param<Str>},
};
constexpr MethodRecord kHunkNew{"__new__", kHunkNewParams, &result<Cls<"re_zizavezozi.tools", "Hunk">>, {}, MethodKind::Constructor};

}  // namespace
}  // namespace rz::py::stubs

namespace rz::py::views::tool_detail {
namespace {

using tool_views::kToolsModule;

// Declared early because the handles below take the addresses of these functions. Their bodies use
// method records defined further down, so none of them may run while this file's objects are still
// being initialized.
ClassDescription describe_edit_span();
ClassDescription describe_hunk();
ClassDescription describe_patch_edit();
ClassHandle edit_span_handle(&describe_edit_span);
ClassHandle hunk_handle(&describe_hunk);
ClassHandle patch_edit_handle(&describe_patch_edit);

// A null value marks a conversion that failed. The field functions add every field first and check
// once here, so one null among three fields makes the whole list unusable. An empty list passes.
bool all_made(const FieldList& out) {
    for (const auto& f : out.fields)
        if (!f.value) return false;
    return true;
}

// Field names and order follow the getters and match_args of the class. Ref::steal takes over the
// new reference returned by each conversion, so nothing here needs a manual release.
bool edit_span_fields(PyObject* self, FieldList& out) {
    const auto& s = native<tc::EditSpan>(self);
    out.class_name = "EditSpan";
    out.add("old", Ref::steal(text_to_py(s.old)));
    out.add("new", Ref::steal(text_to_py(s.new_)));
    out.add("replace_all", Ref::steal(bool_to_py(s.replace_all)));
    return all_made(out);
}

bool hunk_fields(PyObject* self, FieldList& out) {
    const auto& h = native<tc::Hunk>(self);
    out.class_name = "Hunk";
    out.add("old", Ref::steal(text_to_py(h.old)));
    out.add("new", Ref::steal(text_to_py(h.new_)));
    return all_made(out);
}

PyObject* patch_kind_to_py(tc::PatchKind kind) {
    switch (kind) {
        case tc::PatchKind::Add: return text_to_py("add");
        case tc::PatchKind::Delete: return text_to_py("delete");
        // Update leaves the switch and shares the final return, so a value outside the three
        // enumerators would also read as "update".
        case tc::PatchKind::Update: break;
    }
    return text_to_py("update");
}

bool patch_edit_fields(PyObject* self, FieldList& out) {
    const auto& e = native<tc::PatchEdit>(self);
    out.class_name = "PatchEdit";
    out.add("file_path", Ref::steal(text_to_py(e.file_path)));
    out.add("kind", Ref::steal(patch_kind_to_py(e.kind)));
    out.add("move_path", Ref::steal(opt_text_to_py(e.move_path)));
    // Hunks go in as a tuple of Hunk objects rather than plain text pairs, so this field depends
    // on the Hunk class being available through hunk_handle.
    out.add("hunks", Ref::steal(hunks_tuple(e.hunks)));
    return all_made(out);
}

// A bool, or numpy's boolean scalar through its truth value.
std::optional<bool> arg_flag(PyObject* value, const char* name) {
    // The two bool singletons are settled by identity, before any attribute lookup is made.
    if (value == Py_True || value == Py_False) return value == Py_True;
    // The module and name are read from the type, not the instance, which recognises the numpy
    // scalar without importing numpy.
    Ref module = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(value)), "__module__"));
    Ref type_name = Ref::steal(PyType_GetName(Py_TYPE(value)));
    // Either lookup may have failed and left an exception pending. It is dropped because a failed
    // lookup only means the value is not numpy's, and arg_bool then decides.
    PyErr_Clear();
    // __module__ can be any object, so it must be known to be a string before the comparison. Both
    // the module and the name have to match: a class called "bool_" from another module goes on to
    // arg_bool.
    if (module && type_name && PyUnicode_Check(module.get()) &&
        PyUnicode_CompareWithASCIIString(module.get(), "numpy") == 0 &&
        (PyUnicode_CompareWithASCIIString(type_name.get(), "bool_") == 0 ||
         PyUnicode_CompareWithASCIIString(type_name.get(), "bool") == 0)) {
        int truth = PyObject_IsTrue(value);
        // A negative result means the truth test raised; the exception stays set and nullopt tells
        // the caller to return null.
        if (truth < 0) return std::nullopt;
        return truth != 0;
    }
    return arg_bool(value, name);
}

PyObject* edit_span_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto b = bind_method<stubs::kEditSpanClass, stubs::kEditSpanNew>(args, kwargs);
        if (!b) return nullptr;
        tc::EditSpan s;
        auto old = arg_str((*b)[0], "old");
        if (!old) return nullptr;
        auto new_ = arg_str((*b)[1], "new");
        if (!new_) return nullptr;
        // The record gets its own std::string, so it does not depend on the argument objects after
        // the call.
        s.old = std::string(*old);
        s.new_ = std::string(*new_);
        PyObject* flag = (*b)[2];
        // A null slot can mean that replace_all was omitted or that None was passed. An explicit
        // None is put back here so that arg_flag judges it instead of the default being applied
        // silently.
        if (!flag && passed_none(args, kwargs, 2, "replace_all")) flag = Py_None;
        // With the argument omitted, s.replace_all keeps the initial value given by tc::EditSpan,
        // which has to agree with the false declared in kEditSpanNewParams.
        if (flag) {
            auto r = arg_flag(flag, "replace_all");
            if (!r) return nullptr;
            s.replace_all = *r;
        }
        return new_native<tc::EditSpan>(type, std::move(s));
    });
}

PyObject* hunk_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto b = bind_method<stubs::kHunkClass, stubs::kHunkNew>(args, kwargs);
        if (!b) return nullptr;
        auto old = arg_str((*b)[0], "old");
        if (!old) return nullptr;
        auto new_ = arg_str((*b)[1], "new");
        if (!new_) return nullptr;
        // The braces fill the record by position, so old must come first, as in tc::Hunk.
        return new_native<tc::Hunk>(type, tc::Hunk{std::string(*old), std::string(*new_)});
    });
}

PyObject* span_old(PyObject* self, void*) { return text_to_py(native<tc::EditSpan>(self).old); }
PyObject* span_new(PyObject* self, void*) { return text_to_py(native<tc::EditSpan>(self).new_); }
PyObject* span_replace_all(PyObject* self, void*) { return bool_to_py(native<tc::EditSpan>(self).replace_all); }
PyObject* hunk_old(PyObject* self, void*) { return text_to_py(native<tc::Hunk>(self).old); }
// Named apart from hunk_new, which is the constructor; this one is the getter behind the "new"
// attribute.
PyObject* hunk_new_text(PyObject* self, void*) { return text_to_py(native<tc::Hunk>(self).new_); }
PyObject* patch_file_path(PyObject* self, void*) { return text_to_py(native<tc::PatchEdit>(self).file_path); }
PyObject* patch_kind(PyObject* self, void*) { return patch_kind_to_py(native<tc::PatchEdit>(self).kind); }
PyObject* patch_move_path(PyObject* self, void*) { return opt_text_to_py(native<tc::PatchEdit>(self).move_path); }
// Each read builds new Hunk objects, so two reads of a non-empty list give equal content but not
// identical objects.
PyObject* patch_hunks(PyObject* self, void*) {
    return guarded([&] { return hunks_tuple(native<tc::PatchEdit>(self).hunks); });
}

// A final value class of the tools module, with the tool views' copy methods.
template <class S, FieldsFn F>
ClassDescription describe_edit_value(const char* name, const char* doc, PyGetSetDef* getset, void* new_fn,
                                     const std::vector<const char*>* match_args) {
    // Static because the class description receives only a pointer to the array. Each pair of S
    // and F has its own instance of the template and so its own table.
    static std::vector<PyMethodDef> methods = with_copy_methods({}, MemoParameter::named);
    std::vector<PyType_Slot> extra;
    // A null new_fn adds no Py_tp_new slot; PatchEdit takes this path.
    if (new_fn) extra.push_back({Py_tp_new, new_fn});
    return describe_value_class<S, F>({name, kToolsModule, doc, getset, methods.data(), match_args, std::move(extra)});
}

const NativeMethods edit_span_methods{&stubs::class_identity<"re_zizavezozi.tools", "EditSpan">,
                                      {
                                          {stubs::kEditSpanNew},
                                      },
                                      {__FILE__, __LINE__}};

ClassDescription describe_edit_span() {
    // Static storage keeps the table valid after the function returns, and the all-null entry
    // marks its end.
    static PyGetSetDef getset[] = {{"old", &span_old, nullptr, nullptr, nullptr},
                                   {"new", &span_new, nullptr, nullptr, nullptr},
                                   {"replace_all", &span_replace_all, nullptr, nullptr, nullptr},
                                   {nullptr, nullptr, nullptr, nullptr, nullptr}};
    // Sets the order for positional patterns: EditSpan("a", "b", flag) in a case clause matches
    // old, new and replace_all in turn.
    static const std::vector<const char*> match_args{"old", "new", "replace_all"};
    return describe_edit_value<tc::EditSpan, &edit_span_fields>(
        "EditSpan", edit_span_methods.class_doc(
        "EditSpan", "One replacement within a MultiEdit call, in application order."),
        getset, reinterpret_cast<void*>(&edit_span_new), &match_args);
}

const NativeMethods hunk_methods{&stubs::class_identity<"re_zizavezozi.tools", "Hunk">,
                                 {
                                     {stubs::kHunkNew},
                                 },
                                 {__FILE__, __LINE__}};

ClassDescription describe_hunk() {
    static PyGetSetDef getset[] = {{"old", &hunk_old, nullptr, nullptr, nullptr},
                                   {"new", &hunk_new_text, nullptr, nullptr, nullptr},
                                   {nullptr, nullptr, nullptr, nullptr, nullptr}};
    static const std::vector<const char*> match_args{"old", "new"};
    return describe_edit_value<tc::Hunk, &hunk_fields>(
        "Hunk",
        hunk_methods.class_doc(
        "Hunk", "A before/after content pair lowered from an edit-shaped tool call.\n\n"
        "Attributes:\n"
        "    old: The content replaced; empty for pure additions such as Write.\n"
        "    new: The content written."),
        getset, reinterpret_cast<void*>(&hunk_new), &match_args);
}

ClassDescription describe_patch_edit() {
    static PyGetSetDef getset[] = {{"file_path", &patch_file_path, nullptr, nullptr, nullptr},
                                   {"kind", &patch_kind, nullptr, nullptr, nullptr},
                                   {"move_path", &patch_move_path, nullptr, nullptr, nullptr},
                                   {"hunks", &patch_hunks, nullptr, nullptr, nullptr},
                                   {nullptr, nullptr, nullptr, nullptr, nullptr}};
    static const std::vector<const char*> match_args{"file_path", "kind", "move_path", "hunks"};
    return describe_edit_value<tc::PatchEdit, &patch_edit_fields>(
        "PatchEdit",
        "One file's edit within a codex apply_patch envelope: its ``file_path``, ``kind``\n"
        "(``\"add\"``/``\"update\"``/``\"delete\"``), rename ``move_path``, and before/after\n"
        "``hunks`` (empty for a deletion, one addition hunk for an add).",
        getset, nullptr, &match_args);
}

}  // namespace

// These accessors give other files the handles, which are themselves confined to the unnamed
// namespace.
ClassHandle& edit_span_class() { return edit_span_handle; }
ClassHandle& hunk_class() { return hunk_handle; }
ClassHandle& patch_edit_class() { return patch_edit_handle; }

PyObject* new_hunk(const tc::Hunk& h) { return new_native<tc::Hunk>(hunk_handle.type(), h); }

// Keeps the order of the vector: hunks[0] becomes item 0, and an empty vector gives an empty
// tuple.
PyObject* hunks_tuple(const std::vector<tc::Hunk>& hunks) {
    return build_tuple(hunks.size(), [&](std::size_t i) { return new_hunk(hunks[i]); });
}

}  // namespace rz::py::views::tool_detail

namespace rz::py::views {

// Passes on pointers to blocks owned by the static method records. PatchEdit adds nothing, as it
// has no such record.
void add_edit_value_methods(std::vector<const stubs::MemberBlock*>& out) {
    out.insert(out.end(), {&tool_detail::edit_span_methods.block(), &tool_detail::hunk_methods.block()});
}

}  // namespace rz::py::views
