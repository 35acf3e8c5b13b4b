/*
 * Implements the harness the engine tests drive CPgm with. Recorder stores each screen and
 * observer callback in mutex-guarded lists and wakes waiters. BoxRecorder answers message boxes,
 * and LoggedScriptedPort notes its open, close and end. All of them write to one EventLog, so
 * tests can check the order across components. EngineRig builds the worker over a BoardPort or
 * scripted ports through a port factory, then posts runs, polls and probes and waits on the
 * recorder's cumulative counts. Free helpers build selections, decode scenario records and format
 * the texts the engine is expected to print.
 */
#include "engine_harness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/system_error.h"
#include "protocol/mc_command.h"

namespace veltro::testing {

namespace vp = veltro::platform;
namespace vs = veltro::sim;
namespace ve = veltro::engine;

// ---- Recorder ----

void Recorder::Note(const std::string& entry) {
    // The log is optional; without one the recorder still keeps its own lists and only the shared
    // ordering is lost.
    if (log_ != nullptr) {
        log_->Add(entry);
    }
}

// The snapshot and both probe values are appended under one lock, so the three vectors keep equal
// length and index i of Probes and SleepProbes belongs to snapshot i; a missing probe records 0.
void Recorder::Refresh(const TestState& state) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        snapshots_.push_back(state);
        probes_.push_back(probe_ ? probe_() : 0);
        sleepProbes_.push_back(sleepProbe_ ? sleepProbe_() : 0);
    }
    // Logging, notifying and the hook all run after the lock is released, so a hook may call the
    // recorder's getters without deadlocking on the non-recursive mutex.
    Note("refresh");
    changed_.notify_all();
    if (hook_) {
        hook_(state);
    }
}

void Recorder::ShowConnecting(const std::string& text) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Kept in one list with the closes, so tests see show and close in their true order.
        connecting_.push_back("show:" + text);
    }
    Note("show:" + text);
}

void Recorder::CloseConnecting() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        connecting_.push_back("close");
    }
    Note("close-connecting");
}

void Recorder::OnOpenResult(bool ok, const std::string& errorText) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        opens_.push_back({ok, errorText});
    }
    Note(ok ? "open-result:ok" : "open-result:failed");
    changed_.notify_all();
}

void Recorder::OnPolled(bool detected) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        polls_.push_back(detected);
    }
    Note("polled");
    changed_.notify_all();
}

void Recorder::OnProbed(ve::ProbeResult result, const std::string& errorText) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lineProbes_.push_back({result, errorText});
    }
    Note("probed");
    changed_.notify_all();
}

// Only logged; the selection is not stored.
void Recorder::OnRunStarted(const ve::Selection& /*selected*/) {
    Note("run-started");
}

void Recorder::OnTestStarted(int test) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        testsStarted_.push_back(test);
    }
    Note("test-started:" + std::to_string(test));
}

void Recorder::OnTestEnded(int test, bool passed) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        testsEnded_.push_back({test, passed});
    }
    Note("test-ended:" + std::to_string(test));
}

void Recorder::OnRunEnded(ve::RunEnd how, const TestState& /*final*/) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        runEnds_.push_back(how);
    }
    Note(how == ve::RunEnd::kCompleted ? "run-ended:completed" : "run-ended:stopped");
    changed_.notify_all();
}

// Readings and diagnoses neither log nor notify, so a WaitFor on them only sees them at its next
// 20 ms poll.
void Recorder::OnReading(const ve::Reading& reading) {
    std::lock_guard<std::mutex> lock(mutex_);
    readings_.push_back(reading);
}

void Recorder::OnDiagnosis(const ve::Diagnosis& diagnosis) {
    std::lock_guard<std::mutex> lock(mutex_);
    diagnoses_.push_back(diagnosis);
}

std::vector<TestState> Recorder::Snapshots() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return snapshots_;
}

std::vector<size_t> Recorder::Probes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return probes_;
}

std::vector<int64_t> Recorder::SleepProbes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sleepProbes_;
}

size_t Recorder::SnapshotCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return snapshots_.size();
}

std::vector<Recorder::OpenResult> Recorder::Opens() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return opens_;
}

std::vector<bool> Recorder::Polls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return polls_;
}

