/*
 * Checks CSysTimeSpan as a broken-down clock reading: a default reading is all zero, MsSince gives
 * signed milliseconds between two readings, and SetNow fills the fields from whichever platform
 * clock is installed.
 */
#include "ports/sys_time_span.h"

#include <gtest/gtest.h>

#include "platform/clock.h"

namespace vp = veltro::platform;

namespace {

// Builds a reading field by field; wDayOfWeek keeps its default because nothing here sets it.
CSysTimeSpan At(uint16_t year, uint16_t month, uint16_t day, uint16_t hour, uint16_t minute,
                uint16_t second, uint16_t ms) {
    CSysTimeSpan t;
    t.wYear = year;
    t.wMonth = month;
    t.wDay = day;
    t.wHour = hour;
    t.wMinute = minute;
    t.wSecond = second;
    t.wMilliseconds = ms;
    return t;
}

}  // namespace

TEST(SysTimeSpan, NewReadingIsAllZero) {
    const CSysTimeSpan t;
    EXPECT_EQ(t.wYear, 0);
    EXPECT_EQ(t.wMonth, 0);
    EXPECT_EQ(t.wDayOfWeek, 0);
    EXPECT_EQ(t.wDay, 0);
    EXPECT_EQ(t.wHour, 0);
    EXPECT_EQ(t.wMinute, 0);
    EXPECT_EQ(t.wSecond, 0);
    EXPECT_EQ(t.wMilliseconds, 0);
}

TEST(SysTimeSpan, MsSince) {
    struct Case {
        const char* what;
        CSysTimeSpan start, now;
        int32_t expected;
    };
    // These cases show that MsSince counts a date change as at most one day. From 10:00 on one day
    // to 11:00 the next gives 3600000, not a day more. A reading earlier than the start gives a
    // negative result, even across the year end.
    const Case cases[] = {
        {"across midnight", At(2025, 12, 7, 23, 59, 59, 900), At(2025, 12, 8, 0, 0, 0, 100), 200},
        {"across the year end", At(2025, 12, 31, 23, 59, 59, 999), At(2026, 1, 1, 0, 0, 0, 0), 1},
        {"across a month end", At(2024, 2, 29, 23, 0, 0, 0), At(2024, 3, 1, 1, 30, 0, 5), 9000005},
        {"clock set back", At(2025, 6, 1, 10, 0, 0, 0), At(2025, 6, 1, 9, 59, 59, 999), -1},
        {"set back across the year end", At(2026, 1, 1, 0, 0, 0, 0),
         At(2025, 12, 31, 23, 59, 59, 0), -1000},
        {"a whole day is dropped", At(2025, 6, 1, 10, 0, 0, 0), At(2025, 6, 2, 11, 0, 0, 0),
         3600000},
        {"equal readings", At(2025, 6, 1, 10, 0, 0, 0), At(2025, 6, 1, 10, 0, 0, 0), 0},
        {"every field borrows", At(2025, 6, 1, 10, 30, 30, 500), At(2025, 6, 1, 11, 29, 29, 499),
         3600000 - 60000 - 1000 - 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.now.MsSince(c.start), c.expected) << c.what;
    }
}

TEST(SysTimeSpan, SetNowReadsThePlatformClock) {
    // 2025-12-31 23:59:59.950 UTC.
    vp::VirtualClock clock(1767225599950);
    vp::ScopedClock use(clock);
    CSysTimeSpan start;
    start.SetNow();
    EXPECT_EQ(start.wYear, 2025);
    EXPECT_EQ(start.wMonth, 12);
    EXPECT_EQ(start.wDay, 31);
    EXPECT_EQ(start.wHour, 23);
    EXPECT_EQ(start.wMinute, 59);
    EXPECT_EQ(start.wSecond, 59);
    EXPECT_EQ(start.wMilliseconds, 950);
    // The virtual clock starts 50 ms before the year turns, so advancing 75 ms puts the second
    // reading in 2026 and MsSince must span the year end in both directions.
    clock.Advance(75);
    CSysTimeSpan now;
    now.SetNow();
    EXPECT_EQ(now.wYear, 2026);
    EXPECT_EQ(now.MsSince(start), 75);
    EXPECT_EQ(start.MsSince(now), -75);
}
