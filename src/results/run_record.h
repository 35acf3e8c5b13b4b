// RunRecord: everything one run left behind, in a form that outlives the
// window: who ran it where, each test's verdict and duration, every reading
// the tests judged (by limit id; name, unit and bounds come from the limit
// table) and every diagnosis text, and both panes.
//
// Thread use: plain data and functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/limits.h"
#include "engine/test_state.h"
#include "ports/port_config.h"

namespace veltro::results {

// The times a record can hold: 1970-01-01 up to 9999-12-31T23:59:59.999Z,
// the dates the history prints with four-digit years.
constexpr int64_t kLastUnixMs = 253402300799999;

// A time read from a file, brought into that range.
int64_t ClampUnixMs(int64_t unixMs);
// `to - from`, held at the ends of int64_t instead of wrapping.
int64_t SpanMs(int64_t from, int64_t to);

struct PortInfo {
    std::string kind;       // "primary", "secondary", "tcp", "gateway"; empty when none
    std::string address;    // device path, or host:port
    char parity = 0;        // serial kinds only
    int boardAddress = -1;  // IDCCB on an addressed line
};

// The port words and address veltro-run also writes.
PortInfo PortInfoOf(const PortConfig& config);

struct TestRecord {
    bool selected = false;
    std::optional<bool> passed;         // none: not selected, or not finished
    std::optional<int64_t> durationMs;  // none: never started
};

struct ReadingRecord {
    int test = 0;
    veltro::engine::LimitId limit = 0;
    int index = -1;
    int cycle = 0;
    double value = 0.0;
    bool passed = false;
    int64_t timeMs = 0;  // UTC, ms since 1970
};

struct DiagnosisRecord {
    int test = 0;
    int textId = 0;
    int param = -1;
    std::string text;
};

struct RunRecord {
    std::string runId;  // UUID v4, lower case
    std::string station;
    std::string operatorName;
    std::string version;
    std::string commit;
    PortInfo port;
    int ccbId = -1;
    int64_t startedMs = 0;  // UTC, ms since 1970
    int64_t endedMs = 0;
    std::array<TestRecord, veltro::engine::kTestCount> tests;
    std::vector<ReadingRecord> readings;
    std::vector<DiagnosisRecord> diagnoses;
    std::string output;
    std::string info;
    bool interrupted = false;
    std::optional<int> exitCode;  // set by a runner that knows it
    std::string error;            // why no run happened (an open failure); else empty

    // Every selected test passed and at least one was selected.
    bool Passed() const;
    // Some selected test has a failed verdict.
    bool Failed() const;
    // All five tests selected and not ended early.
    bool Complete() const;
    // The session found nobody on the line: it keeps an error, no test has a
    // verdict and nobody stopped it. Never a failed board.
    bool NoBoard() const;
};

// A fresh UUID v4 from the system's random source.
std::string NewRunId();
// True for the 8-4-4-4-12 hexadecimal form.
bool IsRunId(const std::string& text);
// Empty when the record's times lie in the range above; else which one does not.
std::string TimeOutOfRange(const RunRecord& record);

// 2026-12-12T22:47:01.123Z; a time outside the range above is shown at its end.
std::string IsoUtc(int64_t unixMs);
// 2026-12-12.
std::string IsoDate(int64_t unixMs);
// "2026-12-01" (midnight UTC) or a full "2026-12-01T10:00:00Z" / "...T10:00Z" -> unix ms.
std::optional<int64_t> ParseIsoUtc(const std::string& text);

}  // namespace veltro::results
