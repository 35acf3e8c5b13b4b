// CPgm: the worker thread. It owns the connection to the board (the current
// port object), the command layer and the serial driver, and does three
// things on request, one at a time: (re)open the configured port, poll for
// the board's announce byte, and run the selected tests. veltro-run may also
// ask it to probe the line with one harmless command (the window never does).
//
// Differences from the window-owned records of the original design, both
// for thread safety:
// - The worker keeps its own copy of PortConfig, handed over with each open
//   request; the ports point at that copy, so settings confirmed during a run
//   never change Parity or IDCCB under a running test.
// - The worker owns TestState and is its only writer. A run request carries
//   the test selection; the worker sets TestEnabled and CcbId = -1 itself.
//   Front ends read the record only inside the synchronous Refresh, or as a
//   run's final record in OnRunEnded.
//
// Two roles reach the outside: the Screen, which the worker calls and waits
// for (Refresh, the "Connecting" notice), and the observers, which hear the
// event stream (opens, polls, probes, runs, tests, readings, diagnoses) in
// the order they were added.
//
// Stopping: RequestStop (any thread) ends a run at its next stop point
// (between two board commands, before every pause), ends a connect or a read
// under way (the port is then out of step, so nothing half read can answer a
// later command), and makes every later run or open end at once. Quit ends
// the thread when the current handler has returned.
//
// Thread use: construct, Start, post and stop from any one owner thread;
// RequestStop from any thread. Everything else runs on the worker thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "engine/observer.h"
#include "engine/screen.h"
#include "engine/test_state.h"
#include "platform/message_thread.h"
#include "ports/io_port.h"
#include "ports/port_config.h"
#include "protocol/mc_command.h"
#include "serial/serial_port.h"

// Messages posted to the worker.
enum : uint32_t {
    WM_PGM_OPEN = 1025,
    WM_PGM_RUN = 1027,
    WM_PGM_POLL = 1029,
    // veltro-run's question to a line where no announce came: is anyone there?
    WM_PGM_PROBE = 1030,
};

class CPgm {
  public:
    using Selection = veltro::engine::Selection;
    // Makes the port object for a kind (0..3) over the worker's record and
    // driver; null for other kinds. Tests replace it with scripted ports.
    using PortFactory =
        std::function<std::unique_ptr<CIOPort>(int kind, PortConfig* config, CSerialPort* driver)>;

    // `screen` must outlive the worker thread.
    CPgm(veltro::engine::Screen& screen, const PortConfig& config);
    // Requests a stop, quits and waits for the thread.
    ~CPgm();
    CPgm(const CPgm&) = delete;
    CPgm& operator=(const CPgm&) = delete;

    // Before Start only.
    void SetPortFactory(PortFactory factory);
    // Before Start only; the observer must outlive the worker thread. Events
    // reach the observers in the order they were added.
    void AddObserver(veltro::engine::RunObserver& observer);

    // Starts the thread: it gets the sockets layer ready, then opens the
    // configured port directly (not through the queue).
    void Start();

    // Close the current port and open one from a copy of `config`.
    bool PostOpen(const PortConfig& config);
    // Run the selected tests (1 = selected), in slot order.
    bool PostRun(const Selection& enabled);
    // Look for the announce byte.
    bool PostPoll();
    // Send RdError once and tell whether anything answered (OnProbed).
    bool PostProbe();

    void RequestStop();
    bool StopRequested() const { return stop_.load(); }

    // The thread ends once its current handler has returned.
    void Quit();
    // True when the thread has ended within timeoutMs.
    bool Join(uint32_t timeoutMs);

    // The real port for a kind, the default factory.
    static std::unique_ptr<CIOPort> MakePort(int kind, PortConfig* config, CSerialPort* driver);

  private:
    void OnThreadMessage(const veltro::platform::Message& msg);
    void InitInstance();
    void ExitInstance();
    void OnOpen();
    void Open(const PortConfig& config);
    void ClosePort();
    void OnPoll();
    void OnProbe();
    void OnRun();

    veltro::engine::Screen& screen_;
    veltro::engine::ObserverList observers_;
    PortFactory factory_;
    std::atomic<bool> stop_{false};

    // Handed over by the owner thread, taken by the worker: one entry per
    // posted request, so requests queued behind a busy worker keep their own.
    std::mutex pendingMutex_;
    std::deque<PortConfig> pendingConfigs_;
    std::deque<Selection> pendingSelections_;

    // Worker thread only.
    PortConfig initialConfig_;
    PortConfig portCfg_;
    TestState state_;
    CSerialPort serialPort_;
    std::unique_ptr<CIOPort> ioPort_;
    CIOPort* ioPortRaw_ = nullptr;  // what Command reads on every transaction
    CMcCommand command_{&ioPortRaw_};

    std::unique_ptr<veltro::platform::MessageThread> thread_;
};
