/*
 * Checks how error numbers turn into texts, that the last error is kept per thread, and how errno
 * values map to device and socket numbers.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "platform/system_error.h"

namespace vp = veltro::platform;

// A number with a text gives the context, " ->" and the number, then the text on its own line.
TEST(FormatErrorText, TwoLineFormWhenTheNumberHasAText) {
    EXPECT_EQ(
        vp::FormatErrorText("SyncRead Error:", 1460),
        "SyncRead Error: ->1460\nThis operation returned because the timeout period expired.\n");
}

TEST(FormatErrorText, OneLineFormWhenTheNumberHasNoText) {
    EXPECT_TRUE(vp::ErrorMessage(4242).empty());
    EXPECT_EQ(vp::FormatErrorText("Open:", 4242), "Open: ->4242\n");
}

TEST(FormatErrorText, LongContextIsNotCut) {
    const std::string ctx(3000, 'x');
    const std::string text = vp::FormatErrorText(ctx.c_str(), 13);
    EXPECT_EQ(text.substr(0, ctx.size() + 5), ctx + " ->13");
}

TEST(SystemError, EveryNumberTheSystemSetsItselfHasAText) {
    for (int32_t code :
         {13, 14, 23, 122, 234, 259, 1003, 1117, 1460, 1784, 6, 10057, 10061, 11001}) {
        EXPECT_FALSE(vp::ErrorMessage(code).empty()) << code;
    }
}

// A new thread starts at 0, and its own setting does not reach the test thread.
TEST(SystemError, LastErrorIsPerThread) {
    vp::SetLastError(13);
    std::thread([] {
        EXPECT_EQ(vp::GetLastError(), 0);
        vp::SetLastError(1460);
    }).join();
    EXPECT_EQ(vp::GetLastError(), 13);
}

// The same errno can map to different numbers for a device and for a socket, as ECONNREFUSED gives
// 31 and 10061.
TEST(SystemError, ErrnoMapping) {
    struct Case {
        int err;
        int32_t device;
        int32_t socket;
    };
    const Case cases[] = {
        {ENOENT, 2, 2},           {EACCES, 5, 10013},
        {EIO, 1117, 1117},        {ECONNREFUSED, 31, 10061},
        {ENOTCONN, 31, 10057},    {ECONNRESET, 31, 10054},
        {ETIMEDOUT, 1460, 10060},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vp::ErrorFromErrno(c.err), c.device) << c.err;
        EXPECT_EQ(vp::SocketErrorFromErrno(c.err), c.socket) << c.err;
    }
}
