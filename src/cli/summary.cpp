/*
 * Turns the per-test outcomes into the process exit code. The result is 1 when any selected test
 * failed or never finished, or when nothing was selected.
 */
#include "cli/summary.h"

namespace veltro::cli {

int ExitCodeOfRun(const std::array<TestOutcome, veltro::engine::kTestCount>& tests) {
    bool any = false;
    for (const TestOutcome& t : tests) {
        if (!t.selected) {
            continue;
        }
        any = true;
        if (!t.passed || !*t.passed) {
            return 1;
        }
    }
    return any ? 0 : 1;
}

}  // namespace veltro::cli
