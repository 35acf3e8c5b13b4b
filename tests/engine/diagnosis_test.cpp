// The record checks, the DAC diagnosis, the string table and the limit table,
// called directly: every expected text is written out in expected_texts.h.

#include "engine/diagnosis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "engine/limits.h"
#include "engine/strings.h"
#include "engine_harness.h"
#include "expected_texts.h"

namespace ve = veltro::engine;
using veltro::testing::Channel;
using veltro::testing::ExpectedStrings;
using veltro::testing::Recorder;
using veltro::testing::T;
using veltro::testing::Unexpected;

namespace {

// The start-up status every check passes: all flags set, the readings
// in the middle of their ranges.
SbStatus GoodSb() {
    SbStatus s;
    // memset zeroes every field first, so fields not set below, such as StartupCrc, CrashCrc,
    // LinkOfs and LinkThr, start at 0 and no field is left undefined.
    std::memset(&s, 0, sizeof s);
    s.EUartIRQ = s.TTCi2c = s.CpldTtc = s.QpllARdy = s.QpllBRdy = s.QpllAChng = s.QpllBChng =
        s.EnMuxTtcCk = 1;
    s.IUart = s.EUartA = s.EUartB = s.ExtRam = s.Flash = s.AutoRun = s.TTCrxRdy = s.LinkAutoset = 1;
    s.PwrRam = 1;
    s.ErrRam = 0;
    s.vErrRam = 0;
    s.PwrFlash = 1;
    // 0x1FDA is the value the limit table accepts for FlashID; 0x1FDB fails.
    s.FlashID = 0x1FDA;
    // Hysteresis 14 lies inside the accepted 10 to 18; amplitude 10 is the lowest accepted value
    // and has no upper bound.
    s.LinkHyst = 14;
    s.LinkAmp = 10;
    s.PwrAnalog = 1;
    // Startup and Crash at 0 add no text whatever their check words hold.
    s.Startup = 0;
    s.Crash = 0;
    // Supplies sit inside their bounds: Vccin 5.5 over the 5.3 minimum, Vddin 3.8 over the
    // start-up minimum 3.7, Vcc inside 4.75 to 5.25, Vdd inside 3.135 to 3.465, and Tp1 = 2.48 -
    // 1.25 = 1.23 and Tp2 = 2.47 - 1.24 = 1.23 inside 1.21 to 1.25.
    s.Vccin = 5.5f;
    s.Vddin = 3.8f;
    s.Vcc = 5.0f;
    s.Vdd = 3.3f;
    s.Tp1H = 2.48f;
    s.Tp1L = 1.25f;
    s.Tp2H = 2.47f;
    s.Tp2L = 1.24f;
    return s;
}

// Running-status counterpart of GoodSb with the same supplies; Vddin 3.8 also clears the running
// minimum of 3.6, and memset leaves every alarm at 0, which matters because any set power alarm
// fails the check.
CcbStatus GoodCcb() {
    CcbStatus s;
    std::memset(&s, 0, sizeof s);
    s.PwrAn = s.PwrCK = s.PwrLed = s.PwrRpc = s.PwrTrbBuf = s.PwrTrbVcc = s.PwrSO = s.PwrDU = 1;
    s.PwrDD = s.PwrSBCK = s.PwrTH = s.TTCrdy = s.PwrFlash = s.EnTtcCkMuxB1w = s.QPLL1rdy =
        s.QPLL2rdy = 1;
    s.Vccin = 5.5f;
    s.Vddin = 3.8f;
    s.Vcc = 5.0f;
    s.Vdd = 3.3f;
    s.Tp1L = 1.25f;
    s.Tp1H = 2.48f;
    s.Tp2L = 1.24f;
    s.Tp2H = 2.47f;
    return s;
}

// Mask 8 is the value accepted for SlPresMsk and the zeroed FeTestI2C entries all pass; the board
// presence masks are set to 0xFF but are not judged.
FeTestResult GoodFe() {
    FeTestResult r;
    std::memset(&r, 0, sizeof r);
    for (int i = 0; i < 3; ++i) {
        r.SlPresMsk[i] = 8;
        r.SlBrdPresMsk[i] = 0xFF;
    }
    return r;
}

// A named change applied to a good record and the exact text the check should append; an empty
// info means the check must also pass.
template <typename Record>
struct CheckCase {
    const char* name;
    std::function<void(Record&)> change;
    std::string info;  // what the check appends
};

// Tp1H - Tp1L computed in float rounds up to 1.21 exactly, in double it
// stays below; and the same at the upper bound of 1.25.
constexpr float kTpLowH = 1.51f;
// With kTpL, kTpLowH gives a Tp1 difference just under 1.21 and kTpHighH a Tp2 difference just
// over 1.25 in double; the cases below expect both to fail, which holds only if the checks
// subtract in double.
constexpr float kTpHighH = 1.5500000715255737f;
constexpr float kTpL = 0.3f;

}  // namespace

