// veltro-run against zar-sim, both as real programs: loopback TCP, the
// gateway and a pseudo-terminal. A run of ADC/DAC, Bus and TTCrx takes well
// under a second against the simulated board; a run with Comm or Pwr takes
// their pauses (15 s each), so only a few tests carry them.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/process.h"
#include "support/loopback_peer.h"

namespace veltro::cli::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using veltro::test::LoopbackPeer;
using veltro::test::LoopbackSocket;
using veltro::test::UnusedLoopbackPort;

const std::string kScenarios = VELTRO_SCENARIO_DIR;
constexpr int kBoardAddress = 0x0102;

std::string Profile(const std::string& kind, const std::string& device = "/nonexistent/tty") {
    // Parity d on purpose: runs that choose --kind primary must drop it.
    return "[Config]\r\nCCB_Port=" + kind + "\r\nRemoteHost=127.0.0.1\r\nRemotePort=1\r\n" +
           "Port=" + device + "\r\nParity=d\r\nIDCCB=" + std::to_string(kBoardAddress) + "\r\n";
}

std::string WithoutCr(std::string text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
            out += text[i];
        }
    }
    return out;
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

std::string ExpectedSummary(const std::vector<int>& verdicts) {
    std::string text = "Result Summary:\r\n";
    for (size_t i = 0; i < verdicts.size(); ++i) {
        text += "Test" + std::to_string(i) + "=" + std::to_string(verdicts[i]) + "\r\n";
    }
    return text + "\r\n\r\n\r\n";
}

// ---------------------------------------------------------------------------
// Healthy runs over every transport.

struct HealthyCase {
    const char* name;
    const char* simTransport;  // zar-sim's arguments
    int simAddress;            // -1: a point-to-point line
    const char* profileKind;
    std::vector<std::string> options;  // besides the port, which follows the sim
    std::vector<int> verdicts;         // the report's five summary lines
};

void PrintTo(const HealthyCase& c, std::ostream* os) {
    *os << c.name;
}

class HealthyRun : public ::testing::TestWithParam<HealthyCase> {};

TEST_P(HealthyRun, PassesEverySelectedTestAndWritesTheReport) {
    const HealthyCase& c = GetParam();
    TempDir dir;
    Sim sim(c.simTransport, dir.path(), "", c.simAddress);
    ASSERT_FALSE(sim.endpoint().empty()) << sim.child().Err();
    const bool serial = std::string(c.simTransport) == "--pty";
    const std::string profile = dir / "profile.ini";
    const std::string profileText = Profile(c.profileKind, serial ? sim.endpoint() : "");
    WriteFile(profile, profileText);
    ::mkdir((dir / "reports").c_str(), 0755);

    std::vector<std::string> args = {"--profile",     profile,  "--report",
                                     dir / "reports", "--json", dir / "run.json"};
    if (!serial) {
        args.push_back("--port");
        args.push_back(sim.endpoint());
    }
    args.insert(args.end(), c.options.begin(), c.options.end());
    const Finished run = RunToEnd(dir, args);

    ASSERT_TRUE(run.code.has_value()) << "veltro-run hung\n" << run.err;
    EXPECT_EQ(*run.code, 0) << run.err;
    for (int i = 0; i < 5; ++i) {
        static const char* kRows[] = {"Comm     PASS\n", "Pwr      PASS\n", "ADC/DAC  PASS\n",
                                      "Bus      PASS\n", "TTCrx    PASS\n"};
        EXPECT_EQ(run.err.find(kRows[i]) != std::string::npos, c.verdicts[i] == 1)
            << kRows[i] << run.err;
    }
    EXPECT_EQ(ListDir(dir / "reports"), std::vector<std::string>{"CCB_1234.txt"});

    const json summary = json::parse(ReadFile(dir / "run.json"));
    const std::string output = summary["output"];
    // The report: the summary lines, then the transcript byte for byte.
    EXPECT_EQ(ReadFile(dir / "reports/CCB_1234.txt"), ExpectedSummary(c.verdicts) + output);
    // stdout: the same transcript as it grew, then the Info heading.
    EXPECT_EQ(run.out.substr(0, WithoutCr(output).size()), WithoutCr(output));
    EXPECT_NE(run.out.find("Info"), std::string::npos);

    // The wire as the tests read it.
    EXPECT_NE(output.find("------TEST DAC/ADC------\r\nTESTDAC=037F\r\nADC[0]=260 noise=0 \r\n"),
              std::string::npos);
    EXPECT_NE(output.find("ADC[31]=512 noise=0 \r\n-------BUS------\r\n"), std::string::npos);
    EXPECT_EQ(Count(output, "ID=8F404515\r\n"), 10u);
    EXPECT_NE(output.find("00 00 00 00 D2 04 00 00 00 00 \r\n"), std::string::npos);
    if (c.verdicts[0] == 1) {
        EXPECT_EQ(output.rfind("RSR=0x00\r\nSB_ID=1234\r\n", 0), 0u) << output.substr(0, 200);
        EXPECT_NE(output.find("-----------------\r\n"), std::string::npos);
        EXPECT_NE(output.find("----POWER-------\r\n"), std::string::npos);
    }
    EXPECT_EQ(summary["info"], "");
    EXPECT_EQ(summary["ccb_id"], 1234);
    EXPECT_EQ(summary["exit_code"], 0);
    EXPECT_EQ(summary["interrupted"], false);
    for (int i = 0; i < 5; ++i) {
        const json& t = summary["tests"][i];
        EXPECT_EQ(t["selected"], c.verdicts[i] == 1);
        EXPECT_EQ(t["passed"], c.verdicts[i] == 1 ? json(true) : json(nullptr));
    }

    // Never written without --save-settings.
    EXPECT_EQ(ReadFile(profile), profileText);
    // Every frame the sim saw was well formed: an address frame on a line
    // that expects none, or a missing one, shows up here.
    sim.Stop();
    const std::string simLog = sim.Err();
    EXPECT_NE(simLog.find(" 0 bad frames, 0 malformed commands"), std::string::npos) << simLog;
}

