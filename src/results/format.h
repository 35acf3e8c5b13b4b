// Text for the history's answers, so a front end only prints them: the
// table of runs, one run in full (ending with its report, byte for byte),
// the yield, and the window's title line for a board.
//
// Thread use: plain functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "results/run_store.h"

namespace veltro::results {

// The table fits 80 columns: a run is named by the shortest prefix of its id
// (kShortIdLength characters at least, the same for every row) that tells it
// apart from every id in `rows` and `storedIds`, so `show` takes it. Pass
// the ids of every stored run when `rows` are only some of them.
std::string FormatHistory(const std::vector<HistoryRow>& rows,
                          const std::vector<std::string>& storedIds = {});

constexpr size_t kShortIdLength = 8;

// That prefix length for `shown` among `shown` and `stored`, compared
// without regard to case, as `show` compares; never longer than the longest
// id shown.
size_t ShortIdLength(const std::vector<std::string>& shown, const std::vector<std::string>& stored);
// The record's details, then a line "Report:" and the report exactly as the
// window saves it (CR LF line ends, no line end added at its end).
std::string FormatShow(const RunRecord& record);
std::string FormatYield(const YieldReport& report);

// "Veltro — board 1234: 3 earlier runs, last failed 2026-12-01".
std::string WindowTitle(int ccbId, const BoardHistory& history);

// A diagnosis text on one line: its line ends become " / ".
std::string OneLine(const std::string& text);

}  // namespace veltro::results
