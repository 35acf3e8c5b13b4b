#include "engine/run.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "engine/limits.h"
#include "engine/strings.h"
#include "platform/clock.h"
#include "platform/message_box.h"
#include "platform/user_exception.h"

namespace veltro::engine {

using veltro::protocol::StatusRecord;
namespace vp = veltro::platform;

const char* const kRunStoppedText =
    "Run stopped before its end: unfinished tests have no verdict.\r\n";
const char* const kOpenStoppedText = "The port was not opened: the worker is stopping.";
const char* const kNoPortText =
    "No port is configured: CCB_Port must be PRIMARY, SECONDARY, TCP_IP or TCP_IPM5.\r\n";
const char* const kPwrNotRunningText =
    "Pwr: the board is not running its program (Status answered with a start-up record); Comm "
    "starts it.\r\n";

namespace {

constexpr int32_t kSbReply = 0xE9;
constexpr int32_t kCcbReply = 0x13;
constexpr int32_t kKindSb = 233;
constexpr int32_t kKindCcb = 19;
constexpr int kAttempts = 10;
constexpr int kCommWaits = 50;
constexpr uint32_t kCommWaitMs = 300;
constexpr uint32_t kRetryPauseMs = 1000;
constexpr int32_t kResetSettleMs = 5000;
constexpr int32_t kDrainReadMs = 100;
// A peer that never stops sending must not keep Comm in its drain for ever.
constexpr int kMaxDrainReads = 1000;
constexpr int kPwrCycles = 50;
constexpr uint32_t kPwrPauseMs = 300;
constexpr int kAdcReadings = 100;
constexpr int kBusPasses = 10;
constexpr int kIdReads = 10;
constexpr uint16_t kI2cWords[2] = {0x0171, 0x0E00};
constexpr const char* kBusyBoxText = "ZAR Busy\r\nPlease wait 2 minute and after press OK";

}  // namespace

TestRun::TestRun(CMcCommand& command, CIOPort* const& port, TestState& state, FrontEnd& frontEnd,
                 const std::atomic<bool>& stop)
    : command_(command), port_(port), state_(state), frontEnd_(frontEnd), stop_(stop) {}

void TestRun::Execute() {
    ResetTestSlots(state_);
    Refresh();
    frontEnd_.OnRunStarted();
    RunEnd how = RunEnd::kCompleted;
    try {
        for (int test = 0; test < kTestCount; ++test) {
            if (state_.TestEnabled[test] != 1) {
                continue;
            }
            StopPoint();
            frontEnd_.OnTestStarted(test);
            if (port_ == nullptr) {
                FailWithoutPort(test);
            } else {
                RunTest(test);
            }
        }
    } catch (const Stopped&) {
        how = RunEnd::kStopped;
    } catch (const vp::UserException&) {
        // A command was abandoned after its box; the run cannot go on sanely.
        how = RunEnd::kStopped;
    }
    if (how == RunEnd::kStopped) {
        Output(kRunStoppedText);
    }
    state_.Detected = 0;
    state_.RunDone = 1;
    Refresh();
    frontEnd_.OnRunEnded(how);
}

void TestRun::RunTest(int test) {
    switch (test) {
        case kComm:
            Comm();
            break;
        case kPwr:
            Pwr();
            break;
        case kAdcDac:
            AdcDac();
            break;
        case kBus:
            Bus();
            break;
        case kTtcrx:
            Ttcrx();
            break;
        default:
            break;
    }
}

// ---------------------------------------------------------------- Comm ----

void TestRun::Comm() {
    Drain();

    StatusRecord record{};
    int32_t replyCode = 0;
    bool found = false;
    for (int attempt = 0; attempt < kAttempts && !found; ++attempt) {
        AddProgress(kComm, 5);
        found = FindBoard(record, replyCode);
    }
    if (!found) {
        ErrorLine();
        SetProgress(kComm, 50);
        Verdict(kComm, false);
        return;
    }

    state_.Detected = 1;
    Output(command_.FormatStatus(kKindSb, record));
    SetProgress(kComm, 50);

    // Only a true start-up record is judged; any other reply says nothing.
    const bool started =
        replyCode == kSbReply && CheckSbStatus(record.Sb, state_.InfoText, Context(kComm));

    StopPoint();
    if (command_.Run(0x080200, "sb") != 1) {
        StopPoint();
        Output("Run:" + port_->ErrorText + "\r\n");
    }

    for (int i = 0; i < kCommWaits; ++i) {
        AddProgress(kComm, 1);
        Pause(kCommWaitMs);
    }

    StopPoint();
    const int32_t result = command_.Status(&record, &replyCode);
    if (result == 0) {
        ErrorLine();
        Verdict(kComm, false);
    } else if (result == -1) {
        Output("Status: Unexpected ZAR BUSY\r\n");
        Verdict(kComm, false);
    } else {
        Output("-----------------\r\n");
        Output(command_.FormatStatus(kKindCcb, record));
        Verdict(kComm, started);
    }
}

void TestRun::Drain() {
    uint32_t waiting = 0;
    if (port_->GetInQueue(&waiting) == 0 || waiting == 0) {
        return;
    }
    uint8_t scratch[256];
    for (int reads = 0; reads < kMaxDrainReads; ++reads) {
        StopPoint();
        int32_t count = 0;
        if (port_->Read(scratch, sizeof scratch, &count, kDrainReadMs) == 0) {
            return;
        }
        if (count >= 1 && scratch[0] == kAnnounceByte) {
            state_.Detected = 1;
            Refresh();
        }
    }
}

bool TestRun::FindBoard(StatusRecord& record, int32_t& replyCode) {
    const int32_t first = StatusThrice(record, replyCode);
    if (first == -1) {
        vp::ShowMessageBox(kBusyBoxText, vp::kMbOk);
        Pause(kRetryPauseMs);
        return false;
    }
    if (first == 0) {
        Pause(kRetryPauseMs);
        return false;
    }
    StopPoint();
    command_.Reset(0);
    // The board restarts and announces itself; whatever it says is dropped.
    StopPoint();
    uint8_t scratch[256];
    int32_t count = 0;
    port_->Read(scratch, sizeof scratch, &count, kResetSettleMs);
    StopPoint();
    command_.RdError(nullptr, nullptr);
    return StatusThrice(record, replyCode) == 1;
}

int32_t TestRun::StatusThrice(StatusRecord& record, int32_t& replyCode) {
    int32_t result = 0;
    for (int i = 0; i < 3; ++i) {
        StopPoint();
        result = command_.Status(&record, &replyCode);
    }
    return result;
}

// ----------------------------------------------------------------- Pwr ----

void TestRun::Pwr() {
    Output("----POWER-------\r\n");
    StatusRecord record{};
    int32_t replyCode = 0;
    int32_t result = 1;
    for (int cycle = 1; cycle <= kPwrCycles; ++cycle) {
        AddProgress(kPwr, 2);
        Pause(kPwrPauseMs);
        StopPoint();
        result = command_.Status(&record, &replyCode);
        if (result != 1) {
            break;
        }
        if (replyCode != kCcbReply) {
            // A start-up record read as a running one would only invent faults.
            Output(kPwrNotRunningText);
            Verdict(kPwr, false);
            return;
        }
        if (!CheckCcbStatus(record.Ccb, state_.InfoText, Context(kPwr, cycle))) {
            Output(command_.FormatStatus(kKindCcb, record));
            result = 0;
            break;
        }
    }
    if (result == 1) {
        Verdict(kPwr, true);
        return;
    }
    BusyOrErrorLine(result, "Test power Status: Unexpected ZAR BUSY\r\n");
    Verdict(kPwr, false);
}

// ------------------------------------------------------------- ADC/DAC ----

void TestRun::AdcDac() {
    Output("------TEST DAC/ADC------\r\n");

    bool dacOk = false;
    int16_t word = 0;
    StopPoint();
    const int32_t dac = command_.TestDAC(&word);
    if (dac == 1) {
        const auto word16 = static_cast<uint16_t>(word);
        Outputf("TESTDAC=%04X\r\n", word16);
        dacOk = WithinLimit(kDacWord, word16);
        Judge(kAdcDac, kDacWord, -1, 0, word16, dacOk);
        if (!dacOk) {
            AppendDacDiagnosis(state_.InfoText, word16, Context(kAdcDac));
        }
    } else {
        BusyOrErrorLine(dac, "TestDAC: Unexpected ZAR BUSY\r\n");
    }

    uint16_t first[32] = {};
    uint16_t noise[32] = {};
    bool adcOk = false;
    StopPoint();
    const int32_t firstResult = command_.RdADC(first);
    if (firstResult == 1) {
        adcOk = true;
        for (int reading = 1; reading <= kAdcReadings; ++reading) {
            AddProgress(kAdcDac, 1);
            uint16_t second[32] = {};
            StopPoint();
            const int32_t r = command_.RdADC(second);
            if (r != 1) {
                BusyOrErrorLine(r, "RdADC: Unexpected ZAR BUSY\r\n");
                adcOk = false;
                break;
            }
            // Always against the first reading, never the previous one.
            for (int c = 0; c < 32; ++c) {
                const int spread =
                    std::abs(static_cast<int>(second[c]) - static_cast<int>(first[c]));
                if (spread > noise[c]) {
                    noise[c] = static_cast<uint16_t>(spread);
                }
            }
        }
    } else {
        BusyOrErrorLine(firstResult, "RdADC: Unexpected ZAR BUSY\r\n");
    }

    // Without a first reading the lines show zeros and judge nothing: the
    // test has failed already, and values never read must not look like findings.
    const bool judge = firstResult == 1;
    for (int c = 0; c < 32; ++c) {
        char line[96];
        std::snprintf(line, sizeof line, "ADC[%d]=%d noise=%d ", c, first[c], noise[c]);
        std::string text = line;
        if (judge) {
            const bool quiet = WithinLimit(kAdcNoise, noise[c]);
            Judge(kAdcDac, kAdcNoise, c, 0, noise[c], quiet);
            if (!quiet) {
                text += "NOISE";
                adcOk = false;
                AppendDiagnosis(state_.InfoText, 125, c, Context(kAdcDac));
            }
            const AdcReference& ref = AdcRef(c);
            const bool inRange = WithinLimit(AdcLevelId(c), first[c]);
            Judge(kAdcDac, AdcLevelId(c), c, 0, first[c], inRange);
            if (!inRange) {
                // The two wide-tolerance channels print without the blank.
                text += ref.tolerance == 7 ? "ERRORVALUE " : "ERRORVALUE";
                std::snprintf(line, sizeof line, "ref=%d", ref.expected);
                text += line;
                adcOk = false;
                AppendDiagnosis(state_.InfoText, 125, c, Context(kAdcDac));
            }
        }
        text += "\r\n";
        Output(text);
    }

    Verdict(kAdcDac, dacOk && adcOk);
}

// ----------------------------------------------------------------- Bus ----

void TestRun::Bus() {
    Output("-------BUS------\r\n");
    FeTestResult fe{};
    for (int pass = 1; pass <= kBusPasses; ++pass) {
        AddProgress(kBus, 10);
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
        const bool delayOk = WithinLimit(kFineDelay, delay);
        Judge(kBus, kFineDelay, -1, pass, delay, delayOk);
        if (!delayOk) {
            Outputf("Test Fine Delay=%02X\r\n", delay);
            AppendDiagnosis(state_.InfoText, 142, -1, Context(kBus, pass));
            Verdict(kBus, false);
            return;
        }
    }
    Output(command_.FormatStatus(fe));
    Verdict(kBus, true);
}

bool TestRun::I2cPass(int mode, int pass, const char* errorFormat) {
    uint8_t data[2] = {};
    uint8_t errors[2] = {};
    StopPoint();
    const int32_t r = command_.CmdI2C(mode, 2, kI2cWords, data, errors);
    if (r != 1) {
        BusyOrErrorLine(r, "CmdI2C: Unexpected ZAR BUSY\r\n");
        return false;
    }
    const LimitId id = mode == 0 ? kI2cLedErrors : kI2cErrors;
    bool ok = true;
    for (int i = 0; i < 2; ++i) {
        const bool good = WithinLimit(id, errors[i]);
        Judge(kBus, id, i, pass, errors[i], good);
        ok = ok && good;
    }
    if (!ok) {
        Outputf(errorFormat, errors[0], errors[1]);
    }
    return ok;
}

// --------------------------------------------------------------- TTCrx ----

void TestRun::Ttcrx() {
    Output("-------TTCrx (BGA)------\r\n");

    bool idOk = false;
    for (int read = 1; read <= kIdReads; ++read) {
        AddProgress(kTtcrx, 9);
        uint32_t id = 0;
        StopPoint();
        if (command_.RdJtagId(&id) != 1) {
            ErrorLine();
            idOk = false;
            break;
        }
        Outputf("ID=%08X\r\n", id);
        const bool match = WithinLimit(kJtagId, id);
        Judge(kTtcrx, kJtagId, -1, read, id, match);
        if (!match) {
            AppendDiagnosis(state_.InfoText, 136, -1, Context(kTtcrx, read));
            idOk = false;
            break;
        }
        idOk = read == kIdReads;
    }

    // The registers are read whatever the identifier gave: they carry CcbId.
    uint8_t regs[10] = {};
    StopPoint();
    bool regsOk = false;
    if (command_.RdTTCRegs(regs) == 1) {
        state_.CcbId = (regs[5] & 0x3F) * 256 + regs[4];
        std::string hex;
        BytesToHex(regs, sizeof regs, hex);
        Output(hex + "\r\n");
        for (int i = 0; i < 10; ++i) {
            Judge(kTtcrx, kTtcRegister, i, 0, regs[i], true);
        }
        Judge(kTtcrx, kCcbIdFound, -1, 0, state_.CcbId, true);
        regsOk = true;
    } else {
        ErrorLine();
    }
    Verdict(kTtcrx, idOk && regsOk);
}

// -------------------------------------------------------------- shared ----

void TestRun::FailWithoutPort(int test) {
    Output(kNoPortText);
    Verdict(test, false);
}

void TestRun::StopPoint() const {
    if (stop_.load()) {
        throw Stopped{};
    }
}

void TestRun::Pause(uint32_t ms) const {
    StopPoint();
    vp::Sleep(ms);
}

void TestRun::Refresh() {
    frontEnd_.Refresh(state_);
}

void TestRun::AddProgress(int test, int step) {
    SetProgress(test, state_.Progress[test] + step);
}

void TestRun::SetProgress(int test, int value) {
    state_.Progress[test] = value;
    Refresh();
}

void TestRun::Verdict(int test, bool passed) {
    state_.LampOn[test] = 1;
    state_.LampColor[test] = passed ? kColorGreen : kColorRed;
    state_.Progress[test] = 100;
    Refresh();
    frontEnd_.OnTestEnded(test, passed);
}

void TestRun::ErrorLine() {
    // A command cut short by a stop failed for no fault of the board: no
    // line, and no verdict for its test.
    StopPoint();
    Output(port_->ErrorText + "\r\n");
}

void TestRun::BusyOrErrorLine(int32_t result, const char* busyText) {
    StopPoint();
    if (result == -1) {
        Output(busyText);
    } else {
        ErrorLine();
    }
}

void TestRun::Outputf(const char* format, ...) {
    char text[128];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    Output(text);
}

void TestRun::Judge(int test, LimitId id, int index, int cycle, double value, bool passed) {
    ReportReading(Context(test, cycle), id, index, value, passed);
}

}  // namespace veltro::engine
