// Manual-reset events: once set, an event stays set (and every waiter wakes)
// until someone resets it.
//
// Each event is an eventfd, so waiting for any of several events is one
// poll() and a set wakes every waiter at once without a shared lock.
//
// Thread use: every operation may be called from any thread at any time,
// except destruction, which must come after the last wait has returned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace veltro::platform {

// Wait without a time limit.
constexpr uint32_t kWaitForever = 0xFFFFFFFFu;
// WaitForAny's result when the time-out ran out.
constexpr int kWaitTimedOut = -1;

class Event {
  public:
    // Throws std::system_error when the system has no descriptor left.
    explicit Event(bool initiallySet = false);
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void Set();
    void Reset();
    bool IsSet() const;
    // True when the event is (or becomes) set within timeoutMs.
    bool Wait(uint32_t timeoutMs) const;

  private:
    friend int WaitForAny(const Event* const* events, size_t count, uint32_t timeoutMs);
    int fd_ = -1;
};

// Index of the first set event among `events` (the lowest index wins when
// several are set), or kWaitTimedOut.
int WaitForAny(const Event* const* events, size_t count, uint32_t timeoutMs);
int WaitForAny(std::initializer_list<const Event*> events, uint32_t timeoutMs);

}  // namespace veltro::platform
