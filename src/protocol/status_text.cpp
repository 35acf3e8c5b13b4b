// The records as the transcript shows them. Integer fields reach the formats
// widened to 32 bits with their sign (SB_ID and Crash without), so a byte or
// word with its top bit set prints with eight hexadecimal digits: the
// operators know the board's values in that form.
#include <cstdarg>
#include <cstdio>

#include "protocol/mc_command.h"

namespace {

// Formats into a 128-byte line on the stack and appends it to the text. vsnprintf returns the
// length the whole output needs, so a line that did not fit is formatted a second time in a buffer
// sized from that length.
__attribute__((format(printf, 2, 3))) void Appendf(std::string& text, const char* format, ...) {
    char line[128];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    // A negative result is a formatting failure. The line is dropped and the text keeps what it
    // already held.
    if (n < 0) {
        return;
    }
    if (static_cast<size_t>(n) < sizeof line) {
        text.append(line, static_cast<size_t>(n));
        return;
    }
    // Only a float of absurd size gets here; print it whole all the same.
    std::string wide(static_cast<size_t>(n) + 1, '\0');
    // The first vsnprintf used up `args` and va_end closed it, so the list must be started again.
    // The buffer has n + 1 bytes to hold the terminating NUL, and only n bytes are appended, so
    // the NUL never enters the text.
    va_start(args, format);
    std::vsnprintf(wide.data(), wide.size(), format, args);
    va_end(args);
    text.append(wide.data(), static_cast<size_t>(n));
}

// Sign-extended to 32 bits and handed to a %X format.
unsigned Hex(int32_t value) {
    // The int32_t conversion sign-extends before the cast. An int8_t of -1 (0xFF) becomes
    // 0xFFFFFFFF and prints as FFFFFFFF under "%02X", while 0x7F still prints as 7F.
    return static_cast<unsigned>(value);
}

}  // namespace

// The kinds are the Status and TestFE reply codes in decimal: 19 is 0x13, 76 is 0x4C and 233 is
// 0xE9. Only the union member that the kind names is read, so the caller must pass the code of the
// reply that filled the record.
std::string CMcCommand::FormatStatus(int32_t kind,
                                     const veltro::protocol::StatusRecord& record) const {
    switch (kind) {
        case 19:
            return FormatStatus(record.Ccb);
        case 76:
            return FormatStatus(record.Fe);
        case 233:
            return FormatStatus(record.Sb);
        default:
            return std::string();
    }
}

