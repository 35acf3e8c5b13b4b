// RunStore: where finished runs are kept and asked about. The local SQLite
// file is one back-end; a shared server can be another, and the front ends
// see only this interface.
//
// A store that cannot take a run never fails the test: it keeps the record
// somewhere else and says so once, in the status it returns.
//
// Thread use: one store object belongs to one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "results/run_record.h"

namespace veltro::results {

struct WriteStatus {
    enum Kind {
        kStored,   // in the store
        kPending,  // kept beside the store; imported by the next open
        kLost,     // not kept anywhere: print `json` and end with exit code 3
    };
    Kind kind = kStored;
    std::string message;  // one line for the operator; empty when stored
    std::string json;     // kLost: the record, to print
    int ExitCode() const { return kind == kLost ? 3 : 0; }
};

struct HistoryFilter {
    std::optional<int> board;        // CcbId
    std::optional<int64_t> sinceMs;  // runs started at or after
    bool failedOnly = false;         // runs with a failed test
    size_t limit = 0;                // newest first; 0: all
};

struct HistoryRow {
    std::string runId;
    int64_t startedMs = 0;
    int64_t durationMs = 0;
    int ccbId = -1;
    std::string station;
    std::string operatorName;
    std::array<std::optional<bool>, veltro::engine::kTestCount> verdicts;  // none: no verdict
    std::array<bool, veltro::engine::kTestCount> selected{};
    bool interrupted = false;
    bool noBoard = false;  // as RunRecord::NoBoard
};

struct RankedText {
    std::string text;
    int64_t runs = 0;  // runs in which it appeared
};

struct BoardRetests {
    int ccbId = -1;
    int64_t completeRuns = 0;  // complete runs in the period
    bool firstPassed = false;
    bool lastPassed = false;
};

struct YieldReport {
    std::optional<int64_t> sinceMs;
    int64_t runs = 0;             // every run in the period
    int64_t boards = 0;           // boards with a complete run
    int64_t firstPassPassed = 0;  // of those, whose first complete run passed
    int64_t retests = 0;          // complete runs after a board's first
    int64_t boardsRetested = 0;
    // Runs outside the board count, each on its own line.
    int64_t fewerTests = 0;                // fewer than five tests selected
    int64_t interrupted = 0;               // all five selected, ended early
    int64_t noIdentifier = 0;              // complete, no CcbId
    int64_t noBoard = 0;                   // all five selected, nobody answered
    std::vector<BoardRetests> retested;    // boards with retests, most first
    std::vector<RankedText> failingTexts;  // most first
    double FirstPassYield() const {
        return boards == 0 ? 0.0 : static_cast<double>(firstPassPassed) / boards;
    }
};

struct BoardHistory {
    int64_t earlierRuns = 0;
    std::optional<int64_t> lastFailedMs;
};

struct QueryResult {
    bool ok = true;
    std::string error;  // one line when !ok
};

class RunStore {
  public:
    virtual ~RunStore() = default;

    // Writes the finished run in one piece. Never throws.
    virtual WriteStatus Write(const RunRecord& record) = 0;

    virtual QueryResult History(const HistoryFilter& filter, std::vector<HistoryRow>* rows) = 0;
    // `runId`: the whole id or a prefix that names one run.
    virtual QueryResult Show(const std::string& runId, RunRecord* record) = 0;
    virtual QueryResult Yield(std::optional<int64_t> sinceMs, YieldReport* report) = 0;
    // Runs of a board stored so far (other than `exceptRunId`) and when it last failed.
    virtual QueryResult BoardSummary(int ccbId, BoardHistory* summary,
                                     const std::string& exceptRunId = {}) = 0;
};

}  // namespace veltro::results
