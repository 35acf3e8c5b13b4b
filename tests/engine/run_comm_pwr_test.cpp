// The Comm and Pwr tests run by the worker, over scripted ports for the exact
// failure paths and over the simulated board for the rest. Transcripts are
// compared whole.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/limits.h"
#include "engine/test_state.h"
#include "engine_harness.h"
#include "expected_texts.h"
#include "platform/message_box.h"
#include "sim/scenario.h"

namespace ve = veltro::engine;
namespace vp = veltro::platform;
namespace vs = veltro::sim;
using namespace veltro::testing;

namespace {

// The diagnosis texts the sink heard, joined, are the Info pane.
void ExpectSinkMatchesInfo(const EngineRig& rig, const TestState& s) {
    EXPECT_EQ(JoinedDiagnoses(rig.frontEnd), s.InfoText);
}

// Progress shown by a Comm run that passes on attempt `attempts`: 5 per attempt, then one step per
// wait pause from 50 to 100. For example, CommTrail(2) is 0, 5, 10, 50, 51, …, 100, so the wait
// accounts for 50 pauses of 300 ms.
std::vector<int> CommTrail(int attempts) {
    std::vector<int> trail = Steps(5, 5 * attempts);
    for (int p = 50; p <= 100; ++p) {
        trail.push_back(p);
    }
    return trail;
}

// Used to compare whole command-code logs against a run of identical commands.
std::vector<uint8_t> Repeat(uint8_t code, size_t n) {
    return std::vector<uint8_t>(n, code);
}

// The refresh that first shows progress `first + k * step` comes after k
// pauses of 300 ms since the run began (the run has no other pause): the
// bar moves, then the worker pauses.
void ExpectShownBeforePause(const EngineRig& rig, int test, int first, int step) {
    // Snapshots and sleep-clock readings are taken together, one per refresh, so index i of each
    // describes the same moment.
    const auto snaps = rig.RunSnapshots();
    const auto slept = rig.RunSleepProbes();
    ASSERT_EQ(snaps.size(), slept.size());
    ASSERT_FALSE(snaps.empty());
    const int64_t base = slept.front();
    // For first 51 and step 1, progress 51 must show at 0 ms past the base, 52 at 300 ms, and so
    // on to 100 at 14700 ms.
    for (int k = 0; k < 50; ++k) {
        const int value = first + k * step;
        size_t i = 0;
        while (i < snaps.size() && snaps[i].Progress[test] != value) {
            ++i;
        }
        ASSERT_LT(i, snaps.size()) << "progress " << value << " never shown";
        EXPECT_EQ(slept[i] - base, k * 300) << "progress " << value;
    }
}

// Each fixture test gets a fresh rig. The table-driven TEST cases build one per case so no state
// carries across cases.
class CommPwrRun : public ::testing::Test {
  protected:
    EngineRig rig;
};

}  // namespace

