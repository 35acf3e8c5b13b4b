// What the engine tests drive the worker with: a front end that records
// every refresh and event, an in-memory port in front of the simulated board,
// and a rig that runs CPgm on a virtual clock with a box recorder installed.
//
// Thread use: the recorder and the board line are called by the worker and
// read by the test thread; both guard their records with a mutex. The board
// itself is touched by the worker only, or by the test while the worker idles.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/observer.h"
#include "engine/pgm.h"
#include "engine/screen.h"
#include "engine/test_state.h"
#include "platform/clock.h"
#include "platform/message_box.h"
#include "ports/io_port.h"
#include "ports/port_config.h"
#include "protocol/records.h"
#include "sim/board.h"
#include "sim/scenario.h"
#include "support/board_port.h"
#include "support/scripted_port.h"

namespace veltro::testing {

// Real-time bound of every wait on the worker.
constexpr int kWaitMs = 20000;

// The board's command codes, written down apart from the product's own.
constexpr uint8_t kCmdFineDly = 0x82;
constexpr uint8_t kCmdI2cMode0 = 0x66;
constexpr uint8_t kCmdI2cMode1 = 0x64;
constexpr uint8_t kCmdJtagRdData = 0x57;
constexpr uint8_t kCmdRdAdc = 0x69;
constexpr uint8_t kCmdRdError = 0xF0;
constexpr uint8_t kCmdRdTtc = 0xE2;
constexpr uint8_t kCmdReset = 0xF8;
constexpr uint8_t kCmdRun = 0xEE;
constexpr uint8_t kCmdStatus = 0xEA;
constexpr uint8_t kCmdTestDac = 0x68;
constexpr uint8_t kCmdTestFe = 0x4B;

class Recorder : public veltro::engine::Screen, public veltro::engine::RunObserver {
  public:
    explicit Recorder(EventLog* log = nullptr) : log_(log) {}

    void Refresh(const TestState& state) override;
    void ShowConnecting(const std::string& text) override;
    void CloseConnecting() override;
    void OnOpenResult(bool ok, const std::string& errorText) override;
    void OnPolled(bool detected) override;
    void OnProbed(veltro::engine::ProbeResult result, const std::string& errorText) override;
    void OnRunStarted(const veltro::engine::Selection& selected) override;
    void OnTestStarted(int test) override;
    void OnTestEnded(int test, bool passed) override;
    void OnRunEnded(veltro::engine::RunEnd how, const TestState& final) override;
    void OnReading(const veltro::engine::Reading& reading) override;
    void OnDiagnosis(const veltro::engine::Diagnosis& diagnosis) override;

    // Set before the worker starts. The hook runs on the worker inside
    // Refresh; the probe's value is kept beside each snapshot.
    void SetRefreshHook(std::function<void(const TestState&)> hook) { hook_ = std::move(hook); }
    void SetProbe(std::function<size_t()> probe) { probe_ = std::move(probe); }
    // Likewise the virtual time slept so far, kept beside each snapshot.
    void SetSleepProbe(std::function<int64_t()> probe) { sleepProbe_ = std::move(probe); }

    struct OpenResult {
        bool ok;
        std::string errorText;
    };
    struct TestEnd {
        int test;
        bool passed;
    };
    // What a probe of the line (PostProbe) found.
    struct LineProbe {
        veltro::engine::ProbeResult result;
        std::string errorText;
    };

    std::vector<TestState> Snapshots() const;
    std::vector<size_t> Probes() const;        // one per snapshot
    std::vector<int64_t> SleepProbes() const;  // one per snapshot
    size_t SnapshotCount() const;
    std::vector<OpenResult> Opens() const;
    std::vector<bool> Polls() const;
    std::vector<LineProbe> LineProbes() const;
    std::vector<veltro::engine::RunEnd> RunEnds() const;
    std::vector<int> TestsStarted() const;
    std::vector<TestEnd> TestsEnded() const;
    std::vector<veltro::engine::Reading> Readings() const;
    std::vector<veltro::engine::Diagnosis> Diagnoses() const;
    std::vector<std::string> Connecting() const;  // "show:<text>" and "close", in order

    // Bounded waits; false when the time ran out.
    bool WaitForRunEnds(size_t count, int ms = kWaitMs) const;
    bool WaitForPolls(size_t count, int ms = kWaitMs) const;
    bool WaitForLineProbes(size_t count, int ms = kWaitMs) const;
    bool WaitForOpens(size_t count, int ms = kWaitMs) const;
    bool WaitFor(const std::function<bool()>& done, int ms = kWaitMs) const;

  private:
    void Note(const std::string& entry);

    EventLog* log_;
    std::function<void(const TestState&)> hook_;
    std::function<size_t()> probe_;
    std::function<int64_t()> sleepProbe_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<TestState> snapshots_;
    std::vector<size_t> probes_;
    std::vector<int64_t> sleepProbes_;
    std::vector<OpenResult> opens_;
    std::vector<bool> polls_;
    std::vector<LineProbe> lineProbes_;
    std::vector<veltro::engine::RunEnd> runEnds_;
    std::vector<int> testsStarted_;
    std::vector<TestEnd> testsEnded_;
    std::vector<veltro::engine::Reading> readings_;
    std::vector<veltro::engine::Diagnosis> diagnoses_;
    std::vector<std::string> connecting_;
};

// Records every message box, notes it in the shared log and answers OK.
// Installs itself for its lifetime.
class BoxRecorder {
  public:
    struct Box {
        std::string text;
        uint32_t flags;
    };
    explicit BoxRecorder(EventLog* log);
    ~BoxRecorder();
    BoxRecorder(const BoxRecorder&) = delete;
    BoxRecorder& operator=(const BoxRecorder&) = delete;
    std::vector<Box> Boxes() const;

