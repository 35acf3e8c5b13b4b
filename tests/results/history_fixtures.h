// What the history tests share: a temporary folder of their own, records
// built to order, and (from tests/support) a port whose other end is the
// simulated board.
//
// Thread use: TempDir and the record builders on the test thread; a
// BoardPort belongs to the worker thread that reads and writes it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/pgm.h"
#include "platform/clock.h"
#include "platform/message_box.h"
#include "results/recorder.h"
#include "results/run_record.h"
#include "sim/board.h"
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
results::RunRecord MakeRun(int ccbId, int64_t startedMs, uint8_t selected = 0x1F,
                           uint8_t passed = 0x1F, bool interrupted = false);

// A record shaped like a whole run: readings of every test, diagnoses, panes.
results::RunRecord FullRun(int ccbId, int64_t startedMs);

// Keeps the last state shown, as a window would.
class Screen : public veltro::engine::Screen {
  public:
    void Refresh(const TestState& s) override;
    void SetHook(std::function<void(const TestState&)> hook);
    TestState Last() const;

  private:
    mutable std::mutex mutex_;
    TestState last_;
    std::function<void(const TestState&)> hook_;
};

// Whole runs of the worker in virtual time against the in-process board, with
// the recorder as the worker's observer beside a screen: the records real
// runs leave.
class RunRig {
  public:
    explicit RunRig(veltro::sim::Scenario scenario);

    // Runs the selection; the finished record, or none when the time ran out.
    std::optional<results::RunRecord> Run(const CPgm::Selection& selection);

    platform::VirtualClock clock;
    platform::ScopedClock clockScope{clock};
    platform::MessageBoxRecorder boxes;
    results::RunRecorder recorder;
    Screen screen;

  private:
    veltro::sim::Board board_;
    std::mutex mutex_;
    std::condition_variable done_;
    int finished_ = 0;

  public:
    std::unique_ptr<CPgm> pgm;  // last: it stops before what it calls into goes
};

}  // namespace veltro::testing
