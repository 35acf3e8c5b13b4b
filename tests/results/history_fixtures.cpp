/*
 * Builds the shared pieces that the history tests use. Peer is a raw SQLite connection that turns
 * any failing statement into a non-fatal test failure. MakeRun and FullRun build run records with
 * known verdicts and readings. RunRig joins a CPgm worker, a simulated board, the Screen and the
 * RunRecorder so that a whole run can be driven from the test thread. Its constructor wires the
 * worker and starts it. Run then posts a selection and sleeps on a condition variable until the
 * recorder's finished callback raises a counter.
 */
#include "history_fixtures.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "engine/limits.h"

namespace veltro::testing {

namespace eng = veltro::engine;
using results::RunRecord;

// A failed open is reported as a failure without stopping the test. The five-second busy timeout
// makes the peer's statements wait for a lock held by the store instead of failing at once.
Peer::Peer(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) {
        ADD_FAILURE() << "peer cannot open " << path;
    }
    sqlite3_busy_timeout(db_, 5000);
}

Peer::~Peer() {
    sqlite3_close_v2(db_);
}

bool Peer::Exec(const std::string& sql) {
    char* message = nullptr;
    // SQLite allocates the error text, so it is released with sqlite3_free; freeing a null pointer
    // is harmless when there was no error.
    const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        ADD_FAILURE() << sql << ": " << (message != nullptr ? message : "?");
    }
    sqlite3_free(message);
    return rc == SQLITE_OK;
}

// Gives -1 when the statement fails to prepare or returns no row, so a stored value of -1 cannot
// be told apart from no row.
int64_t Peer::Int(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    int64_t v = -1;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW) {
        v = sqlite3_column_int64(s, 0);
    }
    sqlite3_finalize(s);
    return v;
}

// An SQL NULL in the first column also gives the empty string, because sqlite3_column_text returns
// null for it.
std::string Peer::Text(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    std::string v;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW && sqlite3_column_text(s, 0) != nullptr) {
        v = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    }
    sqlite3_finalize(s);
    return v;
}

RunRecord MakeRun(int ccbId, int64_t startedMs, uint8_t selected, uint8_t passed,
                  bool interrupted) {
    RunRecord r;
    r.runId = results::NewRunId();
    r.station = "bench-1";
    r.operatorName = "tester";
    r.version = "0.1";
    r.commit = "abc";
    r.port = {"tcp", "127.0.0.1:18888", 0, -1};
    r.ccbId = ccbId;
    r.startedMs = startedMs;
    // Every record lasts 31000 ms, which the listing prints as a duration of 31.0 s.
    r.endedMs = startedMs + 31000;
    r.interrupted = interrupted;
    for (int i = 0; i < eng::kTestCount; ++i) {
        if ((selected >> i) & 1) {
            r.tests[i].selected = true;
            // Each test's duration is 1000 + i ms (1000 to 1004 ms), so the tests' times differ.
            r.tests[i].durationMs = 1000 + i;
            // In an interrupted run only tests that passed keep a verdict; failed ones are left
            // without one. For example, interrupted with passed 0x03 leaves Comm and Pwr passing
            // and the other selected tests open.
            if (!interrupted || ((passed >> i) & 1)) {
                r.tests[i].passed = ((passed >> i) & 1) != 0;
            }
        }
    }
    r.output = "Comm output\r\n";
    return r;
}

