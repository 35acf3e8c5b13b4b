// The worker as a whole: a complete run (in process and over loopback TCP),
// opening and replacing ports, the presence poll, runs with nothing to do or
// no port, and stopping.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/limits.h"
#include "engine/pgm.h"
#include "engine/test_state.h"
#include "engine_harness.h"
#include "expected_texts.h"
#include "platform/message_box.h"
#include "platform/system_error.h"
#include "ports/rs232_port.h"
#include "ports/tcp_port.h"
#include "ports/tcpm5_port.h"
#include "serial/serial_port.h"
#include "sim/board.h"
#include "sim/scenario.h"
#include "sim/server.h"
#include "sim/stop.h"
#include "support/loopback_peer.h"
#include "support/sim_server.h"

namespace ve = veltro::engine;
namespace vp = veltro::platform;
namespace vs = veltro::sim;
using namespace veltro::testing;

namespace {

// What a healthy board gives a run of all five tests.
std::string HealthyTranscript(const vs::Scenario& sc) {
    std::string ids;
    for (int i = 0; i < 10; ++i) {
        ids += "ID=8F404515\r\n";
    }
    std::vector<uint8_t> registers;
    for (int reg : {0, 1, 2, 4, 16, 17, 18, 19, 20, 21}) {
        registers.push_back(sc.ttcValue[static_cast<size_t>(reg)]);
    }
    return SbText(SbOf(sc)) + kStatusSeparator + CcbText(CcbOf(sc)) + kPowerHeader + kAdcHeader +
           "TESTDAC=037F\r\n" + AdcLines(sc.adc, sc.adcNoise) + kBusHeader + FeText(FeOf(sc)) +
           kTtcrxHeader + ids + HexLine(registers);
}

void ExpectAllPassed(const TestState& s) {
    for (int t = 0; t < ve::kTestCount; ++t) {
        EXPECT_EQ(s.LampOn[t], 1) << ve::kTestNames[t];
        EXPECT_EQ(s.LampColor[t], ve::kColorGreen) << ve::kTestNames[t];
        EXPECT_EQ(s.Progress[t], 100) << ve::kTestNames[t];
        EXPECT_TRUE(ve::Passed(s, t)) << ve::kTestNames[t];
    }
}

void ExpectSlotsReset(const TestState& s, const std::string& when) {
    EXPECT_EQ(s.OutputText, "") << when;
    EXPECT_EQ(s.InfoText, "") << when;
    for (int t = 0; t < ve::kTestCount; ++t) {
        EXPECT_EQ(s.LampOn[t], 0) << when << " " << ve::kTestNames[t];
        EXPECT_EQ(s.LampColor[t], ve::kColorGreen) << when << " " << ve::kTestNames[t];
        EXPECT_EQ(s.Progress[t], 0) << when << " " << ve::kTestNames[t];
    }
}

size_t IndexOf(const std::vector<std::string>& log, const std::string& entry) {
    const auto it = std::find(log.begin(), log.end(), entry);
    return it == log.end() ? log.size() : static_cast<size_t>(it - log.begin());
}

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", start)) {
        lines.push_back(text.substr(start, at - start));
        start = at + 2;
    }
    if (start < text.size()) {
        lines.push_back(text.substr(start));
    }
    return lines;
}

// The line a whole run goes over: zar-sim behind one of its transports.
using Line = veltro::test::SimLine;
using veltro::test::SimServer;
constexpr uint16_t kBoardAddress = veltro::test::kSimBoardAddress;

// The port settings that reach the simulated board on `line`.
PortConfig ConfigFor(Line line, const SimServer& sim) {
    PortConfig config;
    config.RemoteHost = "127.0.0.1";
    config.TcpTimeout = 2000;
    switch (line) {
        case Line::kTcp:
            config.PortKind = kPortTcp;
            config.RemotePort = sim.port();
            break;
        case Line::kGateway:
            config.PortKind = kPortTcpM5;
            config.RemotePort = sim.port();
            break;
        case Line::kSerial:
            config.PortKind = kPortPrimary;
            config.Port = sim.ptyPath();
            config.Parity = 'n';
            break;
        case Line::kAddressedSerial:
            config.PortKind = kPortSecondary;
            config.Port = sim.ptyPath();
            config.Parity = 'd';
            config.IDCCB = kBoardAddress;
            break;
    }
    return config;
}

std::string LineName(const ::testing::TestParamInfo<Line>& info) {
    return veltro::test::SimLineName(info.param);
}

}  // namespace