INSTANTIATE_TEST_SUITE_P(
    Transports, HealthyRun,
    ::testing::Values(
        HealthyCase{"TcpAllFive", "--tcp 127.0.0.1:0", -1, "TCP_IP", {}, {1, 1, 1, 1, 1}},
        HealthyCase{"Gateway",
                    "--gateway 127.0.0.1:0",
                    -1,
                    "TCP_IP",
                    {"--kind", "gateway", "--tests", "adc,bus,ttcrx"},
                    {0, 0, 1, 1, 1}},
        // The profile holds parity d and the board's address; the sim
        // answers only frames that follow that address.
        HealthyCase{"AddressedSerial",
                    "--pty",
                    kBoardAddress,
                    "SECONDARY",
                    {"--tests", "ttcrx,bus,adc"},
                    {0, 0, 1, 1, 1}},
        // --kind primary drops the profile's parity d: no address frames.
        HealthyCase{"PrimarySerial",
                    "--pty",
                    -1,
                    "SECONDARY",
                    {"--kind", "primary", "--tests", "adc,bus,ttcrx"},
                    {0, 0, 1, 1, 1}}),
    [](const ::testing::TestParamInfo<HealthyCase>& info) { return info.param.name; });

TEST(Addressing, ParityDPutsAddressFramesOnTheLine) {
    // The other side of PrimarySerial: the same point-to-point board, but
    // parity d asked for explicitly. The board takes each address frame for
    // a bad frame (whether the run then passes depends on how the frames
    // arrive), so its count shows that the parity reached the wire, and that
    // PrimarySerial's "0 bad frames" would catch an address frame.
    TempDir dir;
    Sim sim("--pty", dir.path());
    ASSERT_FALSE(sim.endpoint().empty()) << sim.child().Err();
    WriteFile(dir / "profile.ini", Profile("SECONDARY", sim.endpoint()));
    const Finished run = RunToEnd(dir, {"--profile", dir / "profile.ini", "--kind", "primary",
                                        "--parity", "d", "--tests", "ttcrx"});
    ASSERT_TRUE(run.code.has_value()) << run.err;
    sim.Stop();
    const std::string simLog = sim.Err();
    ASSERT_NE(simLog.find("zar-sim: stopped;"), std::string::npos) << simLog;
    EXPECT_EQ(simLog.find(" 0 bad frames"), std::string::npos) << simLog;
}

// ---------------------------------------------------------------------------
// The shipped fault scenarios: what the operator reads.

struct FaultCase {
    const char* scenario;
    const char* tests;
    std::vector<int> failed;  // slots expected to fail
    std::vector<int> passed;
    const char* info;        // the whole Info text
    const char* outputLine;  // a transcript line that shows the fault
};

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.scenario;
}

class FaultScenario : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultScenario, FailsWithTheExpectedDiagnosis) {
    const FaultCase& c = GetParam();
    TempDir dir;
    Sim sim("--tcp 127.0.0.1:0", dir.path(), kScenarios + "/" + c.scenario);
    ASSERT_FALSE(sim.endpoint().empty()) << sim.child().Err();
    WriteFile(dir / "profile.ini", Profile("TCP_IP"));
    const Finished run = RunToEnd(dir, {"--profile", dir / "profile.ini", "--port", sim.endpoint(),
                                        "--tests", c.tests, "--json", dir / "run.json"});