TEST_F(CommPwrRun, HealthyCommFindsResetsAndStartsTheBoard) {
    const vs::Scenario sc;
    rig.StartOnBoard(sc);
    const TestState s = rig.Run(Only(ve::kComm));

    // The start-up status printed on the first attempt, a separator, then the CCB part of the
    // final Status.
    EXPECT_EQ(s.OutputText, SbText(SbOf(sc)) + kStatusSeparator + CcbText(CcbOf(sc)));
    EXPECT_EQ(s.InfoText, "");
    ExpectVerdict(s, ve::kComm, true);
    // Every test after Comm stays unrun when only Comm is selected.
    for (int t = ve::kPwr; t <= ve::kTtcrx; ++t) {
        ExpectNotRun(s, t);
    }
    EXPECT_EQ(s.Detected, 0);
    EXPECT_EQ(s.RunDone, 1);
    EXPECT_EQ(s.CcbId, -1);
    for (int t = 0; t < ve::kTestCount; ++t) {
        EXPECT_EQ(s.TestEnabled[t], t == ve::kComm ? 1 : 0);
    }

    // Ten commands: Status three times, Reset, RdError, Status three times, Run, then the final
    // Status after the wait. Run is the ninth write.
    const std::vector<uint8_t> codes = {kCmdStatus, kCmdStatus, kCmdStatus, kCmdReset, kCmdRdError,
                                        kCmdStatus, kCmdStatus, kCmdStatus, kCmdRun,   kCmdStatus};
    EXPECT_EQ(rig.wire->Codes(), codes);
    // The Run frame is checked byte for byte.
    const Bytes runFrame = {0xEE, 0x08, 0x02, 0x00, 0x73, 0x62, 0x00};
    ASSERT_GE(rig.wire->Writes().size(), 9u);
    EXPECT_EQ(rig.wire->Writes()[8], runFrame);

    // Drain until a read fails, three Status, Reset, the 5 s wait, RdError,
    // three Status, Run, the last Status.
    std::vector<int32_t> timeouts;
    for (const auto& r : rig.wire->Reads()) {
        EXPECT_EQ(r.maxLength, 256);
        timeouts.push_back(r.timeoutMs);
    }
    // Thirteen reads: two 100 ms drain reads (the announce, then the failure), four 1 s reads for
    // three Status and Reset, the 5000 ms wait, then six 1 s reads for RdError, three Status, Run
    // and the last Status.
    const std::vector<int32_t> expected = {100,  100,  1000, 1000, 1000, 1000, 5000,
                                           1000, 1000, 1000, 1000, 1000, 1000};
    EXPECT_EQ(timeouts, expected);

    EXPECT_EQ(ProgressTrail(rig.RunSnapshots(), ve::kComm), CommTrail(1));
    // 50 pauses of 300 ms for the wait. A passing first attempt adds no 1 s attempt pause.
    EXPECT_EQ(rig.clock.SleptMs(), 50 * 300);
    EXPECT_TRUE(rig.boxes.Boxes().empty());
    // Each step of the wait is shown before its pause.
    ExpectShownBeforePause(rig, ve::kComm, 51, 1);

    // The announce read by the drain lights the lamp before any command.
    const auto snaps = rig.RunSnapshots();
    const auto probes = rig.RunProbes();
    // Starts at snaps.size() as a "not found" mark, which the ASSERT below rejects.
    size_t firstDetected = snaps.size();
    for (size_t i = 0; i < snaps.size(); ++i) {
        if (snaps[i].Detected == 1) {
            firstDetected = i;
            break;
        }
    }
    ASSERT_LT(firstDetected, snaps.size()) << "Detected never shown";
    // The probe for the same refresh counts zero, tying the lamp to the drain rather than to any
    // reply.
    EXPECT_EQ(probes[firstDetected], 0u);

    // The front end hears exactly one start and one end, for Comm, and one completed run end.
    const auto ended = rig.frontEnd.TestsEnded();
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].test, ve::kComm);
    EXPECT_TRUE(ended[0].passed);
    EXPECT_EQ(rig.frontEnd.TestsStarted(), std::vector<int>{ve::kComm});
    ASSERT_EQ(rig.frontEnd.RunEnds().size(), 1u);
    EXPECT_EQ(rig.frontEnd.RunEnds()[0], ve::RunEnd::kCompleted);
}

