// Bus: ten passes of the two I2C commands, the front-end test and the fine delay.

#include "engine/run.h"

namespace veltro::engine {

namespace {

constexpr int kBusPasses = 10;
constexpr uint16_t kI2cWords[2] = {0x0171, 0x0E00};

}  // namespace

void TestRun::Bus() {
    Output("-------BUS------\r\n");
    // fe lives outside the loop, so the status printed after all passes is from the last pass's
    // front-end report.
    FeTestResult fe{};
    for (int pass = 1; pass <= kBusPasses; ++pass) {
        // Ten passes of 10 each add 100 to the test's progress.
        AddProgress(kBus, 10);
        // Mode 1 runs only when mode 0 passed. Any failure gives the failing verdict and skips the
        // remaining passes.
        if (!I2cPass(0, pass, "LEDErr[0]=%d\r\nLEDErr[1]=%d\r\n") ||
            !I2cPass(1, pass, "Err[0]=%d\r\nErr[1]=%d\r\n")) {
            Verdict(kBus, false);
            return;
        }

        StopPoint();
        const int32_t r = command_.TestFE(&fe);
        if (r != 1) {
            BusyOrErrorLine(r, "CmdI2C: Unexpected ZAR BUSY\r\n");
            Verdict(kBus, false);
            return;
        }
        // CheckFeTest writes its findings into InfoText under this test and pass. The full status
        // goes to the transcript only on failure.
        if (!CheckFeTest(fe, state_.InfoText, Context(kBus, pass))) {
            Output(command_.FormatStatus(fe));
            Verdict(kBus, false);
            return;
        }

        uint8_t delay = 0;
        StopPoint();
        const int32_t d = command_.TestFineDly(&delay);
        if (d != 1) {
            BusyOrErrorLine(d, "TestFineDly: Unexpected ZAR BUSY\r\n");
            Verdict(kBus, false);
            return;
        }
        // The delay byte prints only when a check fails.
        if (!Checks(kBus, pass).JudgeAll(FineDelayChecks(), delay)) {
            Outputf("Test Fine Delay=%02X\r\n", delay);
            Verdict(kBus, false);
            return;
        }
    }
    Output(command_.FormatStatus(fe));
    Verdict(kBus, true);
}

bool TestRun::I2cPass(int mode, int pass, const char* errorFormat) {
    uint8_t data[2] = {};
    I2cErrors errors{};
    StopPoint();
    // Both words in kI2cWords are sent, with the count 2 matching them. Any result other than 1
    // counts as busy or an error.
    const int32_t r = command_.CmdI2C(mode, 2, kI2cWords, data, errors.data());
    if (r != 1) {
        BusyOrErrorLine(r, "CmdI2C: Unexpected ZAR BUSY\r\n");
        return false;
    }
    const bool ok = Checks(kBus, pass).JudgeAll(I2cChecks(mode), errors);
    if (!ok) {
        // The pass's errors bytes print only on failure, since their checks carry no Info text.
        Outputf(errorFormat, errors[0], errors[1]);
    }
    return ok;
}

}  // namespace veltro::engine
