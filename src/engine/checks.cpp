/*
 * Builds every test's check tables as function-local statics, created once on first use. C++ makes
 * that first initialisation thread-safe, so any thread may call these functions. Each entry pairs
 * a limit id, a reading position and a failure text with a read function that turns the test's
 * reading into a double. An entry may also carry its own pass predicate in place of the limit's
 * bounds. The lambdas capture nothing, so they convert to the plain function pointers that Check
 * holds. AllChecks flattens the tables, in run order and tagged with their test, into one list
 * without the read functions.
 */
#include "engine/checks.h"

#include <cstddef>
#include <limits>

#include "engine/strings.h"
#include "engine/test_state.h"

namespace veltro::engine {

namespace {

using veltro::protocol::CrashCheckOk;
using veltro::protocol::StartupCheckOk;

constexpr CheckText kNoText{};
// Text gives a text id with no parameter. Part and Channel below attach a parameter to one fixed
// id.
constexpr CheckText Text(int id) {
    return {id};
}
constexpr CheckText Part(PartIndex part) {
    return {106, part};
}
constexpr CheckText Channel(int channel) {
    return {125, channel};
}
// dacBits is set, so a failure appends a text per clear bit of the DAC word instead of a single
// text.
constexpr CheckText kDacTexts{135, -1, true};

// Position `index` of an array; NaN, which fails every check, past its end.
template <typename T, size_t N>
double Element(const T (&values)[N], int index) {
    // A negative index, including -1 for "no position", also gives NaN. Only rows that read
    // through Element need a valid index.
    if (index < 0 || static_cast<size_t>(index) >= N) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    return static_cast<double>(values[index]);
}
template <typename T, size_t N>
double Element(const std::array<T, N>& values, int index) {
    if (index < 0 || static_cast<size_t>(index) >= N) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    return static_cast<double>(values[static_cast<size_t>(index)]);
}

// The reading is the value itself.
template <typename T>
double Value(const T& value, int /*index*/) {
    // The index is ignored, so rows using Value carry -1.
    return static_cast<double>(value);
}

// In double: the float difference would round onto a bound.
double Spread(float high, float low) {
    return static_cast<double>(high) - static_cast<double>(low);
}

// A word counts only when its check word vouches for it.
bool NoStartupFault(const SbStatus& s) {
    // An unvouched non-zero Startup still passes. For example, Startup 3 with a failing check word
    // gives true.
    return !(StartupCheckOk(s) && s.Startup != 0);
}
bool NoCrash(const SbStatus& s) {
    // The same rule applies to Crash: it fails only when the check word is good and Crash is
    // non-zero.
    return !(CrashCheckOk(s) && s.Crash != 0);
}

template <typename Reading>
void AddRows(std::vector<CheckRow>& rows, int test, const CheckTable<Reading>& table) {
    // Only the limit, index and text are copied. The read and passes functions stay in the typed
    // tables, so the rows describe checks but cannot evaluate them.
    for (const auto& c : table) {
        rows.push_back({test, c.limit, c.index, c.text});
    }
}

}  // namespace

// ---------------------------------------------------------------- Comm ----

const CheckTable<SbStatus>& StartupStatusChecks() {
    // Several entries share one text id, so each of them appends the same text on failure. The
    // Startup and Crash entries are judged by their predicates rather than by bounds.
    static const CheckTable<SbStatus> table = {
        {kSbIUart, -1, Part(kPartInternalUart), [](auto& s, int) -> double { return s.IUart; }},
        {kSbEUartA, -1, Text(104), [](auto& s, int) -> double { return s.EUartA; }},
        {kSbEUartB, -1, Text(104), [](auto& s, int) -> double { return s.EUartB; }},
        {kSbEUartIRQ, -1, Text(105), [](auto& s, int) -> double { return s.EUartIRQ; }},
        {kSbExtRam, -1, Part(kPartRam), [](auto& s, int) -> double { return s.ExtRam; }},
        {kSbFlash, -1, Part(kPartFlash), [](auto& s, int) -> double { return s.Flash; }},
        {kSbCpldTtc, -1, Text(107), [](auto& s, int) -> double { return s.CpldTtc; }},
        {kSbLinkAutoset, -1, Text(108), [](auto& s, int) -> double { return s.LinkAutoset; }},
        {kSbPwrRam, -1, Part(kPartPowerRam), [](auto& s, int) -> double { return s.PwrRam; }},
        {kSbErrRam, -1, Part(kPartRam), [](auto& s, int) -> double { return s.ErrRam; }},
        {kSbvErrRam, -1, Part(kPartRam), [](auto& s, int) -> double { return s.vErrRam; }},
        {kSbPwrFlash, -1, Part(kPartPowerFlash), [](auto& s, int) -> double { return s.PwrFlash; }},
        {kSbFlashID, -1, Part(kPartFlashId), [](auto& s, int) -> double { return s.FlashID; }},
        {kSbLinkHyst, -1, Text(108), [](auto& s, int) -> double { return s.LinkHyst; }},
        {kSbLinkAmp, -1, Text(108), [](auto& s, int) -> double { return s.LinkAmp; }},
        {kSbPwrAnalog, -1, Text(109), [](auto& s, int) -> double { return s.PwrAnalog; }},
        {kSbStartup, -1, Text(110), [](auto& s, int) -> double { return s.Startup; },
         NoStartupFault},
        {kSbCrash, -1, Text(111), [](auto& s, int) -> double { return s.Crash; }, NoCrash},
        {kSbVccin, -1, Text(112), [](auto& s, int) -> double { return s.Vccin; }},
        {kSbVddin, -1, Text(113), [](auto& s, int) -> double { return s.Vddin; }},
        {kSbVcc, -1, Text(114), [](auto& s, int) -> double { return s.Vcc; }},
        {kSbVdd, -1, Text(115), [](auto& s, int) -> double { return s.Vdd; }},
        {kSbTp1, -1, Text(116), [](auto& s, int) { return Spread(s.Tp1H, s.Tp1L); }},
        {kSbTp2, -1, Text(117), [](auto& s, int) { return Spread(s.Tp2H, s.Tp2L); }},
        {kSbTTCrxRdy, -1, Text(141), [](auto& s, int) -> double { return s.TTCrxRdy; }},
        {kSbTTCi2c, -1, Text(143), [](auto& s, int) -> double { return s.TTCi2c; }},
    };
    return table;
}

// ----------------------------------------------------------------- Pwr ----

const CheckTable<CcbStatus>& RunningStatusChecks() {
    // Here no entry carries a predicate, so every reading is judged against its limit's bounds.
    static const CheckTable<CcbStatus> table = {
        {kCcbPwrAn, -1, Text(109), [](auto& s, int) -> double { return s.PwrAn; }},
        {kCcbPwrCK, -1, Text(118), [](auto& s, int) -> double { return s.PwrCK; }},
        {kCcbPwrLed, -1, Text(119), [](auto& s, int) -> double { return s.PwrLed; }},
        {kCcbPwrRpc, -1, Text(120), [](auto& s, int) -> double { return s.PwrRpc; }},
        {kCcbEnTtcCkMuxB1w, -1, Text(121), [](auto& s, int) -> double { return s.EnTtcCkMuxB1w; }},
        // A power alarm fails the check without a text of its own.
        {kCcbAlrmPwrAn, -1, kNoText, [](auto& s, int) -> double { return s.AlrmPwrAn; }},
        {kCcbAlrmPwrCK, -1, kNoText, [](auto& s, int) -> double { return s.AlrmPwrCK; }},
        {kCcbAlrmPwrLed, -1, kNoText, [](auto& s, int) -> double { return s.AlrmPwrLed; }},
        {kCcbAlrmPwrRpc, -1, kNoText, [](auto& s, int) -> double { return s.AlrmPwrRpc; }},
        {kCcbVccin, -1, Text(112), [](auto& s, int) -> double { return s.Vccin; }},
        {kCcbVddin, -1, Text(113), [](auto& s, int) -> double { return s.Vddin; }},
        {kCcbVcc, -1, Text(114), [](auto& s, int) -> double { return s.Vcc; }},
        {kCcbVdd, -1, Text(115), [](auto& s, int) -> double { return s.Vdd; }},
        {kCcbTp1, -1, Text(116), [](auto& s, int) { return Spread(s.Tp1H, s.Tp1L); }},
        {kCcbTp2, -1, Text(117), [](auto& s, int) { return Spread(s.Tp2H, s.Tp2L); }},
        {kCcbQPLL1rdy, -1, Text(137), [](auto& s, int) -> double { return s.QPLL1rdy; }},
        {kCcbQPLL2rdy, -1, Text(138), [](auto& s, int) -> double { return s.QPLL2rdy; }},
        {kCcbAlrmQPLL1, -1, Text(139), [](auto& s, int) -> double { return s.AlrmQPLL1; }},
        {kCcbAlrmQPLL2, -1, Text(140), [](auto& s, int) -> double { return s.AlrmQPLL2; }},
    };
    return table;
}

// ------------------------------------------------------------- ADC/DAC ----

const CheckTable<uint16_t>& DacWordChecks() {
    // The DAC word is judged as a whole, and the index -1 is unused.
    static const CheckTable<uint16_t> table = {
        {kDacWord, -1, kDacTexts, Value<uint16_t>},
    };
    return table;
}

const std::array<AdcChannelChecks, kAdcChannels>& AdcChecks() {
    // The lambda runs once and fills all 32 channels. The read lambdas capture nothing and take
    // the channel as their index at call time. For example, channel 5 has index 5 and Channel(5),
    // is judged against kAdcNoise and AdcLevelId(5), and reads in.noise[5] and in.first[5].
    static const std::array<AdcChannelChecks, kAdcChannels> table = [] {
        std::array<AdcChannelChecks, kAdcChannels> t{};
        for (int c = 0; c < kAdcChannels; ++c) {
            t[static_cast<size_t>(c)] = {
                {kAdcNoise, c, Channel(c), [](auto& in, int i) { return Element(in.noise, i); }},
                {AdcLevelId(c), c, Channel(c),
                 [](auto& in, int i) { return Element(in.first, i); }},
            };
        }
        return t;
    }();
    return table;
}

// ----------------------------------------------------------------- Bus ----

const CheckTable<I2cErrors>& I2cChecks(int mode) {
    // A pass's errors bytes print in the transcript, not in Info.
    static const CheckTable<I2cErrors> ledErrors = {
        {kI2cLedErrors, 0, kNoText, [](auto& e, int i) { return Element(e, i); }},
        {kI2cLedErrors, 1, kNoText, [](auto& e, int i) { return Element(e, i); }},
    };
    static const CheckTable<I2cErrors> errors = {
        {kI2cErrors, 0, kNoText, [](auto& e, int i) { return Element(e, i); }},
        {kI2cErrors, 1, kNoText, [](auto& e, int i) { return Element(e, i); }},
    };
    // Mode 0 selects the LED table, and any other mode selects the plain one. Both judge errors
    // bytes 0 and 1 separately.
    return mode == 0 ? ledErrors : errors;
}

const CheckTable<FeTestResult>& FrontEndChecks() {
    // Each front-end position has its own text, and the same text serves a position in both
    // arrays. For example, index 1 of FeTestI2C and index 1 of SlPresMsk both append the same
    // text.
    static const CheckTable<FeTestResult> table = {
        {kFeTestI2C, 0, Text(122), [](auto& r, int i) { return Element(r.FeTestI2C, i); }},
        {kFeTestI2C, 1, Text(123), [](auto& r, int i) { return Element(r.FeTestI2C, i); }},
        {kFeTestI2C, 2, Text(124), [](auto& r, int i) { return Element(r.FeTestI2C, i); }},
        {kFeSlPresMsk, 0, Text(122), [](auto& r, int i) { return Element(r.SlPresMsk, i); }},
        {kFeSlPresMsk, 1, Text(123), [](auto& r, int i) { return Element(r.SlPresMsk, i); }},
        {kFeSlPresMsk, 2, Text(124), [](auto& r, int i) { return Element(r.SlPresMsk, i); }},
    };
    return table;
}

const CheckTable<uint8_t>& FineDelayChecks() {
    static const CheckTable<uint8_t> table = {
        {kFineDelay, -1, Text(142), Value<uint8_t>},
    };
    return table;
}

// --------------------------------------------------------------- TTCrx ----

const CheckTable<uint32_t>& JtagIdChecks() {
    static const CheckTable<uint32_t> table = {
        {kJtagId, -1, Text(136), Value<uint32_t>},
    };
    return table;
}

const CheckTable<TtcRegisters>& RegisterChecks() {
    // Recorded, never judged: their entries have no bounds.
    static const CheckTable<TtcRegisters> table = [] {
        CheckTable<TtcRegisters> t;
        // The index is a position in bytes, 0 to 9, not a register number.
        for (int i = 0; i < kTtcRegisterCount; ++i) {
            t.push_back(
                {kTtcRegister, i, kNoText, [](auto& r, int at) { return Element(r.bytes, at); }});
        }
        // The identifier comes last, with no position.
        t.push_back({kCcbIdFound, -1, kNoText, [](auto& r, int) -> double { return r.ccbId; }});
        return t;
    }();
    return table;
}

// ------------------------------------------------------------ all rows ----

std::vector<CheckRow> AllChecks() {
    // A new list is built on each call. It holds 133 rows: 26 Comm, 19 Pwr, 65 ADC/DAC, 12 Bus and
    // 11 TTCrx.
    std::vector<CheckRow> rows;
    AddRows(rows, kComm, StartupStatusChecks());
    AddRows(rows, kPwr, RunningStatusChecks());
    AddRows(rows, kAdcDac, DacWordChecks());
    for (const auto& channel : AdcChecks()) {
        // A two-entry table per channel makes the rows alternate: channel 0 noise, channel 0
        // level, channel 1 noise, and so on.
        AddRows(rows, kAdcDac, CheckTable<AdcInputs>{channel.noise, channel.level});
    }
    // Mode 0 comes before mode 1, the same order Bus uses in each pass.
    AddRows(rows, kBus, I2cChecks(0));
    AddRows(rows, kBus, I2cChecks(1));
    AddRows(rows, kBus, FrontEndChecks());
    AddRows(rows, kBus, FineDelayChecks());
    AddRows(rows, kTtcrx, JtagIdChecks());
    AddRows(rows, kTtcrx, RegisterChecks());
    return rows;
}

}  // namespace veltro::engine