TEST(WholeRun, HealthyBoardPassesAllFiveTests) {
    EngineRig rig;
    const vs::Scenario sc;
    rig.StartOnBoard(sc);
    const TestState s = rig.Run(AllTests());

    EXPECT_EQ(s.OutputText, HealthyTranscript(sc));
    EXPECT_EQ(s.InfoText, "");
    ExpectAllPassed(s);
    EXPECT_EQ(s.CcbId, 1234);
    EXPECT_EQ(s.Detected, 0);
    EXPECT_EQ(s.RunDone, 1);
    // Only the board's own pauses: 50 x 300 ms in Comm and in Pwr.
    EXPECT_EQ(rig.clock.SleptMs(), 30000);
    EXPECT_TRUE(rig.boxes.Boxes().empty());

    const auto snaps = rig.RunSnapshots();
    std::vector<int> comm = Steps(5, 5);
    for (int p = 50; p <= 100; ++p) {
        comm.push_back(p);
    }
    EXPECT_EQ(ProgressTrail(snaps, ve::kComm), comm);
    EXPECT_EQ(ProgressTrail(snaps, ve::kPwr), Steps(2, 100));
    EXPECT_EQ(ProgressTrail(snaps, ve::kAdcDac), Steps(1, 100));
    EXPECT_EQ(ProgressTrail(snaps, ve::kBus), Steps(10, 100));
    std::vector<int> ttcrx = Steps(9, 90);
    ttcrx.push_back(100);
    EXPECT_EQ(ProgressTrail(snaps, ve::kTtcrx), ttcrx);
    // The first refresh of a run shows the reset slots.
    ASSERT_FALSE(snaps.empty());
    ExpectSlotsReset(snaps.front(), "first refresh");

    // The front end hears the tests in order, each with its lamp's verdict.
    const auto log = rig.log.Entries();
    std::vector<std::string> order;
    for (const auto& e : log) {
        if (e.rfind("run-", 0) == 0 || e.rfind("test-", 0) == 0) {
            order.push_back(e);
        }
    }
    const std::vector<std::string> expected = {
        "run-started",  "test-started:0", "test-ended:0", "test-started:1",
        "test-ended:1", "test-started:2", "test-ended:2", "test-started:3",
        "test-ended:3", "test-started:4", "test-ended:4", "run-ended:completed"};
    EXPECT_EQ(order, expected);
    for (const auto& e : rig.frontEnd.TestsEnded()) {
        EXPECT_TRUE(e.passed) << ve::kTestNames[e.test];
    }

    // Every judged reading passed, came from the test under way, and was
    // judged against the table.
    int lastTest = 0;
    size_t levels = 0;
    for (const auto& r : rig.frontEnd.Readings()) {
        EXPECT_TRUE(r.passed) << ve::Limit(r.id).name << " index " << r.index;
        EXPECT_GE(r.test, lastTest);
        lastTest = r.test;
        if (r.id != ve::kSbStartup && r.id != ve::kSbCrash) {
            EXPECT_TRUE(ve::WithinLimit(r.id, r.value)) << ve::Limit(r.id).name;
        }
        if (r.id >= ve::kAdcLevel0 && r.id <= ve::kAdcLevelLast) {
            const int channel = r.id - ve::kAdcLevel0;
            EXPECT_EQ(r.value, sc.adc[static_cast<size_t>(channel)]) << channel;
            ++levels;
        }
    }
    // At least the 18 channels with a reference had their level judged.
    EXPECT_GE(levels, 18u);
    EXPECT_TRUE(rig.frontEnd.Diagnoses().empty());
}

// A whole run through the real ports and the worker's own copy of the
// settings, against zar-sim on loopback or a pseudo-terminal.
class RealLine : public ::testing::TestWithParam<Line> {};

