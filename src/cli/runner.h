// veltro-run from start to end: the settings, the port, the look for the
// board, the run, the outputs and the exit code.
//
// Thread use: the main thread.
#pragma once

namespace veltro::cli {

enum ExitCode : int {
    kExitPassed = 0,
    kExitFailed = 1,
    kExitUsage = 2,   // command line, profile value, device, port open, no board in --wait
    kExitOutput = 3,  // the run completed but an output file could not be written
};

int RunVeltro(int argc, const char* const* argv);

}  // namespace veltro::cli
