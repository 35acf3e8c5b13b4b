// Screen: the worker's synchronous calls to whatever shows the run (the
// window, veltro-run's terminal, a test's recorder).
//
// The worker waits until each call has been handled, as it waited on the
// window's sends: Refresh hands over the record to copy what is shown, and
// ShowConnecting/CloseConnecting put up and take away the modeless
// "Connecting" notice. Nothing else goes through here: what happened (opens,
// polls, runs, tests, readings, diagnoses) is the event stream of
// observer.h, and message boxes go through the platform's message-box hook.
//
// Thread use: every call comes from the worker thread.
#pragma once

#include <string>

#include "engine/test_state.h"

namespace veltro::engine {

class Screen {
  public:
    virtual ~Screen() = default;

    // The record changed: copy what is shown. The worker waits meanwhile.
    virtual void Refresh(const TestState& state) = 0;
    // Show the modeless "Connecting" notice; CloseConnecting takes it away.
    virtual void ShowConnecting(const std::string& /*text*/) {}
    virtual void CloseConnecting() {}
};

}  // namespace veltro::engine
