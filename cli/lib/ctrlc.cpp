// Ctrl-C for the length of one run. The handler must be async-signal-safe, so it only
// posts a semaphore; everything else happens on the "ctrl-c" thread. An interrupt that
// neither a watch nor a grep scan takes ends the process there and then with status 130,
// whatever the run is doing: bytes it has handed to the operating system stay written,
// what its output buffer still holds is dropped (flushing it from this thread would race
// with the run's own writes, and a write to a stopped terminal or a full pipe could keep
// Ctrl-C from ending anything). Stores stay consistent through SQLite's journal and the
// atomic renames; a temporary file registered with `remove_on_ctrlc` is removed first.
#include "cli/lib/ctrlc.hpp"

#include <semaphore.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

#include "cli/output.hpp"
#include "core/support/assert.hpp"
#include "core/support/platform.hpp"

namespace rz::cli {

std::atomic<bool> watch_active{false};
std::atomic<bool> watch_interrupted{false};

namespace {

std::mutex scan_cancellation_mutex;  // "scan cancellation"
CancellationToken scan_cancellation;

std::mutex exit_mutex;
std::string removed_on_exit;  // guarded by exit_mutex

std::mutex install_mutex;
sem_t sigint_semaphore;
bool thread_started = false;
int scopes = 0;                 // runs in progress (cli_main may be called from several threads)
bool action_installed = false;  // our action is the process's SIGINT action
struct sigaction previous_action {};

// Interrupts the handler has posted and the Ctrl-C thread has finished taking; they differ
// only in the moment between the two (an interrupt that ends the process is never taken).
std::atomic<std::uint64_t> sigints_posted{0};
std::atomic<std::uint64_t> sigints_taken{0};

void on_sigint(int) {
    int saved = errno;
    sigints_posted.fetch_add(1);
    sem_post(&sigint_semaphore);
    errno = saved;
}

// Called with the scan cancellation lock held, so no scan registers in between.
[[noreturn]] void end_process() {
    std::lock_guard hold(exit_mutex);
    if (!removed_on_exit.empty()) (void)::unlink(removed_on_exit.c_str());
    ::_exit(kExitInterrupted);
}

void take_interrupt() {
    if (watch_active.load()) {
        watch_interrupted.exchange(true);
        return;
    }
    std::lock_guard lock(scan_cancellation_mutex);
    if (!scan_cancellation) end_process();
    scan_cancellation->store(1);
}

[[noreturn]] void ctrlc_thread_main() {
    core::support::set_current_thread_name("ctrl-c");
    for (;;) {
        if (sem_wait(&sigint_semaphore) != 0) continue;  // EINTR
        take_interrupt();
        sigints_taken.fetch_add(1);
    }
}

// Called with install_mutex held.
bool start_thread_once() {
    if (thread_started) return true;
    if (sem_init(&sigint_semaphore, 0, 0) != 0) return false;
    try {
        std::thread(ctrlc_thread_main).detach();
    } catch (...) {
        sem_destroy(&sigint_semaphore);
        return false;  // no thread: the run goes on without Ctrl-C handling
    }
    thread_started = true;
    return true;
}

}  // namespace

void begin_ctrlc_scope() {
    std::lock_guard lock(install_mutex);
    if (scopes++ > 0) return;
    watch_active.store(false);
    watch_interrupted.store(false);
    if (!start_thread_once()) return;
    // Interrupts that arrived between runs belong to nobody.
    while (sem_trywait(&sigint_semaphore) == 0) sigints_taken.fetch_add(1);
    struct sigaction action {};
    action.sa_handler = on_sigint;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    action_installed = sigaction(SIGINT, &action, &previous_action) == 0;
}

void end_ctrlc_scope() {
    {
        std::lock_guard lock(install_mutex);
        RZ_ASSERT(scopes > 0, "a Ctrl-C scope ends only after it began");
        if (--scopes > 0) return;
        if (action_installed) sigaction(SIGINT, &previous_action, nullptr);
        action_installed = false;
    }
    settle_ctrlc();
}

void settle_ctrlc() {
    // Bounded: a Ctrl-C thread that cannot run for a second is not waited for longer.
    for (int i = 0; i < 1000 && sigints_taken.load() != sigints_posted.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void register_scan_cancellation(const CancellationToken& token) {
    std::lock_guard lock(scan_cancellation_mutex);
    scan_cancellation = token;
}

void clear_scan_cancellation() {
    std::lock_guard lock(scan_cancellation_mutex);
    scan_cancellation.reset();
}

CtrlcExitHold::CtrlcExitHold() { exit_mutex.lock(); }
CtrlcExitHold::~CtrlcExitHold() { exit_mutex.unlock(); }

void remove_on_ctrlc(std::string path) { removed_on_exit = std::move(path); }

}  // namespace rz::cli
