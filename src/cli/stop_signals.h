// Ctrl-C and SIGTERM for veltro-run: the first asks the run to stop at its
// next stop point; a second one ends the process at once with exit code 130.
//
// Thread use: install once from the main thread before other threads start.
#pragma once

namespace veltro::cli {

constexpr int kExitInterrupted = 130;

void InstallStopSignals();
// Signals received since the install.
int StopSignals();

}  // namespace veltro::cli
