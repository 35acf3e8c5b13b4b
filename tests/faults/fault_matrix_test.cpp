// The fault matrix: veltro-run against zar-sim, both as real programs over
// loopback TCP, the gateway protocol and a pseudo-terminal, with one fault
// injected per case. Every case checks that the run ends in time, the exit
// code, each test's verdict in the JSON summary, the transcript's error
// texts under the right section, that no sanitizer spoke, and that the
// profile and an earlier report are left as they were.
//
// Runs use the ADC/DAC, Bus and TTCrx tests (well under a second against the
// simulated board) and a 200 ms TCP time-out; only the busy storm takes Comm,
// for its message boxes (ten one-second retry pauses).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_process.h"
#include "platform/system_error.h"
#include "veltro_run.h"

namespace veltro::faults {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Transport = Sim::Transport;

const std::string kEarlierReport = "earlier report, must survive\r\n";

enum Verdict { kNone, kPass, kFail };

const char* const kTestNames[5] = {"Comm", "Pwr", "ADC/DAC", "Bus", "TTCrx"};

std::string ErrorLine(const char* context, int32_t code) {
    return veltro::platform::FormatErrorText(context, code) + "\r\n";
}

void ExpectVerdicts(const json& summary, const std::array<Verdict, 5>& verdicts) {
    ASSERT_TRUE(summary.contains("tests") && summary["tests"].is_array());
    ASSERT_EQ(summary["tests"].size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
        const json& t = summary["tests"][i];
        EXPECT_EQ(t.value("name", ""), kTestNames[i]);
        switch (verdicts[i]) {
            case kNone:
                EXPECT_TRUE(t["passed"].is_null()) << kTestNames[i] << ": " << t.dump();
                break;
            case kPass:
                EXPECT_EQ(t["passed"], true) << kTestNames[i];
                break;
            case kFail:
                EXPECT_EQ(t["passed"], false) << kTestNames[i];
                break;
        }
    }
}

// Stdout turns the transcript's CR LF into LF.
std::string WithoutCr(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
            out += text[i];
        }
    }
    return out;
}

// Each text must follow the one before it.
void ExpectInOrder(const std::string& text, const std::vector<std::string>& pieces) {
    size_t at = 0;
    for (const auto& piece : pieces) {
        const size_t found = text.find(piece, at);
        ASSERT_NE(found, std::string::npos) << "missing, or out of order: [" << piece << "] in\n"
                                            << text;
        at = found + piece.size();
    }
}

// A profile for zar-sim on `endpoint` with a 200 ms time-out. Parity d on
// purpose: on the point-to-point pseudo-terminal --kind primary must drop
// it, or the line would get address frames the board does not expect.
std::string ProfileFor(Transport transport, const std::string& endpoint) {
    const bool pty = transport == Transport::kPty || transport == Transport::kAddressedPty;
    const std::string kind = transport == Transport::kTcp       ? "TCP_IP"
                             : transport == Transport::kGateway ? "TCP_IPM5"
                             : transport == Transport::kPty     ? "PRIMARY"
                                                                : "SECONDARY";
    const size_t colon = endpoint.rfind(':');
    const std::string port = colon == std::string::npos ? "1" : endpoint.substr(colon + 1);
    const std::string device = pty ? endpoint : "/nonexistent/tty";
    return "[Config]\r\nCCB_Port=" + kind + "\r\nRemoteHost=127.0.0.1\r\nRemotePort=" + port +
           "\r\nPort=" + device + "\r\nParity=d\r\nIDCCB=" + std::to_string(kSimAddress) +
           "\r\nTCP/IP_Timeout=200\r\n";
}

// ---------------------------------------------------------------------------

struct FaultCase {
    const char* name;
    Transport transport;
    const char* scenario;  // zar-sim's scenario file
    const char* tests;     // --tests
    int exitCode;
    std::array<Verdict, 5> verdicts;
    std::vector<std::string> output;       // in the transcript, in this order
    std::vector<std::string> err;          // on stderr, in this order
    std::chrono::seconds within;           // the whole run, on a loaded machine
    std::vector<std::string> absent = {};  // nowhere in the transcript
};

std::ostream& operator<<(std::ostream& os, const FaultCase& c) {
    return os << c.name;
}

class FaultMatrix : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultMatrix, EndsInTimeWithTheRightTextsAndVerdicts) {
    const FaultCase& c = GetParam();
    TempDir dir;
    WriteFile(dir / "scenario.json", c.scenario);
    Sim sim(c.transport, dir.path(), dir / "scenario.json");
    ASSERT_FALSE(sim.Endpoint().empty()) << sim.Err();

