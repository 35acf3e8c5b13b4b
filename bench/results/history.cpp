// Benchmarks of the run history:
// - RecordRun: what recording adds to a run: the recorder's share of every
//   worker event of a whole run, then the store's one transaction (goal
//   <= 5 ms);
// - Yield: first-pass yield over 100,000 stored runs (goal <= 200 ms);
// - StoreGrowth: bytes the file grows per run of ~1,300 readings with both
//   panes (goal <= 64 KB), reported as the counter bytes_per_run.
//
// Every file lives in a temporary folder of its own.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "engine/limits.h"
#include "engine/observer.h"
#include "engine/screen.h"
#include "results/recorder.h"
#include "results/sqlite_store.h"

namespace {

namespace eng = veltro::engine;
namespace hist = veltro::results;

// Fixed reference time in milliseconds. The yield store's 90 days end here, and the Yield cutoff
// is counted back from it.
constexpr int64_t kT0 = 1765540800000;
// Milliseconds per day: 24 * 60 * 60 * 1000.
constexpr int64_t kDay = 86400000;

class TempFolder {
  public:
    TempFolder() {
        char pattern[] = "/tmp/veltro-bench-history-XXXXXX";
        // mkdtemp replaces the XXXXXX in place and creates the folder. Without a folder no case
        // can run, so failure aborts.
        if (::mkdtemp(pattern) == nullptr) {
            std::abort();
        }
        path_ = pattern;
    }
    ~TempFolder() {
        // Removes the whole tree. The error code keeps a failed removal from throwing out of the
        // destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

int64_t FileSize(const std::string& path) {
    struct stat st;
    // A file that cannot be examined counts as size 0.
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

// The worker's calls of a whole run: a refresh after every step, every
// reading judged, and the transcript growing to about 8 KB.
void FeedRun(eng::Screen& screen, eng::RunObserver& fe, int ccbId) {
    // Every test is enabled and selected. Comm and Pwr take 60 refresh steps each, the others 100.
    TestState s;
    eng::Selection selected{};
    for (int i = 0; i < eng::kTestCount; ++i) {
        s.TestEnabled[i] = 1;
        selected[i] = 1;
    }
    screen.Refresh(s);
    fe.OnRunStarted(selected);
    const std::string line = "ADC[3]=556 noise=2 \r\nVcc=5.01 Vdd=3.30 Tp1H=2.51\r\n";
    int readings = 0;
    // Every reading passes, and readings keeps a running count across all tests.
    auto judge = [&](int test, eng::LimitId id, int index, int cycle, double value) {
        eng::Reading r;
        r.test = test;
        r.id = id;
        r.index = index;
        r.cycle = cycle;
        r.value = value;
        r.passed = true;
        fe.OnReading(r);
        ++readings;
    };
    for (int test = 0; test < eng::kTestCount; ++test) {
        fe.OnTestStarted(test);
        const int steps = test == eng::kComm || test == eng::kPwr ? 60 : 100;
        for (int step = 0; step < steps; ++step) {
            s.Progress[test] = step;
            // A line is added every fourth step while the transcript is under 8000 characters. The
            // check comes before the append, so the text can end up to one line past 8000.
            if (step % 4 == 0 && s.OutputText.size() < 8000) {
                s.OutputText += line;
            }
            screen.Refresh(s);
        }
        if (test == eng::kComm) {
            for (int id = eng::kSbIUart; id <= eng::kSbTTCi2c; ++id) {
                judge(test, static_cast<eng::LimitId>(id), -1, 0, 1.0);
            }
        } else if (test == eng::kPwr) {
            for (int cycle = 1; cycle <= 50; ++cycle) {
                for (int id = eng::kCcbPwrAn; id <= eng::kCcbAlrmQPLL2; ++id) {
                    judge(test, static_cast<eng::LimitId>(id), -1, cycle, 5.0 + cycle * 1e-3);
                }
            }
        } else if (test == eng::kAdcDac) {
            judge(test, eng::kDacWord, -1, 0, 0x037F);
            for (int c = 0; c < 32; ++c) {
                judge(test, eng::kAdcNoise, c, 0, 2);
                judge(test, eng::AdcLevelId(c), c, 0, 400 + c);
            }
        } else if (test == eng::kBus) {
            for (int pass = 1; pass <= 10; ++pass) {
                for (int i = 0; i < 3; ++i) {
                    judge(test, eng::kFeTestI2C, i, pass, 0);
                    judge(test, eng::kFeSlPresMsk, i, pass, 8);
                }
                judge(test, eng::kFineDelay, -1, pass, 7);
            }
        } else {
            // The first test not named above tops the running count up to 1300 readings. After
            // Comm (one per Sb id), Pwr (50 cycles of the CCB ids), ADC/DAC (1 + 2*32) and Bus (10
            // passes of 7), the rest falls to it. Any later such test adds nothing.
            while (readings < 1300) {
                judge(test, eng::kTtcRegister, readings % 10, 0, readings & 0xFF);
            }
        }
        s.LampOn[test] = 1;
        screen.Refresh(s);
        fe.OnTestEnded(test, true);
    }
    // The board id and info text are set only after every test, just before the diagnosis and the
    // end of the run.
    s.CcbId = ccbId;
    s.InfoText = "Problem on net IN(3).\r\nCCB sheet 5,6: all components.\r\n";
    fe.OnDiagnosis({eng::kAdcDac, 125, 3, s.InfoText});
    s.RunDone = 1;
    screen.Refresh(s);
    // Run end comes last, with the final state.
    fe.OnRunEnded(eng::RunEnd::kCompleted, s);
}

// What a run's calls cost without a recorder: the floor to subtract.
class NoScreen : public eng::Screen {
  public:
    // Reads one field so the refresh calls stay in the timed loop; nothing is drawn.
    void Refresh(const TestState& s) override { benchmark::DoNotOptimize(s.Progress[0]); }
};

// Feeds a whole run to a fresh recorder and copies out its last record; the store cases use this
// as sample data.
hist::RunRecord RecordOfOneRun(int ccbId) {
    NoScreen screen;
    hist::RunRecorder recorder;
    FeedRun(screen, recorder, ccbId);
    return *recorder.LastRecord();
}

void BM_RunEventsAlone(benchmark::State& state) {
    NoScreen screen;
    // An empty observer list leaves only the refreshes and event dispatch. BM_RecordRun minus this
    // case is the recorder's share.
    eng::ObserverList none;
    for (auto _ : state) {
        FeedRun(screen, none, 1);
    }
}
BENCHMARK(BM_RunEventsAlone)->Unit(benchmark::kMillisecond);

// The recorder as the one observer beside a screen, then the one write at the end.
void BM_RecordRun(benchmark::State& state) {
    TempFolder dir;
    hist::SqliteRunStore store(dir.File("history.db"));
    if (!store.Open().ok) {
        state.SkipWithError("store cannot be opened");
        return;
    }
    // 200 earlier runs, so the timed writes go into a store that already has rows and indexes with
    // content.
    for (int i = 0; i < 200; ++i) {  // not an empty file
        store.Write(RecordOfOneRun(i));
    }
    NoScreen window;
    hist::RunRecorder recorder;
    eng::ObserverList observers;
    observers.Add(recorder);
    // Increments per iteration, so each recorded run carries its own board id.
    int board = 1000;
    for (auto _ : state) {
        FeedRun(window, observers, board++);
        // The timed part is the whole run through the recorder plus the single store write at its
        // end.
        const hist::WriteStatus w = store.Write(*recorder.LastRecord());
        // Any write that is not stored stops the case and reports the store's message.
        if (w.kind != hist::WriteStatus::kStored) {
            state.SkipWithError(w.message.c_str());
            return;
        }
    }
}
BENCHMARK(BM_RecordRun)->Unit(benchmark::kMillisecond);

void BM_WriteOnly(benchmark::State& state) {
    TempFolder dir;
    hist::SqliteRunStore store(dir.File("history.db"));
    if (!store.Open().ok) {
        state.SkipWithError("store cannot be opened");
        return;
    }
    hist::RunRecord r = RecordOfOneRun(1);
    for (auto _ : state) {
        state.PauseTiming();
        // A new run id per write, generated outside the timed part, so only Write is measured and
        // each write is a separate run.
        r.runId = hist::NewRunId();
        state.ResumeTiming();
        store.Write(r);
    }
}
BENCHMARK(BM_WriteOnly)->Unit(benchmark::kMillisecond);

// 100,000 runs over 90 days: ~30,000 boards, retests, partial and stopped
// runs, runs without identifier, and diagnosis texts in the failed ones.
// Filled through SQL in one transaction; readings are not part of yield.
std::unique_ptr<TempFolder> gYieldFolder;
// Empty until FillYieldStore runs, so both Yield arguments share one fill per process. The folder
// is held globally so the file lives until the program ends.
std::string gYieldPath;

bool FillYieldStore() {
    gYieldFolder = std::make_unique<TempFolder>();
    gYieldPath = gYieldFolder->File("history.db");
    {
        // The store creates the schema and goes out of scope before the raw connection below opens
        // the same file.
        hist::SqliteRunStore store(gYieldPath);  // creates the schema
        if (!store.Open().ok) {
            return false;
        }
    }
    sqlite3* db = nullptr;
    if (sqlite3_open(gYieldPath.c_str(), &db) != SQLITE_OK) {
        return false;
    }
    // One transaction around all inserts, instead of one commit per statement.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* run = nullptr;
    sqlite3_stmt* test = nullptr;
    sqlite3_stmt* text = nullptr;
    sqlite3_stmt* diag = nullptr;
    // Each statement is prepared once and rebound for every row. Station, operator, version and
    // port are fixed literals.
    sqlite3_prepare_v2(db,
                       "INSERT INTO runs(run_id, ccb_id, started_ms, ended_ms, station, operator, "
                       "version, commit_id, port_kind, port_address, interrupted, selected, "
                       "passed, failed) VALUES(?,?,?,?,'bench-1','op','0.1','abc','tcp',"
                       "'127.0.0.1:18888',?,?,?,?)",
                       -1, &run, nullptr);
    sqlite3_prepare_v2(db,
                       "INSERT INTO tests(run, test, selected, passed, duration_ms) "
                       "VALUES(?,?,?,?,?)",
                       -1, &test, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO diagnosis_texts(id, text) VALUES(?,?)", -1, &text, nullptr);
    sqlite3_prepare_v2(db,
                       "INSERT INTO diagnoses(run, seq, test, string_id, param, text_ref) "
                       "VALUES(?,?,?,?,?,?)",
                       -1, &diag, nullptr);
    // Sixty shared texts; each diagnosis refers to one by id 1 to 60.
    constexpr int kTexts = 60;
    for (int t = 1; t <= kTexts; ++t) {
        const std::string body = "Diagnosis text " + std::to_string(t) + ".\r\nCCB sheet 5\r\n";
        sqlite3_bind_int(text, 1, t);
        sqlite3_bind_blob(text, 2, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
        sqlite3_step(text);
        sqlite3_reset(text);
    }
    // A fixed seed, so every fill produces the same store.
    std::mt19937 rng(12345);
    constexpr int kRuns = 100000;
    char id[40];
    for (int i = 1; i <= kRuns; ++i) {
        // Runs are spaced evenly: 90*kDay/kRuns = 7,776,000,000/100,000 = 77,760 ms apart. The
        // last run starts at kT0.
        const int64_t started = kT0 - 90 * kDay + static_cast<int64_t>(i) * (90 * kDay / kRuns);
        // Rolls 0-2 (3%) select only three tests, 3-4 (2%) are stopped, 5-6 (2%) have board id -1,
        // and the rest are full runs. Board ids are drawn from 0 to 29,999.
        const uint32_t roll = rng() % 100;
        int ccb = static_cast<int>(rng() % 30000);
        uint8_t selected = 0x1F;
        bool stopped = false;
        if (roll < 3) {
            selected = 0x1C;  // ADC/DAC, Bus, TTCrx only
        } else if (roll < 5) {
            stopped = true;
        } else if (roll < 7) {
            ccb = -1;
        }
        // One run in ten fails one of the five tests. The bit is masked with selected, so for a
        // partial run it can be 0; for example, bit 0x01 & 0x1C gives 0, and that run records no
        // failure and no diagnoses.
        const bool failedRun = rng() % 10 == 0;
        // A stopped run passes only bits 0 and 1.
        uint8_t passed = stopped ? 0x03 : selected;
        uint8_t failed = 0;
        if (failedRun) {
            const uint8_t bit = static_cast<uint8_t>(1u << (rng() % 5)) & selected;
            passed = static_cast<uint8_t>(passed & ~bit);
            failed = bit;
        }
        // Both fields are formatted from i, so every run id is unique.
        std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012x", i, i);
        sqlite3_bind_text(run, 1, id, -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(run, 2, ccb);
        sqlite3_bind_int64(run, 3, started);
        // Every run lasts 31,000 ms.
        sqlite3_bind_int64(run, 4, started + 31000);
        sqlite3_bind_int(run, 5, stopped ? 1 : 0);
        sqlite3_bind_int(run, 6, selected);
        sqlite3_bind_int(run, 7, passed);
        sqlite3_bind_int(run, 8, failed);
        sqlite3_step(run);
        sqlite3_reset(run);
        // The new run row's id is the key that links its tests and diagnoses.
        const int64_t rowId = sqlite3_last_insert_rowid(db);
        for (int t = 0; t < 5; ++t) {
            sqlite3_bind_int64(test, 1, rowId);
            sqlite3_bind_int(test, 2, t);
            sqlite3_bind_int(test, 3, (selected >> t) & 1);
            // 1 means passed and 0 failed. NULL means neither: the test was not selected or not
            // reached.
            if ((passed >> t) & 1) {
                sqlite3_bind_int(test, 4, 1);
            } else if ((failed >> t) & 1) {
                sqlite3_bind_int(test, 4, 0);
            } else {
                sqlite3_bind_null(test, 4);
            }
            sqlite3_bind_int(test, 5, 1000 + t);
            sqlite3_step(test);
            sqlite3_reset(test);
        }
        if (failed != 0) {
            // One to three diagnoses per failed run, each with a text id drawn from the shared
            // set.
            const int n = 1 + static_cast<int>(rng() % 3);
            for (int k = 0; k < n; ++k) {
                sqlite3_bind_int64(diag, 1, rowId);
                sqlite3_bind_int(diag, 2, k);
                sqlite3_bind_int(diag, 3, 1);
                sqlite3_bind_int(diag, 4, 122);
                sqlite3_bind_int(diag, 5, -1);
                sqlite3_bind_int(diag, 6, 1 + static_cast<int>(rng() % kTexts));
                sqlite3_step(diag);
                sqlite3_reset(diag);
            }
        }
    }
    sqlite3_finalize(run);
    sqlite3_finalize(test);
    sqlite3_finalize(text);
    sqlite3_finalize(diag);
    // The result is COMMIT's. The TRUNCATE checkpoint then folds the write-ahead log into the main
    // file before the connection closes.
    const bool ok = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    sqlite3_close_v2(db);
    return ok;
}

void BM_Yield(benchmark::State& state) {
    if (gYieldPath.empty() && !FillYieldStore()) {
        state.SkipWithError("cannot fill the store");
        return;
    }
    hist::SqliteRunStore store(gYieldPath);
    if (!store.Open().ok) {
        state.SkipWithError("store cannot be opened");
        return;
    }
    // Argument 0 means no cutoff. Otherwise the cutoff is the given number of days before kT0; for
    // example, 7 covers 7/90 of the spread, about 7,778 runs.
    const std::optional<int64_t> since =
        state.range(0) == 0 ? std::nullopt : std::optional<int64_t>(kT0 - state.range(0) * kDay);
    hist::YieldReport report;
    for (auto _ : state) {
        if (!store.Yield(since, &report).ok) {
            state.SkipWithError("yield failed");
            return;
        }
        benchmark::DoNotOptimize(report.boards);
    }
    // Taken from the last report, to show how much data each argument covered.
    state.counters["runs"] = static_cast<double>(report.runs);
    state.counters["boards"] = static_cast<double>(report.boards);
    state.counters["texts"] = static_cast<double>(report.failingTexts.size());
}
// 0: every stored run; 7: the last week.
BENCHMARK(BM_Yield)->Arg(0)->Arg(7)->Unit(benchmark::kMillisecond);

void BM_StoreGrowth(benchmark::State& state) {
    // Growth is averaged over 200 runs to smooth out page-sized steps in the file.
    constexpr int kRuns = 200;
    double perRun = 0;
    for (auto _ : state) {
        TempFolder dir;
        const std::string path = dir.File("history.db");
        hist::SqliteRunStore store(path);
        if (!store.Open().ok) {
            state.SkipWithError("store cannot be opened");
            return;
        }
        // The first write and a checkpoint create the initial pages before the baseline is taken,
        // so their one-time cost is not charged to the runs.
        store.Write(RecordOfOneRun(0));
        store.Execute("PRAGMA wal_checkpoint(TRUNCATE)");
        const int64_t before = FileSize(path);
        for (int i = 1; i <= kRuns; ++i) {
            store.Write(RecordOfOneRun(i));
        }
        // A checkpoint before each measurement moves the write-ahead log into the main file, so
        // its size reflects every write.
        store.Execute("PRAGMA wal_checkpoint(TRUNCATE)");
        perRun = static_cast<double>(FileSize(path) - before) / kRuns;
    }
    state.counters["bytes_per_run"] = perRun;
    // Built from a fresh record, showing the readings and transcript size each stored run carried.
    state.counters["readings_per_run"] = static_cast<double>(RecordOfOneRun(0).readings.size());
    state.counters["output_bytes"] = static_cast<double>(RecordOfOneRun(0).output.size());
}
BENCHMARK(BM_StoreGrowth)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
