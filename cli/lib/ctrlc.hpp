// Ctrl-C while the command line runs. The SIGINT action is installed for the length of
// one run and the host's previous action is put back afterwards; the signal handler only
// posts a semaphore, and the "ctrl-c" thread turns each interrupt into one effect: stop a
// running watch, cancel a registered grep scan, or mark the run interrupted, which makes
// the run stop at its next output or check and return 130 through its normal path.
#pragma once

#include <atomic>

#include "core/liveness/liveness.hpp"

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

// The grep scan's token: Ctrl-C cancels it while it is registered.
void register_scan_cancellation(const CancellationToken& token);
void clear_scan_cancellation();

}  // namespace rz::cli
