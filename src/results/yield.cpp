/*
 * Reduces run records to bitmask outlines and counts board yield from them. OutlineOf packs each
 * test's selected and passed flags into one bit per test index. ComputeYield drops runs that lack
 * any test in kAllTests, were interrupted, had no board or carry ccbId -1, checked in that order,
 * so each dropped run lands in exactly one counter. It groups the remaining runs by ccbId and
 * reports first-pass results and retests.
 */
#include "results/yield.h"

#include <algorithm>
#include <unordered_map>

namespace veltro::results {

RunOutline OutlineOf(const RunRecord& record) {
    RunOutline o;
    o.ccbId = record.ccbId;
    o.startedMs = record.startedMs;
    o.interrupted = record.interrupted;
    o.noBoard = record.NoBoard();
    for (int i = 0; i < veltro::engine::kTestCount; ++i) {
        const TestRecord& t = record.tests[i];
        if (t.selected) {
            o.selected |= static_cast<uint8_t>(1u << i);
        }
        // A passed bit is set only when the test was selected and its result is present and true;
        // a result never read leaves the bit clear.
        if (t.selected && t.passed && *t.passed) {
            o.passed |= static_cast<uint8_t>(1u << i);
        }
    }
    return o;
}

void ComputeYield(const std::vector<RunOutline>& runs, YieldReport* report) {
    report->runs = static_cast<int64_t>(runs.size());
    // Every counter and the retested list are reset, so a reused report carries no earlier totals.
    report->boards = report->firstPassPassed = report->retests = report->boardsRetested = 0;
    report->fewerTests = report->interrupted = report->noIdentifier = report->noBoard = 0;
    report->retested.clear();

    std::unordered_map<int, BoardRetests> boards;
    boards.reserve(runs.size());
    for (const RunOutline& run : runs) {
        if ((run.selected & kAllTests) != kAllTests) {
            ++report->fewerTests;
            continue;
        }
        if (run.interrupted) {
            ++report->interrupted;
            continue;
        }
        if (run.noBoard) {
            ++report->noBoard;
            continue;
        }
        if (run.ccbId == -1) {
            ++report->noIdentifier;
            continue;
        }
        const bool passed = (run.passed & kAllTests) == kAllTests;
        // first is true only for a board's earliest complete run in input order, so firstPassed
        // keeps that run's result while lastPassed keeps the latest.
        auto [it, first] = boards.try_emplace(run.ccbId);
        BoardRetests& b = it->second;
        if (first) {
            b.ccbId = run.ccbId;
            b.firstPassed = passed;
        }
        ++b.completeRuns;
        b.lastPassed = passed;
    }
    report->boards = static_cast<int64_t>(boards.size());
    for (const auto& [id, b] : boards) {
        if (b.firstPassed) {
            ++report->firstPassPassed;
        }
        if (b.completeRuns > 1) {
            ++report->boardsRetested;
            // A board with 3 complete runs adds 1 to boardsRetested and 2 to retests.
            report->retests += b.completeRuns - 1;
            report->retested.push_back(b);
        }
    }
    // Boards with the most runs come first, with ties broken by ascending ccbId, so the order does
    // not depend on the hash map's iteration order.
    std::sort(report->retested.begin(), report->retested.end(),
              [](const BoardRetests& a, const BoardRetests& b) {
                  if (a.completeRuns != b.completeRuns) {
                      return a.completeRuns > b.completeRuns;
                  }
                  return a.ccbId < b.ccbId;
              });
}

}  // namespace veltro::results
