// One run of the selected tests, in slot order: Comm, Pwr, ADC/DAC, Bus,
// TTCrx. Each test is one function with a file of its own (comm.cpp, pwr.cpp,
// adc_dac.cpp, bus.cpp, ttcrx.cpp), written in the order of its steps; what it
// judges, and against which limits, is its part of the check table (checks.h).
//
// Conventions shared by the tests: every change of a progress bar and every
// verdict is followed by a refresh; a command that fails appends the port's
// error text and CR LF (the error line); texts are only ever appended.
//
// Thread use: made and run on the worker thread, inside its run handler.
#pragma once

#include <atomic>
#include <string>

#include "engine/diagnosis.h"
#include "engine/observer.h"
#include "engine/screen.h"
#include "engine/test_state.h"
#include "ports/io_port.h"
#include "protocol/mc_command.h"

namespace veltro::engine {

// The line a run ended early leaves in the transcript.
extern const char* const kRunStoppedText;
// What an open reports when it is not tried because the worker is stopping.
extern const char* const kOpenStoppedText;
// The line each selected test leaves when the worker has no port.
extern const char* const kNoPortText;
// Pwr's one line when Status answers with a start-up record.
extern const char* const kPwrNotRunningText;

class TestRun {
  public:
    // `port` is the worker's current port pointer (read afresh at each use);
    // `stop` is looked at between commands, before every pause and before a
    // failed command's line (the port ends a wait under way when it is set).
    TestRun(CMcCommand& command, CIOPort* const& port, TestState& state, Screen& screen,
            RunObserver& events, const std::atomic<bool>& stop);

    // Resets the slots, runs every selected test and marks the run done.
    void Execute();

  private:
    struct Stopped {};

    void RunTest(int test);
    void Comm();
    void Pwr();
    void AdcDac();
    void Bus();
    void Ttcrx();

    // Drains what waits in the line before Comm looks for the board.
    void Drain();
    // One Comm attempt: true when the board answered, was reset and reports
    // its start-up status in `record` (reply code in `replyCode`).
    bool FindBoard(veltro::protocol::StatusRecord& record, int32_t& replyCode);
    // Status three times in a row; the third result counts.
    int32_t StatusThrice(veltro::protocol::StatusRecord& record, int32_t& replyCode);
    // One CmdI2C pass in `mode`; false (with its line) when it failed.
    bool I2cPass(int mode, int pass, const char* errorFormat);

    // Throws Stopped when a stop was requested.
    void StopPoint() const;
    void Pause(uint32_t ms) const;
    void Refresh();
    void AddProgress(int test, int step);
    void SetProgress(int test, int value);
    void Verdict(int test, bool passed);
    void Output(const std::string& text) { state_.OutputText += text; }
    void ErrorLine();
    // The test's busy text for -1, else the error line.
    void BusyOrErrorLine(int32_t result, const char* busyText);
    void Outputf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    CheckContext Context(int test, int cycle = 0) { return CheckContext{&events_, test, cycle}; }
    // Judges into the Info pane, telling the observers.
    Checker Checks(int test, int cycle = 0) {
        return Checker(state_.InfoText, Context(test, cycle));
    }
    void FailWithoutPort(int test);

    // FormatStatus kinds of the start-up and the running status.
    static constexpr int32_t kKindSb = 233;
    static constexpr int32_t kKindCcb = 19;

    CMcCommand& command_;
    CIOPort* const& port_;
    TestState& state_;
    Screen& screen_;
    RunObserver& events_;
    const std::atomic<bool>& stop_;
};

}  // namespace veltro::engine
