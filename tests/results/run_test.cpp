// Whole runs of the worker in virtual time against the in-process board,
// with the recorder as the worker's observer beside a screen: what lands in the store
// matches what the window showed and the report it saves.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "engine/pgm.h"
#include "history_fixtures.h"
#include "platform/clock.h"
#include "platform/message_box.h"
#include "results/csv.h"
#include "results/format.h"
#include "results/recorder.h"
#include "results/report_text.h"
#include "results/sqlite_store.h"
#include "sim/board.h"

namespace veltro::testing {
namespace {

namespace eng = veltro::engine;
using results::RunRecord;

// fault changes the scenario before the run; verdicts are the expected results per test, and
// diagnosisIds the diagnosis text ids expected in the order they were appended.
struct RunCase {
    const char* name;
    std::function<void(veltro::sim::Scenario&)> fault;
    int ccbId;
    std::array<bool, 5> verdicts;
    std::vector<int> diagnosisIds;
};

// Each case runs a whole board, stores its record in a fresh SQLite store, reads it back with Show
// and compares it with the screen's last state and the report saved from it.
TEST(RecordedRun, LandsInTheStoreAsTheWindowShowedIt) {
    const RunCase cases[] = {
        {"healthy", [](veltro::sim::Scenario&) {}, 1234, {true, true, true, true, true}, {}},
        {"adc and fine delay",
         [](veltro::sim::Scenario& s) {
             s.adc[3] = 600;     // out of 556 +- 7
             s.adcNoise[5] = 6;  // over the noise limit
             s.fineDelay = 6;
         },
         77,
         {true, true, false, false, true},
         {125, 125, 142}},
    };
    for (const RunCase& c : cases) {
        SCOPED_TRACE(c.name);
        veltro::sim::Scenario scenario;
        // The board id is 16 bits wide; both case ids fit.
        scenario.SetBoardId(static_cast<uint16_t>(c.ccbId));
        c.fault(scenario);
        RunRig rig(scenario);
        const std::optional<RunRecord> record = rig.Run({1, 1, 1, 1, 1});
        ASSERT_TRUE(record.has_value()) << "the run did not end in time";
        const TestState shown = rig.screen.Last();

        TempDir dir;
        results::SqliteRunStore store(dir / "history.db");
        ASSERT_TRUE(store.Open().ok);
        // The write must land in the store, not go to the pending folder.
        ASSERT_EQ(store.Write(*record).kind, results::WriteStatus::kStored);
        RunRecord back;
        ASSERT_TRUE(store.Show(record->runId, &back).ok);

        EXPECT_EQ(back.ccbId, c.ccbId);
        EXPECT_EQ(shown.CcbId, c.ccbId);
        for (int i = 0; i < eng::kTestCount; ++i) {
            EXPECT_TRUE(back.tests[i].selected) << i;
            EXPECT_EQ(back.tests[i].passed, c.verdicts[i]) << i;
            // Verdicts judged from the screen's state must agree with those read back from the
            // store.
            EXPECT_EQ(eng::Passed(shown, i), c.verdicts[i]) << i;
        }
        EXPECT_EQ(results::ReportText(back), veltro::results::FormatReport(shown));
        EXPECT_EQ(back.output, shown.OutputText);
        EXPECT_EQ(back.info, shown.InfoText);
        std::string joined;
        std::vector<int> ids;
        for (const auto& d : back.diagnoses) {
            joined += d.text;
            ids.push_back(d.textId);
        }
        EXPECT_EQ(joined, shown.InfoText);  // the texts, split as they were appended
        EXPECT_EQ(ids, c.diagnosisIds);
        EXPECT_FALSE(back.interrupted);
        // The operator and the port kind come from the context RunRig gives its recorder.
        EXPECT_EQ(back.operatorName, "rig");
        EXPECT_EQ(back.port.kind, "primary");

        // Time is the virtual clock's: Comm and Pwr each hold 50 pauses of 300 ms.
        EXPECT_GE(*back.tests[eng::kComm].durationMs, 15000);
        EXPECT_GE(*back.tests[eng::kPwr].durationMs, 15000);
        EXPECT_GE(back.endedMs - back.startedMs, 30000);

        // Every judged reading is there; its verdict matches its limit.
        EXPECT_GT(back.readings.size(), 1000u);
        size_t failed = 0;
        for (const auto& x : back.readings) {
            failed += x.passed ? 0 : 1;
        }
        const std::array<bool, 5> allPassed{true, true, true, true, true};
        // Failing readings exist exactly when some test has failed.
        EXPECT_EQ(failed == 0, c.verdicts == allPassed);
        bool sawChannel3 = false;
        for (const auto& x : back.readings) {
            // Channel 3's level reading holds 600 under the fault and 556 on a healthy board, and
            // its stored verdict matches WithinLimit for that limit.
            if (x.limit == eng::AdcLevelId(3)) {
                sawChannel3 = true;
                EXPECT_EQ(x.value, c.ccbId == 77 ? 600 : 556);
                EXPECT_EQ(x.passed, c.ccbId != 77);
                EXPECT_EQ(x.passed, eng::WithinLimit(x.limit, x.value));
            }
        }
        EXPECT_TRUE(sawChannel3);
        std::ostringstream csv;
        results::WriteCsv(back, csv);
        // The CSV row of the faulty reading holds ccb id, group, limit name, value, unit, the
        // limits 549 and 563 (556 +- 7) and the verdict.
        if (c.ccbId == 77) {
            EXPECT_NE(csv.str().find(",77,ADC/DAC,ADC[3].level,600.0,count,549.0,563.0,fail,"),
                      std::string::npos);
        }
    }
}

// The hook asks for a stop once Pwr's progress reaches 10: Comm has passed, Pwr has a duration but
// no verdict, Bus never started, and the store keeps the run as interrupted.
TEST(RecordedRun, AStoppedRunIsRecordedAsInterrupted) {
    veltro::sim::Scenario scenario;
    scenario.SetBoardId(55);
    RunRig rig(scenario);
    // The hook sees each state the screen is given, so the stop is requested during Pwr.
    rig.screen.SetHook([&rig](const TestState& s) {
        if (s.Progress[eng::kPwr] >= 10) {
            rig.pgm->RequestStop();
        }
    });
    const std::optional<RunRecord> record = rig.Run({1, 1, 1, 1, 1});
    ASSERT_TRUE(record.has_value()) << "the run did not end in time";
    const TestState shown = rig.screen.Last();

    EXPECT_TRUE(record->interrupted);
    EXPECT_EQ(record->tests[eng::kComm].passed, true);
    EXPECT_EQ(record->tests[eng::kPwr].passed, std::nullopt);
    EXPECT_TRUE(record->tests[eng::kPwr].durationMs.has_value());
    EXPECT_EQ(record->tests[eng::kBus].durationMs, std::nullopt);
    EXPECT_EQ(record->output, shown.OutputText);

    TempDir dir;
    results::SqliteRunStore store(dir / "history.db");
    ASSERT_TRUE(store.Open().ok);
    ASSERT_EQ(store.Write(*record).kind, results::WriteStatus::kStored);
    std::vector<results::HistoryRow> rows;
    // An empty filter lists every run; the single row must carry the interrupted flag.
    ASSERT_TRUE(store.History({}, &rows).ok);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0].interrupted);
    RunRecord back;
    ASSERT_TRUE(store.Show(record->runId, &back).ok);
    EXPECT_EQ(results::ReportText(back), veltro::results::FormatReport(shown));
    results::YieldReport y;
    // Over all time the yield counts the one interrupted run and no boards.
    ASSERT_TRUE(store.Yield(std::nullopt, &y).ok);
    EXPECT_EQ(y.interrupted, 1);
    EXPECT_EQ(y.boards, 0);
}

}  // namespace
}  // namespace veltro::testing
