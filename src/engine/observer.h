// The worker's event stream: what happened, in the order it happened. Any
// number of observers may listen (the history's recorder, the window, the
// terminal, a test); they are registered with the worker before it starts.
//
// Every event has an empty default, so an observer overrides only what it
// needs. Events are told, not asked: the worker does not wait for anything
// an observer does beyond the call itself, so calls must not block for long.
// A run's events are bracketed by OnRunStarted, which carries the selection,
// and OnRunEnded, which carries the run's final record (transcript, Info,
// CcbId); everything an observer keeps of a run comes from these events.
//
// Thread use: every call comes from the worker thread. ObserverList is
// filled before the worker starts and only read afterwards.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "engine/limits.h"
#include "engine/test_state.h"

namespace veltro::engine {

// The tests a run was asked for (1 = selected), in slot order.
using Selection = std::array<int, kTestCount>;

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

class RunObserver {
  public:
    virtual ~RunObserver() = default;

    // An open ended: ok, or the port's error text (after its box).
    virtual void OnOpenResult(bool /*ok*/, const std::string& /*errorText*/) {}
    // A poll was handled; `detected` is the record's Detected afterwards.
    virtual void OnPolled(bool /*detected*/) {}
    // A probe was handled; `errorText` is the port's when nothing answered.
    virtual void OnProbed(ProbeResult /*result*/, const std::string& /*errorText*/) {}
    // The slots are reset and the run begins with these tests.
    virtual void OnRunStarted(const Selection& /*selected*/) {}
    virtual void OnTestStarted(int /*test*/) {}
    // passed is the lamp's verdict.
    virtual void OnTestEnded(int /*test*/, bool /*passed*/) {}
    // `final` is the record as the run left it (the same the last Refresh showed).
    virtual void OnRunEnded(RunEnd /*how*/, const TestState& /*final*/) {}
    virtual void OnReading(const Reading& /*reading*/) {}
    virtual void OnDiagnosis(const Diagnosis& /*diagnosis*/) {}
};

// Hands every event to each observer, in the order they were added; owns none.
class ObserverList final : public RunObserver {
  public:
    void Add(RunObserver& observer) { observers_.push_back(&observer); }
    bool Empty() const { return observers_.empty(); }

    void OnOpenResult(bool ok, const std::string& errorText) override;
    void OnPolled(bool detected) override;
    void OnProbed(ProbeResult result, const std::string& errorText) override;
    void OnRunStarted(const Selection& selected) override;
    void OnTestStarted(int test) override;
    void OnTestEnded(int test, bool passed) override;
    void OnRunEnded(RunEnd how, const TestState& final) override;
    void OnReading(const Reading& reading) override;
    void OnDiagnosis(const Diagnosis& diagnosis) override;

  private:
    std::vector<RunObserver*> observers_;
};

}  // namespace veltro::engine
