// Ctrl-C while the command line runs. The SIGINT action is installed for the length of
// one run and the host's previous action is put back afterwards; the signal handler only
// posts a semaphore, and the "ctrl-c" thread turns each interrupt into one effect: stop a
// running watch, cancel a registered grep scan, or mark the run interrupted (stopping a
// registered SQLite statement too), which makes the run stop at its next output or check
// and return 130 through its normal path.
#pragma once

#include <atomic>
#include <functional>

#include "core/service_error/liveness.hpp"

namespace rz::cli {

using core::liveness::CancellationToken;

// Set by the watch runner before its first poll; cleared at the start of every run.
extern std::atomic<bool> watch_active;
// Set by the Ctrl-C thread while a watch runs; cleared at the start of every run.
extern std::atomic<bool> watch_interrupted;

// Installs the SIGINT action (and, once per process, starts the Ctrl-C thread); clears
// the watch flags and the interruption mark. Failures are dropped: the run goes on
// without Ctrl-C handling.
void begin_ctrlc_scope();
// Restores the SIGINT action that was in place before `begin_ctrlc_scope`.
void end_ctrlc_scope();

// RAII form of the two calls above.
class CtrlcScope {
public:
    CtrlcScope() { begin_ctrlc_scope(); }
    ~CtrlcScope() { end_ctrlc_scope(); }
    CtrlcScope(const CtrlcScope&) = delete;
    CtrlcScope& operator=(const CtrlcScope&) = delete;
};

// True once Ctrl-C arrived while neither a watch nor a scan could take it.
bool run_interrupted();
// The same, once a Ctrl-C that has already arrived has been taken: for a decision that a
// signal racing with it must win (the end of standard input closed right after Ctrl-C).
bool run_interrupted_settled();

// The grep scan's token: Ctrl-C cancels it while it is registered.
void register_scan_cancellation(const CancellationToken& token);
void clear_scan_cancellation();

// A long call that cannot look at the interruption mark itself (one SQLite statement)
// registers how to stop it: Ctrl-C marks the run and then calls `stop` on the Ctrl-C
// thread. Clearing waits for a call in progress, so `stop` never runs after it.
void register_interrupt_hook(std::function<void()> stop);
void clear_interrupt_hook();

class InterruptHook {
public:
    explicit InterruptHook(std::function<void()> stop) { register_interrupt_hook(std::move(stop)); }
    ~InterruptHook() { clear_interrupt_hook(); }
    InterruptHook(const InterruptHook&) = delete;
    InterruptHook& operator=(const InterruptHook&) = delete;
};

}  // namespace rz::cli