TEST_F(CommPwrRun, BoardAbsentTenAttemptsThenPwrFailsInItsFirstCycle) {
    rig.StartScripted();
    CPgm::Selection sel = NoTests();
    sel[ve::kComm] = sel[ve::kPwr] = 1;
    const TestState s = rig.Run(sel);

    const std::string error = ScriptedPort::TimeoutText() + "\r\n";
    // The same time-out line ends both tests, with the power header between them.
    EXPECT_EQ(s.OutputText, error + kPowerHeader + error);
    EXPECT_EQ(s.InfoText, "");
    ExpectVerdict(s, ve::kComm, false);
    ExpectVerdict(s, ve::kPwr, false);
    ExpectNotRun(s, ve::kAdcDac);
    EXPECT_EQ(s.Detected, 0);

    const auto snaps = rig.RunSnapshots();
    // Ten failed attempts advance 5 each to 50, then the failure jumps to 100.
    EXPECT_EQ(ProgressTrail(snaps, ve::kComm),
              (std::vector<int>{0, 5, 10, 15, 20, 25, 30, 35, 40, 45, 50, 100}));
    // Pwr fails in its first cycle: 2, then 100.
    EXPECT_EQ(ProgressTrail(snaps, ve::kPwr), (std::vector<int>{0, 2, 100}));
    for (const auto& snap : snaps) {
        EXPECT_EQ(snap.Detected, 0);
    }
    // Ten failed attempts pause 1 s each; the Pwr cycle pauses before its
    // Status; and each of the thirty Status after a time-out first waits
    // for the line to stay quiet, as the late reply may still come.
    EXPECT_EQ(rig.clock.SleptMs(), 10 * 1000 + 300 + 30 * 300);
    ASSERT_NE(rig.scripted, nullptr);
    // Comm's ten attempts send thirty Status and Pwr's one cycle sends the last.
    EXPECT_EQ(rig.scripted->Writes(), std::vector<Bytes>(31, Bytes{kCmdStatus}));
    EXPECT_TRUE(rig.boxes.Boxes().empty());
}

TEST_F(CommPwrRun, BusyOnEveryAttemptShowsTenBoxes) {
    rig.StartScripted([](LoggedScriptedPort& p) {
        // The drain's read fails first; then every Status answers busy.
        p.QueueTimeout();
        for (int i = 0; i < 30; ++i) {
            p.QueueReply({0x3F});
        }
    });
    const TestState s = rig.Run(Only(ve::kComm));

    const auto boxes = rig.boxes.Boxes();
    ASSERT_EQ(boxes.size(), 10u);
    for (const auto& box : boxes) {
        EXPECT_EQ(box.text, kBusyBoxText);
        EXPECT_EQ(box.flags, vp::kMbOk);
    }
    // Busy leaves the port's error alone: the line carries the drain's time-out.
    EXPECT_EQ(s.OutputText, ScriptedPort::TimeoutText() + "\r\n");
    ExpectVerdict(s, ve::kComm, false);
    // One 1 s pause per failed attempt. No Status timed out, so no quiet-line waits are added.
    EXPECT_EQ(rig.clock.SleptMs(), 10 * 1000);
    EXPECT_EQ(rig.scripted->Writes(), std::vector<Bytes>(30, Bytes{kCmdStatus}));
    // The one drain time-out plus thirty replies are all consumed, three Status per attempt.
    EXPECT_EQ(rig.scripted->PendingSteps(), 0u);
}

TEST_F(CommPwrRun, OneBusyAttemptPausesThenTheNextSucceeds) {
    vs::Scenario sc;
    // Status 0 to 2, three in all, so the whole first attempt is busy and gives the single box.
    sc.faults.push_back(FaultOn(vs::Fault::Kind::Busy, kCmdStatus, 0, 3));
    rig.StartOnBoard(sc);
    const TestState s = rig.Run(Only(ve::kComm));

    ASSERT_EQ(rig.boxes.Boxes().size(), 1u);
    EXPECT_EQ(rig.boxes.Boxes()[0].text, kBusyBoxText);
    ExpectVerdict(s, ve::kComm, true);
    EXPECT_EQ(s.OutputText, SbText(SbOf(sc)) + kStatusSeparator + CcbText(CcbOf(sc)));
    EXPECT_EQ(ProgressTrail(rig.RunSnapshots(), ve::kComm), CommTrail(2));
    // One attempt pause of 1000 ms before the second attempt, then the 15000 ms wait.
    EXPECT_EQ(rig.clock.SleptMs(), 1000 + 50 * 300);
}

