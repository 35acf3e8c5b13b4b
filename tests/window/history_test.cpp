// The window keeps every run in the history beside its profile: a run lands
// in the store before the window shows it as ended, the title tells the
// board's past once its identifier is known, a store that cannot take a run
// never stops one, and a run ended by a close is kept as interrupted.
#include <fcntl.h>
#include <unistd.h>
#include <QEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/run.h"
#include "results/json.h"
#include "results/report_text.h"
#include "results/run_record.h"
#include "results/sqlite_store.h"
#include "window/text_pane.h"
#include "window_harness.h"

namespace {

using veltro::engine::kTestCount;
using veltro::engine::kTestNames;
using veltro::window::TextPane;
using veltro::window::testing::ReadFile;
using veltro::window::testing::ScopedEnv;
using veltro::window::testing::WaitUntil;
using veltro::window::testing::WindowRig;
using veltro::window::testing::WriteFile;
namespace hist = veltro::results;
namespace platform = veltro::platform;

const char kDash[] = "\xE2\x80\x94";  // the title's em dash, in UTF-8

std::string Title(CVeltroDlg& window) {
    return window.windowTitle().toStdString();
}

// The runs a store holds, oldest first; empty when it cannot be opened.
std::vector<hist::RunRecord> StoredRuns(const std::string& path) {
    // A new store is opened on each call, so the result reflects what is on disk at that moment.
    hist::SqliteRunStore store(path);
    std::vector<hist::RunRecord> runs;
    if (!store.Open().ok) {
        return runs;
    }
    std::vector<hist::HistoryRow> rows;
    EXPECT_TRUE(store.History(hist::HistoryFilter{}, &rows).ok);
    // Rows are walked back to front to give the oldest-first order, and each one is loaded whole
    // with Show. A record that fails to load is still pushed, in its default state, with a failure
    // reported against its id.
    for (auto row = rows.rbegin(); row != rows.rend(); ++row) {
        hist::RunRecord record;
        EXPECT_TRUE(store.Show(row->runId, &record).ok) << row->runId;
        runs.push_back(record);
    }
    return runs;
}

// Names come in folder order, unsorted, so callers compare only counts. An unreadable folder gives
// no names.
std::vector<std::string> FilesIn(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

// Sends what this process writes on stderr to a file for the life of a scope.
class StderrCapture {
  public:
    explicit StderrCapture(const std::string& path) : path_(path) {
        // Flushed first so that output buffered before the capture reaches the real stderr, not
        // the file.
        std::fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        // If the file cannot be opened, stderr stays as it was, and saved_ still lets Restore run.
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) {
            dup2(fd, STDERR_FILENO);
            close(fd);
        }
    }
    ~StderrCapture() { Restore(); }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    std::string Text() {
        // Restoring first flushes everything into the file and ends the capture, so the read sees
        // all of it.
        Restore();
        return ReadFile(path_);
    }

  private:
    // Runs once; a saved_ of -1 makes later calls, including the destructor's, do nothing.
    void Restore() {
        if (saved_ >= 0) {
            std::fflush(stderr);
            dup2(saved_, STDERR_FILENO);
            close(saved_);
            saved_ = -1;
        }
    }
    std::string path_;
    int saved_ = -1;
};

// Calls `onEnabled` each time the widget becomes enabled, at that moment.
class EnabledWatch : public QObject {
  public:
    EnabledWatch(QWidget& widget, std::function<void()> onEnabled)
        : widget_(widget), onEnabled_(std::move(onEnabled)) {
        widget_.installEventFilter(this);
    }
    // The filter is removed so that the callback, which may capture the test's locals, never fires
    // after this scope.
    ~EnabledWatch() override { widget_.removeEventFilter(this); }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // EnabledChange fires on both enabling and disabling, so the enabled state is checked.
        if (watched == &widget_ && event->type() == QEvent::EnabledChange && widget_.isEnabled()) {
            onEnabled_();
        }
        // Returning false lets the widget still handle the event.
        return false;
    }

  private:
    QWidget& widget_;
    std::function<void()> onEnabled_;
};

