// veltro-run's last line in plain words, for each way a session ends.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

#include "cli/plain_words.h"
#include "platform/system_error.h"

namespace veltro::cli {
namespace {

PortConfig Tcp(int kind, int timeoutMs = 5000) {
    PortConfig c;
    c.PortKind = kind;
    c.RemoteHost = "127.0.0.1";
    c.RemotePort = 1;
    c.TcpTimeout = timeoutMs;
    return c;
}

// Only the kind and the device path are set, because the serial lines name the device exactly as
// given and never a host or port.
PortConfig Serial(const std::string& device) {
    PortConfig c;
    c.PortKind = kPortPrimary;
    c.Port = device;
    return c;
}

TEST(PlainWords, APortThatDidNotOpenSaysWhatToCheck) {
    namespace vp = veltro::platform;
    // Each case pairs a config and an error text with the exact line CannotOpenInWords must give:
    // the number inside the text picks the hint, and text with no number at all falls back to
    // pointing at the port's own words.
    const struct {
        PortConfig config;
        std::string errorText;  // in the system's own form
        std::string line;
    } cases[] = {
        {Tcp(kPortTcp), vp::FormatErrorText("CIOPort_TCP::Open Connect", 10061),
         "cannot connect to 127.0.0.1:1: connection refused (is the board or the gateway on?)"},
        {Tcp(kPortTcpM5), vp::FormatErrorText("CIOPort_TCPM5::Open Connect", 10060),
         "cannot connect to 127.0.0.1:1: nobody answered (are the address and the port right, "
         "and is the board or the gateway on?)"},
        {Tcp(kPortTcp), vp::FormatErrorText("CIOPort_TCP::Open Connect", 11001),
         "cannot connect to 127.0.0.1:1: no such host (is the name spelt right?)"},
        {Tcp(kPortTcp), vp::FormatErrorText("CIOPort_TCP::Open Connect", 10065),
         "cannot connect to 127.0.0.1:1: the network cannot reach it (is the cable in and the "
         "address right?)"},
        {Tcp(kPortTcp), "no number at all",
         "cannot connect to 127.0.0.1:1 (the port's own words are above)"},
        {Serial("/dev/ttyUSB9"), vp::FormatErrorText("CSerialPort::Open CreateFile", 2),
         "cannot open the serial device /dev/ttyUSB9: there is no such device (is the adapter "
         "plugged in? veltro-run --list-ports lists the serial devices)"},
        {Serial("/dev/ttyS0"), vp::FormatErrorText("CSerialPort::Open CreateFile", 5),
         "cannot open the serial device /dev/ttyS0: permission denied (may your user use serial "
         "devices? On most systems that is the dialout group)"},
        {Serial("/dev/ttyS0"), vp::FormatErrorText("CSerialPort::Open CreateFile", 32),
         "cannot open the serial device /dev/ttyS0: another program is using it"},
    };
    // Streaming errorText on a mismatch shows which input produced the wrong line.
    for (const auto& c : cases) {
        EXPECT_EQ(CannotOpenInWords(c.config, c.errorText), c.line) << c.errorText;
    }
}

// ErrorNumberIn reads the digits right after an arrow: in "a -> b ->7" only the second arrow is
// followed by digits, giving 7, while an arrow with nothing after it, or no arrow, gives nullopt.
TEST(PlainWords, TheErrorNumberIsReadFromThePortsText) {
    EXPECT_EQ(ErrorNumberIn("CIOPort_TCP::Open Connect ->10061\nNo connection\n"), 10061);
    EXPECT_EQ(ErrorNumberIn("a -> b ->7\n"), 7);
    EXPECT_EQ(ErrorNumberIn("no arrow"), std::nullopt);
    EXPECT_EQ(ErrorNumberIn("ends with ->"), std::nullopt);
}

TEST(PlainWords, NoBoardNamesTheAddressAndTheTimeTheProbeWaited) {
    // The command's 1 s, plus the TCP time-out on the TCP kinds.
    EXPECT_EQ(NoBoardAnswered(Tcp(kPortTcp, 200)), "no board answered at 127.0.0.1:1 within 1.2 s");
    // 1 s plus 5000 ms prints as "6 s", with no ".0" on a whole number of seconds.
    EXPECT_EQ(NoBoardAnswered(Tcp(kPortTcpM5, 5000)),
              "no board answered at 127.0.0.1:1 within 6 s");
    // A serial config names the device path instead of host:port, and its wait is only the
    // command's 1 s.
    EXPECT_EQ(NoBoardAnswered(Serial("/dev/pts/7")), "no board answered at /dev/pts/7 within 1 s");
    EXPECT_EQ(NoAnnounceWithin(0.5), "the board did not announce itself within 0.5 s");
}

// The second argument says whether the tests had begun: true gives "before the end" with the
// report and history clause, false gives "before the tests began; nothing was tested".
TEST(PlainWords, StopsSayWhichSignalAndWhatIsKept) {
    EXPECT_EQ(StoppedInWords(SIGINT, true),
              "stopped by Ctrl-C before the end: no report written; the history keeps the run "
              "as stopped");
    EXPECT_EQ(StoppedInWords(SIGTERM, false),
              "stopped by SIGTERM before the tests began; nothing was tested");
    // rfind with position 0 checks only the prefix, so the SIGHUP line's ending is left to the
    // SIGINT case's form.
    EXPECT_EQ(StoppedInWords(SIGHUP, true)
                  .rfind("stopped because the terminal was closed (SIGHUP) before the end", 0),
              0u);
}

TEST(PlainWords, VerdictsAndTheOutputsThatWereNotWritten) {
    // An empty failure list means PASS, and a non-empty one is quoted as it stands after "FAIL:".
    EXPECT_EQ(VerdictInWords("", {}, false), "PASS: every selected test passed");
    EXPECT_EQ(VerdictInWords("ADC/DAC, Bus", {}, false),
              "FAIL: ADC/DAC, Bus (the transcript and the Info texts say why)");
    EXPECT_EQ(VerdictInWords("", {"the report"}, false),
              "PASS: every selected test passed; but the report was not written (see above)");
    // The unwritten outputs are joined with commas and a final "and", which switches "was" to
    // "were"; the last flag adds the sentence about the run kept neither in the history nor beside
    // it.
    EXPECT_EQ(VerdictInWords("Pwr", {"the report", "the CSV", "the JSON summary"}, true),
              "FAIL: Pwr (the transcript and the Info texts say why); but the report, the CSV "
              "and the JSON summary were not written (see above); the run could be kept neither "
              "in the history nor beside it: its record follows");
}

}  // namespace
}  // namespace veltro::cli
