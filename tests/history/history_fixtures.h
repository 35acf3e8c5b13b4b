// What the history tests share: a temporary folder of their own, records
// built to order, and a port whose other end is the simulated board.
//
// Thread use: TempDir and the record builders on the test thread; SimPort
// belongs to the worker thread that reads and writes it.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "history/run_record.h"
#include "ports/io_port.h"
#include "sim/board.h"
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

// A CIOPort over a sim::Board in this process: a write is handed to the
// board at once, a read takes what it said. A read with nothing waiting
// fails at once with the time-out error, so no real time passes.
class SimPort : public CIOPort {
  public:
    explicit SimPort(veltro::sim::Board& board) : board_(board) {}
    int32_t GetInQueue(uint32_t* count) override;
    int32_t Open() override;
    int32_t Write(const void* data, int32_t length) override;
    int32_t Read(void* buffer, int32_t maxLength, int32_t* count, int32_t timeoutMs) override;

  private:
    veltro::sim::Board& board_;
    std::deque<std::vector<uint8_t>> replies_;
};

}  // namespace veltro::testing