std::vector<Recorder::LineProbe> Recorder::LineProbes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lineProbes_;
}

std::vector<ve::RunEnd> Recorder::RunEnds() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return runEnds_;
}

std::vector<int> Recorder::TestsStarted() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return testsStarted_;
}

std::vector<Recorder::TestEnd> Recorder::TestsEnded() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return testsEnded_;
}

std::vector<ve::Reading> Recorder::Readings() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return readings_;
}

std::vector<ve::Diagnosis> Recorder::Diagnoses() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return diagnoses_;
}

std::vector<std::string> Recorder::Connecting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connecting_;
}

// The predicate runs with the lock released because the getters lock mutex_ themselves. It runs at
// least once, so ms 0 still succeeds when already true, and once more after the deadline passes.
// With ms 50 it is checked near 0, 20, 40 and 60 ms, and false is returned only after that last
// check.
bool Recorder::WaitFor(const std::function<bool()>& done, int ms) const {
    // The predicates take the lock themselves, so poll them in short steps.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
        lock.unlock();
        const bool ok = done();
        lock.lock();
        if (ok) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        changed_.wait_for(lock, std::chrono::milliseconds(20));
    }
}

// Counts are cumulative over the recorder's life, so the second run of a rig waits for 2, not 1.
bool Recorder::WaitForRunEnds(size_t count, int ms) const {
    return WaitFor([&] { return RunEnds().size() >= count; }, ms);
}

bool Recorder::WaitForPolls(size_t count, int ms) const {
    return WaitFor([&] { return Polls().size() >= count; }, ms);
}

bool Recorder::WaitForLineProbes(size_t count, int ms) const {
    return WaitFor([&] { return LineProbes().size() >= count; }, ms);
}

bool Recorder::WaitForOpens(size_t count, int ms) const {
    return WaitFor([&] { return Opens().size() >= count; }, ms);
}

// ---- BoxRecorder ----

BoxRecorder::BoxRecorder(EventLog* log) : log_(log) {
    // While this object lives, each box is recorded and answered with kIdOk at once, so code
    // waiting for a user's answer goes on without blocking.
    vp::SetMessageBoxPresenter([this](const std::string& text, uint32_t flags) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            boxes_.push_back({text, flags});
        }
        if (log_ != nullptr) {
            log_->Add("box");
        }
        return vp::kIdOk;
    });
}

BoxRecorder::~BoxRecorder() {
    // Clearing the presenter matters because the installed lambda captures this and would dangle
    // after destruction.
    vp::SetMessageBoxPresenter({});
}

std::vector<BoxRecorder::Box> BoxRecorder::Boxes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return boxes_;
}

// ---- LoggedScriptedPort ----

LoggedScriptedPort::~LoggedScriptedPort() {
    // Entries read like "port1:destroyed", using the name given by the factory.
    if (log_ != nullptr) {
        log_->Add(name_ + ":destroyed");
    }
}

int32_t LoggedScriptedPort::Open() {
    if (log_ != nullptr) {
        // Logged before delegating, so the attempt shows in the log even when Open fails.
        log_->Add(name_ + ":open");
    }
    return ScriptedPort::Open();
}

void LoggedScriptedPort::Close() {
    if (log_ != nullptr) {
        log_->Add(name_ + ":close");
    }
    ScriptedPort::Close();
}

// ---- EngineRig ----

EngineRig::EngineRig() = default;

EngineRig::~EngineRig() {
    // A worker that Stop already joined is gone; otherwise QuitAndJoin ends the program if the
    // worker hangs.
    if (pgm) {
        QuitAndJoin(*pgm);
    }
}

bool EngineRig::Stop() {
    if (!pgm) {
        return true;
    }
    // pgm is reset only after a successful join; a hung worker stays owned so the destructor tries
    // again.
    pgm->Quit();
    const bool ended = pgm->Join(kWaitMs);
    if (ended) {
        pgm.reset();
    }
    return ended;
}

