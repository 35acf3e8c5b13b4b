// Text for the history's answers, so a front end only prints them: the
// table of runs, one run in full (ending with its report, byte for byte),
// the yield, and the window's title line for a board.
//
// Thread use: plain functions; any thread.
#pragma once

#include <string>
#include <vector>

#include "history/run_store.h"

namespace veltro::history {

std::string FormatHistory(const std::vector<HistoryRow>& rows);
// The record's details, then a line "Report:" and the report exactly as the
// window saves it (CR LF line ends, no line end added at its end).
std::string FormatShow(const RunRecord& record);
std::string FormatYield(const YieldReport& report);

// "Veltro — board 1234: 3 earlier runs, last failed 2026-12-01".
std::string WindowTitle(int ccbId, const BoardHistory& history);

// A diagnosis text on one line: its line ends become " / ".
std::string OneLine(const std::string& text);

}  // namespace veltro::history
