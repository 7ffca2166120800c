// The store workers' door to the interpreter: attached only while it is not finalizing.
#include "py/actor_bridge.hpp"

#include <shared_mutex>

#include "py/toolkit/interpreter_lock.hpp"

namespace rz::py::stores {

namespace {

// Workers hold the shared side while attached; the exit hook takes the exclusive side
// (with the interpreter released) to mark the end, so no worker is left waiting for an
// interpreter that finalizes under it.
std::shared_mutex attach_mutex;
bool finalizing = false;

PyObject* stores_at_exit(PyObject*, PyObject*) {
    Py_BEGIN_ALLOW_THREADS
    {
        std::unique_lock<std::shared_mutex> guard(attach_mutex);
        finalizing = true;
    }
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

PyMethodDef at_exit_def{"_store_workers_at_exit", &stores_at_exit, METH_NOARGS, nullptr};

}  // namespace

bool with_interpreter(const std::function<void()>& f) {
    std::shared_lock<std::shared_mutex> guard(attach_mutex);
    if (finalizing) return false;
    PyGILState_STATE state = PyGILState_Ensure();
    f();
    PyGILState_Release(state);
    return true;
}

bool install_store_exit_hook() {
    static bool installed = false;
    if (installed) return true;
    Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
    if (!atexit) return false;
    Ref hook = Ref::steal(PyCFunction_New(&at_exit_def, nullptr));
    if (!hook) return false;
    Ref r = Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
    if (!r) return false;
    installed = true;
    return true;
}

std::unique_lock<std::mutex> lock_handle(std::mutex& m) {
    std::unique_lock<std::mutex> guard(m, std::try_to_lock);
    if (!guard.owns_lock()) {
        // The lock is taken back as `unlocked` does, without releasing deferred references:
        // their release could run Python code that waits for this handle.
        PyThreadState* state = PyEval_SaveThread();
        guard.lock();
        restore_interpreter_lock(state);
    }
    return guard;
}

}  // namespace rz::py::stores