void EngineRig::StartOnBoard(vs::Scenario scenario, BoardStart start) {
    board = std::make_unique<vs::Board>(std::move(scenario));
    // The announce flag is set on the shared wire before any port exists, so the first open finds
    // it.
    wire->SetAnnounceOnOpen(start == BoardStart::kAnnouncing);
    if (start == BoardStart::kRunning) {
        const Bytes run = {0xEE, 0x08, 0x02, 0x00, 's', 'b', 0x00};
        // Puts the board into the state kRunning describes before the worker first opens the line.
        board->Handle(run);
    }
    PortConfig config;
    config.PortKind = kPortPrimary;
    config.Port = "in-memory";
    pgm = std::make_unique<CPgm>(frontEnd, config);
    // frontEnd serves as both the screen and the observer, so all callbacks land in one recorder.
    pgm->AddObserver(frontEnd);
    // Plain copies are captured so the factory does not read rig members; board is declared before
    // pgm, so the worker is destroyed first.
    vs::Board* b = board.get();
    std::shared_ptr<BoardWire> w = wire;
    EventLog* l = &log;
    // Kinds outside kPortPrimary to kPortTcpM5 yield an empty pointer; the mutex guards
    // factoryKinds against the test thread.
    pgm->SetPortFactory([this, b, w, l](int kind, PortConfig*, CSerialPort*) {
        std::lock_guard<std::mutex> lock(factoryMutex_);
        factoryKinds.push_back(kind);
        std::unique_ptr<CIOPort> port;
        if (kind >= kPortPrimary && kind <= kPortTcpM5) {
            port = std::make_unique<BoardPort>(*b, w, l);
        }
        return port;
    });
    // Each snapshot records how many writes the wire had seen by then, so tests can tie refreshes
    // to traffic.
    frontEnd.SetProbe([w] { return w->WriteCount(); });
    frontEnd.SetSleepProbe([this] { return clock.SleptMs(); });
    if (beforeStart) {
        beforeStart();
    }
    pgm->Start();
}

void EngineRig::StartScripted(std::function<void(LoggedScriptedPort&)> prepare, int kind) {
    PortConfig config;
    config.PortKind = kind;
    config.Port = "scripted";
    config.RemoteHost = "127.0.0.1";
    pgm = std::make_unique<CPgm>(frontEnd, config);
    pgm->AddObserver(frontEnd);
    frontEnd.SetSleepProbe([this] { return clock.SleptMs(); });
    // Each call builds a fresh port named after the call count, including calls with unsupported
    // kinds, so the third call gives "port3".
    pgm->SetPortFactory([this, prepare](int k, PortConfig* cfg, CSerialPort*) {
        std::lock_guard<std::mutex> lock(factoryMutex_);
        factoryKinds.push_back(k);
        // The copy lets tests inspect the record after it changes; the pointer lets them check
        // which record was handed over. A null pointer stores a default record.
        factoryConfigs.push_back(cfg != nullptr ? *cfg : PortConfig());
        factoryConfigPtrs.push_back(cfg);
        log.Add("factory:" + std::to_string(k));
        std::unique_ptr<CIOPort> port;
        if (k >= kPortPrimary && k <= kPortTcpM5) {
            auto p = std::make_unique<LoggedScriptedPort>(
                &log, "port" + std::to_string(factoryKinds.size()));
            if (prepare) {
                prepare(*p);
            }
            // Points at the newest port, which the worker owns; an unsupported kind resets it to
            // null.
            scripted = p.get();
            port = std::move(p);
        } else {
            scripted = nullptr;
        }
        return port;
    });
    if (beforeStart) {
        beforeStart();
    }
    pgm->Start();
}

TestState EngineRig::Run(const CPgm::Selection& selection) {
    // The mark is taken before posting, so RunSnapshots covers exactly this run.
    runMark_ = frontEnd.SnapshotCount();
    const size_t want = ++runEndsSeen_;
    // The run end and the final refresh are separate callbacks, so both are awaited.
    EXPECT_TRUE(pgm->PostRun(selection));
    EXPECT_TRUE(frontEnd.WaitForRunEnds(want)) << "the run did not end in time";
    // The last refresh of a run carries RunDone 1.
    EXPECT_TRUE(frontEnd.WaitFor(
        [&] {
            const auto s = frontEnd.Snapshots();
            return s.size() > runMark_ && s.back().RunDone == 1;
        },
        5000))
        << "no refresh with RunDone 1 after the run";
    const auto snapshots = frontEnd.Snapshots();
    // When the waits fail, a default state comes back and the failure is reported only through the
    // EXPECTs.
    return snapshots.empty() ? TestState() : snapshots.back();
}

