// cli_main: the console script's entry. Takes sys.argv as the operating system's bytes
// (the filesystem encoding undone, surrogate escapes included, so non-UTF-8 paths reach
// the command line intact) and the installed version, then runs the whole command with
// the interpreter lock released and Ctrl-C taken for the length of the run only.
#include "py/cli.hpp"

#include <exception>
#include <string>
#include <vector>

#include "cli/lib/ctrlc.hpp"
#include "cli/lib/run.hpp"
#include "py/declare.hpp"
#include "py/python.hpp"
#include "py/toolkit/errors.hpp"
#include "py/toolkit/ref.hpp"

// The declarations of this file's module functions (see py/declare.hpp).
namespace rz::py::stubs {
namespace {

constexpr char kCliMainDoc[] =
    "Console-script entry of tc-transcript: the full sys.argv goes to the argument tree, a native SIGINT handler is installed up front (for the length of the run; the previous one is restored after), the interpreter lock is released for the whole run, and the exit code is returned verbatim for the wrapper's sys.exit.";
constexpr FunctionRecord kCliMain{"cli_main", {}, &result<Int>, kCliMainDoc, {__FILE__, __LINE__}};

}  // namespace
}  // namespace rz::py::stubs

namespace rz::py {

namespace {

bool bytes_of(PyObject* bytes, std::string& out) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(bytes, &data, &size) < 0) return false;
    out.assign(data, static_cast<std::size_t>(size));
    return true;
}

std::optional<std::vector<std::string>> argv_bytes() {
    Ref sys = Ref::steal(PyImport_ImportModule("sys"));
    if (!sys) return std::nullopt;
    Ref argv = Ref::steal(PyObject_GetAttrString(sys.get(), "argv"));
    if (!argv) return std::nullopt;
    if (!PyList_Check(argv.get())) {
        raise(PyExc_TypeError, "sys.argv must be a list of str");
        return std::nullopt;
    }
    std::vector<std::string> args;
    const Py_ssize_t n = PyList_Size(argv.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyList_GetItem(argv.get(), i);
        if (!PyUnicode_Check(item)) {
            raise(PyExc_TypeError, "sys.argv must be a list of str");
            return std::nullopt;
        }
        Ref encoded = Ref::steal(PyUnicode_EncodeFSDefault(item));
        if (!encoded) return std::nullopt;
        std::string arg;
        if (!bytes_of(encoded.get(), arg)) return std::nullopt;
        args.push_back(std::move(arg));
    }
    return args;
}

std::optional<std::string> installed_version() {
    Ref metadata = Ref::steal(PyImport_ImportModule("importlib.metadata"));
    if (!metadata) return std::nullopt;
    Ref version = Ref::steal(PyObject_CallMethod(metadata.get(), "version", "s", "tc-transcript"));
    if (!version) return std::nullopt;
    if (!PyUnicode_Check(version.get())) {
        raise(PyExc_TypeError, "the version of tc-transcript must be a str");
        return std::nullopt;
    }
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(version.get(), &size);
    if (!text) return std::nullopt;
    return std::string(text, static_cast<std::size_t>(size));
}

PyObject* cli_main(PyObject*, PyObject*) {
    return guarded([&]() -> PyObject* {
        auto args = argv_bytes();
        if (!args) return nullptr;
        auto version = installed_version();
        if (!version) return nullptr;
        std::int32_t status = 0;
        std::exception_ptr failure;
        unlocked([&] {
            cli::CtrlcScope ctrlc;
            try {
                status = cli::run_cli(std::move(*args), std::move(*version));
            } catch (...) {
                failure = std::current_exception();
            }
        });
        // A broken invariant of the run reaches Python as the panic exception, with the
        // lock held again.
        if (failure) std::rethrow_exception(failure);
        return PyLong_FromLong(status);
    });
}

const NativeFunction cli_main_method{stubs::kCliMain, &cli_main, METH_NOARGS};

}  // namespace

const NativeFunction* cli_main_def() { return &cli_main_method; }

}  // namespace rz::py