TEST_F(CommPwrRun, StatusLostAfterResetFailsTheAttemptWithoutAPause) {
    vs::Scenario sc;
    // Status index 3 is the first after the first Reset, so this attempt fails and a second one
    // runs.
    sc.faults.push_back(FaultOn(vs::Fault::Kind::NoReply, kCmdStatus, 3, 3));
    rig.StartOnBoard(sc);
    const TestState s = rig.Run(Only(ve::kComm));

    ExpectVerdict(s, ve::kComm, true);
    EXPECT_EQ(s.OutputText, SbText(SbOf(sc)) + kStatusSeparator + CcbText(CcbOf(sc)));
    EXPECT_EQ(ProgressTrail(rig.RunSnapshots(), ve::kComm), CommTrail(2));
    // Only the wait's pauses. A lost Status after Reset costs no 1 s pause.
    EXPECT_EQ(rig.clock.SleptMs(), 50 * 300);
    // Reset and RdError appear twice, once per attempt.
    const std::vector<uint8_t> codes = {
        kCmdStatus,  kCmdStatus, kCmdStatus, kCmdReset,  kCmdRdError, kCmdStatus,
        kCmdStatus,  kCmdStatus, kCmdStatus, kCmdStatus, kCmdStatus,  kCmdReset,
        kCmdRdError, kCmdStatus, kCmdStatus, kCmdStatus, kCmdRun,     kCmdStatus};
    EXPECT_EQ(rig.wire->Codes(), codes);
}

TEST_F(CommPwrRun, RunningStatusAfterResetIsPrintedAsStartUpAndFails) {
    vs::Scenario sc;
    // Zero where the running record has gaps, so the text does not depend on
    // what the buffer held before.
    sc.sbStatus.Set("FlashID", 0, 0);
    sc.sbStatus.Set("RefreshAddr", 0, 0);
    vs::Fault f = FaultOn(vs::Fault::Kind::Reply, kCmdStatus, 3, 3);
    f.bytes = CcbReply(sc);
    sc.faults.push_back(f);
    rig.StartOnBoard(sc);
    const TestState s = rig.Run(Only(ve::kComm));

    // Value-initialised, so every field but Ccb is zero, matching the fields zeroed above.
    veltro::protocol::StatusRecord asRead{};
    asRead.Ccb = CcbOf(sc);
    EXPECT_EQ(s.OutputText, StatusText(233, asRead) + kStatusSeparator + CcbText(CcbOf(sc)));
    EXPECT_EQ(s.InfoText, "");
    ExpectVerdict(s, ve::kComm, false);
    // Failing here diagnoses nothing, and Info stays empty.
    EXPECT_TRUE(rig.frontEnd.Diagnoses().empty());
}

TEST_F(CommPwrRun, RunRefusedButRunningPassesWithOneRunLine) {
    vs::Scenario sc;
    sc.runAccepts = false;
    rig.StartOnBoard(sc);
    const TestState s = rig.Run(Only(ve::kComm));

    // The refusal line appears once, and the later Status showing the board running still passes
    // Comm.
    EXPECT_EQ(s.OutputText, SbText(SbOf(sc)) + "Run:Status: Invalid script\r\n" + kStatusSeparator +
                                CcbText(CcbOf(sc)));
    ExpectVerdict(s, ve::kComm, true);
}

TEST_F(CommPwrRun, StartUpFaultsAreDiagnosedAndTheFinalStatusStillPrinted) {
    vs::Scenario sc;
    sc.sbStatus.Set("LinkAutoset", 0, 0);
    sc.sbStatus.Set("LinkHyst", 0, 19);
    sc.sbStatus.Set("LinkAmp", 0, 9);
    rig.StartOnBoard(sc);
    const TestState s = rig.Run(Only(ve::kComm));

    EXPECT_EQ(s.OutputText, SbText(SbOf(sc)) + kStatusSeparator + CcbText(CcbOf(sc)));
    // Three altered link settings give three diagnoses with the same text, joined in order.
    EXPECT_EQ(s.InfoText, T(108) + T(108) + T(108));
    ExpectVerdict(s, ve::kComm, false);
    const auto diagnoses = rig.frontEnd.Diagnoses();
    ASSERT_EQ(diagnoses.size(), 3u);
    for (const auto& d : diagnoses) {
        EXPECT_EQ(d.test, ve::kComm);
        EXPECT_EQ(d.textId, 108);
    }
    ExpectSinkMatchesInfo(rig, s);
}

