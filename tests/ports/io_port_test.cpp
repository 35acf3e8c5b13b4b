#include "ports/io_port.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "platform/clock.h"
#include "platform/system_error.h"
#include "support/scripted_port.h"

namespace vp = veltro::platform;
using veltro::testing::Bytes;
using veltro::testing::ScriptedPort;

namespace {

// The smallest concrete port: exposes the error helpers to the test.
class BarePort : public CIOPort {
  public:
    int32_t GetInQueue(uint32_t*) override { return 0; }
    int32_t Open() override {
        Handle = 42;
        return 1;
    }
    int32_t Write(const void*, int32_t) override { return 0; }
    int32_t Read(void*, int32_t, int32_t*, int32_t) override { return 0; }

    using CIOPort::FailWith;
    using CIOPort::FormatError;
};

}  // namespace

TEST(IOPort, StartsClosedWithoutError) {
    BarePort port;
    EXPECT_EQ(port.ErrorCode, 0);
    EXPECT_TRUE(port.ErrorText.empty());
    EXPECT_EQ(port.Handle, -1);
}

TEST(IOPort, CloseMarksThePortClosedAndRepeatsHarmlessly) {
    BarePort port;
    ASSERT_EQ(port.Open(), 1);
    EXPECT_EQ(port.Handle, 42);
    port.ErrorCode = 1460;
    port.ErrorText = "kept";
    port.Close();
    EXPECT_EQ(port.Handle, -1);
    port.Close();
    EXPECT_EQ(port.Handle, -1);
    // Closing is not a failure and does not clear the last one.
    EXPECT_EQ(port.ErrorCode, 1460);
    EXPECT_EQ(port.ErrorText, "kept");
}

TEST(IOPort, FormatErrorTakesTheThreadsLastError) {
    struct Case {
        int32_t code;
        const char* context;
        std::string text;
    };
    const Case cases[] = {
        {1460, "SyncRead Error:", "SyncRead Error: ->1460\n" + vp::ErrorMessage(1460) + "\n"},
        {13, "Open:", "Open: ->13\n" + vp::ErrorMessage(13) + "\n"},
        // A number without a text gives the one-line form.
        {4242, "Connect:", "Connect: ->4242\n"},
    };
    for (const auto& c : cases) {
        BarePort port;
        vp::SetLastError(c.code);
        port.FormatError(c.context);
        EXPECT_EQ(port.ErrorCode, c.code);
        EXPECT_EQ(port.ErrorText, c.text);
    }
    ASSERT_FALSE(vp::ErrorMessage(1460).empty());
}

TEST(IOPort, FailWithSetsTheLastErrorSoCodeAndTextAgree) {
    BarePort port;
    vp::SetLastError(0);
    port.FailWith(vp::kErrTimeout, "Read:");
    EXPECT_EQ(vp::GetLastError(), vp::kErrTimeout);
    EXPECT_EQ(port.ErrorCode, vp::kErrTimeout);
    EXPECT_EQ(port.ErrorText, vp::FormatErrorText("Read:", vp::kErrTimeout));
    EXPECT_EQ(port.ErrorText.rfind("Read: ->1460\n", 0), 0u);
}

// Staying in step, on a scripted line in virtual time: bytes reach the line
// at set times, and the clock moves only while the port waits.
class PrepareCommand : public ::testing::Test {
  protected:
    vp::VirtualClock clock;
    vp::ScopedClock installed{clock};
    ScriptedPort port;
};

TEST_F(PrepareCommand, InStepItDropsWhatWaitsWithoutWaiting) {
    port.QueueLateArrival({0x6A, 0x01}, 0);
    port.QueueLateArrival({0xFC, 0x68}, 500);
    port.ErrorCode = 13;
    port.ErrorText = "RdADC: Invalid data";
    vp::SetLastError(1460);

    port.PrepareCommand();

    EXPECT_EQ(port.Discarded(), std::vector<Bytes>{Bytes({0x6A, 0x01})});
    EXPECT_EQ(clock.SleptMs(), 0);
    EXPECT_FALSE(port.OutOfStep());
    // What the last failure said is still there for the operator.
    EXPECT_EQ(port.ErrorCode, 13);
    EXPECT_EQ(port.ErrorText, "RdADC: Invalid data");
    EXPECT_EQ(vp::GetLastError(), 1460);
}

TEST_F(PrepareCommand, OutOfStepItDrainsUntilTheLineHasBeenQuietFor300Ms) {
    port.QueueLateArrival({0x6A}, 100);
    port.QueueLateArrival({0x01, 0x02}, 250);
    port.QueueLateArrival({0xFC, 0x68}, 900);  // after the quiet spell: stays
    port.MarkOutOfStep();

    port.PrepareCommand();

    EXPECT_EQ(port.Discarded(), (std::vector<Bytes>{{0x6A}, {0x01, 0x02}}));
    EXPECT_EQ(clock.SleptMs(), 250 + 300);
    EXPECT_FALSE(port.OutOfStep());
    // The next read gets what comes later, not what was drained.
    uint8_t buffer[256];
    int32_t count = 0;
    ASSERT_EQ(port.Read(buffer, sizeof buffer, &count, 1000), 1);
    EXPECT_EQ(Bytes(buffer, buffer + count), (Bytes{0xFC, 0x68}));
}

TEST_F(PrepareCommand, ALineThatNeverGoesQuietIsLeftAfterTwoSeconds) {
    for (uint32_t at = 0; at <= 5000; at += 100) {
        port.QueueLateArrival({0x00}, at);
    }
    port.MarkOutOfStep();

    port.PrepareCommand();

    EXPECT_EQ(clock.SleptMs(), 2000);
    EXPECT_EQ(port.Discarded().size(), 21u);  // 0, 100, ..., 2000 ms
    EXPECT_FALSE(port.OutOfStep());
}

TEST_F(PrepareCommand, AStopCutsTheDrainShortAndLeavesThePortOutOfStep) {
    std::atomic<bool> stop{true};
    port.SetStopFlag(&stop);
    port.QueueLateArrival({0x6A}, 0);
    port.QueueLateArrival({0x01}, 100);
    port.MarkOutOfStep();

    port.PrepareCommand();

    EXPECT_EQ(port.Discarded(), std::vector<Bytes>{Bytes({0x6A})});
    EXPECT_EQ(clock.SleptMs(), 0);
    EXPECT_TRUE(port.OutOfStep());
}
