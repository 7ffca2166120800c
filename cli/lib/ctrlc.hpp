// Ctrl-C while the command line runs. The SIGINT action is installed for the length of
// one run and the host's previous action is put back afterwards; the signal handler only
// posts a semaphore, and the "ctrl-c" thread turns each interrupt into one effect: stop a
// running watch, cancel a registered grep scan, or end the whole process at once with
// status 130.
#pragma once

#include <atomic>
#include <string>

#include "core/status/liveness.hpp"

namespace rz::cli {

using core::status::CancellationToken;

// Set by the watch runner before its first poll; cleared at the start of every run.
extern std::atomic<bool> watch_active;
// Set by the Ctrl-C thread while a watch runs; cleared at the start of every run.
extern std::atomic<bool> watch_interrupted;

// Installs the SIGINT action (and, once per process, starts the Ctrl-C thread); clears
// the watch flags. Failures are dropped: the run goes on without Ctrl-C handling.
void begin_ctrlc_scope();
// Takes any Ctrl-C that has already arrived (so one pressed during the run still ends the
// process), then restores the SIGINT action that was in place before `begin_ctrlc_scope`.
void end_ctrlc_scope();

// RAII form of the two calls above.
class CtrlcScope {
public:
    CtrlcScope() { begin_ctrlc_scope(); }
    ~CtrlcScope() { end_ctrlc_scope(); }
    CtrlcScope(const CtrlcScope&) = delete;
    CtrlcScope& operator=(const CtrlcScope&) = delete;
};

// Returns once every Ctrl-C that has already arrived has been taken (waiting a second at
// most): one that ends the process does so before this returns. For a decision that a
// signal racing with it must win (the end of standard input closed right after Ctrl-C).
void settle_ctrlc();

// The grep scan's token: Ctrl-C cancels it while it is registered.
void register_scan_cancellation(const CancellationToken& token);
void clear_scan_cancellation();

// While one is alive Ctrl-C cannot end the process: for the few calls that create,
// rename or remove a file registered with `remove_on_ctrlc`.
class CtrlcExitHold {
public:
    CtrlcExitHold();
    ~CtrlcExitHold();
    CtrlcExitHold(const CtrlcExitHold&) = delete;
    CtrlcExitHold& operator=(const CtrlcExitHold&) = delete;
};

// A file that must not outlive a run Ctrl-C ends (the temporary half of a replacement):
// the Ctrl-C thread removes it before the process ends. An empty path forgets it. Call
// with a `CtrlcExitHold` alive, so the file and its registration come and go together.
void remove_on_ctrlc(std::string path);

}  // namespace rz::cli