// Flag rules pinned here: each external UART adds its own T(104); PwrRam and PwrAnalog must be
// exactly 1, so 2 fails too; any nonzero ErrRam, even -1, fails; FlashID is compared on all 16
// bits, so 0x9FDA, negative as int16_t, fails; LinkHyst passes from 10 to 18 inclusive, and
// LinkAmp has only its lower bound of 10.
TEST(CheckSbStatus, EachCheckAppendsItsTextAndFails) {
    // Float cases compare the float widened to double with a decimal bound: 5.3f and 3.7f lie just
    // above 5.3 and 3.7 and pass, 3.135f lies just below 3.135 and fails, 3.465f lies just below
    // 3.465 and passes, and Vddin 3.6f fails the start-up minimum of 3.7.
    const std::vector<CheckCase<SbStatus>> cases = {
        {"healthy", [](SbStatus&) {}, ""},
        {"IUart", [](SbStatus& s) { s.IUart = 0; }, Unexpected("Internal UART\r\n")},
        {"EUartA", [](SbStatus& s) { s.EUartA = 0; }, T(104)},
        {"EUartB", [](SbStatus& s) { s.EUartB = 0; }, T(104)},
        {"both external UARTs", [](SbStatus& s) { s.EUartA = s.EUartB = 0; }, T(104) + T(104)},
        {"EUartIRQ", [](SbStatus& s) { s.EUartIRQ = 0; }, T(105)},
        {"ExtRam", [](SbStatus& s) { s.ExtRam = 0; }, Unexpected("RAM\r\n")},
        {"Flash", [](SbStatus& s) { s.Flash = 0; }, Unexpected("FLASH\r\n")},
        {"CpldTtc", [](SbStatus& s) { s.CpldTtc = 0; }, T(107)},
        {"LinkAutoset", [](SbStatus& s) { s.LinkAutoset = 0; }, T(108)},
        {"PwrRam 0", [](SbStatus& s) { s.PwrRam = 0; }, Unexpected("POWER RAM\r\n")},
        {"PwrRam 2", [](SbStatus& s) { s.PwrRam = 2; }, Unexpected("POWER RAM\r\n")},
        {"ErrRam 1", [](SbStatus& s) { s.ErrRam = 1; }, Unexpected("RAM\r\n")},
        {"ErrRam -1", [](SbStatus& s) { s.ErrRam = -1; }, Unexpected("RAM\r\n")},
        {"vErrRam", [](SbStatus& s) { s.vErrRam = 3; }, Unexpected("RAM\r\n")},
        {"PwrFlash", [](SbStatus& s) { s.PwrFlash = 0; }, Unexpected("POWER FLASH\r\n")},
        {"FlashID off by one", [](SbStatus& s) { s.FlashID = 0x1FDB; }, Unexpected("FLASH ID\r\n")},
        {"FlashID top bit", [](SbStatus& s) { s.FlashID = static_cast<int16_t>(0x9FDA); },
         Unexpected("FLASH ID\r\n")},
        {"LinkHyst 10", [](SbStatus& s) { s.LinkHyst = 10; }, ""},
        {"LinkHyst 18", [](SbStatus& s) { s.LinkHyst = 18; }, ""},
        {"LinkHyst 9", [](SbStatus& s) { s.LinkHyst = 9; }, T(108)},
        {"LinkHyst 19", [](SbStatus& s) { s.LinkHyst = 19; }, T(108)},
        {"LinkHyst negative", [](SbStatus& s) { s.LinkHyst = -14; }, T(108)},
        {"LinkAmp large", [](SbStatus& s) { s.LinkAmp = 32767; }, ""},
        {"LinkAmp 9", [](SbStatus& s) { s.LinkAmp = 9; }, T(108)},
        {"LinkAmp negative", [](SbStatus& s) { s.LinkAmp = -1; }, T(108)},
        {"three link faults",
         [](SbStatus& s) {
             // LinkAutoset, LinkHyst and LinkAmp each append their own T(108), so three failures
             // give three copies.
             s.LinkAutoset = 0;
             s.LinkHyst = 19;
             s.LinkAmp = 9;
         },
         T(108) + T(108) + T(108)},
        {"PwrAnalog 0", [](SbStatus& s) { s.PwrAnalog = 0; }, T(109)},
        {"PwrAnalog 2", [](SbStatus& s) { s.PwrAnalog = 2; }, T(109)},
        {"Startup 1 valid",
         [](SbStatus& s) {
             // Start-up text 110 appears only when Startup is 1 and StartupCrc is the matching
             // check word.
             s.Startup = 1;
             s.StartupCrc = 0xEF7B;
         },
         T(110)},
        {"Startup 1 bad check word",
         [](SbStatus& s) {
             // With the check word one off, a Startup of 1 passes silently instead of reporting.
             s.Startup = 1;
             s.StartupCrc = 0xEF7A;
         },
         ""},
        {"Startup 0 valid",
         [](SbStatus& s) {
             // A Startup of 0 passes even when its check word matches.
             s.Startup = 0;
             s.StartupCrc = 0x99CF;
         },
         ""},
        {"Crash valid",
         [](SbStatus& s) {
             // A nonzero Crash with its matching check word adds T(111).
             s.Crash = 0x1234;
             s.CrashCrc = 0xE62D;
         },
         T(111)},
        {"Crash bad check word",
         [](SbStatus& s) {
             // One off in the check word and the crash goes unreported; Crash 0 likewise adds
             // nothing.
             s.Crash = 0x1234;
             s.CrashCrc = 0xE62C;
         },
         ""},
        {"Crash 0 valid",
         [](SbStatus& s) {
             s.Crash = 0;
             s.CrashCrc = 0x1D0F;
         },
         ""},
        {"Vccin float of 5.3", [](SbStatus& s) { s.Vccin = 5.3f; }, ""},
        {"Vccin 5.29", [](SbStatus& s) { s.Vccin = 5.29f; }, T(112)},
        {"Vddin float of 3.7", [](SbStatus& s) { s.Vddin = 3.7f; }, ""},
        {"Vddin 3.69", [](SbStatus& s) { s.Vddin = 3.69f; }, T(113)},
        {"Vddin float of 3.6 (start-up limit 3.7)", [](SbStatus& s) { s.Vddin = 3.6f; }, T(113)},
        {"Vcc 4.75", [](SbStatus& s) { s.Vcc = 4.75f; }, ""},
        {"Vcc 5.25", [](SbStatus& s) { s.Vcc = 5.25f; }, ""},
        {"Vcc 4.74", [](SbStatus& s) { s.Vcc = 4.74f; }, T(114)},
        {"Vcc 5.26", [](SbStatus& s) { s.Vcc = 5.26f; }, T(114)},
        {"Vdd float of 3.135", [](SbStatus& s) { s.Vdd = 3.135f; }, T(115)},
        {"Vdd 3.14", [](SbStatus& s) { s.Vdd = 3.14f; }, ""},
        {"Vdd float of 3.465", [](SbStatus& s) { s.Vdd = 3.465f; }, ""},
        {"Vdd 3.47", [](SbStatus& s) { s.Vdd = 3.47f; }, T(115)},
        {"Tp1 exactly 1.25",
         [](SbStatus& s) {
             // 2.5f - 1.25f is exactly 1.25, so the upper bound is inclusive.
             s.Tp1H = 2.5f;
             s.Tp1L = 1.25f;
         },
         ""},
        {"Tp1 1.26",
         [](SbStatus& s) {
             // 2.51f - 1.25f, about 1.26, lies over the 1.25 maximum.
             s.Tp1H = 2.51f;
             s.Tp1L = 1.25f;
         },
         T(116)},
        {"Tp1 1.2",
         [](SbStatus& s) {
             // 2.45f - 1.25f, about 1.2, lies under the 1.21 minimum.
             s.Tp1H = 2.45f;
             s.Tp1L = 1.25f;
         },
         T(116)},
        {"Tp1 just below 1.21 in double",
         [](SbStatus& s) {
             s.Tp1H = kTpLowH;
             s.Tp1L = kTpL;
         },
         T(116)},
        {"Tp2 just above 1.25 in double",
         [](SbStatus& s) {
             s.Tp2H = kTpHighH;
             s.Tp2L = kTpL;
         },
         T(117)},
        {"Tp2 1.2",
         [](SbStatus& s) {
             // Tp2 has its own text, T(117), for the same range as Tp1.
             s.Tp2H = 2.44f;
             s.Tp2L = 1.24f;
         },
         T(117)},
        {"TTCrxRdy", [](SbStatus& s) { s.TTCrxRdy = 0; }, T(141)},
        {"TTCi2c", [](SbStatus& s) { s.TTCi2c = 0; }, T(143)},
        {"flags nobody checks",
         [](SbStatus& s) {
             // None of these fields is judged, so even LinkOfs -500 and LinkThr 9999 add nothing.
             s.AutoRun = 0;
             s.QpllARdy = 0;
             s.EnMuxTtcCk = 0;
             s.LinkOfs = -500;
             s.LinkThr = 9999;
         },
         ""},
        {"everything wrong, in check order",
         [](SbStatus& s) {
             // Every check fails, and the expected string fixes check order: LinkAutoset's T(108)
             // follows CpldTtc's T(107) while LinkHyst's and LinkAmp's come after FLASH ID, and
             // RAM appears three times, for ExtRam, ErrRam and vErrRam.
             s.IUart = s.EUartA = s.EUartB = s.EUartIRQ = s.ExtRam = s.Flash = s.CpldTtc =
                 s.LinkAutoset = 0;
             s.PwrRam = 0;
             s.ErrRam = 1;
             s.vErrRam = 1;
             s.PwrFlash = 0;
             s.FlashID = 0;
             s.LinkHyst = 9;
             s.LinkAmp = 9;
             s.PwrAnalog = 0;
             s.Startup = 1;
             s.StartupCrc = 0xEF7B;
             s.Crash = 0x1234;
             s.CrashCrc = 0xE62D;
             // Each supply is pushed past one bound: Vccin, Vddin, Vcc and Vdd under their
             // minimums, Tp1 = 1.0 under 1.21 and Tp2 = 1.5 over 1.25.
             s.Vccin = 5.0f;
             s.Vddin = 3.5f;
             s.Vcc = 4.0f;
             s.Vdd = 3.0f;
             s.Tp1H = 2.0f;
             s.Tp1L = 1.0f;
             s.Tp2H = 2.5f;
             s.Tp2L = 1.0f;
             s.TTCrxRdy = 0;
             s.TTCi2c = 0;
         },
         Unexpected("Internal UART\r\n") + T(104) + T(104) + T(105) + Unexpected("RAM\r\n") +
             Unexpected("FLASH\r\n") + T(107) + T(108) + Unexpected("POWER RAM\r\n") +
             Unexpected("RAM\r\n") + Unexpected("RAM\r\n") + Unexpected("POWER FLASH\r\n") +
             Unexpected("FLASH ID\r\n") + T(108) + T(108) + T(109) + T(110) + T(111) + T(112) +
             T(113) + T(114) + T(115) + T(116) + T(117) + T(141) + T(143)},
    };
    for (const auto& c : cases) {
        SbStatus s = GoodSb();
        c.change(s);
        // info starts with text of its own, so the check must append after it and never clear it;
        // passed must be true exactly when nothing was appended.
        std::string info = "before\r\n";
        const bool passed = ve::CheckSbStatus(s, info);
        EXPECT_EQ(info, "before\r\n" + c.info) << c.name;
        EXPECT_EQ(passed, c.info.empty()) << c.name;
    }
}

