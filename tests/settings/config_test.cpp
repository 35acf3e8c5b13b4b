/*
 * Tests how the port configuration is loaded from and saved to an INI-style Profile. The helpers
 * write or name a file in a TempDir, run LoadConfig or SaveConfig, and return the config, the
 * profile's in-memory text or the saved file. ExpectSameConfig compares all fourteen fields, so a
 * round trip shows any field lost on either side. The tests fix how odd values are read and how
 * each value is written. They also check that a save keeps the rest of a hand-written file, its
 * line ends and its sections.
 */
#include "settings/config.h"

#include <gtest/gtest.h>
#include <locale.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/child_process.h"
#include "support/temp_dir.h"

using veltro::platform::Profile;
using veltro::test::ReadFile;
using veltro::test::TempDir;
using veltro::test::WriteFile;

namespace {

PortConfig LoadFrom(const std::string& path) {
    PortConfig config;
    // Start far from every default, so a field LoadConfig forgets shows.
    config.PktMode = 7;
    config.Port = "junk";
    config.Baud = 1;
    config.ByteSize = 1;
    config.Parity = 'x';
    config.StopBit = 9.0f;
    config.SyncMode = 7;
    config.RxBufSz = 1;
    config.TxBufSz = 1;
    config.PortKind = 9;
    config.RemoteHost = "junk";
    config.RemotePort = 1;
    config.IDCCB = 1;
    config.TcpTimeout = 1;
    // The first test loads a path whose directory does not exist and expects every default back,
    // so a missing file is not an error here.
    LoadConfig(Profile(path), config);
    return config;
}

PortConfig LoadText(const TempDir& dir, const std::string& text) {
    // Every call writes the same file name, so a loop of cases in one TempDir overwrites the
    // previous case each time.
    const std::string path = dir / "veltro.ini";
    WriteFile(path, text);
    return LoadFrom(path);
}

// The "Config" section a save writes for `config` into an empty profile.
std::string SavedText(const PortConfig& config) {
    TempDir dir;
    // The file is never written; Text() gives what the profile holds after the save, and the
    // expected strings show a fresh profile uses '\n' line ends.
    Profile profile(dir / "none.ini");
    SaveConfig(profile, config);
    return profile.Text();
}

// Stores `config` in `profile`, writes the profile to its file and gives
// back what the file then holds.
std::string SaveToFile(Profile& profile, const PortConfig& config) {
    SaveConfig(profile, config);
    std::string error;
    EXPECT_TRUE(profile.Save(&error)) << error;
    return ReadFile(profile.Path());
}

void ExpectSameConfig(const PortConfig& a, const PortConfig& b) {
    // PktMode and SyncMode are compared too, though SaveConfig never stores them; the round-trip
    // tests rely on LoadConfig setting them, which the first test shows as 1 and 0.
    EXPECT_EQ(a.PktMode, b.PktMode);
    EXPECT_EQ(a.Port, b.Port);
    EXPECT_EQ(a.Baud, b.Baud);
    EXPECT_EQ(a.ByteSize, b.ByteSize);
    EXPECT_EQ(a.Parity, b.Parity);
    EXPECT_EQ(a.StopBit, b.StopBit);
    EXPECT_EQ(a.SyncMode, b.SyncMode);
    EXPECT_EQ(a.RxBufSz, b.RxBufSz);
    EXPECT_EQ(a.TxBufSz, b.TxBufSz);
    EXPECT_EQ(a.PortKind, b.PortKind);
    EXPECT_EQ(a.RemoteHost, b.RemoteHost);
    EXPECT_EQ(a.RemotePort, b.RemotePort);
    EXPECT_EQ(a.IDCCB, b.IDCCB);
    EXPECT_EQ(a.TcpTimeout, b.TcpTimeout);
}

}  // namespace

TEST(LoadConfig, NoProfileGivesTheDefaults) {
    TempDir dir;
    const PortConfig c = LoadFrom(dir / "missing/veltro.ini");
    EXPECT_EQ(c.PortKind, 1);  // SECONDARY
    EXPECT_EQ(c.Port, "COM1:");
    EXPECT_EQ(c.Baud, 38400u);
    EXPECT_EQ(c.ByteSize, 8);
    EXPECT_EQ(c.Parity, 'd');
    EXPECT_EQ(c.StopBit, 1.0f);
    EXPECT_EQ(c.RxBufSz, 4096u);
    EXPECT_EQ(c.TxBufSz, 512u);
    EXPECT_EQ(c.RemoteHost, "192.168.0.10");
    EXPECT_EQ(c.RemotePort, 18888);
    EXPECT_EQ(c.IDCCB, 65535);
    EXPECT_EQ(c.TcpTimeout, 5000);
    EXPECT_EQ(c.PktMode, 1);
    EXPECT_EQ(c.SyncMode, 0);
    // An empty section is the same as none.
    ExpectSameConfig(LoadText(dir, "[Config]\r\n"), c);
}

