// What the history tests share: a temporary folder of their own, records
// built to order, and (from tests/support) a port whose other end is the
// simulated board.
//
// Thread use: TempDir and the record builders on the test thread; a
// BoardPort belongs to the worker thread that reads and writes it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "history/run_record.h"
#include "support/board_port.h"
#include "support/temp_dir.h"

namespace veltro::testing {

using veltro::test::Exists;
using veltro::test::ListDir;
using veltro::test::ReadFile;
using veltro::test::TempDir;
using veltro::test::WriteFile;

// A record of a run; tests with a bit set in `selected` are selected, and
// those also set in `passed` passed, the other selected ones failed.
history::RunRecord MakeRun(int ccbId, int64_t startedMs, uint8_t selected = 0x1F,
                           uint8_t passed = 0x1F, bool interrupted = false);

// A record shaped like a whole run: readings of every test, diagnoses, panes.
history::RunRecord FullRun(int ccbId, int64_t startedMs);

}  // namespace veltro::testing