TEST(CommPwrCases, TheLastStatusDecidesAfterTheWait) {
    const struct {
        const char* name;
        vs::Fault::Kind kind;
        std::string line;  // after the start-up status text
        size_t boxes;
    } cases[] = {
        {"busy", vs::Fault::Kind::Busy, "Status: Unexpected ZAR BUSY\r\n", 0},
        {"no reply", vs::Fault::Kind::NoReply, BoardPort::NoReplyText() + "\r\n", 0},
        // Out of step: a stop box, then the drain's time-out is the port's error.
        {"wrong code", vs::Fault::Kind::StatusCode, BoardPort::NoReplyText() + "\r\n", 1},
    };
    for (const auto& c : cases) {
        EngineRig r;
        vs::Scenario sc;
        // Index 6 is the seventh and last Status, the one after the wait (three, three, then one).
        sc.faults.push_back(FaultOn(c.kind, kCmdStatus, 6, 1));
        r.StartOnBoard(sc);
        const TestState s = r.Run(Only(ve::kComm));
        // The failing final Status prints no separator or CCB text, only its error line.
        EXPECT_EQ(s.OutputText, SbText(SbOf(sc)) + c.line) << c.name;
        ExpectVerdict(s, ve::kComm, false);
        // Only the wait's pauses: a failed last Status starts no new attempt.
        EXPECT_EQ(r.clock.SleptMs(), 50 * 300) << c.name;
        const auto boxes = r.boxes.Boxes();
        ASSERT_EQ(boxes.size(), c.boxes) << c.name;
        if (c.boxes == 1) {
            EXPECT_EQ(boxes[0].text, "Status: Invalid data");
            EXPECT_EQ(boxes[0].flags, vp::kMbIconStop | vp::kMbOk);
        }
    }
}

TEST_F(CommPwrRun, HealthyPwrTakesFiftyCycles) {
    // A board already running its program lets Pwr judge every cycle.
    rig.StartOnBoard(vs::Scenario(), BoardStart::kRunning);
    const TestState s = rig.Run(Only(ve::kPwr));

    EXPECT_EQ(s.OutputText, kPowerHeader);
    EXPECT_EQ(s.InfoText, "");
    ExpectVerdict(s, ve::kPwr, true);
    ExpectNotRun(s, ve::kComm);
    // Steps(2, 100) is 0, 2, …, 100: 2 per cycle over 50 cycles.
    EXPECT_EQ(ProgressTrail(rig.RunSnapshots(), ve::kPwr), Steps(2, 100));
    EXPECT_EQ(rig.clock.SleptMs(), 50 * 300);
    EXPECT_EQ(rig.wire->Codes(), Repeat(kCmdStatus, 50));
    // Progress 2 shows before the first pause, and 100 after the 49th.
    ExpectShownBeforePause(rig, ve::kPwr, 2, 2);

    // Each cycle's readings reach the sink with their cycle number.
    std::vector<int> vccCycles;
    for (const auto& r : rig.frontEnd.Readings()) {
        EXPECT_EQ(r.test, ve::kPwr);
        EXPECT_TRUE(r.passed) << ve::Limit(r.id).name << " cycle " << r.cycle;
        if (r.id == ve::kCcbVcc) {
            vccCycles.push_back(r.cycle);
            EXPECT_EQ(r.value, static_cast<double>(CcbOf(vs::Scenario()).Vcc));
        }
    }
    std::vector<int> expected;
    for (int c = 1; c <= 50; ++c) {
        expected.push_back(c);
    }
    // Cycles are numbered from 1, one Vcc reading each.
    EXPECT_EQ(vccCycles, expected);
}

