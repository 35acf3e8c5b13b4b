// Faults that come from the bench rather than the board: a profile holding
// garbage, and a report, summary or CSV path that cannot be written. CI runs
// as root, so unwritable paths are made with a regular file where a folder
// should be (ENOTDIR), a folder where the file should be (EISDIR) or a
// folder that is not there, never with file modes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_process.h"
#include "platform/profile.h"
#include "support/loopback_peer.h"
#include "veltro_run.h"

namespace veltro::faults {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Nothing in these runs waits for the board for long.
constexpr auto kWithin = std::chrono::milliseconds(30000);

// ---------------------------------------------------------------------------
// Profiles with garbage values.

struct ProfileCase {
    const char* name;
    // The profile; "{PORT}" becomes the simulator's TCP port.
    std::string profile;
    std::vector<std::string> args;  // besides --profile, --tests, --json, --report
    int exitCode;
    // Stderr holds this (a one-line reason naming the key, for exit 2).
    std::string err;
};

std::ostream& operator<<(std::ostream& os, const ProfileCase& c) {
    return os << c.name;
}

// `text` with every `mark` ("{PORT}" unless told) replaced by `value`.
std::string Fill(std::string text, const std::string& value, const std::string& mark = "{PORT}") {
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark)) {
        text.replace(at, mark.size(), value);
    }
    return text;
}

class GarbageProfile : public ::testing::TestWithParam<ProfileCase> {};

TEST_P(GarbageProfile, IsRefusedOrIgnoredAndLeftAsItWas) {
    const ProfileCase& c = GetParam();
    TempDir dir;
    Sim sim(Sim::Transport::kTcp, dir.path(), "");
    ASSERT_FALSE(sim.Endpoint().empty()) << sim.Err();
    const std::string profile = dir / "profile.ini";
    const std::string profileText = Fill(c.profile, sim.Port());
    WriteFile(profile, profileText);

    std::vector<std::string> args = {"--profile", profile,          "--tests",  "adc,ttcrx",
                                     "--json",    dir / "run.json", "--report", dir / "report.txt"};
    for (const auto& a : c.args) {
        args.push_back(Fill(a, sim.Port()));
    }
    const Outcome o = RunVeltro(dir, args);

    ExpectClean(o, kWithin);
    EXPECT_EQ(o.code, c.exitCode) << o.err;
    EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
    // Read, never written: the run has no --save-settings.
    EXPECT_EQ(ReadRegularFile(profile), profileText);
    if (c.exitCode == 2) {
        EXPECT_NE(o.err.find("(profile " + profile + ")"), std::string::npos) << o.err;
        // Refused before any port was tried: nothing to report on.
        EXPECT_FALSE(ReadRegularFile(dir / "report.txt").has_value());
        EXPECT_FALSE(ReadRegularFile(dir / "run.json").has_value());
        EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
    } else {
        const auto summary = ReadJson(dir / "run.json");
        ASSERT_TRUE(summary.has_value());
        EXPECT_EQ((*summary)["tests"][2]["passed"], true);
        EXPECT_EQ((*summary)["tests"][4]["passed"], true);
        EXPECT_TRUE(ReadRegularFile(dir / "report.txt").has_value());
    }
}