// A finished run of `ccbId` as another tester left it in the store.
hist::RunRecord EarlierRun(int ccbId, const char* started, bool passed) {
    hist::RunRecord r;
    r.runId = hist::NewRunId();
    r.station = "bench-2";
    r.operatorName = "tester";
    r.ccbId = ccbId;
    // The start times are fixed strings that parse, so the optional is dereferenced directly. Each
    // run lasts 31000 ms.
    r.startedMs = *hist::ParseIsoUtc(started);
    r.endedMs = r.startedMs + 31000;
    for (int i = 0; i < kTestCount; ++i) {
        r.tests[i].selected = true;
        // In a failing run only the third test fails; the rest pass either way.
        r.tests[i].passed = passed || i != 2;
        r.tests[i].durationMs = 1000;
    }
    return r;
}

// ---- recording ----------------------------------------------------------------

TEST(WindowHistory, AWholeRunIsStoredBeforeTheFinalLampsWithTheReportsVerdictsAndTexts) {
    veltro::sim::Scenario scenario;
    scenario.adcNoise[3] = 10;  // ADC/DAC fails
    scenario.fineDelay = 3;     // Bus fails
    WindowRig rig(scenario);
    CVeltroDlg& window = rig.Start();
    // The window's default history path is expected to be history.db in the rig's folder.
    const std::string db = rig.dir.File("history.db");
    EXPECT_EQ(window.HistoryPath(), db);

    // "Go" comes back with the refresh that shows the final lamps.
    std::optional<size_t> storedWhenShown;
    auto& go = rig.Child<QPushButton>("Go");
    // Counts stored runs the first time Go is enabled again. That happens with the refresh that
    // shows the final lamps, so a count of 1 proves the run was stored before the lamps appeared.
    EnabledWatch watch(go, [&] {
        if (!storedWhenShown) {
            storedWhenShown = StoredRuns(db).size();
        }
    });
    ASSERT_TRUE(rig.RunAndWait());
    ASSERT_TRUE(storedWhenShown.has_value());
    EXPECT_EQ(*storedWhenShown, 1u);

    const std::vector<hist::RunRecord> runs = StoredRuns(db);
    ASSERT_EQ(runs.size(), 1u);
    const hist::RunRecord& run = runs[0];
    EXPECT_TRUE(hist::IsRunId(run.runId)) << run.runId;
    EXPECT_EQ(run.ccbId, 1234);
    EXPECT_FALSE(run.interrupted);
    EXPECT_EQ(run.port.kind, "primary");
    EXPECT_FALSE(run.station.empty());
    EXPECT_FALSE(run.operatorName.empty());
    // The board's pauses passed in virtual time, and so did the record's.
    EXPECT_GE(run.endedMs - run.startedMs, 30000);

    // One verdict per test, in kTestNames order: the two tests the scenario makes fail are the
    // third and fourth.
    const std::array<bool, 5> verdicts = {true, true, false, false, true};
    const TestState& shown = window.State();
    for (int i = 0; i < kTestCount; ++i) {
        SCOPED_TRACE(kTestNames[i]);
        EXPECT_TRUE(run.tests[i].selected);
        ASSERT_TRUE(run.tests[i].passed.has_value());
        EXPECT_EQ(*run.tests[i].passed, verdicts[i]);
        // The stored verdict must agree with the lamp: green exactly when the test passed.
        EXPECT_EQ(shown.LampColor[i] == veltro::engine::kColorGreen, verdicts[i]);
    }
    // Both panes, byte for byte, and every diagnosis text of the Info pane.
    EXPECT_EQ(run.output, rig.Child<TextPane>("Output").Bytes());
    EXPECT_EQ(run.info, rig.Child<TextPane>("Info").Bytes());
    ASSERT_FALSE(run.diagnoses.empty());
    std::string diagnosed;
    for (const hist::DiagnosisRecord& d : run.diagnoses) {
        diagnosed += d.text;
    }
    // The diagnoses joined in order must rebuild the whole Info pane, so no Info text is missing
    // from them.
    EXPECT_EQ(diagnosed, run.info);
    // The readings the failed tests judged are there, with their outcome.
    bool adcFailed = false, busFailed = false;
    // Each failing test needs at least one failed reading.
    for (const hist::ReadingRecord& r : run.readings) {
        adcFailed |= r.test == veltro::engine::kAdcDac && !r.passed;
        busFailed |= r.test == veltro::engine::kBus && !r.passed;
    }
    EXPECT_TRUE(adcFailed);
    EXPECT_TRUE(busFailed);

    // The report "Save" writes is the one the stored run gives.
    const std::string path = rig.dir.File("CCB_1234.txt");
    // The chooser is replaced so Save writes to a known path without a dialog.
    window.SetSavePathChooser(
        [&](QWidget*, const QString&) { return QString::fromStdString(path); });
    window.OnSave();
    EXPECT_EQ(ReadFile(path), hist::ReportText(run));

    // Nothing went wrong with the store: no notice, no run kept in memory and no box.
    EXPECT_TRUE(window.HistoryNotices().empty());
    EXPECT_EQ(window.HeldRuns(), 0u);
    EXPECT_TRUE(rig.boxes.Boxes().empty());
}