TEST(CheckCcbStatus, EachCheckAppendsItsTextAndFails) {
    // PwrAn reuses T(109), the start-up PwrAnalog text; Vddin 3.61 passes the running minimum of
    // 3.6 while 3.6f, just under 3.6 in double, fails; Vcc bounds 4.75 and 5.25 are inclusive; Vdd
    // 3.135f fails as in the start-up check.
    const std::vector<CheckCase<CcbStatus>> cases = {
        {"healthy", [](CcbStatus&) {}, ""},
        {"PwrAn", [](CcbStatus& s) { s.PwrAn = 0; }, T(109)},
        {"PwrCK", [](CcbStatus& s) { s.PwrCK = 0; }, T(118)},
        {"PwrLed", [](CcbStatus& s) { s.PwrLed = 0; }, T(119)},
        {"PwrRpc", [](CcbStatus& s) { s.PwrRpc = 0; }, T(120)},
        {"EnTtcCkMuxB1w", [](CcbStatus& s) { s.EnTtcCkMuxB1w = 0; }, T(121)},
        {"Vccin 5.29", [](CcbStatus& s) { s.Vccin = 5.29f; }, T(112)},
        {"Vddin float of 3.6", [](CcbStatus& s) { s.Vddin = 3.6f; }, T(113)},
        {"Vddin 3.61 (running limit 3.6)", [](CcbStatus& s) { s.Vddin = 3.61f; }, ""},
        {"Vcc 4.75", [](CcbStatus& s) { s.Vcc = 4.75f; }, ""},
        {"Vcc 5.25", [](CcbStatus& s) { s.Vcc = 5.25f; }, ""},
        {"Vcc 5.26", [](CcbStatus& s) { s.Vcc = 5.26f; }, T(114)},
        {"Vdd float of 3.135", [](CcbStatus& s) { s.Vdd = 3.135f; }, T(115)},
        {"Vdd 3.47", [](CcbStatus& s) { s.Vdd = 3.47f; }, T(115)},
        {"Tp1 exactly 1.25",
         [](CcbStatus& s) {
             // The same inclusive upper bound and double subtraction as in the start-up check.
             s.Tp1H = 2.5f;
             s.Tp1L = 1.25f;
         },
         ""},
        {"Tp1 just below 1.21 in double",
         [](CcbStatus& s) {
             s.Tp1H = kTpLowH;
             s.Tp1L = kTpL;
         },
         T(116)},
        {"Tp2 just above 1.25 in double",
         [](CcbStatus& s) {
             s.Tp2H = kTpHighH;
             s.Tp2L = kTpL;
         },
         T(117)},
        {"QPLL1rdy", [](CcbStatus& s) { s.QPLL1rdy = 0; }, T(137)},
        {"QPLL2rdy", [](CcbStatus& s) { s.QPLL2rdy = 0; }, T(138)},
        {"AlrmQPLL1", [](CcbStatus& s) { s.AlrmQPLL1 = 1; }, T(139)},
        {"AlrmQPLL2", [](CcbStatus& s) { s.AlrmQPLL2 = 1; }, T(140)},
        {"flags nobody checks",
         [](CcbStatus& s) {
             // None of these changes is judged: the check still passes with nothing appended.
             s.PwrTrbBuf = 0;
             s.TTCrdy = 0;
             s.AlrmPwrTrbBuf = 1;
             s.AlrmTTC = 1;
             s.AlrmPwrTrb = -1;
             s.Fe_Vcc[0] = 0.0f;
         },
         ""},
        {"everything wrong, in check order",
         [](CcbStatus& s) {
             s.PwrAn = s.PwrCK = s.PwrLed = s.PwrRpc = s.EnTtcCkMuxB1w = 0;
             // AlrmPwrCK fails the check but adds no text, so the expected string has nothing for
             // it.
             s.AlrmPwrCK = 1;
             s.Vccin = 5.0f;
             s.Vddin = 3.5f;
             s.Vcc = 5.5f;
             s.Vdd = 3.0f;
             s.Tp1H = 2.0f;
             s.Tp1L = 1.0f;
             s.Tp2H = 2.5f;
             s.Tp2L = 1.0f;
             s.QPLL1rdy = s.QPLL2rdy = 0;
             s.AlrmQPLL1 = s.AlrmQPLL2 = 1;
         },
         T(109) + T(118) + T(119) + T(120) + T(121) + T(112) + T(113) + T(114) + T(115) + T(116) +
             T(117) + T(137) + T(138) + T(139) + T(140)},
    };
    for (const auto& c : cases) {
        CcbStatus s = GoodCcb();
        c.change(s);
        // As in the start-up loop, the leading "x" proves the check appends rather than replaces.
        std::string info = "x";
        const bool passed = ve::CheckCcbStatus(s, info);
        EXPECT_EQ(info, "x" + c.info) << c.name;
        EXPECT_EQ(passed, c.info.empty()) << c.name;
    }
}

