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

struct sqlite3;

namespace veltro::testing {

using veltro::test::Exists;
using veltro::test::ListDir;
using veltro::test::ReadFile;
using veltro::test::TempDir;
using veltro::test::WriteFile;

// A second connection to a store's file, as another program would hold it.
// A statement that fails is a failed check.
class Peer {
  public:
    explicit Peer(const std::string& path);
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    bool Exec(const std::string& sql);
    // The first column of the first row; -1 (or empty) when there is none.
    int64_t Int(const std::string& sql);
    std::string Text(const std::string& sql);

  private:
    sqlite3* db_ = nullptr;
};

// A record of a run; tests with a bit set in `selected` are selected, and
// those also set in `passed` passed, the other selected ones failed.
history::RunRecord MakeRun(int ccbId, int64_t startedMs, uint8_t selected = 0x1F,
                           uint8_t passed = 0x1F, bool interrupted = false);

// A record shaped like a whole run: readings of every test, diagnoses, panes.
history::RunRecord FullRun(int ccbId, int64_t startedMs);

}  // namespace veltro::testing