RunRecord FullRun(int ccbId, int64_t startedMs) {
    RunRecord r = MakeRun(ccbId, startedMs, 0x1F, 0x1D);  // Pwr failed
    int64_t t = startedMs;
    // Each reading is stamped 7 ms after the one before, so the readings' times rise in the order
    // they are added.
    auto add = [&](int test, eng::LimitId id, int index, int cycle, double value, bool ok) {
        r.readings.push_back({test, id, index, cycle, value, ok, t += 7});
    };
    for (int id = eng::kSbIUart; id <= eng::kSbTTCi2c; ++id) {
        add(eng::kComm, static_cast<eng::LimitId>(id), -1, 0, 1.0, true);
    }
    // Fifty Pwr cycles read every limit from the first Pwr limit to the last. Only Vcc in cycle 50
    // is bad, at 4.5; every other value is 5.0 plus 0.001 per cycle, for example 5.05 in cycle 50.
    for (int cycle = 1; cycle <= 50; ++cycle) {
        for (int id = eng::kCcbPwrAn; id <= eng::kCcbAlrmQPLL2; ++id) {
            const bool bad = cycle == 50 && id == eng::kCcbVcc;
            add(eng::kPwr, static_cast<eng::LimitId>(id), -1, cycle,
                bad ? 4.5 : 5.0 + 0.001 * cycle, !bad);
        }
    }
    add(eng::kAdcDac, eng::kDacWord, -1, 0, 0x037F, true);
    // Thirty-two channels each get a noise reading of 2 and a level of 400 plus the channel
    // number.
    for (int c = 0; c < 32; ++c) {
        add(eng::kAdcDac, eng::kAdcNoise, c, 0, 2, true);
        add(eng::kAdcDac, eng::AdcLevelId(c), c, 0, 400 + c, true);
    }
    for (int pass = 1; pass <= 10; ++pass) {
        for (int i = 0; i < 2; ++i) {
            add(eng::kBus, eng::kI2cLedErrors, i, pass, 0, true);
            add(eng::kBus, eng::kI2cErrors, i, pass, 0, true);
        }
        for (int i = 0; i < 3; ++i) {
            add(eng::kBus, eng::kFeTestI2C, i, pass, 0, true);
            add(eng::kBus, eng::kFeSlPresMsk, i, pass, 8, true);
        }
        add(eng::kBus, eng::kFineDelay, -1, pass, 7, true);
    }
    for (int read = 1; read <= 10; ++read) {
        add(eng::kTtcrx, eng::kJtagId, -1, read, 0x8F404515, true);
    }
    for (int i = 0; i < 10; ++i) {
        add(eng::kTtcrx, eng::kTtcRegister, i, 0, i * 3, true);
    }
    add(eng::kTtcrx, eng::kCcbIdFound, -1, 0, ccbId, true);
    // Bus passes again to bring the count to what a run with retried
    // front-end reads judges.
    while (r.readings.size() < 1300) {
        add(eng::kBus, eng::kFineDelay, -1, 11, 7, true);
    }
    r.diagnoses.push_back(
        {eng::kPwr, 114, -1, "Vcc out of tolerace or problem on analog input:\nNet IN(23)\r\n"});
    r.diagnoses.push_back(
        {eng::kAdcDac, 125, 3, "Problem on net IN(3).\r\nCCB sheet 5,6: all components.\r\n"});
    std::string output;
    // The transcript repeats one two-line chunk until it holds at least 8000 characters.
    while (output.size() < 8000) {
        output += "ADC[3]=556 noise=2 \r\nVcc=5.01 Vdd=3.30 Tp1H=2.51 Tp1L=1.28\r\n";
    }
    r.output = output;
    // The info text is both diagnosis texts joined, in diagnosis order.
    r.info = r.diagnoses[0].text + r.diagnoses[1].text;
    // The run ends 100 ms after its last reading, since t holds the last reading's stamp.
    r.endedMs = t + 100;
    return r;
}

namespace {

constexpr int kWaitMs = 60000;  // real time, for a whole run under ASan on a busy machine

}  // namespace

// The hook is copied under the lock and called after the lock is released. A hook that calls
// SetHook or Last, or one that stops the worker from the worker's thread, therefore cannot
// deadlock on the non-recursive mutex.
void Screen::Refresh(const TestState& s) {
    std::function<void(const TestState&)> hook;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        last_ = s;
        hook = hook_;
    }
    if (hook) {
        hook(s);
    }
}

void Screen::SetHook(std::function<void(const TestState&)> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    hook_ = std::move(hook);
}

TestState Screen::Last() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_;
}

// The port path names nothing on disk: the factory below ignores the config and always hands the
// worker a BoardPort on board_.
RunRig::RunRig(veltro::sim::Scenario scenario) : board_(std::move(scenario)) {
    results::RunContext context;
    PortConfig config;
    config.PortKind = kPortPrimary;
    config.Port = "/nonexistent/veltro-history-test";
    context.port = results::PortInfoOf(config);
    context.operatorName = "rig";
    recorder.SetContext(context);
    // Called when a run is recorded; it counts finished runs under mutex_ and wakes Run.
    recorder.SetOnFinished([this](const RunRecord&) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++finished_;
        done_.notify_all();
    });
    // The observer and the port factory are set before Start, so the worker's first run already
    // uses the board and is recorded.
    pgm = std::make_unique<CPgm>(screen, config);
    pgm->AddObserver(recorder);
    pgm->SetPortFactory(
        [this](int, PortConfig*, CSerialPort*) { return std::make_unique<BoardPort>(board_); });
    pgm->Start();
}

// The count is read before the run is posted, so the wait ends only for a run finished after this
// call. With finished_ at 2, the wait ends once the callback makes it 3.
std::optional<RunRecord> RunRig::Run(const CPgm::Selection& selection) {
    int before;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        before = finished_;
    }
    pgm->PostRun(selection);
    std::unique_lock<std::mutex> lock(mutex_);
    // The wait gives up after kWaitMs of real time and returns no record.
    if (!done_.wait_for(lock, std::chrono::milliseconds(kWaitMs),
                        [&] { return finished_ > before; })) {
        return std::nullopt;
    }
    // The rig lock is released before asking the recorder, because the recorder's finished
    // callback takes the same mutex.
    lock.unlock();
    return recorder.LastRecord();
}

}  // namespace veltro::testing
