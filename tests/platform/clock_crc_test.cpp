/*
 * Checks the CRC-16 routines against a fixed check value and a bitwise model, and the UTC calendar
 * conversion and the virtual clock against set numbers.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "platform/clock.h"
#include "platform/crc16.h"

namespace vp = veltro::platform;

TEST(Crc16, CheckValueOverTheNineDigits) {
    const char* digits = "123456789";
    EXPECT_EQ(vp::Crc16(reinterpret_cast<const uint8_t*>(digits), std::strlen(digits)), 0x31C3);
}

// For each byte from three start values, the model shifts the register left eight times and XORs
// in 0x1021 whenever the bit shifted out differs from the next data bit, most significant first.
// CrcUpdate must match it bit for bit.
TEST(Crc16, MatchesTheBitwiseDefinition) {
    for (unsigned start : {0x0000u, 0x1234u, 0xFFFFu}) {
        for (unsigned byte = 0; byte < 256; ++byte) {
            uint16_t expected = static_cast<uint16_t>(start);
            uint8_t b = static_cast<uint8_t>(byte);
            for (int i = 0; i < 8; ++i) {
                const bool top = expected & 0x8000;
                expected = static_cast<uint16_t>(expected << 1);
                if (top != static_cast<bool>(b & 0x80)) {
                    expected ^= 0x1021;
                }
                b = static_cast<uint8_t>(b << 1);
            }
            uint16_t reg = static_cast<uint16_t>(start);
            CrcUpdate(reg, static_cast<uint8_t>(byte));
            ASSERT_EQ(reg, expected) << start << " " << byte;
        }
    }
}

TEST(Clock, CalendarConversionRoundTrips) {
    struct Case {
        int64_t unixMs;
        vp::UtcTime t;
    };
    // The cases are the epoch, a leap day and the year's last millisecond. dayOfWeek counts from
    // Sunday as 0, so 1970-01-01, a Thursday, is 4.
    const Case cases[] = {
        {0, {1970, 1, 4, 1, 0, 0, 0, 0}},
        {951782400123, {2000, 2, 2, 29, 0, 0, 0, 123}},
        {1767225599999, {2025, 12, 3, 31, 23, 59, 59, 999}},
    };
    for (const auto& c : cases) {
        const vp::UtcTime t = vp::UtcFromUnixMs(c.unixMs);
        EXPECT_EQ(t.year, c.t.year);
        EXPECT_EQ(t.month, c.t.month);
        EXPECT_EQ(t.dayOfWeek, c.t.dayOfWeek);
        EXPECT_EQ(t.day, c.t.day);
        EXPECT_EQ(t.hour, c.t.hour);
        EXPECT_EQ(t.minute, c.t.minute);
        EXPECT_EQ(t.second, c.t.second);
        EXPECT_EQ(t.milliseconds, c.t.milliseconds);
        EXPECT_EQ(vp::UnixMsFromUtc(t), c.unixMs);
    }
}

TEST(Clock, VirtualClockMovesOnlyWhenToldOrSlept) {
    vp::VirtualClock clock(1000);
    vp::ScopedClock installed(clock);
    EXPECT_EQ(vp::UnixMsFromUtc(vp::NowUtc()), 1000);
    // Under the virtual clock Sleep moves time by 250 and Advance adds 5, giving 1255, but only
    // the sleep is counted in SleptMs.
    vp::Sleep(250);
    clock.Advance(5);
    EXPECT_EQ(vp::UnixMsFromUtc(vp::NowUtc()), 1255);
    EXPECT_EQ(clock.SleptMs(), 250);
}