    const std::string profile = dir / "profile.ini";
    const std::string profileText = ProfileFor(c.transport, sim.Endpoint());
    WriteFile(profile, profileText);
    ASSERT_EQ(::mkdir((dir / "reports").c_str(), 0755), 0);
    WriteFile(dir / "reports/CCB_1234.txt", kEarlierReport);

    std::vector<std::string> args = {"--profile", profile,         "--tests", c.tests,
                                     "--report",  dir / "reports", "--json",  dir / "run.json"};
    if (c.transport == Transport::kPty) {
        args.insert(args.end(), {"--kind", "primary"});
    }
    const Outcome o = RunVeltro(dir, args);

    ExpectClean(o, c.within);
    EXPECT_EQ(o.code, c.exitCode) << o.err;
    const auto parsed = ReadJson(dir / "run.json");
    ASSERT_TRUE(parsed.has_value()) << o.err;
    const json& summary = *parsed;
    EXPECT_EQ(summary.value("exit_code", -1), c.exitCode);
    EXPECT_EQ(summary.value("interrupted", true), false);
    ExpectVerdicts(summary, c.verdicts);
    const std::string output = summary.value("output", "");
    ExpectInOrder(output, c.output);
    for (const auto& text : c.absent) {
        EXPECT_EQ(output.find(text), std::string::npos) << "[" << text << "] in\n" << output;
    }
    ExpectInOrder(o.err, c.err);
    // The transcript on stdout is the one in the summary.
    EXPECT_EQ(o.out.rfind(WithoutCr(output), 0), 0u) << o.out;

    EXPECT_EQ(ReadRegularFile(profile), profileText);
    EXPECT_EQ(ReadRegularFile(dir / "reports/CCB_1234.txt"), kEarlierReport);
    // The run completed, so it left a report of its own beside the old one.
    const auto reports = ListDir(dir / "reports");
    ASSERT_EQ(reports.size(), 2u);
    const std::string fresh = reports[0] == "CCB_1234.txt" ? reports[1] : reports[0];
    const std::string report = ReadRegularFile(dir / "reports/" + fresh).value_or("");
    EXPECT_EQ(report.rfind("Result Summary:\r\n", 0), 0u) << fresh;
    EXPECT_NE(report.find(output), std::string::npos) << fresh;

    // The simulator came through the fault as well, and stops cleanly.
    EXPECT_EQ(sim.Stop(), 0) << sim.Err();
    for (const char* bad : {"AddressSanitizer", "LeakSanitizer", "runtime error:"}) {
        EXPECT_EQ(sim.Err().find(bad), std::string::npos) << sim.Err();
    }
}

const std::string kDacAdc = "------TEST DAC/ADC------\r\n";
const std::string kBus = "-------BUS------\r\n";
const std::string kTtcrx = "-------TTCrx (BGA)------\r\n";
const std::string kRegisters = "00 00 00 00 D2 04 00 00 00 00 \r\n";
// The JTAG commands count a reply meant for another command as invalid.
const std::string kTtcrxInvalid = kTtcrx + "JtagInstr: Invalid data\r\nRdTTC: Invalid data\r\n";

// What most cases run, and the ways such a run can end.
const char kThreeTests[] = "adc,bus,ttcrx";
constexpr std::array<Verdict, 5> kAllThreeFail = {kNone, kNone, kFail, kFail, kFail};
constexpr std::array<Verdict, 5> kOnlyAdcFails = {kNone, kNone, kFail, kPass, kPass};
const std::vector<std::string> kAllThreeFailLine = {"FAIL: ADC/DAC, Bus, TTCrx"};
const std::vector<std::string> kOnlyAdcFailsLine = {"FAIL: ADC/DAC ("};

// One fault on a run of the three tests that ends with a failure.
FaultCase ThreeTests(const char* name, Transport transport, const char* scenario,
                     const std::array<Verdict, 5>& verdicts, std::vector<std::string> output,
                     std::vector<std::string> absent = {}) {
    return {name,
            transport,
            scenario,
            kThreeTests,
            1,
            verdicts,
            std::move(output),
            verdicts == kAllThreeFail ? kAllThreeFailLine : kOnlyAdcFailsLine,
            30s,
            std::move(absent)};
}