const ProfileCase kProfileCases[] = {
    {"PortThatIsNoNumber",
     "[Config]\r\nCCB_Port=TCP_IP\r\nRemoteHost=127.0.0.1\r\nRemotePort=abc\r\n",
     {},
     2,
     "RemotePort"},
    {"PortBeyondAnyInteger",
     "[Config]\r\nCCB_Port=TCP_IP\r\nRemoteHost=127.0.0.1\r\n"
     "RemotePort=99999999999999999999999\r\n",
     {},
     2,
     "RemotePort"},
    {"PortThatWouldWrapToAValidOne",
     // 2^32 + 18888 must not turn into 18888 by losing its high bits.
     "[Config]\r\nCCB_Port=TCP_IP\r\nRemoteHost=127.0.0.1\r\nRemotePort=4294986184\r\n",
     {},
     2,
     "RemotePort"},
    {"NegativeTimeOut",
     "[Config]\r\nCCB_Port=TCP_IP\r\nRemoteHost=127.0.0.1\r\nRemotePort={PORT}\r\n"
     "TCP/IP_Timeout=-5\r\n",
     {},
     2,
     "TCP/IP_Timeout"},
    {"TimeOutOfAboutFiftyDays",
     // Read as 2147483647 ms; a silent board would hold one command for 24.8 days.
     "[Config]\r\nCCB_Port=TCP_IP\r\nRemoteHost=127.0.0.1\r\nRemotePort={PORT}\r\n"
     "TCP/IP_Timeout=4294967295\r\n",
     {},
     2,
     "TCP time-out 2147483647 ms is outside 1-3600000: fix TCP/IP_Timeout in the profile"},
    {"GatewayTimeOutJustOverAnHour",
     "[Config]\r\nCCB_Port=TCP_IPM5\r\nRemoteHost=127.0.0.1\r\nRemotePort={PORT}\r\n"
     "TCP/IP_Timeout=3600001\r\n",
     {},
     2,
     "TCP/IP_Timeout"},
    {"CrLineEnds",
     // The device only keeps a reader that finds no key at all away from
     // the default COM1:, which is the machine's console.
     "[Config]\rCCB_Port=TCP_IP\rRemoteHost=127.0.0.1\rRemotePort={PORT}\r"
     "TCP/IP_Timeout=2000\r",
     {"--device", "/nonexistent/tty"},
     0,
     "PASS"},
    {"KeysUnderAnUnclosedHeader",
     // The time-out under "[Tools" is that section's, not the profile's 0.
     "[Config]\r\nCCB_Port=TCP_IP\r\nRemoteHost=127.0.0.1\r\nRemotePort={PORT}\r\n"
     "[Tools\r\nTCP/IP_Timeout=0\r\n",
     {},
     0,
     "PASS"},
    {"BlankHost",
     "[Config]\r\nCCB_Port=TCP_IP\r\nRemoteHost=   \r\nRemotePort={PORT}\r\n",
     {},
     2,
     "RemoteHost"},
    {"UnknownKindAndNoBaud",
     // An unknown word means PRIMARY; its serial line then has no bit rate.
     std::string(
         "[Config]\r\nCCB_Port=\x01\x02\xff garbage\r\nBaud=fast\r\nPort=/nonexistent/tty\r\n"),
     {},
     2,
     "Baud"},
    {"SerialByteSizeOutOfRange",
     "[Config]\r\nCCB_Port=SECONDARY\r\nBaud=38400\r\nByteSize=99\r\nPort=/nonexistent/tty\r\n",
     {},
     2,
     "ByteSize"},
    {"GarbageInKeysTheKindDoesNotUse",
     // A TCP run reads only the host, port and time-out; the serial keys may
     // hold anything, and a number's trailing junk is ignored.
     std::string("\xEF\xBB\xBF[Config]\r\nCCB_Port=tcp_ip\r\nBaud=abc\r\nByteSize=-3\r\n"
                 "Parity=\x7f\r\nStopBit=banana\r\nPort=\r\nRxBufSz=-1\r\nTxBufSz=1e99\r\n"
                 "IDCCB=99999999999\r\nRemoteHost= 127.0.0.1 \r\nRemotePort={PORT}xyz\r\n"
                 "TCP/IP_Timeout=200ms\r\n[Config]\r\nRemotePort=1\r\n"),
     {},
     0,
     "PASS"},
    {"GarbageOverriddenOnTheCommandLine",
     "[Config]\r\nCCB_Port=nothing\r\nRemotePort=-1\r\nTCP/IP_Timeout=zero\r\n",
     {"--kind", "tcp", "--host", "127.0.0.1", "--port", "{PORT}", "--timeout", "200"},
     0,
     "PASS"},
};