// Every line ends in CR LF. The 1400-byte reserve only spares reallocations. ExtraReadings,
// ExtraWords, ExtraReading and ExtraByte are decoded but not printed.
std::string CMcCommand::FormatStatus(const CcbStatus& s) const {
    std::string t;
    t.reserve(1400);
    Appendf(t, "Ccb_ID=%hd\r\n", static_cast<short>(s.Ccb_ID));
    Appendf(t, "Version=%hd.%hd\r\n", static_cast<short>(s.Version[0]),
            static_cast<short>(s.Version[1]));
    Appendf(t, "McType=%hd\r\n", static_cast<short>(s.McType));
    // Each one-bit field promotes to int, so %d prints 0 or 1.
    Appendf(t, "PwrAn=%d\r\n", s.PwrAn);
    Appendf(t, "PwrCK=%d\r\n", s.PwrCK);
    Appendf(t, "PwrLed=%d\r\n", s.PwrLed);
    Appendf(t, "PwrRpc=%d\r\n", s.PwrRpc);
    Appendf(t, "PwrTrbBuf=%d\r\n", s.PwrTrbBuf);
    Appendf(t, "PwrTrbVcc=%d\r\n", s.PwrTrbVcc);
    Appendf(t, "PwrSO=%d\r\n", s.PwrSO);
    Appendf(t, "PwrDU=%d\r\n", s.PwrDU);
    Appendf(t, "PwrDD=%d\r\n", s.PwrDD);
    Appendf(t, "PwrSBCK=%d\r\n", s.PwrSBCK);
    Appendf(t, "PwrTH=%d\r\n", s.PwrTH);
    Appendf(t, "TTCrdy=%d\r\n", s.TTCrdy);
    Appendf(t, "PwrFlash=%d\r\n", s.PwrFlash);
    Appendf(t, "EnTtcCkMuxB1w=%d\r\n", s.EnTtcCkMuxB1w);
    Appendf(t, "QPLL1rdy=%d\r\n", s.QPLL1rdy);
    Appendf(t, "QPLL2rdy=%d\r\n", s.QPLL2rdy);
    Appendf(t, "PwrTrb=0x%02X\r\n", Hex(s.PwrTrb));
    Appendf(t, "PwrRob=0x%02X\r\n", Hex(s.PwrRob));
    Appendf(t, "AlrmPwrAn=%d\r\n", s.AlrmPwrAn);
    Appendf(t, "AlrmPwrCK=%d\r\n", s.AlrmPwrCK);
    Appendf(t, "AlrmPwrLed=%d\r\n", s.AlrmPwrLed);
    Appendf(t, "AlrmPwrRpc=%d\r\n", s.AlrmPwrRpc);
    Appendf(t, "AlrmPwrTrbBuf=%d\r\n", s.AlrmPwrTrbBuf);
    Appendf(t, "AlrmPwrTrbVcc=%d\r\n", s.AlrmPwrTrbVcc);
    Appendf(t, "AlrmPwrSO=%d\r\n", s.AlrmPwrSO);
    Appendf(t, "AlrmPwrDU=%d\r\n", s.AlrmPwrDU);
    Appendf(t, "AlrmPwrDD=%d\r\n", s.AlrmPwrDD);
    Appendf(t, "AlrmPwrSBCK=%d\r\n", s.AlrmPwrSBCK);
    Appendf(t, "AlrmPwrTH=%d\r\n", s.AlrmPwrTH);
    Appendf(t, "AlrmTTC=%d\r\n", s.AlrmTTC);
    Appendf(t, "AlrmPwrFlash=%d\r\n", s.AlrmPwrFlash);
    Appendf(t, "AlrmB1w=%d\r\n", s.AlrmB1w);
    Appendf(t, "AlrmQPLL1=%d\r\n", s.AlrmQPLL1);
    Appendf(t, "AlrmQPLL2=%d\r\n", s.AlrmQPLL2);
    Appendf(t, "AlrmPwrTrb=0x%02X\r\n", Hex(s.AlrmPwrTrb));
    Appendf(t, "AlrmPwrRob=0x%02X\r\n", Hex(s.AlrmPwrRob));
    Appendf(t, "AlrmTempTrb=0x%02X\r\n", Hex(s.AlrmTempTrb));
    Appendf(t, "AlrmTempRob=0x%02X\r\n", Hex(s.AlrmTempRob));
    Appendf(t, "LoseLockCount=%d\r\n", s.LoseLockCount);
    Appendf(t, "RamAddr=0x%08X\r\n", s.RamAddr);
    Appendf(t, "SeuRam=%d\r\n", s.SeuRam);
    // IntRamAddr goes through an unsigned short and %hX, so it never exceeds four digits. 0x8000
    // prints as 0x8000, not as the eight-digit form that Hex produces.
    Appendf(t, "IntRamAddr=0x%04hX\r\n", static_cast<unsigned short>(s.IntRamAddr));
    Appendf(t, "SeuIntRam=%d\r\n", s.SeuIntRam);
    Appendf(t, "SeuBTI=%d\r\n", s.SeuBTI);
    Appendf(t, "SeuTRACO=%d\r\n", s.SeuTRACO);
    Appendf(t, "SeuLUT=%d\r\n", s.SeuLUT);
    Appendf(t, "SeuTSS=%d\r\n", s.SeuTSS);
    Appendf(t, "Vccin=%0.2f\r\n", static_cast<double>(s.Vccin));
    Appendf(t, "Vddin=%0.2f\r\n", static_cast<double>(s.Vddin));
    Appendf(t, "Vcc=%0.2f\r\n", static_cast<double>(s.Vcc));
    Appendf(t, "Vdd=%0.2f\r\n", static_cast<double>(s.Vdd));
    Appendf(t, "Tp1L=%0.2f\r\n", static_cast<double>(s.Tp1L));
    Appendf(t, "Tp1H=%0.2f\r\n", static_cast<double>(s.Tp1H));
    Appendf(t, "Tp2L=%0.2f\r\n", static_cast<double>(s.Tp2L));
    Appendf(t, "Tp2H=%0.2f\r\n", static_cast<double>(s.Tp2H));
    // The pairs are interleaved by index: Fe_Vcc then Fe_Vdd for 0, then for 1 and 2. The names
    // carry no index, so only their order tells the three channels apart.
    for (int i = 0; i < 3; ++i) {
        Appendf(t, "Fe_Vcc=%0.2f\r\n", static_cast<double>(s.Fe_Vcc[i]));
        Appendf(t, "Fe_Vdd=%0.2f\r\n", static_cast<double>(s.Fe_Vdd[i]));
    }
    return t;
}

