// FrontEnd: the worker's only way to reach a window, a terminal runner or a
// test recorder.
//
// Refresh, ShowConnecting and CloseConnecting are synchronous: the worker
// waits until the front end has handled them, as it waited on the window's
// sends. The other calls are events with empty defaults; they too run on the
// worker thread, in the order things happened, and must not block for long.
// Message boxes go through the platform's message-box hook, not through here.
//
// Thread use: every call comes from the worker thread.
#pragma once

#include <string>

#include "engine/limits.h"
#include "engine/test_state.h"

namespace veltro::engine {

// One reading a test judged.
struct Reading {
    int test = 0;    // slot 0..4
    LimitId id = 0;  // entry of the limit table: name, unit, bounds
    int index = -1;  // channel, front end, word or register position; -1 none
    int cycle = 0;   // Pwr cycle, ADC reading, Bus pass or TTCrx read (from 1); 0 none
    double value = 0.0;
    bool passed = false;
};

// One diagnosis text appended to InfoText.
struct Diagnosis {
    int test = 0;      // slot 0..4
    int textId = 0;    // string table id, 104..143
    int param = -1;    // the channel of text 125; the part index of text 106; else -1
    std::string text;  // exactly what was appended
};

enum class RunEnd { kCompleted, kStopped };

// What one probe of the line found.
enum class ProbeResult {
    kAnswered,  // a reply came, whatever it said (busy and malformed ones too)
    kSilent,    // the read timed out with nothing at all
    kFailed,    // the port failed otherwise (closed, refused, no port)
};

class FrontEnd {
  public:
    virtual ~FrontEnd() = default;

    // The record changed: copy what is shown. The worker waits meanwhile.
    virtual void Refresh(const TestState& state) = 0;
    // Show the modeless "Connecting" notice; CloseConnecting takes it away.
    virtual void ShowConnecting(const std::string& /*text*/) {}
    virtual void CloseConnecting() {}

    // An open ended: ok, or the port's error text (after its box).
    virtual void OnOpenResult(bool /*ok*/, const std::string& /*errorText*/) {}
    // A poll was handled; `detected` is the record's Detected afterwards.
    virtual void OnPolled(bool /*detected*/) {}
    // A probe was handled; `errorText` is the port's when nothing answered.
    virtual void OnProbed(ProbeResult /*result*/, const std::string& /*errorText*/) {}
    virtual void OnRunStarted() {}
    virtual void OnTestStarted(int /*test*/) {}
    // passed is the lamp's verdict.
    virtual void OnTestEnded(int /*test*/, bool /*passed*/) {}
    virtual void OnRunEnded(RunEnd /*how*/) {}
    virtual void OnReading(const Reading& /*reading*/) {}
    virtual void OnDiagnosis(const Diagnosis& /*diagnosis*/) {}
};

}  // namespace veltro::engine
