#include "ports/io_port.h"

#include <gtest/gtest.h>

#include "platform/system_error.h"

namespace vp = veltro::platform;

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
