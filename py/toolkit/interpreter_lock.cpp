// The queue of references dropped where the interpreter lock may not be held.
#include "py/toolkit/interpreter_lock.hpp"

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace rz::py {
namespace {

struct DeferredQueue {
    std::mutex mutex;
    std::vector<PyObject*> objects;
    std::atomic<bool> pending{false};
};

// Never destroyed: a drop may come from a thread still running at process exit.
DeferredQueue& deferred_queue() {
    static auto* queue = new DeferredQueue;
    return *queue;
}

int release_from_pending_call(void*) {
    release_deferred_references();
    return 0;
}

}  // namespace

void park_ended_thread() noexcept {
    for (;;) pause();
}

void restore_interpreter_lock(PyThreadState* state) noexcept {
    // A finalizing interpreter ends a thread that asks for its lock back by unwinding the
    // thread. Nothing of that unwinding is safe here: it would run through noexcept frames
    // (the process aborts) and through destructors that drop Python references without the
    // lock, and the interpreter cannot be returned to. The thread never holds the lock again,
    // so it holds nothing the finalizing thread needs: it waits for the process to end.
    into_python([&] { PyEval_RestoreThread(state); });
}

void release_reference_anywhere(PyObject* object) noexcept {
    if (object == nullptr) return;
    DeferredQueue& queue = deferred_queue();
    bool first = false;
    try {
        std::lock_guard<std::mutex> guard(queue.mutex);
        first = queue.objects.empty();
        queue.objects.push_back(object);
        queue.pending.store(true, std::memory_order_release);
    } catch (...) {
        // No room to queue it: the object stays alive rather than being freed unsafely.
        return;
    }
    // Also asks the interpreter itself to empty the queue at its next check, so a drop is
    // not left waiting for a binding call. A full pending-call queue leaves it to those.
    if (first) (void)Py_AddPendingCall(&release_from_pending_call, nullptr);
}

void release_deferred_references() noexcept {
    DeferredQueue& queue = deferred_queue();
    if (!queue.pending.load(std::memory_order_acquire)) return;
    std::vector<PyObject*> taken;
    {
        std::lock_guard<std::mutex> guard(queue.mutex);
        taken.swap(queue.objects);
        queue.pending.store(false, std::memory_order_release);
    }
    // Outside the mutex: a release may run Python code that drops (and queues) more.
    for (PyObject* object : taken) Py_DECREF(object);
}

}  // namespace rz::py