    ASSERT_TRUE(run.code.has_value()) << "veltro-run hung\n" << run.err;
    const int expectedCode = c.failed.empty() ? 0 : 1;
    EXPECT_EQ(*run.code, expectedCode) << run.err;
    static const char* kNames[] = {"Comm    ", "Pwr     ", "ADC/DAC ", "Bus     ", "TTCrx   "};
    for (int slot : c.failed) {
        EXPECT_NE(run.err.find(std::string(kNames[slot]) + " FAIL\n"), std::string::npos)
            << run.err;
    }
    for (int slot : c.passed) {
        EXPECT_NE(run.err.find(std::string(kNames[slot]) + " PASS\n"), std::string::npos)
            << run.err;
    }
    const json summary = json::parse(ReadFile(dir / "run.json"));
    EXPECT_EQ(summary["info"], c.info);
    EXPECT_EQ(summary["exit_code"], expectedCode);
    const std::string output = summary["output"];
    EXPECT_NE(output.find(c.outputLine), std::string::npos) << output;
    // stdout ends with the Info texts under their heading, line ends as LF.
    const std::string tail = "======== Info ========\n" + WithoutCr(c.info);
    EXPECT_NE(run.out.find(tail), std::string::npos) << run.out;
}

INSTANTIATE_TEST_SUITE_P(
    Shipped, FaultScenario,
    ::testing::Values(
        FaultCase{"noisy_adc_channel.json",
                  "adc,bus,ttcrx",
                  {2},
                  {3, 4},
                  "Problem on net IN(3).\r\nCCB sheet 5,6: all components.\r\n",
                  "\r\nADC[3]=556 noise=6 NOISE\r\n"},
        FaultCase{"broken_dac_bit.json",
                  "adc,bus,ttcrx",
                  {2},
                  {3, 4},
                  "Problem on DAC.\r\nCCB sheet3:\r\nDAC3 (IC9 pin 4) , net IN(14), IC10\r\n",
                  "\r\nTESTDAC=037B\r\n"},
        FaultCase{"front_end_board_missing.json",
                  "adc,bus,ttcrx",
                  {3},
                  {2, 4},
                  "ZAR sheet2: J3, IC7.\r\n",
                  "SlPresMsk[1]=0x0000\r\n"},
        FaultCase{"wrong_ttcrx_id.json",
                  "adc,bus,ttcrx",
                  {4},
                  {2, 3},
                  "Problem on TTCrx, or on JTAG nets\r\n",
                  "\r\nID=8F404514\r\n"},
        // These two need Comm, and so its 15 s wait.
        FaultCase{"supply_out_of_range.json",
                  "comm,pwr",
                  {1},
                  {0},
                  "Vcc out of tolerace or problem on analog input:\nNet IN(23)\r\n",
                  "----POWER-------\r\n"},
        FaultCase{"busy_board.json", "comm", {}, {0}, "", "-----------------\r\n"}),
    [](const ::testing::TestParamInfo<FaultCase>& info) {
        std::string name = info.param.scenario;
        name = name.substr(0, name.find('.'));
        std::string out;
        bool up = true;
        for (char ch : name) {
            if (ch == '_') {
                up = true;
            } else {
                out += up ? static_cast<char>(std::toupper(static_cast<unsigned char>(ch))) : ch;
                up = false;
            }
        }
        return out;
    });

TEST(BusyBoard, EachBusyAttemptBecomesAMessageLine) {
    // Status answers busy six times: two attempts of three, two boxes, then
    // the board is found.
    TempDir dir;
    Sim sim("--tcp 127.0.0.1:0", dir.path(), kScenarios + "/busy_board.json");
    ASSERT_FALSE(sim.endpoint().empty());
    WriteFile(dir / "profile.ini", Profile("TCP_IP"));
    const Finished run = RunToEnd(
        dir, {"--profile", dir / "profile.ini", "--port", sim.endpoint(), "--tests", "comm"});
    ASSERT_TRUE(run.code.has_value()) << run.err;
    EXPECT_EQ(*run.code, 0) << run.err;
    EXPECT_EQ(
        Count(run.err, "veltro-run: message: ZAR Busy / Please wait 2 minute and after press OK\n"),
        2u)
        << run.err;
}

// ---------------------------------------------------------------------------
// Ports that cannot be opened, and boards that never show.

struct OpenFailureCase {
    const char* name;
    std::vector<std::string> options;  // "PORT" is replaced by a closed loopback port
    const char* message;               // on stderr
};

void PrintTo(const OpenFailureCase& c, std::ostream* os) {
    *os << c.name;
}

class OpenFailure : public ::testing::TestWithParam<OpenFailureCase> {};

