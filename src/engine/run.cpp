/*
 * Runs the selected tests in slot order and holds the helpers they share. A stop surfaces as the
 * private Stopped exception thrown from StopPoint, which Pause, ErrorLine and BusyOrErrorLine also
 * call, so a stop unwinds out of any test straight back to Execute. Every progress or verdict
 * change writes the shared TestState and then calls the screen's synchronous Refresh.
 */
#include "engine/run.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "platform/clock.h"
#include "platform/user_exception.h"

namespace veltro::engine {

namespace vp = veltro::platform;

const char* const kRunStoppedText =
    "Run stopped before its end: unfinished tests have no verdict.\r\n";
const char* const kOpenStoppedText = "The port was not opened: the worker is stopping.";
const char* const kNoPortText =
    "No port is configured: CCB_Port must be PRIMARY, SECONDARY, TCP_IP or TCP_IPM5.\r\n";
const char* const kPwrNotRunningText =
    "Pwr: the board is not running its program (Status answered with a start-up record); Comm "
    "starts it.\r\n";

// The port is kept as a reference to the worker's pointer, so each use sees whatever port is
// current at that moment, including null.
TestRun::TestRun(CMcCommand& command, CIOPort* const& port, TestState& state, Screen& screen,
                 RunObserver& events, const std::atomic<bool>& stop)
    : command_(command),
      port_(port),
      state_(state),
      screen_(screen),
      events_(events),
      stop_(stop) {}

void TestRun::Execute() {
    ResetTestSlots(state_);
    Refresh();
    Selection selected{};
    std::copy(std::begin(state_.TestEnabled), std::end(state_.TestEnabled), selected.begin());
    events_.OnRunStarted(selected);
    RunEnd how = RunEnd::kCompleted;
    try {
        for (int test = 0; test < kTestCount; ++test) {
            if (state_.TestEnabled[test] != 1) {
                continue;
            }
            StopPoint();
            events_.OnTestStarted(test);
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
    // Both flags are set before the last Refresh, so the screen and OnRunEnded see the finished
    // record.
    state_.Detected = 0;
    state_.RunDone = 1;
    Refresh();
    events_.OnRunEnded(how, state_);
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

// A stop already set ends the run before the pause rather than after it; the sleep goes through
// the installed clock, so tests can run it in virtual time.
void TestRun::Pause(uint32_t ms) const {
    StopPoint();
    vp::Sleep(ms);
}

void TestRun::Refresh() {
    screen_.Refresh(state_);
}

void TestRun::AddProgress(int test, int step) {
    SetProgress(test, state_.Progress[test] + step);
}

void TestRun::SetProgress(int test, int value) {
    state_.Progress[test] = value;
    Refresh();
}

// Progress jumps to 100 whatever it was: a full Pwr pass of fifty steps of 2 already reaches it,
// while TTCrx's ten reads of 9 stop at 90.
void TestRun::Verdict(int test, bool passed) {
    state_.LampOn[test] = 1;
    state_.LampColor[test] = passed ? kColorGreen : kColorRed;
    state_.Progress[test] = 100;
    Refresh();
    events_.OnTestEnded(test, passed);
}

void TestRun::ErrorLine() {
    // A command cut short by a stop failed for no fault of the board: no
    // line, and no verdict for its test.
    StopPoint();
    Output(port_->ErrorText + "\r\n");
}

void TestRun::BusyOrErrorLine(int32_t result, const char* busyText) {
    StopPoint();
    // -1 is the busy result; any other result that is not 1 is a command error and gets the port's
    // error text.
    if (result == -1) {
        Output(busyText);
    } else {
        ErrorLine();
    }
}

void TestRun::Outputf(const char* format, ...) {
    // vsnprintf cuts any text longer than 127 characters so that it fits the buffer.
    char text[128];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    Output(text);
}

}  // namespace veltro::engine
