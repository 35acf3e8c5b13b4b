// Pwr: the running board's status, fifty times, each judged in full.

#include "engine/run.h"

namespace veltro::engine {

using veltro::protocol::StatusRecord;

namespace {

constexpr int kPwrCycles = 50;
constexpr uint32_t kPwrPauseMs = 300;
// A running board answers Status with its running record; anything else is
// the start-up record of a board whose program has not been started.
constexpr int32_t kCcbReply = 0x13;

}  // namespace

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

}  // namespace veltro::engine
