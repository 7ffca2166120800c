// A build-only module over the stub records, for the stub generator: the shipped module
// exports its init function alone, so the generator reads the same records through this one,
// which is linked from the shipped module's own objects.
#include "py/module.hpp"
#include "py/stubs/records.hpp"

namespace {

PyObject* declarations(PyObject*, PyObject*) {
    const std::vector<const rz::py::stubs::FunctionRecord*> functions = rz::py::function_declarations();
    const std::vector<const rz::py::stubs::MemberBlock*> methods = rz::py::method_declarations();
    return rz::py::stubs::declarations(functions, methods);
}

PyMethodDef methods[] = {
    {"declarations", &declarations, METH_NOARGS,
     "declarations()\n--\n\nEvery registered stub record: functions, classes and member blocks."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_rz_stub_records", "The stub records of re_zizavezozi._native.", 0, methods,
    nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__rz_stub_records() {
    return PyModuleDef_Init(&module_def);
}
