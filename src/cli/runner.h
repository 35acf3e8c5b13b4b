// veltro-run from start to end, in four steps: the settings (profile,
// overrides, output paths), the session (session.h: port, board, run,
// stop), the outputs written from the run's record, and the keeper that
// stores the record; then the JSON summary with the final exit code.
//
// Thread use: the main thread.
#pragma once

#include "results/run_record.h"

namespace veltro::cli {

enum ExitCode : int {
    kExitPassed = 0,
    kExitFailed = 1,
    kExitUsage = 2,   // command line, profile value, device, port open, no board in --wait
    kExitOutput = 3,  // the run completed but an output file could not be written
};

// The exit code of a run that reached its end: 0 when every selected test
// passed, else 1. A run with no verdict at all is a failure.
int ExitCodeOfRun(const veltro::results::RunRecord& record);

int RunVeltro(int argc, const char* const* argv);

}  // namespace veltro::cli