TEST(CheckCcbStatus, PowerAlarmsFailWithoutAText) {
    // Each of the four power alarms alone fails the check while leaving info empty, so a caller
    // must read the return value, not the text, to see the failure.
    const std::vector<std::function<void(CcbStatus&)>> alarms = {
        [](CcbStatus& s) { s.AlrmPwrAn = 1; },
        [](CcbStatus& s) { s.AlrmPwrCK = 1; },
        [](CcbStatus& s) { s.AlrmPwrLed = 1; },
        [](CcbStatus& s) { s.AlrmPwrRpc = 1; },
    };
    for (size_t i = 0; i < alarms.size(); ++i) {
        CcbStatus s = GoodCcb();
        alarms[i](s);
        std::string info;
        EXPECT_FALSE(ve::CheckCcbStatus(s, info)) << "alarm " << i;
        EXPECT_EQ(info, "") << "alarm " << i;
    }
}

TEST(CheckFeTest, EachFrontEndHasItsText) {
    // FeTestI2C fails on any nonzero value, negative included; SlPresMsk must be exactly 8, so 9
    // and 0x0108 fail; front end i reports T(122 + i) for either fault.
    const std::vector<CheckCase<FeTestResult>> cases = {
        {"healthy", [](FeTestResult&) {}, ""},
        {"I2C 0", [](FeTestResult& r) { r.FeTestI2C[0] = 1; }, T(122)},
        {"I2C 1 negative", [](FeTestResult& r) { r.FeTestI2C[1] = -1; }, T(123)},
        {"I2C 2", [](FeTestResult& r) { r.FeTestI2C[2] = 5; }, T(124)},
        {"mask 0 empty", [](FeTestResult& r) { r.SlPresMsk[0] = 0; }, T(122)},
        {"mask 1 is 9", [](FeTestResult& r) { r.SlPresMsk[1] = 9; }, T(123)},
        {"mask 2 high bits", [](FeTestResult& r) { r.SlPresMsk[2] = 0x0108; }, T(124)},
        {"board masks are not judged",
         [](FeTestResult& r) {
             r.SlBrdPresMsk[0] = 0;
             r.SlExBrdMsk[2] = 0xFFFFFFFF;
         },
         ""},
        {"everything wrong, in check order",
         [](FeTestResult& r) {
             // All I2C texts come first for front ends 0 to 2, then all mask texts in the same
             // order.
             for (int i = 0; i < 3; ++i) {
                 r.FeTestI2C[i] = 1;
                 r.SlPresMsk[i] = 0;
             }
         },
         T(122) + T(123) + T(124) + T(122) + T(123) + T(124)},
    };
    for (const auto& c : cases) {
        FeTestResult r = GoodFe();
        c.change(r);
        // info starts empty here, so the comparison covers the whole appended text.
        std::string info;
        const bool passed = ve::CheckFeTest(r, info);
        EXPECT_EQ(info, c.info) << c.name;
        EXPECT_EQ(passed, c.info.empty()) << c.name;
    }
}