// A frame header that promises a 256-byte payload, then the real reply:
// the read is left waiting for the rest when the board hangs up.
const char kCutFrame[] = R"({"faults": [
    {"kind": "junk", "command": "RdADC", "nth": 2,
     "bytes": [85, 85, 255, 255, 0, 0, 1, 12, 0, 0, 7, 208, 106, 1, 2]},
    {"kind": "close", "command": "RdADC", "nth": 2}]})";

const char kNoReplyToRdAdc[] = R"({"faults": [{"kind": "no_reply", "command": "RdADC"}]})";
const char kJunkBeforeTestDac[] =
    R"({"faults": [{"kind": "junk", "command": "TestDAC", "bytes": [0, 170, 19]}]})";
// The first junk byte fails TestDAC; the rest of the junk and TestDAC's
// reply are drained before the first RdADC, which reads its own reply. So
// on TCP as on the serial line.
const std::vector<std::string> kJunkOutput = {
    kDacAdc + ErrorLine("Receive - Fail:", 13) + "ADC[0]=260 noise=0 \r\n", kBus, kTtcrx,
    kRegisters};

// The 51st RdADC's reply comes 150 ms after the read gave up (the port's
// 200 ms and the command's 1000 ms on TCP; the command's 1000 ms on the
// serial line): the line is drained until quiet before Bus. The gateway
// port's own drain after a failed read looks for 200 ms; there the reply
// comes 350 ms late, after that drain and within the quiet spell.
const char kLateReplyMidAdc[] = R"({"faults": [{"kind": "delay", "ms": 1350, "command": "RdADC",
                                    "skip": 50, "count": 1}]})";
const char kLateReplyMidAdcGateway[] = R"({"faults": [{"kind": "delay", "ms": 1550,
                                           "command": "RdADC", "skip": 50, "count": 1}]})";
const char kLateReplyMidAdcSerial[] = R"({"faults": [{"kind": "delay", "ms": 1150,
                                          "command": "RdADC", "skip": 50, "count": 1}]})";