// ---- the title ------------------------------------------------------------------

struct TitleCase {
    const char* name;
    bool faultyBoard;
    // This is a function rather than a value, so each instance builds its records, with fresh run
    // ids, when it runs.
    std::vector<hist::RunRecord> (*earlier)();  // in the store before the start
    const char* afterFirst;                     // the title's tail after each run
    const char* afterSecond;
};

std::vector<hist::RunRecord> NoRuns() {
    return {};
}

std::vector<hist::RunRecord> OthersRuns() {
    // Two runs of board 1234, the earlier of which failed, plus a failed run of board 99 that must
    // not count.
    return {EarlierRun(1234, "2026-12-01T10:00:00Z", false),
            EarlierRun(1234, "2026-12-05T09:00:00Z", true),
            // Another board's failures are not this one's.
            EarlierRun(99, "2026-12-09T08:00:00Z", false)};
}

void PrintTo(const TitleCase& tc, std::ostream* os) {
    *os << tc.name;
}

class WindowCaption : public ::testing::TestWithParam<TitleCase> {};

TEST_P(WindowCaption, ShowsTheBoardsEarlierRunsOnceItsIdentifierIsKnown) {
    const TitleCase& tc = GetParam();
    veltro::sim::Scenario scenario;
    if (tc.faultyBoard) {
        scenario.fineDelay = 3;  // Bus fails
    }
    WindowRig rig(scenario);
    {
        // The store is filled in its own scope, so it is closed before the window opens the same
        // file.
        hist::SqliteRunStore store(rig.dir.File("history.db"));
        ASSERT_TRUE(store.Open().ok);
        for (const hist::RunRecord& r : tc.earlier()) {
            ASSERT_EQ(store.Write(r).kind, hist::WriteStatus::kStored);
        }
    }
    CVeltroDlg& window = rig.Start();
    auto& go = rig.Child<QPushButton>("Go");
    // No identifier is known before a run, so the title is plain.
    EXPECT_EQ(Title(window), "Veltro");

    ASSERT_TRUE(rig.RunAndWait());
    EXPECT_EQ(Title(window), std::string("Veltro ") + kDash + " board 1234: " + tc.afterFirst);
    // Polling after the run leaves it alone.
    ASSERT_TRUE(WaitUntil([&] { return window.PollsHandled() >= 2; }));
    EXPECT_EQ(Title(window), std::string("Veltro ") + kDash + " board 1234: " + tc.afterFirst);

    QTest::mouseClick(&go, Qt::LeftButton);
    EXPECT_EQ(Title(window), "Veltro");  // at once, before the worker answers
    ASSERT_TRUE(WaitUntil([&] { return !window.RunInProgress(); }));
    // The first run now counts as an earlier one; for NewBoard the tail goes from no runs to one
    // that never failed.
    EXPECT_EQ(Title(window), std::string("Veltro ") + kDash + " board 1234: " + tc.afterSecond);
    EXPECT_TRUE(window.HistoryNotices().empty());
}