TEST(LoadConfig, ReadsOddValuesAsTheIntegerReadingDoes) {
    struct Case {
        const char* line;
        int64_t (*field)(const PortConfig&);
        int64_t expected;
    };
    const auto kind = [](const PortConfig& c) { return int64_t{c.PortKind}; };
    const auto baud = [](const PortConfig& c) { return int64_t{c.Baud}; };
    const auto byteSize = [](const PortConfig& c) { return int64_t{c.ByteSize}; };
    const auto parity = [](const PortConfig& c) { return int64_t{c.Parity}; };
    const auto rx = [](const PortConfig& c) { return int64_t{c.RxBufSz}; };
    const auto tx = [](const PortConfig& c) { return int64_t{c.TxBufSz}; };
    const auto remotePort = [](const PortConfig& c) { return int64_t{c.RemotePort}; };
    const auto idccb = [](const PortConfig& c) { return int64_t{c.IDCCB}; };
    const auto timeout = [](const PortConfig& c) { return int64_t{c.TcpTimeout}; };
    // An integer read takes the leading digits and ignores the rest: "9600 bps" gives 9600, "2e3"
    // gives 2, and "0x2580" stops at the x to give 0. Text beyond 32 bits clamps to the signed
    // limits, so "99999999999" gives 2147483647. Baud keeps the bits of a negative, so -1 reads as
    // 4294967295. IDCCB keeps the low 16 bits: 70000 - 65536 = 4464, and 4294967297 first clamps
    // to 0x7FFFFFFF, whose low half is 65535. Key names and CCB_Port words ignore case and spaces;
    // any other word gives 0.
    const Case cases[] = {
        {"CCB_Port=PRIMARY", kind, 0},
        {"CCB_Port=SECONDARY", kind, 1},
        {"CCB_Port=TCP_IP", kind, 2},
        {"CCB_Port=TCP_IPM5", kind, 3},
        {"CCB_Port=tcp_ipm5", kind, 3},
        {"CCB_Port=Tcp_Ip", kind, 2},
        {"CCB_Port = secondary ", kind, 1},
        {"CCB_Port=COM2", kind, 0},
        {"CCB_Port=", kind, 0},
        {"CCB_Port=TCP_IPM", kind, 0},
        {"CCB_Port=TCP_IPM55", kind, 0},
        {"ccb_port=TCP_IP", kind, 2},
        {"Baud=19200", baud, 19200},
        {"Baud=abc", baud, 0},
        {"Baud=9600 bps", baud, 9600},
        {"Baud=+57600", baud, 57600},
        {"Baud=-1", baud, 4294967295},
        {"Baud=99999999999", baud, 2147483647},
        {"Baud=0x2580", baud, 0},
        {"ByteSize=7.9", byteSize, 7},
        {"ByteSize=- 7", byteSize, 0},
        {"Parity=", parity, 0},
        {"Parity=none", parity, 'n'},
        {"Parity=D", parity, 'D'},
        {"RxBufSz=", rx, 0},
        {"RxBufSz=65536", rx, 65536},
        {"TxBufSz=-0", tx, 0},
        {"RemotePort=18889x", remotePort, 18889},
        {"RemotePort=-99999999999", remotePort, -2147483647 - 1},
        {"IDCCB=70000", idccb, 4464},
        {"IDCCB=-1", idccb, 65535},
        {"IDCCB=65536", idccb, 0},
        {"IDCCB=12abc", idccb, 12},
        {"IDCCB=x12", idccb, 0},
        {"IDCCB=4294967297", idccb, 65535},  // stops at the 32-bit limit first
        {"TCP/IP_Timeout=2e3", timeout, 2},
        {"TCP/IP_Timeout=250", timeout, 250},
        {"tcp/ip_timeout=300", timeout, 300},
    };
    TempDir dir;
    for (const Case& c : cases) {
        const PortConfig config = LoadText(dir, std::string("[Config]\n") + c.line + "\n");
        EXPECT_EQ(c.field(config), c.expected) << c.line;
    }
}