TEST(DacDiagnosis, OneTextPerClearedBitAfterTheHeading) {
    // Each cleared bit among 0 to 6 adds texts 126 to 132 in bit order, bit 8 adds 133 and bit 9
    // adds 134, all after the heading T(135); for example 0x037E clears only bit 0 and gives
    // T(135) + T(126), while 0xFFFF still fails with the heading alone.
    const std::string allBits =
        T(126) + T(127) + T(128) + T(129) + T(130) + T(131) + T(132) + T(133) + T(134);
    const struct {
        uint16_t word;
        std::string info;
    } cases[] = {
        {0x037E, T(135) + T(126)},
        {0x00FF, T(135) + T(133) + T(134)},  // bit 7 is never looked at
        {0x0000, T(135) + allBits},
        {0x0380, T(135) + T(126) + T(127) + T(128) + T(129) + T(130) + T(131) + T(132)},
        {0xFC7F, T(135) + T(133) + T(134)},
        {0xFFFF, T(135)},           // bits 10-15 are not looked at either
        {0x027F, T(135) + T(133)},  // bit 8 clear
        {0x017F, T(135) + T(134)},  // bit 9 clear
    };
    for (const auto& c : cases) {
        std::string info = "kept";
        // A Checker with an empty context; JudgeAll returns false for every word listed and
        // appends after "kept".
        EXPECT_FALSE(ve::Checker(info, {}).JudgeAll(ve::DacWordChecks(), c.word))
            << std::hex << c.word;
        EXPECT_EQ(info, "kept" + c.info) << std::hex << c.word;
    }
}