TEST_P(OpenFailure, ExitsTwoWithThePortsErrorText) {
    const OpenFailureCase& c = GetParam();
    TempDir dir;
    WriteFile(dir / "profile.ini", Profile("TCP_IP"));
    std::vector<std::string> args = {"--profile",      dir / "profile.ini", "--json",
                                     dir / "run.json", "--report",          dir / "report.txt"};
    for (const std::string& o : c.options) {
        args.push_back(o == "PORT" ? std::to_string(UnusedLoopbackPort()) : o);
    }
    const Finished run = RunToEnd(dir, args, 120s);
    ASSERT_TRUE(run.code.has_value()) << run.err;
    EXPECT_EQ(*run.code, 2) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(Exists(dir / "report.txt"));
    // A port was tried, so the summary says what happened.
    const json summary = json::parse(ReadFile(dir / "run.json"));
    EXPECT_EQ(summary["exit_code"], 2);
    EXPECT_FALSE(summary["error"].is_null());
    EXPECT_NE(run.err.find(summary["error"].get<std::string>()), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Ports, OpenFailure,
    ::testing::Values(
        OpenFailureCase{"TcpRefused", {"--port", "PORT"}, "veltro-run: cannot open tcp 127.0.0.1:"},
        OpenFailureCase{"GatewayRefused",
                        {"--kind", "gateway", "--port", "PORT"},
                        "veltro-run: cannot open gateway 127.0.0.1:"},
        OpenFailureCase{"SerialMissing",
                        {"--kind", "primary", "--device", "/nonexistent/ttyUSB9"},
                        "veltro-run: cannot open primary /nonexistent/ttyUSB9: "}),
    [](const ::testing::TestParamInfo<OpenFailureCase>& info) { return info.param.name; });

TEST(OpenFailure, RefusedConnectionCarriesTheSystemsNumber) {
    TempDir dir;
    WriteFile(dir / "profile.ini", Profile("TCP_IP"));
    const Finished run = RunToEnd(
        dir, {"--profile", dir / "profile.ini", "--port", std::to_string(UnusedLoopbackPort())},
        120s);
    ASSERT_TRUE(run.code.has_value());
    EXPECT_EQ(*run.code, 2);
    // The port's own text: "... ->10061 / ..." (connection refused).
    EXPECT_NE(run.err.find("->10061"), std::string::npos) << run.err;
}

TEST(WaitForBoard, ExitsTwoWhenNoAnnounceComesInTime) {
    // A peer that accepts and never says a word.
    LoopbackSocket listener(4);
    ASSERT_TRUE(listener.ok());
    TempDir dir;
    WriteFile(dir / "profile.ini", Profile("TCP_IP"));
    const Finished run =
        RunToEnd(dir,
                 {"--profile", dir / "profile.ini", "--port", std::to_string(listener.port()),
                  "--wait", "0.5", "--json", dir / "run.json", "--timeout", "200"},
                 120s);
    ASSERT_TRUE(run.code.has_value());
    EXPECT_EQ(*run.code, 2) << run.err;
    EXPECT_NE(run.err.find("did not announce itself within 0.5 s"), std::string::npos) << run.err;
    const json summary = json::parse(ReadFile(dir / "run.json"));
    EXPECT_EQ(summary["exit_code"], 2);
    EXPECT_EQ(summary["tests"][0]["passed"], nullptr);
}

struct NoBoardCase {
    const char* name;
    const char* kind;
};

void PrintTo(const NoBoardCase& c, std::ostream* os) {
    *os << c.name;
}

class NoBoard : public ::testing::TestWithParam<NoBoardCase> {};

// A peer that accepts and stays silent: a powered-off board behind a live
// gateway. One probe after the look, not minutes of failing tests.
TEST_P(NoBoard, ASilentLineExitsTwoAndIsKeptAsNoBoard) {
    const NoBoardCase& c = GetParam();
    LoopbackSocket listener(4);
    ASSERT_TRUE(listener.ok());
    TempDir dir;
    WriteFile(dir / "profile.ini", Profile("TCP_IP"));
    ::mkdir((dir / "reports").c_str(), 0755);
    const std::string port = std::to_string(listener.port());
    const auto started = std::chrono::steady_clock::now();
    const Finished run =
        RunToEnd(dir,
                 {"--profile", dir / "profile.ini", "--kind", c.kind, "--port", port, "--timeout",
                  "200", "--json", dir / "run.json", "--report", dir / "reports"},
                 120s);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(run.code.has_value());
    EXPECT_EQ(*run.code, 2) << run.err;
    // The look (1 s) and one command's time-out (1.2 s), with room for a
    // loaded machine; the tests would have taken minutes.
    EXPECT_LT(took, 30s);
    const std::string said = "no board answered at 127.0.0.1:" + port + " within 1.2 s";
    EXPECT_EQ(run.err, "veltro-run: " + said +
                           " (is it switched on and connected, and are the port settings right?)\n")
        << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(ListDir(dir / "reports").empty());
    const json summary = json::parse(ReadFile(dir / "run.json"));
    EXPECT_EQ(summary["exit_code"], 2);
    EXPECT_EQ(summary["error"], said);
    EXPECT_EQ(summary["interrupted"], false);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(summary["tests"][i]["passed"], nullptr) << i;
    }

    // Kept in the history as no board, never as a failed one.
    const Finished history = RunToEnd(dir, {"--profile", dir / "profile.ini", "history"}, 60s);
    ASSERT_TRUE(history.code.has_value());
    EXPECT_EQ(*history.code, 0) << history.err;
    const std::string id = summary["run_id"];
    EXPECT_NE(history.out.find(id.substr(0, 8)), std::string::npos) << history.out;
    EXPECT_NE(history.out.find("NO BOARD"), std::string::npos) << history.out;
    const Finished failed =
        RunToEnd(dir, {"--profile", dir / "profile.ini", "history", "--failed"}, 60s);
    EXPECT_EQ(failed.out, "No runs match.\n");
    const Finished yield = RunToEnd(dir, {"--profile", dir / "profile.ini", "yield"}, 60s);
    EXPECT_NE(yield.out.find("no board had a complete run"), std::string::npos) << yield.out;
    EXPECT_NE(yield.out.find("  no board answered                 1\n"), std::string::npos)
        << yield.out;
    EXPECT_NE(yield.out.find("  complete, no board identifier     0\n"), std::string::npos)
        << yield.out;
}