TEST(CommPwrCases, PwrStopsAtTheFirstBadCycle) {
    vs::Scenario badCk;
    badCk.ccbStatus.Set("PwrCK", 0, 0);
    vs::Scenario alarm;
    alarm.ccbStatus.Set("AlrmPwrCK", 0, 1);

    const struct {
        const char* name;
        vs::Fault fault;
        std::string output;
        std::string info;
        int lastProgress;
    } cases[] = {
        {"bad record in cycle 37",
         [&] {
             // Status index 36 is cycle 37, so progress stops at 74.
             vs::Fault f = FaultOn(vs::Fault::Kind::Reply, kCmdStatus, 36, 1);
             f.bytes = CcbReply(badCk);
             return f;
         }(),
         // The error line carries the port's error text, empty here.
         std::string(kPowerHeader) + CcbText(CcbOf(badCk)) + "\r\n", T(118), 74},
        {"power alarm alone in cycle 1",
         [&] {
             vs::Fault f = FaultOn(vs::Fault::Kind::Reply, kCmdStatus, 0, 1);
             f.bytes = CcbReply(alarm);
             return f;
         }(),
         std::string(kPowerHeader) + CcbText(CcbOf(alarm)) + "\r\n", "", 2},
        {"busy in cycle 5", FaultOn(vs::Fault::Kind::Busy, kCmdStatus, 4, 1),
         std::string(kPowerHeader) + "Test power Status: Unexpected ZAR BUSY\r\n", "", 10},
        {"no reply in cycle 1", FaultOn(vs::Fault::Kind::NoReply, kCmdStatus, 0, 1),
         std::string(kPowerHeader) + BoardPort::NoReplyText() + "\r\n", "", 2},
    };
    for (const auto& c : cases) {
        EngineRig r;
        vs::Scenario sc;
        sc.faults.push_back(c.fault);
        r.StartOnBoard(sc, BoardStart::kRunning);
        const TestState s = r.Run(Only(ve::kPwr));
        EXPECT_EQ(s.OutputText, c.output) << c.name;
        EXPECT_EQ(s.InfoText, c.info) << c.name;
        ExpectVerdict(s, ve::kPwr, false);
        // Progress runs 0, 2, … up to the failing cycle's value, then jumps to 100.
        std::vector<int> trail = Steps(2, c.lastProgress);
        trail.push_back(100);
        EXPECT_EQ(ProgressTrail(r.RunSnapshots(), ve::kPwr), trail) << c.name;
        // Each cycle pauses before its Status, the failing one included. For example, cycle 37
        // gives 74 / 2 = 37 pauses (11100 ms) and 37 writes.
        EXPECT_EQ(r.clock.SleptMs(), c.lastProgress / 2 * 300) << c.name;
        EXPECT_EQ(r.wire->WriteCount(), static_cast<size_t>(c.lastProgress / 2)) << c.name;
        ExpectSinkMatchesInfo(r, s);
    }
}

