#include "engine/diagnosis.h"

#include "engine/limits.h"
#include "engine/strings.h"

namespace veltro::engine {

namespace {

using veltro::protocol::CrashCheckOk;
using veltro::protocol::StartupCheckOk;

// Runs one record's checks in order; every failure adds its text and makes
// the whole check fail, but never stops the checks after it.
class Checker {
  public:
    Checker(std::string& info, const CheckContext& ctx) : info_(info), ctx_(ctx) {}

    // Judged against the limit table.
    void Range(LimitId id, double value, int textId, int param = -1, int index = -1) {
        Rule(id, value, WithinLimit(id, value), textId, param, index);
    }

    // Judged by a rule of its own (the check words).
    void Rule(LimitId id, double value, bool passed, int textId, int param = -1,
              int index = -1) {
        ReportReading(ctx_, id, index, value, passed);
        if (passed) {
            return;
        }
        ok_ = false;
        if (textId != 0) {
            AppendDiagnosis(info_, textId, param, ctx_);
        }
    }

    bool ok() const { return ok_; }

  private:
    std::string& info_;
    const CheckContext& ctx_;
    bool ok_ = true;
};

double Spread(float high, float low) {
    return static_cast<double>(high) - static_cast<double>(low);
}

}  // namespace

void ReportReading(const CheckContext& ctx, LimitId id, int index, double value, bool passed) {
    if (ctx.sink == nullptr) {
        return;
    }
    Reading r;
    r.test = ctx.test;
    r.id = id;
    r.index = index;
    r.cycle = ctx.cycle;
    r.value = value;
    r.passed = passed;
    ctx.sink->OnReading(r);
}

void AppendDiagnosis(std::string& info, int textId, int param, const CheckContext& ctx) {
    std::string text;
    if (textId == 106) {
        text = std::string(StringText(106)) + UnexpectedPart(param);
    } else if (textId == 125) {
        text = AnalogInputText(param);
    } else {
        text = StringText(textId);
        param = -1;
    }
    info += text;
    if (ctx.sink != nullptr) {
        Diagnosis d;
        d.test = ctx.test;
        d.textId = textId;
        d.param = param;
        d.text = std::move(text);
        ctx.sink->OnDiagnosis(d);
    }
}

void AppendDacDiagnosis(std::string& info, uint16_t word, const CheckContext& ctx) {
    AppendDiagnosis(info, 135, -1, ctx);
    // Bit 7 and bits 10-15 carry no DAC of their own.
    static constexpr struct {
        int bit;
        int textId;
    } kBits[] = {{0, 126}, {1, 127}, {2, 128}, {3, 129}, {4, 130},
                 {5, 131}, {6, 132}, {8, 133}, {9, 134}};
    for (const auto& b : kBits) {
        if ((word & (1u << b.bit)) == 0) {
            AppendDiagnosis(info, b.textId, -1, ctx);
        }
    }
}

bool CheckSbStatus(const SbStatus& s, std::string& info, const CheckContext& ctx) {
    Checker c(info, ctx);
    c.Range(kSbIUart, s.IUart, 106, kPartInternalUart);
    c.Range(kSbEUartA, s.EUartA, 104);
    c.Range(kSbEUartB, s.EUartB, 104);
    c.Range(kSbEUartIRQ, s.EUartIRQ, 105);
    c.Range(kSbExtRam, s.ExtRam, 106, kPartRam);
    c.Range(kSbFlash, s.Flash, 106, kPartFlash);
    c.Range(kSbCpldTtc, s.CpldTtc, 107);
    c.Range(kSbLinkAutoset, s.LinkAutoset, 108);
    c.Range(kSbPwrRam, s.PwrRam, 106, kPartPowerRam);
    c.Range(kSbErrRam, s.ErrRam, 106, kPartRam);
    c.Range(kSbvErrRam, s.vErrRam, 106, kPartRam);
    c.Range(kSbPwrFlash, s.PwrFlash, 106, kPartPowerFlash);
    c.Range(kSbFlashID, s.FlashID, 106, kPartFlashId);
    c.Range(kSbLinkHyst, s.LinkHyst, 108);
    c.Range(kSbLinkAmp, s.LinkAmp, 108);
    c.Range(kSbPwrAnalog, s.PwrAnalog, 109);
    // A word counts only when its check word vouches for it.
    c.Rule(kSbStartup, s.Startup, !(StartupCheckOk(s) && s.Startup != 0), 110);
    c.Rule(kSbCrash, s.Crash, !(CrashCheckOk(s) && s.Crash != 0), 111);
    c.Range(kSbVccin, s.Vccin, 112);
    c.Range(kSbVddin, s.Vddin, 113);
    c.Range(kSbVcc, s.Vcc, 114);
    c.Range(kSbVdd, s.Vdd, 115);
    c.Range(kSbTp1, Spread(s.Tp1H, s.Tp1L), 116);
    c.Range(kSbTp2, Spread(s.Tp2H, s.Tp2L), 117);
    c.Range(kSbTTCrxRdy, s.TTCrxRdy, 141);
    c.Range(kSbTTCi2c, s.TTCi2c, 143);
    return c.ok();
}

bool CheckCcbStatus(const CcbStatus& s, std::string& info, const CheckContext& ctx) {
    Checker c(info, ctx);
    c.Range(kCcbPwrAn, s.PwrAn, 109);
    c.Range(kCcbPwrCK, s.PwrCK, 118);
    c.Range(kCcbPwrLed, s.PwrLed, 119);
    c.Range(kCcbPwrRpc, s.PwrRpc, 120);
    c.Range(kCcbEnTtcCkMuxB1w, s.EnTtcCkMuxB1w, 121);
    // A power alarm fails the check without a text of its own.
    c.Range(kCcbAlrmPwrAn, s.AlrmPwrAn, 0);
    c.Range(kCcbAlrmPwrCK, s.AlrmPwrCK, 0);
    c.Range(kCcbAlrmPwrLed, s.AlrmPwrLed, 0);
    c.Range(kCcbAlrmPwrRpc, s.AlrmPwrRpc, 0);
    c.Range(kCcbVccin, s.Vccin, 112);
    c.Range(kCcbVddin, s.Vddin, 113);
    c.Range(kCcbVcc, s.Vcc, 114);
    c.Range(kCcbVdd, s.Vdd, 115);
    c.Range(kCcbTp1, Spread(s.Tp1H, s.Tp1L), 116);
    c.Range(kCcbTp2, Spread(s.Tp2H, s.Tp2L), 117);
    c.Range(kCcbQPLL1rdy, s.QPLL1rdy, 137);
    c.Range(kCcbQPLL2rdy, s.QPLL2rdy, 138);
    c.Range(kCcbAlrmQPLL1, s.AlrmQPLL1, 139);
    c.Range(kCcbAlrmQPLL2, s.AlrmQPLL2, 140);
    return c.ok();
}

bool CheckFeTest(const FeTestResult& r, std::string& info, const CheckContext& ctx) {
    Checker c(info, ctx);
    for (int i = 0; i < 3; ++i) {
        c.Range(kFeTestI2C, r.FeTestI2C[i], 122 + i, -1, i);
    }
    for (int i = 0; i < 3; ++i) {
        c.Range(kFeSlPresMsk, r.SlPresMsk[i], 122 + i, -1, i);
    }
    return c.ok();
}

}  // namespace veltro::engine