INSTANTIATE_TEST_SUITE_P(Faults, GarbageProfile, ::testing::ValuesIn(kProfileCases),
                         [](const ::testing::TestParamInfo<ProfileCase>& info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// --save-settings on profiles shaped by hand or by other editors.

struct SaveCase {
    const char* name;
    std::string profile;
    // The file afterwards ("{PORT}" as above); empty: byte for byte as before.
    std::string saved;
    const char* err;  // stderr holds this
};

std::ostream& operator<<(std::ostream& os, const SaveCase& c) {
    return os << c.name;
}

std::string OverTheBoundOnceSaved() {
    // 72 bytes under the bound; the keys the save adds are more than that.
    std::string text = "[Config]\nCCB_Port=TCP_IP\n; ";
    text += std::string(veltro::platform::kMaxProfileBytes - 100, '#');
    return text + "\n";
}

class SaveSettings : public ::testing::TestWithParam<SaveCase> {};

TEST_P(SaveSettings, KeepsTheFilesShapeOrRefusesAndLeavesItAsItWas) {
    const SaveCase& c = GetParam();
    TempDir dir;
    ASSERT_EQ(::mkdir((dir / "bench").c_str(), 0755), 0);
    const std::string profile = dir / "bench/profile.ini";
    WriteFile(profile, c.profile);
    const std::string port = std::to_string(veltro::test::UnusedLoopbackPort());

    // Nothing listens there: the settings are saved before the port is
    // tried, and the run ends at the refused connection.
    const Outcome o =
        RunVeltro(dir, {"--profile", profile, "--save-settings", "--kind", "tcp", "--host",
                        "127.0.0.1", "--port", port, "--timeout", "200", "--tests", "adc"});

    ExpectClean(o, kWithin);
    EXPECT_EQ(o.code, 2) << o.err;
    EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
    EXPECT_EQ(ReadRegularFile(profile), c.saved.empty() ? c.profile : Fill(c.saved, port));
    for (const std::string& name : ListDir(dir / "bench")) {
        EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
    }
}

const SaveCase kSaveCases[] = {
    {"CrLineEndsStayCr", "[Config]\rCCB_Port=SECONDARY\rPort=/nonexistent/tty\r",
     "[Config]\rCCB_Port=TCP_IP\rPort=/nonexistent/tty\rBaud=38400\rByteSize=8\rParity=d\r"
     "RxBufSz=4096\rStopBit=1.0\rTxBufSz=512\rRemoteHost=127.0.0.1\rRemotePort={PORT}\r"
     "IDCCB=65535\rTCP/IP_Timeout=200\r",
     "cannot open tcp 127.0.0.1:"},
    {"CrLfStaysCrLf", "[Config]\r\nCCB_Port=TCP_IP\r\nRemoteHost=10.0.0.5\r\n",
     "[Config]\r\nCCB_Port=TCP_IP\r\nRemoteHost=127.0.0.1\r\nBaud=38400\r\nByteSize=8\r\n"
     "Parity=d\r\nPort=COM1:\r\nRxBufSz=4096\r\nStopBit=1.0\r\nTxBufSz=512\r\n"
     "RemotePort={PORT}\r\nIDCCB=65535\r\nTCP/IP_Timeout=200\r\n",
     "cannot open tcp 127.0.0.1:"},
    {"KeysUnderAnUnclosedHeaderStayAsTheyWere",
     "[Config]\nCCB_Port=SECONDARY\n[Tools\nPort=/opt/flash/tool\nRemoteHost=build-server\n",
     "[Config]\nCCB_Port=TCP_IP\nBaud=38400\nByteSize=8\nParity=d\nPort=COM1:\nRxBufSz=4096\n"
     "StopBit=1.0\nTxBufSz=512\nRemoteHost=127.0.0.1\nRemotePort={PORT}\nIDCCB=65535\n"
     "TCP/IP_Timeout=200\n[Tools\nPort=/opt/flash/tool\nRemoteHost=build-server\n",
     "cannot open tcp 127.0.0.1:"},
    {"SaveOverTheBoundIsRefused", OverTheBoundOnceSaved(), "",
     "more than the 1048576 a start reads, so it is left as it is"},
};

INSTANTIATE_TEST_SUITE_P(Faults, SaveSettings, ::testing::ValuesIn(kSaveCases),
                         [](const ::testing::TestParamInfo<SaveCase>& info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// Outputs that cannot be written: found before the port opens.

struct OutputCase {
    const char* name;
    const char* report;  // --report, relative to the scratch folder
    const char* json;    // --json
    const char* csv;     // --csv
    const char* err;     // the one line on stderr
};

std::ostream& operator<<(std::ostream& os, const OutputCase& c) {
    return os << c.name;
}

class UnwritableOutput : public ::testing::TestWithParam<OutputCase> {};

TEST_P(UnwritableOutput, IsRefusedBeforeThePortOpensAndLeavesNoFile) {
    const OutputCase& c = GetParam();
    TempDir dir;
    Sim sim(Sim::Transport::kTcp, dir.path(), "");
    ASSERT_FALSE(sim.Endpoint().empty()) << sim.Err();
    const std::string profile = dir / "profile.ini";
    const std::string profileText =
        "[Config]\nCCB_Port=TCP_IP\nRemoteHost=127.0.0.1\nRemotePort=" + sim.Port() +
        "\nTCP/IP_Timeout=200\n";
    WriteFile(profile, profileText);
    // An earlier report that the unwritable paths run through or next to.
    const std::string earlier = "Result Summary:\r\nTest0=1\r\n(an earlier run)\r\n";
    WriteFile(dir / "old_report.txt", earlier);
    ASSERT_EQ(::mkdir((dir / "a_folder").c_str(), 0755), 0);
    const std::vector<std::string> before = ListDir(dir.path());

    const Outcome o =
        RunVeltro(dir, {"--profile", profile, "--tests", "adc,ttcrx", "--report", dir / c.report,
                        "--json", dir / c.json, "--csv", dir / c.csv, "--save-settings"});

    ExpectClean(o, kWithin);
    EXPECT_EQ(o.code, 2) << o.err;
    EXPECT_EQ(o.err, "veltro-run: " + Fill(c.err, dir.path(), "{DIR}") + "; nothing was run\n");
    // Nothing was made but veltro-run's own output files, nothing changed,
    // not even the profile --save-settings would have written; the board
    // never saw a client.
    std::vector<std::string> expected = before;
    expected.insert(expected.end(), {"veltro-run.err", "veltro-run.out"});
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ListDir(dir.path()), expected);
    EXPECT_EQ(ReadRegularFile(dir / "old_report.txt"), earlier);
    EXPECT_EQ(ReadRegularFile(profile), profileText);
    EXPECT_TRUE(ListDir(dir / "a_folder").empty());
    sim.Stop();
    EXPECT_EQ(sim.Err().find(" connected"), std::string::npos) << sim.Err();
}

const OutputCase kOutputCases[] = {
    {"ReportUnderARegularFile", "old_report.txt/new.txt", "run.json", "run.csv",
     "--report: Cannot write {DIR}/old_report.txt/new.txt: a part of {DIR}/old_report.txt/ is a "
     "file, not a folder"},
    {"ReportDeepUnderARegularFile", "old_report.txt/a/b/new.txt", "run.json", "run.csv",
     "--report: Cannot write {DIR}/old_report.txt/a/b/new.txt: a part of "
     "{DIR}/old_report.txt/a/b/ is a file, not a folder"},
    {"ReportInAFolderThatIsNotThere", "reports/", "run.json", "run.csv",
     "--report: Cannot write {DIR}/reports/: the folder {DIR}/reports/ does not exist"},
    {"SummaryInAFolderThatIsNotThere", "report.txt", "out/run.json", "run.csv",
     "--json: Cannot write {DIR}/out/run.json: the folder {DIR}/out/ does not exist"},
    {"SummaryWhereAFolderIs", "report.txt", "a_folder", "run.csv",
     "--json: Cannot write {DIR}/a_folder: Is a directory"},
    {"CsvUnderARegularFile", "a_folder", "run.json", "old_report.txt/run.csv",
     "--csv: Cannot write {DIR}/old_report.txt/run.csv: a part of {DIR}/old_report.txt/ is a "
     "file, not a folder"},
};

INSTANTIATE_TEST_SUITE_P(Faults, UnwritableOutput, ::testing::ValuesIn(kOutputCases),
                         [](const ::testing::TestParamInfo<OutputCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace veltro::faults
