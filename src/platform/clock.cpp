/*
 * Converts between Unix milliseconds and UTC calendar fields, and holds the process-wide clock
 * that pauses and time-of-day reads go through. The current clock is an atomic pointer that
 * defaults to a static system clock; SetClock swaps it with release ordering and CurrentClock
 * reads it with acquire. VirtualClock guards its counters with a mutex, so test threads can sleep
 * and advance it together.
 */
#include "platform/clock.h"

#include <atomic>
#include <thread>

namespace veltro::platform {

namespace {

SystemClock g_systemClock;
std::atomic<Clock*> g_clock{&g_systemClock};

// Days since 1970-01-01 -> civil date (proleptic Gregorian).
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
    // Counts years from March so the leap day falls last; days=0 gives era 4, doe 135080, yoe 369,
    // doy 306, mp 10, day 1, month 1, and year 1969 plus one for January, that is 1970-01-01.
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += (m <= 2);
}

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Moves January and February into the previous year, mirroring CivilFromDays.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

int64_t FloorDiv(int64_t a, int64_t b) {
    // Rounds toward minus infinity: FloorDiv(-1, 86400000) is -1, not 0, so -1 ms becomes
    // 1969-12-31 23:59:59.999.
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

}  // namespace

UtcTime UtcFromUnixMs(int64_t unixMs) {
    const int64_t days = FloorDiv(unixMs, 86400000);
    const int64_t msOfDay = unixMs - days * 86400000;
    int64_t y;
    unsigned m, d;
    CivilFromDays(days, y, m, d);
    UtcTime t;
    t.year = static_cast<uint16_t>(y);
    t.month = static_cast<uint16_t>(m);
    t.day = static_cast<uint16_t>(d);
    t.dayOfWeek = static_cast<uint16_t>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
    t.hour = static_cast<uint16_t>(msOfDay / 3600000);
    t.minute = static_cast<uint16_t>(msOfDay / 60000 % 60);
    t.second = static_cast<uint16_t>(msOfDay / 1000 % 60);
    t.milliseconds = static_cast<uint16_t>(msOfDay % 1000);
    return t;
}

int64_t UnixMsFromUtc(const UtcTime& t) {
    return DaysFromCivil(t.year, t.month, t.day) * 86400000 + int64_t{t.hour} * 3600000 +
           int64_t{t.minute} * 60000 + int64_t{t.second} * 1000 + t.milliseconds;
}

UtcTime SystemClock::NowUtc() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return UtcFromUnixMs(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

void SystemClock::Sleep(uint32_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

VirtualClock::VirtualClock(int64_t startUnixMs) : nowMs_(startUnixMs) {}

UtcTime VirtualClock::NowUtc() {
    return UtcFromUnixMs(UnixMs());
}

// Sleep moves both the time and the slept total; Advance moves only the time, so SleptMs counts
// just the pauses.
void VirtualClock::Sleep(uint32_t ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    nowMs_ += ms;
    sleptMs_ += ms;
}

void VirtualClock::Advance(int64_t ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    nowMs_ += ms;
}

int64_t VirtualClock::UnixMs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return nowMs_;
}

int64_t VirtualClock::SleptMs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sleptMs_;
}

Clock& CurrentClock() {
    return *g_clock.load(std::memory_order_acquire);
}

void SetClock(Clock* clock) {
    g_clock.store(clock ? clock : &g_systemClock, std::memory_order_release);
}

}  // namespace veltro::platform