TEST(DiagnosisSink, EveryJudgedReadingAndTextReachesTheSink) {
    Recorder sink;
    CcbStatus s = GoodCcb();
    s.PwrCK = 0;
    s.Vddin = 3.6f;
    std::string info;
    // The context's test and cycle are stamped on every diagnosis and reading the observer
    // receives.
    ve::CheckContext ctx;
    ctx.observer = &sink;
    ctx.test = ve::kPwr;
    ctx.cycle = 7;
    EXPECT_FALSE(ve::CheckCcbStatus(s, info, ctx));
    EXPECT_EQ(info, T(118) + T(113));

    // The two diagnoses arrive in check order, PwrCK's 118 before Vddin's 113, each with its id,
    // its text and parameter -1.
    const auto diagnoses = sink.Diagnoses();
    ASSERT_EQ(diagnoses.size(), 2u);
    EXPECT_EQ(diagnoses[0].textId, 118);
    EXPECT_EQ(diagnoses[0].text, T(118));
    EXPECT_EQ(diagnoses[1].textId, 113);
    EXPECT_EQ(diagnoses[1].text, T(113));
    for (const auto& d : diagnoses) {
        EXPECT_EQ(d.test, ve::kPwr);
        EXPECT_EQ(d.param, -1);
    }

    // Each row of the running-status table judged once, in table order.
    std::vector<ve::LimitId> ids;
    bool vddinSeen = false;
    // Each reading's verdict must agree with WithinLimit for its value; the Vddin value is 3.6f
    // widened to double, not 3.6, which is why it fails.
    for (const auto& r : sink.Readings()) {
        ids.push_back(r.id);
        EXPECT_EQ(r.test, ve::kPwr);
        EXPECT_EQ(r.cycle, 7);
        EXPECT_EQ(r.passed, ve::WithinLimit(r.id, r.value)) << ve::Limit(r.id).name;
        if (r.id == ve::kCcbVddin) {
            vddinSeen = true;
            EXPECT_EQ(r.value, static_cast<double>(3.6f));
            EXPECT_FALSE(r.passed);
        }
        if (r.id == ve::kCcbPwrCK) {
            EXPECT_EQ(r.value, 0.0);
            EXPECT_FALSE(r.passed);
        }
        if (r.id == ve::kCcbVcc) {
            EXPECT_EQ(r.value, 5.0);
            EXPECT_TRUE(r.passed);
        }
    }
    EXPECT_TRUE(vddinSeen);
    std::vector<ve::LimitId> expected;
    // The expected ids are the contiguous range kCcbPwrAn to kCcbAlrmQPLL2, so every row is judged
    // once even after earlier rows fail, and those ids must stay contiguous and in check order.
    for (ve::LimitId id = ve::kCcbPwrAn; id <= ve::kCcbAlrmQPLL2; ++id) {
        expected.push_back(id);
    }
    EXPECT_EQ(ids, expected);
}

TEST(DiagnosisSink, StartUpTextsCarryTheirPartAndEveryRowIsJudged) {
    Recorder sink;
    SbStatus s = GoodSb();
    s.ExtRam = 0;
    s.PwrFlash = 0;
    s.EUartA = 0;
    std::string info;
    ve::CheckContext ctx;
    ctx.observer = &sink;
    ctx.test = ve::kComm;
    EXPECT_FALSE(ve::CheckSbStatus(s, info, ctx));

    // Diagnoses come in check order: EUartA's T(104) with no parameter, then text 106 for ExtRam
    // with part kPartRam and for PwrFlash with kPartPowerFlash; their texts joined give the info
    // string.
    const auto diagnoses = sink.Diagnoses();
    ASSERT_EQ(diagnoses.size(), 3u);
    EXPECT_EQ(diagnoses[0].textId, 104);
    EXPECT_EQ(diagnoses[0].param, -1);
    EXPECT_EQ(diagnoses[0].text, T(104));
    EXPECT_EQ(diagnoses[1].textId, 106);
    EXPECT_EQ(diagnoses[1].param, ve::kPartRam);
    EXPECT_EQ(diagnoses[1].text, Unexpected("RAM\r\n"));
    EXPECT_EQ(diagnoses[2].textId, 106);
    EXPECT_EQ(diagnoses[2].param, ve::kPartPowerFlash);
    EXPECT_EQ(diagnoses[2].text, Unexpected("POWER FLASH\r\n"));
    EXPECT_EQ(diagnoses[0].text + diagnoses[1].text + diagnoses[2].text, info);

    std::vector<ve::LimitId> ids;
    for (const auto& r : sink.Readings()) {
        ids.push_back(r.id);
        EXPECT_EQ(r.test, ve::kComm);
        // Startup and Crash are left out of the WithinLimit comparison because their verdict also
        // depends on the check word: a Startup of 1 with a wrong word passes.
        if (r.id != ve::kSbStartup && r.id != ve::kSbCrash) {
            EXPECT_EQ(r.passed, ve::WithinLimit(r.id, r.value)) << ve::Limit(r.id).name;
        }
    }
    std::vector<ve::LimitId> expected;
    // As in the running table, every start-up row from kSbIUart to kSbTTCi2c is judged once in id
    // order.
    for (ve::LimitId id = ve::kSbIUart; id <= ve::kSbTTCi2c; ++id) {
        expected.push_back(id);
    }
    EXPECT_EQ(ids, expected);
}

