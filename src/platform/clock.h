// Wall-clock time and pauses, behind one replaceable clock.
//
// Everything that reads the time of day or pauses goes through CurrentClock(),
// so tests can install a VirtualClock and run a long test sequence in virtual
// time. Waits on sockets and lines use real time regardless; only the
// measure of elapsed time and the explicit pauses are virtual.
//
// Thread use: the clocks are safe to use from any thread. Install or remove a
// clock only while no other thread is using the current one.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

namespace veltro::platform {

// Calendar time in UTC with milliseconds, field for field like the record
// the time measure works on.
struct UtcTime {
    uint16_t year = 0;
    uint16_t month = 0;      // 1-12
    uint16_t dayOfWeek = 0;  // 0 = Sunday
    uint16_t day = 0;        // 1-31
    uint16_t hour = 0;
    uint16_t minute = 0;
    uint16_t second = 0;
    uint16_t milliseconds = 0;
};

// Milliseconds since 1970-01-01 UTC -> calendar fields.
UtcTime UtcFromUnixMs(int64_t unixMs);
int64_t UnixMsFromUtc(const UtcTime& t);

class Clock {
  public:
    virtual ~Clock() = default;
    virtual UtcTime NowUtc() = 0;
    virtual void Sleep(uint32_t ms) = 0;
};

class SystemClock final : public Clock {
  public:
    UtcTime NowUtc() override;
    void Sleep(uint32_t ms) override;
};

// Time moves only when told to, or when someone sleeps: Sleep(ms) advances
// the clock by ms at once and returns.
class VirtualClock final : public Clock {
  public:
    explicit VirtualClock(int64_t startUnixMs = 1765540800000);  // 2025-12-12 12:00:00 UTC
    UtcTime NowUtc() override;
    void Sleep(uint32_t ms) override;
    void Advance(int64_t ms);
    int64_t UnixMs() const;
    // Total of all Sleep calls so far.
    int64_t SleptMs() const;

  private:
    mutable std::mutex mutex_;
    int64_t nowMs_;
    int64_t sleptMs_ = 0;
};

Clock& CurrentClock();
// Installs a clock (not owned); nullptr restores the system clock.
void SetClock(Clock* clock);

// Installs a clock for the life of a scope.
class ScopedClock {
  public:
    explicit ScopedClock(Clock& clock) { SetClock(&clock); }
    ~ScopedClock() { SetClock(nullptr); }
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;
};

inline UtcTime NowUtc() {
    return CurrentClock().NowUtc();
}
inline void Sleep(uint32_t ms) {
    CurrentClock().Sleep(ms);
}

// Milliseconds on the steady clock: real elapsed time for bounding waits,
// whatever the installed clock says.
inline int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace veltro::platform
