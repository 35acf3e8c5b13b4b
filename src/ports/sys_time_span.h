// Elapsed milliseconds between two readings of the UTC clock, as the timed
// reads of the TCP ports measure them; and WaitTimer, the measure of one
// bounded wait of a port.
//
// Thread use: a plain value; each reading belongs to the thread that took it.
#pragma once

#include <cstdint>

// Eight 16-bit fields in calendar order.
struct MYSYSTEMTIME {
    uint16_t wYear = 0;
    uint16_t wMonth = 0;
    uint16_t wDayOfWeek = 0;
    uint16_t wDay = 0;
    uint16_t wHour = 0;
    uint16_t wMinute = 0;
    uint16_t wSecond = 0;
    uint16_t wMilliseconds = 0;
};

class CSysTimeSpan : public MYSYSTEMTIME {
  public:
    CSysTimeSpan() = default;
    CSysTimeSpan(const CSysTimeSpan&) = default;
    CSysTimeSpan& operator=(const CSysTimeSpan&) = default;
    virtual ~CSysTimeSpan() = default;

    // Reads the current UTC time from the platform clock.
    void SetNow();
    // Milliseconds from `start` to this reading. Whole days are dropped: exact
    // for readings less than a day apart, negative when this one is earlier.
    int32_t MsSince(CSysTimeSpan start) const;
};

namespace veltro::ports {

// Longest single wait of a timed read (or a drain) before its time limit,
// and a stop request, are looked at again.
constexpr uint32_t kReadStepMs = 100;

// Elapsed time of one timed wait: measured on the system clock, as the time
// limits are defined, with a monotonic backstop so that a clock that stands
// still (a virtual clock) or is set back cannot hold the worker past the
// limit for long.
class WaitTimer {
  public:
    WaitTimer();
    // Milliseconds since the start on the system clock; a negative span
    // wraps to a huge number and so counts as past any limit.
    uint32_t ElapsedMs() const;
    // True when the monotonic time is more than one read step past `limitMs`.
    bool BackstopPassed(uint32_t limitMs) const;
    // The next wait's length: at most one read step, and not much past
    // `limitMs` on the system clock.
    static uint32_t StepMs(uint32_t elapsedMs, uint32_t limitMs);

  private:
    CSysTimeSpan start_;
    int64_t monotonicStartMs_;
};

}  // namespace veltro::ports
