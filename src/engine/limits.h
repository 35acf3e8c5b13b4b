// The one table of limits: every reading a test judges has an entry here,
// and both the check and the readings its observers get read it, so a limit can never
// differ between the verdict and the record; the check table (checks.h) says
// which check uses which entry. Limits are doubles: a field is widened exactly
// before it is compared, so the float nearest 3.6 (just below it) fails a
// lower bound of 3.6.
//
// Ids are indexes into the table and are stored by run records: append new
// entries at the end, never reorder.
//
// Thread use: constant data, any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace veltro::engine {

struct LimitSpec {
    const char* name;  // "Sb.Vcc", "ADC[3].level", ...
    const char* unit;  // "V", "count", "" for flags and words
    double low;        // NaN: no lower bound
    double high;       // NaN: no upper bound
};

using LimitId = uint16_t;

enum : LimitId {
    // Start-up status (Comm), in check order.
    kSbIUart,
    kSbEUartA,
    kSbEUartB,
    kSbEUartIRQ,
    kSbExtRam,
    kSbFlash,
    kSbCpldTtc,
    kSbLinkAutoset,
    kSbPwrRam,
    kSbErrRam,
    kSbvErrRam,
    kSbPwrFlash,
    kSbFlashID,
    kSbLinkHyst,
    kSbLinkAmp,
    kSbPwrAnalog,
    kSbStartup,  // judged by its check word, not by a range
    kSbCrash,    // likewise
    kSbVccin,
    kSbVddin,
    kSbVcc,
    kSbVdd,
    kSbTp1,  // Tp1H - Tp1L
    kSbTp2,  // Tp2H - Tp2L
    kSbTTCrxRdy,
    kSbTTCi2c,
    // Running status (Pwr), in check order.
    kCcbPwrAn,
    kCcbPwrCK,
    kCcbPwrLed,
    kCcbPwrRpc,
    kCcbEnTtcCkMuxB1w,
    kCcbAlrmPwrAn,
    kCcbAlrmPwrCK,
    kCcbAlrmPwrLed,
    kCcbAlrmPwrRpc,
    kCcbVccin,
    kCcbVddin,
    kCcbVcc,
    kCcbVdd,
    kCcbTp1,  // Tp1H - Tp1L
    kCcbTp2,  // Tp2H - Tp2L
    kCcbQPLL1rdy,
    kCcbQPLL2rdy,
    kCcbAlrmQPLL1,
    kCcbAlrmQPLL2,
    // Front-end report (Bus); index = front-end 0..2.
    kFeTestI2C,
    kFeSlPresMsk,
    // ADC/DAC.
    kDacWord,
    kAdcNoise,   // index = channel
    kAdcLevel0,  // kAdcLevel0 + channel; channels without a reference have no bounds
    kAdcLevelLast = kAdcLevel0 + 31,
    // Bus; index = word position 0..1.
    kI2cLedErrors,  // CmdI2C mode 0
    kI2cErrors,     // CmdI2C mode 1
    kFineDelay,
    // TTCrx.
    kJtagId,
    kTtcRegister,  // index = position 0..9 (registers 0, 1, 2, 4, 16..21); no bounds
    kCcbIdFound,   // no bounds
    kLimitCount
};

inline constexpr LimitId AdcLevelId(int channel) {
    return static_cast<LimitId>(kAdcLevel0 + channel);
}

// The expected reading of an analog input and its tolerance; tolerance 0
// means the channel has no level check.
struct AdcReference {
    int expected;
    int tolerance;
};
const AdcReference& AdcRef(int channel);

// A channel is noisy when its spread exceeds this many counts.
constexpr int kAdcNoiseLimit = 4;
constexpr uint16_t kExpectedDacWord = 0x037F;
constexpr uint8_t kExpectedFineDelay = 7;
constexpr uint32_t kExpectedJtagId = 0x8F404515;

// The entry of `id`; an id past the table gives an entry named "?" with no bounds.
const LimitSpec& Limit(LimitId id);

// low <= value <= high, a NaN bound being open; NaN values fail.
bool WithinLimit(LimitId id, double value);

}  // namespace veltro::engine
