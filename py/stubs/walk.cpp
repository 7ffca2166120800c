// The walk that hands the stub records to the stub generator as plain Python data (every
// provider called, every field filled).
#include <string>
#include <utility>
#include <vector>

#include "py/stubs/records.hpp"
#include "py/toolkit/errors.hpp"
#include "py/toolkit/ref.hpp"

namespace rz::py::stubs {

namespace {

// Each builder returns a new reference, or nullptr with the Python error set.
PyObject* text(std::string_view s) { return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())); }

// Takes over the reference in `value`, so a builder's result can be passed straight in. A nullptr,
// meaning the builder failed with its error set, gives false and leaves the dict alone.
// PyDict_SetItemString adds its own reference, so the one held here is dropped on return either
// way. Callers chain these calls with || and stop at the first failure.
bool put(PyObject* dict, const char* key, PyObject* value) {
    Ref owned = Ref::steal(value);
    return owned && PyDict_SetItemString(dict, key, owned.get()) == 0;
}

// Keeps three cases apart for the consumer: no module gives None, the default module gives "", and
// a named module gives its path. Since None and "" are both falsy in Python, a reader of the data
// has to test for None explicitly.
PyObject* module_ref(const std::optional<ModuleRef>& m) {
    if (!m) Py_RETURN_NONE;
    if (m->is_default) return text("");  // "" stands for the default module
    return text(m->path);
}

PyObject* type_expression(TypeProvider provider) {
    // The provider is called below, so an empty one has to be turned into a Python error first.
    if (!provider) {
        raise_panic("every declared type has a provider");
        return nullptr;
    }
    const TypeExpression e = provider();
    Ref d = Ref::steal(PyDict_New());
    Ref imports = Ref::steal(PyList_New(0));
    Ref references = Ref::steal(PyDict_New());
    if (!d || !imports || !references) return nullptr;
    for (const ModuleRef& m : e.imports) {
        Ref item = Ref::steal(module_ref(m));
        if (!item || PyList_Append(imports.get(), item.get()) < 0) return nullptr;
    }
    for (const auto& [name, module] : e.references) {
        Ref item = Ref::steal(module_ref(module));
        if (!item || PyDict_SetItemString(references.get(), name.c_str(), item.get()) < 0) return nullptr;
    }
    // release() hands the list and the dict to put, which takes them over. Because || runs left to
    // right, a failure in an earlier put comes before either release, and the two Refs still free
    // their objects.
    if (!put(d.get(), "text", text(e.text)) || !put(d.get(), "source_module", module_ref(e.source_module)) ||
        !put(d.get(), "imports", imports.release()) || !put(d.get(), "references", references.release())) {
        return nullptr;
    }
    return d.release();
}

PyObject* location(const SourceLocation& where) {
    return Py_BuildValue("(s#II)", where.file.data, static_cast<Py_ssize_t>(where.file.size),
                         static_cast<unsigned>(where.line), static_cast<unsigned>(where.column));
}

PyObject* parameters(std::span<const ParameterRecord> records) {
    Ref list = Ref::steal(PyList_New(0));
    if (!list) return nullptr;
    for (const ParameterRecord& p : records) {
        Ref d = Ref::steal(PyDict_New());
        if (!d) return nullptr;
        // Both default providers are optional, and a missing one is recorded as None.
        PyObject* default_text = p.default_text ? text(p.default_text()) : Py_NewRef(Py_None);
        PyObject* default_module = p.default_type_module ? module_ref(p.default_type_module()) : Py_NewRef(Py_None);
        // default_type_module alone is ambiguous: it is None both when there is no provider and
        // when the provider returns an empty ModuleRef. has_default_type_module separates them, so
        // False with None means no provider, while True with None means the provider named no
        // module.
        if (!put(d.get(), "name", text(p.name.view())) || !put(d.get(), "type", type_expression(p.type)) ||
            !put(d.get(), "default", default_text) ||
            !put(d.get(), "has_default_type_module", PyBool_FromLong(p.default_type_module != nullptr)) ||
            !put(d.get(), "default_type_module", default_module) ||
            !put(d.get(), "variadic", PyBool_FromLong(p.kind == ParameterKind::VariadicPositional)) ||
            PyList_Append(list.get(), d.get()) < 0) {
            return nullptr;
        }
    }
    return list.release();
}