std::string CMcCommand::FormatStatus(const FeTestResult& r) const {
    std::string t;
    t.reserve(320);
    for (int i = 0; i < 3; ++i) {
        // The int16_t promotes to int and prints as signed decimal: 0xFFFF prints as -1.
        Appendf(t, "FeTestI2C[%d]=%d\r\n", i, r.FeTestI2C[i]);
    }
    for (int i = 0; i < 3; ++i) {
        // SlPresMsk is signed, so 0x8000 prints as 0xFFFF8000, while 0x0123 prints as 0x0123.
        Appendf(t, "SlPresMsk[%d]=0x%04X\r\n", i, Hex(r.SlPresMsk[i]));
    }
    for (int i = 0; i < 3; ++i) {
        // These masks are already 32-bit unsigned, so they need no Hex and always print eight
        // digits.
        Appendf(t, "SlBrdPresMsk[%d]=0x%08X\r\n", i, r.SlBrdPresMsk[i]);
    }
    for (int i = 0; i < 3; ++i) {
        Appendf(t, "SlExBrdMsk[%d]=0x%08X\r\n", i, r.SlExBrdMsk[i]);
    }
    return t;
}

std::string CMcCommand::FormatStatus(const SbStatus& s) const {
    std::string t;
    t.reserve(800);
    Appendf(t, "RSR=0x%02X\r\n", Hex(s.RSR));
    // Widened unsigned, printed through a signed 16-bit format.
    Appendf(t, "SB_ID=%hd\r\n", static_cast<short>(s.SB_ID));
    Appendf(t, "VERSION=%hd.%hd\r\n", static_cast<short>(s.VERSION[0]),
            static_cast<short>(s.VERSION[1]));
    // Not in bit order: EnMuxTtcCk (bit 7) comes third.
    Appendf(t, "EUartIRQ=%d\r\n", s.EUartIRQ);
    Appendf(t, "TTCi2c=%d\r\n", s.TTCi2c);
    Appendf(t, "EnMuxTtcCk=%d\r\n", s.EnMuxTtcCk);
    Appendf(t, "CpldTtc=%d\r\n", s.CpldTtc);
    Appendf(t, "QpllARdy=%d\r\n", s.QpllARdy);
    Appendf(t, "QpllBRdy=%d\r\n", s.QpllBRdy);
    Appendf(t, "QpllAChng=%d\r\n", s.QpllAChng);
    Appendf(t, "QpllBChng=%d\r\n", s.QpllBChng);
    Appendf(t, "IUart=%d\r\n", s.IUart);
    Appendf(t, "EUartA=%d\r\n", s.EUartA);
    Appendf(t, "EUartB=%d\r\n", s.EUartB);
    Appendf(t, "ExtRam=%d\r\n", s.ExtRam);
    Appendf(t, "Flash=%d\r\n", s.Flash);
    Appendf(t, "AutoRun=%d\r\n", s.AutoRun);
    Appendf(t, "TTCrxRdy=%d\r\n", s.TTCrxRdy);
    Appendf(t, "LinkAutoset=%d\r\n", s.LinkAutoset);
    Appendf(t, "PwrRam=%hd\r\n", static_cast<short>(s.PwrRam));
    Appendf(t, "ErrRam=%hd\r\n", static_cast<short>(s.ErrRam));
    Appendf(t, "vErrRam=%hd\r\n", static_cast<short>(s.vErrRam));
    Appendf(t, "PwrFlash=%hd\r\n", static_cast<short>(s.PwrFlash));
    // FlashID has no 0x prefix and is sign-extended: 0x1234 prints as 1234 and 0xBF00 as FFFFBF00.
    Appendf(t, "FlashID=%04X\r\n", Hex(s.FlashID));
    Appendf(t, "LinkOfs=%hd\r\n", static_cast<short>(s.LinkOfs));
    Appendf(t, "LinkHyst=%hd\r\n", static_cast<short>(s.LinkHyst));
    Appendf(t, "LinkAmp=%hd\r\n", static_cast<short>(s.LinkAmp));
    Appendf(t, "LinkThr=%hd\r\n", static_cast<short>(s.LinkThr));
    Appendf(t, "SEUCounter=%d\r\n", s.SEUCounter);
    // RefreshAddr, Startup and Crash print without the 0x prefix that CcbStatus's RamAddr carries.
    Appendf(t, "RefreshAddr=%08X\r\n", s.RefreshAddr);
    // A word whose check word does not match is not printed at all; the line says INVALID instead.
    // The two checks are independent, so either line can be INVALID alone.
    if (veltro::protocol::StartupCheckOk(s)) {
        Appendf(t, "Startup=%08X\r\n", s.Startup);
    } else {
        t += "Startup=INVALID\r\n";
    }
    if (veltro::protocol::CrashCheckOk(s)) {
        // Crash is a 16-bit word, yet it is printed in eight zero-padded digits: 0x1234 prints as
        // 00001234.
        Appendf(t, "Crash=%08X\r\n", static_cast<unsigned>(s.Crash));
    } else {
        t += "Crash=INVALID\r\n";
    }
    Appendf(t, "PwrAnalog=%hd\r\n", static_cast<short>(s.PwrAnalog));
    Appendf(t, "Vccin=%.2f\r\n", static_cast<double>(s.Vccin));
    Appendf(t, "Vddin=%.2f\r\n", static_cast<double>(s.Vddin));
    Appendf(t, "Vcc=%.2f\r\n", static_cast<double>(s.Vcc));
    Appendf(t, "Vdd=%.2f\r\n", static_cast<double>(s.Vdd));
    Appendf(t, "Tp1H=%.2f\r\n", static_cast<double>(s.Tp1H));
    Appendf(t, "Tp1L=%.2f\r\n", static_cast<double>(s.Tp1L));
    Appendf(t, "Tp2H=%.2f\r\n", static_cast<double>(s.Tp2H));
    Appendf(t, "Tp2L=%.2f\r\n", static_cast<double>(s.Tp2L));
    return t;
}

// Each byte becomes two uppercase digits and a space, so the text holds three characters per byte,
// including a trailing space: {0x0A, 0xFF} gives "0A FF ". Null data or a length of 0 leaves the
// text empty. The caller must supply `length` readable bytes.
void BytesToHex(const uint8_t* data, uint32_t length, std::string& text) {
    static const char kDigits[] = "0123456789ABCDEF";
    text.clear();
    if (data == nullptr) {
        return;
    }
    text.reserve(static_cast<size_t>(length) * 3);
    for (uint32_t i = 0; i < length; ++i) {
        text += kDigits[data[i] >> 4];
        text += kDigits[data[i] & 0x0F];
        text += ' ';
    }
}
