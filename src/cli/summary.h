// The machine-readable summary of one veltro-run session (--json).
//
// Thread use: plain data and functions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "engine/test_state.h"

namespace veltro::cli {

struct TestOutcome {
    bool selected = false;
    std::optional<bool> passed;         // none: not selected, or not finished
    std::optional<int64_t> durationMs;  // none: never started
};

struct RunSummary {
    int ccbId = -1;  // -1: no identifier found
    std::array<TestOutcome, veltro::engine::kTestCount> tests;
    std::string output;
    std::string info;
    std::string portKind;  // "primary", "secondary", "tcp", "gateway"
    std::string portAddress;
    char parity = 0;        // serial kinds only
    int boardAddress = -1;  // IDCCB, when the line is addressed
    int64_t startedUnixMs = 0;
    int64_t durationMs = 0;
    bool interrupted = false;
    int exitCode = 0;
    std::string error;  // why the run did not happen; empty otherwise
};

// ISO 8601 in UTC with milliseconds: 2026-12-12T22:47:01.123Z.
std::string IsoUtc(int64_t unixMs);

// The JSON text, ending with a line end. Bytes that are not UTF-8 (a
// transcript may quote the board) become U+FFFD instead of failing the write.
std::string SummaryJson(const RunSummary& summary);

// The exit code of a run that reached its end: 0 when every selected test
// passed, else 1. A run with no verdict at all is a failure.
int ExitCodeOfRun(const std::array<TestOutcome, veltro::engine::kTestCount>& tests);

}  // namespace veltro::cli