// KnownBoard's first title counts board 1234's two runs and names the failed one. After a passing
// run in the window the count becomes 3 and the last failure is unchanged. FailingBoard's second
// title names its own failed first run.
INSTANTIATE_TEST_SUITE_P(
    Boards, WindowCaption,
    ::testing::Values(
        TitleCase{"NewBoard", false, NoRuns, "no earlier runs", "1 earlier run, never failed"},
        TitleCase{"FailingBoard", true, NoRuns, "no earlier runs",
                  "1 earlier run, last failed 2025-12-12"},
        TitleCase{"KnownBoard", false, OthersRuns, "2 earlier runs, last failed 2026-12-01",
                  "3 earlier runs, last failed 2026-12-01"}),
    [](const ::testing::TestParamInfo<TitleCase>& info) { return std::string(info.param.name); });

// ---- stores that cannot take a run -------------------------------------------------

void ExpectAPassedRun(WindowRig& rig, CVeltroDlg& window) {
    EXPECT_FALSE(window.RunInProgress());
    EXPECT_TRUE(rig.Child<QPushButton>("Go").isEnabled());
    EXPECT_TRUE(rig.Child<QPushButton>("Save").isEnabled());
    // Every lamp on and green means each test passed.
    for (int i = 0; i < kTestCount; ++i) {
        EXPECT_EQ(window.State().LampOn[i], 1) << kTestNames[i];
        EXPECT_EQ(window.State().LampColor[i], veltro::engine::kColorGreen) << kTestNames[i];
    }
    // Nothing modal held the run up.
    EXPECT_TRUE(rig.boxes.Boxes().empty());
}

TEST(WindowHistoryUnwritable, ACorruptStoreKeepsRunsBesideItSaysSoOnceAndTheNextStartTakesThemIn) {
    WindowRig rig;
    const std::string db = rig.dir.File("history.db");
    // 8192 copies of one byte: the file exists but cannot be opened as a store.
    WriteFile(db, std::string(8192, '\x5A'));
    CVeltroDlg* window = &rig.Start();

    // Said at the start, without a box the operator must answer.
    ASSERT_EQ(window->HistoryNotices().size(), 1u);
    EXPECT_NE(window->HistoryNotices()[0].find(db), std::string::npos)
        << window->HistoryNotices()[0];
    auto& notice = rig.Child<QMessageBox>("historyNotice");
    EXPECT_TRUE(notice.isVisible());
    // The notice is non-modal, so runs go on without the operator answering it.
    EXPECT_EQ(notice.windowModality(), Qt::NonModal);

    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        ASSERT_TRUE(rig.RunAndWait());
        ExpectAPassedRun(rig, *window);
        // Each run that cannot be stored becomes one file in the folder named db plus ".pending",
        // so none is held in memory.
        EXPECT_EQ(FilesIn(db + ".pending").size(), static_cast<size_t>(run));
        EXPECT_EQ(window->HeldRuns(), 0u);
        // Without a store there is no past to tell.
        EXPECT_EQ(Title(*window), "Veltro");
    }
    // Told once, at the first run it could not take.
    ASSERT_EQ(window->HistoryNotices().size(), 2u);
    EXPECT_NE(window->HistoryNotices()[1].find(db + ".pending/"), std::string::npos)
        << window->HistoryNotices()[1];
    EXPECT_EQ(ReadFile(db), std::string(8192, '\x5A'));  // the file itself is left alone

    // Once the file is put right, the next start takes both runs in.
    rig.window.reset();
    std::filesystem::remove(db);
    window = &rig.Start();
    ASSERT_EQ(window->HistoryNotices().size(), 1u);
    EXPECT_NE(window->HistoryNotices()[0].find("Imported 2 runs"), std::string::npos)
        << window->HistoryNotices()[0];
    // Imported files leave the pending folder.
    EXPECT_TRUE(FilesIn(db + ".pending").empty());
    ASSERT_TRUE(rig.RunAndWait());
    // The two imported runs now count as this board's past, and both passed.
    EXPECT_EQ(Title(*window),
              std::string("Veltro ") + kDash + " board 1234: 2 earlier runs, never failed");
    // Two imported runs plus the one just made.
    EXPECT_EQ(StoredRuns(db).size(), 3u);
}

enum class Repair { kBeforeTheNextRun, kBeforeTheClose, kNever };

