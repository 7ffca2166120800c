// The text signature and method definition written from a function's declaration.
#include "py/declare.hpp"

#include "py/module.hpp"

namespace rz::py {

namespace {

// Turns declaration records into the signatures, docstrings and PyMethodDef entries that Python
// reads. signature_with writes the signature line for functions, methods and constructors alike,
// and the callers add the "--" separator by which Python tells it from the docstring. Results are
// built once, on first use, and kept in the declaring object, because a PyMethodDef holds plain
// pointers into those strings.
std::string signature_with(std::string_view name, std::string_view receiver,
                           std::span<const stubs::ParameterRecord> parameters) {
    std::string out(name);
    out += '(';
    out += receiver;
    // With a receiver even the first parameter needs a comma: "since" with "$self" gives
    // "since($self, ts_ms, source=None)".
    bool first = receiver.empty();
    for (const stubs::ParameterRecord& p : parameters) {
        if (!first) out += ", ";
        first = false;
        if (p.kind == stubs::ParameterKind::VariadicPositional) out += '*';
        out += p.name.view();
        if (p.default_text) {
            out += '=';
            out += p.default_text();
        }
    }
    out += ')';
    return out;
}

}  // namespace

std::string text_signature(std::string_view name, std::span<const stubs::ParameterRecord> parameters) {
    return signature_with(name, {}, parameters);
}

PyMethodDef* NativeFunction::method() const {
    // doc_ must be complete before def_ takes its c_str(), since a later append could move the
    // text.
    std::call_once(built_, [&] {
        doc_ = text_signature(record_.name.view(), record_.parameters);
        doc_ += "\n--\n\n";
        doc_ += record_.doc.view();
        def_ = PyMethodDef{record_.name.data, entry_, flags_, doc_.c_str()};
    });
    return &def_;
}

bool add_functions(PyObject* module, std::span<const NativeFunction* const> functions) {
    for (const NativeFunction* f : functions) {
        // Stops at the first failure; functions added before it stay in the module.
        if (!add_function(module, f->method())) return false;
    }
    return true;
}

}  // namespace rz::py

namespace rz::py {

namespace {

int method_flags(const NativeMethod& m) {
    switch (m.record.kind) {
        case stubs::MethodKind::Class: return m.convention | METH_CLASS;
        case stubs::MethodKind::Static: return m.convention | METH_STATIC;
        case stubs::MethodKind::Instance:
        case stubs::MethodKind::Constructor: break;
    }
    return m.convention;
}

// The "$" marks the receiver for Python's inspect, which hides it on bound methods. A static
// method has none.
std::string_view receiver_of(stubs::MethodKind kind) {
    switch (kind) {
        case stubs::MethodKind::Class: return "$cls";
        case stubs::MethodKind::Static: return {};
        case stubs::MethodKind::Instance:
        case stubs::MethodKind::Constructor: break;
    }
    return "$self";
}

}  // namespace

NativeMethods::NativeMethods(stubs::ClassIdentity identity, std::initializer_list<NativeMethod> methods,
                             stubs::SourceLocation location)
    : methods_(methods) {
    records_.reserve(methods_.size());
    for (const NativeMethod& m : methods_) records_.push_back(m.record);
    block_ = stubs::MemberBlock{identity, {}, {}, {}, records_, location};
}

std::vector<PyMethodDef> NativeMethods::definitions() const {
    // Two passes: all docstrings are stored before any c_str() is taken, so growth of docs_ cannot
    // leave the table with stale pointers.
    std::call_once(built_, [&] {
        docs_.reserve(methods_.size());
        for (const NativeMethod& m : methods_) {
            if (m.entry == nullptr) continue;
            std::string doc = signature_with(m.record.name.view(), receiver_of(m.record.kind), m.record.parameters);
            doc += "\n--\n\n";
            doc += m.record.doc.size != 0 || m.unstubbed_doc == nullptr ? m.record.doc.view()
                                                                      : std::string_view(m.unstubbed_doc);
            docs_.push_back(std::move(doc));
        }
        std::size_t i = 0;
        // Skips the same entries as the first pass, which keeps `i` in step with docs_.
        for (const NativeMethod& m : methods_) {
            if (m.entry == nullptr) continue;
            table_.push_back(PyMethodDef{m.record.name.data, m.entry, method_flags(m), docs_[i++].c_str()});
        }
        table_.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
    });
    // Leaves out the terminating null entry.
    return {table_.begin(), table_.end() - 1};
}

PyMethodDef* NativeMethods::table() const {
    (void)definitions();
    return table_.data();
}

const char* NativeMethods::class_doc(std::string_view name, std::string_view doc) const {
    // The first call fixes the text; later calls return it whatever arguments they pass.
    std::call_once(class_doc_built_, [&] {
        for (const NativeMethod& m : methods_) {
            if (m.record.kind != stubs::MethodKind::Constructor) continue;
            class_doc_ = text_signature(name, m.record.parameters);
            class_doc_ += "\n--\n\n";
        }
        class_doc_ += doc;
    });
    return class_doc_.c_str();
}

}  // namespace rz::py