const FaultCase kCases[] = {
    ThreeTests("PeerClosesMidFrame", Transport::kTcp, kCutFrame, kAllThreeFail,
               {kDacAdc + "TESTDAC=037F\r\n" + ErrorLine("CIOPort_TCP::Read Receive Fail", 109),
                // Whether Bus's send or its read meets the hang-up first
                // depends on when it comes.
                kBus, kTtcrx},
               // The bytes of the cut frame are drained, never read as a reply.
               {ErrorLine("Receive - Fail:", 13)}),
    ThreeTests("PeerClosesMidFrameGateway", Transport::kGateway,
               // A length byte that promises 200 bytes, then the real reply.
               R"({"faults": [
         {"kind": "junk", "command": "RdADC", "nth": 2, "bytes": [200, 1, 2, 3]},
         {"kind": "close", "command": "RdADC", "nth": 2}]})",
               kAllThreeFail,
               // What the later commands meet depends on when the hang-up reaches us.
               {kDacAdc + "TESTDAC=037F\r\n" + ErrorLine("CIOPort_TCPM5::Read Receive Fail", 109),
                kBus, kTtcrx}),
    ThreeTests("GatewayRefusesOneCommand", Transport::kGateway,
               R"({"faults": [{"kind": "gateway_refuse", "error": 5, "text": "board offline",
                    "command": "TestDAC"}]})",
               kOnlyAdcFails, {kDacAdc + "board offline\r\nADC[0]=", kBus, kTtcrx, kRegisters}),
    ThreeTests("GatewayRefusesEverything", Transport::kGateway,
               R"({"faults": [{"kind": "gateway_refuse", "error": 1167,
                    "text": "no board behind the gateway"}]})",
               kAllThreeFail,
               {kDacAdc + "no board behind the gateway\r\nno board behind the gateway\r\n",
                kBus + "no board behind the gateway\r\n",
                kTtcrx + "no board behind the gateway\r\nno board behind the gateway\r\n"}),
    {"BusyStorm",
     Transport::kTcp,
     R"({"faults": [{"kind": "busy"}]})",
     "comm,adc,bus,ttcrx",
     1,
     {kFail, kNone, kFail, kFail, kFail},
     {kDacAdc + "TestDAC: Unexpected ZAR BUSY\r\nRdADC: Unexpected ZAR BUSY\r\n",
      kBus + "CmdI2C: Unexpected ZAR BUSY\r\n",
      // The JTAG commands count busy as an invalid reply.
      kTtcrxInvalid},
     // Each of Comm's ten attempts shows the busy box, answered at once.
     {"ZAR Busy", "ZAR Busy", "ZAR Busy", "ZAR Busy", "ZAR Busy", "ZAR Busy", "ZAR Busy",
      "ZAR Busy", "ZAR Busy", "ZAR Busy", "FAIL: Comm, ADC/DAC, Bus, TTCrx"},
     45s},
    ThreeTests("NoReplyTcp", Transport::kTcp, kNoReplyToRdAdc, kOnlyAdcFails,
               {kDacAdc + "TESTDAC=037F\r\n" + ErrorLine("CIOPort_TCP::Read Fail", 1460), kBus,
                kTtcrx, kRegisters}),
    ThreeTests("NoReplyGateway", Transport::kGateway, kNoReplyToRdAdc, kOnlyAdcFails,
               {kDacAdc + "TESTDAC=037F\r\n" + ErrorLine("CIOPort_TCPM5::Read Fail", 1460), kBus,
                kTtcrx, kRegisters}),
    ThreeTests("CorruptedCrc", Transport::kPty,
               R"({"faults": [{"kind": "corrupt_crc", "command": "TestDAC"}]})", kOnlyAdcFails,
               // The broken frame is consumed whole, so the next command is in step.
               {kDacAdc + ErrorLine("Receive - Fail:", 23) + "ADC[0]=", kBus, kTtcrx, kRegisters}),
    ThreeTests("JunkBeforeReply", Transport::kTcp, kJunkBeforeTestDac, kOnlyAdcFails, kJunkOutput),
    ThreeTests("JunkBeforeReplySerial", Transport::kPty, kJunkBeforeTestDac, kOnlyAdcFails,
               kJunkOutput),
    {"DelayUnderTheTimeOut",
     Transport::kTcp,
     // A reply's first byte may take the port's 200 ms plus the command's 1000 ms.
     R"({"faults": [{"kind": "delay", "ms": 600, "command": "TestDAC"}]})",
     kThreeTests,
     0,
     {kNone, kNone, kPass, kPass, kPass},
     {kDacAdc + "TESTDAC=037F\r\n", kBus, kTtcrx, kRegisters},
     {"PASS"},
     30s},
    ThreeTests("DelayOverTheTimeOut", Transport::kTcp,
               R"({"faults": [{"kind": "delay", "ms": 1800, "command": "TestDAC"}]})",
               kOnlyAdcFails,
               // The reply comes 600 ms after TestDAC gave up, after 300 quiet
               // ms, and answers the first RdADC; that one's own reply is
               // drained before Bus.
               {kDacAdc + ErrorLine("CIOPort_TCP::Read Fail", 1460) +
                    "RdADC: Invalid data\r\nADC[0]=0 noise=0 \r\n",
                kBus, kTtcrx, kRegisters}),
    ThreeTests("LateReplyMidAdcTcp", Transport::kTcp, kLateReplyMidAdc, kOnlyAdcFails,
               {kDacAdc + "TESTDAC=037F\r\n" + ErrorLine("CIOPort_TCP::Read Fail", 1460) +
                    "ADC[0]=260 noise=0 \r\n",
                kBus, kTtcrx, kRegisters}),
    ThreeTests("LateReplyMidAdcGateway", Transport::kGateway, kLateReplyMidAdcGateway,
               kOnlyAdcFails,
               {kDacAdc + "TESTDAC=037F\r\n" + ErrorLine("CIOPort_TCPM5::Read Fail", 1460) +
                    "ADC[0]=260 noise=0 \r\n",
                kBus, kTtcrx, kRegisters}),
    ThreeTests("LateReplyMidAdcAddressedPty", Transport::kAddressedPty, kLateReplyMidAdcSerial,
               kOnlyAdcFails,
               {kDacAdc + "TESTDAC=037F\r\n" + ErrorLine("SyncRead Error:", 1460) +
                    "ADC[0]=260 noise=0 \r\n",
                kBus, kTtcrx, kRegisters}),
    ThreeTests("PseudoTerminalClosedUnderTheTest", Transport::kPty,
               R"({"faults": [{"kind": "close", "command": "RdADC", "nth": 5}]})", kAllThreeFail,
               {kDacAdc + "TESTDAC=037F\r\n" + ErrorLine("SyncRead - ReadFile Error:", 1167),
                kBus + ErrorLine("Write - GetCommMask Error:", 1167),
                kTtcrx + ErrorLine("Write - GetCommMask Error:", 1167)}),
};

INSTANTIATE_TEST_SUITE_P(Faults, FaultMatrix, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FaultCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace veltro::faults
