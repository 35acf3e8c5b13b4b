/*
 * Builds the single limit table once, on first use, and answers lookups into it. Flag rows need an
 * exact value (low equals high), ranged rows carry their bounds, and a NaN bound leaves that side
 * open. ADC level rows are derived from kAdcRef: tolerance 0 gives no bounds, any other gives
 * expected plus or minus tolerance. Limit and AdcRef return a fixed fallback for an out-of-range
 * id or channel, and WithinLimit compares through Limit, so a verdict and the readings that name
 * an id use the same entry.
 */
#include "engine/limits.h"

#include <array>
#include <cmath>
#include <limits>
#include <string>

namespace veltro::engine {

namespace {

// A NaN bound makes every comparison with it false, which WithinLimit reads as an open side.
constexpr double kOpen = std::numeric_limits<double>::quiet_NaN();

// Indexed by channel; rows of {0, 0} have no reference and get no level bounds.
constexpr std::array<AdcReference, 32> kAdcRef = {{
    {260, 7}, {838, 7}, {271, 7}, {556, 7}, {260, 7}, {840, 7}, {269, 7}, {556, 7},  // 0-7
    {260, 7}, {840, 7}, {271, 7}, {557, 7}, {0, 0},   {0, 0},   {0, 0},   {0, 0},    // 8-15
    {0, 0},   {0, 0},   {0, 0},   {757, 7}, {0, 0},   {0, 0},   {0, 0},   {0, 0},    // 16-23
    {749, 7}, {374, 7}, {425, 15}, {424, 15}, {0, 0}, {0, 0},   {0, 0},   {0, 0},    // 24-31
}};

// Both bounds equal the good value, so only an exact match passes: Flag("Sb.ErrRam", 0) accepts 0
// and nothing else.
LimitSpec Flag(const char* name, int good) {
    return {name, "", static_cast<double>(good), static_cast<double>(good)};
}

std::array<LimitSpec, kLimitCount> BuildTable() {
    std::array<LimitSpec, kLimitCount> t{};
    t[kSbIUart] = Flag("Sb.IUart", 1);
    t[kSbEUartA] = Flag("Sb.EUartA", 1);
    t[kSbEUartB] = Flag("Sb.EUartB", 1);
    t[kSbEUartIRQ] = Flag("Sb.EUartIRQ", 1);
    t[kSbExtRam] = Flag("Sb.ExtRam", 1);
    t[kSbFlash] = Flag("Sb.Flash", 1);
    t[kSbCpldTtc] = Flag("Sb.CpldTtc", 1);
    t[kSbLinkAutoset] = Flag("Sb.LinkAutoset", 1);
    t[kSbPwrRam] = Flag("Sb.PwrRam", 1);
    t[kSbErrRam] = Flag("Sb.ErrRam", 0);
    t[kSbvErrRam] = Flag("Sb.vErrRam", 0);
    t[kSbPwrFlash] = Flag("Sb.PwrFlash", 1);
    t[kSbFlashID] = Flag("Sb.FlashID", 0x1FDA);
    // Inclusive range: 10 and 18 pass, 9 and 19 fail.
    t[kSbLinkHyst] = {"Sb.LinkHyst", "", 10, 18};
    // Lower bound only: 50 passes because 50 > NaN is false.
    t[kSbLinkAmp] = {"Sb.LinkAmp", "", 10, kOpen};
    t[kSbPwrAnalog] = Flag("Sb.PwrAnalog", 1);
    // Open at both ends, so no number can fail this entry through WithinLimit.
    t[kSbStartup] = {"Sb.Startup", "", kOpen, kOpen};
    t[kSbCrash] = {"Sb.Crash", "", kOpen, kOpen};
    // Only a floor: 5.3 or more passes, with no upper bound.
    t[kSbVccin] = {"Sb.Vccin", "V", 5.3, kOpen};
    t[kSbVddin] = {"Sb.Vddin", "V", 3.7, kOpen};
    t[kSbVcc] = {"Sb.Vcc", "V", 4.75, 5.25};
    t[kSbVdd] = {"Sb.Vdd", "V", 3.135, 3.465};
    t[kSbTp1] = {"Sb.Tp1H-Tp1L", "V", 1.21, 1.25};
    t[kSbTp2] = {"Sb.Tp2H-Tp2L", "V", 1.21, 1.25};
    t[kSbTTCrxRdy] = Flag("Sb.TTCrxRdy", 1);
    t[kSbTTCi2c] = Flag("Sb.TTCi2c", 1);

    t[kCcbPwrAn] = Flag("Ccb.PwrAn", 1);
    t[kCcbPwrCK] = Flag("Ccb.PwrCK", 1);
    t[kCcbPwrLed] = Flag("Ccb.PwrLed", 1);
    t[kCcbPwrRpc] = Flag("Ccb.PwrRpc", 1);
    t[kCcbEnTtcCkMuxB1w] = Flag("Ccb.EnTtcCkMuxB1w", 1);
    t[kCcbAlrmPwrAn] = Flag("Ccb.AlrmPwrAn", 0);
    t[kCcbAlrmPwrCK] = Flag("Ccb.AlrmPwrCK", 0);
    t[kCcbAlrmPwrLed] = Flag("Ccb.AlrmPwrLed", 0);
    t[kCcbAlrmPwrRpc] = Flag("Ccb.AlrmPwrRpc", 0);
    t[kCcbVccin] = {"Ccb.Vccin", "V", 5.3, kOpen};
    t[kCcbVddin] = {"Ccb.Vddin", "V", 3.6, kOpen};
    t[kCcbVcc] = {"Ccb.Vcc", "V", 4.75, 5.25};
    t[kCcbVdd] = {"Ccb.Vdd", "V", 3.135, 3.465};
    t[kCcbTp1] = {"Ccb.Tp1H-Tp1L", "V", 1.21, 1.25};
    t[kCcbTp2] = {"Ccb.Tp2H-Tp2L", "V", 1.21, 1.25};
    t[kCcbQPLL1rdy] = Flag("Ccb.QPLL1rdy", 1);
    t[kCcbQPLL2rdy] = Flag("Ccb.QPLL2rdy", 1);
    t[kCcbAlrmQPLL1] = Flag("Ccb.AlrmQPLL1", 0);
    t[kCcbAlrmQPLL2] = Flag("Ccb.AlrmQPLL2", 0);

    t[kFeTestI2C] = Flag("Fe.FeTestI2C", 0);
    t[kFeSlPresMsk] = Flag("Fe.SlPresMsk", 8);

    t[kDacWord] = Flag("DAC.word", kExpectedDacWord);
    t[kAdcNoise] = {"ADC.noise", "count", 0, kAdcNoiseLimit};
    // Static so the c_str pointers stored in the table stay valid after BuildTable returns; Table
    // calls BuildTable only once.
    static std::array<std::string, 32> levelNames;
    for (int c = 0; c < 32; ++c) {
        levelNames[c] = "ADC[" + std::to_string(c) + "].level";
        const AdcReference& ref = kAdcRef[c];
        // Channel 12, {0, 0}, gets open bounds; channel 0, {260, 7}, gets 253..267, and channel
        // 26, {425, 15}, gets 410..440.
        if (ref.tolerance == 0) {
            t[AdcLevelId(c)] = {levelNames[c].c_str(), "count", kOpen, kOpen};
        } else {
            t[AdcLevelId(c)] = {levelNames[c].c_str(), "count",
                                static_cast<double>(ref.expected - ref.tolerance),
                                static_cast<double>(ref.expected + ref.tolerance)};
        }
    }
    t[kI2cLedErrors] = Flag("I2C.mode0.errors", 0);
    t[kI2cErrors] = Flag("I2C.mode1.errors", 0);
    t[kFineDelay] = Flag("Bus.FineDelay", kExpectedFineDelay);
    t[kJtagId] = {"TTCrx.JtagId", "", static_cast<double>(kExpectedJtagId),
                  static_cast<double>(kExpectedJtagId)};
    t[kTtcRegister] = {"TTCrx.register", "", kOpen, kOpen};
    t[kCcbIdFound] = {"TTCrx.CcbId", "", kOpen, kOpen};
    return t;
}

const std::array<LimitSpec, kLimitCount>& Table() {
    // A function-local static, so the table is built on the first call and reused afterwards.
    static const std::array<LimitSpec, kLimitCount> table = BuildTable();
    return table;
}

}  // namespace

const AdcReference& AdcRef(int channel) {
    static const AdcReference none{0, 0};
    // A negative channel or one of 32 or more gets {0, 0}, which callers read as no level check.
    if (channel < 0 || channel >= static_cast<int>(kAdcRef.size())) {
        return none;
    }
    return kAdcRef[channel];
}

const LimitSpec& Limit(LimitId id) {
    static const LimitSpec unknown{"?", "", kOpen, kOpen};
    // LimitId is unsigned, so only the upper end needs testing.
    if (id >= kLimitCount) {
        return unknown;
    }
    return Table()[id];
}

bool WithinLimit(LimitId id, double value) {
    // A NaN value fails even where both bounds are open.
    if (std::isnan(value)) {
        return false;
    }
    const LimitSpec& l = Limit(id);
    // With Sb.Vcc at 4.75..5.25, 5.3 fails because it is above high, while 5.0 passes both tests.
    return !(value < l.low) && !(value > l.high);  // a NaN bound compares false: open
}

}  // namespace veltro::engine