TEST(DiagnosisSink, FrontEndReadingsCarryTheirIndex) {
    Recorder sink;
    FeTestResult r = GoodFe();
    r.SlPresMsk[1] = 9;
    std::string info;
    ve::CheckContext ctx;
    ctx.observer = &sink;
    ctx.test = ve::kBus;
    ctx.cycle = 3;
    EXPECT_FALSE(ve::CheckFeTest(r, info, ctx));
    EXPECT_EQ(info, T(123));
    int failed = 0;
    // seen collects (id, index) pairs; the six expected pairs show each front end's I2C result and
    // mask judged once, and only mask 1 with value 9 fails.
    std::set<std::pair<int, int>> seen;
    for (const auto& reading : sink.Readings()) {
        seen.insert({reading.id, reading.index});
        EXPECT_EQ(reading.cycle, 3);
        if (!reading.passed) {
            ++failed;
            EXPECT_EQ(reading.id, ve::kFeSlPresMsk);
            EXPECT_EQ(reading.index, 1);
            EXPECT_EQ(reading.value, 9.0);
        }
    }
    EXPECT_EQ(failed, 1);
    const std::set<std::pair<int, int>> expected = {{ve::kFeTestI2C, 0},   {ve::kFeTestI2C, 1},
                                                    {ve::kFeTestI2C, 2},   {ve::kFeSlPresMsk, 0},
                                                    {ve::kFeSlPresMsk, 1}, {ve::kFeSlPresMsk, 2}};
    EXPECT_EQ(seen, expected);
}

TEST(StringTable, EveryTextByteForByte) {
    for (const auto& [id, text] : ExpectedStrings()) {
        const char* actual = ve::StringText(id);
        ASSERT_NE(actual, nullptr) << id;
        EXPECT_EQ(std::string(actual), text) << id;
    }
    // For the ids 0, 102, 144 and -1 StringText may return either null or an empty string; both
    // are accepted.
    for (int id : {0, 102, 144, -1}) {
        const char* actual = ve::StringText(id);
        EXPECT_TRUE(actual == nullptr || *actual == '\0') << id;
    }
}

TEST(StringTable, PartsOfText106AndTheChannelText) {
    const std::pair<int, const char*> parts[] = {
        {ve::kPartInternalUart, "Internal UART\r\n"},
        {ve::kPartRam, "RAM\r\n"},
        {ve::kPartFlash, "FLASH\r\n"},
        {ve::kPartPowerRam, "POWER RAM\r\n"},
        {ve::kPartPowerFlash, "POWER FLASH\r\n"},
        {ve::kPartFlashId, "FLASH ID\r\n"},
    };
    for (const auto& [part, text] : parts) {
        EXPECT_STREQ(ve::UnexpectedPart(part), text) << part;
    }
    // AnalogInputText must match the Channel helper for channels 0, 3, 26 and 31; the literal for
    // channel 3 pins the format itself, so a mistake shared by both would still be caught.
    for (int channel : {0, 3, 26, 31}) {
        EXPECT_EQ(ve::AnalogInputText(channel), Channel(channel)) << channel;
    }
    EXPECT_EQ(ve::AnalogInputText(3),
              "Problem on net IN(3).\r\nCCB sheet 5,6: all components.\r\n");
}

