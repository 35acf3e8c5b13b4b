/*
 * Turns each judged check row into observer events and report text. Checker::Tell first reports
 * the reading through ReportReading, then, only when the row failed, appends the row's
 * string-table text and, for rows marked dacBits, one text per cleared DAC bit. The three record
 * checks each build a short-lived Checker over the caller's info string and run a whole table
 * through JudgeAll. Every path tests ctx.observer for null before telling it, while info is
 * appended to either way.
 */
#include "engine/diagnosis.h"

#include <cmath>
#include <utility>

#include "engine/strings.h"

namespace veltro::engine {

namespace {

// The test slot and cycle come from the context, so every reading from one Checker shares them;
// nothing is built when no observer listens.
void ReportReading(const CheckContext& ctx, LimitId id, int index, double value, bool passed) {
    if (ctx.observer == nullptr) {
        return;
    }
    Reading r;
    r.test = ctx.test;
    r.id = id;
    r.index = index;
    r.cycle = ctx.cycle;
    r.value = value;
    r.passed = passed;
    ctx.observer->OnReading(r);
}

// Appends a string-table text (with the 106 part or the 125 channel in
// `param`) and tells the observer.
void AppendDiagnosis(std::string& info, int textId, int param, const CheckContext& ctx) {
    // Text 106 is StringText(106) followed by UnexpectedPart(param), and text 125 is
    // AnalogInputText(param) alone; any other id ignores param and reports -1, so observers never
    // see a stray value.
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
    if (ctx.observer != nullptr) {
        Diagnosis d;
        d.test = ctx.test;
        d.textId = textId;
        d.param = param;
        d.text = std::move(text);
        ctx.observer->OnDiagnosis(d);
    }
}

// One text per cleared bit 0-6, 8, 9 of the DAC word; bit 7 and bits 10-15
// carry no DAC of their own.
void AppendDacBits(std::string& info, uint16_t word, const CheckContext& ctx) {
    static constexpr struct {
        int bit;
        int textId;
    } kBits[] = {{0, 126}, {1, 127}, {2, 128}, {3, 129}, {4, 130},
                 {5, 131}, {6, 132}, {8, 133}, {9, 134}};
    // Texts follow table order: a word whose bits 0 and 8 are clear appends 126 and then 133, and
    // a clear bit 7 adds nothing.
    for (const auto& b : kBits) {
        if ((word & (1u << b.bit)) == 0) {
            AppendDiagnosis(info, b.textId, -1, ctx);
        }
    }
}

// 65535.0 passes, while 65535.5, -1 and NaN fail (NaN compares false), so the uint16_t cast in
// Tell never sees a value it cannot hold.
bool IsWord(double value) {
    return value >= 0 && value <= 0xFFFF && std::floor(value) == value;
}

}  // namespace

// Every row is reported, passed or not, but texts are appended only on failure; a failed row with
// text id 0 and no dacBits leaves info untouched.
void Checker::Tell(LimitId limit, int index, const CheckText& text, double value, bool passed) {
    ReportReading(ctx_, limit, index, value, passed);
    if (passed) {
        return;
    }
    if (text.id != 0) {
        AppendDiagnosis(info_, text.id, text.param, ctx_);
    }
    if (text.dacBits && IsWord(value)) {
        AppendDacBits(info_, static_cast<uint16_t>(value), ctx_);
    }
}

// Every row is judged and reported even after one fails; the result is true only when none failed.
bool CheckSbStatus(const SbStatus& record, std::string& info, const CheckContext& ctx) {
    return Checker(info, ctx).JudgeAll(StartupStatusChecks(), record);
}

bool CheckCcbStatus(const CcbStatus& record, std::string& info, const CheckContext& ctx) {
    return Checker(info, ctx).JudgeAll(RunningStatusChecks(), record);
}

bool CheckFeTest(const FeTestResult& record, std::string& info, const CheckContext& ctx) {
    return Checker(info, ctx).JudgeAll(FrontEndChecks(), record);
}

}  // namespace veltro::engine