  private:
    EventLog* log_;
    mutable std::mutex mutex_;
    std::vector<Box> boxes_;
};

// A scripted port that notes its opening, closing and end in the shared log.
class LoggedScriptedPort : public ScriptedPort {
  public:
    LoggedScriptedPort(EventLog* log, std::string name) : log_(log), name_(std::move(name)) {}
    ~LoggedScriptedPort() override;
    int32_t Open() override;
    void Close() override;

  private:
    EventLog* log_;
    std::string name_;
};

// How the simulated board is found when the worker opens the line.
enum class BoardStart {
    kAnnouncing,  // just switched on: its announce byte waits on the line
    kQuiet,       // idle in its start-up program, the announce already taken
    kRunning,     // running its program (answers Status with CcbStatus), line quiet
};

// The worker on a virtual clock, with every box recorded.
class EngineRig {
  public:
    EngineRig();
    ~EngineRig();
    EngineRig(const EngineRig&) = delete;
    EngineRig& operator=(const EngineRig&) = delete;

    // The worker over the simulated board.
    void StartOnBoard(veltro::sim::Scenario scenario, BoardStart start = BoardStart::kAnnouncing);
    // The worker over scripted ports, one per open; `prepare` scripts each
    // new port before the worker sees it.
    void StartScripted(std::function<void(LoggedScriptedPort&)> prepare = {},
                       int kind = kPortPrimary);

    // Posts a run and waits for its end; the last refresh of the run.
    TestState Run(const CPgm::Selection& selection);
    // Posts a poll and waits until it was handled.
    void Poll();
    // Posts a probe of the line and waits until it was handled; what it found.
    Recorder::LineProbe ProbeLine();
    // Snapshots since the last Run began.
    std::vector<TestState> RunSnapshots() const;
    std::vector<size_t> RunProbes() const;
    std::vector<int64_t> RunSleepProbes() const;
    // Quit and join, bounded; true when the worker ended.
    bool Stop();

    veltro::platform::VirtualClock clock;
    veltro::platform::ScopedClock clockScope{clock};
    EventLog log;
    BoxRecorder boxes{&log};
    Recorder frontEnd{&log};
    std::unique_ptr<veltro::sim::Board> board;
    std::shared_ptr<BoardWire> wire = std::make_shared<BoardWire>();
    // The port made by the last open of StartScripted (owned by the worker).
    LoggedScriptedPort* scripted = nullptr;
    std::vector<int> factoryKinds;  // kind of every factory call
    // What the factory was handed: a copy of the record, and where it lives.
    std::vector<PortConfig> factoryConfigs;
    std::vector<const PortConfig*> factoryConfigPtrs;
    std::unique_ptr<CPgm> pgm;
    // Called between making the worker and starting it.
    std::function<void()> beforeStart;

  private:
    size_t runMark_ = 0;
    size_t runEndsSeen_ = 0;
    size_t pollsSeen_ = 0;
    size_t lineProbesSeen_ = 0;
    std::mutex factoryMutex_;
};

// Quits the worker and waits for it, bounded. A worker that does not end
// would make its destructor wait for ever, so the test program is ended
// here instead, saying why.
void QuitAndJoin(CPgm& pgm);

// Selections.
CPgm::Selection AllTests();
CPgm::Selection NoTests();
CPgm::Selection Only(int test);

// The distinct values one test's progress bar went through, in order.
std::vector<int> ProgressTrail(const std::vector<TestState>& snapshots, int test);
// a, a+step, ..., up to last (inclusive), after a leading 0.
std::vector<int> Steps(int step, int last, int first = 0);

// The records a scenario's board sends, decoded as the tester decodes them.
SbStatus SbOf(const veltro::sim::Scenario& scenario);
CcbStatus CcbOf(const veltro::sim::Scenario& scenario);
FeTestResult FeOf(const veltro::sim::Scenario& scenario);
// Reply payloads (code and record) for scripted answers.
Bytes SbReply(const veltro::sim::Scenario& scenario);
Bytes CcbReply(const veltro::sim::Scenario& scenario);

// Status report texts of the protocol layer.
std::string SbText(const SbStatus& record);
std::string CcbText(const CcbStatus& record);
std::string FeText(const FeTestResult& record);
std::string StatusText(int32_t kind, const veltro::protocol::StatusRecord& record);
std::string HexLine(const std::vector<uint8_t>& bytes);

// One line of the ADC listing, with its findings given as they print.
std::string AdcLine(int channel, int value, int noise, const std::string& findings = "");
// The 32 lines for readings `values` and noise `noise`, with findings per channel.
std::string AdcLines(const std::array<uint16_t, 32>& values, const std::array<uint16_t, 32>& noise,
                     const std::map<int, std::string>& findings = {});

// A fault of the simulated board for one command, skipping the first `skip`.
veltro::sim::Fault FaultOn(veltro::sim::Fault::Kind kind, uint8_t command, uint32_t skip = 0,
                           uint32_t count = 1);

size_t CountOf(const std::string& text, const std::string& piece);

// The test ran to its end: lamp lit in the verdict's colour, bar full. A
// failed check names `name`, or the test when it is empty.
void ExpectVerdict(const TestState& s, int test, bool passed, const std::string& name = "");
// The test did not run: lamp off, its colour and bar as at the start.
void ExpectNotRun(const TestState& s, int test);
// The diagnosis texts the front end heard, joined: the Info pane's text.
std::string JoinedDiagnoses(const Recorder& frontEnd);

}  // namespace veltro::testing
