// Ctrl-C, SIGTERM and SIGHUP (a closed terminal or a dropped SSH session) for
// veltro-run: the first asks the run to stop at its next stop point; a
// second one removes the files being written at that moment and ends the
// process at once with exit code 130.
//
// Thread use: install once from the main thread before other threads start.
#pragma once

#include <signal.h>

namespace veltro::cli {

constexpr int kExitInterrupted = 130;

void InstallStopSignals();
// Signals received since the install.
int StopSignals();
// The first of them (SIGINT, SIGTERM or SIGHUP); 0 before any.
int FirstStopSignal();

// While one lives, the calling thread does not take the stop signals, and
// threads started meanwhile inherit that for good. So the handler runs on
// the main thread, between or inside its own file writes, never beside them.
class StopSignalsBlocked {
  public:
    StopSignalsBlocked();
    ~StopSignalsBlocked();
    StopSignalsBlocked(const StopSignalsBlocked&) = delete;
    StopSignalsBlocked& operator=(const StopSignalsBlocked&) = delete;

  private:
    sigset_t old_;
};

}  // namespace veltro::cli
