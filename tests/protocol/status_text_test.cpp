/*
 * Tests the text CMcCommand::FormatStatus builds from CcbStatus, SbStatus and FeTestResult
 * records. It writes one name=value line per printed field, each ended by CR LF, in signed
 * decimal, hex, or fixed two-decimal form. Sample records set edge values: sign bits, rounding and
 * negative zero. Some tests compare the whole text, while others pick lines by zero-based index. A
 * numeric kind chooses which StatusRecord member is printed, and one test carries single wire bits
 * through DecodeStruct into their printed lines.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/mc_command.h"

namespace proto = veltro::protocol;

namespace {

// Splits at each CR LF and drops the separators. An empty text gives no lines. A last line lacking
// CR LF is not returned, and it fails the end check.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
        lines.push_back(text.substr(start, end - start));
    }
    EXPECT_EQ(start, text.size()) << "text must end with CR LF";
    return lines;
}

CcbStatus SampleCcb() {
    CcbStatus s{};
    s.Ccb_ID = -5;
    s.Version[0] = 3;
    s.Version[1] = 14;
    s.McType = 2;
    s.PwrAn = 1;
    s.PwrLed = 1;
    s.QPLL2rdy = 1;
    s.AlrmPwrCK = 1;
    s.AlrmQPLL1 = 1;
    s.PwrTrb = 0x7F;
    s.PwrRob = -128;
    s.AlrmPwrTrb = 1;
    s.AlrmPwrRob = -1;
    s.AlrmTempTrb = 0x10;
    s.AlrmTempRob = 0x0A;
    s.LoseLockCount = -3;
    s.RamAddr = 0xDEADBEEF;
    s.SeuRam = 12;
    s.IntRamAddr = 0x00AB;
    s.SeuIntRam = 1;
    s.SeuBTI = 2;
    s.SeuTRACO = 3;
    s.SeuLUT = 4;
    s.SeuTSS = -5;
    s.Vccin = 4.999f;
    s.Vddin = 3.3f;
    s.Vcc = -0.004f;
    s.Vdd = 2.5f;
    s.Tp1L = 1.0f;
    s.Tp1H = 1.5f;
    s.Tp2L = 2.0f;
    s.Tp2H = 2.25f;
    s.Fe_Vcc[0] = 1.1f;
    s.Fe_Vcc[1] = 1.2f;
    s.Fe_Vcc[2] = 1.3f;
    s.Fe_Vdd[0] = 2.1f;
    s.Fe_Vdd[1] = 2.2f;
    s.Fe_Vdd[2] = 2.3f;
    s.ExtraByte = 0x99;  // never printed
    return s;
}

// 40000 does not fit a signed 16-bit value and prints as −25536 (40000 − 65536). 0x9000 and −32768
// set the top bit, and the Startup and Crash words carry CRCs that pass the check.
SbStatus SampleSb() {
    SbStatus s{};
    s.RSR = -128;
    s.SB_ID = 40000;
    s.VERSION[0] = 2;
    s.VERSION[1] = 7;
    s.TTCi2c = 1;
    s.EnMuxTtcCk = 1;
    s.IUart = 1;
    s.LinkAutoset = 1;
    s.PwrRam = -1;
    s.ErrRam = 0;
    s.vErrRam = 3;
    s.PwrFlash = 4;
    s.FlashID = static_cast<int16_t>(0x9000);
    s.LinkOfs = -32768;
    s.LinkHyst = 6;
    s.LinkAmp = 7;
    s.LinkThr = 8;
    s.SEUCounter = -9;
    s.RefreshAddr = 0xABC;
    s.Startup = 0x12345678;
    s.StartupCrc = 0x4935;
    s.Crash = 0x1234;
    s.CrashCrc = 0xE62D;
    s.PwrAnalog = 100;
    s.Vccin = 4.999f;
    s.Vddin = 3.3f;
    s.Vcc = 5.0f;
    s.Vdd = 3.25f;
    s.Tp1H = 1.5f;
    s.Tp1L = 1.0f;
    s.Tp2H = 0.75f;
    s.Tp2L = -2.5f;
    return s;
}

class StatusText : public ::testing::Test {
  protected:
    // CMcCommand is built from the address of a port pointer; every FormatStatus call here runs
    // with that pointer left null.
    CIOPort* noPort = nullptr;
    CMcCommand cmd{&noPort};
};

}  // namespace

// Lines follow the record order, except that Fe_Vcc and Fe_Vdd alternate by index. ExtraReadings,
// ExtraWords, ExtraReading and ExtraByte get no line, which is how 64 lines come out.
TEST_F(StatusText, CcbStatusWholeText) {
    const std::string expected =
        "Ccb_ID=-5\r\nVersion=3.14\r\nMcType=2\r\n"
        "PwrAn=1\r\nPwrCK=0\r\nPwrLed=1\r\nPwrRpc=0\r\nPwrTrbBuf=0\r\nPwrTrbVcc=0\r\nPwrSO=0\r\n"
        "PwrDU=0\r\n"
        "PwrDD=0\r\nPwrSBCK=0\r\nPwrTH=0\r\nTTCrdy=0\r\nPwrFlash=0\r\nEnTtcCkMuxB1w=0\r\n"
        "QPLL1rdy=0\r\nQPLL2rdy=1\r\n"
        "PwrTrb=0x7F\r\nPwrRob=0xFFFFFF80\r\n"
        "AlrmPwrAn=0\r\nAlrmPwrCK=1\r\nAlrmPwrLed=0\r\nAlrmPwrRpc=0\r\nAlrmPwrTrbBuf=0\r\n"
        "AlrmPwrTrbVcc=0\r\nAlrmPwrSO=0\r\nAlrmPwrDU=0\r\n"
        "AlrmPwrDD=0\r\nAlrmPwrSBCK=0\r\nAlrmPwrTH=0\r\nAlrmTTC=0\r\nAlrmPwrFlash=0\r\n"
        "AlrmB1w=0\r\nAlrmQPLL1=1\r\nAlrmQPLL2=0\r\n"
        "AlrmPwrTrb=0x01\r\nAlrmPwrRob=0xFFFFFFFF\r\nAlrmTempTrb=0x10\r\nAlrmTempRob=0x0A\r\n"
        "LoseLockCount=-3\r\nRamAddr=0xDEADBEEF\r\nSeuRam=12\r\nIntRamAddr=0x00AB\r\n"
        "SeuIntRam=1\r\nSeuBTI=2\r\nSeuTRACO=3\r\nSeuLUT=4\r\nSeuTSS=-5\r\n"
        "Vccin=5.00\r\nVddin=3.30\r\nVcc=-0.00\r\nVdd=2.50\r\n"
        "Tp1L=1.00\r\nTp1H=1.50\r\nTp2L=2.00\r\nTp2H=2.25\r\n"
        "Fe_Vcc=1.10\r\nFe_Vdd=2.10\r\nFe_Vcc=1.20\r\nFe_Vdd=2.20\r\nFe_Vcc=1.30\r\n"
        "Fe_Vdd=2.30\r\n";
    const std::string text = cmd.FormatStatus(SampleCcb());
    EXPECT_EQ(text, expected);
    EXPECT_EQ(Lines(text).size(), 64u);
}

// Startup and Crash print as bare eight-digit hex, and their CRCs get no line. RSR carries the 0x
// prefix, but FlashID and RefreshAddr do not.
TEST_F(StatusText, SbStatusWholeText) {
    const std::string expected =
        "RSR=0xFFFFFF80\r\nSB_ID=-25536\r\nVERSION=2.7\r\n"
        "EUartIRQ=0\r\nTTCi2c=1\r\nEnMuxTtcCk=1\r\nCpldTtc=0\r\nQpllARdy=0\r\nQpllBRdy=0\r\n"
        "QpllAChng=0\r\nQpllBChng=0\r\n"
        "IUart=1\r\nEUartA=0\r\nEUartB=0\r\nExtRam=0\r\nFlash=0\r\nAutoRun=0\r\nTTCrxRdy=0\r\n"
        "LinkAutoset=1\r\n"
        "PwrRam=-1\r\nErrRam=0\r\nvErrRam=3\r\nPwrFlash=4\r\nFlashID=FFFF9000\r\n"
        "LinkOfs=-32768\r\nLinkHyst=6\r\nLinkAmp=7\r\nLinkThr=8\r\n"
        "SEUCounter=-9\r\nRefreshAddr=00000ABC\r\nStartup=12345678\r\nCrash=00001234\r\n"
        "PwrAnalog=100\r\n"
        "Vccin=5.00\r\nVddin=3.30\r\nVcc=5.00\r\nVdd=3.25\r\n"
        "Tp1H=1.50\r\nTp1L=1.00\r\nTp2H=0.75\r\nTp2L=-2.50\r\n";
    const std::string text = cmd.FormatStatus(SampleSb());
    EXPECT_EQ(text, expected);
    EXPECT_EQ(Lines(text).size(), 41u);
}

// Two-byte masks print four hex digits and four-byte masks eight. The exception is 0x8000 in a
// signed word, which widens to 0xFFFF8000.
TEST_F(StatusText, FeTestResultWholeText) {
    FeTestResult r{};
    r.FeTestI2C[0] = 0;
    r.FeTestI2C[1] = -1;
    r.FeTestI2C[2] = 5;
    r.SlPresMsk[0] = 0x0F;
    r.SlPresMsk[1] = static_cast<int16_t>(0x8000);
    r.SlPresMsk[2] = 0x7FFF;
    r.SlBrdPresMsk[0] = 1;
    r.SlBrdPresMsk[1] = 0x80000000;
    r.SlBrdPresMsk[2] = 0xFFFFFFFF;
    r.SlExBrdMsk[0] = 0;
    r.SlExBrdMsk[1] = 0x1234;
    r.SlExBrdMsk[2] = 0xCAFEF00D;
    EXPECT_EQ(cmd.FormatStatus(r),
              "FeTestI2C[0]=0\r\nFeTestI2C[1]=-1\r\nFeTestI2C[2]=5\r\n"
              "SlPresMsk[0]=0x000F\r\nSlPresMsk[1]=0xFFFF8000\r\nSlPresMsk[2]=0x7FFF\r\n"
              "SlBrdPresMsk[0]=0x00000001\r\nSlBrdPresMsk[1]=0x80000000\r\n"
              "SlBrdPresMsk[2]=0xFFFFFFFF\r\n"
              "SlExBrdMsk[0]=0x00000000\r\nSlExBrdMsk[1]=0x00001234\r\n"
              "SlExBrdMsk[2]=0xCAFEF00D\r\n");
}

// 19 picks the CCB record, 233 the SB record and 76 the FE test result. Every other kind gives an
// empty string, including −19 and 19 + 256, so the kind is not cut down to a byte.
TEST_F(StatusText, KindChoosesTheRecord) {
    proto::StatusRecord record{};
    record.Ccb = SampleCcb();
    EXPECT_EQ(cmd.FormatStatus(19, record), cmd.FormatStatus(record.Ccb));
    record.Sb = SampleSb();
    EXPECT_EQ(cmd.FormatStatus(233, record), cmd.FormatStatus(record.Sb));
    record.Fe = FeTestResult{};
    record.Fe.FeTestI2C[1] = 9;
    EXPECT_EQ(cmd.FormatStatus(76, record), cmd.FormatStatus(record.Fe));
    for (int32_t kind : {0, 20, 77, 232, -19, 19 + 256}) {
        EXPECT_EQ(cmd.FormatStatus(kind, record), "") << kind;
    }
}

// Indices 30 and 31 are the Startup and Crash lines: three header lines, sixteen flags and eleven
// values come first. A value whose CRC does not match prints INVALID in place of the number.
TEST_F(StatusText, CheckWordLines) {
    struct Case {
        uint32_t startup;
        uint16_t startupCrc;
        uint16_t crash;
        uint16_t crashCrc;
        const char* line31;
        const char* line32;
    };
    const Case cases[] = {
        {0x00000000, 0x99CF, 0x0000, 0x1D0F, "Startup=00000000", "Crash=00000000"},
        {0x00000000, 0x99CE, 0x0000, 0x1D0E, "Startup=INVALID", "Crash=INVALID"},
        {0x12345678, 0x4935, 0x1234, 0xE62D, "Startup=12345678", "Crash=00001234"},
        // Complements of all-ones are zeros, whose CRC is 0; Crash is unsigned.
        {0xFFFFFFFF, 0x0000, 0xFFFF, 0x0000, "Startup=FFFFFFFF", "Crash=0000FFFF"},
        {0x12345678, 0x0000, 0xFFFF, 0x1D0F, "Startup=INVALID", "Crash=INVALID"},
    };
    for (const auto& c : cases) {
        SbStatus s = SampleSb();
        s.Startup = c.startup;
        s.StartupCrc = c.startupCrc;
        s.Crash = c.crash;
        s.CrashCrc = c.crashCrc;
        const std::vector<std::string> lines = Lines(cmd.FormatStatus(s));
        ASSERT_EQ(lines.size(), 41u);
        EXPECT_EQ(lines[30], c.line31) << std::hex << c.startup;
        EXPECT_EQ(lines[31], c.line32) << std::hex << c.crash;
    }
}

TEST_F(StatusText, SignExtensionOfNarrowFields) {
    struct Case {
        int8_t pwrTrb;
        const char* line;
    };
    for (const Case& c : {Case{0x7F, "PwrTrb=0x7F"}, Case{-128, "PwrTrb=0xFFFFFF80"},
                          Case{0, "PwrTrb=0x00"}, Case{-1, "PwrTrb=0xFFFFFFFF"}}) {
        CcbStatus s = SampleCcb();
        s.PwrTrb = c.pwrTrb;
        EXPECT_EQ(Lines(cmd.FormatStatus(s))[19], c.line);
    }
    CcbStatus ccb = SampleCcb();
    ccb.IntRamAddr = 0xFFFF;
    EXPECT_EQ(Lines(cmd.FormatStatus(ccb))[44], "IntRamAddr=0xFFFF");
    SbStatus sb = SampleSb();
    sb.SB_ID = 0x7FFF;
    sb.FlashID = 0x0123;
    sb.RSR = 0x05;
    const std::vector<std::string> lines = Lines(cmd.FormatStatus(sb));
    EXPECT_EQ(lines[0], "RSR=0x05");
    EXPECT_EQ(lines[1], "SB_ID=32767");
    EXPECT_EQ(lines[23], "FlashID=0123");
}

// From the wire bit to the printed line: a block with one flag bit set must
// print exactly that flag's line as 1 (the SbStatus lines are not in bit order).
TEST_F(StatusText, EachFlagBitPrintsOnItsOwnLine) {
    struct Case {
        int32_t kind;
        size_t wireOffset;
        int bit;
        const char* line;
    };
    const Case cases[] = {
        {19, 8, 0, "PwrAn=1"},          {19, 8, 1, "PwrCK=1"},
        {19, 8, 2, "PwrLed=1"},         {19, 8, 3, "PwrRpc=1"},
        {19, 8, 4, "PwrTrbBuf=1"},      {19, 8, 5, "PwrTrbVcc=1"},
        {19, 8, 6, "PwrSO=1"},          {19, 8, 7, "PwrDU=1"},
        {19, 9, 0, "PwrDD=1"},          {19, 9, 1, "PwrSBCK=1"},
        {19, 9, 2, "PwrTH=1"},          {19, 9, 3, "TTCrdy=1"},
        {19, 9, 4, "PwrFlash=1"},       {19, 9, 5, "EnTtcCkMuxB1w=1"},
        {19, 9, 6, "QPLL1rdy=1"},       {19, 9, 7, "QPLL2rdy=1"},
        {19, 12, 0, "AlrmPwrAn=1"},     {19, 12, 1, "AlrmPwrCK=1"},
        {19, 12, 2, "AlrmPwrLed=1"},    {19, 12, 3, "AlrmPwrRpc=1"},
        {19, 12, 4, "AlrmPwrTrbBuf=1"}, {19, 12, 5, "AlrmPwrTrbVcc=1"},
        {19, 12, 6, "AlrmPwrSO=1"},     {19, 12, 7, "AlrmPwrDU=1"},
        {19, 13, 0, "AlrmPwrDD=1"},     {19, 13, 1, "AlrmPwrSBCK=1"},
        {19, 13, 2, "AlrmPwrTH=1"},     {19, 13, 3, "AlrmTTC=1"},
        {19, 13, 4, "AlrmPwrFlash=1"},  {19, 13, 5, "AlrmB1w=1"},
        {19, 13, 6, "AlrmQPLL1=1"},     {19, 13, 7, "AlrmQPLL2=1"},
        {233, 7, 0, "EUartIRQ=1"},      {233, 7, 1, "TTCi2c=1"},
        {233, 7, 2, "CpldTtc=1"},       {233, 7, 3, "QpllARdy=1"},
        {233, 7, 4, "QpllBRdy=1"},      {233, 7, 5, "QpllAChng=1"},
        {233, 7, 6, "QpllBChng=1"},     {233, 7, 7, "EnMuxTtcCk=1"},
        {233, 8, 0, "IUart=1"},         {233, 8, 1, "EUartA=1"},
        {233, 8, 2, "EUartB=1"},        {233, 8, 3, "ExtRam=1"},
        {233, 8, 4, "Flash=1"},         {233, 8, 5, "AutoRun=1"},
        {233, 8, 6, "TTCrxRdy=1"},      {233, 8, 7, "LinkAutoset=1"},
    };
    for (const auto& c : cases) {
        // The table holds only kinds 19 and 233, so anything not 19 is the SB record.
        const bool ccb = c.kind == 19;
        std::vector<uint8_t> wire(ccb ? proto::kCcbStatusWireSize : proto::kSbStatusWireSize, 0);
        wire[c.wireOffset] = static_cast<uint8_t>(1u << c.bit);
        proto::StatusRecord record{};
        if (ccb) {
            DecodeStruct(record.Ccb, wire.data(), wire.size(), proto::kCcbStatusDescription);
        } else {
            DecodeStruct(record.Sb, wire.data(), wire.size(), proto::kSbStatusDescription);
        }
        std::vector<std::string> ones;
        for (const std::string& line : Lines(cmd.FormatStatus(c.kind, record))) {
            // The length check keeps compare within the string for very short lines.
            if (line.size() > 2 && line.compare(line.size() - 2, 2, "=1") == 0) {
                ones.push_back(line);
            }
        }
        EXPECT_EQ(ones, std::vector<std::string>{c.line})
            << c.kind << " " << c.wireOffset << "." << c.bit;
    }
}

// Each byte becomes two upper-case hex digits and a space, the last byte included. text starts as
// "left over", so the result must replace it, and no bytes give an empty string.
TEST(BytesToHex, Texts) {
    struct Case {
        std::vector<uint8_t> bytes;
        const char* text;
    };
    const Case cases[] = {
        {{0x0A, 0xFF}, "0A FF "},
        {{}, ""},
        {{0x00, 0x80, 0x7F, 0xC3, 0x15, 0x45, 0x40, 0x8F, 0x01, 0x10},
         "00 80 7F C3 15 45 40 8F 01 10 "},
    };
    for (const auto& c : cases) {
        std::string text = "left over";
        BytesToHex(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), text);
        EXPECT_EQ(text, c.text);
    }
}
