/*
 * Turns two readings of the UTC wall clock into the milliseconds between them, and builds
 * WaitTimer on that. A WaitTimer measures one wait against its limit on the wall clock, and also
 * keeps a steady-clock start that ends the wait one read step past the limit even when the wall
 * clock stands still or goes back. StepMs sizes each single wait so that none is longer than
 * kReadStepMs.
 */
#include "ports/sys_time_span.h"

#include <algorithm>

#include "platform/clock.h"

void CSysTimeSpan::SetNow() {
    const veltro::platform::UtcTime t = veltro::platform::NowUtc();
    wYear = t.year;
    wMonth = t.month;
    wDayOfWeek = t.dayOfWeek;
    wDay = t.day;
    wHour = t.hour;
    wMinute = t.minute;
    wSecond = t.second;
    wMilliseconds = t.milliseconds;
}

int32_t CSysTimeSpan::MsSince(CSysTimeSpan start) const {
    // Field by field from the milliseconds up, with a borrow.
    auto diff = [](uint16_t a, uint16_t b, int borrow) {
        return static_cast<int16_t>(static_cast<int16_t>(a) - static_cast<int16_t>(b) - borrow);
    };
    int borrow = 0;
    int32_t ms = diff(wMilliseconds, start.wMilliseconds, 0);
    if (ms < 0) {
        ms += 1000;
        borrow = 1;
    }
    int32_t s = diff(wSecond, start.wSecond, borrow);
    borrow = s < 0;
    if (s < 0)
        s += 60;
    int32_t m = diff(wMinute, start.wMinute, borrow);
    borrow = m < 0;
    if (m < 0)
        m += 60;
    int32_t h = diff(wHour, start.wHour, borrow);
    borrow = h < 0;
    if (h < 0)
        h += 24;
    const int32_t d = diff(wDay, start.wDay, borrow);
    borrow = d < 0;
    const int32_t mo = diff(wMonth, start.wMonth, borrow);
    borrow = mo < 0;
    const int32_t y = diff(wYear, start.wYear, borrow);

    int32_t result = ms + 1000 * s + 60000 * m + 3600000 * h;
    // A borrow that runs out through day, month and year marks this reading as the earlier one.
    // For example, start 10:00:00.000 and now 09:59:59.500 give 500 + 59000 + 3540000 + 82800000,
    // and taking off one day leaves -500.
    if (y < 0) {
        result -= 86400000;
    }
    return result;
}

namespace veltro::ports {

namespace vp = veltro::platform;

WaitTimer::WaitTimer() : monotonicStartMs_(vp::SteadyMs()) {
    start_.SetNow();
}

uint32_t WaitTimer::ElapsedMs() const {
    CSysTimeSpan now;
    now.SetNow();
    return static_cast<uint32_t>(now.MsSince(start_));
}

bool WaitTimer::BackstopPassed(uint32_t limitMs) const {
    const int64_t elapsed = vp::SteadyMs() - monotonicStartMs_;
    return elapsed > static_cast<int64_t>(limitMs) + kReadStepMs;
}

uint32_t WaitTimer::StepMs(uint32_t elapsedMs, uint32_t limitMs) {
    if (elapsedMs > limitMs) {
        return 0;
    }
    // One past the limit, so that the check after the wait sees it exceeded.
    const uint64_t toLimit = uint64_t{limitMs} - elapsedMs + 1;
    // Worked out in 64 bits so that a limit of UINT32_MAX cannot wrap. An elapsed 950 against a
    // limit of 1000 gives 51 ms, and an elapsed 1000 gives 1.
    return static_cast<uint32_t>(std::min<uint64_t>(toLimit, kReadStepMs));
}

}  // namespace veltro::ports