const char* RepairName(Repair repair) {
    switch (repair) {
        case Repair::kBeforeTheNextRun:
            return "BeforeTheNextRun";
        case Repair::kBeforeTheClose:
            return "BeforeTheClose";
        case Repair::kNever:
            // kNever breaks out to the shared return below.
            break;
    }
    return "Never";
}

void PrintTo(Repair repair, std::ostream* os) {
    *os << RepairName(repair);
}

class WindowHistoryLost : public ::testing::TestWithParam<Repair> {};

TEST_P(WindowHistoryLost, ARunNothingCanTakeIsHeldInMemoryUntilItCanBeWritten) {
    WindowRig rig;
    // The store and the folder beside it would sit under a regular file.
    const std::string plain = rig.dir.File("plain");
    WriteFile(plain, "keep me");
    // The path lies under the regular file, so neither the store nor its .pending folder can be
    // made there. VELTRO_DB points the window at it.
    const std::string db = plain + "/history.db";
    ScopedEnv env("VELTRO_DB", db);
    CVeltroDlg& window = rig.Start();
    EXPECT_EQ(window.HistoryPath(), db);
    // The first notice says the store cannot be opened.
    ASSERT_EQ(window.HistoryNotices().size(), 1u);  // cannot be opened

    ASSERT_TRUE(rig.RunAndWait());
    ExpectAPassedRun(rig, window);
    // With nowhere on disk to go, the run is held in memory and a second notice says so.
    EXPECT_EQ(window.HeldRuns(), 1u);
    ASSERT_EQ(window.HistoryNotices().size(), 2u);
    const std::string& lost = window.HistoryNotices()[1];
    EXPECT_NE(lost.find(db), std::string::npos) << lost;
    EXPECT_NE(lost.find("1 run in memory"), std::string::npos) << lost;
    EXPECT_TRUE(rig.Child<QMessageBox>("historyNotice").isVisible());
    // Kept to identify the held run wherever it lands later.
    const std::string firstOutput = window.State().OutputText;

    switch (GetParam()) {
        case Repair::kBeforeTheNextRun: {
            // Removing the file clears the way for the store at db.
            std::filesystem::remove(plain);
            ASSERT_TRUE(rig.RunAndWait());
            ExpectAPassedRun(rig, window);
            EXPECT_EQ(window.HeldRuns(), 0u);
            const auto runs = StoredRuns(db);
            ASSERT_EQ(runs.size(), 2u);
            EXPECT_NE(runs[0].runId, runs[1].runId);
            // The held run is written first and has the earlier start.
            EXPECT_LT(runs[0].startedMs, runs[1].startedMs);
            EXPECT_EQ(runs[0].output, firstOutput);
            EXPECT_NE(window.HistoryNotices().back().find("1 run held in memory"),
                      std::string::npos)
                << window.HistoryNotices().back();
            break;
        }
        case Repair::kBeforeTheClose: {
            std::filesystem::remove(plain);
            // The close writes the held run and needs no box when that succeeds.
            window.close();
            ASSERT_TRUE(WaitUntil([&] { return window.Closed(); }));
            EXPECT_EQ(window.HeldRuns(), 0u);
            const auto runs = StoredRuns(db);
            ASSERT_EQ(runs.size(), 1u);
            EXPECT_EQ(runs[0].output, firstOutput);
            EXPECT_EQ(runs[0].ccbId, 1234);
            EXPECT_TRUE(rig.boxes.Boxes().empty());
            break;
        }
        case Repair::kNever: {
            // The capture begins before the close, since the close is when the record goes to
            // stderr.
            StderrCapture captured(rig.dir.File("stderr.txt"));
            window.close();
            ASSERT_TRUE(WaitUntil([&] { return window.Closed(); }));
            const std::string text = captured.Text();
            // The last place left: the record, whole, on stderr.
            const size_t start = text.find("{\n");
            ASSERT_NE(start, std::string::npos) << text;
            nlohmann::json doc;
            // The record runs from "{\n" to the first "\n}\n" after it, and end+2 reaches the
            // closing brace. Example: start 10 and end 50 take characters 10 to 51, with '}' at
            // 51.
            size_t end = text.find("\n}\n", start);
            ASSERT_NE(end, std::string::npos) << text;
            ASSERT_NO_THROW(doc = nlohmann::json::parse(text.substr(start, end + 2 - start)));
            const hist::RunRecord record = hist::RecordFromJson(doc);
            EXPECT_EQ(record.ccbId, 1234);
            EXPECT_EQ(record.output, firstOutput);
            for (int i = 0; i < kTestCount; ++i) {
                EXPECT_EQ(record.tests[i].passed, std::optional<bool>(true)) << kTestNames[i];
            }
            const auto boxes = rig.boxes.Boxes();
            ASSERT_EQ(boxes.size(), 1u);
            // Exactly one box is expected, with OK and the stop icon, and its text must name db.
            EXPECT_EQ(boxes[0].flags, platform::kMbOk | platform::kMbIconStop);
            EXPECT_NE(boxes[0].text.find(db), std::string::npos) << boxes[0].text;
            // The blocking file is never touched.
            EXPECT_EQ(ReadFile(plain), "keep me");
            break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Repairs, WindowHistoryLost,
                         ::testing::Values(Repair::kBeforeTheNextRun, Repair::kBeforeTheClose,
                                           Repair::kNever),
                         [](const ::testing::TestParamInfo<Repair>& info) {
                             return std::string(RepairName(info.param));
                         });

// ---- closing during a run --------------------------------------------------------------

class WindowHistoryClose : public ::testing::TestWithParam<int> {};

TEST_P(WindowHistoryClose, ARunStoppedByTheCloseIsKeptAsInterrupted) {
    // The answer queued for the close box: yes stops the run, no lets it finish.
    const bool stop = GetParam() == platform::kIdYes;
    WindowRig rig;
    CVeltroDlg& window = rig.Start();
    // The gate holds the worker at its next read, so the close arrives mid-run.
    rig.readGate.Arm();
    QTest::mouseClick(&rig.Child<QPushButton>("Go"), Qt::LeftButton);
    ASSERT_TRUE(rig.readGate.WaitReached());  // inside Comm

    rig.boxes.QueueAnswer(GetParam());
    window.close();
    // Declining leaves the run going and the window open. Once the gate opens and the run ends, a
    // second close goes through.
    if (!stop) {
        rig.readGate.Open();
        ASSERT_TRUE(WaitUntil([&] { return !window.RunInProgress(); }));
        window.close();
    }
    ASSERT_TRUE(WaitUntil([&] { return window.Closed(); }));

    const auto runs = StoredRuns(rig.dir.File("history.db"));
    ASSERT_EQ(runs.size(), 1u);
    const hist::RunRecord& run = runs[0];
    EXPECT_EQ(run.interrupted, stop);
    // A stopped run is interrupted and not complete; a run let finish is the reverse.
    EXPECT_EQ(run.Complete(), !stop);
    EXPECT_EQ(run.output, rig.Child<TextPane>("Output").Bytes());
    const std::string stopped = veltro::engine::kRunStoppedText;
    const bool endsStopped =
        run.output.size() >= stopped.size() &&
        run.output.compare(run.output.size() - stopped.size(), stopped.size(), stopped) == 0;
    // The output ends with the stop text only when the run was stopped.
    EXPECT_EQ(endsStopped, stop);
    for (int i = 0; i < kTestCount; ++i) {
        SCOPED_TRACE(kTestNames[i]);
        EXPECT_TRUE(run.tests[i].selected);
        // Stopped inside Comm: no test has a verdict.
        EXPECT_EQ(run.tests[i].passed, stop ? std::nullopt : std::optional<bool>(true));
    }
    // A run stopped before the board's identifier came back keeps ccbId at -1.
    EXPECT_EQ(run.ccbId, stop ? -1 : 1234);
    EXPECT_TRUE(window.HistoryNotices().empty());
}

INSTANTIATE_TEST_SUITE_P(Answers, WindowHistoryClose,
                         ::testing::Values(platform::kIdNo, platform::kIdYes),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == platform::kIdYes ? "StopTheRun"
                                                                               : "LetItFinish");
                         });

}  // namespace
