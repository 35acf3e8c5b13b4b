// veltro-run's questions to the history of runs: history, show and yield.
// They need no port and no board; they open the store only to read it (and
// to take in runs an earlier start left beside it), and never create one.
//
// Thread use: the main thread.
#pragma once

#include <ostream>
#include <string>

#include "cli/options.h"

namespace veltro::cli {

// --db, else $VELTRO_DB, else history.db in the folder of the profile in use.
std::string HistoryPathFor(const Options& options);

// Answers options.command on `out`, with one line on `err` for anything that
// went wrong. Both show stored bytes with their control bytes escaped: a
// record from a file or another station cannot drive the terminal. Returns the exit code: 0, or 2
// for an unknown run or a store that cannot be read.
int AnswerQuery(const Options& options, std::ostream& out, std::ostream& err);

}  // namespace veltro::cli
