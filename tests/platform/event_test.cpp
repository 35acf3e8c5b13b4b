/*
 * Checks the manual-reset event: a set stays set through waits until a reset, a timed wait returns
 * false after at least its time, and one set wakes all waiters. WaitForAny reports the lowest set
 * index, or kWaitTimedOut.
 */
#include "platform/event.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace vp = veltro::platform;
using Clock = std::chrono::steady_clock;

namespace {

// Whole milliseconds since start on the steady clock, so wall-clock changes do not move it.
long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

TEST(EventTest, StaysSetUntilReset) {
    vp::Event e;
    EXPECT_FALSE(e.IsSet());
    e.Set();
    e.Set();  // setting twice is still one "set"
    EXPECT_TRUE(e.IsSet());
    EXPECT_TRUE(e.Wait(0));
    EXPECT_TRUE(e.Wait(0)) << "a wait must not consume a manual-reset event";
    e.Reset();
    EXPECT_FALSE(e.IsSet());
    e.Reset();  // resetting a reset event is harmless
    EXPECT_FALSE(e.IsSet());

    vp::Event initially(true);
    EXPECT_TRUE(initially.IsSet());
}

TEST(EventTest, WaitTimesOutAfterItsTime) {
    vp::Event e;
    const auto start = Clock::now();
    EXPECT_FALSE(e.Wait(40));
    const auto waited = MsSince(start);
    EXPECT_GE(waited, 40);
    // The upper bound of 1000 is loose, so only a wait far past its time fails.
    EXPECT_LT(waited, 1000);
}

TEST(EventTest, SetFromAnotherThreadWakesEveryWaiter) {
    vp::Event e;
    bool woke[2] = {false, false};
    std::thread a([&] { woke[0] = e.Wait(5000); });
    std::thread b([&] { woke[1] = e.Wait(5000); });
    // The pause gives both threads time to enter Wait before the set.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto start = Clock::now();
    e.Set();
    a.join();
    b.join();
    EXPECT_TRUE(woke[0]);
    EXPECT_TRUE(woke[1]);
    EXPECT_LT(MsSince(start), 1000);
}

TEST(EventTest, WaitForAnyReportsTheLowestSetIndex) {
    vp::Event stop, data, other;
    EXPECT_EQ(vp::WaitForAny({&stop, &data, &other}, 0), vp::kWaitTimedOut);
    other.Set();
    EXPECT_EQ(vp::WaitForAny({&stop, &data, &other}, 0), 2);
    data.Set();
    EXPECT_EQ(vp::WaitForAny({&stop, &data, &other}, 0), 1);
    stop.Set();
    // With stop set, even a wait without end returns at once with index 0.
    EXPECT_EQ(vp::WaitForAny({&stop, &data, &other}, vp::kWaitForever), 0);
}

TEST(EventTest, WaitForAnyWakesOnALaterSet) {
    vp::Event a, b;
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        b.Set();
    });
    EXPECT_EQ(vp::WaitForAny({&a, &b}, 5000), 1);
    setter.join();
    const auto start = Clock::now();
    // a is unset, so this wait must run its full 30 ms.
    EXPECT_EQ(vp::WaitForAny({&a}, 30), vp::kWaitTimedOut);
    EXPECT_GE(MsSince(start), 30);
}

}  // namespace