void EngineRig::Poll() {
    const size_t want = ++pollsSeen_;
    EXPECT_TRUE(pgm->PostPoll());
    EXPECT_TRUE(frontEnd.WaitForPolls(want)) << "the poll was not handled in time";
}

Recorder::LineProbe EngineRig::ProbeLine() {
    const size_t want = ++lineProbesSeen_;
    EXPECT_TRUE(pgm->PostProbe());
    if (!frontEnd.WaitForLineProbes(want)) {
        ADD_FAILURE() << "the probe was not handled in time";
        // A failed placeholder lets the caller continue while ADD_FAILURE marks the test.
        return {ve::ProbeResult::kFailed, "no answer from the worker"};
    }
    return frontEnd.LineProbes().back();
}

std::vector<TestState> EngineRig::RunSnapshots() const {
    auto all = frontEnd.Snapshots();
    // Before any Run the mark is 0, so everything is returned.
    if (runMark_ >= all.size()) {
        return {};
    }
    return std::vector<TestState>(all.begin() + static_cast<std::ptrdiff_t>(runMark_), all.end());
}

std::vector<size_t> EngineRig::RunProbes() const {
    // Probes have one entry per snapshot, so the same mark applies.
    auto all = frontEnd.Probes();
    if (runMark_ >= all.size()) {
        return {};
    }
    return std::vector<size_t>(all.begin() + static_cast<std::ptrdiff_t>(runMark_), all.end());
}

std::vector<int64_t> EngineRig::RunSleepProbes() const {
    auto all = frontEnd.SleepProbes();
    if (runMark_ >= all.size()) {
        return {};
    }
    return std::vector<int64_t>(all.begin() + static_cast<std::ptrdiff_t>(runMark_), all.end());
}

// ---- Helpers ----

void QuitAndJoin(CPgm& pgm) {
    pgm.Quit();
    if (!pgm.Join(kWaitMs)) {
        ADD_FAILURE() << "the worker did not end within " << kWaitMs << " ms";
        std::fprintf(stderr, "the worker did not end within %d ms; stopping the tests\n", kWaitMs);
        // abort ends the process before gtest prints its report, so the reason also goes straight
        // to stderr.
        std::abort();
    }
}

CPgm::Selection AllTests() {
    // One flag per test, indices 0 to 4.
    return {1, 1, 1, 1, 1};
}

CPgm::Selection NoTests() {
    return {0, 0, 0, 0, 0};
}

CPgm::Selection Only(int test) {
    CPgm::Selection s = NoTests();
    // test must be 0 to 4; the index is not checked.
    s[static_cast<size_t>(test)] = 1;
    return s;
}

std::vector<int> ProgressTrail(const std::vector<TestState>& snapshots, int test) {
    std::vector<int> trail;
    for (const auto& s : snapshots) {
        const int v = s.Progress[test];
        // Only consecutive repeats collapse, so progress 0,0,20,20,100 gives {0,20,100}, while
        // 0,50,0 stays 0,50,0.
        if (trail.empty() || trail.back() != v) {
            trail.push_back(v);
        }
    }
    return trail;
}

std::vector<int> Steps(int step, int last, int first) {
    std::vector<int> v = {0};
    // Steps(20,100) gives {0,20,40,60,80,100}; Steps(25,90,10) gives {0,35,60,85}.
    for (int p = first + step; p <= last; p += step) {
        v.push_back(p);
    }
    return v;
}

namespace {

template <typename Record>
Record Decode(const vs::Record& source, const char* description) {
    // Zero-initialised, so fields the description leaves out stay zero. The record then goes
    // through the board's encoding and the tester's decoder, giving what the engine would parse
    // off the wire.
    Record r{};
    const Bytes wire = source.Encode();
    DecodeStruct(r, wire.data(), wire.size(), description);
    return r;
}

}  // namespace

SbStatus SbOf(const vs::Scenario& scenario) {
    return Decode<SbStatus>(scenario.sbStatus, veltro::protocol::kSbStatusDescription);
}

CcbStatus CcbOf(const vs::Scenario& scenario) {
    return Decode<CcbStatus>(scenario.ccbStatus, veltro::protocol::kCcbStatusDescription);
}