PyObject* members(std::span<const MemberRecord> records) {
    Ref list = Ref::steal(PyList_New(0));
    if (!list) return nullptr;
    // Records keep their order, and a failure part way drops the whole list with its Ref, so
    // callers get either a complete list or nullptr.
    for (const MemberRecord& m : records) {
        Ref d = Ref::steal(PyDict_New());
        if (!d || !put(d.get(), "name", text(m.name.view())) || !put(d.get(), "type", type_expression(m.type)) ||
            !put(d.get(), "doc", text(m.doc.view())) || PyList_Append(list.get(), d.get()) < 0) {
            return nullptr;
        }
    }
    return list.release();
}

const char* method_kind(MethodKind kind) {
    switch (kind) {
        case MethodKind::Instance: return "instance";
        case MethodKind::Static: return "static";
        case MethodKind::Class: return "class";
        case MethodKind::Constructor: return "constructor";
    }
    // Reached only by a value outside the enumerators. Leaving `default` out of the switch lets a
    // compiler warn when a new kind is added without a name here.
    return "instance";
}

PyObject* function_record(const FunctionRecord& r) {
    Ref d = Ref::steal(PyDict_New());
    if (!d || !put(d.get(), "name", text(r.name.view())) || !put(d.get(), "parameters", parameters(r.parameters)) ||
        !put(d.get(), "returns", type_expression(r.returns)) || !put(d.get(), "doc", text(r.doc.view())) ||
        !put(d.get(), "location", location(r.location))) {
        return nullptr;
    }
    return d.release();
}

// Calls the identity function and gives the address it returns as a Python int. Class records and
// member blocks both carry this number, which lets a consumer join a block to its class by
// comparing ints.
PyObject* identity(ClassIdentity id) { return PyLong_FromVoidPtr(const_cast<void*>(id())); }

PyObject* class_record(const ClassRecord& r) {
    Ref d = Ref::steal(PyDict_New());
    Ref bases = Ref::steal(PyList_New(0));
    if (!d || !bases) return nullptr;
    for (TypeProvider base : r.bases) {
        Ref item = Ref::steal(type_expression(base));
        if (!item || PyList_Append(bases.get(), item.get()) < 0) return nullptr;
    }
    // An empty module path becomes None here, unlike in module_ref, where "" is a value of its
    // own.
    PyObject* module = r.module_path.size ? text(r.module_path.view()) : Py_NewRef(Py_None);
    if (!put(d.get(), "module_path", module) || !put(d.get(), "name", text(r.name.view())) ||
        !put(d.get(), "doc", text(r.doc.view())) || !put(d.get(), "bases", bases.release()) ||
        !put(d.get(), "identity", identity(r.identity)) ||
        !put(d.get(), "subclassable", PyBool_FromLong(r.subclassable))) {
        return nullptr;
    }
    return d.release();
}

// A block as its stub source declares it, the methods those of `declared` when a binding
// declares them (the block then names the class's properties, its binding its methods).
PyObject* member_block_with(const MemberBlock& b, const MemberBlock* declared) {
    Ref d = Ref::steal(PyDict_New());
    Ref methods = Ref::steal(PyList_New(0));
    if (!d || !methods) return nullptr;
    // The declared methods replace the block's own; the two lists are not merged. Everything else
    // in the result, including identity and location, still comes from `b`.
    for (const MethodRecord& m : declared ? declared->methods : b.methods) {
        Ref md = Ref::steal(PyDict_New());
        if (!md || !put(md.get(), "name", text(m.name.view())) ||
            !put(md.get(), "parameters", parameters(m.parameters)) ||
            !put(md.get(), "returns", type_expression(m.returns)) || !put(md.get(), "doc", text(m.doc.view())) ||
            !put(md.get(), "kind", PyUnicode_FromString(method_kind(m.kind))) ||
            PyList_Append(methods.get(), md.get()) < 0) {
            return nullptr;
        }
    }
    if (!put(d.get(), "identity", identity(b.identity)) ||
        !put(d.get(), "class_attributes", members(b.class_attributes)) ||
        !put(d.get(), "properties", members(b.properties)) ||
        !put(d.get(), "settable_properties", members(b.settable_properties)) ||
        !put(d.get(), "methods", methods.release()) || !put(d.get(), "location", location(b.location))) {
        return nullptr;
    }
    return d.release();
}