TEST(LoadConfig, ReadsStopBitsAsADecimalNumber) {
    struct Case {
        const char* text;
        float expected;
    };
    // A stop-bit value is the leading decimal number: "1,5" stops at the comma and gives 1, and
    // "1e" keeps 1. "nan", "inf", "0x2" and "." give 0. An exponent past the float range gives
    // HUGE_VALF with its sign.
    const Case cases[] = {
        {"1", 1.0f},     {"1.5", 1.5f},        {"2.0", 2.0f},
        {" 2", 2.0f},    {".5", 0.5f},         {"1.", 1.0f},
        {"15e-1", 1.5f}, {"1E0x", 1.0f},       {"1e", 1.0f},
        {"1e+", 1.0f},   {"-1.5", -1.5f},      {"+1.5", 1.5f},
        {"1,5", 1.0f},   {"abc", 0.0f},        {"", 0.0f},
        {".", 0.0f},     {"nan", 0.0f},        {"inf", 0.0f},
        {"0x2", 0.0f},   {"1e999", HUGE_VALF}, {"-1e999", -HUGE_VALF},
    };
    TempDir dir;
    for (const Case& c : cases) {
        const PortConfig config = LoadText(dir, std::string("[Config]\nStopBit=") + c.text + "\n");
        EXPECT_EQ(config.StopBit, c.expected) << c.text;
    }
}

TEST(SaveConfig, WritesTheTwelveKeysInOrder) {
    // Every field differs from its default, so each stored key shows its own value. The expected
    // text fixes the key order and the '\n' ends of a new profile.
    PortConfig c;
    c.PortKind = 3;
    c.Baud = 115200;
    c.ByteSize = 7;
    c.Parity = 'n';
    c.Port = "/dev/serial/by-id/usb-FTDI_FT232R-if00-port0";
    c.RxBufSz = 8192;
    c.StopBit = 1.5f;
    c.TxBufSz = 256;
    c.RemoteHost = "127.0.0.1";
    c.RemotePort = 18900;
    c.IDCCB = 4464;
    c.TcpTimeout = 200;
    c.PktMode = 0;   // never stored
    c.SyncMode = 1;  // never stored
    EXPECT_EQ(SavedText(c),
              "[Config]\n"
              "CCB_Port=TCP_IPM5\n"
              "Baud=115200\n"
              "ByteSize=7\n"
              "Parity=n\n"
              "Port=/dev/serial/by-id/usb-FTDI_FT232R-if00-port0\n"
              "RxBufSz=8192\n"
              "StopBit=1.5\n"
              "TxBufSz=256\n"
              "RemoteHost=127.0.0.1\n"
              "RemotePort=18900\n"
              "IDCCB=4464\n"
              "TCP/IP_Timeout=200\n");
}

TEST(SaveConfig, FormatsEachValueAsTheFileExpects) {
    struct Case {
        void (*set)(PortConfig&);
        const char* expectedLine;
    };
    // StopBit gets one decimal place, so 1.25 becomes 1.2 and 1.0 keeps its '.0'. Baud is written
    // signed, so 4294967295 gives -1. A PortKind outside 0 to 3 writes PRIMARY, and a zero Parity
    // writes an empty value.
    const Case cases[] = {
        {[](PortConfig& c) { c.StopBit = 1.0f; }, "StopBit=1.0"},
        {[](PortConfig& c) { c.StopBit = 2.0f; }, "StopBit=2.0"},
        {[](PortConfig& c) { c.StopBit = 1.25f; }, "StopBit=1.2"},
        {[](PortConfig& c) { c.Parity = '\0'; }, "Parity="},
        {[](PortConfig& c) { c.Parity = 'D'; }, "Parity=D"},
        {[](PortConfig& c) { c.PortKind = 0; }, "CCB_Port=PRIMARY"},
        {[](PortConfig& c) { c.PortKind = 1; }, "CCB_Port=SECONDARY"},
        {[](PortConfig& c) { c.PortKind = 2; }, "CCB_Port=TCP_IP"},
        {[](PortConfig& c) { c.PortKind = 4; }, "CCB_Port=PRIMARY"},
        {[](PortConfig& c) { c.PortKind = -1; }, "CCB_Port=PRIMARY"},
        {[](PortConfig& c) { c.IDCCB = 65535; }, "IDCCB=65535"},
        {[](PortConfig& c) { c.IDCCB = 0; }, "IDCCB=0"},
        {[](PortConfig& c) { c.Baud = 4294967295u; }, "Baud=-1"},
        {[](PortConfig& c) { c.TcpTimeout = -5; }, "TCP/IP_Timeout=-5"},
    };
    for (const Case& c : cases) {
        PortConfig config;
        c.set(config);
        const std::string text = SavedText(config);
        // Framing by '\n' on both sides matches whole lines only, never the prefix of a longer
        // value; CCB_Port, the first key, still follows the header's '\n'.
        EXPECT_NE(text.find("\n" + std::string(c.expectedLine) + "\n"), std::string::npos)
            << c.expectedLine << " in\n"
            << text;
    }
}