FeTestResult FeOf(const vs::Scenario& scenario) {
    return Decode<FeTestResult>(scenario.feTest, veltro::protocol::kFeTestResultDescription);
}

Bytes SbReply(const vs::Scenario& scenario) {
    // The reply is one code byte followed by the encoded record bytes.
    Bytes b = {0xE9};
    const Bytes body = scenario.sbStatus.Encode();
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

Bytes CcbReply(const vs::Scenario& scenario) {
    Bytes b = {0x13};
    const Bytes body = scenario.ccbStatus.Encode();
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

std::string StatusText(int32_t kind, const veltro::protocol::StatusRecord& record) {
    CIOPort* none = nullptr;
    // The command object is built over a null port and used only for formatting.
    CMcCommand command(&none);
    return command.FormatStatus(kind, record);
}

std::string SbText(const SbStatus& record) {
    // Zero-initialised, with only the member matching the kind filled in.
    veltro::protocol::StatusRecord r{};
    r.Sb = record;
    return StatusText(233, r);
}

std::string CcbText(const CcbStatus& record) {
    veltro::protocol::StatusRecord r{};
    r.Ccb = record;
    return StatusText(19, r);
}

std::string FeText(const FeTestResult& record) {
    veltro::protocol::StatusRecord r{};
    r.Fe = record;
    return StatusText(76, r);
}

std::string HexLine(const std::vector<uint8_t>& bytes) {
    std::string text;
    for (uint8_t b : bytes) {
        char pair[8];
        // Each byte becomes two uppercase hex digits and a space, so {0x0A,0xFF} gives "0A FF
        // \r\n" with a space before the line end.
        std::snprintf(pair, sizeof pair, "%02X ", b);
        text += pair;
    }
    return text + "\r\n";
}

std::string AdcLine(int channel, int value, int noise, const std::string& findings) {
    char text[64];
    // With no findings the line still ends in a space, as in "ADC[3]=512 noise=2 \r\n".
    std::snprintf(text, sizeof text, "ADC[%d]=%d noise=%d ", channel, value, noise);
    return text + findings + "\r\n";
}

std::string AdcLines(const std::array<uint16_t, 32>& values, const std::array<uint16_t, 32>& noise,
                     const std::map<int, std::string>& findings) {
    std::string text;
    for (int c = 0; c < 32; ++c) {
        // Channels without an entry get an empty findings text.
        const auto f = findings.find(c);
        text += AdcLine(c, values[static_cast<size_t>(c)], noise[static_cast<size_t>(c)],
                        f == findings.end() ? "" : f->second);
    }
    return text;
}

vs::Fault FaultOn(vs::Fault::Kind kind, uint8_t command, uint32_t skip, uint32_t count) {
    vs::Fault f;
    f.kind = kind;
    // The fault covers exactly one command code.
    f.commands = {command};
    f.skip = skip;
    f.count = count;
    return f;
}

size_t CountOf(const std::string& text, const std::string& piece) {
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos;
         at = text.find(piece, at + piece.size())) {
        ++n;
    }
    return n;
}

void ExpectVerdict(const TestState& s, int test, bool passed, const std::string& name) {
    // An empty name falls back to the test's name from kTestNames.
    const std::string what = name.empty() ? ve::kTestNames[test] : name;
    EXPECT_EQ(s.LampOn[test], 1) << what;
    EXPECT_EQ(s.LampColor[test], passed ? ve::kColorGreen : ve::kColorRed) << what;
    EXPECT_EQ(s.Progress[test], 100) << what;
}

void ExpectNotRun(const TestState& s, int test) {
    EXPECT_EQ(s.LampOn[test], 0) << ve::kTestNames[test];
    // A test that never ran still shows green, the colour it starts with.
    EXPECT_EQ(s.LampColor[test], ve::kColorGreen) << ve::kTestNames[test];
    EXPECT_EQ(s.Progress[test], 0) << ve::kTestNames[test];
}

std::string JoinedDiagnoses(const Recorder& frontEnd) {
    std::string text;
    for (const auto& d : frontEnd.Diagnoses()) {
        // Texts are joined in arrival order with no separator.
        text += d.text;
    }
    return text;
}

}  // namespace veltro::testing
