// The recorder fed by hand with the worker's events, on a virtual clock.
#include <gtest/gtest.h>

#include "platform/clock.h"
#include "results/json.h"
#include "results/recorder.h"

namespace veltro::testing {
namespace {

namespace eng = veltro::engine;
using results::RunRecord;
using results::RunRecorder;

// Builds a selection from test indices: the value-initialised Selection starts with every entry
// zero, and each listed index is set to 1, so a repeated index only sets the same entry again.
eng::Selection Selected(std::initializer_list<int> tests) {
    eng::Selection s{};
    for (int t : tests) {
        s[t] = 1;
    }
    return s;
}

// One run driven by hand: test 0 runs 15.3 s and fails with one reading and one diagnosis, test 1
// starts and runs 2 s, then the run is stopped; the record must be built from these events plus
// the final state handed to OnRunEnded.
TEST(RunRecorder, BuildsTheRecordFromTheWorkersEvents) {
    // The scoped virtual clock is the time the recorder reads, so every time in the record is this
    // start plus the Advance calls below.
    platform::VirtualClock clock(1765540800000);
    platform::ScopedClock scope(clock);
    results::RunContext context;
    context.operatorName = "ann";
    context.station = "bench-7";
    context.version = "1.2";
    context.commit = "feed";
    context.port = {"tcp", "127.0.0.1:5000", 0, -1};
    // The recorder takes the context when it is built; the operator, station, version, commit and
    // port checked below come back from it.
    RunRecorder recorder(context);
    std::vector<RunRecord> finished;
    // Each finished record is copied into the vector, so the test can check that one run yields
    // exactly one record.
    recorder.SetOnFinished([&](const RunRecord& r) { finished.push_back(r); });

    // Filled by hand as the worker would leave it; only its value at OnRunEnded reaches the
    // recorder.
    TestState s;
    recorder.OnRunStarted(Selected({0, 1, 3}));
    recorder.OnTestStarted(0);
    // The reading is taken after this advance, so its time is start + 15300, and test 0's duration
    // is 15300 because OnTestEnded follows with no further advance.
    clock.Advance(15300);
    eng::Reading reading;
    reading.test = 0;
    reading.id = eng::kSbVcc;
    reading.value = 4.7;
    reading.passed = false;
    recorder.OnReading(reading);
    recorder.OnDiagnosis(
        {0, 114, -1, "Vcc out of tolerace or problem on analog input:\nNet IN(23)\r\n"});
    s.LampOn[0] = 1;
    s.LampColor[0] = eng::kColorRed;
    s.OutputText = "first part\r\n";
    recorder.OnTestEnded(0, false);
    recorder.OnTestStarted(1);
    // These 2000 ms become test 1's duration although it never ends, and endedMs is start + 15300
    // + 2000 = start + 17300.
    clock.Advance(2000);
    s.OutputText += "Run stopped\r\n";
    s.CcbId = -1;
    s.RunDone = 1;
    // Ending with kStopped is what makes the record interrupted, even with a state that says the
    // run is done.
    recorder.OnRunEnded(eng::RunEnd::kStopped, s);

    ASSERT_EQ(finished.size(), 1u);
    const RunRecord& r = finished[0];
    EXPECT_TRUE(results::IsRunId(r.runId));
    EXPECT_EQ(r.operatorName, "ann");
    EXPECT_EQ(r.station, "bench-7");
    EXPECT_EQ(r.version, "1.2");
    EXPECT_EQ(r.commit, "feed");
    EXPECT_EQ(r.port.address, "127.0.0.1:5000");
    EXPECT_EQ(r.startedMs, 1765540800000);
    EXPECT_EQ(r.endedMs, 1765540800000 + 17300);
    EXPECT_TRUE(r.interrupted);
    EXPECT_TRUE(r.tests[0].selected);
    EXPECT_EQ(r.tests[0].passed, false);
    EXPECT_EQ(r.tests[0].durationMs, 15300);
    // Cut short: it ran 2 s and has no verdict.
    EXPECT_TRUE(r.tests[1].selected);
    EXPECT_EQ(r.tests[1].passed, std::nullopt);
    EXPECT_EQ(r.tests[1].durationMs, 2000);
    // Selected, never started.
    EXPECT_TRUE(r.tests[3].selected);
    EXPECT_EQ(r.tests[3].durationMs, std::nullopt);
    EXPECT_FALSE(r.tests[2].selected);
    ASSERT_EQ(r.readings.size(), 1u);
    EXPECT_EQ(r.readings[0].timeMs, 1765540800000 + 15300);
    // The reading's id is kept in the record as its limit.
    EXPECT_EQ(r.readings[0].limit, eng::kSbVcc);
    ASSERT_EQ(r.diagnoses.size(), 1u);
    EXPECT_EQ(r.diagnoses[0].textId, 114);
    // The output is the state's OutputText as it stands at the end, not pieces gathered per test.
    EXPECT_EQ(r.output, "first part\r\nRun stopped\r\n");
    // A stopped run with one failure is not passed, is failed, and is not complete.
    EXPECT_FALSE(r.Passed());
    EXPECT_TRUE(r.Failed());
    EXPECT_FALSE(r.Complete());
    // LastRecord holds the same run the callback was given.
    ASSERT_TRUE(recorder.LastRecord().has_value());
    EXPECT_EQ(recorder.LastRecord()->runId, r.runId);
}

// Events with no run under way leave no record, and two full runs on one recorder each give a
// record of their own: new id, only their own readings, their own ccb id and output.
TEST(RunRecorder, EachRunIsAFreshRecordAndEventsOutsideARunAreIgnored) {
    platform::VirtualClock clock;
    platform::ScopedClock scope(clock);
    // Built with no context, so station, operator, version and commit take the defaults checked
    // below.
    RunRecorder recorder;
    EXPECT_FALSE(recorder.LastRecord().has_value());
    eng::Reading stray;
    recorder.OnReading(stray);  // a poll's world: no run under way
    recorder.OnDiagnosis({});
    // Even ending a run that never started yields no record.
    recorder.OnRunEnded(eng::RunEnd::kCompleted, TestState{});
    EXPECT_FALSE(recorder.LastRecord().has_value());

    std::vector<std::string> ids;
    for (int run = 0; run < 2; ++run) {
        // A fresh state each pass, so no lamp or output of run 0 reaches run 1.
        TestState s;
        recorder.OnRunStarted(Selected({0, 1, 2, 3, 4}));
        for (int t = 0; t < 5; ++t) {
            recorder.OnTestStarted(t);
            eng::Reading r;
            r.test = t;
            recorder.OnReading(r);
            s.LampOn[t] = 1;
            recorder.OnTestEnded(t, true);
        }
        s.CcbId = 100 + run;
        s.OutputText = "run " + std::to_string(run);
        recorder.OnRunEnded(eng::RunEnd::kCompleted, s);
        const RunRecord r = *recorder.LastRecord();
        // Five readings, not ten: the second record holds nothing of the first run.
        EXPECT_EQ(r.readings.size(), 5u);
        EXPECT_EQ(r.ccbId, 100 + run);
        EXPECT_EQ(r.output, "run " + std::to_string(run));
        EXPECT_TRUE(r.Passed());
        EXPECT_TRUE(r.Complete());
        // Defaults name this machine and user.
        EXPECT_EQ(r.station, results::HostName());
        EXPECT_EQ(r.operatorName, results::UserName());
        EXPECT_FALSE(r.operatorName.empty());
        EXPECT_NE(r.version, "unknown");  // the build passes its version in
        EXPECT_FALSE(r.commit.empty());
        ids.push_back(r.runId);
    }
    EXPECT_NE(ids[0], ids[1]);
}

// A record for a run whose port never opened: it keeps the context and the error text, has no ccb
// id, and no test has a verdict, a duration or readings; this selection leaves test 1 out.
TEST(FailedOpenRecord, SaysWhyAndRanNothing) {
    platform::VirtualClock clock(1765540800000);
    platform::ScopedClock scope(clock);
    results::RunContext context;
    context.operatorName = "ann";
    context.port = {"tcp", "127.0.0.1:9", 0, -1};
    const RunRecord r = results::FailedOpenRecord(context, {true, false, true, true, true},
                                                  "Connect ->10061\nConnection refused\n");
    // Checked through ToJson, so the JSON key names and the text form of the start time are
    // covered as well.
    const nlohmann::json doc = results::ToJson(r);
    EXPECT_EQ(doc["error"], "Connect ->10061\nConnection refused\n");
    EXPECT_EQ(doc["started"], "2025-12-12T12:00:00.000Z");
    EXPECT_EQ(doc["operator"], "ann");
    EXPECT_EQ(doc["port"]["address"], "127.0.0.1:9");
    EXPECT_TRUE(doc["ccb_id"].is_null());
    EXPECT_EQ(doc["tests"][1]["selected"], false);
    // Selected or not, no test has a verdict or a duration.
    for (int i = 0; i < eng::kTestCount; ++i) {
        EXPECT_TRUE(doc["tests"][i]["passed"].is_null()) << i;
        EXPECT_TRUE(doc["tests"][i]["duration_ms"].is_null()) << i;
    }
    EXPECT_TRUE(doc["readings"].empty());
    EXPECT_TRUE(results::IsRunId(r.runId));
}

}  // namespace
}  // namespace veltro::testing