TEST(CommPwrCases, PwrOnABoardNotRunningItsProgramSaysSoAndJudgesNothing) {
    // A start-up record read as a running one would give invented faults:
    // nothing is checked, one line says why, and Pwr fails.
    const vs::Scenario sc;
    const struct {
        const char* name;
        BoardStart start;
        std::vector<vs::Fault> faults;
        int lastProgress;
    } cases[] = {
        {"freshly started board", BoardStart::kQuiet, {}, 2},
        {"board restarted before cycle 4",
         BoardStart::kRunning,
         {[&] {
             // Status index 3 is cycle 4, answered with a start-up record, so progress stops at 8
             // after four Status.
             vs::Fault f = FaultOn(vs::Fault::Kind::Reply, kCmdStatus, 3, 1);
             f.bytes = SbReply(sc);
             return f;
         }()},
         8},
    };
    for (const auto& c : cases) {
        EngineRig r;
        vs::Scenario board = sc;
        board.faults = c.faults;
        r.StartOnBoard(board, c.start);
        const TestState s = r.Run(Only(ve::kPwr));

        EXPECT_EQ(s.OutputText, std::string(kPowerHeader) + kPwrNotRunningLine) << c.name;
        EXPECT_EQ(s.InfoText, "") << c.name;
        ExpectVerdict(s, ve::kPwr, false, c.name);
        std::vector<int> trail = Steps(2, c.lastProgress);
        trail.push_back(100);
        EXPECT_EQ(ProgressTrail(r.RunSnapshots(), ve::kPwr), trail) << c.name;
        // The cycle that met the start-up record is the last Status sent.
        EXPECT_EQ(r.wire->Codes(), Repeat(kCmdStatus, static_cast<size_t>(c.lastProgress / 2)))
            << c.name;
        EXPECT_TRUE(r.frontEnd.Diagnoses().empty()) << c.name;
        // Only the running records before it were judged.
        for (const auto& reading : r.frontEnd.Readings()) {
            // With lastProgress 8, only cycles 1 to 3 may have readings.
            EXPECT_LT(reading.cycle, c.lastProgress / 2) << c.name;
            EXPECT_TRUE(reading.passed) << c.name;
        }
        EXPECT_TRUE(r.boxes.Boxes().empty()) << c.name;
    }
}

TEST_F(CommPwrRun, PwrErrorLineCarriesThePortsLastErrorText) {
    vs::Scenario bad;
    bad.ccbStatus.Set("Vcc", 0, 5.5);
    vs::Scenario sc;
    // Comm sends seven Status; the third Pwr cycle is the tenth.
    vs::Fault f = FaultOn(vs::Fault::Kind::Reply, kCmdStatus, 9, 1);
    f.bytes = CcbReply(bad);
    sc.faults.push_back(f);
    rig.StartOnBoard(sc);
    CPgm::Selection sel = NoTests();
    sel[ve::kComm] = sel[ve::kPwr] = 1;
    const TestState s = rig.Run(sel);

    // The last failure on the line was the end of Comm's drain.
    EXPECT_EQ(s.OutputText, SbText(SbOf(sc)) + kStatusSeparator + CcbText(CcbOf(sc)) +
                                kPowerHeader + CcbText(CcbOf(bad)) + BoardPort::NoReplyText() +
                                "\r\n");
    EXPECT_EQ(s.InfoText, T(114));
    ExpectVerdict(s, ve::kComm, true);
    ExpectVerdict(s, ve::kPwr, false);
    std::vector<int> trail = Steps(2, 6);
    trail.push_back(100);
    EXPECT_EQ(ProgressTrail(rig.RunSnapshots(), ve::kPwr), trail);
    // Comm's wait of 50 pauses, plus one pause before each of Pwr's three cycles.
    EXPECT_EQ(rig.clock.SleptMs(), 50 * 300 + 3 * 300);
    const auto diagnoses = rig.frontEnd.Diagnoses();
    ASSERT_EQ(diagnoses.size(), 1u);
    EXPECT_EQ(diagnoses[0].test, ve::kPwr);
    EXPECT_EQ(diagnoses[0].textId, 114);
    bool cycleThreeVcc = false;
    for (const auto& r : rig.frontEnd.Readings()) {
        // Only the failing cycle's Vcc reading is checked, and it carries the bad value as read.
        if (r.test == ve::kPwr && r.id == ve::kCcbVcc && r.cycle == 3) {
            cycleThreeVcc = true;
            EXPECT_FALSE(r.passed);
            EXPECT_EQ(r.value, static_cast<double>(CcbOf(bad).Vcc));
        }
    }
    EXPECT_TRUE(cycleThreeVcc);
}
