// How a veltro-run session ended: each test's outcome and the exit code of a
// run that reached its end. The JSON summary (--json) is the run's record,
// written by the history library.
//
// Thread use: plain data and functions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "engine/test_state.h"

namespace veltro::cli {

struct TestOutcome {
    bool selected = false;
    std::optional<bool> passed;         // none: not selected, or not finished
    std::optional<int64_t> durationMs;  // none: never started
};

// The exit code of a run that reached its end: 0 when every selected test
// passed, else 1. A run with no verdict at all is a failure.
int ExitCodeOfRun(const std::array<TestOutcome, veltro::engine::kTestCount>& tests);

}  // namespace veltro::cli
