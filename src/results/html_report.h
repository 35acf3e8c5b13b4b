// The page of one run: one self-contained HTML file (no scripts, no fonts or
// files beside it) that a browser opens, prints on A4 or shows on a phone. It
// holds the verdict, the five tests, the diagnosis texts each linked to the
// reading it is about, every reading drawn against its limits (inline SVG,
// svg.h) and the transcript, folded. Names, units and bounds come from the
// limit table; which check appends which text, from the check table.
//
// Every text from the board, the operator, the station or the profile is
// escaped; bytes that are not UTF-8 and control bytes show as \xNN. The page
// is well-formed XML as well as HTML.
//
// Thread use: plain functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "results/run_record.h"

namespace veltro::results {

// The banner: "STOPPED" for a run ended early, else "PASSED" when every
// selected test passed, else "FAILED".
const char* VerdictWord(const results::RunRecord& record);

// For each diagnosis of the record, the index in record.readings of the
// reading it is about: the reading judged just before the text, in the same
// test (found through the check table, since the record keeps readings and
// texts apart); -1 when none is.
std::vector<int> DiagnosisReadings(const results::RunRecord& record);

// The whole page.
std::string HtmlReport(const results::RunRecord& record);

// Whether WriteHtmlReport(path) could write there, asked before a run: an
// existing folder must take a new file; any other path must be a regular
// file or none, in a folder that takes one. Leaves nothing behind; false
// with a one-line reason naming the path.
bool CheckHtmlPath(const std::string& path, std::string* error);

// Writes the page atomically. A folder at `path` gets CCB_<id>.html by the
// text report's rules (CCB_<id>-2.html when taken, CCB_unknown_<UTC of
// nameUnixMs>.html without an id), never replacing a page; any other path is
// replaced. `written` (optional) receives the file's path.
bool WriteHtmlReport(const std::string& path, const results::RunRecord& record, int64_t nameUnixMs,
                     std::string* written, std::string* error);

}  // namespace veltro::results