PyObject* member_block(const MemberBlock& b) { return member_block_with(b, nullptr); }

// The order here is the order of the output: classes and member blocks come out source by source,
// each in the order its source lists them.
constexpr Records (*kSources[])() = {&command_records, &model_records, &native_class_records, &tool_records};

// Flattens one kind of record from all sources into a single list: `part` picks the span to read
// from a source's Records and `build` turns one record into a new reference. The first nullptr
// from `build` ends the walk with its error still set.
template <class Record>
PyObject* walk(std::span<const Record* const> (*part)(const Records&), PyObject* (*build)(const Record&)) {
    Ref list = Ref::steal(PyList_New(0));
    if (!list) return nullptr;
    for (Records (*source)() : kSources) {
        for (const Record* r : part(source())) {
            Ref item = Ref::steal(build(*r));
            if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
        }
    }
    return list.release();
}

// The returned span owns nothing, so the pointers it covers must stay alive for as long as walk
// iterates over them.
std::span<const ClassRecord* const> classes_of(const Records& r) { return r.classes; }

// Functions come from the caller's span rather than from kSources, so walk does not apply to them.
PyObject* function_records(std::span<const FunctionRecord* const> functions) {
    Ref list = Ref::steal(PyList_New(0));
    if (!list) return nullptr;
    for (const FunctionRecord* f : functions) {
        Ref item = Ref::steal(function_record(*f));
        if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
    }
    return list.release();
}

}  // namespace

PyObject* declarations(std::span<const FunctionRecord* const> functions,
                       std::span<const MemberBlock* const> method_blocks) {
    return guarded([&]() -> PyObject* {
        // A class's declared methods join the first block its stub source gives it, or make
        // a block of their own when it gives none.
        std::vector<const MemberBlock*> pending(method_blocks.begin(), method_blocks.end());
        Ref d = Ref::steal(PyDict_New());
        Ref blocks = Ref::steal(PyList_New(0));
        if (!d || !blocks) return nullptr;
        for (Records (*source)() : kSources) {
            for (const MemberBlock* b : source().member_blocks) {
                const MemberBlock* declared = nullptr;
                // `m` is a reference to the slot in `pending`, so clearing it below marks that
                // entry as used for the rest of the loops.
                for (const MemberBlock*& m : pending) {
                    if (m != nullptr && m->identity == b->identity) {
                        // Each declared block is used once. With `pending` holding A and B, and
                        // stub blocks A1, A2 and C, A1 takes A's methods, A2 finds the slot empty
                        // and keeps its own, and C matches nothing.
                        declared = std::exchange(m, nullptr);
                        break;
                    }
                }
                Ref item = Ref::steal(member_block_with(*b, declared));
                if (!item || PyList_Append(blocks.get(), item.get()) < 0) return nullptr;
            }
        }
        // What is left had no stub block to join. In the example above B is appended here, after
        // A1, A2 and C, with its own properties and location.
        for (const MemberBlock* b : pending) {
            if (b == nullptr) continue;
            Ref item = Ref::steal(member_block(*b));
            if (!item || PyList_Append(blocks.get(), item.get()) < 0) return nullptr;
        }
        if (!d || !put(d.get(), "functions", function_records(functions)) ||
            !put(d.get(), "classes", walk<ClassRecord>(&classes_of, &class_record)) ||
            !put(d.get(), "member_blocks", blocks.release())) {
            return nullptr;
        }
        return d.release();
    });
}

}  // namespace rz::py::stubs