TEST(PortKindWord, NamesEveryKindAndFallsBackToPrimary) {
    EXPECT_STREQ(PortKindWord(0), "PRIMARY");
    EXPECT_STREQ(PortKindWord(1), "SECONDARY");
    EXPECT_STREQ(PortKindWord(2), "TCP_IP");
    EXPECT_STREQ(PortKindWord(3), "TCP_IPM5");
    EXPECT_STREQ(PortKindWord(4), "PRIMARY");
    EXPECT_STREQ(PortKindWord(-1), "PRIMARY");
}

TEST(Config, RoundTripThroughTheFile) {
    TempDir dir;
    const std::string path = dir / "cfg/veltro.ini";
    PortConfig out;
    out.PortKind = 0;
    out.Baud = 4294967295u;  // "%d" writes -1, which reads back to the same bits
    out.ByteSize = 5;
    out.Parity = 'A';
    out.Port = "COM7:";
    out.RxBufSz = 1;
    out.StopBit = 1.5f;
    out.TxBufSz = 2;
    out.RemoteHost = "bench-gw.local";
    out.RemotePort = 1;
    out.IDCCB = 4464;
    out.TcpTimeout = 100;
    Profile profile(path);
    const std::string first = SaveToFile(profile, out);
    ExpectSameConfig(LoadFrom(path), out);

    // Saving what was loaded changes nothing, byte for byte.
    Profile again(path);
    PortConfig loaded;
    // A fresh Profile reads the saved file, so the byte comparison covers a load and save of real
    // file text rather than the first profile's memory.
    LoadConfig(again, loaded);
    SaveConfig(again, loaded);
    EXPECT_EQ(again.Text(), first);
}

TEST(Config, SavingAfterLoadingFillsAPartialProfileAndKeepsTheRest) {
    TempDir dir;
    const std::string path = dir / "veltro.ini";
    // The '[CONFIG]' header and the spaced 'baud' key show that names match regardless of case or
    // spacing. The comment line, the other section and the unknown Operator key must survive the
    // save.
    WriteFile(path,
              "; written by hand\r\n"
              "[Window]\r\n"
              "Geometry=10,10,800,600\r\n"
              "\r\n"
              "[CONFIG]\r\n"
              "baud = 9600\r\n"
              "StopBit=1\r\n"
              "IDCCB=70000\r\n"
              "CCB_Port=tcp_ipm5\r\n"
              "Operator=Vera\r\n");
    Profile profile(path);
    PortConfig c;
    LoadConfig(profile, c);
    EXPECT_EQ(c.PortKind, 3);
    EXPECT_EQ(c.Baud, 9600u);
    EXPECT_EQ(c.IDCCB, 4464);
    // Existing keys stay in place with their own spelling, and 'baud = 9600' is kept as written
    // because its value is unchanged. Values that read differently, such as 1 for StopBit, are
    // rewritten. Missing keys follow the section's last line, in save order, with the file's CRLF
    // ends.
    EXPECT_EQ(SaveToFile(profile, c),
              "; written by hand\r\n"
              "[Window]\r\n"
              "Geometry=10,10,800,600\r\n"
              "\r\n"
              "[CONFIG]\r\n"
              "baud = 9600\r\n"
              "StopBit=1.0\r\n"
              "IDCCB=4464\r\n"
              "CCB_Port=TCP_IPM5\r\n"
              "Operator=Vera\r\n"
              "ByteSize=8\r\n"
              "Parity=d\r\n"
              "Port=COM1:\r\n"
              "RxBufSz=4096\r\n"
              "TxBufSz=512\r\n"
              "RemoteHost=192.168.0.10\r\n"
              "RemotePort=18888\r\n"
              "TCP/IP_Timeout=5000\r\n");
}