INSTANTIATE_TEST_SUITE_P(
    Ports, NoBoard, ::testing::Values(NoBoardCase{"Tcp", "tcp"}, NoBoardCase{"Gateway", "gateway"}),
    [](const ::testing::TestParamInfo<NoBoardCase>& info) { return info.param.name; });

TEST(NoBoard, ABoardThatAnswersButNeverAnnouncedRunsAsBefore) {
    // A board already running says nothing on connect. It answers the
    // probe's RdError, then goes away: the run goes on and fails on its own.
    LoopbackPeer peer({LoopbackPeer::Read(13),
                       LoopbackPeer::Send({0x55, 0x55, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x10, 0x00,
                                           0x00, 0x07, 0xD0, 0xF0, 0x00, 0x00, 0x00}),
                       LoopbackPeer::Close()});
    TempDir dir;
    WriteFile(dir / "profile.ini", Profile("TCP_IP"));
    const Finished run =
        RunToEnd(dir,
                 {"--profile", dir / "profile.ini", "--port", std::to_string(peer.Port()),
                  "--timeout", "200", "--tests", "ttcrx", "--json", dir / "run.json"},
                 120s);
    ASSERT_TRUE(run.code.has_value());
    EXPECT_EQ(*run.code, 1) << run.err;
    ASSERT_TRUE(peer.WaitDone());
    EXPECT_EQ(peer.Problem(), "");
    // The probe: one RdError in a TCP frame.
    EXPECT_EQ(peer.Received(), (std::vector<uint8_t>{0x55, 0x55, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x0D,
                                                     0x00, 0x00, 0x07, 0xD0, 0xF0}));
    EXPECT_EQ(run.err.find("no board answered"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("TTCrx    FAIL\n"), std::string::npos) << run.err;
    const json summary = json::parse(ReadFile(dir / "run.json"));
    EXPECT_EQ(summary["tests"][4]["passed"], false);
    EXPECT_TRUE(summary["error"].is_null());
}

// ---------------------------------------------------------------------------
// Settings and outputs.

TEST(Settings, SaveSettingsWritesTheRunsSettingsWithOverrides) {
    TempDir dir;
    const std::string profile = dir / "profile.ini";
    WriteFile(profile, "; bench 3\n[Other]\nKeep=1\n[Config]\nCCB_Port=SECONDARY\nParity=d\n");
    const Finished run =
        RunToEnd(dir,
                 {"--profile", profile, "--kind", "tcp", "--host", "127.0.0.1", "--port",
                  std::to_string(UnusedLoopbackPort()), "--timeout", "750", "--save-settings"},
                 120s);
    ASSERT_TRUE(run.code.has_value());
    EXPECT_EQ(*run.code, 2);  // nothing listens; the settings are saved first
    const std::string saved = ReadFile(profile);
    for (const char* line : {"; bench 3\n", "[Other]\nKeep=1\n", "CCB_Port=TCP_IP\n",
                             "RemoteHost=127.0.0.1\n", "TCP/IP_Timeout=750\n", "Parity=d\n"}) {
        EXPECT_NE(saved.find(line), std::string::npos) << line << "\n" << saved;
    }
}

TEST(Settings, MissingNamedProfileIsRefusedBeforeAnyPortIsTouched) {
    TempDir dir;
    const Finished run = RunToEnd(dir, {"--profile", dir / "typo.ini", "--tests", "adc"}, 60s);
    ASSERT_TRUE(run.code.has_value());
    EXPECT_EQ(*run.code, 2);
    EXPECT_NE(run.err.find("typo.ini does not exist"), std::string::npos) << run.err;
    EXPECT_FALSE(Exists(dir / "typo.ini"));
}

TEST(Outputs, AFolderGoneDuringTheRunGivesExitThreeAndSaysWhy) {
    // The paths are checked before the port opens; a folder that goes away
    // while the tests run is only found when the report is written. The
    // second RdADC's reply comes 3 s late, time enough to take the folder.
    TempDir dir;
    WriteFile(dir / "slow.json",
              R"({"faults": [{"kind": "delay", "ms": 3000, "command": "RdADC", "skip": 1,
                              "count": 1}]})");
    Sim sim("--tcp 127.0.0.1:0", dir.path(), dir / "slow.json");
    ASSERT_FALSE(sim.endpoint().empty());
    WriteFile(dir / "profile.ini", Profile("TCP_IP"));
    ASSERT_EQ(::mkdir((dir / "out").c_str(), 0755), 0);
    Child run(Args({"--profile", dir / "profile.ini", "--port", sim.endpoint(), "--tests",
                    "adc,ttcrx", "--timeout", "10000", "--report", dir / "out/report.txt", "--json",
                    dir / "run.json"}),
              dir / "veltro-run.out", dir / "veltro-run.err", Env(dir));
    ASSERT_TRUE(run.WaitForOut("TESTDAC=037F", 60s)) << run.Err();
    ASSERT_EQ(::rmdir((dir / "out").c_str()), 0);
    const std::optional<int> code = run.Wait(kRunLimit);
    ASSERT_TRUE(code.has_value()) << run.Err();
    EXPECT_EQ(*code, 3) << run.Err();
    EXPECT_NE(run.Err().find("report not written: Cannot write " + (dir / "out/report.txt")),
              std::string::npos)
        << run.Err();
    EXPECT_NE(run.Err().find("veltro-run: PASS: every selected test passed; but the report was "
                             "not written (see above)\n"),
              std::string::npos)
        << run.Err();
    const json summary = json::parse(ReadFile(dir / "run.json"));
    EXPECT_EQ(summary["exit_code"], 3);
    EXPECT_EQ(summary["tests"][4]["passed"], true);
}

