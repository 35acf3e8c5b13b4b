// The test report: a five-line pass/fail summary and the run's transcript,
// and where and how its file is written.
//
// Thread use: plain functions; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "engine/test_state.h"
#include "results/run_record.h"

namespace veltro::results {

// "Result Summary:\r\n", "Test%d=%d\r\n" for the five tests (1 when the test passed), three
// empty lines, then the transcript byte for byte with nothing added.
std::string ReportText(const RunRecord& record);
// The same report from the worker's record, for a front end that holds one: a test passed when
// its lamp is lit and exactly green.
std::string FormatReport(const TestState& state);

// "CCB_%d.txt".
std::string ProposedReportName(int ccbId);

// A run's file name without its extension: "CCB_%d", or without an identifier
// "CCB_unknown_YYYYMMDDTHHMMSSZ" from the UTC start time.
std::string ReportBaseName(int ccbId, int64_t startUnixMs);

// Writes `bytes` atomically: temporary file beside `path`, fsync, rename. A failure never leaves
// a half-written file, never an emptied file where a good one was; returns false and a one-line
// reason (naming the path and the system's reason). A directory at `path` is never replaced.
bool WriteFileAtomically(const std::string& path, const std::string& bytes, std::string* error);

// Where veltro-run's --report PATH goes: when PATH is an existing directory, PATH/CCB_%d.txt, and
// when that exists PATH/CCB_%d-2.txt, -3, ... (a directory never loses a report); a run with
// ccbId -1 gets PATH/CCB_unknown_YYYYMMDDTHHMMSSZ.txt from the UTC start time (same -2.. rule).
// Otherwise PATH itself.
std::string ReportPath(const std::string& path, int ccbId, int64_t startUnixMs);

// Whether WriteReport(path) could write there, asked before the run: an existing folder must
// take a new file; any other PATH is checked as a file (its folder exists and takes a new file).
// Leaves nothing behind; false with a one-line reason naming the path.
bool CheckReportPath(const std::string& path, std::string* error);

// ReportPath and WriteFileAtomically in one step, safe against another program writing into the
// same directory at the same moment: in a directory the file is claimed without replacing
// anything (a name taken meanwhile moves on to the next number); any other PATH is replaced
// atomically. `written` (optional) receives the file's path.
bool WriteReport(const std::string& path, int ccbId, int64_t startUnixMs, const std::string& bytes,
                 std::string* written, std::string* error);

// WriteReport for another kind of page of the same run: the same names and rules, with
// `extension` (".html") in place of ".txt".
bool WriteReportAs(const std::string& path, const std::string& extension, int ccbId,
                   int64_t startUnixMs, const std::string& bytes, std::string* written,
                   std::string* error);

}  // namespace veltro::results
