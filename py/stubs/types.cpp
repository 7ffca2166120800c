// Building the declared types and default texts of the stub records.
#include "py/stubs/types.hpp"

#include <utility>

#include "py/toolkit/python.hpp"
#include "py/toolkit/ref.hpp"

namespace rz::py::stubs {

ModuleRef named(std::string_view path) { return ModuleRef{false, std::string(path)}; }

// Keeps `imports` sorted and free of repeats, which works only if every insertion goes through
// here. With {builtins, typing}, adding pathlib puts it between them, and adding typing again
// changes nothing. The default module sorts after all dotted paths, since `is_default` is compared
// first.
void add_import(TypeExpression& e, ModuleRef module) {
    auto at = std::lower_bound(e.imports.begin(), e.imports.end(), module);
    // The end test has to come first, because `at` can't be dereferenced when every entry sorts
    // before `module`.
    if (at == e.imports.end() || *at != module) e.imports.insert(at, std::move(module));
}

TypeExpression leaf(std::string_view text, std::optional<ModuleRef> source, std::vector<ModuleRef> imports) {
    TypeExpression e;
    e.text = std::string(text);
    e.source_module = std::move(source);
    for (ModuleRef& m : imports) add_import(e, std::move(m));
    return e;
}

TypeExpression builtin_leaf(std::string_view name) {
    return leaf(std::string("builtins.").append(name), std::nullopt, {named("builtins")});
}

// The text carries only the last path component while the import keeps the whole path: "a.b" with
// "C" gives the text "b.C" and the import "a.b". A path without a dot is used whole.
TypeExpression class_leaf(std::string_view module_path, std::string_view name) {
    const std::size_t dot = module_path.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? module_path : module_path.substr(dot + 1);
    TypeExpression e = leaf(std::string(last).append(".").append(name), named(module_path), {named(module_path)});
    e.references.emplace(std::string(name), named(module_path));
    return e;
}

TypeExpression default_class_leaf(std::string_view name) {
    const ModuleRef module{true, {}};
    TypeExpression e = leaf(name, module, {module});
    e.references.emplace(std::string(name), module);
    return e;
}

TypeExpression path_in() {
    // The union of three leaves; the union itself names no single source module.
    return leaf("builtins.str | os.PathLike | pathlib.Path", std::nullopt,
                {named("builtins"), named("os"), named("pathlib")});
}

namespace {
// Text and source module are left to the caller. `emplace` keeps an existing entry, so the first
// part to name a class decides its module.
void merge_parts(TypeExpression& into, const TypeExpression& part) {
    for (const ModuleRef& m : part.imports) add_import(into, m);
    for (const auto& [name, module] : part.references) into.references.emplace(name, module);
}
}  // namespace

// `open` must already hold the opening bracket, as only the closing one is added.
// "typing.Optional[" around the int leaf gives "typing.Optional[builtins.int]", importing builtins
// and typing. The result has no source module, even if `inner` has one.
TypeExpression wrap(std::string_view open, const TypeExpression& inner, std::string_view module) {
    TypeExpression e;
    e.text = std::string(open).append(inner.text).append("]");
    merge_parts(e, inner);
    add_import(e, named(module));
    return e;
}

TypeExpression tuple_of(const std::vector<TypeExpression>& parts) {
    TypeExpression e;
    e.text = "tuple[";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) e.text += ", ";
        e.text += parts[i].text;
        merge_parts(e, parts[i]);
    }
    e.text += "]";
    return e;
}

// The text is not parsed, so any module it mentions must be listed in `imports`; `references`
// stays empty.
TypeExpression written_expression(std::string_view text, std::initializer_list<std::string_view> imports) {
    TypeExpression e;
    e.text = std::string(text);
    for (std::string_view m : imports) add_import(e, named(m));
    return e;
}

std::string default_none() { return "None"; }

namespace {
// Python's repr of a value that has a literal form; "..." for anything else or a failure.
// Attaches to the interpreter for the call.
std::string render_default(PyObject* (*make)(const void*), const void* value) {
    // The GIL must be held before `make` runs, since it creates a Python object.
    const PyGILState_STATE gil = PyGILState_Ensure();
    std::string text = "...";
    Ref object = Ref::steal(make(value));
    if (object) {
        const bool literal = object.get() == Py_None || PyBool_Check(object.get()) || PyLong_Check(object.get()) ||
                             PyFloat_Check(object.get()) || PyComplex_Check(object.get()) ||
                             PyUnicode_Check(object.get());
        Ref repr = literal ? Ref::steal(PyObject_Repr(object.get())) : Ref();
        Py_ssize_t size = 0;
        // The buffer belongs to the `repr` string object, so it is copied while that object is
        // alive.
        const char* utf8 = repr ? PyUnicode_AsUTF8AndSize(repr.get(), &size) : nullptr;
        if (utf8) text.assign(utf8, static_cast<std::size_t>(size));
    }
    // A failed creation, repr or encoding leaves an exception set; clearing it makes "..." the
    // only sign of failure.
    PyErr_Clear();
    PyGILState_Release(gil);
    return text;
}
}  // namespace

std::string render_bool_default(bool value) {
    return render_default([](const void* v) { return PyBool_FromLong(*static_cast<const bool*>(v)); }, &value);
}
std::string render_signed_default(std::int64_t value) {
    return render_default(
        [](const void* v) { return PyLong_FromLongLong(*static_cast<const std::int64_t*>(v)); }, &value);
}
// Kept apart from the signed version so that values above the int64 maximum stay positive: 2^64 -
// 1 renders as 18446744073709551615, not -1.
std::string render_unsigned_default(std::uint64_t value) {
    return render_default(
        [](const void* v) { return PyLong_FromUnsignedLongLong(*static_cast<const std::uint64_t*>(v)); }, &value);
}

}  // namespace rz::py::stubs
