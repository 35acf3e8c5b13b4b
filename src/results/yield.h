// First-pass yield from the outline of each run, so a store only has to hand
// over its runs in time order.
//
// A complete run has all five tests selected and was not ended early. A
// board's first complete run in the period decides its first pass; its later
// complete runs are retests. Every other run is counted on one line of its
// own: fewer tests selected first, then ended early, then no board answered,
// then no identifier.
//
// Thread use: plain functions; any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "results/run_store.h"

namespace veltro::results {

constexpr uint8_t kAllTests = 0x1F;

// Bit i stands for test i.
struct RunOutline {
    int ccbId = -1;
    int64_t startedMs = 0;
    uint8_t selected = 0;
    uint8_t passed = 0;
    bool interrupted = false;
    bool noBoard = false;  // RunRecord::NoBoard
};

RunOutline OutlineOf(const RunRecord& record);

// `runs` in the order they started. Fills every count of `report` and its
// retested boards; leaves failingTexts alone.
void ComputeYield(const std::vector<RunOutline>& runs, YieldReport* report);

}  // namespace veltro::results