TEST(Outputs, AMistypedFolderIsFoundBeforeThePortOpens) {
    LoopbackSocket listener(4);  // never reached
    TempDir dir;
    WriteFile(dir / "profile.ini", Profile("TCP_IP"));
    const auto started = std::chrono::steady_clock::now();
    const Finished run =
        RunToEnd(dir,
                 {"--profile", dir / "profile.ini", "--port", std::to_string(listener.port()),
                  "--csv", dir / "typo/readings.csv", "--quiet"},
                 60s);
    ASSERT_TRUE(run.code.has_value());
    EXPECT_EQ(*run.code, 2) << run.err;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    EXPECT_EQ(run.err, "veltro-run: --csv: Cannot write " + (dir / "typo/readings.csv") +
                           ": the folder " + (dir / "typo/") +
                           " does not exist; nothing was run\n");
    EXPECT_FALSE(Exists(dir / "typo"));
    // No run happened, so none is kept.
    EXPECT_FALSE(Exists(dir / "history.db"));
}

// ---------------------------------------------------------------------------
// Bytes from the network that would drive the terminal.

TEST(TerminalEscapes, AGatewaysTextIsShownEscapedAndKeptWholeInTheRecord) {
    // A status text that would clear the screen and set the window's title,
    // and an operator name with the same in it.
    const std::string hostile = "\x1b[2J\x1b]0;owned\x07";
    const std::string shown = "\\x1b[2J\\x1b]0;owned\\x07";
    TempDir dir;
    WriteFile(dir / "refuse.json",
              R"({"faults": [{"kind": "gateway_refuse", "error": 5,
                              "text": "\u001b[2J\u001b]0;owned\u0007", "command": "RdADC",
                              "nth": 1}]})");
    Sim sim("--gateway 127.0.0.1:0", dir.path(), dir / "refuse.json");
    ASSERT_FALSE(sim.endpoint().empty()) << sim.child().Err();
    WriteFile(dir / "profile.ini", Profile("TCP_IP"));
    const Finished run =
        RunToEnd(dir, {"--profile", dir / "profile.ini", "--kind", "gateway", "--port",
                       sim.endpoint(), "--tests", "adc", "--json", dir / "run.json", "--report",
                       dir / "report.txt", "--operator", "\x1b[2Jmallory"});
    ASSERT_TRUE(run.code.has_value()) << run.err;
    EXPECT_EQ(*run.code, 1) << run.err;
    // On the terminal: not one escape byte, the text escaped in its place.
    EXPECT_EQ(run.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(run.err.find('\x1b'), std::string::npos);
    EXPECT_NE(run.out.find(shown), std::string::npos) << run.out;
    // The record and the report keep the bytes as they came.
    const json summary = json::parse(ReadFile(dir / "run.json"));
    EXPECT_NE(summary["output"].get<std::string>().find(hostile), std::string::npos);
    EXPECT_NE(ReadFile(dir / "report.txt").find(hostile), std::string::npos);

    const std::string id = summary["run_id"];
    const Finished show = RunToEnd(dir, {"--profile", dir / "profile.ini", "show", id}, 60s);
    ASSERT_TRUE(show.code.has_value());
    EXPECT_EQ(*show.code, 0) << show.err;
    EXPECT_EQ(show.out.find('\x1b'), std::string::npos);
    EXPECT_NE(show.out.find(shown), std::string::npos) << show.out;
    EXPECT_NE(show.out.find("Operator  \\x1b[2Jmallory\n"), std::string::npos) << show.out;
    const Finished history = RunToEnd(dir, {"--profile", dir / "profile.ini", "history"}, 60s);
    ASSERT_TRUE(history.code.has_value());
    EXPECT_EQ(history.out.find('\x1b'), std::string::npos);
    EXPECT_NE(history.out.find("\\x1b[2Jmallory\n"), std::string::npos) << history.out;
}