TEST_P(RealLine, HealthyBoardPassesAllFiveTests) {
    vp::VirtualClock clock;
    vp::ScopedClock clockScope(clock);
    EventLog log;
    BoxRecorder boxes(&log);
    Recorder frontEnd(&log);
    const vs::Scenario sc;
    SimServer sim(GetParam(), sc);
    const bool tcp = GetParam() == Line::kTcp || GetParam() == Line::kGateway;

    auto pgm = std::make_unique<CPgm>(frontEnd, ConfigFor(GetParam(), sim));
    pgm->AddObserver(frontEnd);
    pgm->Start();
    ASSERT_TRUE(frontEnd.WaitForOpens(1));
    ASSERT_TRUE(frontEnd.Opens()[0].ok) << frontEnd.Opens()[0].errorText;
    EXPECT_EQ(frontEnd.Connecting(), tcp ? (std::vector<std::string>{"show:Connecting", "close"})
                                         : std::vector<std::string>{});

    // As the window does before "Go": poll until the board has announced
    // itself, so its announce byte cannot arrive in the middle of the run.
    bool detected = false;
    for (size_t polls = 1; polls <= 200 && !detected; ++polls) {
        ASSERT_TRUE(pgm->PostPoll());
        ASSERT_TRUE(frontEnd.WaitForPolls(polls));
        detected = frontEnd.Polls().back();
        if (!detected) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ASSERT_TRUE(detected) << "the board never announced itself";

    ASSERT_TRUE(pgm->PostRun(AllTests()));
    ASSERT_TRUE(frontEnd.WaitForRunEnds(1, 90000));
    ASSERT_TRUE(frontEnd.WaitFor([&] {
        const auto s = frontEnd.Snapshots();
        return !s.empty() && s.back().RunDone == 1;
    }));
    const TestState s = frontEnd.Snapshots().back();
    EXPECT_EQ(s.OutputText, HealthyTranscript(sc));
    EXPECT_EQ(s.InfoText, "");
    ExpectAllPassed(s);
    EXPECT_EQ(s.CcbId, 1234);
    if (tcp) {
        EXPECT_EQ(clock.SleptMs(), 30000);
    } else {
        // The serial port's own short waits add to the board's pauses.
        EXPECT_GE(clock.SleptMs(), 30000);
    }
    for (const auto& box : boxes.Boxes()) {
        ADD_FAILURE() << "box: " << box.text;
    }

    QuitAndJoin(*pgm);
}

INSTANTIATE_TEST_SUITE_P(Lines, RealLine,
                         ::testing::Values(Line::kTcp, Line::kGateway, Line::kSerial,
                                           Line::kAddressedSerial),
                         LineName);

TEST(WholeRun, AFaultInEveryTestIsDiagnosedInRunOrder) {
    EngineRig rig;
    vs::Scenario sc;
    sc.sbStatus.Set("LinkHyst", 0, 19);
    sc.ccbStatus.Set("PwrCK", 0, 0);
    sc.dacWord = 0x037E;
    sc.adc[3] = 564;
    sc.fineDelay = 6;
    sc.jtagId = 0x8F404514;
    rig.StartOnBoard(sc);
    const TestState s = rig.Run(AllTests());

    std::vector<uint8_t> registers;
    for (int reg : {0, 1, 2, 4, 16, 17, 18, 19, 20, 21}) {
        registers.push_back(sc.ttcValue[static_cast<size_t>(reg)]);
    }
    // Pwr's error line carries the last error the port had: the end of
    // Comm's drain.
    const std::string expected =
        SbText(SbOf(sc)) + kStatusSeparator + CcbText(CcbOf(sc)) + kPowerHeader +
        CcbText(CcbOf(sc)) + BoardPort::NoReplyText() + "\r\n" + kAdcHeader + "TESTDAC=037E\r\n" +
        AdcLines(sc.adc, sc.adcNoise, {{3, "ERRORVALUE ref=556"}}) + kBusHeader +
        "Test Fine Delay=06\r\n" + kTtcrxHeader + "ID=8F404514\r\n" + HexLine(registers);
    EXPECT_EQ(s.OutputText, expected);
    EXPECT_EQ(s.InfoText, T(108) + T(118) + T(135) + T(126) + Channel(3) + T(142) + T(136));
    for (int t = 0; t < ve::kTestCount; ++t) {
        EXPECT_EQ(s.LampOn[t], 1) << ve::kTestNames[t];
        EXPECT_EQ(s.LampColor[t], ve::kColorRed) << ve::kTestNames[t];
    }
    EXPECT_EQ(s.CcbId, 1234);

    std::vector<std::pair<int, int>> diagnosed;  // test, text id
    std::string joined;
    for (const auto& d : rig.frontEnd.Diagnoses()) {
        diagnosed.push_back({d.test, d.textId});
        joined += d.text;
    }
    const std::vector<std::pair<int, int>> expectedIds = {
        {ve::kComm, 108},   {ve::kPwr, 118}, {ve::kAdcDac, 135}, {ve::kAdcDac, 126},
        {ve::kAdcDac, 125}, {ve::kBus, 142}, {ve::kTtcrx, 136}};
    EXPECT_EQ(diagnosed, expectedIds);
    EXPECT_EQ(joined, s.InfoText);

    // The failed readings, each with its test.
    std::vector<std::pair<int, int>> failed;  // test, limit id
    for (const auto& r : rig.frontEnd.Readings()) {
        if (!r.passed) {
            failed.push_back({r.test, r.id});
        }
    }
    const std::vector<std::pair<int, int>> expectedFailed = {
        {ve::kComm, ve::kSbLinkHyst},     {ve::kPwr, ve::kCcbPwrCK},  {ve::kAdcDac, ve::kDacWord},
        {ve::kAdcDac, ve::AdcLevelId(3)}, {ve::kBus, ve::kFineDelay}, {ve::kTtcrx, ve::kJtagId}};
    EXPECT_EQ(failed, expectedFailed);
    for (const auto& e : rig.frontEnd.TestsEnded()) {
        EXPECT_FALSE(e.passed) << ve::kTestNames[e.test];
    }
}

TEST(WholeRun, NoTestEnabledOnlyResetsTheSlots) {
    EngineRig rig;
    vs::Scenario sc;
    sc.fineDelay = 6;
    rig.StartOnBoard(sc, BoardStart::kQuiet);
    const TestState failed = rig.Run(Only(ve::kBus));
    ASSERT_NE(failed.OutputText, "");
    ASSERT_NE(failed.InfoText, "");
    const size_t writes = rig.wire->WriteCount();

    const TestState s = rig.Run(NoTests());
    ExpectSlotsReset(s, "after a run of nothing");
    EXPECT_EQ(s.RunDone, 1);
    EXPECT_EQ(rig.wire->WriteCount(), writes);

    // A board seen by the poll is forgotten at the end of any run.
    rig.wire->InjectAnnounce();
    rig.Poll();
    ASSERT_EQ(rig.frontEnd.Snapshots().back().Detected, 1);
    const size_t afterPoll = rig.wire->WriteCount();
    const TestState again = rig.Run(NoTests());
    EXPECT_EQ(again.Detected, 0);
    EXPECT_EQ(again.RunDone, 1);
    EXPECT_EQ(rig.wire->WriteCount(), afterPoll);
    const auto ends = rig.frontEnd.RunEnds();
    EXPECT_EQ(ends, std::vector<ve::RunEnd>(3, ve::RunEnd::kCompleted));
}

TEST(WholeRun, EachRunStartsWithNoBoardIdentifier) {
    EngineRig rig;
    vs::Scenario sc;
    // The third register read is lost from the second TTCrx test on.
    sc.faults.push_back(FaultOn(vs::Fault::Kind::NoReply, 0xE2, 12, 100));
    rig.StartOnBoard(sc, BoardStart::kQuiet);
    const TestState first = rig.Run(Only(ve::kTtcrx));
    EXPECT_EQ(first.CcbId, 1234);
    const TestState second = rig.Run(Only(ve::kTtcrx));
    EXPECT_EQ(second.CcbId, -1);
    EXPECT_EQ(second.LampColor[ve::kTtcrx], ve::kColorRed);
    for (const auto& snap : rig.RunSnapshots()) {
        EXPECT_EQ(snap.CcbId, -1);
        EXPECT_EQ(snap.TestEnabled[ve::kTtcrx], 1);
        EXPECT_EQ(snap.TestEnabled[ve::kComm], 0);
    }
}

TEST(WholeRun, WithoutAPortEveryTestFailsWithOneLine) {
    EngineRig rig;
    rig.StartScripted({}, 7);
    const TestState s = rig.Run(AllTests());

    for (int t = 0; t < ve::kTestCount; ++t) {
        EXPECT_EQ(s.LampOn[t], 1) << ve::kTestNames[t];
        EXPECT_EQ(s.LampColor[t], ve::kColorRed) << ve::kTestNames[t];
        EXPECT_EQ(s.Progress[t], 100) << ve::kTestNames[t];
    }
    // One error line per test names the missing port; nothing is diagnosed.
    std::vector<std::string> portLines;
    for (const auto& line : Lines(s.OutputText)) {
        if (Lower(line).find("port") != std::string::npos) {
            portLines.push_back(line);
        }
    }
    ASSERT_EQ(portLines.size(), 5u) << s.OutputText;
    for (const auto& line : portLines) {
        EXPECT_EQ(line, portLines[0]);
        EXPECT_NE(Lower(line).find("no port"), std::string::npos) << line;
    }
    EXPECT_EQ(s.InfoText, "");
    EXPECT_TRUE(rig.frontEnd.Diagnoses().empty());
    EXPECT_EQ(rig.scripted, nullptr);
    EXPECT_TRUE(rig.boxes.Boxes().empty());

    // A poll with no port does nothing either.
    rig.Poll();
    EXPECT_FALSE(rig.frontEnd.Polls().back());
}

TEST(Probe, OneRdErrorTellsAnAnswerFromSilence) {
    const std::string timeout = ScriptedPort::TimeoutText();
    const struct {
        const char* name;
        std::function<void(ScriptedPort&)> script;
        ve::ProbeResult result;
        std::string errorText;
    } cases[] = {
        {"reply",
         [](ScriptedPort& p) {
             p.QueueReply({kCmdRdError, 0, 0, 0});
         },
         ve::ProbeResult::kAnswered, ""},
        {"busy", [](ScriptedPort& p) { p.QueueReply({0x3F}); }, ve::ProbeResult::kAnswered, ""},
        {"malformed", [](ScriptedPort& p) { p.QueueReply({0x12}); }, ve::ProbeResult::kAnswered,
         ""},
        {"silence", [](ScriptedPort& p) { p.QueueTimeout(); }, ve::ProbeResult::kSilent, timeout},
        {"line gone", [](ScriptedPort& p) { p.QueueFailure(vp::kErrIoDevice, "line gone"); },
         ve::ProbeResult::kFailed, "line gone"},
        {"write fails",
         [](ScriptedPort& p) { p.FailNextWrite(vp::kWsaNotConnected, "not connected"); },
         ve::ProbeResult::kFailed, "not connected"},
    };
    for (const auto& c : cases) {
        EngineRig rig;
        rig.StartScripted([&](LoggedScriptedPort& p) { c.script(p); });
        const Recorder::LineProbe probe = rig.ProbeLine();
        ASSERT_NE(rig.scripted, nullptr) << c.name;
        EXPECT_EQ(probe.result, c.result) << c.name;
        EXPECT_EQ(probe.errorText, c.errorText) << c.name;
        // One command, harmless, waiting the command time-out.
        EXPECT_EQ(rig.scripted->Writes(), std::vector<Bytes>{{kCmdRdError}}) << c.name;
        const auto reads = rig.scripted->Reads();
        if (!reads.empty()) {
            EXPECT_EQ(reads.size(), 1u) << c.name;
            EXPECT_EQ(reads[0].timeoutMs, 1000) << c.name;
        }
        // The window's record is not the probe's business.
        EXPECT_TRUE(rig.frontEnd.Snapshots().empty()) << c.name;
        EXPECT_TRUE(rig.boxes.Boxes().empty()) << c.name;
    }
}

TEST(Probe, WithoutAPortOrAfterAStopNothingIsSent) {
    {
        EngineRig rig;
        rig.StartScripted({}, 7);
        EXPECT_EQ(rig.ProbeLine().result, ve::ProbeResult::kFailed);
    }
    EngineRig rig;
    rig.StartScripted([](LoggedScriptedPort& p) { p.QueueReply({kCmdRdError, 0, 0, 0}); });
    ASSERT_TRUE(rig.frontEnd.WaitForOpens(1));
    rig.pgm->RequestStop();
    EXPECT_EQ(rig.ProbeLine().result, ve::ProbeResult::kFailed);
    ASSERT_NE(rig.scripted, nullptr);
    EXPECT_TRUE(rig.scripted->Writes().empty());
}

TEST(Open, TcpKindsShowConnectingAndSerialKindsDoNot) {
    for (int kind = kPortPrimary; kind <= kPortTcpM5; ++kind) {
        EngineRig rig;
        rig.StartScripted({}, kind);
        ASSERT_TRUE(rig.frontEnd.WaitForOpens(1)) << kind;
        EXPECT_TRUE(rig.frontEnd.Opens()[0].ok) << kind;
        EXPECT_EQ(rig.factoryKinds, std::vector<int>{kind});
        const bool tcp = kind == kPortTcp || kind == kPortTcpM5;
        EXPECT_EQ(rig.frontEnd.Connecting(),
                  tcp ? (std::vector<std::string>{"show:Connecting", "close"})
                      : std::vector<std::string>{})
            << kind;
        if (tcp) {
            const auto log = rig.log.Entries();
            EXPECT_LT(IndexOf(log, "show:Connecting"), IndexOf(log, "port1:open")) << kind;
            EXPECT_LT(IndexOf(log, "port1:open"), IndexOf(log, "close-connecting")) << kind;
        }
    }
}

TEST(Open, FailureShowsThePortsTextInAStopBox) {
    const std::string text = vp::FormatErrorText("Connect 127.0.0.1:1", vp::kWsaConnectionRefused);
    for (int kind : {kPortPrimary, kPortTcp}) {
        EngineRig rig;
        rig.StartScripted(
            [&](LoggedScriptedPort& p) { p.FailOpen(vp::kWsaConnectionRefused, text); }, kind);
        ASSERT_TRUE(rig.frontEnd.WaitForOpens(1)) << kind;
        const auto open = rig.frontEnd.Opens()[0];
        EXPECT_FALSE(open.ok) << kind;
        EXPECT_EQ(open.errorText, text) << kind;
        const auto boxes = rig.boxes.Boxes();
        ASSERT_EQ(boxes.size(), 1u) << kind;
        EXPECT_EQ(boxes[0].text, text) << kind;
        EXPECT_EQ(boxes[0].flags, vp::kMbIconStop | vp::kMbOk) << kind;
        const auto log = rig.log.Entries();
        EXPECT_LT(IndexOf(log, "port1:open"), IndexOf(log, "box")) << kind;
        EXPECT_LT(IndexOf(log, "box"), IndexOf(log, "open-result:failed")) << kind;
        if (kind == kPortTcp) {
            // The notice goes once the operator has answered the box.
            EXPECT_LT(IndexOf(log, "box"), IndexOf(log, "close-connecting"));
        }
        // The failed port stays current: nothing replaced or closed it.
        EXPECT_EQ(IndexOf(log, "port1:destroyed"), log.size()) << kind;
    }
}

TEST(Open, EachOpenClosesThePreviousPortFirstAndTakesACopy) {
    EngineRig rig;
    rig.StartScripted({}, kPortPrimary);
    ASSERT_TRUE(rig.frontEnd.WaitForOpens(1));

    PortConfig next;
    next.PortKind = kPortSecondary;
    next.Port = "second";
    next.IDCCB = 0x0102;
    next.RemoteHost = "127.0.0.1";
    ASSERT_TRUE(rig.pgm->PostOpen(next));
    // The window may change its record at once; the worker has its own.
    next.IDCCB = 0x0999;
    next.Port = "changed";
    ASSERT_TRUE(rig.frontEnd.WaitForOpens(2));

    auto log = rig.log.Entries();
    EXPECT_LT(IndexOf(log, "port1:close"), IndexOf(log, "port1:destroyed"));
    EXPECT_LT(IndexOf(log, "port1:destroyed"), IndexOf(log, "factory:1"));
    EXPECT_LT(IndexOf(log, "factory:1"), IndexOf(log, "port2:open"));
    ASSERT_EQ(rig.factoryConfigs.size(), 2u);
    EXPECT_EQ(rig.factoryConfigs[1].IDCCB, 0x0102);
    EXPECT_EQ(rig.factoryConfigs[1].Port, "second");
    EXPECT_NE(rig.factoryConfigPtrs[1], &next);

    // A kind outside 0-3 leaves no port at all; a poll then does nothing.
    PortConfig none = next;
    none.PortKind = 7;
    ASSERT_TRUE(rig.pgm->PostOpen(none));
    rig.Poll();
    log = rig.log.Entries();
    EXPECT_LT(IndexOf(log, "port2:close"), IndexOf(log, "port2:destroyed"));
    EXPECT_LT(IndexOf(log, "port2:destroyed"), log.size());
    EXPECT_EQ(IndexOf(log, "port3:open"), log.size());
    EXPECT_FALSE(rig.frontEnd.Polls().back());
}

TEST(Poll, OnlyAReadThatStartsWithTheAnnounceByteDetectsTheBoard) {
    const struct {
        const char* name;
        std::vector<Bytes> replies;  // on the line before the poll
        bool failFirst;              // the read fails although bytes wait
        bool detected;
        size_t reads;  // reads the poll makes (RdError's included)
    } cases[] = {
        {"announce", {{0xFA}}, false, true, 2},
        {"announce and more", {{0xFA, 0x01, 0x02}}, false, true, 2},
        {"announce not first", {{0x01, 0xFA}}, false, false, 1},
        {"other byte", {{0x00}}, false, false, 1},
        {"nothing waiting", {}, false, false, 0},
        {"read fails", {{0xFA}}, true, false, 1},
    };
    for (const auto& c : cases) {
        EngineRig rig;
        rig.StartScripted([&](LoggedScriptedPort& p) {
            if (c.failFirst) {
                p.QueueFailure(vp::kErrIoDevice, "line gone");
            }
            p.QueueReplies(c.replies);
        });
        rig.Poll();
        ASSERT_NE(rig.scripted, nullptr) << c.name;
        EXPECT_EQ(rig.frontEnd.Polls().back(), c.detected) << c.name;
        const auto reads = rig.scripted->Reads();
        ASSERT_EQ(reads.size(), c.reads) << c.name;
        if (!reads.empty()) {
            EXPECT_EQ(reads[0].maxLength, 256) << c.name;
            EXPECT_EQ(reads[0].timeoutMs, 0) << c.name;
        }
        const auto snaps = rig.frontEnd.Snapshots();
        if (c.detected) {
            EXPECT_EQ(rig.scripted->Writes(), std::vector<Bytes>{{kCmdRdError}}) << c.name;
            ASSERT_FALSE(snaps.empty()) << c.name;
            EXPECT_EQ(snaps.back().Detected, 1) << c.name;
            ExpectSlotsReset(snaps.back(), c.name);
        } else {
            EXPECT_TRUE(rig.scripted->Writes().empty()) << c.name;
            for (const auto& snap : snaps) {
                EXPECT_EQ(snap.Detected, 0) << c.name;
            }
        }
    }
}

TEST(Poll, WhileDetectedTheLineIsLeftAlone) {
    EngineRig rig;
    rig.StartScripted([](LoggedScriptedPort& p) {
        p.QueueReply({0xFA});
        p.QueueReply({0xF0, 0x00, 0x00, 0x00});  // RdError's answer
        p.QueueReply({0xFA});
    });
    rig.Poll();
    ASSERT_TRUE(rig.frontEnd.Polls().back());
    const size_t reads = rig.scripted->Reads().size();
    rig.Poll();
    EXPECT_TRUE(rig.frontEnd.Polls().back());
    EXPECT_EQ(rig.scripted->Reads().size(), reads);
    EXPECT_EQ(rig.scripted->PendingSteps(), 1u);
}

TEST(Poll, DetectionAfterARunEmptiesThePanes) {
    EngineRig rig;
    rig.StartScripted();
    const TestState failed = rig.Run(Only(ve::kComm));
    ASSERT_NE(failed.OutputText, "");
    ASSERT_EQ(failed.LampColor[ve::kComm], ve::kColorRed);
    rig.scripted->QueueReply({0xFA});
    rig.Poll();
    const TestState s = rig.frontEnd.Snapshots().back();
    EXPECT_EQ(s.Detected, 1);
    ExpectSlotsReset(s, "after the detection");
}

TEST(Stop, DuringTheCommWaitTheRunEndsAtTheNextPause) {
    EngineRig rig;
    const vs::Scenario sc;
    // Asked from inside a refresh, as a window closing mid-run would.
    rig.frontEnd.SetRefreshHook([&rig](const TestState& s) {
        if (s.Progress[ve::kComm] == 60) {
            rig.pgm->RequestStop();
        }
    });
    rig.StartOnBoard(sc);
    const TestState s = rig.Run(AllTests());

    ASSERT_EQ(rig.frontEnd.RunEnds().size(), 1u);
    EXPECT_EQ(rig.frontEnd.RunEnds()[0], ve::RunEnd::kStopped);
    EXPECT_TRUE(rig.pgm->StopRequested());
    // One line says so, after what the test had written.
    const std::string before = SbText(SbOf(sc));
    ASSERT_EQ(s.OutputText.compare(0, before.size(), before), 0) << s.OutputText;
    const std::string said = s.OutputText.substr(before.size());
    EXPECT_EQ(CountOf(said, "\r\n"), 1u) << said;
    EXPECT_GT(said.size(), 2u);
    EXPECT_EQ(said.substr(said.size() - 2), "\r\n");
    // No verdict for the unfinished test, nothing for the others.
    EXPECT_EQ(s.LampOn[ve::kComm], 0);
    EXPECT_LT(s.Progress[ve::kComm], 100);
    for (int t = ve::kPwr; t < ve::kTestCount; ++t) {
        EXPECT_EQ(s.LampOn[t], 0) << ve::kTestNames[t];
        EXPECT_EQ(s.Progress[t], 0) << ve::kTestNames[t];
    }
    EXPECT_EQ(s.RunDone, 1);
    // The pause after the tenth step never happened, nor the last Status.
    EXPECT_EQ(rig.clock.SleptMs(), 9 * 300);
    ASSERT_FALSE(rig.wire->Codes().empty());
    EXPECT_EQ(rig.wire->Codes().back(), 0xEE);

    // Later runs end at once, without a word to the board.
    const size_t writes = rig.wire->WriteCount();
    rig.Run(AllTests());
    ASSERT_EQ(rig.frontEnd.RunEnds().size(), 2u);
    EXPECT_EQ(rig.frontEnd.RunEnds()[1], ve::RunEnd::kStopped);
    EXPECT_EQ(rig.wire->WriteCount(), writes);

    // Nothing is left waiting: the worker ends when asked.
    EXPECT_TRUE(rig.Stop());
}

TEST(Stop, FromAnotherThreadDuringABusyBox) {
    EngineRig rig;
    // The box answers only once the stop has been asked for, from the test's
    // own thread, while the worker waits in it.
    std::atomic<bool> answered{false};
    vp::SetMessageBoxPresenter([&](const std::string&, uint32_t) {
        std::thread([&] { rig.pgm->RequestStop(); }).join();
        answered = true;
        return vp::kIdOk;
    });
    rig.StartScripted([](LoggedScriptedPort& p) {
        p.QueueTimeout();  // ends the drain
        for (int i = 0; i < 30; ++i) {
            p.QueueReply({0x3F});
        }
    });
    const TestState s = rig.Run(AllTests());
    vp::SetMessageBoxPresenter({});
    EXPECT_TRUE(answered.load());
    ASSERT_EQ(rig.frontEnd.RunEnds().size(), 1u);
    EXPECT_EQ(rig.frontEnd.RunEnds()[0], ve::RunEnd::kStopped);
    // The pause after the box is a stop point: no second attempt.
    EXPECT_EQ(rig.scripted->Writes().size(), 3u);
    EXPECT_EQ(rig.clock.SleptMs(), 0);
    EXPECT_EQ(s.LampOn[ve::kComm], 0);
    EXPECT_EQ(s.RunDone, 1);
    EXPECT_TRUE(rig.Stop());
}

TEST(Stop, CancelsAConnectUnderWay) {
    // A listener whose one-place queue is already taken: the next connect
    // hangs in the handshake until it gives up (20 s) or is cancelled.
    veltro::test::LoopbackSocket listener(0);
    ASSERT_TRUE(listener.ok());
    ASSERT_TRUE(listener.ConnectClient());

    EventLog log;
    BoxRecorder boxes(&log);
    Recorder frontEnd(&log);
    PortConfig config;
    config.PortKind = kPortTcp;
    config.RemoteHost = "127.0.0.1";
    config.RemotePort = listener.port();
    auto pgm = std::make_unique<CPgm>(frontEnd, config);
    pgm->AddObserver(frontEnd);
    pgm->Start();
    ASSERT_TRUE(frontEnd.WaitFor([&] { return !frontEnd.Connecting().empty(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (!frontEnd.Opens().empty()) {
        QuitAndJoin(*pgm);
        GTEST_SKIP() << "this system did not hold the connect back: "
                     << frontEnd.Opens()[0].errorText;
    }

    const int64_t asked = vp::SteadyMs();
    pgm->RequestStop();
    // Well under the connect's own 20 s.
    ASSERT_TRUE(frontEnd.WaitForOpens(1, 10000));
    EXPECT_LT(vp::SteadyMs() - asked, 10000);
    EXPECT_FALSE(frontEnd.Opens()[0].ok);
    // The notice does not stay up.
    EXPECT_EQ(frontEnd.Connecting(), (std::vector<std::string>{"show:Connecting", "close"}));
    QuitAndJoin(*pgm);
}

TEST(Stop, EndsAReadThatWouldWaitForWeeks) {
    // A board behind a live connection that never answers, and a time-out
    // of 24.8 days: the stop must end the read itself. Should it not, the
    // peer is destroyed first (it is declared after the worker), which
    // hangs up and ends the read.
    EventLog log;
    BoxRecorder boxes(&log);
    Recorder frontEnd(&log);
    std::unique_ptr<CPgm> pgm;
    // JtagInstr's frame: the 12-byte header, the command and two 4-byte fields.
    veltro::test::LoopbackPeer peer({veltro::test::LoopbackPeer::Read(12 + 7 + 8)});
    PortConfig config;
    config.PortKind = kPortTcp;
    config.RemoteHost = "127.0.0.1";
    config.RemotePort = peer.Port();
    config.TcpTimeout = 2147483647;
    pgm = std::make_unique<CPgm>(frontEnd, config);
    pgm->AddObserver(frontEnd);
    pgm->Start();
    ASSERT_TRUE(frontEnd.WaitForOpens(1));
    ASSERT_TRUE(frontEnd.Opens()[0].ok) << frontEnd.Opens()[0].errorText;

    ASSERT_TRUE(pgm->PostRun(Only(ve::kTtcrx)));
    ASSERT_TRUE(peer.WaitDone(10000)) << "the first command never came";
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(frontEnd.RunEnds().empty());

    const int64_t asked = vp::SteadyMs();
    pgm->RequestStop();
    ASSERT_TRUE(frontEnd.WaitForRunEnds(1, 10000)) << "the read went on after the stop";
    EXPECT_LT(vp::SteadyMs() - asked, 5000);
    EXPECT_EQ(frontEnd.RunEnds()[0], ve::RunEnd::kStopped);
    ASSERT_TRUE(frontEnd.WaitFor([&] {
        const auto s = frontEnd.Snapshots();
        return !s.empty() && s.back().RunDone == 1;
    }));
    const TestState s = frontEnd.Snapshots().back();
    // No error line for the command the stop cut short, and no verdict.
    EXPECT_EQ(s.OutputText,
              std::string(kTtcrxHeader) +
                  "Run stopped before its end: unfinished tests have no verdict.\r\n");
    EXPECT_EQ(s.LampOn[ve::kTtcrx], 0);
    EXPECT_EQ(s.Progress[ve::kTtcrx], 9);
    EXPECT_TRUE(frontEnd.TestsEnded().empty());
    EXPECT_TRUE(boxes.Boxes().empty());
    QuitAndJoin(*pgm);
}

TEST(Stop, AskedBeforeTheStartNothingIsOpenedOrRun) {
    EngineRig rig;
    rig.beforeStart = [&rig] { rig.pgm->RequestStop(); };
    rig.StartScripted({}, kPortTcp);
    ASSERT_TRUE(rig.frontEnd.WaitForOpens(1));
    EXPECT_FALSE(rig.frontEnd.Opens()[0].ok);
    PortConfig config;
    config.PortKind = kPortPrimary;
    ASSERT_TRUE(rig.pgm->PostOpen(config));
    rig.Run(AllTests());
    ASSERT_EQ(rig.frontEnd.RunEnds().size(), 1u);
    EXPECT_EQ(rig.frontEnd.RunEnds()[0], ve::RunEnd::kStopped);
    EXPECT_TRUE(rig.factoryKinds.empty());
    EXPECT_TRUE(rig.boxes.Boxes().empty());
    // A notice, if shown at all, is taken away again.
    const auto connecting = rig.frontEnd.Connecting();
    EXPECT_TRUE(connecting.empty() ||
                connecting == (std::vector<std::string>{"show:Connecting", "close"}));
    EXPECT_TRUE(rig.Stop());
}

namespace {

// Holds the worker inside a refresh until released, so that requests can be
// queued behind it. Every wait is bounded.
class WorkerGate {
  public:
    // Installed as the refresh hook: blocks the first refresh that shows
    // the board detected.
    void Hold(const TestState& s) {
        if (s.Detected != 1 || used_.exchange(true)) {
            return;
        }
        entered_ = true;
        const int64_t until = vp::SteadyMs() + kWaitMs;
        while (!released_ && vp::SteadyMs() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    bool WaitEntered() const {
        const int64_t until = vp::SteadyMs() + kWaitMs;
        while (!entered_ && vp::SteadyMs() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return entered_;
    }
    void Release() { released_ = true; }

  private:
    std::atomic<bool> used_{false};
    std::atomic<bool> entered_{false};
    std::atomic<bool> released_{false};
};

}  // namespace

TEST(Queue, RunsPostedBackToBackKeepTheirOwnSelection) {
    EngineRig rig;
    WorkerGate gate;
    rig.frontEnd.SetRefreshHook([&gate](const TestState& s) { gate.Hold(s); });
    rig.StartOnBoard(vs::Scenario(), BoardStart::kQuiet);
    // Opening empties the line, so the announce goes on after it.
    ASSERT_TRUE(rig.frontEnd.WaitForOpens(1));
    rig.wire->InjectAnnounce();
    ASSERT_TRUE(rig.pgm->PostPoll());
    ASSERT_TRUE(gate.WaitEntered());
    // Both runs wait in the queue while the poll is being shown.
    ASSERT_TRUE(rig.pgm->PostRun(Only(ve::kBus)));
    ASSERT_TRUE(rig.pgm->PostRun(Only(ve::kTtcrx)));
    gate.Release();
    ASSERT_TRUE(rig.frontEnd.WaitForRunEnds(2));

    EXPECT_EQ(rig.frontEnd.TestsStarted(), (std::vector<int>{ve::kBus, ve::kTtcrx}));
    const auto snaps = rig.frontEnd.Snapshots();
    ASSERT_FALSE(snaps.empty());
    EXPECT_TRUE(ve::Passed(snaps.back(), ve::kTtcrx));
    EXPECT_EQ(snaps.back().TestEnabled[ve::kBus], 0);
}

TEST(Queue, OpensPostedBackToBackOpenTheirOwnSettings) {
    EngineRig rig;
    WorkerGate gate;
    rig.frontEnd.SetRefreshHook([&gate](const TestState& s) { gate.Hold(s); });
    rig.StartScripted([](LoggedScriptedPort& p) { p.QueueReply({0xFA}); }, kPortPrimary);
    ASSERT_TRUE(rig.pgm->PostPoll());
    ASSERT_TRUE(gate.WaitEntered());

    PortConfig first;
    first.PortKind = kPortSecondary;
    first.Port = "first";
    first.RemoteHost = "127.0.0.1";
    PortConfig second = first;
    second.PortKind = kPortTcpM5;
    second.Port = "second";
    ASSERT_TRUE(rig.pgm->PostOpen(first));
    ASSERT_TRUE(rig.pgm->PostOpen(second));
    gate.Release();
    ASSERT_TRUE(rig.frontEnd.WaitForOpens(3));

    EXPECT_EQ(rig.factoryKinds, (std::vector<int>{kPortPrimary, kPortSecondary, kPortTcpM5}));
    ASSERT_EQ(rig.factoryConfigs.size(), 3u);
    EXPECT_EQ(rig.factoryConfigs[1].Port, "first");
    EXPECT_EQ(rig.factoryConfigs[2].Port, "second");
    // Only the gateway open shows the notice.
    EXPECT_EQ(rig.frontEnd.Connecting(), (std::vector<std::string>{"show:Connecting", "close"}));
}

TEST(Open, TheDefaultFactoryMakesOnePortClassPerTransport) {
    PortConfig config;
    CSerialPort driver;
    const struct {
        int kind;
        const char* made;  // "rs232", "tcp", "tcpm5" or "" for none
    } cases[] = {
        {kPortPrimary, "rs232"},
        {kPortSecondary, "rs232"},
        {kPortTcp, "tcp"},
        {kPortTcpM5, "tcpm5"},
        {4, ""},
        {-1, ""},
    };
    for (const auto& c : cases) {
        config.PortKind = c.kind;
        // Made, never opened: nothing touches a device or the network.
        const std::unique_ptr<CIOPort> port = CPgm::MakePort(c.kind, &config, &driver);
        std::string made;
        if (dynamic_cast<CIOPort_RS232*>(port.get()) != nullptr) {
            made = "rs232";
        } else if (dynamic_cast<CIOPort_TCPM5*>(port.get()) != nullptr) {
            made = "tcpm5";
        } else if (dynamic_cast<CIOPort_TCP*>(port.get()) != nullptr) {
            made = "tcp";
        }
        EXPECT_EQ(made, c.made) << c.kind;
    }
}

TEST(Open, ARefusedTcpConnectShowsThePortsOwnText) {
    // A loopback port that is bound but not listening refuses at once.
    veltro::test::LoopbackSocket holder;
    ASSERT_TRUE(holder.ok());

    EventLog log;
    BoxRecorder boxes(&log);
    Recorder frontEnd(&log);
    PortConfig config;
    config.PortKind = kPortTcp;
    config.RemoteHost = "127.0.0.1";
    config.RemotePort = holder.port();
    auto pgm = std::make_unique<CPgm>(frontEnd, config);
    pgm->AddObserver(frontEnd);
    pgm->Start();
    ASSERT_TRUE(frontEnd.WaitForOpens(1));
    const auto open = frontEnd.Opens()[0];
    EXPECT_FALSE(open.ok);
    EXPECT_NE(open.errorText.find("->10061"), std::string::npos) << open.errorText;
    const auto shown = boxes.Boxes();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, open.errorText);
    EXPECT_EQ(shown[0].flags, vp::kMbIconStop | vp::kMbOk);
    EXPECT_EQ(frontEnd.Connecting(), (std::vector<std::string>{"show:Connecting", "close"}));

    // Commands through the port that did not open fail with an error line.
    ASSERT_TRUE(pgm->PostRun(Only(ve::kTtcrx)));
    ASSERT_TRUE(frontEnd.WaitForRunEnds(1));
    ASSERT_TRUE(frontEnd.WaitFor([&] {
        const auto s = frontEnd.Snapshots();
        return !s.empty() && s.back().RunDone == 1;
    }));
    const TestState s = frontEnd.Snapshots().back();
    EXPECT_EQ(s.LampColor[ve::kTtcrx], ve::kColorRed);
    EXPECT_EQ(s.CcbId, -1);
    QuitAndJoin(*pgm);
}