TEST(LimitTable, BoundsAsTheChecksUseThem) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Bounds are inclusive and compared in double, and a NaN bound leaves that side open: kSbVccin
    // has no upper bound, so 1e6 passes, and AdcLevelId(12) has none at all, so 0 and 65535 pass;
    // a NaN value fails both kSbVcc and the open AdcLevelId(12).
    const struct {
        // ADC levels traced from the rows: channel 3 accepts 549 to 563, channel 26 accepts 410 to
        // 440, 27 tops at 439, 19 at 764, 11 at 564, channel 0 starts at 253 and 25 at 367;
        // kFineDelay accepts 7 but not 6 or 8.
        ve::LimitId id;
        double value;
        bool within;
    } cases[] = {
        {ve::kSbVcc, 4.75, true},
        {ve::kSbVcc, 5.25, true},
        {ve::kSbVcc, 4.7499999, false},
        {ve::kSbVcc, 5.2500001, false},
        {ve::kCcbVcc, 4.75, true},
        {ve::kCcbVcc, 5.26, false},
        {ve::kSbVdd, static_cast<double>(3.135f), false},
        {ve::kSbVdd, 3.135, true},
        {ve::kSbVdd, 3.465, true},
        {ve::kSbVdd, 3.4650001, false},
        {ve::kSbVccin, 5.3, true},
        {ve::kSbVccin, 5.2999999, false},
        {ve::kSbVccin, 1e6, true},
        {ve::kSbVddin, 3.7, true},
        {ve::kSbVddin, static_cast<double>(3.6f), false},
        {ve::kSbVddin, 3.65, false},
        {ve::kCcbVddin, 3.6, true},
        {ve::kCcbVddin, static_cast<double>(3.6f), false},
        {ve::kCcbVddin, 3.65, true},
        {ve::kSbTp1, 1.21, true},
        {ve::kSbTp1, 1.25, true},
        {ve::kSbTp1, 1.2099999, false},
        {ve::kCcbTp2, 1.2500001, false},
        {ve::kSbLinkHyst, 10, true},
        {ve::kSbLinkHyst, 18, true},
        {ve::kSbLinkHyst, 9, false},
        {ve::kSbLinkHyst, 19, false},
        {ve::kSbLinkAmp, 10, true},
        {ve::kSbLinkAmp, 32767, true},
        {ve::kSbLinkAmp, 9, false},
        {ve::kSbFlashID, 0x1FDA, true},
        {ve::kSbFlashID, 0x1FDB, false},
        {ve::kAdcNoise, 4, true},
        {ve::kAdcNoise, 5, false},
        {ve::AdcLevelId(3), 563, true},
        {ve::AdcLevelId(3), 564, false},
        {ve::AdcLevelId(3), 549, true},
        {ve::AdcLevelId(3), 548, false},
        {ve::AdcLevelId(26), 440, true},
        {ve::AdcLevelId(26), 441, false},
        {ve::AdcLevelId(26), 410, true},
        {ve::AdcLevelId(26), 409, false},
        {ve::AdcLevelId(27), 439, true},
        {ve::AdcLevelId(27), 440, false},
        {ve::AdcLevelId(19), 764, true},
        {ve::AdcLevelId(19), 765, false},
        {ve::AdcLevelId(0), 253, true},
        {ve::AdcLevelId(0), 252, false},
        {ve::AdcLevelId(11), 564, true},
        {ve::AdcLevelId(11), 565, false},
        {ve::AdcLevelId(25), 367, true},
        {ve::AdcLevelId(25), 366, false},
        {ve::AdcLevelId(12), 0, true},
        {ve::AdcLevelId(12), 65535, true},
        {ve::AdcLevelId(31), 0, true},
        {ve::kDacWord, 0x037F, true},
        {ve::kDacWord, 0x037E, false},
        {ve::kFineDelay, 7, true},
        {ve::kFineDelay, 6, false},
        {ve::kFineDelay, 8, false},
        {ve::kJtagId, 0x8F404515, true},
        {ve::kJtagId, 0x8F404514, false},
        {ve::kI2cErrors, 0, true},
        {ve::kI2cErrors, 1, false},
        {ve::kI2cLedErrors, 255, false},
        {ve::kFeSlPresMsk, 8, true},
        {ve::kFeSlPresMsk, 9, false},
        {ve::kFeTestI2C, 0, true},
        {ve::kFeTestI2C, -1, false},
        {ve::kSbVcc, nan, false},
        {ve::AdcLevelId(12), nan, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ve::WithinLimit(c.id, c.value), c.within)
            << ve::Limit(c.id).name << " with " << c.value;
    }
    // Doubles, not floats: the bound is the decimal number itself.
    EXPECT_EQ(ve::Limit(ve::kCcbVddin).low, 3.6);
    EXPECT_EQ(ve::Limit(ve::kSbVddin).low, 3.7);
    EXPECT_EQ(ve::Limit(ve::kSbVdd).low, 3.135);
    EXPECT_EQ(ve::Limit(ve::kSbVdd).high, 3.465);
    EXPECT_EQ(ve::Limit(ve::kSbTp1).low, 1.21);
    // Open sides are stored as NaN, the form WithinLimit treats as no bound.
    EXPECT_TRUE(std::isnan(ve::Limit(ve::kSbVccin).high));
    EXPECT_TRUE(std::isnan(ve::Limit(ve::AdcLevelId(12)).low));
    EXPECT_TRUE(std::isnan(ve::Limit(ve::AdcLevelId(12)).high));
}

TEST(LimitTable, EveryEntryHasItsOwnNameAndUnknownIdsAreOpen) {
    std::set<std::string> names;
    // Every entry has a non-null name and unit, none is named "?", and names are unique, since "?"
    // marks an unknown id.
    for (ve::LimitId id = 0; id < ve::kLimitCount; ++id) {
        const ve::LimitSpec& entry = ve::Limit(id);
        ASSERT_NE(entry.name, nullptr) << id;
        ASSERT_NE(entry.unit, nullptr) << id;
        EXPECT_STRNE(entry.name, "?") << id;
        EXPECT_TRUE(names.insert(entry.name).second) << "duplicate name " << entry.name;
    }
    // An id past the table gives a placeholder named "?" with NaN bounds, and WithinLimit accepts
    // any value for it, so an unknown id never fails a reading.
    const ve::LimitSpec& past = ve::Limit(ve::kLimitCount);
    EXPECT_STREQ(past.name, "?");
    EXPECT_TRUE(std::isnan(past.low));
    EXPECT_TRUE(std::isnan(past.high));
    EXPECT_TRUE(ve::WithinLimit(ve::kLimitCount, 12.5));
}