// ---------------------------------------------------------------------------
// Ctrl-C.

struct StopCase {
    const char* name;
    int signal;
    const char* said;  // veltro-run's last line
};

void PrintTo(const StopCase& c, std::ostream* os) {
    *os << c.name;
}

class Interrupt : public ::testing::TestWithParam<StopCase> {};

// Ctrl-C, a supervisor's SIGTERM and a closed terminal's SIGHUP all stop the
// run and keep it as stopped.
TEST_P(Interrupt, EndsTheRunWithoutAReportAndKeepsItAsStopped) {
    const StopCase& c = GetParam();
    TempDir dir;
    Sim sim("--tcp 127.0.0.1:0", dir.path());
    ASSERT_FALSE(sim.endpoint().empty());
    WriteFile(dir / "profile.ini", Profile("TCP_IP"));
    ::mkdir((dir / "reports").c_str(), 0755);
    Child run(Args({"--profile", dir / "profile.ini", "--port", sim.endpoint(), "--report",
                    dir / "reports", "--json", dir / "run.json"}),
              dir / "veltro-run.out", dir / "veltro-run.err", Env(dir));
    // The start-up status is printed when Comm has found the board; its 15 s
    // wait follows.
    ASSERT_TRUE(run.WaitForOut("SB_ID=1234", 60s)) << run.Err();
    run.Signal(c.signal);
    const std::optional<int> code = run.Wait(60s);
    ASSERT_TRUE(code.has_value()) << run.Err();
    EXPECT_EQ(*code, 130) << run.Err();
    EXPECT_TRUE(ListDir(dir / "reports").empty());
    const std::string err = run.Err();
    EXPECT_GE(err.size(), std::string(c.said).size());
    EXPECT_EQ(err.substr(err.rfind('\n', err.size() - 2) + 1), std::string(c.said) + "\n") << err;
    const json summary = json::parse(ReadFile(dir / "run.json"));
    EXPECT_EQ(summary["interrupted"], true);
    EXPECT_EQ(summary["exit_code"], 130);
    EXPECT_EQ(summary["tests"][0]["passed"], nullptr);
    EXPECT_EQ(summary["tests"][0]["selected"], true);
    EXPECT_NE(summary["output"].get<std::string>().find("Run stopped"), std::string::npos);
    // The connection was closed by the worker: the sim saw the client go.
    EXPECT_TRUE(sim.child().WaitForErr(" gone", 20s)) << sim.child().Err();

    // The history beside the profile keeps it as a run that ended early:
    // Comm started and has no verdict, Pwr never started.
    const Finished shown =
        RunToEnd(dir, {"--profile", dir / "profile.ini", "show", summary["run_id"]}, 60s);
    ASSERT_TRUE(shown.code.has_value());
    EXPECT_EQ(*shown.code, 0) << shown.err;
    for (const char* line : {"Result    STOPPED (ended early)\n", "\n  Comm     ?     ",
                             "\n  Pwr      ?     not started\n", "\nExit code 130\n"}) {
        EXPECT_NE(shown.out.find(line), std::string::npos) << line << "\n" << shown.out;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Signals, Interrupt,
    ::testing::Values(StopCase{"CtrlC", SIGINT,
                               "veltro-run: stopped by Ctrl-C before the end: no report written; "
                               "the history keeps the run as stopped"},
                      StopCase{"Term", SIGTERM,
                               "veltro-run: stopped by SIGTERM before the end: no report "
                               "written; the history keeps the run as stopped"},
                      StopCase{"HangUp", SIGHUP,
                               "veltro-run: stopped because the terminal was closed (SIGHUP) "
                               "before the end: no report written; the history keeps the run "
                               "as stopped"}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return info.param.name; });

// A run whose second RdADC's reply comes after 60 s, while the read may wait
// an hour; members end in the order a test needs (the run first).
struct HangingRun {
    TempDir dir;
    std::unique_ptr<Sim> sim;
    std::unique_ptr<Child> run;

    // Returns once the first reading's refresh has shown TESTDAC, with the
    // second RdADC sent or about to be.
    void Start();
};

void HangingRun::Start() {
    WriteFile(dir / "slow.json",
              R"({"faults": [{"kind": "delay", "ms": 60000, "command": "RdADC", "skip": 1,
                              "count": 1}]})");
    sim = std::make_unique<Sim>("--tcp 127.0.0.1:0", dir.path(), dir / "slow.json");
    ASSERT_FALSE(sim->endpoint().empty());
    WriteFile(dir / "profile.ini", Profile("TCP_IP"));
    run = std::make_unique<Child>(
        Args({"--profile", dir / "profile.ini", "--port", sim->endpoint(), "--tests", "adc",
              "--timeout", "3600000", "--json", dir / "run.json"}),
        dir / "veltro-run.out", dir / "veltro-run.err", Env(dir));
    ASSERT_TRUE(run->WaitForOut("TESTDAC=037F", 60s)) << run->Err();
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(run->Running()) << run->Err();
}

