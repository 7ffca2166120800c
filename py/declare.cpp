// The text signature and method definition written from a function's declaration.
#include "py/declare.hpp"

#include "py/module.hpp"

namespace rz::py {

std::string text_signature(std::string_view name, std::span<const stubs::ParameterRecord> parameters) {
    std::string out(name);
    out += '(';
    bool first = true;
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

PyMethodDef* NativeFunction::method() const {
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
        if (!add_function(module, f->method())) return false;
    }
    return true;
}

}  // namespace rz::py