// Before, such a file read as one line: every key took its default (COM1:).
TEST(Config, ProfileWithCrLineEndsIsReadAndSavedInItsOwnStyle) {
    TempDir dir;
    const std::string path = dir / "veltro.ini";
    // Lines end in a bare '\r' only; loading must split on it, and every line the save writes must
    // reuse it, so no '\n' appears.
    WriteFile(path,
              "; bench 2\r[Config]\rCCB_Port=TCP_IP\rPort=/dev/ttyUSB1\rRemoteHost=127.0.0.1\r"
              "TCP/IP_Timeout=200\r");
    Profile profile(path);
    PortConfig c;
    LoadConfig(profile, c);
    EXPECT_EQ(c.PortKind, kPortTcp);
    EXPECT_EQ(c.Port, "/dev/ttyUSB1");
    EXPECT_EQ(c.RemoteHost, "127.0.0.1");
    EXPECT_EQ(c.TcpTimeout, 200);
    const std::string saved = SaveToFile(profile, c);
    EXPECT_EQ(saved.find('\n'), std::string::npos) << saved;
    EXPECT_EQ(saved.rfind("; bench 2\r[Config]\rCCB_Port=TCP_IP\rPort=/dev/ttyUSB1\r", 0), 0u)
        << saved;
    ExpectSameConfig(LoadFrom(path), c);
}

// Keys named like ours under a header that lost its ']' belong to that
// section: they are not read, and a save leaves them as they were.
TEST(Config, KeysUnderAnUnclosedHeaderAreNeitherReadNorOverwritten) {
    TempDir dir;
    const std::string path = dir / "veltro.ini";
    const std::string tools =
        "[Tools\nPort=/opt/flash/tool\nRemoteHost=build-server\n"
        "TCP/IP_Timeout=0\n";
    // Without its ']', '[Tools' still starts a section of its own, so its three lines are not read
    // as Config keys.
    WriteFile(path, "[Config]\nCCB_Port=TCP_IP\n" + tools);
    Profile profile(path);
    PortConfig c;
    LoadConfig(profile, c);
    EXPECT_EQ(c.PortKind, kPortTcp);
    EXPECT_EQ(c.Port, "COM1:");
    EXPECT_EQ(c.RemoteHost, PortConfig().RemoteHost);
    EXPECT_EQ(c.TcpTimeout, 5000);
    c.RemoteHost = "127.0.0.1";
    c.Port = "/dev/ttyUSB0";
    const std::string saved = SaveToFile(profile, c);
    ASSERT_GE(saved.size(), tools.size());
    // The Tools lines must end the file unchanged, so the Port and RemoteHost written by the save
    // go into Config, ahead of them.
    EXPECT_EQ(saved.substr(saved.size() - tools.size()), tools) << saved;
    ExpectSameConfig(LoadFrom(path), c);
}

// A window toolkit sets the user's locale; a decimal comma there must not
// change what the file holds or how it is read.
TEST(Config, NumbersIgnoreTheProcessLocale) {
    TempDir dir;
    WriteFile(dir / "comma.src",
              "LC_NUMERIC\ndecimal_point \"<U002C>\"\nthousands_sep \"\"\ngrouping -1\n"
              "END LC_NUMERIC\n");
    // localedef builds a comma-decimal locale in the TempDir, found through LOCPATH. The system()
    // result is ignored because setlocale and the probe below show whether it worked.
    const std::string command = "localedef -c -i '" + (dir / "comma.src") +
                                "' -f ANSI_X3.4-1968 '" + (dir / "xx_COMMA") + "' >/dev/null 2>&1";
    [[maybe_unused]] const int built = std::system(command.c_str());
    ::setenv("LOCPATH", dir.path().c_str(), 1);
    const bool installed = ::setlocale(LC_NUMERIC, "xx_COMMA") != nullptr;
    char probe[16];
    std::snprintf(probe, sizeof probe, "%.1f", 1.5);
    // Unless printf now writes 1.5 as 1,5 the test proves nothing. It restores the C numeric
    // locale and LOCPATH before skipping, since GTEST_SKIP returns from the test.
    if (!installed || std::string(probe) != "1,5") {
        ::setlocale(LC_NUMERIC, "C");
        ::unsetenv("LOCPATH");
        GTEST_SKIP() << "no decimal-comma locale could be made (localedef missing?)";
    }

    PortConfig c;
    c.StopBit = 1.5f;
    const std::string saved = SavedText(c);
    const PortConfig loaded = LoadText(dir, "[Config]\nStopBit=1.5\n");

    ::setlocale(LC_NUMERIC, "C");
    ::unsetenv("LOCPATH");
    // The locale was restored before these checks so later tests run under C; the saved line must
    // still use '.', and the load must not stop at it.
    EXPECT_NE(saved.find("\nStopBit=1.5\n"), std::string::npos) << saved;
    EXPECT_EQ(loaded.StopBit, 1.5f);
}