TEST(Interrupt, OneSignalEndsAReadThatWouldWaitAnHour) {
    for (const int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
        HangingRun hung;
        ASSERT_NO_FATAL_FAILURE(hung.Start());
        Child& run = *hung.run;
        const auto sent = std::chrono::steady_clock::now();
        run.Signal(sig);
        // Well before the reply's 60 s, let alone the read's hour.
        const std::optional<int> code = run.Wait(30s);
        ASSERT_TRUE(code.has_value()) << run.Err();
        EXPECT_LT(std::chrono::steady_clock::now() - sent, 20s);
        EXPECT_EQ(*code, 130) << run.Err();
        EXPECT_EQ(run.Err().find("interrupted again"), std::string::npos) << run.Err();
        const json summary = json::parse(ReadFile(hung.dir / "run.json"));
        EXPECT_EQ(summary["interrupted"], true);
        EXPECT_EQ(summary["exit_code"], 130);
        EXPECT_EQ(summary["tests"][2]["passed"], nullptr);
        const std::string output = summary["output"];
        // The read the stop cut short leaves no error line, only the stop's.
        EXPECT_NE(output.find("TESTDAC=037F\r\nRun stopped before its end"), std::string::npos)
            << output;
        EXPECT_EQ(output.find("Read Fail"), std::string::npos) << output;
    }
}

TEST(Interrupt, SecondSignalEndsAtOnce) {
    // Two different signals are never merged into one: the second ends the
    // process in its handler, without the clean stop the first asked for.
    HangingRun hung;
    ASSERT_NO_FATAL_FAILURE(hung.Start());
    Child& run = *hung.run;
    run.Signal(SIGTERM);
    run.Signal(SIGINT);
    const std::optional<int> code = run.Wait(30s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 130);
    EXPECT_NE(run.Err().find("interrupted again"), std::string::npos) << run.Err();
}

// ---------------------------------------------------------------------------
// Pwr alone.

TEST(PwrAlone, OnABoardNotRunningItsProgramSaysCommStartsIt) {
    // A freshly started board answers Status with its start-up record.
    TempDir dir;
    Sim sim("--tcp 127.0.0.1:0", dir.path());
    ASSERT_FALSE(sim.endpoint().empty());
    WriteFile(dir / "profile.ini", Profile("TCP_IP"));
    const Finished run = RunToEnd(dir, {"--profile", dir / "profile.ini", "--port", sim.endpoint(),
                                        "--tests", "pwr", "--json", dir / "run.json"});
    ASSERT_TRUE(run.code.has_value()) << run.err;
    EXPECT_EQ(*run.code, 1) << run.err;
    const json summary = json::parse(ReadFile(dir / "run.json"));
    EXPECT_EQ(summary["output"],
              "----POWER-------\r\nPwr: the board is not running its program (Status answered "
              "with a start-up record); Comm starts it.\r\n");
    EXPECT_EQ(summary["info"], "");
    EXPECT_EQ(summary["tests"][1]["passed"], false);
    EXPECT_TRUE(summary["readings"].empty()) << summary["readings"].dump();
    EXPECT_TRUE(summary["diagnoses"].empty()) << summary["diagnoses"].dump();
}

}  // namespace
}  // namespace veltro::cli::test
